#!/usr/bin/python3
"""Checks that what the project's Markdown files name is there:

  check_docs.py ROOT [--ctest CTEST --build-tree DIR]... [FILE.md...]

ROOT is the checkout; the files are every Markdown file in it unless named.
One line per finding, "FILE:LINE: what is missing", and exit status 1 when
there is any. What counts as named:

  path       a word that starts with one of ROOT's top-level folders
             (`scripts/run.sh`, `tests/release`), a code span that is one of
             ROOT's top-level files (`CMakePresets.json`), or a code span that
             looks like a relative file path (`dir/name.ext`). `<...>` and `*`
             match anything. Paths under build/ and dist/ are what the build
             writes, and are not checked.
  option     `--word` after a script of ROOT in a code line or code span, or
             a code span `--word ...` in a section that named a script
             before: it must be in that script's text (its usage and its
             parsing), or in the text of the program it hands over to by exec.
  label      `-L X` in a ctest command, "label `X`" / "labels `X`, `Y`", and
             the first column of a table headed "Label": a label some test has,
             as the CMake sources set it (LABELS) or CTest reports it for the
             build trees given.
  preset     `--preset X`, "preset `X`", "`X` preset": a preset of
             CMakePresets.json.
  variable   `NAME=...` and `export NAME` in code (not in PowerShell or batch
             code, where NAME=value is a program's argument), `$NAME` in shell
             code, and any SORVANE_* name: some file of ROOT other than
             Markdown names it.
  link       [text](target) and ![alt](target) without a scheme: the file or
             folder exists, and a #fragment is a heading of the target.
  form       no line longer than LONGEST_LINE outside tables and code; the
             top-level README.md under README_LINES lines.

A thing the text says is not there yet is marked in the same file with
<!-- docs-check: absent THING --> (THING a path, or "SCRIPT --option"). The
mark lets the text name it, and is itself a finding once THING exists, so that
the text saying it is missing is looked at again.
"""

import glob
import json
import os
import re
import subprocess
import sys

# This check's folder in any checkout (tests/docs).
HERE = os.path.dirname(os.path.realpath(__file__))
OWN_FOLDER = os.path.relpath(HERE, os.path.dirname(os.path.dirname(HERE)))
LONGEST_LINE = 400
README_LINES = 120
GENERATED = ("build/", "dist/")
SKIPPED_FOLDERS = {".git", "build", "dist"}
SHELL_FENCES = {"", "sh", "bash", "shell", "console"}
# In these, NAME=value is a Windows Installer property or a program's own
# argument (msiexec /i x.msi ADDLOCAL=Client), not an environment variable.
WINDOWS_FENCES = {"powershell", "pwsh", "ps1", "bat", "cmd"}

FENCE = re.compile(r"^\s*(```+|~~~+)\s*([\w+-]*)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s*\[[^\]]+\]:\s*(\S+)")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
ABSENT = re.compile(r"<!--\s*docs-check:\s*absent\s+(.+?)\s*-->")
OPTION = re.compile(r"(?<![\w-])(--[A-Za-z0-9][\w-]*)")
FILE_LIKE = re.compile(r"^[\w.-]+(?:/[\w.*<>@+-]+)*/[\w*<>@+-]*[\w*<>-]\.[A-Za-z0-9]+$")
VARIABLE_USE = re.compile(r"\$\{?([A-Z][A-Z0-9_]*)")
VARIABLE_SET = re.compile(r"(?:^|[\s;(&|])(?:export\s+)?([A-Z][A-Z0-9_]*)=")
VARIABLE_EXPORT = re.compile(r"\bexport\s+([A-Z][A-Z0-9_]*)\b")
OWN_VARIABLE = re.compile(r"\bSORVANE_[A-Z0-9_]+\b")
LABEL_OPTION = re.compile(r"\bctest\b.*?(?:\s-L|\s--label-regex)\s+['\"]?([\w.-]+)")
PRESET_OPTION = re.compile(r"--preset[=\s]+['\"]?([\w.-]+)")
LABEL_WORDS = re.compile(r"\blabels?\s+((?:`[^`]+`(?:,\s*|\s+(?:and|or)\s+)?)+)", re.I)
PRESET_WORDS = re.compile(r"\bpresets?\s+((?:`[^`]+`(?:,\s*|\s+(?:and|or)\s+)?)+)", re.I)
PRESET_BEFORE = re.compile(r"`([\w.-]+)`\s+preset\b")
CMAKE_LABELS = re.compile(r"\bLABELS\s+(\"[^\"]*\"|[^\s)]+)")
COMMAND_END = re.compile(r"\s(?:\||;|&&|\|\||#)\s|[;|]$")


