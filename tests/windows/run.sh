#!/usr/bin/env bash
# The Windows deliverables, cross-built and checked under Wine: the launcher's
# icon artwork is reproducible, both programs need only system DLLs, the
# launcher carries exactly its icon and starts the game as it should, and
# matchserver.exe serves a lobby round and relays a datagram.
# Without mingw-w64 or wine it prints SKIPPED and exits 77 (skipped), except
# under CI, or when a check failed before the skip.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
here=$root/tests/windows
passed=0
failed=0

skip() {
    echo "windows: SKIPPED: $1"
    echo "windows: $passed passed, $failed failed before the skip"
    if [[ -n "${CI:-}" ]]; then
        echo "windows: CI is set, so a skip is a failure"
        exit 1
    fi
    ((failed == 0)) || exit 1
    exit 77
}

# Runs one checker; counts its PASS and FAIL lines, and a checker that ends
# badly without a FAIL line as one failure.
tally() {
    local out rc p f
    out=$("$@" 2>&1)
    rc=$?
    printf '%s\n' "$out"
    p=$(grep -c '^PASS ' <<<"$out")
    f=$(grep -c '^FAIL ' <<<"$out")
    if ((rc != 0 && f == 0)); then
        echo "FAIL $(basename "$2"): ended with exit code $rc"
        f=1
    fi
    passed=$((passed + p))
    failed=$((failed + f))
}

pass_or_fail() {
    if [[ $1 == 0 ]]; then echo "PASS $2"; passed=$((passed + 1)); else echo "FAIL $2"; failed=$((failed + 1)); fi
}

work=$(mktemp -d /tmp/ms-windows.XXXXXX)
cleanup() {
    if [[ -n "${WINEPREFIX:-}" ]] && command -v wineserver >/dev/null; then
        timeout 30 wineserver -k >/dev/null 2>&1
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The artwork needs only Python, so it is checked before anything can skip.
(
    timeout 120 python3 launcher/make_icon.py "$work/icon-check" &&
        cmp -s "$work/icon-check/launcher.ico" launcher/launcher.ico || exit 1
    for png in launcher/icon/*.png; do cmp -s "$work/icon-check/icon/$(basename "$png")" "$png" || exit 1; done
)
pass_or_fail $? "icon script writes the committed files byte for byte"

compiler=$(command -v x86_64-w64-mingw32-g++-posix || true)
[[ -n $compiler ]] || skip "x86_64-w64-mingw32-g++-posix is missing (apt-get install g++-mingw-w64-x86-64)"

# As `make windows` does; a folder configured before keeps its generator.
if [[ -z ${CMAKE_GENERATOR:-} ]] && command -v ninja >/dev/null; then export CMAKE_GENERATOR=Ninja; fi

echo "windows: building build-windows"
if ! { cmake --preset windows >"$work/configure.log" 2>&1 &&
    cmake --build --preset windows -j "$(nproc)" >"$work/build.log" 2>&1; }; then
    tail -n 40 "$work/configure.log" "$work/build.log" 2>/dev/null
    echo "FAIL the cross build"
    echo "windows: $passed passed, $((failed + 1)) failed"
    exit 1
fi
bin=$root/build-windows/bin
test_bin=$root/build-windows/tests
mkdir -p "$test_bin"
for program in fake_game start_exact; do
    "$compiler" -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -static -static-libgcc -static-libstdc++ \
        "$here/$program.cpp" -o "$test_bin/$program.exe"
    pass_or_fail $? "test program $program.exe builds"
done

tally python3 "$here/check_pe.py" launcher "$bin/launcher.exe" launcher/icon
tally python3 "$here/check_pe.py" imports "$bin/launcher.exe" "$bin/matchserver.exe"

wine=$(command -v wine64 || command -v wine || true)
[[ -n $wine ]] || skip "wine is missing (apt-get install wine64)"

export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
echo "windows: starting a fresh Wine prefix"
if ! timeout 300 "$wine" wineboot -i >"$work/wineboot.log" 2>&1; then
    cat "$work/wineboot.log"
    echo "FAIL wineboot"
    echo "windows: $passed passed, $((failed + 1)) failed"
    exit 1
fi
# Trace only the message box when a check asks for a relay trace.
timeout 120 "$wine" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d user32.MessageBoxW /f \
    >/dev/null 2>&1

tally timeout 600 python3 "$here/check_launcher.py" "$wine" "$bin/launcher.exe" "$test_bin/fake_game.exe" \
    "$test_bin/start_exact.exe" "$work/launcher"
tally timeout 300 python3 "$here/talk_matchserver.py" "$wine" "$bin/matchserver.exe"

echo "windows: $passed passed, $failed failed"
((failed == 0))
