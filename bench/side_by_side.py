#!/usr/bin/env python3
"""velkaroute next to dnsmasq (--cache-size=0) and the direct path to a fast
fake upstream, in one run inside the test namespace (bench/side_by_side.sh).

Both proxies are restricted to the same 2 CPUs (PROXY_CPUS) and are loaded
one after the other; the fake upstream, dnsperf and this script (with the
latency simulator) have CPUs of their own. CPU is user + system time from
/proc/PID/stat over each run (the whole process, every thread); wake-ups are
the context switches of all threads (/proc/PID/task/*/status).

Figures:
  * idle: CPU and wake-ups over IDLE_SECONDS without a query;
  * warm A names at 500 and 5 000 q/s: median latency, added over the direct
    path, and CPU per answered query;
  * unthrottled (closed loop, -q 200): q/s and CPU per answered query;
  * q/s at <= 1 % loss: a -Q ladder placed around the closed-loop rate;
  * TXT through velkaroute (passes through, no rewrite) for the rewrite's cost;
  * peak RSS (VmHWM) after the warm loads;
  * every query a new name (each starts a discovery; nothing listens on the
    discovery sources, so every lookup fails at once): q/s and CPU per new
    name, counting the discoveries' tail after the load; peak RSS after it.
"""
import argparse
import glob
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

PROXY_CPUS, UPSTREAM_CPUS, DNSPERF_CPUS, OWN_CPU = "2,3", "4,5", "6,7", 8
UPSTREAM = "119.29.29.29"
ANSWER = "198.18.0.1"  # every A answer of the fake upstream: a simulated candidate of 20 ms
PROXY_PORT, DNSMASQ_PORT = 8287, 5353
TICK = os.sysconf("SC_CLK_TCK")
IDLE_SECONDS = 10


def pinned(cpus, *command, **options):
    return subprocess.Popen(["taskset", "-c", cpus, *command], **options)


def wait_until(condition, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.02)
    raise SystemExit(f"{what} did not come up")


def stop(processes, sim, work):
    """Ends what a run started, newest first, then the simulator and the work folder."""
    for process in reversed(processes):
        process.kill()
        process.wait()
    if sim is not None:
        sim.__exit__(None, None, None)
    work.cleanup()


def start_upstream(cpus, executable, processes):
    """fake_upstream on UPSTREAM:53, answering every A query with ANSWER."""
    upstream = pinned(cpus, executable, UPSTREAM, "53", ANSWER, stdout=subprocess.PIPE, text=True)
    processes.append(upstream)
    if upstream.stdout.readline().strip() != "ready":
        raise SystemExit("fake_upstream did not start")
    return upstream


def start_velkaroute(cpus, executable, processes):
    # exec: the pid is the proxy's own, not taskset's.
    proxy = pinned(cpus, executable, "-E", stderr=subprocess.DEVNULL)
    processes.append(proxy)
    wait_until(lambda: udp_port_bound(PROXY_PORT), 5, "velkaroute")
    return proxy


def start_dnsmasq(cpus, workdir, processes):
    """dnsmasq as a cache-less forwarder to UPSTREAM on DNSMASQ_PORT."""
    dnsmasq = pinned(cpus, "dnsmasq", "-k", "--cache-size=0", "--no-resolv", f"--server={UPSTREAM}",
                     "-p", str(DNSMASQ_PORT), "--listen-address=127.0.0.1", "--bind-interfaces", "--user=root",
                     "--conf-file=/dev/null", f"--pid-file={workdir}/dnsmasq.pid", "--log-facility=-",
                     stderr=subprocess.DEVNULL)
    processes.append(dnsmasq)
    wait_until(lambda: udp_port_bound(DNSMASQ_PORT), 5, "dnsmasq")
    return dnsmasq


def ask(port, query, timeout=1.0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.settimeout(timeout)
        client.sendto(query, ("127.0.0.1", port))
        try:
            return client.recv(4096)
        except socket.timeout:
            return None


def cpu_seconds(pid):
    """User + system time of the whole process, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def run_ns(pid):
    """Time on a CPU of all threads in ns (schedstat): finer than the ticks of stat."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        with open(path) as f:
            total += int(f.read().split()[0])
    return total


def context_switches(pid):
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/status"):
        with open(path) as f:
            total += sum(int(v) for v in re.findall(r"_ctxt_switches:\s+(\d+)", f.read()))
    return total


def vm_hwm_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))


