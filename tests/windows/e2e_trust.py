"""Whose certificates the program trusts, seen from outside: the sign-in
world of tests/e2e with the test CA taken out of the system's trust store.
The tunnel tests pass only if the program trusts the stand-ins; this one
fails if it trusts them without the CA in the store (a build that checks
no certificate, or one that brings roots of its own).

Run by tests/windows/run-exe-tunnel for the exe; binary-agnostic like the
rest of tests/e2e (TESSALINE_BIN).
"""

import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import harness  # noqa: E402
import signin_env  # noqa: E402
import testca  # noqa: E402  (tests/fixtures, on the path through signin_env)


class UntrustedStandIns(unittest.TestCase):
    def test_sign_in_is_refused_when_the_ca_is_not_in_the_store(self):
        harness.require_root(self)
        env = signin_env.SigninEnv()
        env.__enter__()
        self.addCleanup(env.close)
        # Another CA in the namespace's /etc/ssl; the stand-ins keep their
        # certificates from the first one.
        other = testca.TestCA(os.path.join(env.root, "other-ca"))
        shutil.copy(other.cert_path,
                    os.path.join(env.ns.etc, "ssl", "certs", "ca-certificates.crt"))
        prog = env.start_program()
        code, _, body = env.request("POST", "/token", body=signin_env.make_token(),
                                    headers={"Content-Type": "text/plain"})
        self.assertEqual(code, 200, body)
        status = harness.wait_for(
            lambda: env.status().get("enrollError") and env.status(), timeout=60,
            what="the sign-in to fail (log:\n%s)" % prog.log())
        self.assertFalse(status["enrolled"])
        self.assertRegex(status["enrollError"].lower(), "certificate|issuer|trust", status)
        self.assertFalse(os.path.exists(prog.device_json))
        # Refused in the handshake: the registration stand-in saw no request.
        self.assertEqual(env.reg_requests(), [])


if __name__ == "__main__":
    unittest.main()
