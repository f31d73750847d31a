#!/usr/bin/env python3
"""A flood of distinct names beside one known name: NAMES (1 000 000)
distinct A names asked as fast as dnsperf gets them answered (closed loop)
while another client asks one known name 20 times a second; velkaroute and
dnsmasq (its default cache of 150 names) side by side in one run, each on
CPUs of its own with a dnsperf of its own, inside the test namespace
(bench/name_flood.sh).

The fake upstream answers every A query with two records, 198.18.0.1 and
198.18.0.2, both simulated candidates of 20 ms: a rewritten answer has one
record, so an answer of the known name counts as accelerated when it holds
one A record with a TTL of at most 10 s. Prints one JSON line per proxy: the
flood's q/s, the peak resident size (VmHWM, or a sample above it) and the resident size at the
flood's end and 12 s after it (past a sweep and its heap trim), the known
name's answers, how many were accelerated, and their latency percentiles.
Every load is bounded: dnsperf runs through the names once, within
--limit seconds.

With --distinct N the upstream instead answers every name with N addresses
of its own (100.64.0.0/10 and 2001:db8::/32, which no route of the namespace
reaches, so every probe fails at once) and each name is asked for A and for
AAAA: the heaviest hosts the table can hold. The known name is then never
measured, and only the memory figures count.

With --hold S each proxy is kept S seconds after its flood, nothing asked,
and its resident size read at the end; with --supervised velkaroute runs
under its supervisor (the memory figures are the serving process's), which
replaces the serving process after its half hour: --supervised --hold 1800
shows what a flood leaves behind it once that period is over.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import side_by_side as sbs  # noqa: E402
from side_by_side import pinned, udp_port_bound, wait_until  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
import dnswire  # noqa: E402
from latency_sim import LatencySim  # noqa: E402

ANSWERS = ("198.18.0.1", "198.18.0.2")
KNOWN = "known.flood-test.example"
PORTS = {"velkaroute": 8287, "dnsmasq": 5353}
CPUS = {"velkaroute": "2,3", "dnsmasq": "4"}
DNSPERF_CPUS = {"velkaroute": "8,9", "dnsmasq": "11,12"}
UPSTREAM_CPUS, OWN_CPU = "6,7", 10
KNOWN_EVERY_S = 0.05


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def serving_pid(process):
    """The serving process: the supervisor's child when it runs under one."""
    try:
        with open(f"/proc/{process.pid}/task/{process.pid}/children") as f:
            children = f.read().split()
    except OSError:
        children = []
    return int(children[0]) if children else process.pid


def start(proxy, executable, workdir, supervised=False):
    if proxy == "velkaroute":
        serve_here = [] if supervised else ["-E"]
        process = pinned(CPUS[proxy], executable, *serve_here, stderr=subprocess.DEVNULL)
    else:
        process = pinned(CPUS[proxy], "dnsmasq", "-k", "--no-resolv", f"--server={sbs.UPSTREAM}", "-p",
                         str(PORTS[proxy]), "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root",
                         "--conf-file=/dev/null", f"--pid-file={workdir}/dnsmasq.pid", "--log-facility=-",
                         stderr=subprocess.DEVNULL)
    wait_until(lambda: udp_port_bound(PORTS[proxy]), 5, proxy)
    return process


def a_records(reply):
    return [r for r in dnswire.parse(reply)["answers"] if r["type"] == 1]


def accelerated(reply):
    records = a_records(reply)
    return len(records) == 1 and records[0]["ttl"] <= 10


def percentile(values, p):
    ordered = sorted(values)
    return round(ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))], 3) if ordered else None


class KnownName:
    """The known name, asked every KNOWN_EVERY_S from 127.0.0.2 until stopped."""

    def __init__(self, port):
        self.port, self.latencies, self.accelerated, self.asked = port, [], 0, 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.bind(("127.0.0.2", 0))
            client.settimeout(1.0)
            next_at = time.monotonic()
            while not self.stopped.is_set():
                qid = self.asked & 0xFFFF
                self.asked += 1
                sent = time.monotonic()
                client.sendto(dnswire.query(KNOWN, qid=qid), ("127.0.0.1", self.port))
                try:
                    while True:
                        reply = client.recv(4096)
                        if int.from_bytes(reply[:2], "big") == qid:
                            break
                    self.latencies.append((time.monotonic() - sent) * 1000)
                    self.accelerated += accelerated(reply)
                except socket.timeout:
                    pass
                next_at += KNOWN_EVERY_S
                self.stopped.wait(max(0.0, next_at - time.monotonic()))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stopped.set()
        self.thread.join()


def warm(proxy, port):
    """Asks the known name until velkaroute's answer is accelerated (dnsmasq's: once)."""
    end = time.monotonic() + 10
    while time.monotonic() < end:
        reply = sbs.ask(port, dnswire.query(KNOWN))
        if reply and (proxy == "dnsmasq" or accelerated(reply)):
            return True
        time.sleep(0.2)
    return False


