#!/usr/bin/python3
# needs: dpkg-deb dpkg-query dpkg-shlibdeps lintian systemd-analyze unshare
"""The Debian package, built by scripts/package around the binary under test.

lintian finds no errors in it; systemd-analyze accepts both units; the
binary installed from it, run the way the system unit runs it (the unit's
command line and environment, options from /etc/default/vantro-server, an
unprivileged user, only the unit's socket address families) in a private
network namespace, serves /health, finds the namespace's LAN address and keeps
its data in the state directory; installing, reinstalling and removing in a
scratch dpkg root keep the data folder and purging deletes it.

Nothing is installed into this machine's own root and no service is started.
"""
import glob
import os
import shlex
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ.get("VANTRO_SRC") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
import netns  # noqa: E402
from server import free_port, poll  # noqa: E402

BIN = os.environ.get("VANTRO_BIN", "")
NOBODY = 65534
UNIT = "vantro-server.service"

# Installs a seccomp filter that fails socket() for every address family but
# the given ones with EAFNOSUPPORT, as systemd's RestrictAddressFamilies= does,
# sets the umask, and executes the rest of its arguments.
CONFINE = r"""
import ctypes, errno, os, struct, sys
families = [int(f) for f in sys.argv[1].split(",")]
umask = int(sys.argv[2], 8)
argv = sys.argv[3:]
audit_arch, socket_nr = {"x86_64": (0xC000003E, 41), "aarch64": (0xC00000B7, 198)}[os.uname().machine]
LD, JEQ, RET = 0x20, 0x15, 0x06
ALLOW, DENY = 0x7FFF0000, 0x00050000 | errno.EAFNOSUPPORT
def op(code, k, jt=0, jf=0):
    return struct.pack("HBBI", code, jt, jf, k)
n = len(families)
prog = [op(LD, 4), op(JEQ, audit_arch, 1, 0), op(RET, ALLOW),
        op(LD, 0), op(JEQ, socket_nr, 1, 0), op(RET, ALLOW),
        op(LD, 16)]
prog += [op(JEQ, f, n - i, 0) for i, f in enumerate(families)]
prog += [op(RET, DENY), op(RET, ALLOW)]
code = ctypes.create_string_buffer(b"".join(prog))
class Fprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
fprog = Fprog(len(prog), ctypes.addressof(code))
libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(fprog), 0, 0) != 0:
    sys.exit("seccomp: " + os.strerror(ctypes.get_errno()))
os.umask(umask)
os.execvp(argv[0], argv)
"""


def run(cmd, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.STDOUT)
    return subprocess.run(cmd, text=True, **kw)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def read_unit(path):
    """The unit's settings as (section, key, value) in file order."""
    out, section = [], None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            key, _, value = line.partition("=")
            out.append((section, key.strip(), value.strip()))
    return out


def unit_values(unit, section, key):
    return [v for s, k, v in unit if s == section and k == key]


def read_env_file(path):
    """KEY=VALUE lines as systemd's EnvironmentFile= reads them (quotes removed)."""
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            key, _, value = line.partition("=")
            words = shlex.split(value)
            env[key.strip()] = " ".join(words)
    return env


