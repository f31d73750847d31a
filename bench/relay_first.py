#!/usr/bin/env python3
"""Known names' latency while new names are discovered, and q/s at <= 1 %
loss on 1, 2 and 4 CPUs: velkaroute and dnsmasq (--cache-size=0) side by
side in one run inside the test namespace (bench/relay_first.sh).

Each proxy in turn runs alone on the proxy CPUs (1 CPU: "2"; 2 CPUs: "2,3";
4 CPUs: "2-5"); the fake upstream (CPUs 6-7), dnsperf (8-9) and this script
with the latency simulator and the burst sender (10) have CPUs of their own;
all of them run at nice -10 (--nice), ahead of whatever else the machine runs.
The fake upstream answers every A query with 198.18.0.1, a simulated
candidate of 20 ms; the discovery sources refuse at once (nothing listens on
their addresses in the namespace), so a discovery costs its 61 connection
attempts, its system resolver lookup and the probe of the candidate.

With --together the two proxies' runs on 1 and 2 CPUs go at once instead,
each on CPUs of its own (1 CPU: velkaroute "2", dnsmasq "3"; 2 CPUs: "2,3"
and "4,5") with a dnsperf of its own ("8,9" and "11,12"; "8" and "11" for
the latency runs on 1 CPU), so that the noise of a shared machine falls on
both alike; the ladders on 4 CPUs still run one proxy at a time.

Loads, each on a freshly started proxy, so that the 50 names are first seen
at the start and refreshed together 30 s later:
  * known: dnsperf at a fixed 5 000 q/s over 50 A names for SECONDS (60);
  * known + bursts: the same, with 50 new names sent within 1 s every 10 s
    from another socket (a page load), answered but not counted;
  * p50, p99, p99.9 and max of every known reply's latency (dnsperf -v), the
    replies per second, CPU per answered known query (user + system of the
    whole process) and, for the bursts, the CPU they added per new name;
  * q/s at <= 1 % loss (warm names, -Q ladder) on 1, 2 and 4 CPUs.
Prints one JSON line per figure set.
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
from side_by_side import Meter, capacity, dnsperf, pinned, start_upstream, udp_port_bound, wait_until  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
import dnswire  # noqa: E402
from latency_sim import LatencySim  # noqa: E402

CPUS = {1: "2", 2: "2,3", 4: "2-5"}
# --together: the CPUs of each proxy; the upstream, the script and the
# simulator keep theirs.
TOGETHER = {1: {"velkaroute": "2", "dnsmasq": "3"}, 2: {"velkaroute": "2,3", "dnsmasq": "4,5"}}
# Each proxy's dnsperf: one CPU for the latency runs at 1 CPU, two for the others.
TOGETHER_DNSPERF = {"velkaroute": "8,9", "dnsmasq": "11,12"}
UPSTREAM_CPUS, DNSPERF_CPUS, OWN_CPU = "6,7", "8,9", 10
PORTS = {"velkaroute": 8287, "dnsmasq": 5353}
RATE, NAMES, BURST, BURST_EVERY = 5000, 50, 50, 10


def start(proxy, cpus, workdir, executable, processes):
    if proxy == "velkaroute":
        process = pinned(cpus, executable, "-E", stderr=subprocess.DEVNULL)
    else:
        process = pinned(cpus, "dnsmasq", "-k", "--cache-size=0", "--no-resolv", f"--server={sbs.UPSTREAM}",
                         "-p", str(PORTS[proxy]), "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root",
                         "--conf-file=/dev/null", f"--pid-file={workdir}/dnsmasq.pid", "--log-facility=-",
                         stderr=subprocess.DEVNULL)
    processes.append(process)
    wait_until(lambda: udp_port_bound(PORTS[proxy]), 5, proxy)
    return process


def stop(process, processes):
    process.kill()
    process.wait()
    processes.remove(process)


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(p / 100 * len(sorted_values)))]


def latencies(port, datafile, seconds, dnsperf_cpus=DNSPERF_CPUS):
    """dnsperf at RATE with every reply's latency in ms, in arrival order."""
    command = ["taskset", "-c", dnsperf_cpus, "dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", datafile,
               "-l", str(seconds), "-c", "8", "-T", "2", "-t", "1", "-q", "500", "-Q", str(RATE), "-v"]
    out = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 30).stdout
    values, sent = [], 0
    for line in out.splitlines():
        if line.startswith("> "):
            last = line.split()[-1]
            if last.replace(".", "", 1).isdigit():
                values.append(float(last) * 1000)
        elif "Queries sent:" in line:
            sent = int(line.split()[-1])
    return values, sent


