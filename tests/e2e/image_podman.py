#!/usr/bin/python3
# needs: podman
"""The container image, run under podman as users run it under docker.

VANTRO_IMAGE names the docker-archive tarball made by scripts/package-image;
scripts/test-image builds it and runs this with podman configured for this
machine (CONTAINERS_CONF, CONTAINERS_STORAGE_CONF). Every container and volume
is made here with a name of this run and removed at the end, whatever happens.

The server in the image answers /health and /now on a published port, calls
its platform "Docker", runs as a user that is not root, passes its own health
check, stops at once and cleanly on `podman stop`, keeps settings changed
through /settings on its volume when the container is made again, runs with a
read-only root, no capabilities and any user whose volume it can write, and
refuses, in one line, a data folder it cannot write.
"""
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import uuid

SRC = os.environ.get("VANTRO_SRC") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
from server import free_port, poll  # noqa: E402

import http.client  # noqa: E402

TARBALL = os.environ.get("VANTRO_IMAGE", "")
RUN = uuid.uuid4().hex[:8]
IMAGE_UID = 10001


def podman(*args, check=True, timeout=120):
    p = subprocess.run(["podman", *args], text=True, capture_output=True, timeout=timeout)
    if check and p.returncode != 0:
        raise AssertionError(f"podman {' '.join(args)} failed ({p.returncode}): {p.stderr.strip()}")
    return p