def markdown_files(root):
    found = []
    for folder, folders, files in os.walk(root):
        folders[:] = sorted(f for f in folders if f not in SKIPPED_FOLDERS and
                            not os.path.exists(os.path.join(folder, f, "CMakeCache.txt")))
        found += [os.path.join(folder, f) for f in sorted(files) if f.endswith(".md")]
    return found


def repository_text(root):
    """Every text file of ROOT but the Markdown ones and this check's own
    folder, whose tests name missing things on purpose: what names a
    variable."""
    texts = []
    for folder, folders, files in os.walk(root):
        folders[:] = [f for f in folders if f not in SKIPPED_FOLDERS and f != "third_party" and
                      os.path.relpath(os.path.join(folder, f), root) != OWN_FOLDER]
        for name in files:
            if name.endswith(".md"):
                continue
            try:
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    texts.append(f.read())
            except (UnicodeDecodeError, OSError):
                continue
    return "\n".join(texts)


def cmake_labels(root):
    labels = set()
    for folder, folders, files in os.walk(root):
        folders[:] = [f for f in folders if f not in SKIPPED_FOLDERS]
        for name in files:
            if name == "CMakeLists.txt" or name.endswith(".cmake"):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    for value in CMAKE_LABELS.findall(f.read()):
                        labels.update(v for v in value.strip('"').split(";") if v and "$" not in v)
    return labels


def ctest_labels(ctest, tree):
    listing = subprocess.run([ctest, "--test-dir", tree, "--show-only=json-v1"], capture_output=True, text=True)
    if listing.returncode != 0:
        raise SystemExit("FAIL cannot list the tests of %s: %s" % (tree, listing.stderr.strip()))
    labels = set()
    for test in json.loads(listing.stdout).get("tests", []):
        for prop in test.get("properties", []):
            if prop.get("name") == "LABELS":
                labels.update(prop.get("value", []))
    return labels


def presets(root):
    with open(os.path.join(root, "CMakePresets.json"), encoding="utf-8") as f:
        data = json.load(f)
    names = set()
    for kind in ("configurePresets", "buildPresets", "testPresets", "packagePresets", "workflowPresets"):
        names.update(p["name"] for p in data.get(kind, []) if not p.get("hidden"))
    return names


def slug(heading):
    """The anchor a Markdown renderer (GitHub's rule) gives a heading."""
    text = re.sub(r"[`*_]|\[([^\]]*)\]\([^)]*\)", r"\1", heading.strip().lower())
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(path):
    found, fenced = set(), False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if FENCE.match(line):
                fenced = not fenced
            elif not fenced and line.startswith("#"):
                found.add(slug(line.lstrip("#")))
    return found


