#!/usr/bin/python3
"""The verify command's readers and rules, in process, on small inputs made
here: each crafted input with the refusal it must meet, and the trust rule
for a release's commit on a throwaway repository. The whole command, on
whole downloads, is the hostile table of verify-test.sh.

  readers-test.py
"""

import datetime
import json
import os
import subprocess
import sys
import tempfile
import time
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
import signatures  # noqa: E402
import verify  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402


def certificate(subject, issuer=None, key=None, signer=None):
    """A DER certificate made here: subject's, issued by issuer (itself when
    none) and signed with signer's key."""
    key = key or ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime(2026, 1, 1)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)])
    issued = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer or subject)])
    built = (x509.CertificateBuilder().subject_name(name).issuer_name(issued).public_key(key.public_key())
             .serial_number(7).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
             .sign(signer or key, hashes.SHA256()))
    return built.public_bytes(serialization.Encoding.DER), key


def tlv(tag, body, long_form=False, indefinite=False):
    """A DER element; or, on request, its length in a form DER forbids."""
    if indefinite:
        return bytes([tag, 0x80]) + body + b"\0\0"
    if long_form or len(body) >= 0x80:
        raw = len(body).to_bytes((len(body).bit_length() + 7) // 8 or 1, "big")
        return bytes([tag, 0x80 | len(raw)]) + raw + body
    return bytes([tag, len(body)]) + body


def children(data):
    """The elements of a constructed element's body, as (tag, body)."""
    found, offset = [], 0
    while offset < len(data):
        node = readers.der(data, offset, len(data))
        found.append((node.tag, data[node.content : node.end]))
        offset = node.end
    return found


def with_key_info(der, **form):
    """The certificate with its public key's algorithm re-encoded in the given
    form, every length around it adjusted: bytes only PyCA's parser reads."""
    (_, outer), = children(der)
    tbs, algorithm, signature = children(outer)
    parts = children(tbs[1])
    index = 6 if parts[0][0] == 0xA0 else 5
    (key_algorithm_tag, key_algorithm), key_bits = children(parts[index][1])
    key_info = tlv(0x30, tlv(key_algorithm_tag, key_algorithm, **form) + tlv(*key_bits))
    body = b"".join(tlv(tag, value) for tag, value in parts[:index]) + key_info + b"".join(
        tlv(tag, value) for tag, value in parts[index + 1 :])
    return tlv(0x30, tlv(0x30, body) + tlv(*algorithm) + tlv(*signature))


GOOD, KEY = certificate("Sorvane test publisher")
VERSION = "1.2.0"
SUMS = ("%s  Sorvane-%s.zip\n%s  Sorvane.exe\n%s  Sorvane-%s.buildinfo\n" %
        ("a" * 64, VERSION, "b" * 64, "c" * 64, VERSION)).encode()


class Readers(unittest.TestCase):
    # reader, input, the check it must refuse with, and words of the refusal
    REFUSALS = [
        ("a certificate with a byte after it", lambda: readers.read_certificate(GOOD + b"\0", "it"),
         "signature", "bytes after it"),
        ("a length in long form inside the key", lambda: readers.read_certificate(
            with_key_info(GOOD, long_form=True), "it"), "signature", "not a certificate in strict DER"),
        ("an indefinite length inside the key", lambda: readers.read_certificate(
            with_key_info(GOOD, indefinite=True), "it"), "signature", "not a certificate in strict DER"),
        ("SHA256SUMS naming a file that is not the release's", lambda: readers.parse_sums(
            SUMS + b"%s  Sorvane.exe.manifest\n" % (b"d" * 64)), "checksums", "a file of the release"),
        ("SHA256SUMS without the program", lambda: readers.parse_sums(
            b"".join(line + b"\n" for line in SUMS.splitlines() if not line.endswith(b"Sorvane.exe"))),
         "checksums", "does not list 'Sorvane.exe'"),
        ("SHA256SUMS in another order", lambda: readers.parse_sums(
            b"\n".join(reversed(SUMS.splitlines())) + b"\n"), "checksums", "another order"),
        ("SHA256SUMS of two versions", lambda: readers.parse_sums(
            SUMS.replace(b"-%s.buildinfo" % VERSION.encode(), b"-9.9.buildinfo")), "checksums", "two versions"),
    ]

    def test_refusals(self):
        for name, read, check, words in self.REFUSALS:
            with self.subTest(name):
                with self.assertRaises(outcome.Refused) as refused:
                    read()
                self.assertEqual(refused.exception.check, check, "%s: refused by %s" % (name, refused.exception))
                self.assertIn(words, str(refused.exception))
                status, line = verify.outcome(refused.exception)
                self.assertEqual((status, line.split(":")[0]), (verify.REFUSED, "FAIL " + check))

    def test_accepted(self):
        made = readers.read_certificate(GOOD, "it")
        self.assertEqual(made.name, "CN=Sorvane test publisher")
        self.assertEqual([name for name, _ in readers.parse_sums(SUMS)[0]],
                         ["Sorvane-%s.zip" % VERSION, "Sorvane.exe", "Sorvane-%s.buildinfo" % VERSION])

    def test_object_identifiers_only_in_their_shortest_form(self):
        # 1.2.3 once as DER writes it, once padded with a leading 0x80.
        for body, expected in ((b"\x2a\x03", "1.2.3"), (b"\x2a\x80\x03", None), (b"\x2a\x81\x00", "1.2.128")):
            data = tlv(0x06, body)
            node = readers.der(data, 0, len(data))
            with self.subTest(body.hex()):
                if expected:
                    self.assertEqual(readers.oid(data, node), expected)
                else:
                    self.assertRaisesRegex(ValueError, "shortest form", readers.oid, data, node)

    def test_a_value_is_shown_on_one_line_with_its_quotes_plain(self):
        # What the terminal gets: no control byte, C1 or UTF-8 sequence raw;
        # a quote as it is; a backslash doubled, so that \x.. is always an
        # escape of verify's.
        for text, shown in [("it's", "'it's'"), ("a\\x41", "'a\\\\x41'"), ("\r\x1b[2K", "'\\x0d\\x1b[2K'"),
                            (b"\xc2\x9b", "'\\xc2\\x9b'"), ("\u00e4", "'\\xc3\\xa4'")]:
            with self.subTest(text=text):
                self.assertEqual(outcome.show(text), shown)

    def test_one_list_of_files(self):
        # The release command, the zip step and the readers read one list.
        self.assertEqual([name for name, _ in readers.ENTRIES][-1], "Sorvane-{v}.buildinfo")
        self.assertEqual([name for name, _, _ in readers.BESIDE], ["SHA256SUMS", "SHA256SUMS.sig"])


class Identity(unittest.TestCase):
    def test_a_chain_must_reach_its_root(self):
        root, root_key = certificate("Test root")
        leaf, _ = certificate("Test publisher", "Test root", signer=root_key)
        other_root, _ = certificate("Other root")
        read = [readers.read_certificate(der, "it") for der in (leaf, root, other_root)]
        cases = [
            ("the leaf and its root", read[:2], None),
            ("the leaf alone", read[:1], "the certificates above it, up to the root, are needed"),
            ("the leaf and a root that did not issue it", [read[0], read[2]], "is not issued by the certificate"),
        ]
        for name, chain, words in cases:
            with self.subTest(name):
                problem = signatures.chain_problem(chain)
                if words is None:
                    self.assertIsNone(problem)
                else:
                    self.assertIn(words, problem or "no problem found")


class Sbom(unittest.TestCase):
    def test_read_strictly(self):
        document = {"bomFormat": "CycloneDX", "specVersion": "1.5", "version": 1,
                    "serialNumber": "urn:uuid:3e671687-395b-41f5-a30f-a58921a69b79",
                    "components": [{"type": "library", "name": "a", "components": []}]}

        def text(change=None):
            changed = json.loads(json.dumps(document))
            if change:
                change(changed)
            return (json.dumps(changed, indent=2) + "\n").encode()

        good = text()
        self.assertEqual(readers.read_sbom(good, "sbom"), document)
        for name, data, words in [
            ("a key twice", good.replace(b'"version": 1', b'"version": 1,\n  "version": 2'), "key twice"),
            ("another layout", json.dumps(document).encode(), "not laid out"),
            ("not ASCII", good.replace(b'"a"', '"\u00e4"'.encode()), "not ASCII JSON"),
            ("a serialNumber that is an object", text(lambda d: d.update(serialNumber={"x": 1})),
             "not CycloneDX 1.5: at /serialNumber"),
            ("components that are a number", text(lambda d: d.update(components=7)),
             "not CycloneDX 1.5: at /components"),
            ("sub-components that are a number", text(lambda d: d["components"][0].update(components=7)),
             "not CycloneDX 1.5: at /components/0/components"),
            ("nested past what can be read", b"[" * 100000 + b"]" * 100000, "not ASCII JSON"),
            # The schema library itself fails on this one (a TypeError while
            # it words its message): still a refusal, not verify's failure.
            ("three licence entries in one component",
             text(lambda d: d["components"][0].update(licenses=[{"license": {"id": "MIT"}}] * 2 +
                                                      [{"expression": "MIT OR GPL-2.0-only"}])),
             "not CycloneDX 1.5"),
            ("12,000 components", text(lambda d: d.update(components=[{"type": "library", "name": "c%d" % i}
                                                                       for i in range(12000)])),
             "a list of 12000 entries"),
            ("a few hundred components of many values each",
             text(lambda d: d.update(components=[{"type": "library", "name": "c%d" % i,
                                                  "properties": [{"name": "p", "value": "v"}] * 10}
                                                 for i in range(150)])),
             "more than [0-9]+ values"),
        ]:
            with self.subTest(name):
                start = time.monotonic()
                self.assertRaisesRegex(outcome.Refused, words, readers.read_sbom, data, "sbom")
                # A refusal before the rebuild is promised within a second:
                # the time is printed, not asserted.
                print("-- sbom refused (%s) in %.3f s" % (name, time.monotonic() - start))

    def test_only_what_other_versions_change_is_left_out(self):
        part = {"name": "libgcc.a", "hashes": [{"content": "1"}], "supplier": {"name": "Debian", "contact": [1]}}
        document = {"serialNumber": "x", "components": [dict(part, name="gcc", components=[part]),
                                                          dict(part, name="zip")]}
        left = compare.sbom_unknowable(document, {"gcc"})
        self.assertNotIn("serialNumber", left)
        self.assertNotIn("hashes", left["components"][0]["components"][0])
        self.assertEqual(left["components"][1], document["components"][1], "a package of the same version")


class WithoutBubblewrap(unittest.TestCase):
    """Where bubblewrap cannot run (a failure this machine does not have,
    stood in for here): verify stops unless told --unconfined, and then
    passes on only a private folder path that no tool reads as syntax."""

    def test_folders(self):
        folder = tempfile.TemporaryDirectory(prefix="sorvane-unconfined.")
        self.addCleanup(folder.cleanup)
        release = os.path.join(folder.name, "release")
        os.mkdir(release)
        cases = [
            ("confinement asked for", {}, "private", r"^3 STOP input: no bubblewrap here \(test\); .*--unconfined runs them"),
            ("--unconfined, a plain folder", {"unconfined": True}, "private", r"^ok$"),
            ("--unconfined, a folder with a space", {"unconfined": True}, "a b", r"^3 STOP input: --build '.*/a b' "
             r"holds characters that the build tools read as more than a name"),
        ]
        original = confine.problem
        confine.problem = lambda: "no bubblewrap here (test)"
        self.addCleanup(setattr, confine, "problem", original)
        for name, options, private, expected in cases:
            with self.subTest(name):
                run = verify.Verify(dict(options, release=release, build=os.path.join(folder.name, private)))
                try:
                    download.folders(run)
                    result = "ok"
                except outcome.CouldNotCheck as error:
                    result = "%d %s" % verify.outcome(error)
                finally:
                    run.close()
                self.assertRegex(result, expected)


    def test_a_missing_tool_is_not_the_downloads_fault(self):
        for confined in (True, False):
            with self.subTest(confined=confined):
                jail = confine.Confinement(tempfile.gettempdir(), confined)
                with self.assertRaises(outcome.CouldNotCheck) as stopped:
                    jail.run("signature", ["sorvane-no-such-tool", "--version"])
                self.assertEqual(verify.outcome(stopped.exception)[0], verify.UNCHECKED)
                self.assertIn("sorvane-no-such-tool is not installed here", str(stopped.exception))


class TrustedCommit(unittest.TestCase):
    """The rule: a release's commit is the project's when it is the trusted
    ref or an ancestor of it; by default origin/HEAD, else origin/main."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="sorvane-trust.")
        self.repo = self.folder.name
        self.git("init", "-q", "-b", "main")
        self.first = self.commit("first")
        self.second = self.commit("second")
        # A fork's commit, fetched as an object only: no branch holds it.
        self.git("checkout", "-q", "-b", "fork", self.first)
        self.fork = self.commit("fork")
        self.git("checkout", "-q", "main")
        self.git("branch", "-q", "-D", "fork")

    def tearDown(self):
        self.folder.cleanup()

    def git(self, *arguments):
        environment = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
                           GIT_COMMITTER_EMAIL="t@t")
        return subprocess.run(["git", "-C", self.repo] + list(arguments), check=True, capture_output=True,
                              text=True, env=environment).stdout.strip()

    def commit(self, message):
        self.git("commit", "-q", "--allow-empty", "-m", message)
        return self.git("rev-parse", "HEAD")

    def outcome(self, commit, ref=None):
        try:
            return "ok %s" % (rebuild.trusted_commit(self.repo, commit, ref)[1])
        except Exception as error:  # noqa: BLE001 - the outcome is what is compared
            status, line = verify.outcome(error)
            return "%d %s" % (status, line)

    def test_rule(self):
        absent = "0123456789abcdef0123456789abcdef01234567"
        self.git("update-ref", "refs/remotes/origin/main", self.second)
        cases = [
            ("the published tip", self.second, None, r"^ok 'refs/remotes/origin/main'$"),
            ("an ancestor of it", self.first, None, r"^ok 'refs/remotes/origin/main'$"),
            ("a fork's commit present as an object", self.fork, None,
             r"^1 FAIL commit: commit %s is not in the project's published history: it is not "
             r"'refs/remotes/origin/main'.*git fetch origin" % self.fork),
            ("a commit this checkout lacks", absent, None,
             r"^3 STOP commit: commit %s is not in this checkout.*git fetch origin" % absent),
            ("a ref that is not there", self.first, "refs/remotes/upstream/main",
             r"^3 STOP commit: this checkout has no ref 'refs/remotes/upstream/main'"),
        ]
        for name, commit, ref, expected in cases:
            with self.subTest(name):
                self.assertRegex(self.outcome(commit, ref), expected)
        self.assertNotIn("fetch the commit", self.outcome(absent))

    def test_origin_head_first_then_origin_main_then_nothing(self):
        self.assertRegex(self.outcome(self.first), r"^3 STOP commit: this checkout has no refs/remotes/origin/HEAD or "
                         r"refs/remotes/origin/main")
        self.git("update-ref", "refs/remotes/origin/main", self.first)
        self.assertRegex(self.outcome(self.second), r"^1 FAIL commit: .*'refs/remotes/origin/main'")
        self.git("update-ref", "refs/remotes/origin/trunk", self.second)
        self.git("symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk")
        self.assertRegex(self.outcome(self.second), r"^ok 'refs/remotes/origin/trunk'$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
