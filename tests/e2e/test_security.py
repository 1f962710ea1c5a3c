"""What a hostile page or local program can do to the running program, and
what it must not find, seen from outside against the real binary.

The status server's own rules are unit-tested in tests/ui/server_test.cpp;
the rows here are those it lacks (names a rebinding page would use, numeric
forms of the address) and what only the whole program shows: its
descriptors coming back after floods, the forwarded ports under hundreds of
connections, secrets after real sign-ins, file modes, tampered releases
through the real update channel.
"""

import base64
import json
import os
import stat
import subprocess
import time
import unittest

import harness
import signin_env
import test_self_update
import tunnel_env
from test_self_update import Release

HOST = "127.0.0.1:45880"
TEAM_ORIGIN = signin_env.TEAM_ORIGIN


def probe(ns, job, timeout=180):
    r = ns.run([signin_env.PYTHON, os.path.join(harness.HERE, "net_probe.py"), json.dumps(job)],
               timeout=timeout)
    if r.returncode != 0:
        raise AssertionError("net_probe failed: %s%s" % (r.stdout, r.stderr))
    return json.loads(r.stdout)


def request(method, target, host=HOST, headers=(), body=""):
    lines = ["%s %s HTTP/1.1" % (method, target)]
    if host is not None:
        lines.append("Host: " + host)
    lines += ["%s: %s" % kv for kv in headers]
    if body or method == "POST":
        lines.append("Content-Length: %d" % len(body))
    lines.append("Connection: close")
    return "\r\n".join(lines) + "\r\n\r\n" + body


def fd_count(prog):
    return len(os.listdir("/proc/%d/fd" % prog.proc.pid))


