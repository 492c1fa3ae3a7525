#!/usr/bin/python3
"""verify's parts, each reached by itself in process on a small download
made here: the download (the folders and the copy of the download's
files), the publisher's signatures (the signature of SHA256SUMS, the
publisher's certificate), the rebuild (the toolchain, and when an earlier
rebuild is used again) and the comparisons (the names the rebuild writes,
and the verdict over what could not be compared). The whole command, on
whole downloads, is the hostile table of verify-test.sh.

  parts-test.py
"""

import contextlib
import hashlib
import importlib.util
import io
import os
import subprocess
import sys
import tempfile
import types
import unittest

sys.dont_write_bytecode = True  # the checkout stays as it is
ROOT = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "release"))
import compare  # noqa: E402
import confine  # noqa: E402
import download  # noqa: E402
import outcome  # noqa: E402
import readers  # noqa: E402
import rebuild  # noqa: E402
import record  # noqa: E402
import signatures  # noqa: E402
import verify  # noqa: E402

# The certificates readers-test.py makes.
_spec = importlib.util.spec_from_file_location("readers_test",
                                               os.path.join(os.path.dirname(__file__), "readers-test.py"))
certificate = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(certificate)
certificate = certificate.certificate

VERSION = "1.2.0"
NAMES = ["Sorvane-%s.zip" % VERSION, "Sorvane.exe", "Sorvane-%s.buildinfo" % VERSION]


def sums_of(files):
    return "".join("%s  %s\n" % (hashlib.sha256(files[name]).hexdigest(), name) for name in NAMES).encode()


def ending(action):
    """What a part printed, and how it ended: "ok", or the status and last
    line verify prints for it."""
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        try:
            action()
            end = "ok"
        except (outcome.Refused, outcome.CouldNotCheck) as error:
            end = "%d %s" % verify.outcome(error)
    return printed.getvalue(), end


