#include "platform/dns_message.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

namespace vr::dns {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameWire = 255;  // RFC 1035 3.1, length bytes and the final 0 included
constexpr std::size_t kMaxLabels = 127;    // (255 - 1) / 2
constexpr std::size_t kMaxMessage = 65535;
constexpr std::size_t kMaxPointerTarget = 0x3FFF;

// RDATA layouts of the types whose RDATA carries domain names. Each name is
// decompressed on decode so that no RDATA keeps a pointer into the bytes it
// came from.
enum class Field : std::uint8_t {
  End,
  Name,       // RFC 1035 types: compressed again on encode
  PlainName,  // later types: receivers decompress, senders must not compress (RFC 3597 4)
  Fixed2,
  Fixed4,
  Fixed6,
  Fixed20,
  String,     // <character-string>: a length byte and that many bytes
};

constexpr Field kOneName[] = {Field::Name, Field::End};
constexpr Field kTwoNames[] = {Field::Name, Field::Name, Field::End};
constexpr Field kSoa[] = {Field::Name, Field::Name, Field::Fixed20, Field::End};
constexpr Field kMx[] = {Field::Fixed2, Field::Name, Field::End};
constexpr Field kOnePlainName[] = {Field::PlainName, Field::End};
constexpr Field kTwoPlainNames[] = {Field::PlainName, Field::PlainName, Field::End};
constexpr Field kPrefPlainName[] = {Field::Fixed2, Field::PlainName, Field::End};
constexpr Field kPx[] = {Field::Fixed2, Field::PlainName, Field::PlainName, Field::End};
constexpr Field kSrv[] = {Field::Fixed6, Field::PlainName, Field::End};
constexpr Field kNaptr[] = {Field::Fixed4, Field::String, Field::String, Field::String, Field::PlainName, Field::End};

const Field* layoutOf(std::uint16_t type) {
  switch (type) {
    case 2:   // NS
    case 3:   // MD
    case 4:   // MF
    case 5:   // CNAME
    case 7:   // MB
    case 8:   // MG
    case 9:   // MR
    case 12:  // PTR
      return kOneName;
    case 6:  // SOA
      return kSoa;
    case 14:  // MINFO
      return kTwoNames;
    case 15:  // MX
      return kMx;
    case 17:  // RP
      return kTwoPlainNames;
    case 18:  // AFSDB
    case 21:  // RT
    case 36:  // KX
      return kPrefPlainName;
    case 26:  // PX
      return kPx;
    case 33:  // SRV
      return kSrv;
    case 35:  // NAPTR
      return kNaptr;
    case 39:  // DNAME
      return kOnePlainName;
    default:
      return nullptr;
  }
}

std::size_t fixedSize(Field f) {
  switch (f) {
    case Field::Fixed2: return 2;
    case Field::Fixed4: return 4;
    case Field::Fixed6: return 6;
    case Field::Fixed20: return 20;
    default: return 0;
  }
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct PlainName {
  std::uint8_t wire[kMaxNameWire];  // uncompressed, ending with the 0 byte
  std::size_t size = 0;
};

// Reads the name at `pos`; the labels before its first pointer must end before
// `limit`. Every pointer must point strictly before the labels that led to it
// (so a chain can neither loop nor point forward) and past the header.
// `after` becomes the position following the name where it stands.
bool readName(std::span<const std::uint8_t> msg, std::size_t pos, std::size_t limit, PlainName& name,
              std::size_t& after) {
  const std::uint8_t* m = msg.data();
  std::size_t out = 0;
  std::size_t runStart = pos;
  std::size_t hops = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= limit) return false;
    const std::uint8_t len = m[pos];
    if (len == 0) {
      name.wire[out++] = 0;
      name.size = out;
      if (!jumped) after = pos + 1;
      return true;
    }
    switch (len & 0xC0) {
      case 0x00: {
        // The final 0 byte must still fit into the 255.
        if (std::size_t{len} + 1 > limit - pos || out + 1 + len + 1 > kMaxNameWire) return false;
        if (std::memchr(m + pos + 1, '.', len) != nullptr) return false;
        std::memcpy(name.wire + out, m + pos, 1 + std::size_t{len});
        out += 1 + std::size_t{len};
        pos += 1 + std::size_t{len};
        break;
      }
      case 0xC0: {
        if (limit - pos < 2) return false;
        const std::size_t target = std::size_t{len & 0x3Fu} << 8 | m[pos + 1];
        if (target >= runStart || target < kHeaderSize || ++hops > kMaxLabels) return false;
        if (!jumped) after = pos + 2;
        jumped = true;
        pos = runStart = target;
        limit = msg.size();
        break;
      }
      default:  // 0x40 and 0x80: reserved label types
        return false;
    }
  }
}

}  // namespace

