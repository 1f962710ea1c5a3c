"""Signing in the real program, seen from outside: through the status page in
a browser, by a second copy carrying the sign-in link, by a script of the
team's pages, and unattended with an Access service token.

The service's hosts are local stand-ins inside a network namespace (see
signin_env.py). Needs root; the page tests also need chromium, node and
tests/e2e/browser/node_modules (scripts/bootstrap installs them).
"""

import base64
import json
import os
import socket
import stat
import time
import unittest

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

import harness
import signin_env
from signin_env import HANDLER_SET, TEAM_ORIGIN, SigninEnv, make_token

DEVICE_KEYS = ["private_key", "endpoint_v4", "endpoint_v6", "endpoint_h2_v4", "endpoint_h2_v6",
               "endpoint_pub_key", "id", "access_token", "ipv4", "ipv6"]
REG_PATH = "/v0a4471/reg"
NOT_A_TOKEN = "this is not a sign-in token"
EXPIRED = "the token has expired (it lives one minute): get a new one"
NOT_RUNNING = "Tessaline is not running: start it first, then sign in again."
HANDLER_REMOVED = "sign-in link handler removed"
HANDLER_RESTORED = "sign-in link handler: previous one restored"
CORS = {"access-control-allow-origin": TEAM_ORIGIN,
        "access-control-allow-methods": "POST",
        "access-control-allow-private-network": "true"}
FOREIGN_HANDLER = r'"C:\Program Files\Cloudflare\Cloudflare WARP\Cloudflare WARP.exe" "%1"'


def device_name():
    return "vq3-" + (socket.gethostname() or "pc")


def padded_token():
    """A valid token but for the "=" padding of its payload."""
    while True:
        head, payload, sig = make_token().split(".")
        if len(payload) % 4:
            return "%s.%s%s.%s" % (head, payload, "=" * (-len(payload) % 4), sig)


def cors_headers(headers):
    return {k: v for k, v in headers.items() if k.startswith("access-control-")}


def header(record, name):
    """A header of a request the registration stand-in recorded."""
    for k, v in record["headers"]:
        if k.lower() == name.lower():
            return v
    return None


def files_under(folder):
    for dirpath, _, names in os.walk(folder):
        for n in names:
            yield os.path.join(dirpath, n)


