#!/usr/bin/python3
"""Checks a downloaded release of Sorvane against the project's published
history, byte for byte: every byte of the download is either rebuilt from
the release's commit or covered by the publisher's signature.

  verify-release.sh [--trusted-ref REF] [--unconfined] [--cert FILE]
                    [--tsa-root FILE] [--sums-signers FILE] [--build DIR]
                    RELEASE-FOLDER

Exit status:
  0  verified: the release is what the project's commit builds, and signed
     by the publisher where one is known
  1  refused: this is not the publisher's release; the FAIL line names the
     check
  2  usage
  3  could not check here: a tool or package missing, the commit not in this
     checkout, a checkout that borrows objects or is another user's, a
     private folder that is not the caller's alone or is in use, bubblewrap
     unable to run, another toolchain that builds other bytes, a record line
     that cannot be compared here and no publisher's signature over it, a
     local error or a time limit; the STOP line says what to do

The checks, one line each ("ok   CHECK: ...", a note "--   CHECK: ...",
"FAIL CHECK: ..." or "STOP CHECK: ...", either of which ends the run):
  input           the folders: the download outside the checkout and apart
                  from the private folder; files beside the release are named
  sums-signature  SHA256SUMS.sig is the publisher's signature of SHA256SUMS
                  (ssh-keygen -Y verify), before anything else is read
  checksums       SHA256SUMS lists the release's files, and each has its hash
  archive         the zip's structure, read before anything is inflated; the
                  exe and the record in it are the ones beside it
  record          the build record: the release command's fields in order,
                  the toolchain's packages, the commit README.txt names
  commit          the release's commit is the project's: a commit object that
                  is the trusted ref or an ancestor of it. The trusted ref is
                  a full name: refs/remotes/origin/HEAD (followed only to a
                  branch of origin), else refs/remotes/origin/main, or
                  --trusted-ref REMOTE/BRANCH (refs/remotes/REMOTE/BRANCH and
                  nothing else, refused where a tag or branch of that name
                  shadows it) or a full name under refs/ but not a tag.
                  Nothing of a commit is read or run before this
  signature       one Authenticode signature that allows nothing it does not
                  need, made with the publisher's certificate
  timestamp       an RFC 3161 timestamp from a pinned authority, within the
                  signing certificate's validity
  toolchain       the record's packages against this machine's (notes); a
                  missing one stops the run with the apt-get line to run
  rebuild         the commit's tree, written blob by blob, builds the release
                  again (its own scripts/release.sh --commit, confined); the
                  program, without its signature, is that build byte for byte
  zip             the zip made again from the checked entries by the
                  release's own zip step is the download byte for byte
  sbom            the SBOM, valid CycloneDX 1.5 in the SBOM step's own
                  layout, is what the commit's SBOM step writes from the
                  rebuild with the record's package versions

Exit 0 says every byte was checked: where packages here are of other
versions than the record's, what depends on them (the record's versions and
.deb checksums, the SBOM's library hashes and suppliers) is covered only by
the publisher's signature of SHA256SUMS; without one the run ends with 3.
The .deb checksums are compared package by package, and one apt does not
list here counts the same way.

git is the system's, without the caller's GIT_* variables, the system's or
the user's configuration, hooks, replace refs, the commit-graph or grafts; a
shallow checkout, one with grafts, one that borrows objects (alternates) or
another user's is not read. Ctrl-C ends a run with status 130.

Identity: by default release/identity/ (publisher.pem, allowed_signers,
tsa-roots.pem); --cert, --sums-signers and --tsa-root name others.

The download is someone else's. It is read once, within size bounds and only
as plain files, into a private folder (--build, default build/verify): the
only place this command writes. That folder and every folder above it must
be the caller's (root's above it) and writable by no one else (a sticky one
such as /tmp aside); verify makes it (0700), works in it through a
descriptor, never through a link, and holds a lock on it while it runs. The readers in release/readers.py accept its
structure before openssl, osslsigncode, ssh-keygen or diffoscope see it.
Those tools, and every script of the commit, run with a time limit under
bubblewrap (release/confine.py): no network, no capability, an unprivileged
user (as root, on the host too), and of the host only /usr, what a build
reads of /etc and the package database, read-only; a fresh /tmp; the private folder under one fixed name,
writable only where they need it; an environment of PATH, HOME, LANG and
SOURCE_DATE_EPOCH. verify installs nothing. Where bubblewrap cannot run, it
stops unless --unconfined says to run them without it. A rebuild stays in
the private folder and serves the next verify of the same commit, tree,
source time and toolchain versions.
"""

# Ctrl-C from the first instant ends a run as it ends any other: one line,
# status 130, no traceback from an import half done.
import signal


def interrupted_early(signum, frame):
    import os  # the handler is in place before anything else is imported

    os.write(1, b"STOP interrupted: verify was stopped before it finished; nothing was concluded about the release\n")
    os._exit(128 + signal.SIGINT)


