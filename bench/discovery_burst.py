#!/usr/bin/env python3
"""Discovery burst: HOSTS first-sight discoveries at once against fake
sources, inside the test namespace. A quarter of the hosts get no answer
from any source (the TCP and HTTP services accept and stay silent, the
system resolver ignores them); the others get two addresses per source kind,
which the latency simulator answers. Prints the bench program's figures and
what the fakes saw.

  scripts/netns-run.sh python3 bench/discovery_burst.py build/bench/discovery_burst [HOSTS] [RUN_MS] [NOFILE]

NOFILE, when given, is the bench program's limit on open files (soft and
hard), as on a small router; the fakes keep theirs.
"""
import asyncio
import json
import os
import struct
import subprocess
import sys
import threading

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "harness"))
import dnswire  # noqa: E402
from latency_sim import LatencySim  # noqa: E402
from proxy import require_test_namespace  # noqa: E402

RESOLVERS = """208.67.222.222 114.114.114.114 223.5.5.5 219.232.32.99 222.18.224.1 222.199.6.1 168.95.192.1
210.76.0.2 60.10.57.234 221.232.129.35 218.69.96.12 202.106.84.253 219.222.48.5 60.191.123.52 211.161.103.214
202.175.113.124 202.180.160.1 187.130.63.137 137.82.1.1 204.70.127.127 205.171.2.65 210.48.77.69 212.77.217.193
180.92.170.100 202.248.20.133 202.56.128.30 219.252.0.1 103.22.248.62 183.78.169.111 110.35.78.66""".split()


def index_of(name):
    """burst-<i>.example -> i, or None for a silent host."""
    i = int(name.split(".")[0].split("-")[1])
    return None if i % 4 == 0 else i


def address(i, kind):
    """Distinct candidates per host and source kind inside 198.18.0.0/21."""
    n = i * 3 + kind
    return f"198.18.{n // 256}.{n % 256}"


counts = {"tcp_connections": 0, "http_connections": 0, "system_queries": 0}


async def serve_tcp_dns(reader, writer):
    counts["tcp_connections"] += 1
    try:
        prefix = await reader.readexactly(2)
        query = await reader.readexactly(struct.unpack("!H", prefix)[0])
        name = dnswire.parse(query)["questions"][0][0].rstrip(".")
        i = index_of(name)
        if i is not None:
            message = dnswire.reply(query, [dnswire.a_record(name, address(i, 0))])
            writer.write(struct.pack("!H", len(message)) + message)
            await writer.drain()
        await reader.read()  # until the client closes
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    writer.close()


async def serve_http_dns(reader, writer):
    counts["http_connections"] += 1
    try:
        request = await reader.readuntil(b"\r\n\r\n")
        name = request.split(b"name=", 1)[1].split(b"&", 1)[0].decode()
        i = index_of(name)
        if i is not None:
            body = f'["{address(i, 1)}","{address(i, 2)}"]'
            writer.write(f"HTTP/1.1 200 OK\r\nContent-Length: {len(body)}\r\n\r\n{body}".encode())
            await writer.drain()
        await reader.read()
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        pass
    writer.close()


class SystemResolver(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, query, client):
        counts["system_queries"] += 1
        (name, qtype, _), = dnswire.parse(query)["questions"]
        i = index_of(name.rstrip("."))
        if i is None:
            return
        answers = [dnswire.a_record(name, address(i, 2))] if qtype == dnswire.TYPE_A else []
        self.transport.sendto(dnswire.reply(query, answers), client)


def run_fakes(loop, ready):
    asyncio.set_event_loop(loop)

    async def start():
        for row in RESOLVERS:
            await asyncio.start_server(serve_tcp_dns, row, 53, backlog=1024)
        for service in ("223.6.6.6", "192.0.2.53"):
            await asyncio.start_server(serve_http_dns, service, 80, backlog=4096)
        await loop.create_datagram_endpoint(SystemResolver, local_addr=("127.0.0.53", 53))
        ready.set()

    loop.run_until_complete(start())
    loop.run_forever()


def main():
    require_test_namespace()
    program = sys.argv[1]
    hosts = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    run_ms = sys.argv[3] if len(sys.argv) > 3 else "6000"
    limit = ["prlimit", f"--nofile={sys.argv[4]}:{sys.argv[4]}", "--"] if len(sys.argv) > 4 else []
    loop, ready = asyncio.new_event_loop(), threading.Event()
    threading.Thread(target=run_fakes, args=(loop, ready), daemon=True).start()
    ready.wait(10)
    config = {"default": {"tcp": "synack", "tcp_delay_ms": 20, "icmp": "reply", "icmp_delay_ms": 20}}
    with LatencySim(config, routes=["198.18.0.0/21"]) as sim:
        done = subprocess.run([*limit, program, str(hosts), run_ms], capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            sys.exit(f"bench program failed ({done.returncode}): {done.stderr}")
        figures = json.loads(done.stdout)
        figures["probe_syns"] = sum(1 for event in sim.events() if event[0] == "syn")
    figures.update(counts)
    if limit:
        figures["nofile"] = int(sys.argv[4])
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