class EnvCase(unittest.TestCase):
    """One namespace with the stand-ins per class; programs per test."""

    env_options = {}

    @classmethod
    def setUpClass(cls):
        harness.require_root(cls)
        cls.env = SigninEnv(**cls.env_options).__enter__()
        cls.addClassCleanup(cls.env.close)

    # -- checks shared by the cases ------------------------------------------

    def wait_log(self, prog, text, timeout=30):
        harness.wait_for(lambda: text in prog.log(), timeout=timeout,
                         what="%r in the log:\n%s" % (text, prog.log()))

    def assert_handler_claimed(self, prog):
        self.wait_log(prog, HANDLER_SET)
        exe = os.path.realpath(harness.BIN)
        self.assertEqual(prog.handler_command(), '"%s" --warp-url "%%1"' % exe)
        scheme = prog.registry_path(*signin_env.SCHEME_KEY)
        with open(os.path.join(scheme, "v."), encoding="utf-8") as f:
            self.assertEqual(f.read(), "URL:Cloudflare WARP")
        with open(os.path.join(scheme, "v.url protocol"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "")

    def assert_handler_removed(self, prog):
        self.wait_log(prog, HANDLER_REMOVED)
        self.assertFalse(prog.scheme_key_exists(), "the scheme's keys must be gone")

    def assert_signed_in(self, prog, token):
        """Waits for the sign-in and checks the device file against what the
        registration stand-in handed out."""
        self.env.wait_enrolled(prog)
        status = self.env.status()
        self.assertIs(status["enrolled"], True)
        self.assertEqual(status["enrollError"], "")

        self.assertTrue(os.path.exists(prog.device_json))
        self.assertEqual(stat.S_IMODE(os.stat(prog.device_json).st_mode), 0o600)
        self.assertFalse(os.path.exists(prog.device_json + ".new"))
        with open(prog.device_json, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith("{\n  \"private_key\": ") and text.endswith("\n}\n"), text)
        pairs = json.loads(text, object_pairs_hook=lambda p: p)
        self.assertEqual([k for k, _ in pairs], DEVICE_KEYS)
        device = dict(pairs)

        requests = self.env.reg_requests()
        registers = [r for r in requests if r["method"] == "POST" and r["path"] == REG_PATH]
        self.assertEqual(len(registers), 1, requests)
        self.assertEqual(header(registers[0], "CF-Access-Jwt-Assertion"), token)
        patches = [r for r in requests if r["method"] == "PATCH"]
        self.assertEqual(len(patches), 1, requests)
        sent = json.loads(patches[0]["body"])
        self.assertEqual(sent["name"], device_name())
        self.assertEqual(patches[0]["path"], REG_PATH + "/" + device["id"])

        issued = self.env.reg_devices()[device["id"]]
        self.assertTrue(issued["enrolled"])
        self.assertEqual(device["access_token"], issued["token"])
        # The stored key is the one whose public half was enrolled.
        key = serialization.load_der_private_key(
            base64.b64decode(device["private_key"], validate=True), None)
        self.assertIsInstance(key.curve, ec.SECP256R1)
        public = key.public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        self.assertEqual(public, base64.b64decode(sent["key"]))
        self.assertEqual(
            {k: device[k] for k in DEVICE_KEYS[1:6] + DEVICE_KEYS[8:]},
            {"endpoint_v4": "162.159.198.1", "endpoint_v6": "2606:4700:103::1",
             "endpoint_h2_v4": "162.159.198.1", "endpoint_h2_v6": "",
             "endpoint_pub_key": self.env.reg_info["peer_public_key"],
             "ipv4": "100.96.0.7", "ipv6": "2606:4700:cf1:1000::7"})
        self.assertIn('signed in: device "%s"' % device_name(), prog.log())
        return device

    def start(self, **kw):
        self.env.reg_reset()
        prog = self.env.start_program(**kw)
        self.addCleanup(prog.stop)
        return prog


class PageSignIn(EnvCase):
    """The first sign-in as a person does it: paste the token into the page."""

    token = make_token()
    env_options = {"expect_jwt": token}

    @classmethod
    def setUpClass(cls):
        missing = signin_env.browser_missing()
        if missing:
            raise unittest.SkipTest(missing)
        super().setUpClass()

    def test_paste_form_signs_in_and_the_page_follows(self):
        prog = self.start()
        self.assert_handler_claimed(prog)
        shots = os.path.join(signin_env.build_dir(), "e2e-artifacts")
        before = os.path.join(shots, "signin-before.png")
        after = os.path.join(shots, "signin-after.png")
        for path in (before, after):
            if os.path.exists(path):
                os.remove(path)

        result = self.env.browser([
            {"do": "open", "path": "/"},
            {"do": "wait", "shown": ["h1", "div.mut", "signin"]},
            {"do": "screenshot", "path": before},
            {"do": "submitToken", "token": self.token},
            {"do": "wait", "shown": ["h1", "div.mut", "conn", "howto"]},
            {"do": "screenshot", "path": after},
        ])
        self.assertTrue(result["ok"], result)
        opened, _, _, submitted, signed_in, _ = result["steps"]
        self.assertEqual(opened["status"], 200)
        self.assertEqual(
            [(s["method"], s["url"], s["status"], s["location"]) for s in submitted["chain"]],
            [("POST", "http://127.0.0.1:45880/token", 303, "/"),
             ("GET", "http://127.0.0.1:45880/", 200, None)])
        # Not connected here (no tunnel service in the namespace).
        self.assertEqual(signed_in["texts"]["state"], "Подключаюсь…")
        self.assertEqual(signed_in["classes"]["state"], "big")
        # The page loads nothing but its own server.
        for request in result["requests"]:
            _, url = request.split(" ", 1)
            self.assertIn(url, ("http://127.0.0.1:45880/", "http://127.0.0.1:45880/status",
                                "http://127.0.0.1:45880/token"), request)
        for path in (before, after):
            self.assertGreater(os.path.getsize(path), 0)

        self.assert_signed_in(prog, self.token)
        self.assert_handler_removed(prog)
        log = prog.log()
        self.assertLess(log.index(HANDLER_SET), log.index("signed in: device"))
        self.assertLess(log.index("signed in: device"), log.index(HANDLER_REMOVED))

        # Quit while the page is open: the page says the program is gone.
        gone = os.path.join(shots, "signin-quit.png")
        result = self.env.browser([
            {"do": "open", "path": "/"},
            {"do": "wait", "shown": ["h1", "div.mut", "conn", "howto"]},
            {"do": "fetch", "method": "POST", "path": "/quit", "headers": {"X-Tessaline": "quit"}},
            {"do": "wait", "shown": ["h1", "div.mut", "conn", "howto"],
             "text": {"state": "Tessaline не запущен"}},
            {"do": "screenshot", "path": gone},
        ])
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["steps"][2], {"status": 200, "text": "bye"})
        self.assertEqual(result["steps"][3]["classes"]["state"], "big bad")
        self.assertEqual(prog.wait_exit(), 0)


