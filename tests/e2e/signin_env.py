"""The sign-in's outside world, inside a network namespace.

SigninEnv makes a namespace in which the service's real names resolve to
local stand-ins and a fresh test CA is the only trusted root:

    api.cloudflareclient.com   -> 127.0.0.2:443  tests/fixtures/registration_api.py
    acme.cloudflareaccess.com  -> 127.0.0.3:443  tests/fixtures/access_host.py
                                  (and :8443, a second listener to redirect to)

and starts the real binary there (team "acme") with a Sandbox of its own per
start. Everything it made (processes, namespace, temporary folders) goes in
close(), which the context manager calls even when a test fails.

    with SigninEnv(access_script={...}) as env:
        prog = env.start_program(env_extra={...})
        env.status()                 # GET /status as a dict
        env.reg_requests()           # what the registration stand-in saw
        env.access_requests()        # what the access host saw
        prog.stop()

"""

import atexit
import base64
import json
import os
import secrets
import select
import shutil
import signal
import string
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures"))

import harness  # noqa: E402
import testca  # noqa: E402

PYTHON = "/usr/bin/python3"
TEAM = "acme"
REG_HOST = "api.cloudflareclient.com"
REG_ADDR = "127.0.0.2"
REG_CONTROL_PORT = 8080
ACCESS_HOST = TEAM + ".cloudflareaccess.com"
ACCESS_ADDR = "127.0.0.3"
ACCESS_OTHER_PORT = 8443
TEAM_ORIGIN = "https://" + ACCESS_HOST
TARGET = "10.0.0.5"
STATUS_URL = "http://127.0.0.1:45880"
HANDLER_SET = "sign-in link handler set (until signed in)"

BROWSER_DIR = os.path.join(HERE, "browser")
CHROMIUM = "/usr/bin/chromium"

# The registry stand-in's folders for the sign-in link scheme (keys are
# folders "k.<lower-case name>", values files "v.<name>").
SCHEME_KEY = ("k.software", "k.classes", "k.com.cloudflare.warp")
COMMAND_KEY = SCHEME_KEY + ("k.shell", "k.open", "k.command")


def _b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_token(iss=TEAM_ORIGIN, exp=None, lifetime=600):
    """A compact JWT as the access host issues them; only its form is real."""
    if exp is None:
        exp = int(time.time()) + lifetime
    header = _b64url(b'{"alg":"ES256","typ":"JWT"}')
    claims = {"iss": iss, "exp": exp, "sub": secrets.token_hex(8)}
    payload = _b64url(json.dumps(claims, separators=(",", ":")).encode())
    return "%s.%s.%s" % (header, payload, _b64url(secrets.token_bytes(64)))


def make_service_token():
    """A fresh Access service token of the service's shape: a 39-character
    id (32 hex digits and a fixed suffix) and a 54-character secret."""
    alnum = string.ascii_letters + string.digits
    client_id = secrets.token_hex(16) + ".access"
    secret = "secret" + "".join(secrets.choice(alnum) for _ in range(48))
    return client_id, secret


def build_dir():
    """Where test artefacts go: the build folder, never the repository."""
    folder = os.environ.get("TESSALINE_BUILD")
    if not folder and harness.BIN:
        folder = os.path.dirname(os.path.abspath(harness.BIN))
    return folder or tempfile.gettempdir()


def browser_missing():
    """Why the browser tests cannot run here, or None when they can."""
    if not os.path.exists(CHROMIUM):
        return "chromium is not installed (%s)" % CHROMIUM
    if not shutil.which("node"):
        return "node is not installed"
    if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        return "playwright-core is missing: run scripts/bootstrap (npm ci in tests/e2e/browser)"
    return None