def get(port, path, method="GET", body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def answers(port):
    try:
        return get(port, "/health")[0] == 200
    except OSError:
        return False


class Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [t for t in ("podman", "runc") if not shutil.which(t)]
        if missing:
            raise AssertionError(f"{' and '.join(missing)} missing: install Debian's podman and runc "
                                 "(scripts/test-image installs them and configures podman)")
        if not TARBALL or not os.path.isfile(TARBALL):
            raise AssertionError("VANTRO_IMAGE must name the image tarball (scripts/package-image; scripts/test-image runs both)")
        with tarfile.open(TARBALL) as t:
            cls.manifest = json.load(t.extractfile("manifest.json"))
        loaded = podman("load", "-i", TARBALL).stdout
        cls.tag = cls.manifest[0]["RepoTags"][0]
        if cls.tag not in loaded and not podman("image", "exists", cls.tag, check=False).returncode == 0:
            raise AssertionError(f"podman load did not give {cls.tag}: {loaded}")
        cls.containers, cls.volumes = [], []

    @classmethod
    def tearDownClass(cls):
        for c in cls.containers:
            podman("rm", "-f", "-t", "0", c, check=False)
        for v in cls.volumes:
            podman("volume", "rm", "-f", v, check=False)

    def volume(self):
        name = f"vantro-test-{RUN}-{len(self.volumes)}"
        podman("volume", "create", name)
        self.volumes.append(name)
        return name

    def start(self, *args, volume=None, port=None, wait=True):
        """Starts the image detached with a published loopback port; returns (name, port)."""
        name = f"vantro-test-{RUN}-{len(self.containers)}"
        port = port or free_port()
        self.containers.append(name)
        cmd = ["run", "--pull=never", "-d", "--name", name]
        if "--network" not in args:
            cmd += ["-p", f"127.0.0.1:{port}:8765"]
        if volume:
            cmd += ["-v", f"{volume}:/data"]
        podman(*cmd, *args, self.tag, "-no-roon", "-no-bonjour")
        if wait:
            poll(lambda: answers(port) or self.state(name) != "running", lambda ok: ok, timeout=60,
                 what=f"/health of {name}")
            self.assertEqual(self.state(name), "running", podman("logs", name).stderr)
        return name, port

    def state(self, name):
        return podman("inspect", "--format", "{{.State.Status}}", name).stdout.strip()

    def inspect(self, name):
        return json.loads(podman("inspect", name).stdout)[0]

    def test_archive_names_one_tagged_image_with_its_settings(self):
        self.assertEqual(len(self.manifest), 1)
        self.assertEqual(len(self.manifest[0]["RepoTags"]), 1)
        self.assertRegex(self.tag, r"^docker.io/library/vantro-server:\d+\.\d+\.\d+-(amd64|arm64)$")
        cfg = json.loads(podman("image", "inspect", self.tag).stdout)[0]["Config"]
        self.assertEqual(cfg["User"], f"{IMAGE_UID}:{IMAGE_UID}")
        self.assertIn("VANTRO_DATA=/data", cfg["Env"])
        self.assertIn("/data", cfg["Volumes"])
        self.assertIn("8765/tcp", cfg["ExposedPorts"])
        check = json.loads(podman("image", "inspect", self.tag).stdout)[0]["Healthcheck"]
        self.assertEqual(check["Test"], ["CMD", "/usr/bin/vantro-server", "-healthcheck"])
        labels = cfg["Labels"]
        self.assertEqual(labels["org.opencontainers.image.title"], "Vantro Server")
        self.assertEqual(labels["org.opencontainers.image.version"], self.tag.split(":")[1].rsplit("-", 1)[0])
        for key in ("org.opencontainers.image.source", "org.opencontainers.image.licenses"):
            self.assertTrue(labels.get(key), key)

    def test_serves_checks_its_health_and_stops_cleanly(self):
        name, port = self.start("--read-only", "--cap-drop", "ALL", volume=self.volume())
        status, body = get(port, "/health")
        health = json.loads(body)
        self.assertEqual((status, health["app"], health["platform"]), (200, "Vantro Server", "Docker"))
        status, body = get(port, "/now")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["state"], "not_running")

        pid = self.inspect(name)["State"]["Pid"]
        with open(f"/proc/{pid}/status") as f:
            uids = next(line for line in f if line.startswith("Uid:")).split()[1:]
        self.assertEqual(set(uids), {str(IMAGE_UID)})
        with open(f"/proc/{pid}/status") as f:
            caps = next(line for line in f if line.startswith("CapEff:")).split()[1]
        self.assertEqual(int(caps, 16), 0)

        self.assertEqual(podman("healthcheck", "run", name, check=False).returncode, 0)

        # The log goes to the console as well, where `docker logs` finds it.
        logs = podman("logs", name)
        self.assertIn("Feed URL: ", logs.stdout)

        # Anything slower than the stop timeout would be killed (137).
        podman("stop", "-t", "2", name)
        st = self.inspect(name)["State"]
        self.assertEqual((st["Status"], st["ExitCode"]), ("exited", 0), podman("logs", name).stdout)
        self.assertIn("Stopping", podman("logs", name).stdout)

    def test_health_check_fails_when_no_server_answers(self):
        p = podman("run", "--pull=never", "--rm", "--network", "none", self.tag, "-healthcheck", check=False)
        self.assertEqual(p.returncode, 1, p.stdout + p.stderr)

    def test_settings_outlive_the_container(self):
        vol = self.volume()
        # Stopped by SIGINT this time (Ctrl-C on `docker run -it`), as PID 1
        # all the same: the program's own handler, or it would not stop at all.
        name, port = self.start("--stop-signal", "SIGINT", volume=vol)
        status, body = get(port, "/settings", "POST", json.dumps({"paused_timeout": 61}),
                           {"Content-Type": "application/json", "Host": f"127.0.0.1:{port}"})
        self.assertEqual(status, 200, body)
        podman("stop", "-t", "2", name)
        st = self.inspect(name)["State"]
        self.assertEqual((st["Status"], st["ExitCode"]), ("exited", 0), podman("logs", name).stdout)
        self.assertIn("Stopping", podman("logs", name).stdout)
        podman("rm", name)

        _, port = self.start("--read-only", volume=vol)
        status, body = get(port, "/settings.json")
        self.assertEqual(json.loads(body)["settings"]["paused_timeout"], 61)

    def test_any_user_with_a_writable_folder_and_a_clear_refusal_without(self):
        host_dir = tempfile.mkdtemp(prefix="vantro-image-")
        self.addCleanup(shutil.rmtree, host_dir, ignore_errors=True)
        os.chown(host_dir, 4321, 4321)
        name, port = self.start("--read-only", "--cap-drop", "ALL", "--user", "4321:4321", volume=host_dir)
        self.assertEqual(get(port, "/health")[0], 200)
        poll(lambda: os.path.exists(os.path.join(host_dir, "config.json")), bool, what="config.json on the volume")
        self.assertEqual(os.stat(os.path.join(host_dir, "config.json")).st_uid, 4321)
        podman("stop", "-t", "2", name)

        # The image's own user can neither write a folder of 4321's nor read
        # the settings in it: either way one line says so and the run ends.
        taken = tempfile.mkdtemp(prefix="vantro-image-")
        self.addCleanup(shutil.rmtree, taken, ignore_errors=True)
        os.chown(taken, 4321, 4321)
        os.chmod(taken, 0o755)
        for folder, says in ((taken, f"The data folder /data cannot be written by user {IMAGE_UID}:{IMAGE_UID}"),
                             (host_dir, "read /data/config.json: Permission denied")):
            name, _ = self.start("--read-only", "--cap-drop", "ALL", volume=folder, wait=False)
            poll(lambda: self.state(name), lambda s: s == "exited", timeout=60, what=f"{name} to end")
            self.assertNotEqual(self.inspect(name)["State"]["ExitCode"], 0)
            logs = podman("logs", name)
            out = (logs.stdout + logs.stderr).strip()
            self.assertEqual(len(out.splitlines()), 1, out)
            self.assertIn(says, out)

    def test_without_a_network_the_log_says_what_to_do(self):
        name, _ = self.start("--network", "none", wait=False)
        logs = lambda: podman("logs", name).stdout  # noqa: E731
        poll(logs, lambda out: "Feed URL: " in out, timeout=60, what="the start-up summary")
        out = logs()
        self.assertEqual(out.count("No network interface here can multicast to the LAN"), 1, out)
        self.assertIn("--network host", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