class Checker:
    def __init__(self, root, labels, preset_names, variables_text):
        self.root = root
        self.labels = labels
        self.presets = preset_names
        self.variables_text = variables_text
        self.top = sorted(e for e in os.listdir(root) if e not in SKIPPED_FOLDERS and e != ".git")
        folders = [re.escape(e) for e in self.top if os.path.isdir(os.path.join(root, e))]
        self.rooted = re.compile(r"(?<![\w./$~@:-])((?:%s)/[\w./*<>@+-]*)" % "|".join(folders)) if folders else None
        self.findings = []

    def say(self, where, line, what):
        finding = "%s:%d: %s" % (where, line, what)
        if finding not in self.findings:
            self.findings.append(finding)

    # ---- the things ----
    def exists(self, path, base):
        pattern = re.sub(r"<[^>]*>", "*", path.rstrip("/"))
        return any(glob.glob(os.path.join(folder, pattern)) for folder in (self.root, base))

    def script_text(self, script):
        """A script's text, with that of a repository program it execs."""
        with open(os.path.join(self.root, script), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for line in text.splitlines():
            if line.lstrip().startswith("exec "):
                for target in re.findall(r"([\w./-]+\.(?:py|sh))", line):
                    handed = os.path.normpath(os.path.join(os.path.dirname(script), target))
                    handed = handed if os.path.isfile(os.path.join(self.root, handed)) else target.lstrip("./")
                    if os.path.isfile(os.path.join(self.root, handed)):
                        with open(os.path.join(self.root, handed), encoding="utf-8", errors="replace") as f:
                            text += f.read()
        return text

    def is_script(self, path):
        return path.endswith((".sh", ".py")) and os.path.isfile(os.path.join(self.root, path))

    def known_variable(self, name):
        return re.search(r"(?<![\w])%s(?![\w])" % re.escape(name), self.variables_text) is not None

    # ---- one file ----
    def check(self, path):
        name = os.path.relpath(path, self.root)
        base = os.path.dirname(path)
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        text = "\n".join(lines)
        absent = set(ABSENT.findall(text))
        for thing in sorted(absent):
            if self.absent_thing_exists(thing, base):
                self.say(name, next(i for i, l in enumerate(lines, 1) if thing in l and "docs-check" in l),
                         "marked absent, but %s is there now: drop the mark and update the text" % thing)
        if name == "README.md" and len(lines) - (lines[-1] == "") >= README_LINES:
            self.say(name, len(lines), "%d lines: the README must stay under %d" % (len(lines), README_LINES))

        fence, fence_kind, paragraph_script = None, "", None
        for number, line in enumerate(lines, 1):
            opening = FENCE.match(line)
            if opening and (fence is None or opening.group(1)[0] == fence[0]):
                if fence is None:
                    fence, fence_kind = opening.group(1), opening.group(2).lower()
                else:
                    fence = None
                continue
            if fence is not None:
                self.code_line(name, number, line, base, absent, fence_kind in SHELL_FENCES,
                               fence_kind in WINDOWS_FENCES)
                continue
            if line.startswith("#"):
                paragraph_script = None  # a script named earlier is another section's
            if len(line) > LONGEST_LINE and not line.lstrip().startswith("|"):
                self.say(name, number, "line of %d characters, more than %d" % (len(line), LONGEST_LINE))
            paragraph_script = self.prose_line(name, number, line, base, absent, paragraph_script, lines)

    def absent_thing_exists(self, thing, base):
        words = thing.split()
        if len(words) == 2 and OPTION.fullmatch(words[1]):
            return self.is_script(words[0]) and words[1] in OPTION.findall(self.script_text(words[0]))
        return self.exists(thing, base)

    def path(self, name, number, word, base, absent):
        word = word.rstrip(".,;:)'\"")
        if not word or word.startswith(GENERATED) or word in absent or word.rstrip("/") in absent:
            return
        if not self.exists(word, base):
            self.say(name, number, "no such path: %s" % word)

    def options(self, name, number, script, words, absent):
        if not self.is_script(script):
            return
        text = self.script_text(script)
        for option in words:
            if option not in OPTION.findall(text) and "%s %s" % (script, option) not in absent:
                self.say(name, number, "%s has no option %s" % (script, option))

    def command(self, name, number, code, base, absent, shell, windows=False):
        """A command line, in a code block or a code span."""
        for match in self.rooted.finditer(code) if self.rooted else []:
            self.path(name, number, match.group(1), base, absent)
        for segment in COMMAND_END.split(code):
            words = segment.split()
            for i, word in enumerate(words):
                if self.is_script(word.lstrip("./")):
                    self.options(name, number, word.lstrip("./"), [o for w in words[i + 1:] for o in OPTION.findall(w)
                                                                   if w.startswith("--")], absent)
                    break
        for label in LABEL_OPTION.findall(code):
            self.label(name, number, label)
        for preset in PRESET_OPTION.findall(code):
            self.preset(name, number, preset)
        # $NAME is a variable in shell code only: PowerShell has its own.
        used = VARIABLE_USE.findall(code) if shell else []
        assigned = [] if windows else VARIABLE_SET.findall(code) + VARIABLE_EXPORT.findall(code)
        for variable in sorted(set(used + assigned)):
            self.variable(name, number, variable)
        for variable in OWN_VARIABLE.findall(code):
            self.variable(name, number, variable)

    def code_line(self, name, number, line, base, absent, shell, windows):
        self.command(name, number, line, base, absent, shell, windows)

    def prose_line(self, name, number, line, base, absent, paragraph_script, lines):
        spans = [m.group(2).strip() for m in CODE_SPAN.finditer(line)]
        outside = CODE_SPAN.sub(" ", line)
        for span in spans:
            first = span.split()[0] if span.split() else ""
            if OPTION.fullmatch(first):
                if paragraph_script:
                    self.options(name, number, paragraph_script, [first], absent)
            else:
                self.command(name, number, span, base, absent, False)
            if span in self.top and os.path.isfile(os.path.join(self.root, span)):
                pass
            elif FILE_LIKE.match(span) and not span.startswith(GENERATED) and not \
                    (self.rooted and self.rooted.match(span)):
                self.path(name, number, span, base, absent)
            for word in span.split():
                if self.is_script(word.lstrip("./")):
                    paragraph_script = word.lstrip("./")
        for match in (self.rooted.finditer(re.sub(r"\]\([^)]*\)|<[^>]*>|https?://\S+", " ", outside))
                      if self.rooted else []):
            self.path(name, number, match.group(1), base, absent)
            if self.is_script(match.group(1).rstrip(".,;:)")):
                paragraph_script = match.group(1).rstrip(".,;:)")
        for variable in OWN_VARIABLE.findall(outside):
            self.variable(name, number, variable)
        for group in LABEL_WORDS.findall(line):
            for label in re.findall(r"`([^`]+)`", group):
                self.label(name, number, label)
        for group in PRESET_WORDS.findall(line):
            for preset in re.findall(r"`([^`]+)`", group):
                self.preset(name, number, preset)
        for preset in PRESET_BEFORE.findall(line):
            self.preset(name, number, preset)
        column = self.table_column(lines, number)
        if column in ("label", "preset") and line.lstrip().startswith("|") and not re.match(r"^\s*\|[\s|:-]*$", line):
            for value in re.findall(r"`([^`]+)`", line.strip().strip("|").split("|")[0]):
                (self.label if column == "label" else self.preset)(name, number, value)
        for target in LINK.findall(line) + REFERENCE.findall(line):
            self.link(name, number, target, base)
        return paragraph_script

    def table_column(self, lines, number):
        """The heading of the first column of the table this line is in."""
        i = number - 1
        while i > 0 and lines[i - 1].lstrip().startswith("|"):
            i -= 1
        if not lines[i].lstrip().startswith("|") or i == number - 1:
            return None
        return lines[i].strip().strip("|").split("|")[0].strip().lower()

    def label(self, name, number, label):
        if label not in self.labels:
            self.say(name, number, "no test has the label %s" % label)

    def preset(self, name, number, preset):
        if preset not in self.presets:
            self.say(name, number, "no preset %s in CMakePresets.json" % preset)

    def variable(self, name, number, variable):
        if not self.known_variable(variable):
            self.say(name, number, "no file of the project names the variable %s" % variable)

    def link(self, name, number, target, base):
        if SCHEME.match(target):
            return
        file_part, _, fragment = target.partition("#")
        destination = os.path.normpath(os.path.join(base, file_part)) if file_part else os.path.join(base, name)
        if not file_part:
            destination = os.path.join(self.root, name)
        if not os.path.exists(destination):
            self.say(name, number, "broken link: %s" % target)
        elif fragment and destination.endswith(".md") and fragment not in anchors(destination):
            self.say(name, number, "broken link: %s has no heading #%s" % (file_part or name, fragment))


def main(argv):
    arguments = list(argv[1:])
    if not arguments:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    root = os.path.realpath(arguments.pop(0))
    labels = cmake_labels(root)
    files = []
    while arguments:
        word = arguments.pop(0)
        if word == "--ctest" and len(arguments) >= 3 and arguments[1] == "--build-tree":
            labels |= ctest_labels(arguments[0], arguments[2])
            del arguments[:3]
        else:
            files.append(os.path.realpath(word))
    checker = Checker(root, labels, presets(root), repository_text(root))
    for path in files or markdown_files(root):
        checker.check(path)
    for finding in checker.findings:
        print(finding)
    if checker.findings:
        print("FAIL %d finding(s) in the documentation" % len(checker.findings))
        return 1
    print("ok   every path, script option, label, preset, variable and link the documentation names is there")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