def exec_argv(command, env, specifiers):
    """ExecStart= as systemd expands it: specifiers, $NAME split at white space, ${NAME} whole."""
    for token, value in specifiers.items():
        command = command.replace(token, value)
    argv = []
    for word in shlex.split(command):
        if word.startswith("${") and word.endswith("}"):
            argv.append(env.get(word[2:-1], ""))
        elif word.startswith("$"):
            argv += env.get(word[1:], "").split()
        else:
            argv.append(word)
    return argv


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vantro-package-")
        os.chmod(cls.tmp, 0o755)  # the unprivileged run reads the unpacked binary from here
        env = dict(os.environ)
        if BIN:
            env["VANTRO_BIN"] = BIN
        r = run([os.path.join(SRC, "scripts", "package"), "--no-lintian", "--out", cls.tmp],
                env=env, stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise AssertionError("scripts/package failed:\n" + r.stdout + r.stderr)
        cls.deb = r.stdout.strip().splitlines()[-1]
        cls.root = os.path.join(cls.tmp, "unpacked")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        cls.fields = {}
        for line in run(["dpkg-deb", "-f", cls.deb], check=True).stdout.splitlines():
            if not line.startswith(" "):
                k, _, v = line.partition(":")
                cls.fields[k] = v.strip()
        cls.system_unit = cls.find_unit("system")
        cls.user_unit = cls.find_unit("user")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def find_unit(cls, kind):
        found = [p for d in ("lib", "usr/lib") for p in glob.glob(os.path.join(cls.root, d, "systemd", kind, UNIT))]
        assert len(found) == 1, f"{kind} unit: {found}"
        return found[0]

    def test_contents_and_dependencies(self):
        for path, mode in [("usr/bin/vantro-server", 0o755),
                           ("usr/share/man/man1/vantro-server.1.gz", 0o644),
                           ("usr/share/doc/vantro-server/README.md.gz", 0o644),
                           ("usr/share/doc/vantro-server/copyright", 0o644),
                           ("etc/default/vantro-server", 0o644)]:
            with self.subTest(path=path):
                st = os.stat(os.path.join(self.root, path))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
        self.assertIn("/etc/default/vantro-server", run(["dpkg-deb", "--info", self.deb, "conffiles"]).stdout.split())
        self.assertEqual(self.fields["Architecture"], run(["dpkg", "--print-architecture"]).stdout.strip())
        version = run([os.path.join(self.root, "usr/bin/vantro-server"), "-version"]).stdout.split()[-1]
        self.assertEqual(self.fields["Version"], version)
        # The linked libraries come from dpkg-shlibdeps; libcurl, opened at run
        # time, is added by the script from the package that ships it here.
        depends = [d.strip().split()[0] for d in self.fields["Depends"].split(",")]
        self.assertIn("libc6", depends)
        curl = run(["dpkg-query", "-S", "libcurl.so.4"]).stdout.split(":")[0]
        self.assertIn(curl, depends)

    def test_lintian_finds_no_errors(self):
        r = run(["lintian", "--display-info", "--fail-on", "error", self.deb])
        print("\nlintian:\n" + (r.stdout or "(nothing)"), file=sys.stderr)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertFalse([l for l in r.stdout.splitlines() if l.startswith("E:")])

    def test_systemd_analyze_accepts_both_units(self):
        if os.geteuid() != 0:
            self.skipTest("the private mount namespace needs root")
        # verify checks that ExecStart's binary exists and that the manual page
        # of Documentation= opens. --root would hide the system's own targets
        # and is refused for user units, so the packaged binary is laid over
        # /usr/bin in a private mount namespace that ends with the command, and
        # man looks in the unpacked tree.
        overlay = ('mount --make-rprivate / && mount -t overlay overlay -o "lowerdir=$1/usr/bin:/usr/bin" /usr/bin'
                   ' || exit 99; shift; exec systemd-analyze "$@"')
        env = {**os.environ, "MANPATH": os.path.join(self.root, "usr/share/man"), "XDG_RUNTIME_DIR": self.tmp}
        for scope, unit in (("--system", self.system_unit), ("--user", self.user_unit)):
            with self.subTest(scope=scope):
                r = run(["unshare", "-m", "sh", "-c", overlay, "sh", self.root, scope, "verify", unit], env=env)
                if r.returncode == 99:
                    self.skipTest("no overlay mount here: " + r.stdout.strip())
                print(f"\nsystemd-analyze {scope} verify:\n" + (r.stdout or "(nothing)"), file=sys.stderr)
                self.assertEqual(r.returncode, 0, r.stdout)
                # Unknown keys and bad values are reported but do not fail verify.
                self.assertNotIn(UNIT, r.stdout)

    def test_service_runs_as_the_unit_says(self):
        if os.geteuid() != 0:
            self.skipTest("running as another user needs root")
        if os.uname().machine not in ("x86_64", "aarch64"):
            self.skipTest("the address-family filter knows x86_64 and aarch64 only")
        reason = netns.unavailable_reason()
        if reason:
            self.skipTest(reason)
        unit = read_unit(self.system_unit)
        families = [getattr(socket, f) for v in unit_values(unit, "Service", "RestrictAddressFamilies") for f in v.split()]
        self.assertTrue(families)
        umask = (unit_values(unit, "Service", "UMask") or ["0022"])[-1]
        confine = lambda argv, fams=families: ["/usr/bin/python3", "-c", CONFINE, ",".join(map(str, fams)), umask, *argv]

        # The filter itself bites: a family the unit leaves out is refused.
        probe = "import socket; socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM)"
        self.assertIn("Address family not supported", run(confine(["/usr/bin/python3", "-c", probe])).stdout)

        # systemd's state directory for the dynamic user: made for it, owned by it.
        state_root = os.path.join(self.tmp, "state")
        state = os.path.join(state_root, unit_values(unit, "Service", "StateDirectory")[0])
        os.makedirs(state, mode=0o750)
        os.chown(state, NOBODY, NOBODY)

        # Options the way an administrator passes them: in the environment file.
        port = free_port()
        env_file = os.path.join(self.root, "etc/default/vantro-server")
        with open(env_file, "a") as f:
            f.write(f'VANTRO_OPTS="-no-roon -no-bonjour -port {port}"\n')
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "HOME": "/", "USER": "nobody", "LOGNAME": "nobody", "LANG": "C.UTF-8"}
        specifiers = {"%S": state_root}
        for value in unit_values(unit, "Service", "Environment"):
            for assignment in shlex.split(value):
                k, _, v = assignment.partition("=")
                for token, sv in specifiers.items():
                    v = v.replace(token, sv)
                env[k] = v
        for value in unit_values(unit, "Service", "EnvironmentFile"):
            self.assertEqual(value.lstrip("-"), "/etc/default/vantro-server")
            env.update(read_env_file(env_file))
        argv = exec_argv(unit_values(unit, "Service", "ExecStart")[0], env, specifiers)
        self.assertEqual(argv[0], "/usr/bin/vantro-server")
        argv[0] = os.path.join(self.root, "usr/bin/vantro-server")
        self.assertIn("-no-bonjour", argv)
        self.assertEqual(env["VANTRO_DATA"], state)

        setpriv = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--no-new-privs"]
        out_path = os.path.join(self.tmp, "console.txt")
        with netns.Pair() as pair, open(out_path, "w") as out:
            proc = pair.popen("a", confine(setpriv + argv), env=env, stdout=out, stderr=subprocess.STDOUT)
            try:
                netns.wait_http(pair, "b", f"http://{pair.addr_a}:{port}/health", proc=proc)
            except RuntimeError as e:
                raise AssertionError(f"{e}\n{read(out_path)}")
            # Without a default route the address comes from the interface
            # list, which getifaddrs reads over netlink.
            console = poll(lambda: read(out_path), lambda s: "Feed URL:" in s, what="the summary")
            self.assertIn(f"Feed URL: http://{pair.addr_a}:{port}/now", console)
            self.assertEqual(pair.stop(proc), 0)

        config = os.stat(os.path.join(state, "config.json"))
        self.assertEqual((config.st_uid, stat.S_IMODE(config.st_mode)), (NOBODY, 0o600))
        self.assertIn("Stopping", read(os.path.join(state, "vantro-server.log")))
        self.assertEqual(os.listdir(state_root), [os.path.basename(state)])

    def test_install_remove_purge_keep_then_delete_the_data(self):
        root = os.path.join(self.tmp, "dpkg-root")
        os.makedirs(os.path.join(root, "var/lib/dpkg/info"))
        os.makedirs(os.path.join(root, "var/lib/dpkg/updates"))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()

        def dpkg(*args):
            # Scripts run outside a chroot with DPKG_ROOT set, so they act on
            # the scratch root; nothing else is installed there.
            r = run(["dpkg", f"--root={root}", f"--log={self.tmp}/dpkg.log", "--force-script-chrootless",
                     "--force-depends", "--force-not-root", *args])
            self.assertEqual(r.returncode, 0, r.stdout)

        def status():
            r = run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W", "-f=${Status}", "vantro-server"])
            return r.stdout.strip() if r.returncode == 0 else "not known"

        private = os.path.join(root, "var/lib/private/vantro")
        link = os.path.join(root, "var/lib/vantro")
        config = os.path.join(private, "config.json")
        default = os.path.join(root, "etc/default/vantro-server")

        dpkg("--install", self.deb)
        self.assertEqual(status(), "install ok installed")
        self.assertTrue(os.access(os.path.join(root, "usr/bin/vantro-server"), os.X_OK))
        # What a run of the service leaves: the files in private/, and the link.
        os.makedirs(private)
        with open(config, "w") as f:
            f.write("{}\n")
        os.symlink("private/vantro", link)

        for step, args, state, binary, data, conffile in [
            ("reinstall", ("--install", self.deb), "install ok installed", True, True, True),
            ("remove", ("--remove", "vantro-server"), "deinstall ok config-files", False, True, True),
            ("purge", ("--purge", "vantro-server"), "not known", False, False, False),
        ]:
            with self.subTest(step=step):
                dpkg(*args)
                self.assertEqual(status(), state)
                self.assertEqual(os.path.exists(os.path.join(root, "usr/bin/vantro-server")), binary)
                self.assertEqual(os.path.exists(config), data)
                self.assertEqual(os.path.lexists(link), data)
                self.assertEqual(os.path.exists(default), conffile)


if __name__ == "__main__":
    if os.environ.get("VANTRO_SANITIZED"):
        # What ships is the Release binary; the sanitized stages run the
        # server itself through every other test.
        print("skipped: the package is built from the Release binary only")
        sys.exit(0)
    unittest.main(verbosity=2)
