#!/usr/bin/python3
"""Who may read and who may write, with real accounts on the device's own
configuration, and scripts/broker run as root on directories it must refuse.

usage: access_test.py PROBE OZSYNC [EMULATOR...]

PROBE is tests/access_probe.c built, OZSYNC the ozsync command. The README's
table of roles must match etc/kivipc-roles (checked always). The rest needs
root, since it makes accounts and groups and mounts file systems: without
root it says why and exits 77 (skipped). It runs in mount and PID
namespaces of its own: /etc is an overlay whose changes (the accounts and
groups, /etc/kivipc) vanish with the namespace, /run is a fresh tmpfs, and
every process started inside, the broker included, dies with it, however
the test ends.

Inside, it runs the README's device set-up commands as they stand, then
publishes and reads as throw-away accounts (setpriv): a listener (group
kivipc), the DSL daemon (kivipc, kivipc-dsl), the Wi-Fi daemon (kivipc,
kivipc-wifi) and an outsider (neither).
"""
import grp
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import time
import unittest

import cbor2

SKIP = 77
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BROKER = os.path.join(TOP, "scripts", "broker")
RUN = "/run/kivipc"
DSL = "STATE_DSL_SYNC_STATE"
WIFI = "STATE_WIFI_SYNC_STATE"
EACCES = -13

LISTENER, DSLD, WIFID, OUTSIDER = ("kvt-listener", "kvt-dsl", "kvt-wifi",
                                   "kvt-outsider")
ACCOUNTS = {LISTENER: ["kivipc"], DSLD: ["kivipc", "kivipc-dsl"],
            WIFID: ["kivipc", "kivipc-wifi"], OUTSIDER: []}

PROBE = OZSYNC = None
EMULATOR = []


def roles_table():
    """etc/kivipc-roles as {role: [states]}."""
    roles = {}
    with open(os.path.join(TOP, "etc", "kivipc-roles")) as f:
        for line in f:
            words = line.split("#")[0].split()
            if words:
                roles[words[0]] = words[1:]
    return roles


def readme():
    with open(os.path.join(TOP, "README.md")) as f:
        return f.read()


def readme_roles():
    """The README's table of roles: rows "| `role` | `STATE` `STATE` |"."""
    section = readme().split("### Who may read and who may write", 1)[1]
    section = re.split(r"\n##+ ", section, 1)[0]
    roles = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 2 and re.fullmatch(r"`[a-z0-9]+`", cells[0]):
            roles[cells[0].strip("`")] = re.findall(r"`([^`]+)`", cells[1])
    return roles


def setup_commands():
    """The shell block that the README marks as the device's set-up."""
    text = readme().split("<!-- tests/access_test.py runs the block below -->",
                          1)[1]
    return text.split("```sh\n", 1)[1].split("```", 1)[0]


class ReadmeTable(unittest.TestCase):
    def test_readme_names_the_roles_of_the_table(self):
        self.assertEqual(readme_roles(), roles_table())


# ---- inside the namespaces ---------------------------------------------------

def as_user(user, argv, env=None, **kw):
    """Runs argv as user, with the user's groups and no capabilities."""
    cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups",
           "--"] + argv
    return subprocess.run(cmd, env=dict(os.environ, **(env or {})),
                          capture_output=True, text=True, timeout=60, **kw)


def probe(user, sock, channel, rate):
    """What the library gave user's publication through sock: an int, or
    None when no endpoint could be made."""
    r = as_user(user, EMULATOR + [PROBE, channel, str(rate)],
                {"KIVIPC_BROKER": sock})
    out = r.stdout.strip()
    if r.returncode == 3 and out == "no endpoint":
        return None
    if r.returncode != 0:
        raise AssertionError(f"probe failed ({r.returncode}): {r.stderr}")
    return int(out)


def held(state, sock=f"{RUN}/kivipc.sock"):
    """The record the broker holds for state, read by root as a foreign
    client: a dict, or None."""
    r = subprocess.run(["mosquitto_sub", "--unix", sock, "-V", "5", "-t",
                        f"kivipc/state/{state}", "-C", "1", "-W", "2",
                        "-F", "%x"], capture_output=True, text=True,
                       timeout=30)
    text = r.stdout.strip()
    if not text:
        return None
    try:
        return cbor2.loads(bytes.fromhex(text))
    except (ValueError, cbor2.CBORDecodeError):
        return text


