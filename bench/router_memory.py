#!/usr/bin/env python3
"""Peak resident memory of a velkaroute serving process, idle and under load,
inside the suite's network namespace (run through scripts/netns-run.sh).

  router_memory.py EXECUTABLE [--wrapper "qemu-mipsel-static"] [--baseline IDLE_PROGRAM]

Under user-mode emulation the process is the emulator's: its memory holds the
emulator and its translated code besides the program's own. --baseline names
a program of the same target that only waits, whose figure is the
emulator's share.
"""
import argparse
import os
import select
import socket
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "harness"))
import dnswire  # noqa: E402
from fake_upstream import FakeUpstream  # noqa: E402
from proxy import require_test_namespace, udp_port_bound  # noqa: E402

require_test_namespace()
PORT = 8287


def memory_kib(pid):
    """(VmRSS, VmHWM) of pid in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


def wait_bound(timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if udp_port_bound(PORT):
            return True
        time.sleep(0.05)
    return False


def burst(names, in_flight, settle=3.0):
    """Sends one A query per name with at most `in_flight` unanswered; returns the replies."""
    replies, sent, outstanding = 0, 0, {}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.setblocking(False)
        last_progress = time.monotonic()
        while sent < len(names) or outstanding:
            while sent < len(names) and len(outstanding) < in_flight:
                qid = sent & 0xFFFF
                client.sendto(dnswire.query(names[sent], qid=qid), ("127.0.0.1", PORT))
                outstanding[qid] = time.monotonic()
                sent += 1
            readable, _, _ = select.select([client], [], [], 0.2)
            if readable:
                while True:
                    try:
                        message = client.recv(65535)
                    except BlockingIOError:
                        break
                    qid = int.from_bytes(message[:2], "big")
                    if outstanding.pop(qid, None) is not None:
                        replies += 1
                        last_progress = time.monotonic()
            elif time.monotonic() - last_progress > settle:
                break  # the rest went unanswered
    return replies


def measure(command, label):
    rows = []
    with FakeUpstream("119.29.29.29", respond=reply_with_a), FakeUpstream("8.8.8.8"):
        process = subprocess.Popen([*command, "-E"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            if not wait_bound():
                raise SystemExit(f"{label}: the serving process did not bind its port")
            time.sleep(3)
            rows.append(("idle, 3 s after start", *memory_kib(process.pid), ""))
            names = ["load.example"] * 5000
            replies = burst(names, in_flight=100)
            rows.append(("relay: 5000 queries of one name, 100 in flight", *memory_kib(process.pid),
                         f"{replies} replies"))
            # Every name is new: each query starts the host's discovery.
            names = [f"n{i}.burst.example" for i in range(500)]
            replies = burst(names, in_flight=100, settle=5.0)
            time.sleep(2)
            rows.append(("first sight: 500 new names, 100 in flight", *memory_kib(process.pid), f"{replies} replies"))
        finally:
            process.kill()
            process.wait()
    return rows


def reply_with_a(query):
    """A reply with one A record for the question's name."""
    name = question_name(query)
    return dnswire.reply(query, [dnswire.a_record(name, "203.0.113.7")])


def question_name(query):
    labels, offset = [], 12
    while query[offset]:
        length = query[offset]
        labels.append(query[offset + 1:offset + 1 + length].decode())
        offset += 1 + length
    return ".".join(labels)


def baseline_kib(command):
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        time.sleep(1)
        return memory_kib(process.pid)
    finally:
        process.kill()
        process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("executable")
    parser.add_argument("--wrapper", default="")
    parser.add_argument("--baseline")
    arguments = parser.parse_args()
    wrapper = arguments.wrapper.split()
    print(f"{' '.join([*wrapper, arguments.executable])}:")
    print(f"  {'state':50s} {'VmRSS KiB':>10s} {'VmHWM KiB':>10s}")
    if arguments.baseline:
        rss, hwm = baseline_kib([*wrapper, arguments.baseline])
        print(f"  {'emulator alone (a program that only waits)':50s} {rss:10d} {hwm:10d}")
    for state, rss, hwm, note in measure([*wrapper, arguments.executable], arguments.executable):
        print(f"  {state:50s} {rss:10d} {hwm:10d}  {note}")


if __name__ == "__main__":
    main()