std::array<std::uint8_t, 4> Record::a() const {
  if (type_ != kTypeA) throw std::logic_error("dns: a() on a record that is not type A");
  return a_;
}

std::span<const std::uint8_t> Record::rdata() const {
  if (type_ == kTypeA) return a_;
  return {reinterpret_cast<const std::uint8_t*>(base_) + rdataOff_, rdataLen_};
}

void Record::setA(std::array<std::uint8_t, 4> address) {
  if (type_ != kTypeA) throw std::logic_error("dns: setA() on a record that is not type A");
  a_ = address;
}

Message::Message(const Message& other)
    : arena_(other.arena_),
      questions_(other.questions_),
      records_(other.records_),
      answerCount_(other.answerCount_),
      authorityCount_(other.authorityCount_),
      id_(other.id_),
      flags_(other.flags_) {
  rebase();
}

Message& Message::operator=(const Message& other) {
  if (this != &other) {
    Message copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void Message::rebase() {
  const char* base = arena_.data();
  for (auto& q : questions_) q.base_ = base;
  for (auto& r : records_) r.base_ = base;
}

// Trailing bytes after the last record are ignored: the message ends where its
// counts say, and a re-encoded message does not carry them.
std::optional<Message> Message::decode(std::span<const std::uint8_t> wire) {
  if (wire.size() < kHeaderSize) return std::nullopt;
  const std::uint8_t* w = wire.data();
  const std::size_t qdCount = get16(w + 4);
  const std::size_t recordCount = std::size_t{get16(w + 6)} + get16(w + 8) + get16(w + 10);
  // Smallest question 5 bytes, smallest record 11: refuse counts that cannot
  // fit before reserving room for them.
  if (qdCount * 5 + recordCount * 11 > wire.size() - kHeaderSize) return std::nullopt;

  Message msg;
  msg.id_ = get16(w);
  msg.flags_ = get16(w + 2);
  msg.answerCount_ = get16(w + 6);
  msg.authorityCount_ = get16(w + 8);
  msg.questions_.reserve(qdCount);
  msg.records_.reserve(recordCount);
  // Name texts are about as long as the names on the wire; compressed names
  // expand, so leave room for that to avoid growing in the common case.
  msg.arena_.reserve(wire.size() + 32 * (qdCount + recordCount));

  auto& arena = msg.arena_;
  auto append = [&arena](const void* data, std::size_t n) {
    const std::size_t off = arena.size();
    arena.resize(off + n);
    std::memcpy(arena.data() + off, data, n);
    return off;
  };
  PlainName name;
  // The text of a name goes into the arena; yields its length.
  auto appendText = [&arena, &name](std::uint32_t& off) -> std::uint16_t {
    off = static_cast<std::uint32_t>(arena.size());
    if (name.size == 1) {
      arena.push_back('.');
      return 1;
    }
    const std::size_t textLen = name.size - 1;
    arena.resize(off + textLen);
    char* t = arena.data() + off;
    std::size_t i = 0;
    while (name.wire[i] != 0) {
      const std::size_t len = name.wire[i];
      std::memcpy(t + i, name.wire + i + 1, len);
      t[i + len] = '.';
      i += len + 1;
    }
    return static_cast<std::uint16_t>(textLen);
  };

  std::size_t pos = kHeaderSize;
  for (std::size_t i = 0; i < qdCount; ++i) {
    Question q;
    if (!readName(wire, pos, wire.size(), name, pos)) return std::nullopt;
    if (wire.size() - pos < 4) return std::nullopt;
    q.nameLen_ = appendText(q.nameOff_);
    q.type_ = get16(w + pos);
    q.class_ = get16(w + pos + 2);
    pos += 4;
    msg.questions_.push_back(q);
  }

  for (std::size_t i = 0; i < recordCount; ++i) {
    Record r;
    if (!readName(wire, pos, wire.size(), name, pos)) return std::nullopt;
    if (wire.size() - pos < 10) return std::nullopt;
    r.nameLen_ = appendText(r.nameOff_);
    r.type_ = get16(w + pos);
    r.class_ = get16(w + pos + 2);
    r.ttl_ = get32(w + pos + 4);
    const std::size_t rdLen = get16(w + pos + 8);
    pos += 10;
    if (wire.size() - pos < rdLen) return std::nullopt;
    const std::size_t rdEnd = pos + rdLen;
    r.rdataOff_ = static_cast<std::uint32_t>(arena.size());

    const Field* layout = r.type_ == kTypeA ? nullptr : layoutOf(r.type_);
    if (r.type_ == kTypeA) {
      if (rdLen != 4) return std::nullopt;
      std::memcpy(r.a_.data(), w + pos, 4);
    } else if (layout == nullptr || rdLen == 0) {
      // Opaque, or the empty RDATA of an update's deletions (RFC 2136 2.5).
      append(w + pos, rdLen);
    } else {
      std::size_t p = pos;
      for (const Field* f = layout; *f != Field::End; ++f) {
        switch (*f) {
          case Field::Name:
          case Field::PlainName:
            if (!readName(wire, p, rdEnd, name, p)) return std::nullopt;
            append(name.wire, name.size);
            break;
          case Field::String: {
            if (p >= rdEnd || rdEnd - p < 1 + std::size_t{w[p]}) return std::nullopt;
            const std::size_t n = 1 + std::size_t{w[p]};
            append(w + p, n);
            p += n;
            break;
          }
          default: {
            const std::size_t n = fixedSize(*f);
            if (rdEnd - p < n) return std::nullopt;
            append(w + p, n);
            p += n;
            break;
          }
        }
      }
      if (p != rdEnd) return std::nullopt;
    }
    const std::size_t stored = arena.size() - r.rdataOff_;
    if (stored > kMaxMessage) return std::nullopt;
    r.rdataLen_ = static_cast<std::uint16_t>(stored);
    pos = rdEnd;
    msg.records_.push_back(r);
  }

  msg.rebase();
  return msg;
}

namespace {

using Labels = std::array<std::string_view, kMaxLabels>;

// Splits a name text ("www.example.com.", or "." for the root) into its labels.
bool splitText(std::string_view text, Labels& labels, std::size_t& n) {
  n = 0;
  if (text == ".") return true;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos || dot == start || dot - start > 63 || n == kMaxLabels) return false;
    labels[n++] = text.substr(start, dot - start);
    start = dot + 1;
  }
  return true;
}

// Splits a plain wire name (as stored in decoded RDATA); yields the bytes it took.
std::size_t splitWire(const std::uint8_t* p, Labels& labels, std::size_t& n) {
  n = 0;
  std::size_t i = 0;
  while (p[i] != 0) {
    labels[n++] = {reinterpret_cast<const char*>(p + i + 1), p[i]};
    i += 1 + std::size_t{p[i]};
  }
  return i + 1;
}

class Writer {
 public:
  explicit Writer(std::size_t capacity) { out_.reserve(capacity); }

  void put8(std::uint8_t v) { out_.push_back(v); }
  void put16(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out_.insert(out_.end(), b, b + 2);
  }
  void put32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out_.insert(out_.end(), b, b + 4);
  }
  void put(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }
  void patch16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }
  std::size_t size() const { return out_.size(); }

  // Writes a name, pointing to the longest suffix already written when
  // `compress`; every label written becomes a target for later names.
  // Suffixes match byte for byte, so letter case survives the round trip.
  void putName(const Labels& labels, std::size_t n, bool compress) {
    std::uint32_t hash[kMaxLabels + 1];
    hash[n] = 2166136261u;
    for (std::size_t i = n; i-- > 0;) hash[i] = hashLabel(hash[i + 1], labels[i]);

    std::size_t written = n;
    std::size_t target = 0;
    if (compress) {
      for (std::size_t i = 0; i < n && written == n; ++i) {
        for (std::size_t s = hash[i] & kSlotMask; slots_[s].used; s = (s + 1) & kSlotMask) {
          if (slots_[s].hash == hash[i] && sameName(slots_[s].offset, labels, i, n)) {
            written = i;
            target = slots_[s].offset;
            break;
          }
        }
      }
    }
    for (std::size_t i = 0; i < written; ++i) {
      remember(hash[i], out_.size());
      put8(static_cast<std::uint8_t>(labels[i].size()));
      put(reinterpret_cast<const std::uint8_t*>(labels[i].data()), labels[i].size());
    }
    if (written < n) {
      put16(static_cast<std::uint16_t>(0xC000 | target));
    } else {
      put8(0);
    }
  }

  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kSlotMask = kSlots - 1;
  static constexpr std::size_t kMaxTargets = 192;  // keeps probe runs short

  struct Slot {
    std::uint32_t hash;
    std::uint16_t offset;
    bool used;
  };

  static std::uint32_t hashLabel(std::uint32_t h, std::string_view label) {
    h = (h ^ static_cast<std::uint8_t>(label.size())) * 16777619u;
    for (char c : label) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    return h;
  }

  void remember(std::uint32_t hash, std::size_t offset) {
    if (offset > kMaxPointerTarget || targets_ == kMaxTargets) return;
    std::size_t s = hash & kSlotMask;
    while (slots_[s].used) s = (s + 1) & kSlotMask;
    slots_[s] = {hash, static_cast<std::uint16_t>(offset), true};
    ++targets_;
  }

  // Whether the name written at `offset` is labels[i..n).
  bool sameName(std::size_t offset, const Labels& labels, std::size_t i, std::size_t n) const {
    for (;;) {
      const std::uint8_t len = out_[offset];
      if ((len & 0xC0) == 0xC0) {
        offset = std::size_t{len & 0x3Fu} << 8 | out_[offset + 1];
        continue;
      }
      if (len == 0) return i == n;
      if (i == n || labels[i].size() != len ||
          std::memcmp(out_.data() + offset + 1, labels[i].data(), len) != 0) {
        return false;
      }
      offset += 1 + std::size_t{len};
      ++i;
    }
  }

  std::vector<std::uint8_t> out_;
  Slot slots_[kSlots] = {};
  std::size_t targets_ = 0;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> Message::encode(std::size_t initialCapacity) const {
  if (questions_.size() > 0xFFFF || answerCount_ > 0xFFFF || authorityCount_ > 0xFFFF ||
      records_.size() - answerCount_ - authorityCount_ > 0xFFFF) {
    return std::nullopt;
  }
  Writer out(initialCapacity);
  out.put16(id_);
  out.put16(flags_);
  out.put16(static_cast<std::uint16_t>(questions_.size()));
  out.put16(static_cast<std::uint16_t>(answerCount_));
  out.put16(static_cast<std::uint16_t>(authorityCount_));
  out.put16(static_cast<std::uint16_t>(records_.size() - answerCount_ - authorityCount_));

  Labels labels;
  std::size_t n = 0;
  for (const auto& q : questions_) {
    if (!splitText(q.name(), labels, n)) return std::nullopt;
    out.putName(labels, n, true);
    out.put16(q.type_);
    out.put16(q.class_);
  }
  for (const auto& r : records_) {
    if (!splitText(r.name(), labels, n)) return std::nullopt;
    out.putName(labels, n, true);
    out.put16(r.type_);
    out.put16(r.class_);
    out.put32(r.ttl_);
    const std::size_t lengthAt = out.size();
    out.put16(0);
    const std::span<const std::uint8_t> rdata = r.rdata();
    const Field* layout = r.type_ == kTypeA ? nullptr : layoutOf(r.type_);
    if (layout == nullptr || rdata.empty()) {
      out.put(rdata.data(), rdata.size());
    } else {
      // Stored by decode in the layout's shape, so it parses without checks.
      const std::uint8_t* p = rdata.data();
      for (const Field* f = layout; *f != Field::End; ++f) {
        switch (*f) {
          case Field::Name:
          case Field::PlainName:
            p += splitWire(p, labels, n);
            out.putName(labels, n, *f == Field::Name);
            break;
          case Field::String:
            out.put(p, 1 + std::size_t{*p});
            p += 1 + std::size_t{*p};
            break;
          default:
            out.put(p, fixedSize(*f));
            p += fixedSize(*f);
            break;
        }
      }
    }
    const std::size_t rdLen = out.size() - lengthAt - 2;
    if (rdLen > 0xFFFF) return std::nullopt;
    out.patch16(lengthAt, static_cast<std::uint16_t>(rdLen));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
  return out.take();
}

}  // namespace vr::dns
