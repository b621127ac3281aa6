"""Hosts of our own for network fault tests: network namespaces joined by veth
pairs on a bridge that lives in a namespace of its own, with addresses in
10.250.0.0/16 that exist only inside them. Nothing is added to the namespace
the test runs in, so nothing can route outside.

A Lab names everything after the process id, removes every namespace it made
in close() (also after a failure), and first removes what an earlier run that
was killed left behind. Sockets of a host are made from the calling thread by
entering the host's namespace for the moment of their creation; a socket keeps
its namespace after that, so one process can play many hosts at once.

Used by the fault test and the UDP burst measurement; standard library only.
"""
import contextlib
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

PREFIX = "msnt"
CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1

_libc = ctypes.CDLL(None, use_errno=True)
_home_ns = os.open("/proc/self/ns/net", os.O_RDONLY)


class Unavailable(Exception):
    """The machine cannot make namespaces here (not root, no ip, no netns)."""


def check_available():
    if os.geteuid() != 0:
        raise Unavailable("needs root to make network namespaces")
    if not shutil.which("ip"):
        raise Unavailable("the ip command (iproute2) is missing")
    probe = f"{PREFIX}{os.getpid()}-probe"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        raise Unavailable("cannot make a network namespace: " + made.stderr.strip())
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)


def nft_available():
    return shutil.which("nft") is not None


def remove_leftovers():
    """Namespaces of earlier runs whose process is gone."""
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in listed.splitlines():
        m = re.match(rf"({PREFIX}(\d+)-\S+)", line)
        if m and not os.path.exists(f"/proc/{m.group(2)}"):
            subprocess.run(["ip", "netns", "del", m.group(1)], capture_output=True)


@contextlib.contextmanager
def inside(ns):
    """Runs the block with the calling thread in namespace `ns`."""
    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + ns)
        try:
            yield
        finally:
            if _libc.setns(_home_ns, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(fd)


def _die_with_parent():
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Host:
    def __init__(self, lab, role, ns, address):
        self.lab, self.role, self.ns, self.address = lab, role, ns, address

    def connect(self, address, port, timeout=5.0):
        with inside(self.ns):
            return socket.create_connection((address, port), timeout=timeout)

    def udp(self, port=0):
        with inside(self.ns):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("0.0.0.0", port))
            return s

    def run(self, *argv, input=None):
        return self.lab.run("ip", "netns", "exec", self.ns, *argv, input=input)

    def snmp(self, section, field):
        """A counter of /proc/net/snmp as this host sees it."""
        text = self.run("cat", "/proc/net/snmp")
        rows = [line.split() for line in text.splitlines() if line.startswith(section + ":")]
        return int(rows[1][rows[0].index(field)])


