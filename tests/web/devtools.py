"""A minimal client of Chromium's DevTools protocol, on the standard library.

Chromium runs headless with --remote-debugging-pipe: it reads commands from
file descriptor 3 and writes answers and events to file descriptor 4, each
message one JSON text ended by a NUL byte.  Every wait has a deadline and
fails with the thing it was waiting for.
"""
import fcntl
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time


class DevToolsError(Exception):
    pass


class Browser:
    def __init__(self, chromium, width=1400, height=900):
        self.profile = tempfile.mkdtemp(prefix="zek-web-test-")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        # Chromium's ends move above 9, so that putting them on 3 and 4
        # never overwrites the other one.
        to_browser_r, from_browser_w = (self._above_nine(fd) for fd in (to_browser_r, from_browser_w))
        args = [
            "--headless=new", "--remote-debugging-pipe", f"--user-data-dir={self.profile}",
            "--no-first-run", "--no-default-browser-check", "--disable-extensions",
            "--disable-background-networking", "--disable-sync", "--disable-gpu",
            "--mute-audio", "--hide-scrollbars", f"--window-size={width},{height}",
        ]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium's sandbox refuses to start as root
        # A small Python step puts the two pipe ends on descriptors 3 and 4,
        # closes the originals and becomes Chromium.
        step = ("import os, sys; r, w = int(sys.argv[1]), int(sys.argv[2]); os.dup2(r, 3); os.dup2(w, 4); "
                "os.close(r); os.close(w); os.execvp(sys.argv[3], sys.argv[3:])")
        # Chromium's messages go to a file: a pipe nobody reads would fill
        # and stop it.
        self._log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [sys.executable, "-c", step, str(to_browser_r), str(from_browser_w), chromium, *args, "about:blank"],
            pass_fds=(to_browser_r, from_browser_w),
            stdout=subprocess.DEVNULL, stderr=self._log)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next_id = 0
        self.events = []  # every event received, in order: (session, method, params)

    @staticmethod
    def _above_nine(fd):
        moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(fd)
        return moved

    # -- messages ------------------------------------------------------------

    def _read_message(self, deadline, what):
        while True:
            end = self._buffer.find(b"\0")
            if end >= 0:
                message, self._buffer = self._buffer[:end], self._buffer[end + 1:]
                return json.loads(message)
            left = deadline - time.monotonic()
            if left <= 0:
                raise DevToolsError(f"timed out waiting for {what}")
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if not ready:
                continue
            chunk = os.read(self._from_browser, 1 << 20)
            if not chunk:
                self._log.seek(0)
                log = self._log.read().decode(errors="replace")[-2000:]
                raise DevToolsError(f"Chromium closed the pipe while waiting for {what}\n{log}")
            self._buffer += chunk

    def send(self, method, params=None, session=None, timeout=30):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self._to_browser, data):]
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read_message(deadline, method)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise DevToolsError(f"{method}: {reply['error'].get('message')}")
                return reply.get("result", {})
            if "method" in reply:
                self.events.append((reply.get("sessionId"), reply["method"], reply.get("params", {})))

    def wait_event(self, method, session, timeout):
        """The first event `method` of `session` not yet taken."""
        deadline = time.monotonic() + timeout
        while True:
            for i, (s, m, params) in enumerate(self.events):
                if s == session and m == method and not params.get("_taken"):
                    params["_taken"] = True
                    return params
            reply = self._read_message(deadline, method)
            if "method" in reply:
                self.events.append((reply.get("sessionId"), reply["method"], reply.get("params", {})))

    # -- pages ---------------------------------------------------------------

    def open(self, url, timeout=30):
        """A new tab showing `url`, loaded; returns its Page."""
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session, target)
        self.send("Page.enable", session=session)
        self.send("Runtime.enable", session=session)
        page.navigate(url, timeout)
        return page

    def close(self):
        try:
            if self.process.poll() is None:
                self.send("Browser.close", timeout=5)
                self.process.wait(timeout=10)
        except (DevToolsError, OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        finally:
            os.close(self._to_browser)
            os.close(self._from_browser)
            self._log.close()
            shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    def __init__(self, browser, session, target):
        self.browser = browser
        self.session = session
        self.target = target

    def send(self, method, params=None, timeout=30):
        return self.browser.send(method, params, self.session, timeout)

    def navigate(self, url, timeout=30):
        result = self.send("Page.navigate", {"url": url}, timeout)
        if result.get("errorText"):
            raise DevToolsError(f"cannot open {url}: {result['errorText']}")
        self.browser.wait_event("Page.loadEventFired", self.session, timeout)

    def evaluate(self, expression, timeout=60):
        """The value of `expression` (awaited when it is a promise)."""
        result = self.send("Runtime.evaluate", {
            "expression": expression, "awaitPromise": True, "returnByValue": True,
            "timeout": int(timeout * 1000)}, timeout + 5)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise DevToolsError(f"the page threw: {text}\n  while evaluating: {expression[:200]}")
        return result["result"].get("value")

    def errors(self):
        """Uncaught exceptions and console errors this page reported."""
        found = []
        for session, method, params in self.browser.events:
            if session != self.session:
                continue
            if method == "Runtime.exceptionThrown":
                d = params["exceptionDetails"]
                found.append(d.get("exception", {}).get("description") or d.get("text"))
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                found.append(" ".join(str(a.get("value", a.get("description"))) for a in params.get("args", [])))
        return found

    def screenshot(self, path):
        import base64
        data = self.send("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
