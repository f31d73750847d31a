"""The OpenWrt init script (packaging/openwrt/velkaroute/files/velkaroute.init)
run as /etc/rc.common runs it, under busybox's ash where it is installed,
against stand-ins that record each call: procd's instance functions, uci (a
fake that keeps its configuration in a file) and dnsmasq's restart."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
INIT = os.path.join(HERE, "..", "..", "packaging", "openwrt", "velkaroute", "files", "velkaroute.init")
CONFIG = os.path.join(HERE, "..", "..", "packaging", "openwrt", "velkaroute", "files", "velkaroute.config")
SHELL = ["busybox", "sh"] if shutil.which("busybox") else ["sh"]

# What /etc/rc.common does for a procd script's start and stop, with the
# stand-ins defined first and the dnsmasq restart answered after the sourcing.
DRIVER = r"""
record() { printf '%s\n' "$*" >> "$FAKE_UCI_CALLS"; }
procd_open_instance() { record procd_open_instance "$@"; }
procd_set_param() { record procd_set_param "$@"; }
procd_append_param() { record procd_append_param "$@"; }
procd_close_instance() { record procd_close_instance "$@"; }
procd_add_reload_trigger() { record procd_add_reload_trigger "$@"; }
. "$INIT"
restart_dnsmasq() { record /etc/init.d/dnsmasq restart; }
case "$1" in
  start) start_service ;;
  stop) stop_service; record procd_kill velkaroute ;;