class NotSignedIn(EnvCase):
    """One program that waits for a sign-in throughout."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.prog = cls.env.start_program()
        harness.wait_for(lambda: HANDLER_SET in cls.prog.log(), what="the sign-in wait")

    def tearDown(self):
        self.assertIsNone(self.prog.proc.poll(), "the program must keep running")
        self.assertFalse(os.path.exists(self.prog.device_json))

    def test_rejected_tokens_through_the_page(self):
        missing = signin_env.browser_missing()
        if missing:
            self.skipTest(missing)
        other = "https://other.cloudflareaccess.com"
        cases = [
            ("garbage", "not a token at all", NOT_A_TOKEN),
            ("padded payload", padded_token(), NOT_A_TOKEN),
            ("expired", make_token(exp=int(time.time()) - 5), EXPIRED),
            ("other team", make_token(iss=other),
             "the token is from another team (%s)" % other),
            ("letter case", make_token(iss=TEAM_ORIGIN.upper()),
             "the token is from another team (%s)" % TEAM_ORIGIN.upper()),
        ]
        steps = [{"do": "open", "path": "/"}]
        for _, token, message in cases:
            steps += [{"do": "wait", "shown": ["h1", "div.mut", "signin"]},
                      {"do": "submitToken", "token": token},
                      {"do": "open", "path": "/"},
                      {"do": "wait", "shown": ["h1", "div.mut", "signin"],
                       "text": {"enrollErr": message}}]
        steps.append({"do": "screenshot", "path": os.path.join(
            signin_env.build_dir(), "e2e-artifacts", "signin-rejected.png")})
        self.env.reg_reset()
        result = self.env.browser(steps)
        self.assertTrue(result["ok"], result)
        for i, (label, _, message) in enumerate(cases):
            with self.subTest(label):
                submitted = result["steps"][1 + 4 * i + 1]
                self.assertEqual(
                    [(s["method"], s["status"]) for s in submitted["chain"]], [("POST", 400)])
                self.assertEqual(submitted["body"].strip(), message)
        self.assertEqual(self.env.status()["enrollError"], cases[-1][2])
        self.assertEqual(self.env.reg_requests(), [], "a rejected token must not be sent on")
        self.assertNotIn("sign-in failed", self.prog.log())
        self.assertEqual(sorted(os.listdir(self.prog.data_dir)), ["tessaline.log"])

    def test_cors_headers_only_for_the_team_origin(self):
        cases = [
            ("OPTIONS", TEAM_ORIGIN, True),
            ("OPTIONS", "https://evil.example", False),
            ("OPTIONS", TEAM_ORIGIN + ".evil.example", False),
            ("OPTIONS", "http://acme.cloudflareaccess.com", False),
            ("OPTIONS", None, False),
            ("POST", TEAM_ORIGIN, True),
            ("POST", "https://evil.example", False),
        ]
        for method, origin, allowed in cases:
            with self.subTest(method=method, origin=origin):
                headers = {"Origin": origin} if origin else {}
                body = None
                if method == "POST":
                    headers["Content-Type"] = "text/plain"
                    body = "not-a-token"
                status, got, text = self.env.request(method, "/token", headers=headers,
                                                     body=body)
                if method == "OPTIONS":
                    self.assertEqual((status, text), (200, ""))
                elif allowed:
                    self.assertEqual((status, text), (400, NOT_A_TOKEN + "\n"))
                else:
                    # Another site's token is refused before it is looked at.
                    self.assertEqual((status, text), (403, "forbidden\n"))
                self.assertEqual(cors_headers(got), CORS if allowed else {})

    def test_host_check_guards_every_path(self):
        cases = ["LOCALHOST:45880", "[::1]:45880", "127.0.0.1", "127.0.0.1:45881",
                 "localhost", "tessaline.example:45880"]
        for host in cases:
            for method, path, headers in (("GET", "/", {}), ("GET", "/status", {}),
                                          ("POST", "/quit", {"X-Tessaline": "quit"})):
                with self.subTest(host=host, path=path):
                    status, _, text = self.env.request(method, path, host=host, headers=headers)
                    self.assertEqual((status, text), (403, "forbidden\n"))
        status, _, text = self.env.request("GET", "/status", host="localhost:45880")
        self.assertEqual(status, 200)
        self.assertIs(json.loads(text)["enrolled"], False)


class Quit(EnvCase):
    def test_quit_needs_the_header_and_releases_the_link_handler(self):
        prog = self.start()
        self.assert_handler_claimed(prog)
        for headers in ({}, {"X-Tessaline": "nope"}, {"X-Tessaline": "QUIT"}):
            with self.subTest(headers=headers):
                status, _, text = self.env.request("POST", "/quit", headers=headers)
                self.assertEqual((status, text), (403, "forbidden\n"))
        self.assertEqual(self.env.status()["enrolled"], False)

        status, _, text = self.env.request("POST", "/quit", headers={"x-tessaline": "quit"})
        self.assertEqual((status, text), (200, "bye"))
        self.assertEqual(prog.wait_exit(timeout=15), 0)
        # Quitting while the sign-in waits gives the scheme back too.
        self.assert_handler_removed(prog)


class ScriptAndLink(EnvCase):
    """Tokens that arrive from the team's page script and from a second copy."""

    def test_script_on_the_team_origin_signs_in(self):
        prog = self.start()
        self.assert_handler_claimed(prog)
        token = make_token()
        status, headers, text = self.env.request(
            "POST", "/token", body=token,
            headers={"Origin": TEAM_ORIGIN, "Content-Type": "text/plain"})
        self.assertEqual((status, text), (200, "ok"))
        self.assertEqual(cors_headers(headers), CORS)
        self.assert_signed_in(prog, token)
        self.assert_handler_removed(prog)

    def test_link_hand_over(self):
        token = make_token()
        link = "com.cloudflare.warp://acme.cloudflareaccess.com/auth?token=%s&x=1" % token

        # Nobody to hand over to yet.
        r = self.env.hand_over(link)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(NOT_RUNNING, r.stderr)
        r = self.env.hand_over("com.cloudflare.warp://acme.cloudflareaccess.com/auth")
        self.assertEqual((r.returncode, r.stderr), (1, ""), "no token: silent exit 1")

        # Another program owned the scheme before: kept and given back.
        prog = self.start(before=lambda p: p.set_foreign_handler(FOREIGN_HANDLER))
        self.assert_handler_claimed(prog)
        backup = os.path.join(prog.data_dir, "warp-link.backup")
        with open(backup, encoding="utf-8") as f:
            self.assertEqual(f.read(), FOREIGN_HANDLER)
        self.assertEqual(stat.S_IMODE(os.stat(backup).st_mode), 0o600)

        # A link the instance rejects is still handed over (exit 0).
        encoded = token.replace(".", "%2E")
        r = self.env.hand_over("com.cloudflare.warp://acme.cloudflareaccess.com/auth?token="
                               + encoded)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.env.status()["enrollError"], NOT_A_TOKEN)

        r = self.env.hand_over(link)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assert_signed_in(prog, token)
        self.wait_log(prog, HANDLER_RESTORED)
        self.assertEqual(prog.handler_command(), FOREIGN_HANDLER)
        self.assertFalse(os.path.exists(backup))