if __name__ == "__main__":
    signal.signal(signal.SIGINT, interrupted_early)

import os  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402

# Nothing in the checkout is written, not even the readers' bytecode.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
# The parts of verify, each beneath the next: the download, the publisher's
# signatures, the rebuild and the comparisons; the outcomes beneath them all.
import compare  # noqa: E402
import download  # noqa: E402
import history  # noqa: E402
import rebuild  # noqa: E402
import signatures  # noqa: E402
from outcome import REFUSED, UNCHECKED, USAGE, VERIFIED, CouldNotCheck, Refused, show  # noqa: E402

# Stopped by Ctrl-C, as a shell reports a command ended by SIGINT.
INTERRUPTED = 128 + signal.SIGINT


class Verify:
    """One run: the options, and what each part finds for the next."""

    def __init__(self, options):
        self.options = options

    def run(self):
        download.folders(self)
        signatures.identity(self)
        # The signature of SHA256SUMS is checked as soon as it is read,
        # before any other file of the download.
        download.intake(self, signatures.sums_signature)
        download.archive(self)
        download.read_record(self)
        rebuild.commit_trusted(self)
        signatures.authenticode(self)
        rebuild.toolchain(self)
        rebuild.build(self)
        compare.record_file(self)
        compare.texts(self)
        compare.program(self)
        compare.zip_archive(self)
        compare.sbom(self)
        compare.all_checked(self)

    def close(self):
        download.close(self)


USAGE_TEXT = ("usage: verify-release.sh [--trusted-ref REF] [--unconfined] [--cert FILE] [--tsa-root FILE] "
         "[--sums-signers FILE] [--build DIR] RELEASE-FOLDER")


def parse(argv):
    """The options, "help", or the reason the command line is not one."""
    if list(argv) in (["-h"], ["--help"]):
        return "help"
    options = {}
    flags = {"--cert": "cert", "--tsa-root": "tsa_root", "--sums-signers": "sums_signers", "--build": "build",
             "--trusted-ref": "trusted_ref"}
    arguments = list(argv)
    while arguments:
        word = arguments.pop(0)
        if word in ("-h", "--help"):
            return "--help goes alone"
        if word in flags:
            if flags[word] in options:
                return "%s given twice" % word
            if not arguments or not arguments[0] or arguments[0].startswith("-"):
                return "%s needs a value" % word
            options[flags[word]] = arguments.pop(0)
        elif word == "--unconfined":
            options["unconfined"] = True
        elif word == "--":
            if len(arguments) != 1 or "release" in options:
                return "-- is followed by the release folder alone"
            options["release"] = arguments.pop(0)
        elif word.startswith("-"):
            return "no option %s" % show(word)
        elif "release" in options:
            return "one release folder at a time"
        else:
            options["release"] = word
    if not options.get("release"):
        return "name the release folder"
    ref = options.get("trusted_ref")
    if ref is not None and history.trusted_ref_name(ref) is None:
        return ("--trusted-ref %s is not a ref: give REMOTE/BRANCH (origin/main) or a full name under refs/, "
                "not a tag or a revision" % show(ref))
    return options


def main(argv):
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a closed pipe ends the run quietly, as for any filter
    options = parse(argv[1:])
    if options == "help":
        print(__doc__.strip())
        return VERIFIED
    if isinstance(options, str):
        print("verify-release.sh: %s" % options, file=sys.stderr)
        print(USAGE_TEXT, file=sys.stderr)
        return USAGE
    signal.signal(signal.SIGINT, signal.default_int_handler)
    os.umask(0o077)
    run = Verify(options)
    try:
        run.run()
    except KeyboardInterrupt:
        # Whatever ran confined has been ended; a rebuild cut short is not
        # recorded, so the next run makes it again.
        print("STOP interrupted: verify was stopped before it finished; nothing was concluded about the release",
              flush=True)
        return INTERRUPTED
    except Exception as error:  # noqa: BLE001 - every end of a run is one line and an exit status
        status, line = outcome(error)
        print(line, flush=True)
        return status
    finally:
        run.close()
    return VERIFIED


def outcome(error):
    """The exit status and the last line for what ended a run: a refusal, a
    check that could not be made here, or a local error, which says nothing
    of the release; a fault of verify's own too, never a traceback."""
    if isinstance(error, Refused):
        return REFUSED, "FAIL %s" % error
    if isinstance(error, CouldNotCheck):
        return UNCHECKED, "STOP %s" % error
    if isinstance(error, (OSError, subprocess.SubprocessError)):
        return UNCHECKED, "STOP local: %s; nothing was concluded about the release" % show(str(error))[1:-1]
    return UNCHECKED, ("STOP verify: verify itself failed (%s: %s); nothing was concluded about the release" %
                       (type(error).__name__, show(str(error))[1:-1]))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
