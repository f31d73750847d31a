#!/usr/bin/env python3
"""The CPU of one first-sight discovery, every lookup made: new A names sent
one at a time to the real executable, spaced so that the lookup budget never
refuses, inside the test namespace (bench/discovery_cpu.sh).

Nothing listens on the discovery sources' addresses, so each of a name's
61 TCP and HTTP lookups is refused at once and the system resolver's server
does not exist; the fake upstream answers every A query with 198.18.0.1, a
simulated candidate (probed once, then throttled). Per batch of new names:

  * velkaroute, new A names: the relay, the discovery and its probes;
  * velkaroute, new TXT names: the relay alone (no host, no discovery);
  * velkaroute, new dual-stack names: an A and an AAAA query per name, as a
    dual-stack client asks, so two discoveries (the AAAA answer 2001:db8::1
    is a simulated candidate as well);
  * dnsmasq (--cache-size=0), new A names: the same client load through a
    cache-less forwarder, on the same CPUs.

CPU is user + system time of the whole process from /proc/PID/stat (10 ms
ticks) and from /proc/PID/task/*/schedstat (ns), counted until the process
is quiet again; instructions are retired user and kernel instructions
(perf stat -e instructions:u,instructions:k -p PID) in batches of their own,
since the counters cost CPU. TCP connection attempts per name come from the
namespace's /proc/net/snmp (ActiveOpens), to show that every lookup was made.
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
import dnswire  # noqa: E402
from latency_sim import LatencySim  # noqa: E402
from side_by_side import (ANSWER, DNSMASQ_PORT, PROXY_PORT, Instructions, Perf, pinned, run_ns,  # noqa: E402
                          start_dnsmasq, start_upstream, start_velkaroute, stop)

# perf, started by this script, runs on its CPU too.
PROXY_CPUS, UPSTREAM_CPUS, OWN_CPU = "9,10", "11", 12
TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    """User and system ticks of the whole process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])


def active_opens():
    with open("/proc/net/snmp") as f:
        lines = [line.split() for line in f if line.startswith("Tcp:")]
    return int(lines[1][lines[0].index("ActiveOpens")])


def quiet(pid, still_ms=300, limit_s=10):
    """Waits until the process has used no CPU for `still_ms`."""
    end = time.monotonic() + limit_s
    last = run_ns(pid)
    while time.monotonic() < end:
        time.sleep(still_ms / 1000)
        now = run_ns(pid)
        if now - last < 200_000:  # under 0.2 ms: the sampling itself, a stray wake-up
            return
        last = now


def measure(pid, n, count_instructions, perf, load):
    """The CPU, instructions and TCP attempts of `pid` per name while load() runs."""
    opens = active_opens()
    with Perf(pid, perf), Instructions(pid, count_instructions) as counted:
        (user, system), ns = cpu_ticks(pid), run_ns(pid)
        answered = load()
        quiet(pid)
        (user2, system2), ns = cpu_ticks(pid), run_ns(pid) - ns
    return {"answered": answered, "cpu_ms": (user2 + system2 - user - system) / TICK * 1000 / n,
            "sys_ms": (system2 - system) / TICK * 1000 / n, "sched_ms": ns / 1e6 / n,
            "user_k": counted.user / n / 1e3, "kernel_k": counted.kernel / n / 1e3,
            "opens": (active_opens() - opens) / n}


def bare_batch(bare, names, gap_ms, count_instructions):
    """The same number of rounds of 61 bare attempts (bench/bare_attempts.py)."""
    def load():
        bare.stdin.write(f"{len(names)} {gap_ms / 1000}\n")
        bare.stdin.flush()
        if bare.stdout.readline().strip() != "done":
            raise SystemExit("discovery_cpu: the bare attempts stopped")
        return len(names)
    return measure(bare.pid, len(names), count_instructions, None, load)


def batch(pid, port, names, qtype, gap_ms, count_instructions, perf=None):
    """Sends each name once (once per type when `qtype` is a tuple), waits
    for each reply (or 1 s), then `gap_ms`. A name counts as answered when
    every one of its queries was."""
    qtypes = qtype if isinstance(qtype, tuple) else (qtype,)

    def load():
        answered = 0
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.settimeout(1.0)
            for i, name in enumerate(names):
                replies = 0
                for k, t in enumerate(qtypes):
                    qid = (i * len(qtypes) + k) & 0xFFFF
                    client.sendto(dnswire.query(name, qtype=t, qid=qid), ("127.0.0.1", port))
                    try:
                        while True:
                            reply = client.recv(4096)
                            if reply[:2] == qid.to_bytes(2, "big"):
                                replies += 1
                                break
                    except socket.timeout:
                        pass
                answered += replies == len(qtypes)
                time.sleep(gap_ms / 1000)
        return answered
    return measure(pid, len(names), count_instructions, perf, load)