def _read_ready_line(proc, what, timeout=30.0):
    """The one JSON line a stand-in prints once it listens."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if ready:
            line = proc.stdout.readline()
            if line:
                return json.loads(line)
            break
        if proc.poll() is not None:
            break
    err = ""
    if proc.poll() is not None:
        err = proc.stderr.read()
    raise RuntimeError("%s did not start: %s" % (what, err.strip() or "no ready line"))


class Program:
    """One start of the real binary in the namespace, with its own APPDATA."""

    def __init__(self, ns):
        self.ns = ns
        self.box = harness.Sandbox()
        self.proc = None
        # A file rather than a pipe: nobody reads while the program runs.
        self.stderr_path = os.path.join(self.box.root, "stderr.txt")

    def start(self, args=(), env_extra=None):
        argv = [harness.BIN, "-team", TEAM, "-target", TARGET, "-no-tray", "-no-browser"]
        with open(self.stderr_path, "wb") as err:
            self.proc = self.ns.popen(argv + list(args), env=self.box.env(**(env_extra or {})),
                                      stdout=subprocess.DEVNULL, stderr=err)

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    @property
    def data_dir(self):
        return self.box.data_dir

    @property
    def device_json(self):
        return os.path.join(self.box.data_dir, "device.json")

    def log(self):
        return self.box.log()

    def registry_path(self, *parts):
        return os.path.join(self.box.appdata, "tessaline-registry", "HKEY_CURRENT_USER", *parts)

    def handler_command(self):
        """The link scheme's command in the registry stand-in, or None."""
        path = self.registry_path(*COMMAND_KEY, "v.")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return f.read()

    def scheme_key_exists(self):
        return os.path.isdir(self.registry_path(*SCHEME_KEY))

    def set_foreign_handler(self, command):
        """Installs another program's handler before this one starts."""
        key = self.registry_path(*COMMAND_KEY)
        os.makedirs(key, exist_ok=True)
        with open(os.path.join(key, "v."), "w", encoding="utf-8") as f:
            f.write(command)

    def check_running(self):
        """Raises, with what the program left behind, once it has ended."""
        if self.proc.poll() is None:
            return
        raise AssertionError("the program ended with %s; standard error:\n%s\nlog:\n%s"
                             % (self.proc.returncode, self.stderr(), self.log()))

    def wait_exit(self, timeout=15):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)
        self.box.close()


# Environments still open; closed at interpreter exit too (an interrupted
# run must not leave namespaces and stand-ins behind).
_open_envs = []


@atexit.register
def _close_open_envs():
    for env in list(_open_envs):
        env.close()


