#!/usr/bin/env python3
"""Relay throughput: velkaroute against a fast fake upstream, next to the same
load sent straight to that upstream and through dnsmasq as a cache-less
forwarder. Runs inside the test namespace (bench/relay_throughput.sh).

Every process has a CPU pair of its own (PAIRS below); this script and the
latency simulator share one more CPU. Every load is bounded in time.

Figures, per path:
  * the highest rate of a ladder of dnsperf runs (-Q) that loses at most 1 %
    of its queries and reaches at least 97 % of the rate asked for; the
    ladder is placed around the rate of one closed-loop run (-q outstanding,
    no -Q);
  * median and 99th percentile latency at a fixed 5 000 q/s (dnsperf -v);
  * peak RSS (VmHWM) of the proxy and of dnsmasq after all loads.
Then a CPU profile of the proxy under a closed-loop load of warm A queries.
"""
import argparse
import os
import re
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
from proxy import udp_port_bound  # noqa: E402

PAIRS = {"proxy": "0,1", "dnsmasq": "2,3", "upstream": "4,5", "dnsperf": "6,7"}
OWN_CPU = 8  # this script, the latency simulator, perf
UPSTREAM = "119.29.29.29"
ANSWER = "198.18.0.1"  # every A answer of the fake upstream: a simulated candidate of 20 ms
PROXY_PORT, DNSMASQ_PORT = 8287, 5353


def pinned(pair, *command, **options):
    return subprocess.Popen(["taskset", "-c", PAIRS[pair], *command], **options)


def wait_until(condition, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.02)
    raise SystemExit(f"relay_throughput: {what} did not come up")


def ask(port, query, timeout=1.0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.settimeout(timeout)
        client.sendto(query, ("127.0.0.1", port))
        try:
            return client.recv(4096)
        except socket.timeout:
            return None


def dnsperf(server, port, datafile, seconds, rate=None, outstanding=100, verbose=False):
    command = ["taskset", "-c", PAIRS["dnsperf"], "dnsperf", "-s", server, "-p", str(port), "-d", datafile,
               "-l", str(seconds), "-c", "8", "-T", "2", "-t", "1", "-q", str(outstanding)]
    if rate:
        command += ["-Q", str(rate)]
    if verbose:
        command.append("-v")
    out = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 30).stdout

    def figure(label):
        match = re.search(label + r":\s+([\d.]+)", out)
        return float(match.group(1)) if match else 0.0
    sent, lost = figure("Queries sent"), figure("Queries lost")
    latencies = [float(line.split()[-1]) * 1000 for line in out.splitlines() if line.startswith("> ")]
    return {"qps": figure("Queries per second"), "loss": lost / sent if sent else 1.0, "latencies": latencies}


def udp_drops(port):
    """Datagrams dropped for want of buffer space: by the namespace's UDP
    sockets in all, and by the one bound to `port`."""
    with open("/proc/net/snmp") as f:
        head, values = [line.split() for line in f if line.startswith("Udp:")][:2]
    bound = 0
    for name in ("/proc/net/udp", "/proc/net/udp6"):  # the service's socket is dual-stack
        with open(name) as f:
            next(f)
            bound += sum(int(line.split()[-1]) for line in f if int(line.split()[1].rsplit(":", 1)[1], 16) == port)
    return int(values[head.index("RcvbufErrors")]), bound


def capacity(server, port, datafile, seconds):
    """The highest rate at <= 1 % loss, and the runs that found it: a ladder
    that climbs from half the closed-loop rate until a rung fails, then two
    bisections between the last rung passed and the one failed."""
    closed = dnsperf(server, port, datafile, seconds, outstanding=200)
    runs, passed, failed = [("closed loop, -q 200", closed)], 0, None

    def attempt(rate):
        drops = udp_drops(port)
        run = dnsperf(server, port, datafile, seconds, rate=rate, outstanding=2000)
        run["drops"] = tuple(after - before for after, before in zip(udp_drops(port), drops))
        runs.append((f"-Q {rate}", run))
        return run["loss"] <= 0.01 and run["qps"] >= 0.97 * rate

    for factor in (0.5, 0.7, 0.85, 1.0, 1.1, 1.25):
        rate = int(closed["qps"] * factor / 500) * 500
        if not attempt(rate):
            failed = rate
            break
        passed = rate
    for _ in range(2 if failed else 0):
        rate = (passed + failed) // 1000 * 500
        if attempt(rate):
            passed = rate
        else:
            failed = rate
    return passed, closed["qps"], runs


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