class Bursts:
    """BURST new names within 1 s every BURST_EVERY s, from a socket of its own."""

    def __init__(self, port, seconds, tag):
        self.port, self.seconds, self.tag, self.sent = port, seconds, tag, 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.setblocking(False)
            start = time.monotonic()
            wave = 0
            while not self.stopped.is_set() and wave * BURST_EVERY < self.seconds - 1:
                wave_start = start + wave * BURST_EVERY + 1
                for i in range(BURST):
                    delay = wave_start + i / BURST - time.monotonic()
                    if delay > 0 and self.stopped.wait(delay):
                        return
                    name = f"b{self.tag}w{wave}n{i}.burst.example"
                    client.sendto(dnswire.query(name, qid=(wave * BURST + i) & 0xFFFF), ("127.0.0.1", self.port))
                    self.sent += 1
                    try:
                        while True:
                            client.recv(4096)
                    except BlockingIOError:
                        pass
                wave += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stopped.set()
        self.thread.join()


def known_run(proxy, cpus, args, files, processes, bursts, proxy_cpus=None, dnsperf_cpus=DNSPERF_CPUS):
    process = start(proxy, proxy_cpus or CPUS[cpus], files["dir"], args.executable, processes)
    try:
        tag = f"{proxy[0]}{cpus}{time.monotonic_ns() % 100000}"
        with Meter(process.pid) as meter:
            if bursts:
                with Bursts(PORTS[proxy], args.seconds, tag) as burst:
                    values, sent = latencies(PORTS[proxy], files["known"], args.seconds, dnsperf_cpus)
                new_names = burst.sent
            else:
                values, sent = latencies(PORTS[proxy], files["known"], args.seconds, dnsperf_cpus)
                new_names = 0
            # The discoveries' tail: CPU until the process is quiet again.
            time.sleep(2 if proxy == "velkaroute" else 0)
        # At a fixed rate a reply's place in the order of arrival tells its
        # second: the waves are the first sights (0-2 s), the refresh (30-32 s)
        # and each burst (10k+1 to 10k+3 s).
        def in_wave(i):
            second = i / RATE
            return second < 2 or 30 <= second < 32 or (bursts and second % BURST_EVERY >= 1 and
                                                         second % BURST_EVERY < 3)
        waves = sorted(v for i, v in enumerate(values) if in_wave(i))
        quiet = sorted(v for i, v in enumerate(values) if not in_wave(i))
        ordered = sorted(values)
        return {"proxy": proxy, "cpus": cpus, "bursts": bursts, "answered": len(values),
                "loss": round(1 - len(values) / sent, 4) if sent else 1.0,
                "p50": round(percentile(ordered, 50), 3), "p99": round(percentile(ordered, 99), 3),
                "p99.9": round(percentile(ordered, 99.9), 3), "max": round(ordered[-1], 2) if ordered else None,
                "waves_p99.9": round(percentile(waves, 99.9), 3), "waves_max": round(waves[-1], 2) if waves else None,
                "quiet_p99.9": round(percentile(quiet, 99.9), 3), "quiet_max": round(quiet[-1], 2) if quiet else None,
                "cpu_s": round(meter.cpu, 2), "cpu_us_per_query": round(meter.cpu / len(values) * 1e6, 1) if values else None,
                "new_names": new_names}
    finally:
        stop(process, processes)


def ladder(proxy, cpus, args, files, processes, proxy_cpus=None, dnsperf_cpus=None):
    process = start(proxy, proxy_cpus or CPUS[cpus], files["dir"], args.executable, processes)
    try:
        # Warm: every name seen, probed and chosen before the load.
        for name in files["names"]:
            sbs.ask(PORTS[proxy], dnswire.query(name))
        time.sleep(3.6)
        closed = dnsperf(PORTS[proxy], files["known"], args.ladder_seconds, outstanding=200, cpus=dnsperf_cpus,
                         clients=args.ladder_clients)
        return {"proxy": proxy, "cpus": cpus, "closed_qps": round(closed["qps"]),
                "qps_at_1pct_loss": capacity(PORTS[proxy], files["known"], args.ladder_seconds, closed["qps"],
                                             tries=args.ladder_tries, cpus=dnsperf_cpus,
                                             clients=args.ladder_clients), "clients": args.ladder_clients}
    finally:
        stop(process, processes)


