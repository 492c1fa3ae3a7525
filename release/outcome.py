"""How a check of verify ends, beneath every part of it: a refusal (the
download is not the publisher's release), a check that could not be made
here, the exit status of each, the line a check prints, and the one way to
show a value from the download on a terminal."""

# Exit statuses: the publisher's release, not it, a mistake in the command,
# and a verify that could not finish here.
VERIFIED, REFUSED, USAGE, UNCHECKED = 0, 1, 2, 3


class Refused(Exception):
    def __init__(self, check, message):
        super().__init__("%s: %s" % (check, message))
        self.check = check


def fail(check, message):
    raise Refused(check, message)


class CouldNotCheck(Exception):
    """verify cannot tell here whether the release is the publisher's: a
    tool, a package or the commit is missing, or a local error or limit."""

    def __init__(self, check, message):
        super().__init__("%s: %s" % (check, message))
        self.check = check


def stop(check, message):
    raise CouldNotCheck(check, message)


def show(data):
    """The input as one quoted line: printable ASCII as is, quotes too, every
    other byte escaped, C1 controls and the bytes of UTF-8 sequences
    included; a backslash is doubled, so an escape is always the reader's."""
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    out = []
    for byte in data:
        if byte == 0x5C:
            out.append("\\\\")
        elif 0x20 <= byte < 0x7F:
            out.append(chr(byte))
        else:
            out.append("\\x%02x" % byte)
    return "'" + "".join(out) + "'"


def say(kind, check, message):
    print("%s %s: %s" % (kind, check, message), flush=True)


def ok(check, message):
    say("ok  ", check, message)


def note(check, message):
    say("--  ", check, message)


def escaped_lines(data, limit=200):
    """A tool's output, each line escaped: no control character, C0 or C1,
    reaches the terminal."""
    lines = data.split(b"\n")
    return [show(line.rstrip(b"\r"))[1:-1] for line in lines[:limit] if line.strip()]

