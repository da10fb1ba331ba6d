#!/usr/bin/python3
"""scripts/kivipc-files, what the broker's set-up makes from the roles table:
the table's checks, the configuration for directories whose names the old
templating misread, the runtime directories from one list, and
scripts/broker starting a private broker in such a directory.

Usage: kivipc_files_test.py (KIVIPC_GUARD names the guard for the start)
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILES = os.path.join(TOP, "scripts", "kivipc-files")
BROKER = os.path.join(TOP, "scripts", "broker")
ROLES = os.path.join(TOP, "etc", "kivipc-roles")


def files(*args):
    return subprocess.run([sys.executable, FILES, *args], capture_output=True, text=True,
                          timeout=60)


class Scratch(unittest.TestCase):
    def setUp(self):
        # Under /tmp: a socket's address holds at most 107 bytes.
        self.dir = tempfile.mkdtemp(prefix="kvf.", dir="/tmp")
        os.chmod(self.dir, 0o700)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def table(self, text):
        path = os.path.join(self.dir, "roles")
        with open(path, "w") as f:
            f.write(text)
        return path


class Table(Scratch):
    def test_each_fault_is_refused_with_its_reason(self):
        # (table, what the refusal says)
        cases = [
            ("DSL STATE_DSL_SYNC_STATE\n", 'unusable role name "DSL"'),
            ("db SITE_STATE\n", 'unusable role name "db"'),
            ("listen SITE_STATE\n", 'unusable role name "listen"'),
            ("site A\nsite B\n", "role site given twice"),
            ("site\n", "role site has no state"),
            ("site A/B\n", 'unusable state name "A/B"'),
            ("site A\nother A\n", "A belongs to role site already"),
            # A channel's role writes that channel's states, as the library
            # names them, and the ATA ports that can be listened for.
            ("dsl STATE_FIBER_SYNC_STATE\n", "not a state of the channel dsl"),
            ("dsl STATE_DSL_SYNC\n", "not a state of the channel dsl"),
            ("ata STATE_ATA_SYNC_STATE4\n", "not a state of the channel ata"),
        ]
        for text, reason in cases:
            with self.subTest(text):
                r = files("roles", self.table(text))
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(reason, r.stderr)
                self.assertIn(":1:" if "given twice" not in reason and "already" not in reason
                              else ":2:", r.stderr)

    def test_a_good_table_gives_its_roles(self):
        text = ("# a comment\n\n  dsl STATE_DSL_SYNC_STATE\n"
                "ata STATE_ATA_SYNC_STATE0 STATE_ATA_SYNC_STATE3\nsitex SITE_STATE\n")
        r = files("roles", self.table(text))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split(), ["dsl", "ata", "sitex"])

    def test_the_shipped_table_passes(self):
        r = files("roles", ROLES)
        self.assertEqual(r.returncode, 0, r.stderr)


class Configuration(Scratch):
    def config(self, run):
        r = files("config", ROLES, "--run", run, "--etc", run, "--user", "me",
                  "--guard", "/g/kivipc-guard.so", "--all", "--log", run + "/broker.log")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.split("\n")

    def test_every_path_is_moved_as_text(self):
        # '&' and '\' were more than text to the templating in awk.
        for name in ["plain", "a&b", "a\\b", "a\\&b&&", "%s"]:
            with self.subTest(name):
                run = f"/tmp/{name}"
                lines = self.config(run)
                listeners = [l.split(" ", 2)[2] for l in lines if l.startswith("listener ")]
                roles = files("roles", ROLES).stdout.split()
                self.assertEqual(listeners, [f"{run}/kivipc.sock"] +
                                 [f"{run}/{r}/kivipc.sock" for r in roles + ["all"]])
                self.assertIn(f"persistence_location {run}/db/", lines)
                self.assertIn(f"include_dir {run}/broker.d", lines)
                self.assertIn(f"pid_file {run}/broker.pid", lines)
                self.assertIn(f"log_dest file {run}/broker.log", lines)
                stores = {l for l in lines if l.startswith("plugin_opt_store ")}
                self.assertEqual(stores, {f"plugin_opt_store {run}/guard"})
                self.assertFalse(any("/run/kivipc" in l for l in lines if not l.startswith("#")))

    def test_a_name_the_configuration_cannot_hold_is_refused(self):
        for name in ["a b", "a\tb", "a\nlistener 1883"]:
            with self.subTest(name):
                r = files("config", ROLES, "--run", "/tmp/" + name, "--etc", "/tmp",
                          "--user", "me", "--guard", "/g.so")
                self.assertEqual(r.returncode, 1)
                self.assertIn("unusable path", r.stderr)
                r = files("place", os.path.join(self.dir, name), "--make", "0750")
                self.assertEqual(r.returncode, 1)
                self.assertIn("unusable directory", r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, name)))

    def test_each_role_is_guarded_with_its_states(self):
        table = self.table("dsl STATE_DSL_SYNC_STATE\nsite A B\n")
        r = files("config", table, "--run", "/r", "--etc", "/e", "--user", "u",
                  "--guard", "/g.so")
        self.assertEqual(r.returncode, 0, r.stderr)
        text = r.stdout
        self.assertIn("listener 0 /r/site/kivipc.sock\nallow_anonymous true\n"
                      "max_connections 16\nplugin /g.so\nplugin_opt_role site\n"
                      "plugin_opt_states A B\nplugin_opt_store /r/guard\n"
                      "plugin_opt_max_clients 16\nplugin_opt_socket /r/site/kivipc.sock\n", text)
        # The listeners' socket alone carries the gate's bounds per account.
        self.assertIn("listener 0 /r/kivipc.sock\nallow_anonymous true\nmax_connections 128\n"
                      "plugin /g.so\nplugin_opt_role listen\nplugin_opt_store /r/guard\n"
                      "plugin_opt_max_clients 128\nplugin_opt_socket /r/kivipc.sock\n"
                      "plugin_opt_database /r/db/kivipc.db\nplugin_opt_max_per_account 64\n"
                      "plugin_opt_max_sockets 256\n", text)
        self.assertEqual(text.count("plugin_opt_max_per_account"), 1, text)
        # The device's configuration has no socket that writes every state.
        self.assertNotIn("/r/all/", text)
        self.assertIn("include_dir /e/broker.d", text)
        packet = re.search(r"^max_packet_size ([0-9]+)$", text, re.M)
        self.assertTrue(packet and int(packet.group(1)) > 8192, text)

    def test_a_subtree_is_the_guards_topics_option_not_a_state(self):
        table = self.table("dsl STATE_DSL_SYNC_STATE\nfleet kivipc/fleet/state/ kivipc/fleet/order/\n")
        r = files("config", table, "--run", "/r", "--etc", "/e", "--user", "u",
                  "--guard", "/g.so")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("plugin_opt_role fleet\nplugin_opt_topics kivipc/fleet/state/ "
                      "kivipc/fleet/order/\nplugin_opt_store /r/guard\n", r.stdout)


class RuntimeDirectories(Scratch):
    def test_tmpfiles_and_the_boot_script_make_the_same_directories(self):
        table = self.table("dsl STATE_DSL_SYNC_STATE\nsitex SITE_STATE\n")
        out = os.path.join(self.dir, "gen")
        r = files("device", table, out, "/usr/bin")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out, "tmpfiles.d", "kivipc.conf")) as f:
            tmpfiles = [l.split()[1:5] for l in f if l.startswith("d ")]
        r = files("rundirs", table)
        self.assertEqual(r.returncode, 0, r.stderr)
        script = [l.split()[1:5] for l in r.stdout.split("\n") if l.startswith("rundir ")]
        self.assertEqual([[p, m.zfill(5), o, g] for p, m, o, g in tmpfiles], script)
        self.assertIn(["/run/kivipc/sitex", "2750", "mosquitto", "kivipc-sitex"], tmpfiles)
        self.assertEqual(subprocess.run(["sh", "-n"], input=r.stdout, text=True).returncode, 0)

    def test_a_bad_table_leaves_the_files_made_before(self):
        out = os.path.join(self.dir, "gen")
        self.assertEqual(files("device", self.table("sitex S\n"), out).returncode, 0)
        r = files("device", self.table("dsl STATE_X\n"), out)
        self.assertEqual(r.returncode, 1)
        with open(os.path.join(out, "sysusers.d", "kivipc.conf")) as f:
            self.assertIn("g kivipc-sitex -", f.read())


def accepts(path):
    with socket.socket(socket.AF_UNIX) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


@unittest.skipUnless(shutil.which("mosquitto") or os.path.exists("/usr/sbin/mosquitto"),
                     "no mosquitto")
class Start(Scratch):
    def test_a_private_broker_starts_in_a_directory_with_odd_characters(self):
        # And the shell's own specials, which the script must never expand.
        for name in ["a&b", "c\\d", "e&\\f", "g*h?[i]$j'k\"l#m;n"]:
            with self.subTest(name):
                d = os.path.join(self.dir, name)
                try:
                    r = subprocess.run(["sh", BROKER, "start", d, "--for", str(os.getpid())],
                                       capture_output=True, text=True, timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout.strip(), d + "/kivipc.sock")
                    # Said as it is: no backslash read as an escape.
                    self.assertIn("listeners (read only): " + d + "/kivipc.sock;", r.stderr)
                    self.assertTrue(accepts(d + "/kivipc.sock"))
                    self.assertTrue(accepts(d + "/dsl/kivipc.sock"))
                finally:
                    subprocess.run(["sh", BROKER, "stop", d], capture_output=True, timeout=60)
                self.assertFalse(os.path.exists(d + "/kivipc.sock"))

    def test_a_blank_in_the_name_is_refused_with_a_reason(self):
        d = os.path.join(self.dir, "a b")
        r = subprocess.run(["sh", BROKER, "start", d], capture_output=True, text=True,
                           timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("unusable directory", r.stderr)
        self.assertFalse(os.path.exists(d))


if __name__ == "__main__":
    unittest.main()
