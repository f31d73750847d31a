"""Fake DNS resolvers for the tests, over UDP and TCP on one address and
port, each in threads of their own."""
import socket
import struct
import threading
import time


class FakeUpstream:
    """Listens on address:port and answers each datagram with respond(query).

    respond returns the reply bytes, a list of datagrams to send in turn (each
    `delay` after the one before), or None for silence. `delay` holds the
    reply back; `from_other_port` sends it from another socket, as a spoofer
    on the same host would. Every datagram received is kept in `received`.

    Over TCP it answers each length-prefixed query of a connection with
    respond_tcp(query) (by default respond), framed, and keeps the queries
    in `tcp_received`.

    Like a real resolver it answers under the ID of the query it received,
    whatever ID the reply was built with; `same_id=False` sends the replies
    exactly as respond built them, as a forger does.
    """

    def __init__(self, address, port=53, respond=None, delay=0.0, from_other_port=False, respond_tcp=None,
                 same_id=True):
        self.address, self.port = address, port
        self.same_id = same_id
        self.respond = self._under_query_id(respond or (lambda query: None))
        self.respond_tcp = self._under_query_id(respond_tcp) if respond_tcp else self.respond
        self.delay, self.from_other_port = delay, from_other_port
        self.received, self.tcp_received = [], []
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind((address, port))
        self.socket.settimeout(0.2)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, port))
        self.listener.listen(64)
        self.listener.settimeout(0.2)
        self.tcp_thread = threading.Thread(target=self._accept, daemon=True)
        self.tcp_thread.start()

    def _under_query_id(self, respond):
        def answer(query):
            reply = respond(query)
            if not self.same_id or reply is None or len(query) < 2:
                return reply
            under = lambda d: query[:2] + d[2:] if len(d) >= 2 else d
            return [under(d) for d in reply] if isinstance(reply, list) else under(reply)
        return answer

    def _accept(self):
        while not self.stopped.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve_tcp, args=(client,), daemon=True).start()

    def _serve_tcp(self, client):
        with client:
            client.settimeout(10)
            data = b""
            try:
                while True:
                    chunk = client.recv(65535)
                    if not chunk:
                        return
                    data += chunk
                    while len(data) >= 2 and len(data) >= 2 + struct.unpack("!H", data[:2])[0]:
                        length = struct.unpack("!H", data[:2])[0]
                        query, data = data[2:2 + length], data[2 + length:]
                        self.tcp_received.append((time.monotonic(), query))
                        answer = self.respond_tcp(query)
                        for message in [] if answer is None else answer if isinstance(answer, list) else [answer]:
                            if self.delay:
                                time.sleep(self.delay)
                            client.sendall(struct.pack("!H", len(message)) + message)
            except OSError:
                return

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
        self.tcp_thread.join()
        self.socket.close()
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