def rate(state):
    """The rate of the DSL or Wi-Fi record the broker holds; whatever else
    it holds (forged bytes) as it is."""
    record = held(state)
    if isinstance(record, dict) and isinstance(record.get("common"), dict):
        return record["common"].get("sync_rate_ds")
    return record


def accepts(path):
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(path)
        return True
    except OSError:
        return False


def wait_for(cond, what, limit=10.0):
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class Device(unittest.TestCase):
    """The README's set-up, then reads and writes under the accounts."""

    @classmethod
    def setUpClass(cls):
        # Under the most careless umask a service may have.
        r = subprocess.run(["sh", "-eux", "-c", "umask 000\n" + setup_commands()],
                           cwd=TOP,
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError("the README's set-up failed:\n" + r.stderr)
        for role in roles_table():
            wait_for(lambda: accepts(f"{RUN}/{role}/kivipc.sock"),
                     f"the {role} socket")
        wait_for(lambda: accepts(f"{RUN}/kivipc.sock"), "the listeners' socket")
        for user, groups in ACCOUNTS.items():
            subprocess.run(["useradd", "--system", "--no-create-home",
                            "--no-log-init", "--shell", "/usr/sbin/nologin"] +
                           (["--groups", ",".join(groups)] if groups else []) +
                           [user], check=True)
        # The accounts must be able to run the programs of this build.
        r = as_user(OUTSIDER, EMULATOR + [PROBE])
        if r.returncode != 2:
            raise unittest.SkipTest("other accounts cannot run the programs "
                                    f"of this build: {r.stderr.strip()}")

    def test_directories_and_sockets_have_their_roles_groups(self):
        cases = [(RUN, "kivipc")] + [(f"{RUN}/{role}", f"kivipc-{role}")
                                     for role in roles_table()]
        for path, group in cases:
            with self.subTest(path=path):
                st = os.stat(path)
                self.assertEqual(oct(st.st_mode & 0o7777), oct(0o2750))
                self.assertEqual(pwd.getpwuid(st.st_uid).pw_name, "mosquitto")
                self.assertEqual(grp.getgrgid(st.st_gid).gr_name, group)
                sock = os.stat(os.path.join(path, "kivipc.sock"))
                self.assertEqual(grp.getgrgid(sock.st_gid).gr_name, group)

    def test_only_the_owner_changes_a_state(self):
        self.assertEqual(probe(DSLD, f"{RUN}/dsl/kivipc.sock", "dsl", 1000), 0)
        self.assertEqual(rate(DSL), 1000)
        # (account, socket, channel): refused by the broker (-EACCES), or not
        # even reached (None: the directory keeps them out).
        cases = [
            (LISTENER, f"{RUN}/kivipc.sock", "dsl", EACCES),
            (LISTENER, f"{RUN}/dsl/kivipc.sock", "dsl", None),
            (WIFID, f"{RUN}/wifi/kivipc.sock", "dsl", EACCES),
            (WIFID, f"{RUN}/dsl/kivipc.sock", "dsl", None),
            (DSLD, f"{RUN}/kivipc.sock", "dsl", EACCES),
            (OUTSIDER, f"{RUN}/kivipc.sock", "dsl", None),
            (OUTSIDER, f"{RUN}/dsl/kivipc.sock", "dsl", None),
        ]
        for n, (user, sock, channel, want) in enumerate(cases):
            with self.subTest(user=user, sock=sock):
                self.assertEqual(probe(user, sock, channel, 2000 + n), want)
                self.assertEqual(rate(DSL), 1000, "the broker took it")
        # Each daemon writes its own.
        self.assertEqual(probe(WIFID, f"{RUN}/wifi/kivipc.sock", "wifi", 54),
                         0)
        self.assertEqual(rate(WIFI), 54)
        self.assertEqual(probe(DSLD, f"{RUN}/dsl/kivipc.sock", "dsl", 1001), 0)
        self.assertEqual(rate(DSL), 1001)

    def test_ozsync_notify_exits_with_the_refusal(self):
        cases = [(DSLD, f"{RUN}/dsl/kivipc.sock", True, 3000),
                 (LISTENER, f"{RUN}/kivipc.sock", False, 3000),
                 (WIFID, f"{RUN}/wifi/kivipc.sock", False, 3000),
                 (DSLD, f"{RUN}/dsl/kivipc.sock", True, 3001)]
        for user, sock, allowed, ds in cases:
            with self.subTest(user=user, sock=sock):
                before = rate(DSL)
                r = as_user(user, EMULATOR + [
                    OZSYNC, "notify", "dsl", "--state", "showtime",
                    "--standard", "vdsl", "--ds", str(ds)],
                    {"KIVIPC_BROKER": sock})
                if allowed:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(rate(DSL), ds)
                else:
                    self.assertNotEqual(r.returncode, 0)
                    self.assertRegex(r.stderr.lower(),
                                     "denied|refused|not authori[sz]ed")
                    self.assertEqual(rate(DSL), before)

    def test_every_member_of_the_group_reads_every_state(self):
        self.assertEqual(probe(DSLD, f"{RUN}/dsl/kivipc.sock", "dsl", 4000), 0)
        for user in (LISTENER, DSLD, WIFID):
            with self.subTest(user=user):
                r = as_user(user, ["mosquitto_sub", "--unix",
                                   f"{RUN}/kivipc.sock", "-V", "5", "-t",
                                   "kivipc/state/#", "-C", "1", "-W", "5",
                                   "-F", "%t"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith("kivipc/state/"))
        r = as_user(OUTSIDER, ["mosquitto_sub", "--unix", f"{RUN}/kivipc.sock",
                               "-V", "5", "-t", "kivipc/state/#", "-C", "1",
                               "-W", "5"])
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "")

    def test_a_foreign_client_on_the_listeners_socket_changes_nothing(self):
        self.assertEqual(probe(DSLD, f"{RUN}/dsl/kivipc.sock", "dsl", 5000), 0)
        sock = f"{RUN}/kivipc.sock"
        forged = "a13a0000000100"  # any bytes: they must not arrive
        pub = ["mosquitto_pub", "--unix", sock, "-V", "5", "-q", "1", "-r",
               "-t", f"kivipc/state/{DSL}"]
        for name, argv in [("a retained value", pub + ["-m", forged]),
                           ("an empty value, to erase it", pub + ["-n"]),
                           ("QoS 0", pub[:6] + ["0"] + pub[7:] + ["-m", "x"])]:
            with self.subTest(name):
                as_user(LISTENER, argv)
                self.assertEqual(rate(DSL), 5000)
        with self.subTest("a retained will, left by a client that dies"):
            will = subprocess.Popen(
                ["setpriv", f"--reuid={LISTENER}", f"--regid={LISTENER}",
                 "--init-groups", "--", "mosquitto_sub", "--unix", sock, "-V",
                 "5", "-t", "kivipc/state/nothing", "--will-topic",
                 f"kivipc/state/{DSL}", "--will-payload", forged,
                 "--will-retain", "--will-qos", "1"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            will.send_signal(signal.SIGKILL)
            will.wait()
            time.sleep(0.5)
            self.assertEqual(rate(DSL), 5000)


    def test_what_only_the_guard_writes_no_account_writes(self):
        """History, session words and kept markers, forged by each account
        on the socket its groups reach: refused, nothing kept."""
        dsl, listen = f"{RUN}/dsl/kivipc.sock", f"{RUN}/kivipc.sock"
        cases = [
            (LISTENER, listen, "kivipc/flush/me", ["-r"]),
            (LISTENER, listen, "kivipc/session/me", ["-r"]),
            (LISTENER, listen, f"kivipc/history/{DSL}/0", ["-r"]),
            (DSLD, dsl, "kivipc/session/me", ["-r"]),
            (DSLD, dsl, "kivipc/session/0123456789abcdef", ["-r"]),
            (DSLD, dsl, f"kivipc/history/{DSL}/0", ["-r"]),
            (DSLD, dsl, f"kivipc/history/{DSL}/0", []),
            (DSLD, dsl, "kivipc/flush/me", ["-r"]),
            (WIFID, f"{RUN}/wifi/kivipc.sock", "kivipc/session/me", ["-r"]),
        ]
        for user, sock, topic, flags in cases:
            with self.subTest(user=user, topic=topic, flags=flags):
                r = as_user(user, ["mosquitto_pub", "--unix", sock, "-V", "5",
                                   "-q", "1", "-i", "me", "-t", topic, "-m",
                                   "forged", "-d"] + flags)
                self.assertIn("RC:135", r.stdout + r.stderr)
        for topic in ["kivipc/flush/#", "kivipc/session/#", "kivipc/history/#"]:
            with self.subTest(kept=topic):
                r = subprocess.run(["mosquitto_sub", "--unix", listen, "-V",
                                    "5", "-t", topic, "-W", "1", "-F", "%t %x"],
                                   capture_output=True, text=True, timeout=30)
                self.assertNotIn(b"forged".hex(), r.stdout)

    def test_the_pid_file_is_for_the_broker_alone(self):
        pid = f"{RUN}/db/broker.pid"
        st = os.stat(pid)
        self.assertEqual(oct(st.st_mode & 0o777), oct(0o644))
        self.assertEqual(pwd.getpwuid(st.st_uid).pw_name, "mosquitto")
        # In a directory that no reader enters.
        self.assertEqual(os.stat(f"{RUN}/db").st_mode & 0o077, 0)
        r = as_user(LISTENER, ["sh", "-c", f"echo 1 >{pid}"])
        self.assertNotEqual(r.returncode, 0)

    def test_the_pid_file_gives_the_broker_no_other_file(self):
        """kivipc-rundirs run again while the broker's account swaps its pid
        file for a link to a file of root's: root must not give it that file
        (a plain chown follows the link; it did at the first run)."""
        script = "/etc/kivipc/kivipc-rundirs"
        victim = "/run/victim-file"
        with open(victim, "w") as f:
            f.write("root's\n")
        os.chmod(victim, 0o600)
        # A new file is swapped for a link at once; the link goes again soon
        # after, so that the script's own check for a link rarely sees it.
        swapper = textwrap.dedent(f"""
            import os, stat, time
            p, end = "{RUN}/db/broker.pid", time.monotonic() + 4
            while time.monotonic() < end:
                try:
                    if stat.S_ISREG(os.lstat(p).st_mode):
                        os.unlink(p)
                        os.symlink("{victim}", p)
                        time.sleep(0.002)
                        os.unlink(p)
                except OSError:
                    pass
            """)
        attacker = subprocess.Popen(
            ["setpriv", "--reuid=mosquitto", "--regid=mosquitto",
             "--init-groups", "--", "/usr/bin/python3", "-c", swapper])
        try:
            deadline = time.monotonic() + 3
            runs = 0
            while time.monotonic() < deadline and runs < 60:
                subprocess.run([script], capture_output=True)
                runs += 1
                if os.stat(victim).st_uid != 0:
                    break
        finally:
            attacker.kill()
            attacker.wait()
            # What the race left is mended by a run in peace.
            pid = f"{RUN}/db/broker.pid"
            if os.path.islink(pid):
                os.unlink(pid)
            mended = subprocess.run([script]).returncode
        st = os.stat(victim)
        self.assertEqual((st.st_uid, st.st_gid), (0, 0), f"after {runs} runs")
        self.assertEqual(mended, 0)

    def test_the_runtime_directories_script_takes_no_directory(self):
        """kivipc-rundirs, run again on a live device, where the broker's
        account (or another) has put a link or a directory of its own."""
        script = "/etc/kivipc/kivipc-rundirs"
        self.assertEqual(subprocess.run([script], capture_output=True,
                                        text=True).returncode, 0)
        victim = "/run/victim"
        os.makedirs(victim, exist_ok=True)
        os.chmod(victim, 0o755)
        mosquitto = pwd.getpwnam("mosquitto").pw_uid
        outsider = pwd.getpwnam(OUTSIDER).pw_uid

        def link(path):
            os.symlink(victim, path)
            os.lchown(path, mosquitto, -1)

        def theirs(path):
            os.mkdir(path, 0o755)
            os.chown(path, outsider, -1)

        def a_file(path):
            with open(path, "w"):
                pass
            os.chown(path, mosquitto, -1)

        role = next(iter(roles_table()))
        for where in [f"{RUN}/{role}", f"{RUN}/db", f"{RUN}/guard"]:
            for name, plant, text in [("a link", link, "symbolic link"),
                                      ("another account's", theirs,
                                       "belongs to"),
                                      ("a file", a_file, "not a directory")]:
                with self.subTest(where=where, planted=name):
                    aside = where + ".aside"
                    os.rename(where, aside)
                    try:
                        plant(where)
                        r = subprocess.run([script], capture_output=True,
                                           text=True)
                        self.assertNotEqual(r.returncode, 0)
                        self.assertIn(text, r.stderr)
                        st = os.stat(victim)
                        self.assertEqual((st.st_uid, st.st_mode & 0o7777),
                                         (0, 0o755))
                    finally:
                        if os.path.isdir(where) and not os.path.islink(where):
                            os.rmdir(where)
                        else:
                            os.unlink(where)
                        os.rename(aside, where)


class ScriptSafety(unittest.TestCase):
    """scripts/broker as root (and as another account) on directories it
    must refuse, and on one it may use without changing it."""

    @classmethod
    def setUpClass(cls):
        if subprocess.run(["getent", "passwd", OUTSIDER],
                          stdout=subprocess.DEVNULL).returncode != 0:
            subprocess.run(["useradd", "--system", "--no-create-home",
                            "--no-log-init", "--shell", "/usr/sbin/nologin",
                            OUTSIDER], check=True)
        cls.outsider = pwd.getpwnam(OUTSIDER).pw_uid
        # A sticky directory for all, as /tmp.
        cls.shared = "/run/shared"
        os.makedirs(cls.shared, exist_ok=True)
        os.chmod(cls.shared, 0o1777)

    def setUp(self):
        self.base = os.path.join(self.shared, self.id().rsplit(".", 1)[1])
        os.makedirs(self.base, mode=0o755)

    def tearDown(self):
        subprocess.run(["sh", BROKER, "stop", os.path.join(self.base, "d")],
                       capture_output=True)
        shutil.rmtree(self.base, ignore_errors=True)

    def start(self, path, user=None):
        argv = ["sh", BROKER, "start", path, "--for", str(os.getpid())]
        if user:
            return as_user(user, argv)
        return subprocess.run(argv, capture_output=True, text=True,
                              timeout=60)

    def test_refused_directories(self):
        b = self.base

        def foreign(d):
            os.mkdir(d)
            os.chown(d, self.outsider, -1)

        def link(d):
            os.mkdir(d + ".real", 0o755)
            os.symlink(d + ".real", d)

        def below_link(d):
            os.mkdir(b + "/real", 0o755)
            os.symlink(b + "/real", b + "/via")
            return b + "/via/d"

        def below_foreign(d):
            os.mkdir(b + "/theirs")
            os.chown(b + "/theirs", self.outsider, -1)
            return b + "/theirs/d"

        def open_to_all(d):
            os.mkdir(d)
            os.chmod(d, 0o1777)

        def group_writable(d):
            os.mkdir(d)
            os.chmod(d, 0o770)

        # (case, setup returning the path or None for b/d, refusal text)
        cases = [
            ("another account's directory", foreign, "belongs to uid"),
            ("a symbolic link", link, "symbolic link"),
            ("reached through a symbolic link", below_link,
             "through a symbolic link"),
            ("below another account's directory", below_foreign,
             "belongs to uid"),
            ("writable by all (1777)", open_to_all, "written by others"),
            ("writable by its group", group_writable, "written by others"),
            # The configuration has no quoting: a blank or a control
            # character would break its lines ('&' and '\\' are text to it:
            # tests/kivipc_files_test.py starts a broker there).
            ("a name with a blank", lambda d: d + " x", "unusable directory"),
            ("a name with a newline", lambda d: d + "\nlistener 1883",
             "unusable directory"),
        ]
        for name, setup, text in cases:
            with self.subTest(name):
                shutil.rmtree(b, ignore_errors=True)
                os.makedirs(b, mode=0o755)
                d = setup(b + "/d") or b + "/d"
                modes = {p: os.lstat(p).st_mode for p in (d, b)
                         if os.path.lexists(p)}
                r = self.start(d)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn(text, r.stderr)
                for p, mode in modes.items():
                    self.assertEqual(os.lstat(p).st_mode, mode, p)
                real = os.path.realpath(d)
                self.assertFalse(os.path.exists(real + "/kivipc-broker.conf"),
                                 "it wrote into the directory")

    def test_no_link_inside_is_followed(self):
        victim = self.base + "/victim"
        with open(victim, "w") as f:
            f.write("root's own\n")
        os.chmod(victim, 0o600)
        for name in ["broker.log", "kivipc-broker.conf", "broker.pid",
                     "dsl", "acl", "db", "broker.d"]:
            with self.subTest(name):
                d = self.base + "/d"
                shutil.rmtree(d, ignore_errors=True)
                os.mkdir(d, 0o755)
                os.symlink(victim, os.path.join(d, name))
                r = self.start(d)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("symbolic link", r.stderr)
                with open(victim) as f:
                    self.assertEqual(f.read(), "root's own\n")
                self.assertEqual(os.stat(victim).st_mode & 0o777, 0o600)

    def test_additions_are_read_only_from_the_caller(self):
        d = self.base + "/d"

        def theirs(f):
            os.chown(f, self.outsider, -1)

        def writable(f):
            os.chmod(f, 0o666)

        def linked(f):
            os.rename(f, f + ".real")
            os.symlink(f + ".real", f)

        for name, spoil in [("another account's file", theirs),
                            ("a file others may write", writable),
                            ("a symbolic link", linked)]:
            with self.subTest(name):
                shutil.rmtree(d, ignore_errors=True)
                os.makedirs(d + "/broker.d", 0o755)
                os.chmod(d, 0o755)
                conf = d + "/broker.d/tcp.conf"
                with open(conf, "w") as f:
                    f.write("listener 0 " + d + "/open.sock\n"
                            "allow_anonymous true\n")
                os.chmod(conf, 0o644)
                spoil(conf)
                r = self.start(d)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("broker.d", r.stderr)
                self.assertFalse(os.path.exists(d + "/open.sock"))
        with self.subTest("the caller's own file is read"):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d + "/broker.d", 0o755)
            with open(d + "/broker.d/extra.conf", "w") as f:
                f.write("listener 0 " + d + "/extra.sock\n"
                        "allow_anonymous true\n")
            r = self.start(d)
            self.assertEqual(r.returncode, 0, r.stderr)
            wait_for(lambda: accepts(d + "/extra.sock"), "the added listener")

    def test_a_directory_it_did_not_make_keeps_its_mode(self):
        d = self.base + "/d"
        os.mkdir(d)
        os.chmod(d, 0o711)
        r = self.start(d)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), d + "/kivipc.sock")
        self.assertEqual(os.stat(d).st_mode & 0o7777, 0o711)
        subprocess.run(["sh", BROKER, "stop", d], check=True,
                       capture_output=True)
        self.assertEqual(os.stat(d).st_mode & 0o7777, 0o711)

    def test_stop_kills_only_its_own_broker(self):
        d = self.base + "/d"
        os.mkdir(d, 0o755)
        bystander = subprocess.Popen(["sleep", "60"])
        try:
            with open(d + "/broker.pid", "w") as f:
                f.write(f"{bystander.pid}\n")
            subprocess.run(["sh", BROKER, "stop", d], capture_output=True)
            time.sleep(0.2)
            self.assertIsNone(bystander.poll(), "stop killed a bystander")
        finally:
            bystander.kill()
            bystander.wait()

    def test_another_account_is_refused_a_root_directory(self):
        d = self.base + "/d"
        os.mkdir(d, 0o755)
        r = self.start(d, user=OUTSIDER)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("belongs to uid 0", r.stderr)