class HostileClients(unittest.TestCase):
    """One program signed in with its tunnel up, shared by the cases below."""

    @classmethod
    def setUpClass(cls):
        tunnel_env.start_connected(cls)

    @classmethod
    def tearDownClass(cls):
        cls.env.close()

    def raw(self, requests, port=45880):
        return probe(self.env.ns, {"do": "raw", "port": port, "requests": requests})

    def settle_fds(self, baseline):
        """The program's descriptors come back to what it held before."""
        harness.wait_for(lambda: fd_count(self.prog) <= baseline, timeout=60, interval=0.5,
                         what="the program's descriptors to come back to %d (now %d)"
                         % (baseline, fd_count(self.prog)))

    def assert_still_serving(self):
        self.prog.check_running()
        status = self.env.status()
        self.assertTrue(status["enrolled"])
        r = self.env.client({"do": "echo", "port": 45876, "bytes": 1000})
        self.assertTrue(r["ok"], r)

    def test_ports_listen_on_loopback_only(self):
        listening = self.env.ns.run(["ss", "-Htln"]).stdout.split("\n")
        for port in (45876, 45877, 45880):
            with self.subTest(port=port):
                local = [line.split()[3] for line in listening
                         if line.split() and line.split()[3].endswith(":%d" % port)]
                self.assertEqual(local, ["127.0.0.1:%d" % port])

    def test_foreign_host_names_and_address_forms_are_refused(self):
        # A page that rebinds a name of its own to 127.0.0.1 sends that name;
        # the address's other spellings reach the same socket.
        hosts = ["localhost.:45880", "127.0.0.1.:45880", "127.0.0.1.nip.io:45880",
                 "localtest.me:45880", "2130706433:45880", "0x7f000001:45880",
                 "0x7f.0.0.1:45880", "127.1:45880", "127.000.000.001:45880", "127.0.0.1:80",
                 "127.0.0.1:45880.evil.example", "evil.example@127.0.0.1:45880",
                 "127.0.0.1:45880, evil.example", "127.0.0.1:45880%00", "[::ffff:127.0.0.1]:45880"]
        requests = []
        for host in hosts:
            requests += [request("GET", "/status", host), request("GET", "/", host),
                         request("POST", "/token", host, [("Content-Type", "text/plain")],
                                 signin_env.make_token()),
                         request("POST", "/quit", host, [("X-Tessaline", "quit")])]
        # Absolute-form targets that name this server, with a foreign Host.
        for target in ("http://127.0.0.1:45880/status", "http://localhost:45880/",
                       "http://127.0.0.1:45880/quit"):
            method = "POST" if target.endswith("/quit") else "GET"
            requests.append(request(method, target, "evil.example",
                                    [("X-Tessaline", "quit")] if method == "POST" else []))
        answers = self.raw(requests)
        for text, answer in zip(requests, answers):
            with self.subTest(text.split("\r\n")[:2]):
                self.assertEqual(answer["status"], 403, answer)
                self.assertEqual(answer["body"], "forbidden\n")
                self.assertNotIn("access-control-allow-origin", answer["headers"])
        # No token was taken and nobody quit: the server answers the right
        # name as before, signed in once.
        good = self.raw([request("GET", "/status")])[0]
        self.assertEqual(good["status"], 200)
        self.assertIn('"enrolled":true', good["body"].replace(" ", ""))
        self.prog.check_running()
        self.assertEqual(self.prog.log().count("signed in: device"), 1)

    def test_other_sites_get_no_cors_and_cannot_hand_in_tokens(self):
        lookalikes = ["https://evil.example", "null",
                      "https://acme.cloudflareaccess.com.evil.example",
                      "https://evilacme.cloudflareaccess.com", "http://acme.cloudflareaccess.com",
                      "https://acme.cloudflareaccess.com:8443", "https://ACME.cloudflareaccess.com"]
        preflight = [("Access-Control-Request-Method", "POST"),
                     ("Access-Control-Request-Private-Network", "true")]
        requests = []
        for origin in lookalikes:
            requests += [
                request("OPTIONS", "/token", headers=[("Origin", origin)] + preflight),
                request("POST", "/token", headers=[("Origin", origin),
                                                   ("Content-Type", "text/plain")],
                        body=signin_env.make_token()),
                request("GET", "/status", headers=[("Origin", origin)]),
                request("GET", "/", headers=[("Origin", origin)]),
            ]
        answers = self.raw(requests)
        for text, answer in zip(requests, answers):
            origin = text.split("Origin: ")[1].split("\r")[0]
            with self.subTest(text.split("\r\n")[0], origin=origin):
                for name in answer["headers"]:
                    self.assertFalse(name.startswith("access-control-"), answer["headers"])
                if text.startswith("POST"):
                    self.assertEqual(answer["status"], 403, answer)
        # The team's own origin is the one that gets them.
        team = self.raw([request("OPTIONS", "/token", headers=[("Origin", TEAM_ORIGIN)] +
                                 preflight)])[0]
        self.assertEqual(team["headers"].get("access-control-allow-origin"), TEAM_ORIGIN)
        self.assertEqual(team["headers"].get("access-control-allow-private-network"), "true")

    def test_slow_and_oversize_requests_are_cut_and_the_page_keeps_answering(self):
        baseline = fd_count(self.prog)
        head = request("GET", "/status")[:-2] + "X-Pad: " + "p" * 150 + "\r\n\r\n"
        body = "t=" + signin_env.make_token()
        post = request("POST", "/token", headers=[("Content-Type",
                                                   "application/x-www-form-urlencoded")],
                       body=body)
        body_at = len(post) - len(body)
        keep_alive = request("GET", "/status").replace("Connection: close",
                                                       "Connection: keep-alive")
        job = {"do": "trickle", "port": 45880, "clients": [
            # A header of 200 bytes, one every 0.25 s: 50 s if nobody cut it.
            {"text": head, "at_once": 0, "interval": 0.25},
            # The header at once, then the body a byte every 0.5 s.
            {"text": post, "at_once": body_at, "interval": 0.5},
            # One whole request on a kept-alive connection, then silence.
            {"text": keep_alive, "at_once": len(keep_alive), "interval": 0},
        ]}
        p = self.env.ns.popen([signin_env.PYTHON, os.path.join(harness.HERE, "net_probe.py"),
                               json.dumps(job)])
        # While they hang on, the page answers others.
        time.sleep(2)
        self.assertTrue(self.env.status()["enrolled"])
        out, err = p.communicate(timeout=180)
        self.assertEqual(p.returncode, 0, err)
        slow_head, slow_body, idle = json.loads(out)
        self.assertTrue(slow_head["closed"], slow_head)
        self.assertLess(slow_head["sent"], slow_head["of"], slow_head)
        self.assertEqual(slow_head["answer"], "", slow_head)
        self.assertTrue(slow_body["closed"], slow_body)
        self.assertLess(slow_body["sent"], slow_body["of"], slow_body)
        self.assertTrue(idle["closed"], idle)
        self.assertEqual(idle["answer"], "HTTP/1.1 200 OK", idle)
        # A header far beyond the limit is refused, and the next request served.
        big = request("GET", "/status", headers=[("Cookie", "a=" + "c" * 70000)])
        answers = self.raw([big, request("GET", "/status")])
        self.assertEqual(answers[0]["status"], 431)
        self.assertEqual(answers[1]["status"], 200)
        # The token trickled in part was never taken.
        self.assertNotIn(body[2:], self.prog.log())
        self.settle_fds(baseline)
        self.assert_still_serving()

    def test_connections_beyond_the_status_page_cap(self):
        baseline = fd_count(self.prog)
        cap, conns = 256, 400
        r = probe(self.env.ns, {"do": "flood", "port": 45880, "conns": conns, "echo": 0,
                                "check_after": 1.0, "hold": 1.0})
        self.assertEqual(r["connected"] + r["refused"], conns, r)
        self.assertEqual(r["errors"], {}, r)
        # Those beyond the cap are closed at once; the rest wait for a header
        # (5 s) before they are closed too.
        self.assertEqual(r["ended"], r["connected"] - cap, r)
        self.assertIn("127.0.0.1:45880: %d connections open, refusing more" % cap,
                      self.prog.log())
        self.settle_fds(baseline)
        self.assert_still_serving()

    def test_hundreds_of_forwarded_connections_at_once(self):
        baseline = fd_count(self.prog)
        for port in (45876, 45877):
            r = probe(self.env.ns, {"do": "flood", "port": port, "conns": 300, "echo": 3000,
                                    "hold": 1.0}, timeout=300)
            with self.subTest(port=port):
                # The forwarded ports have no cap of their own and the daemon
                # here keeps up: every one is carried, none gets wrong bytes.
                self.assertEqual(r["errors"], {}, r)
                self.assertEqual(r["echoed"], 300, r)
        self.settle_fds(baseline)
        self.assert_still_serving()


