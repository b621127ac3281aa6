#!/usr/bin/env python3
"""Runs launcher.exe under Wine beside a stand-in game and checks the game's
command line, its working folder and the exit codes.

The launcher is started through start_exact.exe, which hands CreateProcessW an
exact raw command line (wine's own start-up would re-quote the arguments), from
a working folder other than the launcher's. The folders hold blanks.

    check_launcher.py <wine> <launcher.exe> <fake_game.exe> <start_exact.exe> <work folder>

Prints one "PASS name" or "FAIL name: why" line per check; exit code 1 when any
failed.
"""
import os
import shutil
import subprocess
import sys

WINE_TIMEOUT = 120
results = []


def check(name, ok, why=""):
    results.append(ok)
    print("PASS %s" % name if ok else "FAIL %s: %s" % (name, why), flush=True)


def windows_path(unix_path):
    """Wine's Z: drive is the Unix root."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


class launcher_setup:
    def __init__(self, args, folder, with_game):
        self.wine, self.launcher, self.game, self.starter = args
        self.folder = folder
        self.record = os.path.join(os.path.dirname(folder), "record.txt")
        os.makedirs(folder, exist_ok=True)
        shutil.copy(self.launcher, os.path.join(folder, "start.exe"))
        if with_game:
            shutil.copy(self.game, os.path.join(folder, "Vantrel.exe"))
        self.elsewhere = os.path.join(os.path.dirname(folder), "elsewhere")
        os.makedirs(self.elsewhere, exist_ok=True)

    @property
    def launcher_windows(self):
        return windows_path(os.path.join(self.folder, "start.exe"))

    @property
    def game_windows(self):
        return windows_path(os.path.join(self.folder, "Vantrel.exe"))

    def run(self, raw_command_line, game_exit=0, extra_env=None):
        """Exit code of the launcher and what the game recorded (None if it did not run)."""
        if os.path.exists(self.record):
            os.remove(self.record)
        env = dict(os.environ)
        env.update({
            "START_APPLICATION": self.launcher_windows,
            "START_COMMAND_LINE": raw_command_line,
            "START_DIRECTORY": windows_path(self.elsewhere),
            "FAKE_GAME_RECORD": windows_path(self.record),
            "FAKE_GAME_EXIT": str(game_exit),
        })
        env.update(extra_env or {})
        completed = subprocess.run(["timeout", "-s", "KILL", str(WINE_TIMEOUT), self.wine, self.starter],
                                   env=env, cwd=self.elsewhere, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        recorded = None
        if os.path.exists(self.record):
            with open(self.record, encoding="utf-8") as f:
                recorded = f.read().split("\n")[:2]
        return completed.returncode, recorded, completed.stderr.decode("utf-8", "replace")


def check_command_lines(setup):
    L, G = setup.launcher_windows, setup.game_windows
    cases = [
        ("no arguments", '"%s"' % L, '"%s" --play' % G),
        ("arguments with quotes and inner blanks kept", 'start.exe -w  "a b"', '"%s" --play -w  "a b"' % G),
        ("blanks after the program name dropped", '"%s"   ' % L, '"%s" --play' % G),
        ("quoted program name runs on into the next word", '"%s"x y' % L, '"%s" --play y' % G),
        ("trailing blanks of the arguments kept", 'start.exe a  ', '"%s" --play a  ' % G),
    ]
    for name, raw, expected in cases:
        code, recorded, _ = setup.run(raw)
        check("command line: " + name, code == 0 and recorded is not None and recorded[0] == expected,
              "exit %d, game saw %r, expected %r" % (code, recorded and recorded[0], expected))


def check_exit_and_folder(setup):
    code, recorded, _ = setup.run('"%s" -x' % setup.launcher_windows, game_exit=3)
    check("game exit code 3 passed through", code == 3, "exit %d" % code)
    expected_folder = windows_path(setup.folder)
    check("game runs in the launcher's folder, not the caller's",
          recorded is not None and recorded[1] == expected_folder,
          "game folder %r, expected %r" % (recorded and recorded[1], expected_folder))


def check_missing_game(setup):
    # The relay trace shows the one MessageBoxW call; without a display Wine
    # cannot show the box and returns at once, so the exit code is seen too.
    code, recorded, trace = setup.run('"%s" -x' % setup.launcher_windows, extra_env={"WINEDEBUG": "+relay"})
    check("no game: exit code 1", code == 1 and recorded is None, "exit %d" % code)
    calls = [line for line in trace.splitlines() if "Call user32.MessageBoxW(" in line]
    expected = 'L"Vantrel.exe was not found next to this file.",'
    ok = len(calls) == 1 and expected in calls[0] and 'L"Vantrel",00000010)' in calls[0] and "(00000000," in calls[0]
    check("no game: one error box with its text, caption and style", ok, repr(calls))


def main():
    wine = sys.argv[1]
    launcher, game, starter, work = (os.path.abspath(p) for p in sys.argv[2:6])
    tools = (wine, launcher, game, starter)
    check_command_lines(launcher_setup(tools, os.path.join(work, "My Games", "Racer Two"), with_game=True))
    check_exit_and_folder(launcher_setup(tools, os.path.join(work, "My Games", "Racer Two"), with_game=True))
    check_missing_game(launcher_setup(tools, os.path.join(work, "No Game", "Here"), with_game=False))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
