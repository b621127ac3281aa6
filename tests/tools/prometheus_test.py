#!/usr/bin/env python3
"""The metrics against the real tools: the alert rules pass `promtool check
rules` and their unit tests, a real matchserver's exposition passes `promtool
check metrics`, every metric the dashboard plots is exposed, and a real
Prometheus server on 127.0.0.1 scrapes the server and returns
`matchserver_players` through its query API. Everything is bounded in time and
cleaned up; nothing leaves loopback.

Usage: prometheus_test.py MATCHSERVER_BINARY REPOSITORY_ROOT
Exit 77 (skipped) where promtool or prometheus is missing, unless CI is set.
"""
import json
import os
import pathlib
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from free_port import held_port  # noqa: E402
from session import Conn, hello  # noqa: E402

DEADLINE_S = 60


def fail(what):
    print(f"FAIL: {what}")
    sys.exit(1)


def fetch(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def wait_for(what, probe, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            value = probe()
            if value:
                return value
        except OSError:
            pass
        time.sleep(0.2)
    fail(f"{what} within {seconds} s")


def check_rules(root):
    rules = root / "deploy/prometheus/matchserver-alerts.yml"
    subprocess.run(["promtool", "check", "rules", str(rules)], check=True, timeout=30)
    subprocess.run(["promtool", "test", "rules", str(HERE / "prometheus_alerts_test.yml")], check=True, timeout=30)


def check_exposition(text):
    r = subprocess.run(["promtool", "check", "metrics"], input=text, text=True, capture_output=True, timeout=30)
    if r.returncode != 0:
        fail(f"promtool check metrics:\n{r.stdout}{r.stderr}")


def check_dashboard(root, text):
    exposed = set(re.findall(r"^([a-zA-Z_:][a-zA-Z0-9_:]*?)(?:_bucket|_sum|_count)?(?:\{| )", text, re.M))
    exposed |= set(re.findall(r"^# TYPE (\S+)", text, re.M)) | {"up"}
    dashboard = json.loads((root / "deploy/prometheus/matchserver-dashboard.json").read_text())
    for panel in dashboard["panels"]:
        for target in panel["targets"]:
            for name in re.findall(r"\b((?:matchserver|process)_[a-z_]+|up)\b", target["expr"]):
                base = re.sub(r"_bucket$", "", name)
                if base not in exposed:
                    fail(f"dashboard panel '{panel['title']}' plots {name}, which the server does not expose")


def query_players(prom_port):
    url = f"http://127.0.0.1:{prom_port}/api/v1/query?query=matchserver_players"
    result = json.loads(fetch(url))["data"]["result"]
    return result[0]["value"][1] if result else None


def main():
    binary, root = sys.argv[1], pathlib.Path(sys.argv[2])
    missing = [t for t in ("promtool", "prometheus") if not shutil.which(t)]
    if missing:
        print(f"SKIPPED: {' and '.join(missing)} not found (apt-get install prometheus)")
        sys.exit(1 if os.environ.get("CI") else 77)

    check_rules(root)
    work = pathlib.Path(tempfile.mkdtemp(prefix="matchserver-prometheus-"))
    children = []
    # Held together, so the three differ; their claims last until the end.
    held = [held_port() for _ in range(3)]
    game, metrics, prom = (h.number for h in held)
    for h in held:
        h.hand_over()
    try:
        server = subprocess.Popen([binary, "--port", str(game), "--quiet", "--metrics", f"127.0.0.1:{metrics}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(server)
        wait_for("the metrics listener", lambda: fetch(f"http://127.0.0.1:{metrics}/metrics"), 10)

        player = Conn(game)
        hello(player, 1, 0x5151, "scraped", 0)
        text = wait_for("matchserver_players 1 in the exposition",
                        lambda: (lambda t: t if "\nmatchserver_players 1\n" in t else None)(
                            fetch(f"http://127.0.0.1:{metrics}/metrics")), 10)
        check_exposition(text)
        check_dashboard(root, text)

        (work / "prometheus.yml").write_text(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - {root / "deploy/prometheus/matchserver-alerts.yml"}
scrape_configs:
  - job_name: matchserver
    static_configs:
      - targets: ["127.0.0.1:{metrics}"]
""")
        prometheus = subprocess.Popen(
            ["prometheus", f"--config.file={work / 'prometheus.yml'}", f"--storage.tsdb.path={work / 'data'}",
             f"--web.listen-address=127.0.0.1:{prom}", "--storage.tsdb.retention.time=1h"],
            stdout=subprocess.DEVNULL, stderr=open(work / "prometheus.log", "w"))
        children.append(prometheus)
        value = wait_for("matchserver_players from the query API", lambda: query_players(prom), 40)
        if value != "1":
            fail(f"matchserver_players read back as {value}, not 1")
        print(f"prometheus on 127.0.0.1:{prom} scraped matchserver_players = {value}")
        player.sock.close()
    finally:
        for child in reversed(children):
            child.terminate()
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