def files_under(root):
    for folder, _, names in os.walk(root):
        for name in names:
            yield os.path.join(folder, name)


class Secrets(unittest.TestCase):
    """After real sign-ins, no secret shows where others can see it."""

    def setUp(self):
        harness.require_root(self)
        self.env = signin_env.SigninEnv()
        self.env.__enter__()
        self.addCleanup(self.env.close)

    def page_and_status(self):
        _, _, page = self.env.request("GET", "/")
        _, _, status = self.env.request("GET", "/status")
        return page, status

    def secrets_of(self, prog, extra):
        """Every secret the program holds, in each form it could leak in."""
        with open(prog.device_json) as f:
            device = json.load(f)
        key_b64 = device["private_key"]
        der = base64.b64decode(key_b64)
        from cryptography.hazmat.primitives import serialization
        pem = serialization.load_der_private_key(der, password=None).private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()).decode()
        pem_body = "".join(pem.strip().splitlines()[1:-1])
        found = {"private key (base64)": key_b64, "private key (PEM body)": pem_body[:40],
                 "private key (hex)": der.hex(), "access token": device["access_token"]}
        self.assertTrue(device["access_token"])
        found.update(extra)
        return found

    def assert_nowhere(self, prog, secrets):
        page, status = self.page_and_status()
        places = {"log": prog.log(), "standard error": prog.stderr(), "status page": page,
                  "/status": status}
        for what, secret in secrets.items():
            for place, text in places.items():
                with self.subTest(what=what, place=place):
                    self.assertNotIn(secret, text)

    def assert_owner_only(self, prog, expected=("device.json", "tessaline.log")):
        mode = stat.S_IMODE(os.stat(prog.data_dir).st_mode)
        self.assertEqual(mode & 0o077, 0, "data folder mode %o" % mode)
        files = list(files_under(prog.data_dir))
        for name in expected:
            self.assertIn(os.path.join(prog.data_dir, name), files)
        for path in files:
            mode = stat.S_IMODE(os.lstat(path).st_mode)
            with self.subTest(path=os.path.basename(path)):
                self.assertEqual(mode & 0o077, 0, "%s has mode %o" % (path, mode))

    def test_browser_token_sign_in_leaves_no_secret_in_view(self):
        # Another program's link handler, so the backup of its command is
        # written while the sign-in waits.
        prog = self.env.start_program(before=lambda p: p.set_foreign_handler('other.exe "%1"'))
        backup = os.path.join(prog.data_dir, "warp-link.backup")
        harness.wait_for(lambda: os.path.exists(backup), timeout=30, what="the handler's backup")
        self.assert_owner_only(prog, ("warp-link.backup", "tessaline.log"))
        token = signin_env.make_token()
        code, _, body = self.env.request("POST", "/token", body=token,
                                         headers={"Content-Type": "text/plain"})
        self.assertEqual(code, 200, body)
        self.env.wait_enrolled(prog)
        secrets = self.secrets_of(prog, {"sign-in token": token,
                                         "sign-in token signature": token.rsplit(".", 1)[1]})
        self.assert_nowhere(prog, secrets)
        self.assert_owner_only(prog)

    def test_service_token_from_a_private_file_signs_in_and_stays_hidden(self):
        self.env.access_set_script({"/warp": {"status": 200, "body": "token={token}"}})

        def private_file(prog):
            os.makedirs(prog.data_dir, mode=0o700, exist_ok=True)
            path = os.path.join(prog.data_dir, "service-token.txt")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write("%s\n%s\n" % (self.env.client_id, self.env.client_secret))

        prog = self.env.start_program(before=private_file)
        self.env.wait_enrolled(prog)
        issued = [r["token"] for r in self.env.access_requests() if r["token"]]
        self.assertEqual(len(issued), 1)
        secrets = self.secrets_of(prog, {"service token id": self.env.client_id,
                                         "service token secret": self.env.client_secret,
                                         "issued token": issued[0]})
        self.assert_nowhere(prog, secrets)
        self.assert_owner_only(prog)

    def test_token_issued_on_a_redirect_that_fails_is_not_logged(self):
        # The access host puts the token into a redirect the program cannot
        # follow: the failure is logged with the address, not with the token.
        self.env.access_set_script({"/warp": {
            "status": 302, "location": "https://acme.cloudflareaccess.com:9/cb?token={token}"}})
        prog = self.env.start_program(env_extra={
            "TESSALINE_SERVICE_TOKEN_ID": self.env.client_id,
            "TESSALINE_SERVICE_TOKEN_SECRET": self.env.client_secret})
        harness.wait_for(lambda: "service token sign-in failed" in prog.log(), timeout=30,
                         what="the service sign-in to fail")
        self.assertIn('Get "https://acme.cloudflareaccess.com:9/cb?token=[token]": ', prog.log())
        issued = [r["token"] for r in self.env.access_requests() if r["token"]]
        self.assertEqual(len(issued), 1)
        self.assert_nowhere(prog, {"issued token": issued[0],
                                   "service token id": self.env.client_id,
                                   "service token secret": self.env.client_secret})

    def test_service_token_file_others_can_read_is_not_used(self):
        self.env.access_set_script({"/warp": {"status": 200, "body": "token={token}"}})
        for mode in (0o644, 0o640, 0o604):
            def shared_file(prog, mode=mode):
                os.makedirs(prog.data_dir, mode=0o700, exist_ok=True)
                path = os.path.join(prog.data_dir, "service-token.txt")
                with open(path, "w") as f:
                    f.write("%s\n%s\n" % (self.env.client_id, self.env.client_secret))
                os.chmod(path, mode)

            with self.subTest(mode="%o" % mode):
                self.env.access_reset()
                prog = self.env.start_program(before=shared_file)
                harness.wait_for(lambda: signin_env.HANDLER_SET in prog.log(), timeout=30,
                                 what="the browser sign-in to be set up")
                log = prog.log()
                self.assertIn("service-token.txt is not used because other users can read it",
                              log)
                self.assertEqual(self.env.access_requests(), [])
                self.assertIs(self.env.status()["enrolled"], False)
                for secret in (self.env.client_id, self.env.client_secret):
                    self.assertNotIn(secret, log)
                    self.assertNotIn(secret, prog.stderr())
                prog.stop()


