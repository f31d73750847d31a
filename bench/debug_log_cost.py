#!/usr/bin/env python3
"""The cost of the debug log (-D) at 5 000 q/s: velkaroute -E and velkaroute
-E -D one after the other, with dnsmasq (--cache-size=0) in the same run on
the same CPUs, inside the test namespace (bench/debug_log_cost.sh).

Each round starts velkaroute afresh (the port is fixed), warms the names so
that every A reply is rewritten, and loads it with warm A names at 5 000 q/s
(dnsperf -Q 5000, -v); then dnsmasq gets the same load. The debug log goes to
a file in the run's folder, as it would to a log file on a router. Figures
per round: CPU per answered query of the whole process (every thread, from
/proc/PID/stat) and of the log's writer thread alone (vr-debug-log), median
latency, loss, the lines written per answered query and the lines dropped.
With --baseline EXE, another executable (the same code without the debug
log, say) runs with -E in each round as well, for the cost of the log's
hooks while it is off.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
import dnswire  # noqa: E402
from latency_sim import LatencySim  # noqa: E402
from proxy import udp_port_bound  # noqa: E402
from side_by_side import (ANSWER, DNSMASQ_PORT, OWN_CPU, PROXY_CPUS, PROXY_PORT, TICK, UPSTREAM_CPUS,  # noqa: E402
                          ask, measured, pinned, rewritten, start_dnsmasq, start_upstream, stop, wait_until)

RATE = 5000


def thread_cpu_seconds(pid, name):
    """User + system time of the threads of `pid` called `name`."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                if f.read().strip() != name:
                    continue
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICK


def start(executable, arguments, log_path, processes):
    with open(log_path, "wb") as log:
        proxy = pinned(PROXY_CPUS, executable, *arguments, stderr=log)
    processes.append(proxy)
    wait_until(lambda: udp_port_bound(PROXY_PORT), 5, "velkaroute")
    return proxy


