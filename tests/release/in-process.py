#!/usr/bin/python3
"""Runs the verify command of a checkout once per line of a list, all in
this one interpreter, as the hostile table's cases that need no command
line of their own: a line is the log to write and verify's arguments,
separated by tabs. What the command would print goes to the log, its exit
status and time in milliseconds to LOG.status.

  in-process.py CHECKOUT LIST
"""

import contextlib
import os
import sys
import time

sys.dont_write_bytecode = True


def main(checkout, listing):
    sys.path.insert(0, os.path.join(checkout, "release"))
    import verify

    with open(listing, encoding="utf-8") as cases:
        for line in cases:
            log, *arguments = line.rstrip("\n").split("\t")
            start = time.monotonic()
            with open(log, "w", encoding="utf-8") as out, contextlib.redirect_stdout(out), \
                    contextlib.redirect_stderr(out):
                try:
                    status = verify.main(["verify-release.sh"] + arguments)
                except SystemExit as end:  # the command's own way out, as a process would exit
                    status = end.code
            with open(log + ".status", "w", encoding="utf-8") as result:
                result.write("%s %d\n" % (status, (time.monotonic() - start) * 1000))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    main(*sys.argv[1:])