def flip_sig(manifest, serve, release):
    sig = bytearray(base64.b64decode(manifest["sig"]))
    sig[10] ^= 0x01
    manifest["sig"] = base64.b64encode(bytes(sig)).decode()


def other_key(manifest, serve, release):
    key = os.path.join(serve, "..", "other.key")
    subprocess.run([harness.BIN, "keygen", key], check=True, capture_output=True)
    signed = subprocess.run([harness.BIN, "sign", key, release, "0.3.3"], check=True,
                            capture_output=True, text=True).stdout
    manifest.clear()
    manifest.update(json.loads(signed))


def sha_of_old(manifest, serve, release):
    import hashlib
    with open(test_self_update.OLD, "rb") as f:
        manifest["sha256"] = hashlib.sha256(f.read()).hexdigest()


def url_to_old(manifest, serve, release):
    # The address is not signed: another file may be named, and its bytes
    # must then fail the signed checksum.
    with open(test_self_update.OLD, "rb") as src, open(os.path.join(serve, "other"), "wb") as f:
        f.write(src.read())
    manifest["url"] = "other"


def edit_release(change):
    def tamper(manifest, serve, release):
        with open(release, "rb") as f:
            data = bytearray(f.read())
        with open(release, "wb") as f:
            f.write(change(data))
    return tamper