def flood(proxy, args, names_file, results):
    process = start(proxy, args.executable, args.work, args.supervised)
    try:
        port = PORTS[proxy]
        if not args.distinct and not warm(proxy, port):
            raise SystemExit(f"{proxy}: the known name was never answered as expected")
        pid = serving_pid(process)
        rss_start = status_kib(pid, "VmRSS")
        command = ["taskset", "-c", DNSPERF_CPUS[proxy], "dnsperf", "-s", "127.0.0.1", "-p", str(port),
                   "-d", names_file, "-n", "1", "-l", str(args.limit), "-c", "8", "-T", "2", "-t", "2",
                   "-q", str(args.outstanding)]
        rss_samples = []
        with KnownName(port) as known:
            perf = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            while perf.poll() is None:
                rss_samples.append(status_kib(pid, "VmRSS"))
                time.sleep(0.5)
            out = perf.stdout.read()
            rss_end = status_kib(pid, "VmRSS")
            time.sleep(12)
        # The kernel updates VmHWM lazily: a sample may be higher.
        rss_12s_after = status_kib(pid, "VmRSS")
        peak = max(status_kib(pid, "VmHWM"), max(rss_samples, default=0), rss_end, rss_12s_after)
        # Held on (--hold), nothing asked: under its supervisor (--supervised)
        # the serving process is replaced after its half hour.
        held_until = time.monotonic() + max(0, args.hold - 12)
        while time.monotonic() < held_until and process.poll() is None:
            time.sleep(min(10, max(0.0, held_until - time.monotonic())))
        held = {}
        if args.hold > 12:
            now_serving = serving_pid(process)
            held = {"held_s": args.hold, "rss_held_kib": status_kib(now_serving, "VmRSS"),
                    "replaced": now_serving != pid}
        figures = {}
        for line in out.splitlines():
            line = line.strip()
            for key, name in (("Queries sent:", "sent"), ("Queries completed:", "completed"),
                              ("Queries per second:", "qps"), ("Run time (s):", "seconds")):
                if line.startswith(key):
                    figures[name] = float(line.split()[len(key.split())])
        results[proxy] = {
            "proxy": proxy, "names": args.names, **figures,
            "rss_start_kib": rss_start, "rss_max_sampled_kib": max(rss_samples, default=0),
            "peak_rss_kib": peak, "rss_at_end_kib": rss_end,
            "rss_12s_after_kib": rss_12s_after,
            **held,
            "known_asked": known.asked, "known_answered": len(known.latencies),
            "known_accelerated": known.accelerated if proxy == "velkaroute" else None, "distinct": args.distinct,
            "known_p50_ms": percentile(known.latencies, 50), "known_p99_ms": percentile(known.latencies, 99),
            "known_max_ms": round(max(known.latencies), 3) if known.latencies else None,
            "alive": process.poll() is None}
    finally:
        process.kill()
        process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--names", type=int, default=1_000_000)
    parser.add_argument("--limit", type=int, default=240, help="seconds at most for the flood")
    parser.add_argument("--outstanding", type=int, default=100, help="dnsperf's queries in flight")
    parser.add_argument("--nice", type=int, default=-10)
    parser.add_argument("--distinct", type=int, default=0, help="addresses of its own in every answer")
    parser.add_argument("--hold", type=int, default=12, help="seconds to keep each proxy after its flood")
    parser.add_argument("--supervised", action="store_true",
                        help="velkaroute under its supervisor, which replaces the serving process every half hour")
    args = parser.parse_args()
    if os.environ.get("VR_IN_TEST_NETNS") != "1":
        raise SystemExit("run through bench/name_flood.sh: it talks to the built-in public addresses")
    if os.cpu_count() < 13:
        raise SystemExit("name_flood: needs 13 CPUs")
    os.sched_setaffinity(0, {OWN_CPU})
    os.setpriority(os.PRIO_PROCESS, 0, args.nice)
    args.executable = os.path.join(args.build, "velkaroute")
    work = tempfile.TemporaryDirectory(prefix="name_flood.")
    args.work = work.name
    names_file = os.path.join(work.name, "names")
    with open(names_file, "w") as f:
        types = ("A", "AAAA") if args.distinct else ("A",)
        f.writelines(f"n{i}.flood.example {t}\n" for i in range(args.names) for t in types)
    sim = LatencySim({a: {"tcp": "synack", "tcp_delay_ms": 20} for a in ANSWERS})
    sim.__enter__()
    answers = [ANSWERS[0], "--distinct", str(args.distinct)] if args.distinct else ANSWERS
    upstream = pinned(UPSTREAM_CPUS, os.path.join(args.build, "bench", "fake_upstream"), sbs.UPSTREAM, "53",
                      *answers, stdout=subprocess.PIPE, text=True)
    try:
        if upstream.stdout.readline().strip() != "ready":
            raise SystemExit("fake_upstream did not start")
        results = {}
        threads = [threading.Thread(target=flood, args=(proxy, args, names_file, results)) for proxy in PORTS]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for proxy in PORTS:
            print(json.dumps(results.get(proxy, {"proxy": proxy, "failed": True})), flush=True)
    finally:
        upstream.kill()
        upstream.wait()
        sim.__exit__(None, None, None)
        work.cleanup()


if __name__ == "__main__":
    main()