class Part(unittest.TestCase):
    """A run with its private folder made by the download part, as verify
    makes it, beside a release folder of this test's own."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="sorvane-parts.")
        self.addCleanup(folder.cleanup)
        self.release = os.path.join(folder.name, "release")
        os.mkdir(self.release)
        self.run_ = types.SimpleNamespace(options={"release": self.release,
                                                   "build": os.path.join(folder.name, "private"),
                                                   "unconfined": True})
        self.addCleanup(download.close, self.run_)
        with contextlib.redirect_stdout(io.StringIO()):
            download.folders(self.run_)

    def put(self, name, data):
        with open(os.path.join(self.release, name), "wb") as out:
            out.write(data)


class Download(Part):
    FILES = {NAMES[0]: b"zip bytes", NAMES[1]: b"MZ program bytes", NAMES[2]: b"record bytes"}

    def test_intake(self):
        # name, files to put beside SHA256SUMS (None: as listed), expected end, words printed
        cases = [
            ("the files as listed", None, "ok", "ok   checksums: %s match SHA256SUMS" % ", ".join(NAMES)),
            ("the program changed", dict(self.FILES, **{"Sorvane.exe": b"MZ other bytes"}),
             "1 FAIL checksums: Sorvane.exe does not match SHA256SUMS", ""),
            ("the record missing", {n: d for n, d in self.FILES.items() if n != NAMES[2]},
             "1 FAIL checksums: the release folder has no '%s'" % NAMES[2], ""),
            ("a DLL beside the program", dict(self.FILES, **{"version.dll": b"MZ"}), "ok",
             "the release folder also holds 'version.dll', not part of the release"),
        ]
        for name, files, expected, words in cases:
            with self.subTest(name):
                self.setUp()
                self.put("SHA256SUMS", sums_of(self.FILES))
                for each, data in (self.FILES if files is None else files).items():
                    self.put(each, data)
                seen = []

                def sums_signature(run, sums, signature):
                    # The signature is checked before any other file of
                    # the download is read.
                    seen.append((sorted(os.listdir(run.download)), sums, signature))

                printed, end = ending(lambda: download.intake(self.run_, sums_signature))
                self.assertTrue(end.startswith(expected), "expected %r, got %r (printed %r)" % (expected, end, printed))
                self.assertIn(words, printed)
                self.assertEqual(seen, [(["SHA256SUMS"], sums_of(self.FILES), None)],
                                 "the sums' signature checked once, on SHA256SUMS alone")
                if end == "ok":
                    self.assertEqual(self.run_.files, self.FILES)
                    for each, data in self.FILES.items():
                        with open(os.path.join(self.run_.download, each), "rb") as copied:
                            self.assertEqual(copied.read(), data, "the copy of %s" % each)


class Signatures(Part):
    SUMS = sums_of(Download.FILES)

    def key(self, name):
        path = os.path.join(self.run_.options["build"] + "-keys", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path], check=True)
        return path

    def sign(self, key, data):
        signed = key + ".data"
        with open(signed, "wb") as out:
            out.write(data)
        if os.path.exists(signed + ".sig"):
            os.unlink(signed + ".sig")
        subprocess.run(["ssh-keygen", "-q", "-Y", "sign", "-n", "file", "-f", key, signed], check=True,
                       capture_output=True)
        with open(signed + ".sig", "rb") as f:
            return f.read()

    def test_sums_signature(self):
        publisher, stranger = self.key("publisher"), self.key("stranger")
        with open(publisher + ".pub", "rb") as f:
            allowed = b'%s namespaces="file" %s' % (signatures.PRINCIPAL.encode(), f.read())
        crlf = self.SUMS.replace(b"\n", b"\r\n")
        # name, allowed signers (None: no publisher known), sums, signature, expected end, words printed
        cases = [
            ("unsigned, no publisher", None, self.SUMS, None, "ok", "none, and no publisher is committed yet"),
            ("unsigned, a publisher known", allowed, self.SUMS, None,
             "1 FAIL sums-signature: SHA256SUMS is not signed (no SHA256SUMS.sig), but the publisher signs its "
             "releases", ""),
            ("signed, no publisher known", None, self.SUMS, self.sign(publisher, self.SUMS),
             "1 FAIL sums-signature: SHA256SUMS is signed, but no publisher is committed yet", ""),
            ("the publisher's signature", allowed, self.SUMS, self.sign(publisher, self.SUMS), "ok",
             "ok   sums-signature: SHA256SUMS is signed by the publisher (ssh-ed25519 key; Good \"file\" signature"),
            ("the publisher's signature, Windows line ends", allowed, crlf, self.sign(publisher, self.SUMS), "ok",
             "SHA256SUMS has Windows line ends; the signature holds for the same text with Unix ones"),
            ("a stranger's signature", allowed, self.SUMS, self.sign(stranger, self.SUMS),
             "1 FAIL sums-signature: SHA256SUMS.sig is not the publisher's signature of SHA256SUMS", ""),
            ("the publisher's signature of other sums", allowed, self.SUMS,
             self.sign(publisher, self.SUMS.replace(b"Sorvane.exe", b"Sorvane.EXE")),
             "1 FAIL sums-signature: SHA256SUMS.sig is not the publisher's signature of SHA256SUMS", ""),
        ]
        for name, signers, sums, signature, expected, words in cases:
            with self.subTest(name):
                self.setUp()
                run = self.run_
                run.publisher_chain, run.signers = None, signers is not None
                if signers is not None:
                    download.write(run.work, "allowed_signers", signers)
                download.write(run.download, "SHA256SUMS", sums)
                printed, end = ending(lambda: signatures.sums_signature(run, sums, signature))
                self.assertTrue(end.startswith(expected), "expected %r, got %r (printed %r)" % (expected, end, printed))
                self.assertIn(words, printed)
                self.assertEqual(run.sums_signed, end == "ok" and signature is not None, "sums_signed")

    def test_a_publisher_certificate_without_its_root_cannot_be_checked(self):
        root, root_key = certificate("Test root")
        leaf, _ = certificate("Test publisher", "Test root", signer=root_key)
        for name, data, expected in [
            ("the leaf alone", leaf, "3 STOP signature: the publisher's certificate '%s' cannot be checked: it ends "
             "with CN=Test publisher, which a certificate above it issued"),
            ("no certificate", b"not a certificate", "3 STOP signature: the publisher's certificate '%s' holds no "
             "certificate, neither PEM nor DER"),
        ]:
            with self.subTest(name):
                self.setUp()
                cert = os.path.join(self.release, "publisher.der")
                self.put("publisher.der", data)
                self.run_.options["cert"] = cert
                printed, end = ending(lambda: signatures.identity(self.run_))
                self.assertTrue(end.startswith(expected % cert), "expected %r, got %r" % (expected % cert, end))
                self.assertEqual(os.listdir(self.run_.work), [], "nothing of it written for the tools")


class Rebuild(Part):
    def installed(self):
        found = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}\\n"] + record.TOOLCHAIN,
                               capture_output=True, text=True, check=True).stdout
        return dict(line.split(" ", 1) for line in found.splitlines())

    def test_toolchain(self):
        here = self.installed()
        other = record.TOOLCHAIN[0]
        for name, versions, differs, words in [
            ("the record's versions installed", here, [], "ok   toolchain: the %d packages of the release's record "
             "are installed here in those versions" % len(record.TOOLCHAIN)),
            ("another version of %s in the record" % other, dict(here, **{other: "9:9.9"}), [(other, "9:9.9")],
             "--   toolchain: %s '9:9.9' in the release's record, %s here" % (other, here[other])),
        ]:
            with self.subTest(name):
                self.run_.record_fields = {"Installed-Build-Depends": [(p, versions[p]) for p in record.TOOLCHAIN]}
                printed, end = ending(lambda: rebuild.toolchain(self.run_))
                self.assertEqual((end, self.run_.differs), ("ok", differs), printed)
                self.assertIn(words, printed)

    def test_an_earlier_rebuild_is_used_again_only_for_the_same_inputs(self):
        run = self.run_
        builds = []
        sandbox_path, private = run.jail.path, run.private

        class Jail:
            """Stands in for the confined release command: a build that
            writes its folder, or fails naming the sandbox's path."""
            path = sandbox_path
            fails = False

            def run(self, check, command, **options):
                builds.append(command)
                if self.fails:
                    return 1, b"cmake: error: planted in %s/rebuild\n" % confine.INSIDE.encode()
                os.makedirs(os.path.join(private, "rebuild", "dist"))
                return 0, b"built\n"

        def again():
            # Each verify starts with its folders made afresh (all but the
            # rebuild and its record); then the stand-in.
            download.close(run)
            with contextlib.redirect_stdout(io.StringIO()):
                download.folders(run)
            run.jail = jail

        jail = Jail()
        run.jail = jail
        run.checkout = types.SimpleNamespace(export=lambda tree, folder: None)
        run.commit, run.tree = "1" * 40, "2" * 40
        run.record_fields = {"Source-Date-Epoch": "1700000000"}
        run.here = ["%s 1.0" % p for p in record.TOOLCHAIN]
        changes = [
            ("first", {}, True),
            ("the same commit, tree, time and versions", {}, False),
            ("another tree", {"tree": "3" * 40}, True),
            ("another source time", {"record_fields": {"Source-Date-Epoch": "1700000001"}}, True),
            ("another version of a package", {"here": run.here[:-1] + [run.here[-1] + "+1"]}, True),
            ("as before", {}, False),
        ]
        for name, change, built in changes:
            with self.subTest(name):
                for attribute, value in change.items():
                    setattr(run, attribute, value)
                builds.clear()
                again()
                printed, end = ending(lambda: rebuild.build(run))
                self.assertEqual(end, "ok", printed)
                self.assertEqual(len(builds), 1 if built else 0, "built afresh: expected %s, got %s (%s)" %
                                 (built, bool(builds), printed))
                if not built:
                    self.assertIn("its rebuild is used again", printed)
        with self.subTest("a build that fails"):
            jail.fails, run.tree = True, "4" * 40
            again()
            printed, end = ending(lambda: rebuild.build(run))
            self.assertEqual(end, "3 STOP rebuild: the commit's scripts/release.sh failed here: cmake: error: planted "
                             "in %s/rebuild (log: '%s/work/rebuild.log')" % (run.private, run.private))
            self.assertNotIn("rebuilt-from", os.listdir(run.private), "a failed build recorded for use again")
            # and so the next run builds again
            jail.fails = False
            builds.clear()
            again()
            ending(lambda: rebuild.build(run))
            self.assertEqual(len(builds), 1, "built again after a failed build")


