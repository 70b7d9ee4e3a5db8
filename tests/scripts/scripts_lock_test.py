#!/usr/bin/env python3
"""Two runs of the scripts at once in one clone take turns: a copy of scripts/ in a fresh
clone, with the tools it calls (dpkg-query, npm, cmake) replaced by stubs that note each step,
fail on a step that overlaps another and build a program that only says it opened. The first run
is held inside its setup until the second says it waits; then both end well, the page's packages
are installed once and the build folder configured once."""

import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
WAITING = "Another setup or build is running in this clone; waiting for it to finish"
BOUND = 120  # seconds: only the limit for a failure; the test waits for what it asserts

# Each stub step marks the clone busy while it runs and notes an overlap with another step; the
# step named in HOLD waits for the test's word before it ends, so the second run surely starts
# meanwhile.
STEP = """
log="$STUBS/log"
if ! mkdir "$STUBS/busy" 2>/dev/null; then echo "overlap: $*" >>"$log"; fi
trap 'rmdir "$STUBS/busy" 2>/dev/null' EXIT
hold() { if [ "$HOLD" = "$1" ]; then until [ -e "$STUBS/go" ]; do sleep 0.05; done; fi; }
"""
STUB_TOOLS = {
    "dpkg-query": "#!/usr/bin/env bash\nprintf 'install ok installed'\n",
    "npm": "#!/usr/bin/env bash\n" + STEP + """
[ "$1" = ci ] || exit 0
echo "npm ci in $PWD" >>"$log"
hold npm
mkdir -p node_modules
""",
    "cmake": "#!/usr/bin/env bash\n" + STEP + """
if [ "$1" = -S ]; then
  [ -e build/build.ninja ] && echo "configured twice" >>"$log"
  echo configure >>"$log"
  hold cmake
  mkdir -p build/bin && : >build/build.ninja
  exit 0
fi
echo "build ${*:2}" >>"$log"
[ -e build/build.ninja ] || { echo "built unconfigured" >>"$log"; exit 1; }
printf '#!/bin/sh\\necho "window opened $*"\\n' >build/bin/brivane-zudu
chmod +x build/bin/brivane-zudu
""",
}


def make_clone(tmp):
    clone, stubs = tmp / "clone", tmp / "stubs"
    (clone / "scripts").mkdir(parents=True)
    for script in ("run", "setup", "build", "with-lock"):
        shutil.copy2(ROOT / "scripts" / script, clone / "scripts" / script)
    (clone / "frontend").mkdir()
    (clone / "frontend" / "package-lock.json").write_text("{}\n")
    stubs.mkdir()
    for name, text in STUB_TOOLS.items():
        (stubs / name).write_text(text)
        (stubs / name).chmod(0o755)
    return clone, stubs


class Run:
    """One script started in the clone, its output collected as it comes."""

    def __init__(self, clone, env, script, *args):
        self.output = ""
        self.process = subprocess.Popen([str(clone / "scripts" / script), *args], cwd=clone,
                                        env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.output += line

    def finish(self):
        try:
            status = self.process.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = None
        self.reader.join(timeout=BOUND)
        self.process.stdout.close()
        return status


def until(what, check):
    deadline = time.monotonic() + BOUND
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class ScriptsLock(unittest.TestCase):
    # (the first run, the second run), each a script and its arguments.
    PAIRS = [
        (("run",), ("run", "--auto-start")),
        (("run",), ("build",)),
        (("build", "some-target"), ("run",)),
    ]

    def test_two_runs_at_once_take_turns_and_both_end_well(self):
        for first, second in self.PAIRS:
            with self.subTest(f"{' '.join(first)} then {' '.join(second)}"), \
                    tempfile.TemporaryDirectory(prefix="scripts-lock-") as tmp:
                clone, stubs = make_clone(Path(tmp))
                # The first run is held in its first step: npm ci of a fresh clone, or the
                # configure when it only builds.
                env = dict(os.environ, STUBS=str(stubs), XDG_DATA_HOME=str(Path(tmp) / "data"),
                           PATH=f"{stubs}:{os.environ['PATH']}",
                           HOLD="cmake" if first[0] == "build" else "npm")
                env.pop("BRIVANE_SCRIPTS_LOCK", None)
                log = stubs / "log"
                runs = []
                try:
                    runs.append(Run(clone, env, *first))
                    until("the first run's first step",
                          lambda: log.exists() and log.read_text().strip() != "")
                    runs.append(Run(clone, env, *second))
                    until("the second run to say it waits", lambda: WAITING in runs[1].output)
                finally:
                    # A failure leaves no run behind: the held step is let go, and what still
                    # runs is ended.
                    (stubs / "go").touch()
                    if len(runs) < 2 or WAITING not in runs[1].output:
                        for run in runs:
                            run.process.kill()
                            run.finish()
                a, b = runs
                self.assertNotIn(WAITING, a.output)
                status_a, status_b = a.finish(), b.finish()
                steps = log.read_text()
                self.assertEqual((status_a, status_b), (0, 0),
                                 f"first:\n{a.output}\nsecond:\n{b.output}\nsteps:\n{steps}")
                self.assertEqual(b.output.count(WAITING), 1, b.output)
                self.assertNotIn("overlap", steps)
                self.assertNotIn("twice", steps)
                self.assertEqual(steps.count("npm ci"), 1 if "run" in first + second else 0,
                                 steps)
                self.assertEqual(steps.count("configure"), 1, steps)
                for run, script in ((a, first), (b, second)):
                    if script[0] == "run":
                        self.assertIn("window opened " + " ".join(script[1:]), run.output)
                # Nothing holds the lock now: a third run goes straight on.
                c = Run(clone, env, "build")
                self.assertEqual(c.finish(), 0, c.output)
                self.assertNotIn(WAITING, c.output)


if __name__ == "__main__":
    unittest.main()
