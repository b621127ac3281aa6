"""The real matchserver as a child process for tests written in Python: started
on a held port of the test range (free_port.py; the claim is kept until the
server is stopped), ready once it prints its listening line, stopped with
SIGINT (SIGKILL if it does not end). Every wait is bounded.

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
from free_port import held_port  # noqa: E402

START_TIMEOUT = 10.0
STOP_TIMEOUT = 10.0


class server_process:
    def __init__(self, binary):
        self.binary = binary
        self.port = 0
        self.held = None
        self.proc = None
        self.lines = []
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)

    def start(self):
        """Starts the server. Where the test range overlaps the kernel's
        ephemeral ports, the kernel can give the port to some socket between
        the hand-over and the server's bind; then it starts on another port."""
        for _ in range(3):
            self._release()
            self.held = held_port()
            self.port = self.held.number
            self.held.hand_over()
            self.lines = []
            self.proc = subprocess.Popen([self.binary, "--port", str(self.port)], stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            reader = threading.Thread(target=self._read, args=(self.proc, self.lines), daemon=True)
            reader.start()
            if self.wait_line("listening on TCP and UDP port %d" % self.port, START_TIMEOUT):
                return self
            self._kill()
            reader.join(STOP_TIMEOUT)  # every line read before they are looked at
            if not any("cannot listen" in line for line in self.lines):
                break
            print("port %d was taken before the server bound it; trying another" % self.port, file=sys.stderr)
        self._release()
        raise RuntimeError("matchserver did not start:\n" + "\n".join(self.lines))

    def _read(self, proc, lines):
        for raw in proc.stdout:
            with self._changed:
                lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                self._changed.notify_all()
        proc.stdout.close()  # at its end: the pipe of a restarted server is not left open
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

    def _release(self):
        if self.held is not None:
            self.held.close()
            self.held = None

    def _kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(STOP_TIMEOUT)

    def restart(self):
        """Stops the server with SIGINT and starts a new one on the same port,
        whose claim is kept meanwhile: everything the server held is gone."""
        if self.proc.poll() is None:
            self.proc.send_signal(2)
            self.proc.wait(STOP_TIMEOUT)
        self.lines = []
        self.proc = subprocess.Popen([self.binary, "--port", str(self.port)], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        threading.Thread(target=self._read, args=(self.proc, self.lines), daemon=True).start()
        if not self.wait_line("listening on TCP and UDP port %d" % self.port, START_TIMEOUT):
            raise RuntimeError("matchserver did not start again:\n" + "\n".join(self.lines))
        return self

    def stop(self):
        """Stops the server with SIGINT; its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(2)
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self._kill()
        self._release()
        return self.proc.returncode


@contextlib.contextmanager
def running_server(binary):
    server = server_process(binary).start()
    try:
        yield server
    finally:
        server.stop()