class Compare(Part):
    def test_a_download_of_another_version_is_refused_by_its_names(self):
        run = self.run_
        os.makedirs(os.path.join(run.private, "rebuild", "dist"))
        rebuilt = sums_of(Download.FILES).replace(VERSION.encode(), b"1.2.1")
        with open(os.path.join(run.private, "rebuild", "dist", "SHA256SUMS"), "wb") as out:
            out.write(rebuilt)
        run.listed, run.version = readers.parse_sums(sums_of(Download.FILES))
        printed, end = ending(lambda: compare.record_file(run))
        self.assertEqual(end, "1 FAIL checksums: SHA256SUMS lists %s; the commit's release command writes %s" %
                         (", ".join(NAMES), ", ".join(NAMES).replace(VERSION, "1.2.1")))

    def test_exit_0_only_where_everything_was_compared_or_signed(self):
        other = [(record.TOOLCHAIN[0], "9:9.9")]
        # other versions here, .deb checksums not compared, sums signed: expected end, words printed
        cases = [
            ([], [], False, "ok", ""),
            (other, [], True, "ok", "--   toolchain: the record's versions and .deb checksums of %s" % other[0][0]),
            ([], ["zip"], True, "ok", "--   record: the .deb checksums of zip were not compared here; the "
             "publisher's signature of SHA256SUMS covers them"),
            (other, [], False, "3 STOP toolchain: the program is checked, but not every byte of the download", ""),
            ([], ["zip"], False, "3 STOP record: the program is checked, but not every byte of the download: the "
             "build record's .deb checksums of zip could not be compared", ""),
            (other, ["zip"], False, "3 STOP toolchain: the program is checked, but not every byte", ""),
        ]
        for differs, uncompared, signed, expected, words in cases:
            with self.subTest(differs=differs, uncompared=uncompared, signed=signed):
                run = types.SimpleNamespace(differs=differs, uncompared=uncompared, sums_signed=signed)
                printed, end = ending(lambda: compare.all_checked(run))
                self.assertTrue(end.startswith(expected), "expected %r, got %r" % (expected, end))
                self.assertIn(words, printed)


if __name__ == "__main__":
    unittest.main(verbosity=2)