class SigninEnv:
    def __init__(self, access_script=None, expect_jwt=None, service_token=None):
        # Extra arguments of the registration stand-in, and a hook that runs
        # once the namespace exists and before the stand-ins start (the tunnel
        # tests start the MASQUE service there first: its key is the peer's).
        self.reg_extra = []
        self.access_script = access_script
        self.expect_jwt = expect_jwt
        self.client_id, self.client_secret = service_token or make_service_token()
        self.ns = None
        self.programs = []
        self.root = None

    # -- life cycle ---------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        _open_envs.append(self)
        self.root = tempfile.mkdtemp(prefix="tessaline-signin-")
        ca_dir = os.path.join(self.root, "ca")
        ca = testca.TestCA(ca_dir)
        leaf = ca.issue("registration", dns=[REG_HOST], ips=[REG_ADDR])
        self.ns = harness.Netns(hosts={REG_HOST: REG_ADDR, ACCESS_HOST: ACCESS_ADDR},
                                ca_bundle=ca.cert_path)
        self.ns.add_address(REG_ADDR)
        self.ns.add_address(ACCESS_ADDR)
        self.before_fixtures()

        reg = [PYTHON, os.path.join(harness.FIXTURES, "registration_api.py"),
               "--listen", REG_ADDR, "--port", "443", "--control-port", str(REG_CONTROL_PORT),
               "--cert", leaf.chain_path, "--key", leaf.key_path]
        if self.expect_jwt:
            reg += ["--expect-jwt", self.expect_jwt]
        reg += self.reg_extra
        self.reg_proc = self.ns.popen(reg, env=self._fixture_env())
        self.reg_info = _read_ready_line(self.reg_proc, "the registration stand-in")

        access = [PYTHON, os.path.join(harness.FIXTURES, "access_host.py"), ca_dir,
                  "--listen", "%s:443" % ACCESS_ADDR,
                  "--listen", "%s:%d" % (ACCESS_ADDR, ACCESS_OTHER_PORT),
                  "--dns", ACCESS_HOST, "--iss", TEAM_ORIGIN,
                  "--client-id", self.client_id, "--client-secret", self.client_secret,
                  "--exit-on-stdin-eof"]
        if self.access_script is not None:
            access += ["--script", json.dumps(self.access_script)]
        self.access_proc = self.ns.popen(access, env=self._fixture_env(), stdin=subprocess.PIPE)
        _read_ready_line(self.access_proc, "the access host stand-in")

    def before_fixtures(self):
        pass

    def _fixture_env(self):
        return {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "PYTHONDONTWRITEBYTECODE": "1",
                "HOME": self.root}

    def close(self):
        if self in _open_envs:
            _open_envs.remove(self)
        for prog in self.programs:
            try:
                prog.stop()
            except Exception:  # noqa: BLE001 - clean-up goes on regardless
                pass
        self.programs = []
        if self.ns:
            self.ns.close()
            self.ns = None
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    # -- the program --------------------------------------------------------

    def start_program(self, args=(), env_extra=None, before=None):
        """Starts the binary; returns once its status server answers.
        before(prog) runs after the sandbox exists and before the start."""
        prog = Program(self.ns)
        self.programs.append(prog)
        if before:
            before(prog)
        prog.start(args, env_extra)
        harness.wait_for(lambda: self._answers(prog), timeout=30,
                         what="the status server of the program")
        return prog

    def _answers(self, prog):
        prog.check_running()
        status, _, _ = harness.http_request(self.ns, "GET", "/status")
        return status == 200

    def status(self):
        code, _, body = harness.http_request(self.ns, "GET", "/status")
        if code != 200:
            raise AssertionError("GET /status answered %s: %r" % (code, body))
        return json.loads(body)

    def request(self, method, path, **kw):
        return harness.http_request(self.ns, method, path, **kw)

    def wait_enrolled(self, prog, timeout=30):
        def enrolled():
            prog.check_running()
            return self.status().get("enrolled") is True
        harness.wait_for(enrolled, timeout=timeout, interval=0.2, what='"enrolled": true')

    def hand_over(self, link, timeout=60):
        """A second copy started with a sign-in link, as the browser would."""
        box = harness.Sandbox()
        try:
            return self.ns.run([harness.BIN, "--warp-url", link], env=box.env(), timeout=timeout)
        finally:
            box.close()

    # -- the stand-ins ------------------------------------------------------

    def _curl(self, argv, data=None):
        r = self.ns.run(["curl", "-sS", "--fail", "--max-time", "20"] + argv,
                        input=data)
        if r.returncode != 0:
            raise RuntimeError("curl %s: %s" % (" ".join(argv), r.stderr.strip()))
        return r.stdout

    def _reg_control(self, path, method="GET"):
        url = "http://%s:%d%s" % (REG_ADDR, REG_CONTROL_PORT, path)
        return json.loads(self._curl(["-X", method, url]))

    def reg_requests(self):
        return self._reg_control("/requests")

    def reg_devices(self):
        return self._reg_control("/devices")

    def reg_reset(self):
        self._reg_control("/reset", "POST")

    def access_requests(self):
        return json.loads(self._curl([TEAM_ORIGIN + "/_fixture/requests"]))

    def access_reset(self):
        self._curl(["-X", "POST", TEAM_ORIGIN + "/_fixture/reset"])

    def access_set_script(self, script):
        self._curl(["-X", "PUT", "--data-binary", "@-", TEAM_ORIGIN + "/_fixture/script"],
                   data=json.dumps(script))

    # -- the browser --------------------------------------------------------

    def browser(self, steps, timeout=120):
        """Runs a job of browser/status_page.js in headless Chromium inside the
        namespace; returns its parsed JSON result."""
        job = {"base": STATUS_URL, "chromium": CHROMIUM, "steps": steps}
        home = tempfile.mkdtemp(prefix="tessaline-chromium-home-")
        try:
            r = self.ns.run([shutil.which("node"), os.path.join(BROWSER_DIR, "status_page.js")],
                            input=json.dumps(job), timeout=timeout,
                            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home,
                                 "TMPDIR": home},
                            cwd=BROWSER_DIR)
        finally:
            shutil.rmtree(home, ignore_errors=True)
        try:
            return json.loads(r.stdout)
        except ValueError:
            raise AssertionError("the browser script failed (exit %s): %s%s"
                                 % (r.returncode, r.stdout, r.stderr)) from None
