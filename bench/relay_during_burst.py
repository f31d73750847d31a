#!/usr/bin/env python3
"""Relay during a discovery burst: the real executable is sent HOSTS
first-sight A queries at once (each starts a discovery of 61 TCP lookups and
a system resolver lookup, against the fake sources of discovery_burst.py)
while queries for names it already knows arrive steadily. Prints how many of
those were answered during the burst, the peak of open descriptors and the
peak RSS.

  scripts/netns-run.sh python3 bench/relay_during_burst.py build/velkaroute [HOSTS] [NOFILE]

NOFILE, when given, is the proxy's limit on open files, as on a small router.
With VELKAROUTE_WRAPPER=qemu-mipsel-static it runs the router executable.
"""
import asyncio
import json
import os
import socket
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "harness"))
sys.path.insert(0, here)
import dnswire  # noqa: E402
from discovery_burst import address, counts, index_of, run_fakes  # noqa: E402
from fake_upstream import FakeUpstream  # noqa: E402
from latency_sim import LatencySim  # noqa: E402
from proxy import WRAPPER, require_test_namespace, udp_port_bound  # noqa: E402

KNOWN = [f"known-{k}.example" for k in range(1, 21)]


def upstream_answer(query):
    name = dnswire.parse(query)["questions"][0][0].rstrip(".")
    if name.startswith("known-"):
        return dnswire.reply(query, [dnswire.a_record(name, f"198.18.7.{int(name.split('-')[1].split('.')[0])}")])
    i = index_of(name)
    return dnswire.reply(query, [dnswire.a_record(name, address(i, 0))] if i else [])


def open_descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    require_test_namespace()
    executable = sys.argv[1]
    hosts = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    limit = ["prlimit", f"--nofile={sys.argv[3]}:{sys.argv[3]}", "--"] if len(sys.argv) > 3 else []
    loop, ready = asyncio.new_event_loop(), threading.Event()
    threading.Thread(target=run_fakes, args=(loop, ready), daemon=True).start()
    ready.wait(10)
    config = {"default": {"tcp": "synack", "tcp_delay_ms": 20, "icmp": "reply", "icmp_delay_ms": 20}}
    with LatencySim(config, routes=["198.18.0.0/21"]), FakeUpstream("119.29.29.29", respond=upstream_answer), \
            FakeUpstream("8.8.8.8", respond=upstream_answer):
        proxy = subprocess.Popen([*limit, *WRAPPER, executable, "-E"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while not udp_port_bound(8287):
                time.sleep(0.02)
            client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            client.settimeout(2)
            for name in KNOWN:  # first sight of the known names, then let them settle
                client.sendto(dnswire.query(name), ("127.0.0.1", 8287))
                client.recvfrom(4096)
            time.sleep(3)

            burst = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            for i in range(1, hosts + 1):
                burst.sendto(dnswire.query(f"burst-{i}.example", qid=i), ("127.0.0.1", 8287))

            sent = answered = peak_fds = 0
            end = time.monotonic() + 5
            known = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            known.settimeout(0.5)
            while time.monotonic() < end:
                name = KNOWN[sent % len(KNOWN)]
                sent += 1
                known.sendto(dnswire.query(name, qid=sent & 0xFFFF), ("127.0.0.1", 8287))
                try:
                    while True:
                        reply, _ = known.recvfrom(4096)
                        if int.from_bytes(reply[:2], "big") == sent & 0xFFFF:
                            answered += 1
                            break
                except socket.timeout:
                    pass
                peak_fds = max(peak_fds, open_descriptors(proxy.pid))
                time.sleep(0.01)
            figures = {"known_queries": sent, "known_answered": answered,
                       "known_answered_pct": round(100.0 * answered / sent, 2),
                       "peak_descriptors": peak_fds, "peak_rss_kib": peak_rss_kib(proxy.pid),
                       "alive": proxy.poll() is None}
        finally:
            proxy.kill()
            proxy.wait()
    figures.update(counts)
    if limit:
        figures["nofile"] = int(sys.argv[3])
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
