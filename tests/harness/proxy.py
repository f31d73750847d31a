"""Starts the real velkaroute executable for a test and talks to it."""
import os
import shlex
import socket
import struct
import subprocess
import threading
import time

EXECUTABLE = os.environ.get("VELKAROUTE", "velkaroute")
# A command that runs the executable, such as "qemu-mipsel-static" for a cross
# build. The process is then the emulator's, which shows its own command line
# in /proc and, without a binfmt_misc entry, cannot start a copy of the
# foreign executable by itself.
WRAPPER = shlex.split(os.environ.get("VELKAROUTE_WRAPPER", ""))
EMULATED = bool(WRAPPER)
# Every step takes several times longer: under an emulator or a sanitizer.
SLOWED = EMULATED or os.environ.get("VR_EMULATED") == "1"


class Proxy:
    """A velkaroute process whose standard error is collected line by line;
    `prefix` is a command that runs it, such as prlimit with its options."""

    def __init__(self, *arguments, executable=None, port=8287, prefix=()):
        self.port = port
        self.lines = []
        self.process = subprocess.Popen([*prefix, *WRAPPER, executable or EXECUTABLE, *arguments], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line.decode("utf-8", "replace"))

    def wait_for_line(self, text, timeout=5.0, count=1):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if sum(text in line for line in self.lines) >= count:
                return True
            time.sleep(0.02)
        return False

    def wait_serving(self, timeout=5.0):
        """Waits until the UDP port is bound and the TCP port listens (without
        ever binding them ourselves)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if udp_port_bound(self.port) and tcp_port_listening(self.port):
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.02)
        return False

    def ask(self, datagram, timeout=3.0, client=None, server="127.0.0.1"):
        """Sends one datagram and returns the reply, or None after `timeout`."""
        own = client is None
        client = client or socket.socket(family_of(server), socket.SOCK_DGRAM)
        try:
            client.settimeout(timeout)
            client.sendto(datagram, (server, self.port))
            try:
                return client.recvfrom(65535)[0]
            except socket.timeout:
                return None
        finally:
            if own:
                client.close()

    def ask_tcp(self, messages, replies=None, timeout=5.0, server="127.0.0.1"):
        """Sends `messages` (each a query, or raw bytes in a `Raw`) on one
        connection, all at once, and returns the framed replies read, up to
        `replies` of them (by default one per message), in their order of
        arrival; fewer when the connection ends or `timeout` passes."""
        with socket.create_connection((server, self.port), timeout=timeout) as client:
            client.sendall(b"".join(m.data if isinstance(m, Raw) else frame(m) for m in messages))
            return read_frames(client, len(messages) if replies is None else replies, timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.reader.join(timeout=2)
        self.process.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Raw:
    """Bytes for a TCP stream that are sent as they are, without a prefix."""

    def __init__(self, data):
        self.data = data


def frame(message):
    return struct.pack("!H", len(message)) + message


def read_frames(client, count, timeout):
    """Up to `count` length-prefixed messages from a stream socket; fewer when
    it ends or nothing arrives within `timeout`."""
    client.settimeout(timeout)
    data, messages = b"", []
    while len(messages) < count:
        while len(data) >= 2 and len(data) >= 2 + struct.unpack("!H", data[:2])[0] and len(messages) < count:
            length = struct.unpack("!H", data[:2])[0]
            messages.append(data[2:2 + length])
            data = data[2 + length:]
        if len(messages) == count:
            break
        try:
            chunk = client.recv(65535)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return messages


def family_of(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def _bound(tables, port, state=None):
    for name in tables:
        try:
            with open(name) as table:
                next(table)
                for line in table:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and state in (None, fields[3]):
                        return True
        except OSError:
            pass
    return False


def udp_port_bound(port):
    """Whether a UDP socket of this network namespace is bound to `port`, for
    IPv4 or IPv6. Read from /proc: binding the port to find out could take it
    from the proxy."""
    return _bound(("/proc/net/udp", "/proc/net/udp6"), port)


def tcp_port_listening(port):
    """Whether a TCP socket of this network namespace listens on `port`."""
    return _bound(("/proc/net/tcp", "/proc/net/tcp6"), port, state="0A")


def children_of(pid):
    """The pids of the direct children of `pid`."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [part.decode() for part in f.read().split(b"\0") if part]
    except OSError:
        return []


def require_test_namespace():
    """Refuses to go on outside the suite's private network namespace."""
    interfaces = os.listdir("/sys/class/net")
    ok = os.environ.get("VR_IN_TEST_NETNS") == "1" and all(
        name == "lo" or name.startswith("vrtun") for name in interfaces)
    if not ok:
        raise SystemExit("run this test through scripts/netns-run.sh: it talks to the built-in public addresses")