def inside(argv):
    """The tests proper, as PID 1 of fresh PID and mount namespaces."""
    global PROBE, OZSYNC, EMULATOR
    PROBE, OZSYNC, EMULATOR = argv[0], argv[1], argv[2:]
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs",
                    "/run"], check=True)
    os.makedirs("/run/.etc/upper")
    os.makedirs("/run/.etc/work")
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=/etc,upperdir=/run/.etc/upper,"
                    "workdir=/run/.etc/work", "/etc"], check=True)
    suite = unittest.TestSuite()
    loader = unittest.defaultTestLoader
    for case in (Device, ScriptSafety):
        suite.addTests(loader.loadTestsFromTestCase(case))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    return SKIP if result.skipped and not result.testsRun - len(
        result.skipped) else 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--inside":
        return inside(sys.argv[2:])
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    table = unittest.TextTestRunner(verbosity=2).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(ReadmeTable))
    if not table.wasSuccessful():
        return 1
    if os.geteuid() != 0:
        print("skipped: making accounts, groups and mounts needs root")
        return SKIP
    ns = ["unshare", "--mount", "--pid", "--fork", "--kill-child",
          "--mount-proc", "--propagation", "private"]
    if subprocess.run(ns + ["true"], capture_output=True).returncode != 0:
        print("skipped: this machine gives no mount and PID namespaces")
        return SKIP
    return subprocess.run(ns + [sys.executable, os.path.abspath(__file__),
                                "--inside"] + sys.argv[1:]).returncode


if __name__ == "__main__":
    sys.exit(main())
