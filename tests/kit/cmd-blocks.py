#!/usr/bin/env python3
"""No variable is expanded inside a block in parentheses in the kit's .cmd files.

cmd.exe reads a whole `( ... )` block, and expands its %variables%, before it
runs any of it: a path with ")" in it (a second download, "Sorvane kit (1)")
then ends the block early, a syntax error. Wine's cmd parses blocks otherwise
and does not show it, so the scripts are read here instead of run.

    cmd-blocks.py FILE.cmd...

A "(" or ")" outside quotes and not escaped with "^" opens or closes a block;
that is stricter than cmd.exe, which reads a "(" in the middle of a command's
arguments as a plain character, and errs on the safe side. Comments (rem, ::)
and labels are skipped. Every %name%, %1 .. %9, %~..N and %* inside a block is
reported with its file and line; %% (a for variable) is not expanded early.
"""
import re
import sys

EXPANSION = re.compile(r"%%|%~[a-zA-Z$:]*[0-9]|%[0-9*]|%[^%\s]+%")


def expansions_in_blocks(lines):
    depth = 0
    for number, line in enumerate(lines, 1):
        code = line.strip().lstrip("@")
        if re.match(r"(?i)(rem(\s|$)|::|:)", code):
            continue
        quoted = False
        escaped = False
        blocked = []
        for at, char in enumerate(line):
            if escaped:
                escaped = False
            elif char == '"':
                quoted = not quoted
            elif char == "^" and not quoted:
                escaped = True
            elif char == "(" and not quoted:
                depth += 1
            elif char == ")" and not quoted and depth > 0:
                depth -= 1
            blocked.append(depth > 0 or (char == ")" and not quoted))
        for found in EXPANSION.finditer(line):
            if found.group() != "%%" and blocked[found.start()]:
                yield number, found.group(), line.rstrip()


def main(paths):
    wrong = []
    for path in paths:
        with open(path, encoding="ascii") as file:
            lines = file.read().splitlines()
        wrong += [f"{path}:{number}: {name} inside a block: {line}"
                  for number, name, line in expansions_in_blocks(lines)]
    if wrong:
        print("expected no variable inside a ( ... ) block, found:\n" + "\n".join(wrong))
        return 1
    print(f"ok no variable inside a block in {len(paths)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