esac
"""

UPSTREAM = "127.0.0.1#8287"


def uci_sections(text):
    """The sections of a UCI configuration file, as the fake keeps them."""
    sections = []
    for line in text.splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        unquoted = [w.strip("'") for w in words]
        if unquoted[0] == "config":
            sections.append({"name": unquoted[2], "type": unquoted[1], "options": {}})
        elif unquoted[0] == "option":
            sections[-1]["options"][unquoted[1]] = unquoted[2]
        elif unquoted[0] == "list":
            sections[-1]["options"].setdefault(unquoted[1], []).append(unquoted[2])
    return sections


def dnsmasq(**options):
    return {"name": "cfg01411c", "type": "dnsmasq",
            "options": {"domain": "lan", "local": "/lan/", "cachesize": "1000", **options}}


class Router:
    """A router's UCI state and the calls the init script made."""

    def __init__(self, test, dhcp_sections, main_options=None):
        self.dir = tempfile.mkdtemp()
        test.addCleanup(shutil.rmtree, self.dir)
        with open(CONFIG) as f:
            velkaroute = uci_sections(f.read())
        velkaroute[0]["options"].update(main_options or {})
        configs = {"dhcp": dhcp_sections, "velkaroute": velkaroute}
        self.state = os.path.join(self.dir, "state.json")
        with open(self.state, "w") as f:
            json.dump({"committed": configs, "staged": json.loads(json.dumps(configs))}, f)
        self.calls = os.path.join(self.dir, "calls")
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        with open(os.path.join(bin_dir, "uci"), "w") as f:
            f.write('#!/bin/sh\nexec python3 %s "$@"\n' % os.path.join(HERE, "fake_uci.py"))
        os.chmod(os.path.join(bin_dir, "uci"), 0o755)
        self.env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"], INIT=INIT,
                        FAKE_UCI_STATE=self.state, FAKE_UCI_CALLS=self.calls)

    def run(self, action):
        """Runs start or stop; gives the calls it made, a line each."""
        open(self.calls, "w").close()
        done = subprocess.run(SHELL + ["-c", DRIVER, "driver", action], env=self.env,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stderr == "", done.stderr
        with open(self.calls) as f:
            return f.read().splitlines()

    def committed(self, config):
        with open(self.state) as f:
            state = json.load(f)
        assert state["committed"] == state["staged"], "changes left uncommitted"
        return state["committed"][config]


def instance(calls):
    """The procd instance the calls define: its command and its other parameters."""
    opened = calls.index("procd_open_instance")
    closed = calls.index("procd_close_instance")
    command, params = [], {}
    for call in calls[opened + 1:closed]:
        words = call.split()
        if words[:2] == ["procd_set_param", "command"]:
            command = words[2:]
        elif words[:2] == ["procd_append_param", "command"]:
            command += words[2:]
        elif words[0] == "procd_set_param":
            params[words[1]] = words[2:]
    return command, params


def changes(calls):
    return [c for c in calls if c.split()[:1] == ["uci"] and c.split()[-2:-1] != ["get"]
            and " get " not in c]


class OpenWrtInitTest(unittest.TestCase):
    # What routers have before velkaroute comes: dnsmasq's own server lines
    # (a domain's server, a wildcard one, a plain upstream) and noresolv in
    # each of its states.
    BEFORE = {
        "servers, no noresolv": dnsmasq(server=["/corp.example/10.0.0.53", "/*.test/192.0.2.1", "9.9.9.9"]),
        "no servers, noresolv 0": dnsmasq(noresolv="0"),
        "a server, noresolv 1": dnsmasq(server=["1.1.1.1"], noresolv="1"),
    }

    def test_start_runs_the_supervisor_under_procd_and_chains_dnsmasq(self):
        for case, before in self.BEFORE.items():
            with self.subTest(case):
                router = Router(self, [before])
                calls = router.run("start")
                command, params = instance(calls)
                self.assertEqual(command, ["/usr/sbin/velkaroute"])
                self.assertEqual(params["respawn"], ["3600", "5", "5"])
                self.assertEqual(params["stderr"], ["1"])
                expected = json.loads(json.dumps(before))
                expected["options"]["server"] = [UPSTREAM]
                expected["options"]["noresolv"] = "1"
                self.assertEqual(router.committed("dhcp"), [expected])
                # The save, committed before dnsmasq's configuration changes.
                saved = router.committed("velkaroute")[1]
                self.assertEqual(saved["name"], "saved")
                self.assertEqual(saved["options"],
                                 {k: v for k, v in before["options"].items() if k in ("server", "noresolv")})
                ucis = changes(calls)
                self.assertLess(ucis.index("uci commit velkaroute"), ucis.index("uci commit dhcp"))
                self.assertEqual(calls.count("/etc/init.d/dnsmasq restart"), 1)
                self.assertGreater(calls.index("/etc/init.d/dnsmasq restart"), calls.index("uci commit dhcp"))

    def test_stop_puts_back_exactly_what_was_there(self):
        for case, before in self.BEFORE.items():
            with self.subTest(case):
                router = Router(self, [before, {"name": "lan", "type": "dhcp", "options": {"start": "100"}}])
                dhcp_before = router.committed("dhcp")
                velkaroute_before = router.committed("velkaroute")
                router.run("start")
                calls = router.run("stop")
                self.assertEqual(router.committed("dhcp"), dhcp_before)
                self.assertEqual(router.committed("velkaroute"), velkaroute_before)
                self.assertEqual(calls.count("/etc/init.d/dnsmasq restart"), 1)
                self.assertGreater(calls.index("/etc/init.d/dnsmasq restart"), calls.index("uci commit dhcp"))
                self.assertLess(calls.index("/etc/init.d/dnsmasq restart"), calls.index("procd_kill velkaroute"))
                # A second stop has nothing to undo.
                again = router.run("stop")
                self.assertEqual(changes(again), [])
                self.assertNotIn("/etc/init.d/dnsmasq restart", again)

    def test_starting_twice_changes_nothing_more(self):
        before = self.BEFORE["servers, no noresolv"]
        router = Router(self, [before])
        first = router.run("start")
        after_first = (router.committed("dhcp"), router.committed("velkaroute"))
        second = router.run("start")
        self.assertEqual(changes(second), [])
        self.assertNotIn("/etc/init.d/dnsmasq restart", second)
        self.assertEqual(instance(second), instance(first))
        self.assertEqual((router.committed("dhcp"), router.committed("velkaroute")), after_first)
        router.run("stop")
        self.assertEqual(router.committed("dhcp"), [before])

    def test_a_start_after_a_power_cut_keeps_the_first_save(self):
        # Chained and committed, then the router lost power: no stop ran.
        before = self.BEFORE["a server, noresolv 1"]
        router = Router(self, [before])
        router.run("start")
        # Someone put dnsmasq's own lines back meanwhile; the start sets ours
        # again without taking those for the user's.
        dhcp = router.committed("dhcp")
        dhcp[0]["options"]["server"] = ["8.8.4.4"]
        with open(router.state) as f:
            state = json.load(f)
        state["committed"]["dhcp"] = state["staged"]["dhcp"] = dhcp
        with open(router.state, "w") as f:
            json.dump(state, f)
        calls = router.run("start")
        self.assertNotIn("uci commit velkaroute", calls)
        self.assertEqual(router.committed("dhcp")[0]["options"]["server"], [UPSTREAM])
        self.assertEqual(calls.count("/etc/init.d/dnsmasq restart"), 1)
        router.run("stop")
        self.assertEqual(router.committed("dhcp"), [before])

    def test_chaining_off_leaves_dnsmasq_alone_and_takes_port_53_only_when_asked(self):
        before = self.BEFORE["servers, no noresolv"]
        for port53, command in (("0", ["/usr/sbin/velkaroute"]), ("1", ["/usr/sbin/velkaroute", "-P53"])):
            with self.subTest(port53=port53):
                router = Router(self, [before], {"chain_dnsmasq": "0", "port53": port53})
                velkaroute_before = router.committed("velkaroute")
                for action in ("start", "stop"):
                    calls = router.run(action)
                    self.assertEqual(changes(calls), [])
                    self.assertNotIn("/etc/init.d/dnsmasq restart", calls)
                    if action == "start":
                        self.assertEqual(instance(calls)[0], command)
                        self.assertEqual(instance(calls)[1]["respawn"], ["3600", "5", "5"])
                    self.assertEqual(router.committed("dhcp"), [before])
                    self.assertEqual(router.committed("velkaroute"), velkaroute_before)

    def test_port_53_stays_dnsmasqs_while_chained(self):
        router = Router(self, [self.BEFORE["servers, no noresolv"]], {"port53": "1"})
        self.assertEqual(instance(router.run("start"))[0], ["/usr/sbin/velkaroute"])

    def test_turning_chaining_off_undoes_it_at_the_next_start(self):
        before = self.BEFORE["servers, no noresolv"]
        router = Router(self, [before])
        router.run("start")
        for state_key in ("committed", "staged"):
            with open(router.state) as f:
                state = json.load(f)
            state[state_key]["velkaroute"][0]["options"]["chain_dnsmasq"] = "0"
            with open(router.state, "w") as f:
                json.dump(state, f)
        calls = router.run("start")  # what procd's reload trigger runs
        self.assertEqual(router.committed("dhcp"), [before])
        self.assertEqual([s["name"] for s in router.committed("velkaroute")], ["main"])
        self.assertEqual(calls.count("/etc/init.d/dnsmasq restart"), 1)
        self.assertEqual(instance(calls)[0], ["/usr/sbin/velkaroute"])

    def test_disabled_starts_nothing(self):
        router = Router(self, [self.BEFORE["servers, no noresolv"]], {"enabled": "0"})
        calls = router.run("start")
        self.assertNotIn("procd_open_instance", calls)
        self.assertEqual(changes(calls), [])

    def test_without_dnsmasq_it_still_starts(self):
        router = Router(self, [])
        calls = router.run("start")
        self.assertEqual(instance(calls)[0], ["/usr/sbin/velkaroute"])
        self.assertEqual(changes(calls), [])
        self.assertNotIn("/etc/init.d/dnsmasq restart", calls)
        self.assertEqual(router.committed("dhcp"), [])


if __name__ == "__main__":
    unittest.main()