class Meter:
    """CPU of `pid` over a with-block."""

    def __init__(self, pid):
        self.pid = pid

    def __enter__(self):
        self.cpu, self.ns, self.switches, self.t = (cpu_seconds(self.pid), run_ns(self.pid),
                                                    context_switches(self.pid), time.monotonic())
        return self

    def __exit__(self, *_):
        self.cpu = cpu_seconds(self.pid) - self.cpu
        self.ns = run_ns(self.pid) - self.ns
        self.switches = context_switches(self.pid) - self.switches
        self.t = time.monotonic() - self.t


def dnsperf(port, datafile, seconds, rate=None, outstanding=100, verbose=False, server="127.0.0.1", cpus=None,
            clients=1):
    """dnsperf's figures; with `clients` > 1, that many dnsperf processes at
    once, from 127.0.0.1, 127.0.0.2 and on, each with its share of the rate
    and of the outstanding queries, summed."""
    commands = []
    for client in range(clients):
        command = ["taskset", "-c", cpus or DNSPERF_CPUS, "dnsperf", "-s", server, "-p", str(port), "-d", datafile,
                   "-l", str(seconds), "-c", "8", "-T", "2", "-t", "1", "-q", str(max(1, outstanding // clients))]
        if clients > 1:
            command += ["-a", f"127.0.0.{client + 1}"]
        if rate:
            command += ["-Q", str(max(1, rate // clients))]
        if verbose:
            command.append("-v")
        commands.append(command)
    running = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
               for command in commands]
    outs = [process.communicate(timeout=seconds + 30)[0] for process in running]

    def figure(label):
        total = 0.0
        for out in outs:
            match = re.search(label + r":\s+([\d.]+)", out)
            total += float(match.group(1)) if match else 0.0
        return total
    sent, completed = figure("Queries sent"), figure("Queries completed")
    # "> RCODE NAME TYPE SECONDS" per answer; other "> " lines (time-outs) carry no figure.
    latencies = [float(line.split()[-1]) * 1000 for out in outs for line in out.splitlines()
                 if line.startswith("> ") and re.fullmatch(r"[\d.]+", line.split()[-1])]
    return {"qps": figure("Queries per second"), "loss": 1 - completed / sent if sent else 1.0,
            "completed": completed, "median": statistics.median(latencies) if latencies else float("nan")}


class Attached:
    """A tool attached to `pid` over a with-block, when `path` is given: it
    writes to `path` and is stopped with SIGINT at the block's end."""

    COMMAND, SETTLE_S = (), 0.3

    def __init__(self, pid, path):
        self.pid, self.path, self.tool = pid, path, None

    def __enter__(self):
        if self.path and self.pid:
            self.tool = subprocess.Popen([*self.COMMAND, "-p", str(self.pid), "-o", self.path],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(self.SETTLE_S)
        return self

    def __exit__(self, *_):
        if self.tool:
            self.tool.send_signal(2)
            self.tool.wait(timeout=60)


class Perf(Attached):
    """perf record -g of `pid` over a with-block, when `path` is given."""

    COMMAND = ("perf", "record", "-q", "-g", "-F", "999")


class Syscalls(Attached):
    """strace -c -f of `pid` over a with-block, when `path` is given: the
    system calls of every thread, written to `path`. Tracing slows the proxy
    several times over, so a traced run's other figures mean little."""

    COMMAND, SETTLE_S = ("strace", "-c", "-f"), 0.5


class Instructions:
    """Instructions `pid` retires in user and in kernel mode over a with-block
    (perf stat), when `on`: a count that the machine's other load disturbs far
    less than CPU time."""

    def __init__(self, pid, on):
        self.pid, self.on, self.counter, self.user, self.kernel = pid, on, None, 0, 0

    def __enter__(self):
        if self.on and self.pid:
            self.out = tempfile.NamedTemporaryFile(prefix="side_by_side.stat.", mode="r")
            self.counter = subprocess.Popen(["perf", "stat", "-x", ",", "-e", "instructions:u,instructions:k",
                                             "-p", str(self.pid), "-o", self.out.name],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.3)
        return self

    def __exit__(self, *_):
        if self.counter:
            self.counter.send_signal(2)
            self.counter.wait(timeout=60)
            for line in self.out.read().splitlines():
                fields = line.split(",")
                if len(fields) > 2 and fields[0].isdigit():
                    if fields[2].startswith("instructions:u"):
                        self.user = int(fields[0])
                    elif fields[2].startswith("instructions:k"):
                        self.kernel = int(fields[0])
            self.out.close()


COUNT_INSTRUCTIONS = False


def measured(pid, port, datafile, seconds, perf=None, syscalls=None, **options):
    """One dnsperf run; with the CPU of `pid` per answered query when pid is given."""
    if pid is None:
        return dnsperf(port, datafile, seconds, **options)
    with Syscalls(pid, syscalls), Perf(pid, perf), Instructions(pid, COUNT_INSTRUCTIONS) as counted, Meter(pid) as meter:
        run = dnsperf(port, datafile, seconds, **options)
    done = run["completed"]
    run["cpu_us"] = meter.cpu / done * 1e6 if done else float("nan")
    run["switches"] = meter.switches / done if done else float("nan")
    if counted.counter:
        run["instructions"] = (f"{counted.user / done / 1e3:.1f} k user + {counted.kernel / done / 1e3:.1f} k kernel "
                               "instructions per answer" if done else "")
    return run


def capacity(port, datafile, seconds, closed_qps, server="127.0.0.1", tries=1, cpus=None, clients=1):
    """The highest rate at <= 1 % loss: a ladder from half the closed-loop
    rate up until a rung fails, then two bisections. A rung passes when one
    of `tries` runs at its rate does, so that one stall of a shared machine
    does not end the ladder."""
    passed, failed = 0, None

    def attempt(rate):
        for _ in range(tries):
            run = dnsperf(port, datafile, seconds, rate=rate, outstanding=2000, server=server, cpus=cpus,
                          clients=clients)
            if run["loss"] <= 0.01 and run["qps"] >= 0.97 * rate:
                return True
        return False

    for factor in (0.5, 0.7, 0.85, 1.0, 1.1, 1.25, 1.5):
        rate = int(closed_qps * factor / 500) * 500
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
    return passed


def rewritten(reply):
    message = dnswire.parse(reply)
    return [(r["ttl"], r["rdata"]) for r in message["answers"]] == [(10, ANSWER)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--names", type=int, default=200, help="warm host names")
    parser.add_argument("--seconds", type=int, default=3, help="length of each dnsperf run")
    parser.add_argument("--no-ladder", action="store_true", help="skip the q/s at <= 1 % loss ladders")
    parser.add_argument("--instructions", action="store_true",
                        help="count the instructions per answered query of both proxies (perf stat; the "
                        "counters add to the CPU figures of that run)")
    parser.add_argument("--perf", metavar="FILE", help="perf record -g of velkaroute during the new-name run "
                        "and the warm runs (FILE.new, FILE.5000, FILE.closed)")
    parser.add_argument("--syscalls", metavar="FILE", help="strace -c of velkaroute and of dnsmasq during the warm "
                        "A runs at 500 q/s (FILE.velkaroute, FILE.dnsmasq): system calls per answer")
    args = parser.parse_args()
    global COUNT_INSTRUCTIONS
    COUNT_INSTRUCTIONS = args.instructions
    if os.environ.get("VR_IN_TEST_NETNS") != "1":
        raise SystemExit("run through bench/side_by_side.sh: it talks to the built-in public addresses")
    if os.cpu_count() < 9:
        raise SystemExit("side_by_side: needs 9 CPUs")
    os.sched_setaffinity(0, {OWN_CPU})
    executable = os.path.join(args.build, "velkaroute")
    upstream_executable = os.path.join(args.build, "bench", "fake_upstream")

    work = tempfile.TemporaryDirectory(prefix="side_by_side.")
    names = [f"h{i:04d}.bench.example" for i in range(args.names)]
    files = {}
    for qtype in ("A", "TXT"):
        files[qtype] = os.path.join(work.name, qtype)
        with open(files[qtype], "w") as f:
            f.writelines(f"{name} {qtype}\n" for name in names)
    files["new"] = os.path.join(work.name, "new")
    with open(files["new"], "w") as f:
        f.writelines(f"n{i:06d}.fresh.example A\n" for i in range(200_000))

    processes = []
    sim = None
    try:
        sim = LatencySim({ANSWER: {"tcp": "synack", "tcp_delay_ms": 20}})
        sim.__enter__()
        start_upstream(UPSTREAM_CPUS, upstream_executable, processes)
        proxy = start_velkaroute(PROXY_CPUS, executable, processes)
        dnsmasq = start_dnsmasq(PROXY_CPUS, work.name, processes)

        # Warm: every name seen once; the upstream's address is measured (20 ms)
        # and, from 3 s after each first sight, preferred for every name.
        for i, name in enumerate(names):
            ask(PROXY_PORT, dnswire.query(name, qid=i))
        time.sleep(3.6)
        sample = [ask(PROXY_PORT, dnswire.query(name, qid=i)) for i, name in enumerate(names)]
        warm = sum(1 for reply in sample if reply and rewritten(reply))
        print(f"warm: {warm}/{len(names)} A replies rewritten (TTL 10, {ANSWER})", flush=True)
        if warm != len(names):
            raise SystemExit("side_by_side: not every warm name is rewritten")

        time.sleep(1)
        with Meter(proxy.pid) as idle_vr, Meter(dnsmasq.pid) as idle_dm:
            time.sleep(IDLE_SECONDS)
        for label, m in (("velkaroute", idle_vr), ("dnsmasq", idle_dm)):
            print(f"idle {m.t:.1f} s: {label} {m.cpu * 1000:.0f} ms CPU (stat), {m.ns / 1e6:.2f} ms on a CPU "
                  f"(schedstat), {m.switches / m.t:.1f} wake-ups/s", flush=True)

        paths = [("direct A", None, 53, files["A"], UPSTREAM),
                 ("dnsmasq A", dnsmasq.pid, DNSMASQ_PORT, files["A"], "127.0.0.1"),
                 ("velkaroute A", proxy.pid, PROXY_PORT, files["A"], "127.0.0.1"),
                 ("velkaroute TXT", proxy.pid, PROXY_PORT, files["TXT"], "127.0.0.1")]
        results = {label: {} for label, *_ in paths}
        for rate in (500, 5000):
            for label, pid, port, datafile, server in paths:
                run = measured(pid, port, datafile, args.seconds, rate=rate, outstanding=2000, verbose=True,
                               server=server, perf=args.perf and label == "velkaroute A" and f"{args.perf}.{rate}",
                               syscalls=(args.syscalls and rate == 500 and label in ("velkaroute A", "dnsmasq A")
                                         and f"{args.syscalls}.{label.split()[0]}"))
                results[label][rate] = run
                print(f"{label} at {rate} q/s: median {run['median']:.3f} ms, lost {run['loss'] * 100:.2f} %"
                      + (f", {run['cpu_us']:.1f} us CPU and {run['switches']:.2f} context switches per answer"
                                  if pid else ""), flush=True)
                if run.get("instructions"):
                    print(f"  {run['instructions']}", flush=True)
        for label, pid, port, datafile, server in paths:
            run = measured(pid, port, datafile, args.seconds, outstanding=200, server=server,
                           perf=args.perf and label == "velkaroute A" and f"{args.perf}.closed")
            results[label]["closed"] = run
            print(f"{label} unthrottled: {run['qps']:.0f} q/s" + (f", {run['cpu_us']:.1f} us CPU per answer"
                                                                   if pid else ""), flush=True)
            if pid:
                print(f"  {run['switches']:.2f} context switches per answer", flush=True)
            if run.get("instructions"):
                print(f"  {run['instructions']}", flush=True)
        if not args.no_ladder:
            for label, pid, port, datafile, server in paths[1:]:
                results[label]["best"] = capacity(port, datafile, args.seconds, results[label]["closed"]["qps"],
                                                  server)
                print(f"{label}: {results[label]['best']} q/s at <= 1 % loss", flush=True)
        hwm_warm = {"velkaroute": vm_hwm_kb(proxy.pid), "dnsmasq": vm_hwm_kb(dnsmasq.pid)}
        after = [ask(PROXY_PORT, dnswire.query(name, qid=i)) for i, name in enumerate(names[:20])]
        still = sum(1 for reply in after if reply and rewritten(reply))

        # Every query a new name. The discoveries go on after the load ends;
        # their CPU counts until the process is quiet again.
        new = {}
        for label, pid, port in (("dnsmasq", dnsmasq.pid, DNSMASQ_PORT), ("velkaroute", proxy.pid, PROXY_PORT)):
            with Perf(pid if label == "velkaroute" else None, args.perf and f"{args.perf}.new"), Meter(pid) as meter:
                run = dnsperf(port, files["new"], args.seconds, outstanding=20)
                for _ in range(50):
                    before = cpu_seconds(pid)
                    time.sleep(0.2)
                    if cpu_seconds(pid) == before:
                        break
            new[label] = (run, meter.cpu / run["completed"] * 1e3 if run["completed"] else float("nan"))
            print(f"new names, {label}: {run['qps']:.0f} q/s, {new[label][1]:.3f} ms CPU per new name "
                  f"(lost {run['loss'] * 100:.2f} %)", flush=True)
        hwm_new = vm_hwm_kb(proxy.pid)

        vr, dm, direct, txt = (results[k] for k in ("velkaroute A", "dnsmasq A", "direct A", "velkaroute TXT"))
        print("\n| figure | velkaroute | dnsmasq | target |")
        print("|---|---:|---:|---|")
        print(f"| idle {IDLE_SECONDS} s: CPU (stat / schedstat) | {idle_vr.cpu * 1000:.0f} / {idle_vr.ns / 1e6:.1f} ms "
              f"| {idle_dm.cpu * 1000:.0f} / {idle_dm.ns / 1e6:.1f} ms | <= 10 ms |")
        print(f"| idle: wake-ups per second | {idle_vr.switches / idle_vr.t:.1f} | {idle_dm.switches / idle_dm.t:.1f} "
              "| <= 20 |")
        for rate in (500, 5000):
            print(f"| CPU per answer, warm A, {rate} q/s | {vr[rate]['cpu_us']:.1f} us | {dm[rate]['cpu_us']:.1f} us "
                  "| <= dnsmasq |")
        print(f"| CPU per answer, warm A, unthrottled | {vr['closed']['cpu_us']:.1f} us | {dm['closed']['cpu_us']:.1f} us "
              "| <= dnsmasq |")
        print(f"| q/s unthrottled, warm A | {vr['closed']['qps']:.0f} | {dm['closed']['qps']:.0f} | |")
        if "best" in vr:
            print(f"| q/s at <= 1 % loss, warm A | {vr['best']} ({vr['best'] / dm['best']:.2f} x) | {dm['best']} "
                  "| >= 1.3 x dnsmasq |")
            print(f"| rewrite cost: A against TXT at <= 1 % loss | {(1 - vr['best'] / txt['best']) * 100:.1f} % "
                  f"(TXT {txt['best']}) | | <= 5 % |")
        print(f"| rewrite cost: A against TXT, unthrottled | {(1 - vr['closed']['qps'] / txt['closed']['qps']) * 100:.1f} % "
              "| | <= 5 % |")
        for rate in (500, 5000):
            print(f"| median added over direct ({direct[rate]['median']:.3f} ms), {rate} q/s | "
                  f"+{vr[rate]['median'] - direct[rate]['median']:.3f} ms | "
                  f"+{dm[rate]['median'] - direct[rate]['median']:.3f} ms | <= 0.1 ms |")
        print(f"| new names: q/s, CPU per name | {new['velkaroute'][0]['qps']:.0f}, {new['velkaroute'][1]:.3f} ms | "
              f"{new['dnsmasq'][0]['qps']:.0f}, {new['dnsmasq'][1]:.3f} ms | <= 0.8 ms |")
        print(f"| peak RSS after the warm loads | {hwm_warm['velkaroute'] / 1024:.1f} MB | "
              f"{hwm_warm['dnsmasq'] / 1024:.1f} MB | <= 8 MB |")
        print(f"| peak RSS after the new names | {hwm_new / 1024:.1f} MB | | |")
        print(f"\nafter the warm loads: {still}/20 A replies still rewritten")
    finally:
        stop(processes, sim, work)


if __name__ == "__main__":
    main()
