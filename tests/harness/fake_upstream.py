"""Fake UDP DNS resolvers for the tests, each in a thread of its own."""
import socket
import threading
import time


class FakeUpstream:
    """Listens on address:port and answers each datagram with respond(query).

    respond returns the reply bytes, a list of datagrams to send in turn (each
    `delay` after the one before), or None for silence. `delay` holds the
    reply back; `from_other_port` sends it from another socket, as a spoofer
    on the same host would. Every datagram received is kept in `received`.
    """

    def __init__(self, address, port=53, respond=None, delay=0.0, from_other_port=False):
        self.address, self.port = address, port
        self.respond = respond or (lambda query: None)
        self.delay, self.from_other_port = delay, from_other_port
        self.received = []
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind((address, port))
        self.socket.settimeout(0.2)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopped.is_set():
            try:
                query, client = self.socket.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            self.received.append((time.monotonic(), query, client))
            answer = self.respond(query)
            if answer is None:
                continue
            if not self.delay and not self.from_other_port and not isinstance(answer, list):
                self.socket.sendto(answer, client)  # at once: a thread per reply is slow under load
                continue
            threading.Thread(target=self._send, args=(answer, client), daemon=True).start()

    def _send(self, answer, client):
        for datagram in answer if isinstance(answer, list) else [answer]:
            if self.delay:
                time.sleep(self.delay)
            if self.from_other_port:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
                    other.bind((self.address, 0))
                    other.sendto(datagram, client)
            else:
                self.socket.sendto(datagram, client)

    def close(self):
        self.stopped.set()
        self.thread.join()
        self.socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
