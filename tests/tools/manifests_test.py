#!/usr/bin/env python3
"""Parses every deployment manifest (deploy/**/*.yaml and the yaml blocks of the
guides) and checks the settings the server depends on: one port for TCP and
UDP, health through `matchctl health` (the metrics listener's probes, which
write nothing to the server's log), a non-root user, the room capacity.

Usage: manifests_test.py REPOSITORY_ROOT
"""
import pathlib
import re
import sys

try:
    import yaml
except ImportError:
    import os
    print("SKIPPED: python3-yaml not found")
    sys.exit(1 if os.environ.get("CI") else 77)

PORT = 7788
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def load_documents(root):
    """(source name, document) for every YAML document found."""
    docs = []
    for path in sorted((root / "deploy").rglob("*.y*ml")):
        if "prometheus" in path.parts:  # alert rules, checked by promtool
            continue
        try:
            docs += [(str(path.relative_to(root)), d) for d in yaml.safe_load_all(path.read_text()) if d]
        except yaml.YAMLError as e:
            failures.append(f"{path.relative_to(root)} does not parse: {e}")
    for guide in sorted((root / "deploy").glob("*.md")):
        blocks = re.findall(r"```yaml\n(.*?)```", guide.read_text(), re.S)
        for i, block in enumerate(blocks, 1):
            try:
                docs += [(f"{guide.name} block {i}", d) for d in yaml.safe_load_all(block) if d]
            except yaml.YAMLError as e:
                failures.append(f"{guide.name} yaml block {i} does not parse: {e}")
    return docs


METRICS = "127.0.0.1:9188"


def uses_matchctl_health(probe, ready):
    """matchctl health against the pod's own metrics listener; --ready for readiness."""
    command = (probe or {}).get("exec", {}).get("command", [])
    return (bool(command) and command[0] == "matchctl" and "health" in command and "status" not in command
            and METRICS in command and ("--ready" in command) == ready)


def serves_metrics(container):
    args = container.get("args", [])
    return any(a == "--metrics" and i + 1 < len(args) and args[i + 1] == METRICS for i, a in enumerate(args))


# Kubernetes keeps every object's desired state under one fixed key.
def desired(obj):
    return obj["spec"]


def check_fleet(name, doc):
    gs = desired(desired(doc)["template"])
    ports = gs.get("ports", [])
    check(any(p.get("containerPort") == PORT and p.get("protocol") == "TCPUDP" for p in ports),
          f"{name}: Fleet needs container port {PORT} with protocol TCPUDP")
    rooms = gs.get("counters", {}).get("rooms")
    if "block" not in name or rooms is not None:
        check(rooms is not None and rooms.get("capacity") == 256, f"{name}: Fleet needs a rooms counter of 256")
    containers = desired(gs["template"])["containers"]
    names = [c["name"] for c in containers]
    check("matchserver" in names, f"{name}: no matchserver container")
    if "block" not in name:
        sidecar = [c for c in containers if c["name"] != "matchserver"]
        script = " ".join(" ".join(c.get("command", []) + c.get("args", [])) for c in sidecar)
        check("matchctl health" in script and "status" not in script.replace("/status", "")
              and "/health" in script and "/ready" in script,
              f"{name}: the sidecar must report Ready and Health from matchctl health, never a hello")
        server = [c for c in containers if c["name"] == "matchserver"]
        check(server and serves_metrics(server[0]), f"{name}: the server must serve metrics on {METRICS}")


def check_pod_template(name, pod):
    for c in pod["containers"]:
        if c["name"] != "matchserver":
            continue
        protos = {p.get("protocol", "TCP") for p in c.get("ports", []) if p.get("containerPort") == PORT}
        check(protos == {"TCP", "UDP"}, f"{name}: container port {PORT} must be open for TCP and UDP")
        check(uses_matchctl_health(c.get("readinessProbe"), True), f"{name}: readiness must run matchctl health --ready")
        check(uses_matchctl_health(c.get("livenessProbe"), False), f"{name}: liveness must run matchctl health")
        check(serves_metrics(c), f"{name}: the server must serve metrics on {METRICS} for the probes")
    check(pod.get("securityContext", {}).get("runAsNonRoot") is True, f"{name}: pods must run as non-root")


def check_service(name, doc):
    ports = desired(doc).get("ports", [])
    protos = {p.get("protocol", "TCP") for p in ports if p.get("port") == PORT}
    check(protos == {"TCP", "UDP"}, f"{name}: Service port {PORT} must carry TCP and UDP")
    if desired(doc).get("type") == "LoadBalancer":
        check(desired(doc).get("externalTrafficPolicy") == "Local",
              f"{name}: a LoadBalancer must keep client addresses (externalTrafficPolicy: Local)")


def check_dockerfile(root):
    text = (root / "deploy" / "Dockerfile").read_text()
    stages = re.split(r"^FROM ", text, flags=re.M)[1:]
    check(len(stages) >= 2, "Dockerfile: needs a build stage and a run stage")
    run = next((s for s in stages if " AS run" in s.splitlines()[0]), "")
    check(f"EXPOSE {PORT}/tcp {PORT}/udp" in run, "Dockerfile: the run stage must expose TCP and UDP")
    check(re.search(r'^HEALTHCHECK .*"matchctl", "health"\]', run, re.M),
          "Dockerfile: health check via matchctl health")
    check(re.search(r'^CMD \[.*"--metrics", "%s"' % METRICS, run, re.M),
          "Dockerfile: the server must serve metrics on %s for the health check" % METRICS)
    user = re.findall(r"^USER (\S+)", run, re.M)
    check(user and user[-1].split(":")[0] not in ("root", "0"), "Dockerfile: the run stage must not run as root")
    check("g++" not in run and "cmake" not in run, "Dockerfile: the run stage must not carry the toolchain")


def main():
    root = pathlib.Path(sys.argv[1])
    docs = load_documents(root)
    kinds = {}
    for name, doc in docs:
        check(isinstance(doc, dict) and "apiVersion" in doc and "kind" in doc, f"{name}: not a manifest")
        kind = doc.get("kind")
        kinds[kind] = kinds.get(kind, 0) + 1
        if kind == "Fleet":
            check_fleet(name, doc)
        elif kind in ("StatefulSet", "Deployment"):
            check_pod_template(name, desired(desired(doc)["template"]))
        elif kind == "Service":
            check_service(name, doc)
    for kind in ("Fleet", "FleetAutoscaler", "StatefulSet", "Service"):
        check(kinds.get(kind), f"no {kind} manifest found")
    check_dockerfile(root)

    for f in failures:
        print("FAIL:", f)
    if not failures:
        print(f"manifests: {len(docs)} documents parsed and checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