def flip_byte(data):
    data[len(data) // 2] ^= 0x80
    return bytes(data)


MANIFEST_REFUSED = "update check: the manifest signature does not match"
DOWNLOAD_REFUSED = "update 0.3.3: the downloaded file does not match the signed checksum"

TAMPERED = [
    ("signature byte flipped", flip_sig, MANIFEST_REFUSED, ["GET /tessaline.json"]),
    ("signed with another key", other_key, MANIFEST_REFUSED, ["GET /tessaline.json"]),
    ("checksum changed after signing", sha_of_old, MANIFEST_REFUSED, ["GET /tessaline.json"]),
    ("address changed to another file", url_to_old, DOWNLOAD_REFUSED,
     ["GET /tessaline.json", "GET /other"]),
    ("download changed", edit_release(flip_byte), DOWNLOAD_REFUSED,
     ["GET /tessaline.json", "GET /tessaline-0.3.3"]),
    ("download truncated", edit_release(lambda d: bytes(d[:len(d) // 2])), DOWNLOAD_REFUSED,
     ["GET /tessaline.json", "GET /tessaline-0.3.3"]),
    ("download longer", edit_release(lambda d: bytes(d) + b"\0" * 4096), DOWNLOAD_REFUSED,
     ["GET /tessaline.json", "GET /tessaline-0.3.3"]),
]


class TamperedUpdates(unittest.TestCase):
    def setUp(self):
        harness.require_root(self)
        if not (test_self_update.OLD and test_self_update.NEW and test_self_update.KEY
                and os.path.exists(test_self_update.KEY)):
            self.skipTest("the self-update test builds are not built")

    def test_every_tampered_release_is_refused(self):
        # All at once, each in a namespace of its own: the first check comes
        # on the program's schedule, 120 s after its start.
        releases = []
        for name, tamper, _, _ in TAMPERED:
            release = Release(tamper=tamper)
            self.addCleanup(release.close)
            releases.append(release)
        for (name, _, refusal, requests), release in zip(TAMPERED, releases):
            with self.subTest(name):
                harness.wait_for(lambda: refusal in release.box.log(), timeout=240, interval=1,
                                 what="the refusal (log:\n%s)" % release.box.log())
                self.assertNotIn("updated to", release.box.log())
                self.assertEqual(release.requests(), requests)
                self.assertEqual(test_self_update.read(release.exe),
                                 test_self_update.read(test_self_update.OLD))
                self.assertFalse(os.path.exists(release.exe + ".old"))
                self.assertFalse(os.path.exists(os.path.join(release.box.data_dir,
                                                             "update.tmp")))
                self.assertIsNone(release.display_version())
                self.assertEqual(release.status()["version"], "0.3.2")


if __name__ == "__main__":
    unittest.main()