def vm_hwm_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))


def rewritten(reply):
    message = dnswire.parse(reply)
    return [(r["ttl"], r["rdata"]) for r in message["answers"]] == [(10, ANSWER)]


def profile(pid, seconds, workdir, load, keep_data=None):
    """perf's view of the proxy while `load` runs: flat by symbol, then with callers."""
    data = os.path.join(workdir, "perf.data")
    recorder = subprocess.Popen(["perf", "record", "-q", "-F", "1999", "--call-graph", "dwarf,8192", "-p", str(pid),
                                 "-o", data, "--", "sleep", str(seconds)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    load()
    recorder.wait(timeout=seconds + 60)
    if keep_data:
        subprocess.run(["cp", data, keep_data], check=True)
    flat = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "dso,symbol",
                           "--percent-limit", "1.5", "-g", "none"], capture_output=True, text=True).stdout
    tree = subprocess.run(["perf", "report", "-i", data, "--stdio", "--children", "--sort", "symbol",
                           "--percent-limit", "4", "-g", "none"], capture_output=True, text=True).stdout
    keep = lambda text: "\n".join(line.rstrip(" -")[:120] for line in text.splitlines()
                                  if line.strip() and not line.startswith("#"))
    return keep(flat), keep(tree)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--names", type=int, default=200, help="warm host names")
    parser.add_argument("--seconds", type=int, default=4, help="length of each dnsperf run")
    parser.add_argument("--no-profile", action="store_true")
    parser.add_argument("--perf-data", help="keep the profile's perf.data here")
    args = parser.parse_args()
    if os.environ.get("VR_IN_TEST_NETNS") != "1":
        raise SystemExit("run through bench/relay_throughput.sh: it talks to the built-in public addresses")
    if os.cpu_count() < 9:
        raise SystemExit("relay_throughput: needs 9 CPUs (four pairs and one for itself)")
    os.sched_setaffinity(0, {OWN_CPU})
    executable = os.path.join(args.build, "velkaroute")
    upstream_executable = os.path.join(args.build, "bench", "fake_upstream")

    work = tempfile.TemporaryDirectory(prefix="relay_throughput.")
    names = [f"h{i:04d}.bench.example" for i in range(args.names)]
    files = {}
    for qtype in ("A", "TXT"):
        files[qtype] = os.path.join(work.name, qtype)
        with open(files[qtype], "w") as f:
            f.writelines(f"{name} {qtype}\n" for name in names)

    processes = []
    try:
        sim = LatencySim({ANSWER: {"tcp": "synack", "tcp_delay_ms": 20}})
        sim.__enter__()
        upstream = pinned("upstream", upstream_executable, UPSTREAM, "53", ANSWER, stdout=subprocess.PIPE, text=True)
        processes.append(upstream)
        if upstream.stdout.readline().strip() != "ready":
            raise SystemExit("relay_throughput: fake_upstream did not start")
        proxy = pinned("proxy", executable, "-E", stderr=subprocess.DEVNULL)
        processes.append(proxy)
        wait_until(lambda: udp_port_bound(PROXY_PORT), 5, "velkaroute")
        dnsmasq = pinned("dnsmasq", "dnsmasq", "-k", "--cache-size=0", "--no-resolv", f"--server={UPSTREAM}",
                         "-p", str(DNSMASQ_PORT), "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root",
                         "--conf-file=/dev/null", f"--pid-file={work.name}/dnsmasq.pid", "--log-facility=-",
                         stderr=subprocess.DEVNULL)
        processes.append(dnsmasq)
        wait_until(lambda: udp_port_bound(DNSMASQ_PORT), 5, "dnsmasq")

        # Warm: every name seen once; the upstream's address is measured (20 ms)
        # and, from 3 s after each first sight, preferred for every name.
        for i, name in enumerate(names):
            ask(PROXY_PORT, dnswire.query(name, qid=i))
        time.sleep(3.6)
        sample = [ask(PROXY_PORT, dnswire.query(name, qid=i)) for i, name in enumerate(names)]
        warm = sum(1 for reply in sample if reply and rewritten(reply))
        txt = ask(PROXY_PORT, dnswire.query(names[0], 16, qid=7))
        print(f"warm: {warm}/{len(names)} A replies rewritten (TTL 10, {ANSWER}); syn to {ANSWER}: "
              f"{sim.count('syn', ANSWER)}; TXT reply {len(txt or b'')} bytes", flush=True)
        if warm != len(names):
            raise SystemExit("relay_throughput: not every warm name is rewritten")

        paths = [("velkaroute, A (warm, rewritten)", "127.0.0.1", PROXY_PORT, files["A"]),
                 ("velkaroute, TXT (pass-through)", "127.0.0.1", PROXY_PORT, files["TXT"]),
                 ("dnsmasq, A (cache-less forwarder)", "127.0.0.1", DNSMASQ_PORT, files["A"]),
                 ("direct to fake upstream, A", UPSTREAM, 53, files["A"]),
                 ("direct to fake upstream, TXT", UPSTREAM, 53, files["TXT"])]
        results = {}
        for label, server, port, datafile in paths:
            at5k = dnsperf(server, port, datafile, args.seconds, rate=5000, outstanding=2000, verbose=True)
            best, closed, runs = capacity(server, port, datafile, args.seconds)
            results[label] = {"best": best, "closed": closed, "median": statistics.median(at5k["latencies"] or [float("nan")]),
                              "p99": percentile(at5k["latencies"], 0.99), "loss5k": at5k["loss"]}
            ladder = ", ".join(f"{name}: {run['qps']:.0f} q/s {run['loss'] * 100:.2f} % lost"
                               + (" (dropped: {} in all, {} by the server)".format(*run["drops"]) if "drops" in run else "") for name, run in runs)
            print(f"{label}: {ladder}", flush=True)

        after = [ask(PROXY_PORT, dnswire.query(name, qid=i)) for i, name in enumerate(names[:20])]
        still = sum(1 for reply in after if reply and rewritten(reply))
        hwm = {"velkaroute": vm_hwm_kb(proxy.pid), "dnsmasq": vm_hwm_kb(dnsmasq.pid)}

        print("\n| Path | q/s at <= 1 % loss | closed loop (-q 200) | median at 5 000 q/s | p99 at 5 000 q/s "
              "| lost at 5 000 q/s |")
        print("|---|---|---|---|---|---|")
        for label, r in results.items():
            print(f"| {label} | {r['best']:.0f} | {r['closed']:.0f} | {r['median']:.3f} ms | {r['p99']:.3f} ms | "
                  f"{r['loss5k'] * 100:.2f} % |")
        a, t = results[paths[0][0]], results[paths[1][0]]
        d, direct_a = results[paths[2][0]], results[paths[3][0]]
        ratio = lambda key: f"{a[key] / d[key]:.2f}x" if d[key] else "n/a"
        cost = lambda key: f"{(1 - a[key] / t[key]) * 100:.1f} %" if t[key] else "n/a"
        print(f"\nwarm A via velkaroute / dnsmasq: {ratio('best')} at <= 1 % loss, {ratio('closed')} closed loop "
              "(target >= 1.3)")
        print(f"rewrite cost, A against TXT through velkaroute: {cost('best')} at <= 1 % loss, {cost('closed')} "
              "closed loop (target <= 5 %)")
        print(f"velkaroute A / direct A: {a['best'] / direct_a['best']:.2f}; "
              f"dnsmasq A / direct A: {d['best'] / direct_a['best']:.2f} (at <= 1 % loss)")
        print(f"median added latency at 5 000 q/s, A: {a['median'] - direct_a['median']:.3f} ms; "
              f"TXT: {t['median'] - results[paths[4][0]]['median']:.3f} ms (target <= 0.6 ms)")
        print(f"peak RSS (VmHWM): velkaroute {hwm['velkaroute'] / 1024:.1f} MB, dnsmasq {hwm['dnsmasq'] / 1024:.1f} MB")
        print(f"after the loads: {still}/20 A replies still rewritten")

        if not args.no_profile:
            seconds = 5
            flat, tree = profile(proxy.pid, seconds, work.name,
                                 lambda: dnsperf("127.0.0.1", PROXY_PORT, files["A"], seconds, outstanding=200),
                                 args.perf_data)
            print("\nperf, velkaroute under closed-loop warm A load, self time by symbol (>= 1.5 %):")
            print(flat)
            print("\nperf, inclusive time by symbol (>= 4 %):")
            print(tree)
    finally:
        for process in reversed(processes):
            process.kill()
            process.wait()
        if "sim" in locals():
            sim.__exit__(None, None, None)
        work.cleanup()


if __name__ == "__main__":
    main()
