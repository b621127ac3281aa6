"""Headless Chromium driven over its DevTools protocol, standard library only.

The browser talks over a pair of pipes (--remote-debugging-pipe: commands in
on its descriptor 3, replies and events out on 4, each message JSON ended by a
NUL byte), so no port is opened and no WebSocket client is needed. Each
Browser has a fresh profile folder that close() removes; every wait is
bounded.

    with Browser.start() as browser:
        page = browser.new_page(1280, 900)
        page.navigate("http://127.0.0.1:PORT/")
        page.evaluate("document.title")

The browser is CHROMIUM (a path or a name on PATH) when set, else the first
of chromium, chromium-browser on PATH.
"""
import base64
import fcntl
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

COMMAND_TIMEOUT = 30.0
FLAGS = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-default-browser-check", "--disable-extensions",
    "--remote-debugging-pipe", "about:blank",
]


class Missing(Exception):
    """No browser to run."""


def find_chromium():
    wanted = os.environ.get("CHROMIUM")
    names = [wanted] if wanted else ["chromium", "chromium-browser"]
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    raise Missing(f"{wanted} not found" if wanted else
                  "chromium not found on PATH (apt-get install chromium, or set CHROMIUM)")


class Browser:
    def __init__(self, process, commands, replies, profile):
        self.process, self.commands, self.replies, self.profile = process, commands, replies, profile
        self.next_id = 0
        self.lock = threading.Condition()
        self.results = {}
        self.events = []  # (session id, method, params)
        self.closed = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    @classmethod
    def start(cls, prefix=()):
        """`prefix` runs the browser through another program (ip netns exec NS)."""
        binary = find_chromium()
        profile = tempfile.mkdtemp(prefix="matchserver-chromium-")
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()

        def as_pipe_fds():
            # Moved out of the way first: either pipe end may itself be 3 or 4.
            high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_browser_r, from_browser_w)]
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        argv = [*prefix, binary, f"--user-data-dir={profile}"] + FLAGS
        if os.geteuid() == 0:
            argv.insert(len(prefix) + 1, "--no-sandbox")  # the sandbox refuses to run as root
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, pass_fds=(3, 4), preexec_fn=as_pipe_fds)
        os.close(to_browser_r)
        os.close(from_browser_w)
        threading.Thread(target=lambda: process.stderr.read(), daemon=True).start()
        return cls(process, os.fdopen(to_browser_w, "wb", buffering=0), os.fdopen(from_browser_r, "rb"), profile)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _read(self):
        buffer = b""
        while True:
            chunk = self.replies.read1(65536)
            if not chunk:
                break
            buffer += chunk
            while b"\0" in buffer:
                raw, buffer = buffer.split(b"\0", 1)
                message = json.loads(raw)
                with self.lock:
                    if "id" in message:
                        self.results[message["id"]] = message
                    else:
                        self.events.append((message.get("sessionId"), message["method"], message.get("params", {})))
                    self.lock.notify_all()
        with self.lock:
            self.closed = True
            self.lock.notify_all()

    def send(self, method, params=None, session=None, timeout=COMMAND_TIMEOUT):
        with self.lock:
            self.next_id += 1
            ident = self.next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self.commands.write(json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        with self.lock:
            while ident not in self.results:
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise TimeoutError(f"no answer to {method} within {timeout:.0f} s")
                self.lock.wait(left)
            reply = self.results.pop(ident)
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply.get("result", {})

    def wait_event(self, session, method, timeout):
        """The parameters of the first event `method` of the session not yet taken."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for i, (s, m, params) in enumerate(self.events):
                    if s == session and m == method:
                        del self.events[i]
                        return params
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise TimeoutError(f"no {method} within {timeout:.0f} s")
                self.lock.wait(left)

    def events_of(self, session, methods):
        with self.lock:
            return [(m, p) for s, m, p in self.events if s == session and m in methods]

    def new_page(self, width, height):
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        for domain in ("Page", "Runtime", "Log", "Network"):
            page.send(f"{domain}.enable")
        page.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        return page

    def close(self):
        try:
            if self.process.poll() is None and not self.closed:
                self.send("Browser.close", timeout=5)
        except (TimeoutError, RuntimeError, OSError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
        for stream in (self.commands, self.replies):
            try:
                stream.close()
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    """One tab, through its flat session."""

    PROBLEMS = ("Runtime.exceptionThrown", "Runtime.consoleAPICalled", "Log.entryAdded")

    def __init__(self, browser, session):
        self.browser, self.session = browser, session

    def send(self, method, params=None, timeout=COMMAND_TIMEOUT):
        return self.browser.send(method, params, self.session, timeout)

    def navigate(self, url, timeout=COMMAND_TIMEOUT):
        self.send("Page.navigate", {"url": url})
        self.browser.wait_event(self.session, "Page.loadEventFired", timeout)

    def evaluate(self, expression):
        """The value of a JavaScript expression (JSON-serialisable), awaited if it is a promise."""
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout, what):
        """Polls until the expression is truthy; its value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(f"{what}: not within {timeout:.0f} s")
            time.sleep(0.2)

    def problems(self):
        """Exceptions, console errors and error log entries (a refused policy, a failed load) so far."""
        found = []
        for method, params in self.browser.events_of(self.session, self.PROBLEMS):
            if method == "Runtime.exceptionThrown":
                found.append("exception: " + json.dumps(params.get("exceptionDetails", {}))[:400])
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                found.append("console." + params["type"] + ": " + json.dumps(params.get("args", []))[:400])
            elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
                entry = params["entry"]
                found.append(f"log ({entry.get('source')}): {entry.get('text')} {entry.get('url', '')}")
        return found

    def requests(self):
        """(method, url) of every request the page made."""
        return [(p["request"]["method"], p["request"]["url"])
                for _, p in self.browser.events_of(self.session, ("Network.requestWillBeSent",))]

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path