class UnusableDeviceFile(EnvCase):
    """A device.json that is there but does not load is not a first start to
    pass over in silence: it may hold the only copy of the device key."""

    def test_the_page_names_the_file_and_a_new_sign_in_keeps_it(self):
        broken = b"\xef\xbb\xbf{\"private_key\": \"MHcCAQEEI"

        def plant(prog):
            os.makedirs(prog.data_dir, exist_ok=True)
            with open(prog.device_json, "wb") as f:
                f.write(broken)

        prog = self.start(before=plant)
        self.assert_handler_claimed(prog)
        why = "the device key file %s cannot be used: failed to decode config file: " % (
            prog.device_json)
        self.assertTrue(self.env.status()["enrollError"].startswith(why), self.env.status())
        self.assertIn(why, prog.log())

        token = make_token()
        status, _, text = self.env.request("POST", "/token", body=token,
                                           headers={"Content-Type": "text/plain"})
        self.assertEqual((status, text), (200, "ok"))
        self.assert_signed_in(prog, token)
        kept = [n for n in os.listdir(prog.data_dir) if n.startswith("device.json.old-")]
        self.assertEqual(len(kept), 1, os.listdir(prog.data_dir))
        with open(os.path.join(prog.data_dir, kept[0]), "rb") as f:
            self.assertEqual(f.read(), broken)
        self.assertIn("the earlier device key file is kept as " +
                      os.path.join(prog.data_dir, kept[0]), prog.log())


