"""The relay of client queries to the upstream resolvers, end to end."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.environ.get("VR_HARNESS", os.path.join(os.path.dirname(__file__), "..", "harness")))
import dnswire  # noqa: E402
from fake_upstream import FakeUpstream  # noqa: E402
from proxy import Proxy, require_test_namespace  # noqa: E402

require_test_namespace()

PRIMARY, FALLBACK = "119.29.29.29", "8.8.8.8"


def answering(address):
    return lambda query: dnswire.reply(query, [dnswire.a_record("relay.example", address)])


def upstream_sockets(pid):
    """UDP sockets of the process other than its listening one."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                count += 1
        except OSError:
            pass
    return count - 1


class RelayTest(unittest.TestCase):
    def setUp(self):
        self.proxy = Proxy("-E")
        self.assertTrue(self.proxy.wait_serving())

    def tearDown(self):
        self.proxy.stop()

    def test_reply_is_relayed_byte_for_byte(self):
        query = dnswire.query("relay.example", dnswire.TYPE_AAAA, qid=0xBEEF)
        expected = dnswire.reply(query, [dnswire.record("relay.example", dnswire.TYPE_AAAA, bytes(16))])
        with FakeUpstream(PRIMARY, respond=lambda q: expected) as primary, FakeUpstream(FALLBACK) as fallback:
            self.assertEqual(self.proxy.ask(query), expected)
            self.assertEqual([q for _, q, _ in primary.received], [query])  # sent unchanged, ID included
            self.assertEqual(fallback.received, [])

    def test_fallback_after_silent_primary(self):
        query = dnswire.query("relay.example", dnswire.TYPE_MX)
        expected = dnswire.reply(query)
        with FakeUpstream(PRIMARY) as primary, FakeUpstream(FALLBACK, respond=lambda q: expected) as fallback:
            self.assertEqual(self.proxy.ask(query, timeout=5), expected)
            waited = fallback.received[0][0] - primary.received[0][0]
            self.assertGreater(waited, 1.8)
            self.assertLess(waited, 3.0)

    def test_fallback_at_once_after_two_byte_reply(self):
        query = dnswire.query("relay.example", dnswire.TYPE_MX)
        expected = dnswire.reply(query)
        with FakeUpstream(PRIMARY, respond=lambda q: b"\x12\x34") as primary, \
                FakeUpstream(FALLBACK, respond=lambda q: expected) as fallback:
            self.assertEqual(self.proxy.ask(query, timeout=5), expected)
            self.assertLess(fallback.received[0][0] - primary.received[0][0], 1.0)

    def test_datagram_from_another_sender_is_not_the_reply(self):
        query = dnswire.query("relay.example", dnswire.TYPE_MX)
        spoofed, genuine = dnswire.reply(query, rcode=3), dnswire.reply(query)
        with FakeUpstream(PRIMARY, respond=lambda q: spoofed, from_other_port=True), \
                FakeUpstream(FALLBACK, respond=lambda q: genuine):
            self.assertEqual(self.proxy.ask(query, timeout=5), genuine)

    def test_no_reply_when_both_stay_silent_and_sockets_are_closed(self):
        pid = self.proxy.process.pid
        baseline = upstream_sockets(pid)
        with FakeUpstream(PRIMARY) as primary, FakeUpstream(FALLBACK) as fallback:
            self.assertIsNone(self.proxy.ask(dnswire.query("relay.example", dnswire.TYPE_MX), timeout=1))
            self.assertEqual(upstream_sockets(pid), baseline + 1)  # the primary's wait
            time.sleep(1.5)
            self.assertEqual(upstream_sockets(pid), baseline + 2)  # and the fallback's
            time.sleep(4.5)
            self.assertEqual(len(primary.received), 1)
            self.assertEqual(len(fallback.received), 1)
            self.assertEqual(upstream_sockets(pid), baseline)
        self.assertIsNone(self.proxy.process.poll())

    def test_datagram_lengths(self):
        with FakeUpstream(PRIMARY, respond=lambda q: q + b"!") as primary, FakeUpstream(FALLBACK):
            for short in (b"", b"\x01", b"\x01\x02"):
                self.assertIsNone(self.proxy.ask(short, timeout=0.3))
            self.assertEqual(primary.received, [])
            self.assertEqual(self.proxy.ask(b"abc"), b"abc!")
            long = bytes(range(256)) * 12  # 3 072 bytes
            self.assertEqual(self.proxy.ask(long), long[:2048] + b"!")
            self.assertEqual([len(q) for _, q, _ in primary.received], [3, 2048])
        self.assertIsNone(self.proxy.process.poll())


if __name__ == "__main__":
    unittest.main()
