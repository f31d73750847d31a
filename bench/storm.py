#!/usr/bin/env python3
"""Storm of new names: NAMES first-sight A queries spread over 2 s (each
starts a discovery against the fake sources of discovery_burst.py) while 5
known names are asked 20 times a second from the same client address, for
7 s in all. Prints the share of known-name queries answered and relayed
upstream, the peak RSS and descriptors, and how long after the storm the
descriptors were back to where they were before it. Bounded in time.

  scripts/netns-run.sh python3 bench/storm.py build/velkaroute [NAMES] [NOFILE] [--known-apart]

With --known-apart the known names are asked from another local address.

NOFILE, when given, is the proxy's limit on open files (prlimit --nofile).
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
from relay_during_burst import open_descriptors, peak_rss_kib  # noqa: E402

KNOWN = [f"known-{k}.example" for k in range(1, 6)]
STORM_S, KNOWN_EVERY_S, RUN_S = 2.0, 0.05, 7.0


def upstream_answer(query):
    name = dnswire.parse(query)["questions"][0][0].rstrip(".")
    if name.startswith("known-"):
        return dnswire.reply(query, [dnswire.a_record(name, f"198.18.7.{int(name.split('-')[1].split('.')[0])}")])
    i = index_of(name)
    return dnswire.reply(query, [dnswire.a_record(name, address(i, 0))] if i else [])


def serve_until_stdin_ends(role, address=None):
    """A helper process, so that the fakes and the upstreams never wait for
    the client's interpreter: prints what it saw once its input ends."""
    if role == "fakes":
        loop, ready = asyncio.new_event_loop(), threading.Event()
        threading.Thread(target=run_fakes, args=(loop, ready), daemon=True).start()
        ready.wait(10)
        print("ready", flush=True)
        sys.stdin.read()
        print(json.dumps(counts), flush=True)
    else:
        with FakeUpstream(address, respond=upstream_answer) as upstream:
            print("ready", flush=True)
            sys.stdin.read()
            # Told by name: the relay sends each query under an ID of its own.
            print(json.dumps(sum(q[12:19] == b"\x07known-" for _, q, _ in upstream.received)), flush=True)


def helper(*arguments):
    process = subprocess.Popen([sys.executable, os.path.abspath(__file__), *arguments], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    if process.stdout.readline().strip() != "ready":
        raise SystemExit(f"storm: helper {arguments} did not start")
    return process


def finish(process):
    out, _ = process.communicate(timeout=30)
    return json.loads(out)


def main():
    require_test_namespace()
    if sys.argv[1] == "--helper":
        serve_until_stdin_ends(*sys.argv[2:])
        return
    executable = sys.argv[1]
    apart = "--known-apart" in sys.argv
    arguments = [a for a in sys.argv if a != "--known-apart"]
    names = int(arguments[2]) if len(arguments) > 2 else 2000
    nofile = int(arguments[3]) if len(arguments) > 3 else None
    limit = ["prlimit", f"--nofile={nofile}:{nofile}", "--"] if nofile else []
    fakes = helper("--helper", "fakes")
    upstreams = [helper("--helper", "upstream", address) for address in ("119.29.29.29", "8.8.8.8")]
    config = {"default": {"tcp": "synack", "tcp_delay_ms": 20, "icmp": "reply", "icmp_delay_ms": 20}}
    with LatencySim(config, routes=["198.18.0.0/18"]) as sim:
        proxy = subprocess.Popen([*limit, *WRAPPER, executable, "-E"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            end = time.monotonic() + 10
            while not udp_port_bound(8287) and time.monotonic() < end:
                time.sleep(0.02)
            client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            client.settimeout(2)
            for name in KNOWN:  # first sight of the known names, then let them settle
                client.sendto(dnswire.query(name), ("127.0.0.1", 8287))
                client.recvfrom(4096)
            time.sleep(3)
            baseline_fds = open_descriptors(proxy.pid)
            rss_before = peak_rss_kib(proxy.pid)

            # By default both kinds from one socket: the known names share the
            # storm's client and its share of the query budget.
            client.setblocking(False)
            known_client = client
            if apart:
                known_client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                known_client.bind(("127.0.0.2", 0))
                known_client.setblocking(False)
            known_sent, known_answered, peak_fds = {}, set(), 0
            last_above = time.monotonic()
            start = time.monotonic()
            storm_sent = 0
            next_known = start
            qid = 0
            while time.monotonic() - start < RUN_S:
                now = time.monotonic()
                due = min(names, int((now - start) / STORM_S * names) + 1)
                while storm_sent < due:
                    storm_sent += 1
                    client.sendto(dnswire.query(f"burst-{storm_sent}.example", qid=storm_sent), ("127.0.0.1", 8287))
                if now >= next_known:
                    qid += 1
                    kid = 0x8000 + qid
                    known_sent[kid] = KNOWN[qid % len(KNOWN)]
                    known_client.sendto(dnswire.query(known_sent[kid], qid=kid), ("127.0.0.1", 8287))
                    next_known += KNOWN_EVERY_S
                for reader in {client, known_client}:
                    try:
                        while True:
                            reply = reader.recv(4096)
                            rid = int.from_bytes(reply[:2], "big")
                            if rid in known_sent:
                                known_answered.add(rid)
                    except BlockingIOError:
                        pass
                fds = open_descriptors(proxy.pid)
                peak_fds = max(peak_fds, fds)
                if fds > baseline_fds + 2:  # a known-name query's two relay sockets
                    last_above = time.monotonic()
                time.sleep(0.001)
            storm_end = start + STORM_S
            # Descriptors back to where they were before the storm, for good.
            while time.monotonic() - storm_end < 15 and open_descriptors(proxy.pid) > baseline_fds + 2:
                last_above = time.monotonic()
                time.sleep(0.02)
            back_after = round(max(0.0, last_above - storm_end), 2)
            relayed = finish(upstreams[0])
            figures = {"storm_names": storm_sent, "known_queries": len(known_sent),
                       "known_answered": len(known_answered),
                       "known_answered_pct": round(100.0 * len(known_answered) / len(known_sent), 2),
                       "known_relayed": relayed, "peak_descriptors": peak_fds,
                       "baseline_descriptors": baseline_fds, "descriptors_back_after_storm_s": back_after,
                       "rss_before_kib": rss_before, "peak_rss_kib": peak_rss_kib(proxy.pid),
                       "alive": proxy.poll() is None,
                       "probe_syns": sum(1 for event in sim.events() if event[0] == "syn")}
        finally:
            proxy.kill()
            proxy.wait()
            for process in upstreams:
                if process.poll() is None:
                    finish(process)
    figures.update(finish(fakes))
    if limit:
        figures["nofile"] = nofile
    figures["known_apart"] = apart
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
