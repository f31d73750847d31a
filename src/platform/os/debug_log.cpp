#include "platform/os/debug_log.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

namespace vr::debug {
namespace detail {
std::atomic<bool> enabled{false};
}  // namespace detail

namespace {

using std::chrono::steady_clock;

// How long the writer sleeps between batches: a line waits about this long
// before it is written.
constexpr auto kWriterPause = std::chrono::milliseconds(20);

static_assert((kPendingLines & (kPendingLines - 1)) == 0, "a power of two");

// A bounded queue of many producers and the one writer (Vyukov's): a
// producer claims a slot with one compare-and-swap and never waits; a full
// queue is a drop. Each slot's sequence says whose turn it is: `position`
// for the producer that fills it, `position + 1` for the writer.
struct Pending {
  struct Slot {
    std::atomic<std::size_t> sequence;
    const char* file = nullptr;
    int line = 0;
    std::int64_t seconds = 0;
    std::string message;
  };

  Pending() {
    for (std::size_t i = 0; i < kPendingLines; ++i) slots[i].sequence.store(i, std::memory_order_relaxed);
  }

  bool push(const char* file, int line, std::string&& message) {
    std::size_t position = tail.load(std::memory_order_relaxed);
    Slot* slot;
    for (;;) {
      slot = &slots[position & (kPendingLines - 1)];
      const std::size_t sequence = slot->sequence.load(std::memory_order_acquire);
      const auto lag = static_cast<std::ptrdiff_t>(sequence - position);
      if (lag == 0) {
        if (tail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
      } else if (lag < 0) {
        return false;  // full
      } else {
        position = tail.load(std::memory_order_relaxed);
      }
    }
    slot->file = file;
    slot->line = line;
    slot->seconds = static_cast<std::int64_t>(std::time(nullptr));
    slot->message = std::move(message);
    slot->sequence.store(position + 1, std::memory_order_release);
    return true;
  }

  // The writer's side: appends the next line to `out`; false when there is none.
  bool pop(std::string& out) {
    Slot& slot = slots[head & (kPendingLines - 1)];
    if (slot.sequence.load(std::memory_order_acquire) != head + 1) return false;
    out += Logger::formatLine(slot.file, slot.line, slot.message, slot.seconds);
    std::string().swap(slot.message);
    slot.sequence.store(head + kPendingLines, std::memory_order_release);
    ++head;
    return true;
  }

  std::unique_ptr<Slot[]> slots{new Slot[kPendingLines]};
  std::atomic<std::size_t> tail{0};
  std::size_t head = 0;  // the writer's alone
};

std::atomic<Pending*> pending{nullptr};
std::atomic<std::size_t> droppedLines{0};
std::atomic<std::size_t> handedLines{0};
std::atomic<std::size_t> writtenLines{0};
std::atomic<bool> started{false};

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Writes what is pending, in one write per batch; reports new drops in a
// line of its own. Returns the number of lines written.
std::size_t writeBatch(int fd, Pending& queue, std::size_t& reportedDrops) {
  std::string batch;
  std::size_t count = 0;
  while (queue.pop(batch)) ++count;
  const std::size_t drops = droppedLines.load(std::memory_order_relaxed);
  if (drops != reportedDrops) {
    const std::string message = "debug-log dropped " + std::to_string(drops - reportedDrops) + " lines, in all " +
                                std::to_string(drops);
    batch += Logger::formatLine(__FILE__, __LINE__, message, static_cast<std::int64_t>(std::time(nullptr)));
    reportedDrops = drops;
  }
  if (!batch.empty()) writeAll(fd, batch);
  writtenLines.fetch_add(count, std::memory_order_release);
  return count;
}

void writer(int fd, Pending* queue, steady_clock::time_point until) {
  // Named, so that its share of the CPU can be told apart (/proc/PID/task/*/comm).
  ::prctl(PR_SET_NAME, "vr-debug-log");
  std::size_t reportedDrops = 0;
  while (steady_clock::now() < until) {
    // A pause after each batch gathers the next: a few writes a second at
    // any rate, and at once again when the buffer fills up.
    if (writeBatch(fd, *queue, reportedDrops) < kPendingLines / 4) std::this_thread::sleep_for(kWriterPause);
  }
  detail::enabled.store(false, std::memory_order_relaxed);
  // Lines handed over before the switch went off still go out.
  std::this_thread::sleep_for(kWriterPause);
  writeBatch(fd, *queue, reportedDrops);
}

}  // namespace

namespace detail {

void hand(const char* file, int line, std::string message) {
  Pending* queue = pending.load(std::memory_order_acquire);
  if (queue == nullptr || !on()) return;
  if (queue->push(file, line, std::move(message))) {
    handedLines.fetch_add(1, std::memory_order_relaxed);
  } else {
    droppedLines.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace detail

void enable(int fd, std::int64_t periodMs) {
  if (started.exchange(true)) return;
  // Never destroyed: producers may still hold it when the process ends.
  auto* queue = new Pending;
  pending.store(queue, std::memory_order_release);
  detail::enabled.store(true, std::memory_order_release);
  std::thread(writer, fd, queue, steady_clock::now() + std::chrono::milliseconds(periodMs)).detach();
}

Line& Line::word(std::string_view text) {
  text_ += ' ';
  text_ += text;
  return *this;
}

Line& Line::pair(std::string_view key, std::string_view value) {
  text_ += ' ';
  text_ += key;
  text_ += '=';
  text_ += value;
  return *this;
}

Line& Line::pair(std::string_view key, std::int64_t value) { return pair(key, std::to_string(value)); }

Line& Line::ms(std::string_view key, std::int64_t value) {
  std::string text = std::to_string(value) + "ms";
  return key.empty() ? word(text) : pair(key, text);
}

std::uint64_t dropped() { return droppedLines.load(std::memory_order_relaxed); }

void drain() {
  const std::size_t target = handedLines.load(std::memory_order_relaxed);
  const auto end = steady_clock::now() + std::chrono::seconds(5);
  while (writtenLines.load(std::memory_order_acquire) < target && steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace vr::debug