class ServiceToken(EnvCase):
    """Unattended sign-in: the program asks the access host itself."""

    OTHER_TEAM_TOKEN = make_token(iss="https://other.cloudflareaccess.com")
    CALLBACK = "/cdn-cgi/access/callback"
    WARP_LINK = "com.cloudflare.warp://acme.cloudflareaccess.com/auth?token={token}"

    def run_case(self, script, only_id=False):
        self.env.access_set_script(script)
        self.env.access_reset()
        extra = {"TESSALINE_SERVICE_TOKEN_ID": self.env.client_id}
        if not only_id:
            extra["TESSALINE_SERVICE_TOKEN_SECRET"] = self.env.client_secret
        return self.start(env_extra=extra)

    def assert_secret_kept(self, prog):
        for path in files_under(prog.box.appdata):
            with open(path, "rb") as f:
                data = f.read()
            for secret in (self.env.client_secret, self.env.client_id):
                self.assertNotIn(secret.encode(), data, path)

    def test_token_found_in_the_answer_signs_in_without_the_browser(self):
        cases = [
            ("200 page", {"/warp": {"status": 200, "body":
                                    "<a href='com.cloudflare.warp://x/auth?token={token}'>go</a>"}},
             [(443, "/warp")]),
            # https redirects are followed with the service token sent again;
            # the last redirect leaves https, so its Location is the answer.
            ("302 Location", {
                "/warp": {"status": 302, "location":
                          "https://acme.cloudflareaccess.com:8443" + self.CALLBACK},
                self.CALLBACK: {"status": 302, "location": "http://localhost/auth?token={token}"},
            }, [(443, "/warp"), (8443, self.CALLBACK)]),
            # Not followed; the Location comes before the body in what is
            # searched, so its token wins over the body's.
            ("warp link", {"/warp": {"status": 302, "location": self.WARP_LINK,
                                     "body": "token=" + self.OTHER_TEAM_TOKEN}},
             [(443, "/warp")]),
        ]
        for label, script, visited in cases:
            with self.subTest(label):
                prog = self.run_case(script)
                try:
                    self.check_signed_in_unattended(prog, visited)
                finally:
                    prog.stop()

    def check_signed_in_unattended(self, prog, visited):
        self.env.wait_enrolled(prog)
        seen = self.env.access_requests()
        self.assertEqual([(r["port"], r["method"], r["path"]) for r in seen],
                         [(port, "GET", path) for port, path in visited])
        for r in seen:
            self.assertEqual((r["client_id"], r["client_secret"]),
                             (self.env.client_id, self.env.client_secret))
        issued = [r["token"] for r in seen if r["token"]]
        self.assertEqual(len(issued), 1)
        self.assert_signed_in(prog, issued[0])
        log = prog.log()
        self.assertNotIn(HANDLER_SET, log)
        self.assertNotIn("falling back", log)
        self.assertFalse(prog.scheme_key_exists())
        self.assert_secret_kept(prog)

    def test_answer_without_token_falls_back_to_the_browser_sign_in(self):
        prog = self.run_case({"/warp": {"status": 200, "body": "<p>Access denied</p>"}})
        self.wait_log(prog, "service token sign-in failed, falling back to e-mail: "
                            "no token in the answer (HTTP 200)")
        self.assert_handler_claimed(prog)
        self.assertEqual(len(self.env.access_requests()), 1)
        self.assertEqual(self.env.reg_requests(), [])
        self.assertIs(self.env.status()["enrolled"], False)
        self.assert_secret_kept(prog)

        # The wait that follows takes a token as usual.
        token = make_token()
        status, _, _ = self.env.request("POST", "/token", body=token,
                                        headers={"Content-Type": "text/plain"})
        self.assertEqual(status, 200)
        self.assert_signed_in(prog, token)
        self.assert_handler_removed(prog)
        self.assert_secret_kept(prog)

    def test_half_a_service_token_is_not_used(self):
        prog = self.run_case({"/warp": {"status": 200, "body": "token={token}"}}, only_id=True)
        self.assert_handler_claimed(prog)
        self.assertEqual(self.env.access_requests(), [])
        log = prog.log().splitlines()
        first = [i for i, l in enumerate(log) if "first start: this computer is not signed in" in l]
        self.assertEqual(len(first), 1, log)
        self.assertIn(HANDLER_SET, log[first[0] + 1])


if __name__ == "__main__":
    unittest.main()
