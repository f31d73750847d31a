"""Just enough of the DNS wire format to write test queries and replies."""
import socket
import struct

TYPE_A, TYPE_NS, TYPE_CNAME, TYPE_SOA, TYPE_MX, TYPE_AAAA = 1, 2, 5, 6, 15, 28


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split(".") if name not in ("", ".") else []:
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def query(name, qtype=TYPE_A, qid=0x1234, qclass=1):
    header = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    return header + encode_name(name) + struct.pack("!HH", qtype, qclass)


def record(name, rtype, rdata, ttl=300, rclass=1):
    owner = name if isinstance(name, bytes) else encode_name(name)
    return owner + struct.pack("!HHIH", rtype, rclass, ttl, len(rdata)) + rdata


def a_record(name, address, ttl=300):
    return record(name, TYPE_A, bytes(int(part) for part in address.split(".")), ttl)


def aaaa_record(name, address, ttl=300):
    return record(name, TYPE_AAAA, socket.inet_pton(socket.AF_INET6, address), ttl)


def address_record(name, address, ttl=300):
    """An AAAA record for an IPv6 address text, an A record for any other."""
    return (aaaa_record if ":" in address else a_record)(name, address, ttl)


def aaaa_text(rdata):
    """The canonical text of an AAAA record's RDATA as parse gives it."""
    return socket.inet_ntop(socket.AF_INET6, rdata)


def reply(query_bytes, answers=(), authority=(), additional=(), rcode=0):
    """A reply to `query_bytes` (its ID and question) with the given records."""
    qid, flags = struct.unpack("!HH", query_bytes[:4])
    qdcount = struct.unpack("!H", query_bytes[4:6])[0]
    question = question_section(query_bytes)
    header = struct.pack("!HHHHHH", qid, 0x8180 | (flags & 0x0100) | rcode, qdcount,
                         len(answers), len(authority), len(additional))
    return header + question + b"".join(answers) + b"".join(authority) + b"".join(additional)


def question_section(query_bytes):
    """The bytes of the query's questions: everything after the header of a
    plain query, without the records that follow (such as an EDNS option)."""
    qdcount = struct.unpack("!H", query_bytes[4:6])[0]
    try:
        offset = 12
        for _ in range(qdcount):
            offset = read_name(query_bytes, offset)[1] + 4
        if offset <= len(query_bytes):
            return query_bytes[12:offset]
    except IndexError:
        pass
    return query_bytes[12:]


def read_name(message, offset):
    labels, jumped, end = [], False, offset
    while True:
        length = message[offset]
        if length & 0xC0 == 0xC0:
            if not jumped:
                end = offset + 2
            offset = ((length & 0x3F) << 8) | message[offset + 1]
            jumped = True
            continue
        offset += 1
        if length == 0:
            break
        labels.append(message[offset:offset + length].decode("latin-1"))
        offset += length
    return ".".join(labels) + ".", (end if jumped else offset)


def parse(message):
    """The question names and the records of all sections, decoded."""
    qid, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", message[:12])
    offset, questions = 12, []
    for _ in range(qd):
        name, offset = read_name(message, offset)
        qtype, qclass = struct.unpack("!HH", message[offset:offset + 4])
        offset += 4
        questions.append((name, qtype, qclass))
    sections = []
    for count in (an, ns, ar):
        records = []
        for _ in range(count):
            name, offset = read_name(message, offset)
            rtype, rclass, ttl, length = struct.unpack("!HHIH", message[offset:offset + 10])
            offset += 10
            rdata = message[offset:offset + length]
            if rtype == TYPE_CNAME:
                rdata = read_name(message, offset)[0]
            elif rtype == TYPE_A:
                rdata = ".".join(str(b) for b in rdata)
            offset += length
            records.append({"name": name, "type": rtype, "class": rclass, "ttl": ttl, "rdata": rdata})
        sections.append(records)
    return {"id": qid, "flags": flags, "questions": questions,
            "answers": sections[0], "authority": sections[1], "additional": sections[2]}
