#!/usr/bin/python3
"""The documentation check against planted faults:

  check_docs_test.py ROOT

Copies the checkout's files (tracked and new, as git lists them) into a
private folder, plants one line at a time at the end of the copy's README.md
and runs check_docs.py on the copy: each fault must be reported as
"README.md:LINE: what", with exit status 1, and each line that only looks like
a fault must pass. The untouched copy passes first, so that a finding is the
planted line's.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
CHECK = os.path.join(HERE, "check_docs.py")

# (what is planted, the line it ends the README with, what the check must say)
FAULTS = [
    ("a wrong path in a code span", "See `scripts/no-such-script.sh`.", "no such path: scripts/no-such-script.sh"),
    ("a wrong path in prose", "Its logs go to tests/nowhere/log.txt.", "no such path: tests/nowhere/log.txt"),
    ("a path under a folder that is not there", "Run `script/run.sh`.", "no such path: script/run.sh"),
    ("an unknown label in a command", "```sh\nctest --preset win64 -L no-such-label\n```", "no test has the label no-such-label"),
    ("an unknown label in prose", "The tests with the label `gui` are slow.", "no test has the label gui"),
    ("a broken link", "Read [the guide](docs/no-such-guide.md).", "broken link: docs/no-such-guide.md"),
    ("a link to a missing heading", "Read [this](docs/contributing.md#no-such-heading).",
     "broken link: docs/contributing.md has no heading #no-such-heading"),
    ("an unknown option after its script", "Run `scripts/release.sh --sign-now`.", "scripts/release.sh has no option --sign-now"),
    ("an unknown option later in the section", "Run `scripts/setup.sh`, and add `--everything` for more.",
     "scripts/setup.sh has no option --everything"),
    ("an unknown option in a code block", "```sh\nscripts/verify-release.sh --fast ~/Downloads/x\n```",
     "scripts/verify-release.sh has no option --fast"),
    ("an unknown environment variable", "```sh\nSORVANE_SIGN_PIN=1234 scripts/release.sh\n```",
     "no file of the project names the variable SORVANE_SIGN_PIN"),
    ("an unknown variable set in shell code", "```sh\nNO_SUCH_SETTING=1 scripts/run.sh\n```",
     "no file of the project names the variable NO_SUCH_SETTING"),
    ("an unknown variable of our own in prose", "Set `SORVANE_QUIET` to hush it.",
     "no file of the project names the variable SORVANE_QUIET"),
    ("an unknown preset", "Build with `cmake --preset win16`.", "no preset win16 in CMakePresets.json"),
    ("a line too long", "word " * 81, "line of 405 characters, more than 400"),
    ("an absent mark for what is there", "<!-- docs-check: absent scripts/run.sh -->",
     "marked absent, but scripts/run.sh is there now"),
]

# Lines that name things the check must leave alone.
HARMLESS = [
    "Reports land in `build/<preset>/junit.xml` and `dist/SHA256SUMS`.",
    "The module is `/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so`; the download is in `~/Downloads/sorvane-release`.",
    "See [the CA/Browser Forum](https://cabforum.org/) and [the picture](docs/sorvane-window.png).",
    "```powershell\ncmd /c \"ssh-keygen -Y verify -f allowed_signers -n file -s SHA256SUMS.sig < SHA256SUMS\"\n$LASTEXITCODE\n```",
    "The icons are `app/icon/*.svg`; a release is `Sorvane-<version>.zip`.",
    "```powershell\nmsiexec /i OpenSSH-Win64-v9.x.x.x.msi ADDLOCAL=Client\n```",
    "Run `scripts/screenshots.sh --update-readme` with the label `screenshots` in the `win64` preset.",
]


def copy_checkout(root, destination):
    listing = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             capture_output=True)
    if listing.returncode == 0:
        listed = listing.stdout.decode().split("\0")
    else:  # an exported tree (git archive): every file but what the builds write
        listed = []
        for folder, folders, files in os.walk(root):
            folders[:] = [f for f in folders if f not in ("build", "dist", ".git")]
            listed += [os.path.relpath(os.path.join(folder, f), root) for f in files]
    for name in filter(None, listed):
        source = os.path.join(root, name)
        if os.path.isfile(source):
            os.makedirs(os.path.dirname(os.path.join(destination, name)), exist_ok=True)
            shutil.copy2(source, os.path.join(destination, name))


def run(copy):
    result = subprocess.run([sys.executable, CHECK, copy], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def main(argv):
    root = os.path.realpath(argv[1])
    failed = 0
    with tempfile.TemporaryDirectory() as copy:
        copy_checkout(root, copy)
        readme = os.path.join(copy, "README.md")
        with open(readme, encoding="utf-8") as f:
            original = f.read().rstrip("\n")
        status, output = run(copy)
        if status != 0:
            print("FAIL the unchanged documentation: exit status %d, expected 0:\n%s" % (status, output))
            return 1
        print("ok   the unchanged documentation passes")
        first = original.count("\n") + 2  # the first planted line
        for what, planted, expected in FAULTS:
            with open(readme, "w", encoding="utf-8") as f:
                f.write(original + "\n" + planted + "\n")
            lines = [first + i for i, text in enumerate(planted.split("\n")) if text.strip()]
            wanted = ["README.md:%d: %s" % (n, expected) for n in lines]
            status, output = run(copy)
            said = [line for line in output.splitlines() if line.startswith(tuple(wanted))]
            if status == 1 and said:
                print("ok   caught: %s (%s)" % (what, said[0]))
            else:
                failed = 1
                print("FAIL not caught: %s: expected exit status 1 and the line %r, got exit status %d and:\n%s"
                      % (what, wanted[0], status, output))
        for planted in HARMLESS:
            with open(readme, "w", encoding="utf-8") as f:
                f.write(original + "\n" + planted + "\n")
            status, output = run(copy)
            if status == 0:
                print("ok   left alone: %s" % planted.split("\n")[0])
            else:
                failed = 1
                print("FAIL a false alarm on %r: expected exit status 0, got %d and:\n%s" % (planted, status, output))
    return failed


if __name__ == "__main__":
    sys.exit(main(sys.argv))
