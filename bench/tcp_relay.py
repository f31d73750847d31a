#!/usr/bin/env python3
"""DNS over TCP: velkaroute's TCP service next to dnsmasq as a cache-less
forwarder, both in front of the same fast fake upstream, under the same
closed-loop dnsperf load over TCP (several queries in flight on each
connection). Runs inside the test namespace (bench/tcp_relay.sh); every
process has a CPU pair of its own and every load is bounded in time.

Per path and round: queries per second, mean latency, and CPU per query
(utime + stime of the process and its reaped children, from /proc/PID/stat,
over the run). The rounds alternate the two paths; the figures are ranges
over the rounds and the ratios are taken within each round.
"""
import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "harness"))
import dnswire  # noqa: E402
from latency_sim import LatencySim  # noqa: E402
from proxy import require_test_namespace, tcp_port_listening  # noqa: E402

PAIRS = {"proxy": "0,1", "dnsmasq": "2,3", "upstream": "4,5", "dnsperf": "6,7"}
UPSTREAM = "119.29.29.29"
ANSWER = "198.18.0.1"  # every A answer of the fake upstream: a simulated candidate of 20 ms
PORTS = {"velkaroute": 8287, "dnsmasq": 5353}
NAMES = [f"bench{n}.example" for n in range(50)]
TICKS = os.sysconf("SC_CLK_TCK")


def pinned(pair, *command, **options):
    return subprocess.Popen(["taskset", "-c", PAIRS[pair], *command], **options)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / TICKS  # utime stime cutime cstime


def wait_listening(port, what):
    end = time.monotonic() + 10
    while not tcp_port_listening(port):
        if time.monotonic() > end:
            raise SystemExit(f"tcp_relay: {what} did not come up")
        time.sleep(0.02)


def ask_tcp(port, query):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
        client.sendall(struct.pack("!H", len(query)) + query)
        return client.recv(65535)


def dnsperf(port, datafile, seconds, clients, outstanding):
    command = ["taskset", "-c", PAIRS["dnsperf"], "dnsperf", "-m", "tcp", "-s", "127.0.0.1", "-p", str(port),
               "-d", datafile, "-l", str(seconds), "-c", str(clients), "-T", "2", "-t", "2", "-q", str(outstanding)]
    out = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 30).stdout

    def figure(label):
        match = re.search(label + r":\s+([\d.]+)", out)
        return float(match.group(1)) if match else 0.0
    return {"qps": figure("Queries per second"), "completed": figure("Queries completed"),
            "lost": figure("Queries lost"), "latency_ms": figure("Average Latency \\(s\\)") * 1000}


def span(values, fmt):
    return f"{fmt.format(min(values))} .. {fmt.format(max(values))}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--outstanding", type=int, default=12)
    args = parser.parse_args()
    require_test_namespace()

    with tempfile.TemporaryDirectory() as scratch:
        datafile = os.path.join(scratch, "queries")
        with open(datafile, "w") as f:
            f.writelines(f"{name} A\n" for name in NAMES)
        processes = []
        with LatencySim({ANSWER: {"tcp": "synack", "tcp_delay_ms": 20}}):
            try:
                upstream = pinned("upstream", os.path.join(args.build, "bench", "fake_upstream"), UPSTREAM, "53",
                                  ANSWER, stdout=subprocess.PIPE)
                processes.append(upstream)
                upstream.stdout.readline()  # "ready"
                proxy = pinned("proxy", os.path.join(args.build, "velkaroute"), "-E",
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                dnsmasq = pinned("dnsmasq", "dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "--no-hosts",
                                 "--cache-size=0", "--no-resolv", f"--server={UPSTREAM}", f"-p{PORTS['dnsmasq']}",
                                 "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root",
                                 stderr=subprocess.DEVNULL)
                processes += [proxy, dnsmasq]
                wait_listening(PORTS["velkaroute"], "velkaroute")
                wait_listening(PORTS["dnsmasq"], "dnsmasq")
                # Every name seen and its candidate measured: the runs see the rewrite's steady state.
                for name in NAMES:
                    ask_tcp(PORTS["velkaroute"], dnswire.query(name))
                time.sleep(1.5)
                pids = {"velkaroute": proxy.pid, "dnsmasq": dnsmasq.pid}
                results = {path: [] for path in PORTS}
                for _ in range(args.rounds):
                    for path, port in PORTS.items():
                        before = cpu_seconds(pids[path])
                        run = dnsperf(port, datafile, args.seconds, args.clients, args.outstanding)
                        time.sleep(0.5)  # dnsmasq's TCP children end and are reaped
                        run["cpu_us"] = (cpu_seconds(pids[path]) - before) * 1e6 / max(run["completed"], 1)
                        results[path].append(run)
            finally:
                for process in reversed(processes):
                    process.kill()
                    process.wait()

    print(f"DNS over TCP, closed loop: {args.clients} connections x {args.outstanding} in flight, "
          f"{args.seconds} s per run, {args.rounds} rounds; ranges over the rounds")
    for path, runs in results.items():
        print(f"  {path:10} {span([r['qps'] for r in runs], '{:.0f}')} q/s, "
              f"mean latency {span([r['latency_ms'] for r in runs], '{:.2f}')} ms, "
              f"CPU {span([r['cpu_us'] for r in runs], '{:.0f}')} us/query, "
              f"lost {sum(r['lost'] for r in runs):.0f}")
    pairs = list(zip(results["velkaroute"], results["dnsmasq"]))
    print(f"  velkaroute / dnsmasq per round: q/s {span([a['qps'] / b['qps'] for a, b in pairs], '{:.2f}')}, "
          f"CPU per query {span([a['cpu_us'] / b['cpu_us'] for a, b in pairs], '{:.2f}')}")


if __name__ == "__main__":
    main()