def together(run, cpus, dnsperf_cpus):
    """run(proxy, proxy_cpus, dnsperf_cpus) for both proxies at once, each on
    CPUs of its own with a dnsperf of its own, so that whatever else the
    machine does falls on both runs alike."""
    results = {}

    def one(proxy):
        results[proxy] = run(proxy, TOGETHER[cpus][proxy], dnsperf_cpus(proxy)) | {"together": True}

    threads = [threading.Thread(target=one, args=(proxy,)) for proxy in ("velkaroute", "dnsmasq")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return [results[proxy] for proxy in ("velkaroute", "dnsmasq")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--seconds", type=int, default=60, help="length of each latency run")
    parser.add_argument("--ladder-seconds", type=int, default=3, help="length of each ladder rung")
    parser.add_argument("--cpus", default="1,2", help="CPU counts of the latency runs")
    parser.add_argument("--together", action="store_true",
                        help="the runs on 1 and 2 CPUs of both proxies at once, on CPUs of their own (needs 13 CPUs)")
    parser.add_argument("--ladder-clients", type=int, default=1,
                        help="client addresses of the ladders (127.0.0.1 and on), each with its share of the load")
    parser.add_argument("--ladder-tries", type=int, default=2,
                        help="runs at a rung's rate before it counts as failed")
    parser.add_argument("--ladder-cpus", default="1,2,4", help="CPU counts of the ladders; empty for none")
    parser.add_argument("--nice", type=int, default=-10,
                        help="niceness of this script and all it starts, so that the rest of a shared machine "
                        "yields to the run (velkaroute's discovery thread still drops to SCHED_IDLE)")
    args = parser.parse_args()
    if os.environ.get("VR_IN_TEST_NETNS") != "1":
        raise SystemExit("run through bench/relay_first.sh: it talks to the built-in public addresses")
    if os.cpu_count() < (13 if args.together else 11):
        raise SystemExit(f"relay_first: needs {13 if args.together else 11} CPUs")
    os.sched_setaffinity(0, {OWN_CPU})
    os.setpriority(os.PRIO_PROCESS, 0, args.nice)
    sbs.DNSPERF_CPUS = DNSPERF_CPUS
    args.executable = os.path.join(args.build, "velkaroute")
    work = tempfile.TemporaryDirectory(prefix="relay_first.")
    names = [f"k{i:02d}.known.example" for i in range(NAMES)]
    files = {"dir": work.name, "names": names, "known": os.path.join(work.name, "known")}
    with open(files["known"], "w") as f:
        f.writelines(f"{name} A\n" for name in names)
    processes = []
    sim = LatencySim({sbs.ANSWER: {"tcp": "synack", "tcp_delay_ms": 20}})
    sim.__enter__()
    try:
        start_upstream(UPSTREAM_CPUS, os.path.join(args.build, "bench", "fake_upstream"), processes)
        for cpus in [int(c) for c in args.cpus.split(",") if c]:
            for bursts in (False, True):
                if args.together:
                    def known(proxy, proxy_cpus, dnsperf_cpus, cpus=cpus, bursts=bursts):
                        return known_run(proxy, cpus, args, files, processes, bursts, proxy_cpus, dnsperf_cpus)
                    one_cpu = {"velkaroute": "8", "dnsmasq": "11"}
                    for result in together(known, cpus, lambda p: (one_cpu if cpus == 1 else TOGETHER_DNSPERF)[p]):
                        print(json.dumps(result), flush=True)
                    continue
                for proxy in ("velkaroute", "dnsmasq"):
                    print(json.dumps(known_run(proxy, cpus, args, files, processes, bursts)), flush=True)
        for cpus in [int(c) for c in args.ladder_cpus.split(",") if c]:
            if args.together and cpus in TOGETHER:
                def climb(proxy, proxy_cpus, dnsperf_cpus, cpus=cpus):
                    return ladder(proxy, cpus, args, files, processes, proxy_cpus, dnsperf_cpus)
                for result in together(climb, cpus, TOGETHER_DNSPERF.get):
                    print(json.dumps(result), flush=True)
                continue
            for proxy in ("velkaroute", "dnsmasq"):
                print(json.dumps(ladder(proxy, cpus, args, files, processes)), flush=True)
    finally:
        for process in reversed(processes):
            process.kill()
            process.wait()
        sim.__exit__(None, None, None)
        work.cleanup()


if __name__ == "__main__":
    main()
