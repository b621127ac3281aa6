"""The real matchserver as a child process for tests written in Python: started
on a free port of the test range, ready once it prints its listening line,
stopped with SIGINT (SIGKILL if it does not end). Every wait is bounded.

    with running_server("/path/to/matchserver") as server:
        ... connect to 127.0.0.1:server.port ...
"""
import contextlib
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from free_port import free_port  # noqa: E402

START_TIMEOUT = 10.0
STOP_TIMEOUT = 10.0


class server_process:
    def __init__(self, binary):
        self.binary = binary
        self.port = 0
        self.proc = None
        self.lines = []
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)

    def start(self):
        """Starts the server; a port taken between the pick and the bind is retried."""
        for _ in range(3):
            self.port = free_port()
            self.proc = subprocess.Popen([self.binary, "--port", str(self.port)], stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()
            if self.wait_line("listening on TCP and UDP port %d" % self.port, START_TIMEOUT):
                return self
            self._kill()
        raise RuntimeError("matchserver did not start:\n" + "\n".join(self.lines))

    def _read(self, proc):
        for raw in proc.stdout:
            with self._changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def wait_line(self, text, timeout):
        """True once a console line containing `text` was printed."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not any(text in line for line in self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return any(text in line for line in self.lines)
                self._changed.wait(min(left, 0.1))
            return True

    def _kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(STOP_TIMEOUT)

    def stop(self):
        """Stops the server with SIGINT; its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(2)
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self._kill()
        return self.proc.returncode


@contextlib.contextmanager
def running_server(binary):
    server = server_process(binary).start()
    try:
        yield server
    finally:
        server.stop()