def spread(values, digits):
    values = [v for v in values if v == v]
    if not values:
        return "-"
    low, high = min(values), max(values)
    return f"{low:.{digits}f}" if round(low, digits) == round(high, digits) else f"{low:.{digits}f} - {high:.{digits}f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--executable", help="the velkaroute to measure (default: BUILD/velkaroute)")
    parser.add_argument("--names", type=int, default=300, help="new names per batch")
    parser.add_argument("--gap-ms", type=float, default=10, help="pause after each reply")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-dnsmasq", action="store_true")
    parser.add_argument("--perf", metavar="FILE", help="perf record -g of velkaroute over an extra A batch, before the figures")
    args = parser.parse_args()
    if os.environ.get("VR_IN_TEST_NETNS") != "1":
        raise SystemExit("run through bench/discovery_cpu.sh: it talks to the built-in public addresses")
    if os.cpu_count() < 13:
        raise SystemExit("discovery_cpu: needs CPUs 9-12")
    os.sched_setaffinity(0, {OWN_CPU})
    executable = args.executable or os.path.join(args.build, "velkaroute")
    upstream_executable = os.path.join(args.build, "bench", "fake_upstream")

    processes = []
    work = tempfile.TemporaryDirectory(prefix="discovery_cpu.")
    sim = None
    try:
        sim = LatencySim({ANSWER: {"tcp": "synack", "tcp_delay_ms": 20},
                          "2001:db8::1": {"tcp": "synack", "tcp_delay_ms": 20}})
        sim.__enter__()
        start_upstream(UPSTREAM_CPUS, upstream_executable, processes)
        proxy = start_velkaroute(PROXY_CPUS, executable, processes)
        peers = [("velkaroute A", proxy.pid, PROXY_PORT, dnswire.TYPE_A),
                 ("velkaroute TXT", proxy.pid, PROXY_PORT, 16),
                 ("velkaroute A+AAAA", proxy.pid, PROXY_PORT, (dnswire.TYPE_A, dnswire.TYPE_AAAA))]
        if not args.no_dnsmasq:
            dnsmasq = start_dnsmasq(PROXY_CPUS, work.name, processes)
            peers.append(("dnsmasq A", dnsmasq.pid, DNSMASQ_PORT, dnswire.TYPE_A))
        bare = pinned(PROXY_CPUS, sys.executable, os.path.join(HERE, "bare_attempts.py"), stdin=subprocess.PIPE,
                      stdout=subprocess.PIPE, text=True)
        processes.append(bare)
        if bare.stdout.readline().strip() != "ready":
            raise SystemExit("discovery_cpu: bench/bare_attempts.py did not start")
        peers.append(("61 bare attempts", bare.pid, None, None))
        # The first name's probe, the resolver threads and the reactor start here, outside the figures.
        batch(proxy.pid, PROXY_PORT, [f"warm{i}.fresh.example" for i in range(5)], dnswire.TYPE_A, args.gap_ms, False)

        if args.perf:
            # A batch of its own: the recorder's cost stays out of the figures.
            batch(proxy.pid, PROXY_PORT, [f"p{i:07d}.fresh.example" for i in range(args.names)], dnswire.TYPE_A,
                  args.gap_ms, False, args.perf)

        results = {label: [] for label, *_ in peers}
        serial = 0
        for round_ in range(args.rounds):
            for count_instructions in (False, True):
                for label, pid, port, qtype in peers:
                    names = [f"n{serial + i:07d}.r{round_}.fresh.example" for i in range(args.names)]
                    serial += args.names
                    if port is None:
                        run = bare_batch(bare, names, args.gap_ms, count_instructions)
                    else:
                        run = batch(pid, port, names, qtype, args.gap_ms, count_instructions)
                    run["counted"] = count_instructions
                    results[label].append(run)
                    what = (f"{run['user_k']:.0f} k user + {run['kernel_k']:.0f} k kernel instructions"
                            if count_instructions else
                            f"{run['cpu_ms']:.3f} ms CPU, {run['sys_ms']:.3f} ms of it system (stat), "
                            f"{run['sched_ms']:.3f} ms (schedstat)")
                    print(f"round {round_ + 1}, {label}: {what} per name, {run['opens']:.1f} TCP attempts per name, "
                          f"{run['answered']}/{args.names} answered", flush=True)

        print(f"\n{args.names} names per batch, {args.gap_ms:g} ms apart, {args.rounds} rounds; ranges over rounds\n")
        print("| per new name | CPU (stat) | of it system | CPU (schedstat) | user instructions "
              "| kernel instructions | TCP attempts |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for label, runs in results.items():
            timed = [r for r in runs if not r["counted"]]
            counted = [r for r in runs if r["counted"]]
            print(f"| {label} | {spread([r['cpu_ms'] for r in timed], 3)} ms | {spread([r['sys_ms'] for r in timed], 3)} ms | "
                  f"{spread([r['sched_ms'] for r in timed], 3)} ms | {spread([r['user_k'] for r in counted], 0)} k | "
                  f"{spread([r['kernel_k'] for r in counted], 0)} k | {spread([r['opens'] for r in runs], 1)} |")
        a, txt = results["velkaroute A"], results["velkaroute TXT"]
        discovery = [x["sched_ms"] - y["sched_ms"] for x, y in zip(a, txt) if not x["counted"]]
        instr = [(x["user_k"] + x["kernel_k"]) - (y["user_k"] + y["kernel_k"]) for x, y in zip(a, txt) if x["counted"]]
        print(f"\nthe discovery alone (A less TXT, same round): {spread(discovery, 3)} ms (schedstat), "
              f"{spread(instr, 0)} k instructions; median {statistics.median(discovery):.3f} ms")
    finally:
        stop(processes, sim, work)


if __name__ == "__main__":
    main()
