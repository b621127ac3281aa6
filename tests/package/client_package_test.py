#!/usr/bin/env python3
"""The C++ client library as a program of its own would use it: installed
(or unpacked from the Debian package), found by CMake or by pkg-config, and
the example program built against it plays a round against the real server.

    client_package_test.py MODE SOURCE_DIR BUILD_DIR MATCHSERVER [QUICKSTART]

MODE is one of
    example     the example program built by the tree (QUICKSTART)
    cmake       cmake --install, then find_package(matchclient) in a fresh project
    pkgconfig   cmake --install, then one compiler call with pkg-config's flags
    deb         cpack -G DEB, unpack, check the files, build against the unpacked tree
Prints PASS/FAIL lines; exit 1 on a failure, 77 when a tool it needs is missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from server_process import running_server  # noqa: E402

STEP_TIMEOUT = 240
failures = []


def step(what, cmd, **kw):
    """Runs a command; True when it exits 0, else a FAIL line with its output."""
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=STEP_TIMEOUT, **kw)
    if r.returncode == 0:
        print("PASS %s" % what)
        return r.stdout.decode("utf-8", "replace")
    print("FAIL %s (exit code %d): %s" % (what, r.returncode, " ".join(cmd)))
    print(r.stdout.decode("utf-8", "replace")[-4000:])
    failures.append(what)
    return None


def skip(reason):
    print("SKIPPED: %s" % reason)
    sys.exit(1 if os.environ.get("CI") else 77)


def play(what, program, server_bin):
    """The example plays its round against a fresh server and says it completed."""
    with running_server(server_bin) as server:
        out = step(what, [program, "--port", str(server.port)])
    if out is not None and "round complete" not in out:
        print("FAIL %s: no \"round complete\" line:\n%s" % (what, out))
        failures.append(what)


def install(build, prefix):
    return step("cmake --install of the client component",
                ["cmake", "--install", build, "--prefix", prefix, "--component", "client"]) is not None


def build_with_cmake(prefix, work, what):
    """The examples as installed (beside the docs), built by their own
    CMakeLists.txt against the installed package: nothing of the source tree."""
    examples = os.path.join(prefix, "share", "doc", "matchserver", "examples")
    out = os.path.join(work, "examples-build")
    env = dict(os.environ)
    env.pop("CMAKE_GENERATOR", None)  # the fresh project picks its own
    if step("%s: configure with find_package(matchclient)" % what,
            ["cmake", "-S", examples, "-B", out, "-DCMAKE_PREFIX_PATH=" + prefix], env=env) is None:
        return None
    if step("%s: build" % what, ["cmake", "--build", out], env=env) is None:
        return None
    for program in ("room_browser", "relay_probe"):
        ok = os.path.isfile(os.path.join(out, program))
        print("%s %s: the %s example is built" % ("PASS" if ok else "FAIL", what, program))
        if not ok:
            failures.append(program)
    return os.path.join(out, "quickstart")


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    mode, source, build, server_bin = argv[:4]
    work = tempfile.mkdtemp(prefix="ms-client-package.")
    try:
        if mode == "example":
            play("the example built by the tree", argv[4], server_bin)
        elif mode == "cmake":
            prefix = os.path.join(work, "prefix")
            if install(build, prefix):
                program = build_with_cmake(prefix, work, "installed")
                if program:
                    play("the example built against the installed package", program, server_bin)
        elif mode == "pkgconfig":
            if not shutil.which("pkg-config"):
                skip("pkg-config not found (apt-get install pkg-config)")
            prefix = os.path.join(work, "prefix")
            if install(build, prefix):
                env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
                flags = step("pkg-config --cflags --libs matchclient",
                             ["pkg-config", "--cflags", "--libs", "matchclient"], env=env)
                if flags is not None:
                    # The flags name no standard: the user's -std (C++20 or a later one) must hold.
                    ok = not any(f.startswith("-std=") for f in flags.split())
                    print("%s pkg-config's flags leave the language standard to the user: %s"
                          % ("PASS" if ok else "FAIL", flags.strip()))
                    if not ok:
                        failures.append("pkg-config -std")
                    program = os.path.join(work, "quickstart")
                    cxx = os.environ.get("CXX", "c++")
                    if step("one compiler call with -std=c++2b (C++23) and pkg-config's flags",
                            [cxx, "-std=c++2b", os.path.join(source, "client", "examples", "quickstart.cpp"), "-o",
                             program] + flags.split()) is not None:
                        play("the example built with pkg-config", program, server_bin)
        elif mode == "deb":
            if not shutil.which("dpkg-deb") or not shutil.which("cpack"):
                skip("dpkg-deb or cpack not found")
            deb_dir = os.path.join(work, "deb")
            if step("cpack -G DEB", ["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
                                     "-B", deb_dir]) is not None:
                debs = [f for f in os.listdir(deb_dir) if f.endswith(".deb")]
                root = os.path.join(work, "root")
                if len(debs) == 1 and step("dpkg-deb -x", ["dpkg-deb", "-x", os.path.join(deb_dir, debs[0]),
                                                           root]) is not None:
                    usr = os.path.join(root, "usr")
                    for f in ["include/matchclient/client/client.h", "include/matchclient/wire/wire.h",
                              "include/matchclient/wire/messages.h", "lib/libmatchclient.a", "lib/libmatchwire.a",
                              "share/doc/matchserver/examples/CMakeLists.txt",
                              "share/doc/matchserver/examples/room_browser.cpp",
                              "share/doc/matchserver/examples/relay_probe.cpp",
                              "lib/cmake/matchclient/matchclient-config.cmake", "lib/pkgconfig/matchclient.pc",
                              "share/doc/matchserver/client.md", "bin/matchserver"]:
                        ok = os.path.isfile(os.path.join(usr, f))
                        print("%s the package holds /usr/%s" % ("PASS" if ok else "FAIL", f))
                        if not ok:
                            failures.append(f)
                    with open(os.path.join(usr, "lib", "pkgconfig", "matchclient.pc")) as pc:
                        ok = "prefix=/usr\n" in pc.read()
                    print("%s the pkg-config file names /usr" % ("PASS" if ok else "FAIL"))
                    if not ok:
                        failures.append("pkg-config prefix")
                    # The CMake package is relocatable: found where it was unpacked.
                    program = build_with_cmake(usr, work, "unpacked package")
                    if program:
                        play("the example built against the unpacked package", program, server_bin)
                elif len(debs) != 1:
                    print("FAIL cpack wrote %d packages: %s" % (len(debs), debs))
                    failures.append("deb")
        else:
            sys.stderr.write(__doc__)
            return 2
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