class Lab:
    """One bridge, `switch`, in namespace <prefix>-sw; hosts hang on it."""

    def __init__(self):
        self.prefix = f"{PREFIX}{os.getpid()}"
        self.namespaces = []
        self.processes = []
        self.lossy_ports = []
        remove_leftovers()
        self.switch = self._namespace("sw")
        self.run("ip", "-n", self.switch, "link", "add", "br0", "type", "bridge")
        self.run("ip", "-n", self.switch, "link", "set", "br0", "up")

    def run(self, *argv, input=None):
        done = subprocess.run(argv, capture_output=True, text=True, input=input, timeout=30)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)}: {done.stderr.strip()}")
        return done.stdout

    def _namespace(self, role):
        ns = f"{self.prefix}-{role}"
        self.run("ip", "netns", "add", ns)
        self.namespaces.append(ns)
        self.run("ip", "-n", ns, "link", "set", "lo", "up")
        return ns

    def _plug(self, ns, role, into_ns, bridge, address, gateway):
        port = "v" + role
        self.run("ip", "-n", into_ns, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
        self.run("ip", "-n", into_ns, "link", "set", port, "master", bridge, "up")
        self.run("ip", "-n", ns, "addr", "add", address + "/24", "dev", "eth0")
        self.run("ip", "-n", ns, "link", "set", "eth0", "up")
        if gateway:
            self.run("ip", "-n", ns, "route", "add", "default", "via", gateway)

    def add_host(self, role, address):
        """A host on the switch with `address` in 10.250.0.0/24."""
        ns = self._namespace(role)
        self._plug(ns, role, self.switch, "br0", address, None)
        return Host(self, role, ns, address)

    def add_nat(self, role, outside, inner_roles):
        """A router on the switch (address `outside`) that masquerades a LAN
        10.250.1.0/24 of its own; returns the hosts behind it."""
        router = self.add_host(role, outside)
        self.run("ip", "-n", router.ns, "link", "add", "br1", "type", "bridge")
        self.run("ip", "-n", router.ns, "addr", "add", "10.250.1.1/24", "dev", "br1")
        self.run("ip", "-n", router.ns, "link", "set", "br1", "up")
        router.run("sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward")
        router.run("nft", "-f", "-", input=(
            "table ip nat {\n chain post {\n  type nat hook postrouting priority 100; policy accept;\n"
            '  oifname "eth0" masquerade\n }\n}\n'))
        hosts = []
        for i, inner in enumerate(inner_roles):
            ns = self._namespace(inner)
            address = f"10.250.1.{i + 2}"
            self._plug(ns, inner, router.ns, "br1", address, "10.250.1.1")
            hosts.append(Host(self, inner, ns, address))
        return hosts

    def cut(self, host):
        """Silent: the switch stops carrying the host's frames; no side sends a FIN or RST."""
        self.run("ip", "-n", self.switch, "link", "set", "v" + host.role, "down")

    def restore(self, host):
        self.run("ip", "-n", self.switch, "link", "set", "v" + host.role, "up")

    def limit(self, host, rate, latency_ms=400):
        """The switch sends to the host at most `rate` (a tc rate: "256kbit"),
        holding up to `latency_ms` of it queued, as a slow link does."""
        self.run("ip", "netns", "exec", self.switch, "tc", "qdisc", "replace", "dev", "v" + host.role, "root",
                 "tbf", "rate", rate, "burst", "16kb", "latency", f"{latency_ms}ms")

    def unlimit(self, host):
        self.run("ip", "netns", "exec", self.switch, "tc", "qdisc", "del", "dev", "v" + host.role, "root")

    def lossy(self, host, percent):
        """The switch drops `percent` of the frames to and from the host."""
        self.lossy_ports.append((host.role, percent))
        rules = "".join(
            f'  iifname "v{role}" numgen random mod 100 < {p} drop\n'
            f'  oifname "v{role}" numgen random mod 100 < {p} drop\n'
            for role, p in self.lossy_ports)
        self.run("ip", "netns", "exec", self.switch, "nft", "-f", "-", input=(
            "table bridge loss\nflush table bridge loss\n"
            "table bridge loss {\n chain transit {\n  type filter hook forward priority 0; policy accept;\n"
            + rules + " }\n}\n"))

    def start(self, host, argv):
        """A program inside the host, killed should this process die first."""
        p = subprocess.Popen(["ip", "netns", "exec", host.ns, *argv], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, preexec_fn=_die_with_parent)
        self.processes.append(p)
        return p

    def close(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.namespaces.clear()


class Console:
    """A program's output lines, read as they come, each with its arrival time."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        self.err = []
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(process.stdout, self.lines), daemon=True),
                        threading.Thread(target=self._read, args=(process.stderr, self.err), daemon=True)]
        for t in self.readers:
            t.start()

    def _read(self, stream, into):
        for line in stream:
            with self.changed:
                into.append((time.monotonic(), line.rstrip("\n")))
                self.changed.notify_all()

    def wait_for(self, text, timeout):
        """Arrival time of the first line containing `text`; None after the time-out."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for at, line in self.lines:
                    if text in line:
                        return at
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.changed.wait(left)

    def finish(self, timeout=10):
        for t in self.readers:
            t.join(timeout)
        return [line for _, line in self.lines], [line for _, line in self.err]
