#!/usr/bin/env python3
"""A discovery's 61 TCP connection attempts (30 to port 53 of the resolver
table, 30 to 223.6.6.6:80, one to dns.alidns.com's 192.0.2.53:80), made bare:
non-blocking socket, connect, SO_ERROR, close. For bench/discovery_cpu.py,
inside the test namespace, where each is refused at once: what the kernel
alone costs for a discovery's attempts. Reads "NAMES GAP_SECONDS" lines on
standard input, makes NAMES rounds of the 61 attempts with GAP_SECONDS after
each, and answers "done"."""
import socket
import sys
import time

RESOLVERS = """208.67.222.222 114.114.114.114 223.5.5.5 219.232.32.99 222.18.224.1 222.199.6.1 168.95.192.1
210.76.0.2 60.10.57.234 221.232.129.35 218.69.96.12 202.106.84.253 219.222.48.5 60.191.123.52 211.161.103.214
202.175.113.124 202.180.160.1 187.130.63.137 137.82.1.1 204.70.127.127 205.171.2.65 210.48.77.69 212.77.217.193
180.92.170.100 202.248.20.133 202.56.128.30 219.252.0.1 103.22.248.62 183.78.169.111 110.35.78.66""".split()
TARGETS = [("192.0.2.53", 80)] + [t for r in RESOLVERS for t in ((r, 53), ("223.6.6.6", 80))]


def main():
    print("ready", flush=True)
    for line in sys.stdin:
        names, gap = line.split()
        for _ in range(int(names)):
            for target in TARGETS:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_NONBLOCK)
                s.connect_ex(target)
                s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                s.close()
            time.sleep(float(gap))
        print("done", flush=True)


if __name__ == "__main__":
    main()