def warm(names):
    for i, name in enumerate(names):
        ask(PROXY_PORT, dnswire.query(name, qid=i))
    time.sleep(3.6)
    sample = [ask(PROXY_PORT, dnswire.query(name, qid=i)) for i, name in enumerate(names)]
    if sum(1 for reply in sample if reply and rewritten(reply)) != len(names):
        raise SystemExit("debug_log_cost: not every warm name is rewritten")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--names", type=int, default=200, help="warm host names")
    parser.add_argument("--seconds", type=int, default=5, help="length of each dnsperf run")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--baseline", metavar="EXE", help="another velkaroute executable, run with -E as well")
    args = parser.parse_args()
    if os.environ.get("VR_IN_TEST_NETNS") != "1":
        raise SystemExit("run through bench/debug_log_cost.sh: it talks to the built-in public addresses")
    os.sched_setaffinity(0, {OWN_CPU})
    executable = os.path.join(args.build, "velkaroute")

    work = tempfile.TemporaryDirectory(prefix="debug_log_cost.")
    names = [f"h{i:04d}.bench.example" for i in range(args.names)]
    datafile = os.path.join(work.name, "A")
    with open(datafile, "w") as f:
        f.writelines(f"{name} A\n" for name in names)

    processes, sim = [], None
    variants = [("velkaroute -E", executable, ("-E",)), ("velkaroute -E -D", executable, ("-E", "-D"))]
    if args.baseline:
        variants.insert(0, ("baseline -E", args.baseline, ("-E",)))
    rows = {label: [] for label, _, _ in variants}
    rows["dnsmasq"] = []
    try:
        sim = LatencySim({ANSWER: {"tcp": "synack", "tcp_delay_ms": 20}})
        sim.__enter__()
        start_upstream(UPSTREAM_CPUS, os.path.join(args.build, "bench", "fake_upstream"), processes)
        dnsmasq = start_dnsmasq(PROXY_CPUS, work.name, processes)
        for round_number in range(args.rounds):
            for number, (label, program, arguments) in enumerate(variants):
                log_path = os.path.join(work.name, f"log.{round_number}.{number}")
                proxy = start(program, arguments, log_path, processes)
                warm(names)
                writer_before = thread_cpu_seconds(proxy.pid, "vr-debug-log")
                with open(log_path, "rb") as f:
                    lines_before = f.read().count(b"\n")
                run = measured(proxy.pid, PROXY_PORT, datafile, args.seconds, rate=RATE, outstanding=2000,
                               verbose=True)
                time.sleep(0.3)  # the writer's last batch
                with open(log_path, "rb") as f:
                    text = f.read()
                run["writer_us"] = ((thread_cpu_seconds(proxy.pid, "vr-debug-log") - writer_before)
                                    / run["completed"] * 1e6 if run["completed"] else float("nan"))
                run["lines"] = (text.count(b"\n") - lines_before) / run["completed"] if run["completed"] else 0
                run["dropped"] = sum(int(line.split(b" dropped ", 1)[1].split()[0])
                                     for line in text.splitlines() if b": debug-log dropped " in line)
                rows[label].append(run)
                proxy.kill()
                proxy.wait()
                processes.remove(proxy)
                wait_until(lambda: not udp_port_bound(PROXY_PORT), 5, "the port's release")
            run = measured(dnsmasq.pid, DNSMASQ_PORT, datafile, args.seconds, rate=RATE, outstanding=2000,
                           verbose=True)
            rows["dnsmasq"].append(run)
            for label, runs in rows.items():
                r = runs[-1]
                extra = (f", writer {r['writer_us']:.1f} us, {r['lines']:.3f} lines per answer, "
                         f"{r['dropped']} dropped" if "-D" in label else "")
                print(f"round {round_number + 1}, {label}: {r['cpu_us']:.1f} us CPU per answer, median "
                      f"{r['median']:.3f} ms, lost {r['loss'] * 100:.2f} %{extra}", flush=True)

        def span(values, fmt):
            return f"{fmt.format(min(values))} – {fmt.format(max(values))}"
        labels = list(rows)
        debug_column = labels.index("velkaroute -E -D")

        def row(title, cells):
            print(f"| {title} | " + " | ".join(cells) + " |")

        def only_debug(text):
            return ["" if i != debug_column else text for i in range(len(labels))]
        print(f"\n| at {RATE} q/s, warm A, {args.rounds} rounds | " + " | ".join(labels) + " |")
        print("|---|" + "---:|" * len(labels))
        cpu = {k: [r["cpu_us"] for r in v] for k, v in rows.items()}
        row("CPU per answered query", [span(cpu[k], "{:.1f} µs") for k in labels])
        row("against velkaroute -E, per round", ["" if k in ("velkaroute -E", "dnsmasq") else
                                                 span([a / b for a, b in zip(cpu[k], cpu["velkaroute -E"])],
                                                      "{:.2f} ×") for k in labels])
        row("against dnsmasq, per round", [span([a / b for a, b in zip(cpu[k], cpu["dnsmasq"])], "{:.2f} ×")
                                           if k != "dnsmasq" else "" for k in labels])
        row("the log's writer thread, per answered query",
            only_debug(span([r["writer_us"] for r in rows["velkaroute -E -D"]], "{:.1f} µs")))
        row("median latency", [span([r["median"] for r in rows[k]], "{:.3f} ms") for k in labels])
        row("lost", [span([r["loss"] * 100 for r in rows[k]], "{:.2f} %") for k in labels])
        row("log lines per answered query, dropped",
            only_debug(f"{span([r['lines'] for r in rows['velkaroute -E -D']], '{:.3f}')}, "
                       f"{sum(r['dropped'] for r in rows['velkaroute -E -D'])}"))
    finally:
        stop(processes, sim, work)


if __name__ == "__main__":
    main()
