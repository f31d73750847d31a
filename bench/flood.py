#!/usr/bin/env python3
"""Flood: one client sends COUNT datagrams of random bytes and of mutated
queries as fast as it can (bounded: at most COUNT, at most 10 s), while the
fast fake upstreams answer whatever reads as a query and stay silent on the
rest, as resolvers do. Prints whether the proxy survived, its peak RSS and
descriptors, and how long after the flood's end a normal query was answered,
from the flooding client and from another local one.

  scripts/netns-run.sh python3 bench/flood.py build/velkaroute build/bench/fake_upstream [COUNT] [AS_BYTES]

AS_BYTES, when given, is the proxy's address-space limit (prlimit --as).
With VELKAROUTE_WRAPPER=qemu-mipsel-static it runs the router executable.
"""
import json
import os
import random
import socket
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "harness"))
import dnswire  # noqa: E402
from proxy import WRAPPER, require_test_namespace, udp_port_bound  # noqa: E402


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def open_descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def datagrams(count, seed=11):
    rng = random.Random(seed)
    base = [dnswire.query(f"host{i}.example", qtype=rng.choice([1, 28, 16]), qid=i) for i in range(64)]
    out = []
    for i in range(count):
        if i % 2:
            out.append(rng.randbytes(rng.randint(3, 600)))
        else:
            mutated = bytearray(rng.choice(base))
            for _ in range(rng.randint(1, 4)):
                mutated[rng.randrange(len(mutated))] = rng.randrange(256)
            if rng.random() < 0.2:
                mutated += rng.randbytes(rng.randint(1, 300))
            out.append(bytes(mutated))
    return out


def first_answer_after(port, client, name, limit_s):
    """Seconds until a normal query is answered, asking again every 100 ms;
    only a reply with one of those IDs and the name counts."""
    start = time.monotonic()
    client.settimeout(0.1)
    asked = set()
    qid = 0x7000
    while time.monotonic() - start < limit_s:
        qid += 1
        asked.add(qid)
        client.sendto(dnswire.query(name, qid=qid), ("127.0.0.1", port))
        try:
            while True:
                reply = client.recv(4096)
                if int.from_bytes(reply[:2], "big") not in asked:
                    continue
                try:
                    if dnswire.parse(reply)["questions"][0][0].rstrip(".") == name:
                        return round(time.monotonic() - start, 3)
                except Exception:
                    continue
        except socket.timeout:
            pass
    return None


def main():
    require_test_namespace()
    executable, upstream_tool = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 200_000
    limit = ["prlimit", f"--as={sys.argv[4]}", "--"] if len(sys.argv) > 4 else []
    payloads = datagrams(count)
    upstreams = [subprocess.Popen([upstream_tool, address], stdout=subprocess.PIPE)
                 for address in ("119.29.29.29", "8.8.8.8")]
    for upstream in upstreams:
        upstream.stdout.readline()
    proxy = subprocess.Popen([*limit, *WRAPPER, executable, "-E"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        end = time.monotonic() + 10
        while not udp_port_bound(8287) and time.monotonic() < end:
            time.sleep(0.02)
        flooder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind(("127.0.0.2", 0))
        baseline = first_answer_after(8287, flooder, "before.example", 2)
        rss_before = status_kib(proxy.pid, "VmRSS")

        peak_fds = sent = 0
        started = time.monotonic()
        deadline = started + 10
        for payload in payloads:
            try:
                flooder.sendto(payload, ("127.0.0.1", 8287))
            except OSError:
                pass
            sent += 1
            if sent % 5000 == 0:
                peak_fds = max(peak_fds, open_descriptors(proxy.pid))
                if time.monotonic() > deadline:
                    break
        flood_s = time.monotonic() - started
        same_client = first_answer_after(8287, flooder, "after.example", 8)
        other_client = first_answer_after(8287, other, "other.example", 8)
        time.sleep(1)
        figures = {"sent": sent, "flood_s": round(flood_s, 2), "alive": proxy.poll() is None,
                   "answered_before_s": baseline, "same_client_answered_after_s": same_client,
                   "other_client_answered_after_s": other_client, "peak_descriptors": peak_fds,
                   "rss_before_kib": rss_before, "peak_rss_kib": status_kib(proxy.pid, "VmHWM"),
                   "rss_after_kib": status_kib(proxy.pid, "VmRSS"), "returncode": proxy.poll()}
        if limit:
            figures["address_space_limit"] = int(sys.argv[4])
    finally:
        proxy.kill()
        proxy.wait()
        for upstream in upstreams:
            upstream.kill()
            upstream.wait()
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
