"""A link of known delay for the network lab: every frame between a host and
the lab's switch passes through this process, which holds it for a fixed time
each way. The delay is made here in user space because a kernel need not have
netem: the host's eth0 and its port on the switch's bridge are TAP devices,
and a thread copies frames from one to the other once they are due. Standard
library only.

    line = add_delayed_host(lab, "far", "10.250.0.71", delay_ms=50)
    ... line.host is a lab Host; round trips through it take 2 x 50 ms more ...
    line.close()   # before lab.close()
"""
import collections
import fcntl
import os
import select
import struct
import threading
import time

import lab as lablib

TUNSETIFF = 0x400454CA
IFF_TAP = 0x0002
IFF_NO_PI = 0x1000
FRAME_MAX = 65536


class Unavailable(Exception):
    """No TAP devices here."""


def check_available():
    if not os.path.exists("/dev/net/tun"):
        raise Unavailable("/dev/net/tun is missing: no TAP devices for a delayed link")


def open_tap(ns, name):
    """A TAP device `name` made in namespace `ns` (its namespace is the opener's)."""
    with lablib.inside(ns):
        fd = os.open("/dev/net/tun", os.O_RDWR)
        try:
            fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TAP | IFF_NO_PI))
        except OSError:
            os.close(fd)
            raise
    return fd


class DelayLine:
    def __init__(self, host, switch_fd, host_fd, delay_s):
        self.host, self.delay_s = host, delay_s
        self.other = {switch_fd: host_fd, host_fd: switch_fd}
        self.waiting = {switch_fd: collections.deque(), host_fd: collections.deque()}  # to write to that fd
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _write_due(self, now):
        """Writes what is due; the time until the next frame is."""
        wait = 0.05
        for fd, frames in self.waiting.items():
            while frames and frames[0][0] <= now:
                try:
                    os.write(fd, frames.popleft()[1])
                except OSError:
                    pass  # the device went down: the frame is lost, as on a wire
            if frames:
                wait = min(wait, frames[0][0] - now)
        return max(0.0, wait)

    def _run(self):
        while not self.stopped.is_set():
            wait = self._write_due(time.monotonic())
            ready, _, _ = select.select(list(self.other), [], [], wait)
            for fd in ready:
                try:
                    frame = os.read(fd, FRAME_MAX)
                except OSError:
                    continue
                self.waiting[self.other[fd]].append((time.monotonic() + self.delay_s, frame))

    def close(self):
        self.stopped.set()
        self.thread.join(5)
        for fd in self.other:
            os.close(fd)


def add_delayed_host(lab, role, address, delay_ms):
    """A host on the lab's switch, `address` in 10.250.0.0/24, behind a link
    that holds each frame `delay_ms` in each direction."""
    ns = lab._namespace(role)
    port = "v" + role
    switch_fd = open_tap(lab.switch, port)
    host_fd = open_tap(ns, "eth0")
    lab.run("ip", "-n", lab.switch, "link", "set", port, "master", "br0", "up")
    lab.run("ip", "-n", ns, "addr", "add", address + "/24", "dev", "eth0")
    lab.run("ip", "-n", ns, "link", "set", "eth0", "up")
    return DelayLine(lablib.Host(lab, role, ns, address), switch_fd, host_fd, delay_ms / 1000.0)
