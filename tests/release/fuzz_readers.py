#!/usr/bin/python3
"""Seeded mutations of a genuine release, fed to each reader of the verify
command (release/readers.py): SHA256SUMS, its signature, the zip, the
program's certificate table, the PKCS#7 signature and its timestamp, and the
build record.

  fuzz_readers.py RELEASE-FOLDER [INPUTS-PER-READER] [SEED]

Every outcome must be "ok" or a refusal naming the reader's check, which the
verify command ends with exit status 1 and one FAIL line. A Python
exception of any other kind, an input that takes longer than a second, or a
write anywhere (the readers open no file) fails the test; the input that did
it is kept in a private folder, named in the output, to be read again.
"""

import os
import random
import signal
import struct
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the checkout stays as it is
ROOT = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "release"))
import outcome  # noqa: E402
import readers  # noqa: E402
import record  # noqa: E402
import verify  # noqa: E402

BOUNDARIES = [0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF]


def mutate(data, rng, region=None):
    """One to three changes, within region (start, end) when given."""
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        start, end = region if region else (0, len(data))
        end = min(end, len(data))
        if end <= start:
            start, end = 0, len(data)
        if not data:
            data += bytes([rng.randrange(256)])
            continue
        at = rng.randrange(start, end) if end > start else 0
        kind = rng.randrange(8)
        if kind == 0:
            data[at] ^= 1 << rng.randrange(8)
        elif kind == 1:
            data[at] = rng.choice([0, 0xFF, 0x80, 0x7F, 0x0A, 0x0D, rng.randrange(256)])
        elif kind == 2:
            value = rng.choice(BOUNDARIES + [len(data), len(data) + 1, rng.randrange(1 << 32)])
            data[at : at + 4] = struct.pack("<I", value & 0xFFFFFFFF)[: len(data) - at]
        elif kind == 3:
            del data[at : at + rng.choice([1, 2, 4, rng.randrange(1, 64)])]
        elif kind == 4:
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.choice([1, 4, 16])))
        elif kind == 5:
            length = rng.randrange(1, 256)
            data[at:at] = data[max(0, at - length) : at]
        elif kind == 6:
            del data[at:]
        else:
            data[at : at + 2] = struct.pack(">H", rng.choice(BOUNDARIES) & 0xFFFF)[: len(data) - at]
    return bytes(data)


class Hang(Exception):
    pass


def on_alarm(signum, frame):
    raise Hang()


def main(argv):
    if len(argv) < 2:
        print("usage: %s RELEASE-FOLDER [INPUTS-PER-READER] [SEED]" % argv[0], file=sys.stderr)
        return 2
    folder = argv[1]
    count = int(argv[2]) if len(argv) > 2 else 3000
    seed = int(argv[3]) if len(argv) > 3 else 22
    private = tempfile.mkdtemp(prefix="sorvane-fuzz.")
    writes = []

    def audit(event, arguments):
        # The readers open nothing; the fuzz test itself writes only the kept
        # inputs, into its private folder.
        if event == "open" and arguments[1] not in (None, "r", "rb") and arguments[0] is not None:
            path = os.path.realpath(str(arguments[0]))
            if not path.startswith(private + os.sep):
                writes.append(path)
        elif event in ("os.remove", "os.rename", "os.mkdir", "os.rmdir", "os.truncate", "shutil.rmtree"):
            path = os.path.realpath(str(arguments[0]))
            if not path.startswith(private + os.sep):
                writes.append(path)

    def read(name):
        with open(os.path.join(folder, name), "rb") as f:
            return f.read()

    names = os.listdir(folder)
    sums = read("SHA256SUMS")
    version = readers.parse_sums(sums)[1]
    exe = read("Sorvane.exe")
    pkcs7, table = readers.certificate_table(exe)
    if pkcs7 is None:
        print("FAIL fuzz: the seed release's Sorvane.exe is not signed")
        return 1
    token = readers.Signature(pkcs7).timestamp_token
    zipped = read("Sorvane-%s.zip" % version)
    buildinfo = read("Sorvane-%s.buildinfo" % version)
    sums_signature = read("SHA256SUMS.sig") if "SHA256SUMS.sig" in names else None

    def whole_signature(data):
        signature = readers.Signature(data)
        signature.timestamp()

    def program(data):
        found, _ = readers.certificate_table(data)
        if found is not None:
            whole_signature(found)

    # reader name, seed, the function, the checks it may refuse with, and the
    # region to mutate (None: anywhere).
    targets = [
        ("sums", sums, readers.parse_sums, {"checksums"}, None),
        ("zip", zipped, lambda d: readers.read_zip(d, version), {"archive"}, None),
        ("certificate table", exe, program, {"signature", "timestamp"}, (0, 0x400)),
        ("certificate table (end)", exe, program, {"signature", "timestamp"}, (table, len(exe))),
        ("signature", pkcs7, whole_signature, {"signature", "timestamp"}, None),
        ("record", buildinfo, lambda d: readers.read_record(d, record.FIELDS, record.TOOLCHAIN, version), {"record"},
         None),
    ]
    if token is not None:
        targets.append(("timestamp", token, readers.read_timestamp, {"timestamp"}, None))
    else:
        print("--   fuzz: the seed release's signature carries no timestamp; the timestamp reader is fed only through "
              "the signature")
    if sums_signature is not None:
        targets.append(("sums signature", sums_signature, readers.parse_sums_signature, {"sums-signature"}, None))
    else:
        print("--   fuzz: the seed release has no SHA256SUMS.sig; the sums signature reader is not fuzzed")

    signal.signal(signal.SIGALRM, on_alarm)
    sys.addaudithook(audit)
    failed = 0
    total = 0
    started = time.monotonic()
    for name, data, reader, checks, region in targets:
        rng = random.Random("%d:%s" % (seed, name))
        accepted = refused = 0
        began = time.monotonic()
        for index in range(count):
            mutated = mutate(data, rng, region)
            problem = None
            signal.setitimer(signal.ITIMER_REAL, 1.0)
            try:
                reader(mutated)
                accepted += 1
            except outcome.Refused as refusal:
                # The command ends such a run with exit status 1 and one
                # FAIL line naming the check.
                status, line = verify.outcome(refusal)
                if refusal.check in checks and "\n" not in line and (status, line.split(":")[0]) == (
                        verify.REFUSED, "FAIL " + refusal.check):
                    refused += 1
                else:
                    problem = "a refusal by another check, over two lines or ending in exit %d: %s" % (status, line)
            except Hang:
                problem = "no answer within a second"
            except Exception as error:  # noqa: BLE001 - any other outcome is the bug looked for
                problem = "%s: %s" % (type(error).__name__, error)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
            if problem:
                failed += 1
                kept = os.path.join(private, "%s-%d" % (name.replace(" ", "-"), index))
                with open(kept, "wb") as out:
                    out.write(mutated)
                if failed <= 20:
                    print("FAIL fuzz: %s, input %d: %s (kept in %s)" % (name, index, problem, kept))
        total += count
        print("ok   fuzz: %s: %d inputs, %d refused, %d accepted, %.1f s" %
              (name, count, refused, accepted, time.monotonic() - began))
    if writes:
        failed += 1
        print("FAIL fuzz: the readers wrote outside the private folder: %s" % ", ".join(sorted(set(writes))[:5]))
    print("%s fuzz: %d inputs over %d readers in %.1f s (seed %d), %d outcomes neither ok nor a refusal" %
          ("FAIL" if failed else "ok  ", total, len(targets), time.monotonic() - started, seed, failed))
    if not failed:
        os.rmdir(private)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
