"""Self-update of the real program, seen from outside.

Two test builds differ from the shipped program only in their update
channel (a manifest URL that the test's namespace resolves to the update
stand-in, and the public key printed by this program's own keygen) and in
their version: the running copy is 0.3.2, the release on offer 0.3.3. The
first check runs on the program's own schedule, 120 s after start.
"""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

import sys

import harness

sys.path.insert(0, harness.FIXTURES)
import testca  # noqa: E402

UPDATE_HOST = "updates.tessaline.test"
UPDATE_ADDR = "127.0.0.6"
OLD = os.environ.get("TESSALINE_UPDATE_OLD", "")
NEW = os.environ.get("TESSALINE_UPDATE_NEW", "")
KEY = os.environ.get("TESSALINE_UPDATE_KEY", "")
ARGS = ["-team", "acme", "-target", "10.0.0.5", "-no-tray", "-no-browser"]
UNINSTALL_KEY = ["k.software", "k.microsoft", "k.windows", "k.currentversion", "k.uninstall",
                 "k.tessaline"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Release:
    """A namespace with the update stand-in serving one release, and a copy
    of the old build installed in a folder of its own."""

    def __init__(self, tamper=False, uninstall_key=True):
        self.root = tempfile.mkdtemp(prefix="tessaline-update-")
        self.ns = None
        self.server = None
        try:
            self._start(tamper, uninstall_key)
        except BaseException:
            self.close()
            raise

    def _start(self, tamper, uninstall_key):
        serve = os.path.join(self.root, "serve")
        os.makedirs(serve)
        # The manifest names the file by its own name, resolved next to it.
        release = os.path.join(serve, "tessaline-0.3.3")
        shutil.copy(NEW, release)
        signed = subprocess.run([harness.BIN, "sign", KEY, release, "0.3.3"], check=True,
                                capture_output=True, text=True).stdout
        manifest = json.loads(signed)
        if tamper is True:
            manifest["version"] = "0.3.4"  # changed after signing
        elif tamper:
            tamper(manifest, serve, release)  # a test's own change after signing
        with open(os.path.join(serve, "tessaline.json"), "w") as f:
            json.dump(manifest, f)

        ca = testca.TestCA(os.path.join(serve, "tls"))
        self.ns = harness.Netns(hosts={UPDATE_HOST: UPDATE_ADDR}, ca_bundle=ca.cert_path)
        self.ns.add_address(UPDATE_ADDR)
        self.server = self.ns.popen(
            ["/usr/bin/python3", os.path.join(harness.FIXTURES, "update_server.py"), serve,
             "--listen", UPDATE_ADDR, "--port", "443", "--dns", UPDATE_HOST],
            stdin=subprocess.PIPE, env={"PATH": "/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE": "1"})
        json.loads(self.server.stdout.readline())
        self.requests_log = os.path.join(serve, "requests.log")

        self.box = harness.Sandbox()
        install = os.path.join(self.root, "install")
        os.makedirs(install)
        self.exe = os.path.join(install, "tessaline")
        shutil.copy(OLD, self.exe)
        self.registry = os.path.join(self.box.appdata, "tessaline-registry", "HKEY_CURRENT_USER")
        if uninstall_key:
            os.makedirs(os.path.join(self.registry, *UNINSTALL_KEY))
        self.proc = self.ns.popen([self.exe] + ARGS, env=self.box.env(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def requests(self):
        if not os.path.exists(self.requests_log):
            return []
        with open(self.requests_log) as f:
            return f.read().splitlines()

    def display_version(self):
        path = os.path.join(self.registry, *UNINSTALL_KEY, "v.displayversion")
        return read(path).decode() if os.path.exists(path) else None

    def status(self):
        code, _, body = harness.http_request(self.ns, "GET", "/status")
        return json.loads(body) if code == 200 else None

    def port_holder_cmdline(self):
        out = self.ns.run(["ss", "-Htlnp", "sport = :45880"]).stdout
        pid = out.split("pid=")[1].split(",")[0]
        return read("/proc/%s/cmdline" % pid).split(b"\0")[:-1]

    def close(self):
        if self.ns:
            self.ns.close()
        if self.server and self.server.stdin:
            self.server.stdin.close()
        if getattr(self, "box", None):
            self.box.close()
        shutil.rmtree(self.root, ignore_errors=True)


class SelfUpdate(unittest.TestCase):
    def setUp(self):
        harness.require_root(self)
        if not (OLD and NEW and KEY and os.path.exists(KEY)):
            self.skipTest("the self-update test builds are not built")

    def test_newer_signed_release_is_installed_and_restarted(self):
        good = Release()
        self.addCleanup(good.close)
        # Runs alongside, in a namespace of its own: the same wait covers both.
        tampered = Release(tamper=True)
        self.addCleanup(tampered.close)

        harness.wait_for(lambda: "updated to 0.3.3, restarting" in good.box.log(),
                         timeout=240, interval=1, what="the update (log:\n%s)" % good.box.log())
        status = harness.wait_for(
            lambda: (good.status() or {}).get("version") == "0.3.3" and good.status(),
            timeout=60, interval=0.5, what="the new copy to serve the status page")
        self.assertEqual(status["version"], "0.3.3")

        # The swap: the new file in place, the old one kept beside it.
        self.assertEqual(read(good.exe), read(NEW))
        self.assertEqual(read(good.exe + ".old"), read(OLD))
        self.assertFalse(os.path.exists(good.exe + ".new"))
        self.assertFalse(os.path.exists(os.path.join(good.box.data_dir, "update.tmp")))
        self.assertEqual(good.display_version(), "0.3.3")
        # Restarted with the same arguments, from the same path.
        cmd = good.port_holder_cmdline()
        self.assertEqual([c.decode() for c in cmd[1:]], ARGS)
        self.assertTrue(cmd[0].decode().endswith("/install/tessaline"), cmd)
        self.assertEqual(good.requests(), ["GET /tessaline.json", "GET /tessaline-0.3.3"])

        # The tampered manifest is refused before anything is downloaded.
        harness.wait_for(
            lambda: "update check: the manifest signature does not match" in tampered.box.log(),
            timeout=60, interval=1, what="the refusal")
        self.assertEqual(tampered.requests(), ["GET /tessaline.json"])
        self.assertEqual(read(tampered.exe), read(OLD))
        self.assertFalse(os.path.exists(tampered.exe + ".old"))
        self.assertIsNone(tampered.display_version())
        self.assertEqual(tampered.status()["version"], "0.3.2")
        self.assertNotIn("\"update\"", json.dumps(tampered.status()))


if __name__ == "__main__":
    unittest.main()
