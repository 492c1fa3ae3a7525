"""Readers of a downloaded release's structure, for release/verify.py.

Every byte they are given is the attacker's. Each reader takes bytes and
either returns what the verify command needs or raises Refused, naming the
check and saying what is wrong; any other outcome is a bug, which the fuzz
test (tests/release/fuzz_readers.py) looks for. They open no file of the
download and run no program: the tools that check the cryptography see the download only after
these readers accepted its structure.
"""

import base64
import binascii
import datetime
import json
import os
import re
import struct
import zlib

from cryptography import x509

from outcome import Refused, fail, show, stop

KIB = 1024
MIB = 1024 * KIB
VERSION = r"[0-9]{1,4}(?:\.[0-9]{1,4}){1,3}"

MANIFEST = os.path.join(os.path.dirname(os.path.realpath(__file__)), "manifest")


def manifest(path=MANIFEST):
    """release/manifest: {kind: [(name pattern over {v}, largest, required)]},
    each kind in the release's order."""
    table = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                kind, name, largest, need = line.split()
                table.setdefault(kind, []).append((name, int(largest), need == "required"))
    return table


RELEASE = manifest()
# The files SHA256SUMS lists, in its order, and the zip's entries, in the
# order the zip step writes them.
FILES = RELEASE["sums"]
ENTRIES = [(name, largest) for name, largest, _ in RELEASE["zip"]]
BESIDE = RELEASE["beside"]
SUMS_LIMIT = dict((name, largest) for name, largest, _ in BESIDE)["SHA256SUMS"]
SUMS_SIGNATURE_LIMIT = dict((name, largest) for name, largest, _ in BESIDE)["SHA256SUMS.sig"]
# Deflate packs text about 3:1 and code about 2:1; a zip bomb packs 1000:1.
RATIO_LIMIT = 20


def release_file(name, table=FILES):
    """(name, its version or None) when name is one of the table's files,
    of any version; else None."""
    for pattern, _, _ in table:
        prefix, versioned, suffix = pattern.partition("{v}")
        if not versioned:
            if name == pattern:
                return name, None
            continue
        match = re.fullmatch(re.escape(prefix) + "(" + VERSION + ")" + re.escape(suffix), name)
        if match:
            return name, match.group(1)
    return None


def names(table, version):
    return [(row[0].format(v=version),) + tuple(row[1:]) for row in table]


# ---- SHA256SUMS and its signature ----
def parse_sums(text):
    """SHA256SUMS as the release command writes it: [(name, hash)] in the
    release's order, and the version."""
    if len(text) > SUMS_LIMIT:
        fail("checksums", "SHA256SUMS is %d bytes, more than a release's %d" % (len(text), SUMS_LIMIT))
    if not text.endswith(b"\n"):
        fail("checksums", "SHA256SUMS does not end with a line end")
    line_pattern = re.compile(rb"([0-9a-f]{64}) [ *]([\x21-\x7e]{1,128})")
    listed = []
    version = None
    for number, line in enumerate(text[:-1].split(b"\n"), 1):
        if line.endswith(b"\r"):
            line = line[:-1]
        match = line_pattern.fullmatch(line)
        found = match and release_file(match.group(2).decode())
        if not found:
            fail("checksums", "line %d of SHA256SUMS is not a hash of 64 lowercase hex digits and a file of the "
                 "release: %s" % (number, show(line)))
        digest, (name, line_version) = match.group(1).decode(), found
        if line_version is not None:
            if version is not None and line_version != version:
                fail("checksums", "SHA256SUMS names two versions, %s and %s" % (show(version), show(line_version)))
            version = line_version
        if name in [n for n, _ in listed]:
            fail("checksums", "SHA256SUMS lists %s twice" % show(name))
        listed.append((name, digest))
    if version is None:
        fail("checksums", "SHA256SUMS names no zip of a version")
    files = names(FILES, version)
    missing = [name for name, _, required in files if required and name not in dict(listed)]
    if missing:
        fail("checksums", "SHA256SUMS does not list %s" % ", ".join(show(name) for name in missing))
    order = [name for name, _, _ in files if name in dict(listed)]
    if [name for name, _ in listed] != order:
        fail("checksums", "SHA256SUMS lists the files in another order than the release command: %s" %
             ", ".join(name for name, _ in listed))
    return listed, version


SSHSIG_BEGIN = b"-----BEGIN SSH SIGNATURE-----"
SSHSIG_END = b"-----END SSH SIGNATURE-----"


def ssh_strings(blob, count):
    """count SSH wire strings from blob, and what follows them."""
    values = []
    offset = 0
    for _ in range(count):
        if offset + 4 > len(blob):
            raise ValueError("truncated")
        (length,) = struct.unpack_from(">I", blob, offset)
        if offset + 4 + length > len(blob):
            raise ValueError("a field runs past the end")
        values.append(blob[offset + 4 : offset + 4 + length])
        offset += 4 + length
    return values, blob[offset:]


def parse_sums_signature(text):
    """SHA256SUMS.sig as `ssh-keygen -Y sign -n file` writes it: the armoured
    SSHSIG blob, for namespace "file". Returns the signer's key type."""
    check = "sums-signature"
    if len(text) > SUMS_SIGNATURE_LIMIT:
        fail(check, "SHA256SUMS.sig is %d bytes, more than a signature's %d" % (len(text), SUMS_SIGNATURE_LIMIT))
    lines = text.split(b"\n")
    if len(lines) < 4 or lines[0] != SSHSIG_BEGIN or lines[-2] != SSHSIG_END or lines[-1] != b"":
        fail(check, "SHA256SUMS.sig is not an OpenSSH signature (ssh-keygen -Y sign)")
    body = lines[1:-2]
    if any(not re.fullmatch(rb"[A-Za-z0-9+/=]{1,76}", line) for line in body):
        fail(check, "SHA256SUMS.sig has a line that is not base64")
    try:
        blob = base64.b64decode(b"".join(body), validate=True)
    except (binascii.Error, ValueError):
        fail(check, "SHA256SUMS.sig's base64 does not decode")
    if blob[:6] != b"SSHSIG" or blob[6:10] != b"\0\0\0\1":
        fail(check, "SHA256SUMS.sig is not an SSHSIG signature of version 1")
    try:
        (key, namespace, reserved, hash_name, signature), rest = ssh_strings(blob[10:], 5)
        (key_type,), _ = ssh_strings(key, 1)
        (signature_type,), _ = ssh_strings(signature, 1)
    except ValueError as error:
        fail(check, "SHA256SUMS.sig is malformed (%s)" % error)
    if rest:
        fail(check, "SHA256SUMS.sig has %d bytes after its signature" % len(rest))
    if namespace != b"file" or reserved or hash_name not in (b"sha256", b"sha512"):
        fail(check, "SHA256SUMS.sig signs for namespace %s with %s, not a file with SHA-2" %
             (show(namespace), show(hash_name)))
    if not re.fullmatch(rb"[a-z0-9@.-]{1,64}", key_type) or not re.fullmatch(rb"[a-z0-9@.-]{1,64}", signature_type):
        fail(check, "SHA256SUMS.sig names an odd key type %s" % show(key_type))
    return key_type.decode()


# ---- The zip ----
LOCAL = struct.Struct("<4sHHHHHIIIHH")
CENTRAL = struct.Struct("<4sHHHHHHIIIHHHHHII")
END = struct.Struct("<4sHHHHIIH")
# Bits 1 and 2 say how hard deflate tried; any other (encryption, a data
# descriptor, UTF-8 names, patches) is not how the zip step packs.
ALLOWED_FLAGS = 0x0006


def read_zip(data, version, zipname="the zip"):
    """The zip's entries as [(name, bytes)], when its structure is exactly
    what the zip step writes: the local entries back to back from the first
    byte, then the central directory naming the same entries, then the end
    record, and nothing else. Checked before anything is inflated: names,
    sizes and ratios are what stop a zip bomb."""
    check = "archive"
    entries = names(ENTRIES, version)
    if len(data) < END.size or data[-END.size : -END.size + 4] != b"PK\5\6":
        fail(check, "%s does not end with its end record: something follows it, or it has a comment" % zipname)
    end_at = len(data) - END.size
    _, disk, cd_disk, on_disk, total, cd_size, cd_offset, comment = END.unpack_from(data, end_at)
    if disk or cd_disk or on_disk != total or comment:
        fail(check, "%s is split over disks or carries a comment, which a release's zip does not" % zipname)
    central = []
    offset = cd_offset
    for _ in range(total):
        if offset < 0 or offset + CENTRAL.size > end_at or data[offset : offset + 4] != b"PK\1\2":
            fail(check, "%s's central directory is damaged" % zipname)
        fields = CENTRAL.unpack_from(data, offset)
        name_length, extra_length, comment_length = fields[10], fields[11], fields[12]
        after = offset + CENTRAL.size + name_length + extra_length + comment_length
        if after > end_at:
            fail(check, "%s's central directory is damaged" % zipname)
        name = data[offset + CENTRAL.size : offset + CENTRAL.size + name_length]
        central.append((name, fields, extra_length, comment_length))
        offset = after

    seen = {}
    for name, _, _, _ in central:
        shown = show(name)
        folded = name.decode("latin-1").casefold()
        if folded in seen:
            if seen[folded] == name:
                fail(check, "%s holds %s twice" % (zipname, shown))
            fail(check, "%s holds both %s and %s, one file to Windows" % (zipname, show(seen[folded]), shown))
        seen[folded] = name
    expected = [name.encode() for name, _ in entries]
    for name, _, _, _ in central:
        if name not in expected:
            fail(check, "%s holds %s, which is not a file of the release" % (zipname, show(name)))
    if total != len(entries):
        fail(check, "%s has %d entries; a release's zip has %d" % (zipname, total, len(entries)))
    if cd_offset + cd_size != end_at:
        fail(check, "%s has %d bytes between its central directory and its end record (a zip64 record, or "
             "another archive's)" % (zipname, end_at - cd_offset - cd_size) if cd_offset + cd_size < end_at else
             "%s's central directory runs past its end record" % zipname)
    if offset != end_at:
        fail(check, "%s's central directory holds more than its %d entries" % (zipname, total))
    if [name for name, _, _, _ in central] != expected:
        fail(check, "%s holds its entries in another order than the zip step" % zipname)

    # The local entries, walked from the first byte: each must be where the
    # central directory says, say the same, and end where the next begins.
    result = []
    offset = 0
    for (name, fields, extra_length, comment_length), (_, limit) in zip(central, entries):
        shown = show(name)
        (_, _, needed, flags, method, mtime, mdate, crc, packed, size, _, _, _, _, _, _, local_at) = fields
        if extra_length or comment_length:
            fail(check, "%s in %s carries a comment or extra fields" % (shown, zipname))
        if flags & ~ALLOWED_FLAGS:
            fail(check, "%s in %s is encrypted, or packed in another way than the zip step's (flags 0x%04x)" %
                 (shown, zipname, flags))
        if method not in (0, 8) or (method == 0 and packed != size):
            fail(check, "%s in %s is compressed in an unusual way" % (shown, zipname))
        if local_at != offset:
            fail(check, "%s in %s does not start where the previous entry ends: %d bytes lie between" %
                 (shown, zipname, local_at - offset))
        if offset + LOCAL.size > cd_offset or data[offset : offset + 4] != b"PK\3\4":
            fail(check, "%s in %s has no local header where the central directory says" % (shown, zipname))
        local = LOCAL.unpack_from(data, offset)
        if local[1:9] != (needed, flags, method, mtime, mdate, crc, packed, size) or local[9] != len(name):
            fail(check, "%s in %s says another thing in its local header than in the central directory" %
                 (shown, zipname))
        if local[10]:
            fail(check, "%s in %s carries extra fields in its local header" % (shown, zipname))
        start = offset + LOCAL.size + len(name)
        if data[offset + LOCAL.size : start] != name:
            fail(check, "%s in %s has another name in its local header" % (shown, zipname))
        if start + packed > cd_offset:
            fail(check, "%s in %s runs into the central directory" % (shown, zipname))
        if size > limit:
            fail(check, "%s in %s is %d bytes, more than a release's %d" % (shown, zipname, size, limit))
        if size > RATIO_LIMIT * max(packed, 1) + KIB:
            fail(check, "%s in %s packs %d bytes into %d: a zip bomb, not inflated" % (shown, zipname, size, packed))
        result.append((name.decode(), start, packed, size, crc, method))
        offset = start + packed
    if offset != cd_offset:
        fail(check, "%s has %d bytes between its last entry and its central directory, which no entry of the "
             "central directory accounts for" % (zipname, cd_offset - offset))

    inflated = []
    for name, start, packed, size, crc, method in result:
        raw = data[start : start + packed]
        if method == 8:
            inflater = zlib.decompressobj(-15)
            try:
                content = inflater.decompress(raw, size + 1)
            except zlib.error as error:
                fail(check, "%s in %s is damaged (%s)" % (show(name), zipname, error))
            if not inflater.eof or inflater.unused_data or inflater.unconsumed_tail:
                fail(check, "%s in %s is damaged: its data do not end where its size says" % (show(name), zipname))
        else:
            content = raw
        if len(content) != size or zlib.crc32(content) != crc:
            fail(check, "%s in %s is damaged: its size or CRC is not what its header says" % (show(name), zipname))
        inflated.append((name, content))
    return inflated


# ---- DER, only as far as an Authenticode signature needs it ----
class Node:
    __slots__ = ("tag", "start", "content", "end")

    def __init__(self, tag, start, content, end):
        self.tag, self.start, self.content, self.end = tag, start, content, end


def der(data, offset, end):
    """The element at offset, which must end by end. Definite, minimal
    lengths only, and one-byte tags: DER as signers write it."""
    if offset + 2 > end:
        raise ValueError("truncated")
    tag = data[offset]
    if tag & 0x1F == 0x1F:
        raise ValueError("a multi-byte tag")
    length = data[offset + 1]
    content = offset + 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or content + count > end:
            raise ValueError("a bad length")
        length = int.from_bytes(data[content : content + count], "big")
        if length < 0x80 or data[content] == 0:
            raise ValueError("a length not in its shortest form")
        content += count
    if content + length > end:
        raise ValueError("an element runs past its container")
    return Node(tag, offset, content, content + length)


def items(data, node):
    found = []
    offset = node.content
    while offset < node.end:
        child = der(data, offset, node.end)
        found.append(child)
        offset = child.end
    return found


def expect(data, node, tag, what):
    if node.tag != tag:
        raise ValueError("%s has tag 0x%02x, not 0x%02x" % (what, node.tag, tag))
    return node


def oid(data, node):
    expect(data, node, 0x06, "an object identifier")
    body = data[node.content : node.end]
    if not body or body[-1] & 0x80:
        raise ValueError("a truncated object identifier")
    values = []
    value = 0
    starts = True
    for byte in body:
        # A leading 0x80 pads a sub-identifier: not DER, and another
        # spelling of an identifier that an allow-list names.
        if starts and byte == 0x80:
            raise ValueError("an object identifier not in its shortest form")
        starts = not byte & 0x80
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            values.append(value)
            value = 0
    first = min(values[0] // 40, 2)
    return ".".join(str(v) for v in [first, values[0] - 40 * first] + values[1:])


def fields(data, node, count_min, count_max, what):
    parts = items(data, expect(data, node, 0x30, what))
    if not count_min <= len(parts) <= count_max:
        raise ValueError("%s has %d parts" % (what, len(parts)))
    return parts


def der_time(data, node):
    text = data[node.content : node.end].decode("ascii", "replace")
    if node.tag == 0x17 and re.fullmatch(r"[0-9]{12}Z", text):
        year = int(text[:2])
        text = ("19" if year >= 50 else "20") + text
    elif node.tag != 0x18 or not re.fullmatch(r"[0-9]{14}(\.[0-9]{1,6})?Z", text):
        raise ValueError("a time that is neither UTCTime nor GeneralizedTime")
    try:
        return datetime.datetime.strptime(text[:14], "%Y%m%d%H%M%S").replace(tzinfo=datetime.timezone.utc)
    except ValueError:
        raise ValueError("a time that is no date")


NAME_PARTS = {"2.5.4.3": "CN", "2.5.4.10": "O", "2.5.4.11": "OU", "2.5.4.6": "C", "2.5.4.7": "L", "2.5.4.8": "ST"}


def name_text(data, node):
    """A distinguished name for people: its usual parts, escaped."""
    parts = []
    for rdn in items(data, expect(data, node, 0x30, "a name")):
        for attribute in items(data, expect(data, rdn, 0x31, "a name's part")):
            kind, value = fields(data, attribute, 2, 2, "a name's attribute")
            label = NAME_PARTS.get(oid(data, kind))
            if label:
                parts.append("%s=%s" % (label, show(data[value.content : value.end])[1:-1]))
    return ", ".join(parts) or "(no name)"


class Certificate:
    """What the checks need of an X.509 certificate. PyCA's parser reads it
    first, strictly (DER only, nothing after it); the byte ranges that a
    signer's name is matched on are then taken from the bytes as given."""

    def __init__(self, data, node):
        self.der = data[node.start : node.end]
        try:
            x509.load_der_x509_certificate(self.der)
        except (ValueError, x509.InvalidVersion) as error:
            raise ValueError("not a certificate in strict DER (%s)" % str(error).split("\n")[0][:120])
        tbs = fields(data, node, 3, 3, "a certificate")[0]
        parts = fields(data, tbs, 6, 10, "a certificate's body")
        if parts[0].tag == 0xA0:
            parts = parts[1:]
        serial, _, issuer, validity, subject, key = parts[:6]
        expect(data, serial, 0x02, "a serial number")
        self.serial = data[serial.start : serial.end]
        self.issuer = data[expect(data, issuer, 0x30, "an issuer").start : issuer.end]
        self.subject = data[expect(data, subject, 0x30, "a subject").start : subject.end]
        self.name = name_text(data, subject)
        not_before, not_after = fields(data, validity, 2, 2, "a validity")
        self.not_before, self.not_after = der_time(data, not_before), der_time(data, not_after)
        expect(data, key, 0x30, "a public key")
        self.key_id = None
        for extra in parts[6:]:
            if extra.tag != 0xA3:
                continue
            for extension in items(data, expect(data, der(data, extra.content, extra.end), 0x30, "extensions")):
                parts_of = fields(data, extension, 2, 3, "an extension")
                if oid(data, parts_of[0]) == "2.5.29.14":
                    value = expect(data, parts_of[-1], 0x04, "an extension's value")
                    key_id = expect(data, der(data, value.content, value.end), 0x04, "a key identifier")
                    self.key_id = data[key_id.content : key_id.end]


SIGNED_DATA = "1.2.840.113549.1.7.2"
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
TST_INFO = "1.2.840.113549.1.9.16.1.4"
TIMESTAMP_ATTRIBUTE = "1.3.6.1.4.1.311.3.3.1"
# What a signer signs along with the program (osslsigncode's choice, and
# Microsoft's signtool's): content type, digest, signing time, statement type
# and the program's name and address. Each at most once.
SIGNED_ATTRIBUTES = {
    "1.2.840.113549.1.9.3": "content type",
    "1.2.840.113549.1.9.4": "message digest",
    "1.2.840.113549.1.9.5": "signing time",
    "1.3.6.1.4.1.311.2.1.11": "statement type",
    "1.3.6.1.4.1.311.2.1.12": "program name and address",
}
KNOWN_ATTRIBUTES = {
    "1.3.6.1.4.1.311.2.4.1": "a second signature nested in its first",
    "1.3.6.1.4.1.42921.1.2.1": "an unauthenticated blob (osslsigncode's padding)",
}
TOKEN_ATTRIBUTES = {
    "1.2.840.113549.1.9.3": "content type",
    "1.2.840.113549.1.9.4": "message digest",
    "1.2.840.113549.1.9.5": "signing time",
    "1.2.840.113549.1.9.16.2.12": "signing certificate",
    "1.2.840.113549.1.9.16.2.47": "signing certificate v2",
    "1.2.840.113549.1.9.52": "CMS algorithm protection",
}


def attributes(data, node, allowed, what, check="signature"):
    """{oid: [value nodes]} of a SET OF Attribute, each allowed once."""
    found = {}
    for attribute in items(data, node):
        kind, values = fields(data, attribute, 2, 2, "an attribute")
        name = oid(data, kind)
        if name not in allowed:
            raise Refused(check, "%s carries %s, which a release's signature does not" %
                          (what, KNOWN_ATTRIBUTES.get(name, "the attribute %s" % name)))
        if name in found:
            raise Refused(check, "%s carries the attribute %s twice" % (what, name))
        found[name] = items(data, expect(data, values, 0x31, "an attribute's values"))
        if len(found[name]) != 1:
            raise Refused(check, "%s's attribute %s has %d values; it has one" % (what, name, len(found[name])))
    return found


class Signed:
    """A PKCS#7 SignedData as far as the checks need it."""

    def __init__(self, data, what, content_type, check):
        self.data = data
        top = der(data, 0, len(data))
        if top.end != len(data):
            raise ValueError("bytes after the signature")
        kind, wrapped = fields(data, top, 2, 2, "the content info")
        if oid(data, kind) != SIGNED_DATA or wrapped.tag != 0xA0:
            raise ValueError("not PKCS#7 signed data")
        signed = der(data, wrapped.content, wrapped.end)
        if signed.end != wrapped.end:
            raise ValueError("bytes after the signed data")
        parts = fields(data, signed, 4, 6, "the signed data")
        version, digests, content = parts[0], parts[1], parts[2]
        expect(data, version, 0x02, "the version")
        expect(data, digests, 0x31, "the digest algorithms")
        if len(items(data, digests)) != 1:
            fail(check, "%s names %d digest algorithms; a release's names one" % (what, len(items(data, digests))))
        content_parts = fields(data, content, 1, 2, "the signed content")
        if oid(data, content_parts[0]) != content_type or len(content_parts) != 2:
            fail(check, "%s signs something else than %s" % (what, content_type))
        self.content = content_parts[1]
        rest = parts[3:]
        self.certificates = []
        if rest and rest[0].tag == 0xA0:
            for node in items(data, rest[0]):
                if node.tag != 0x30:
                    fail(check, "%s carries an attribute certificate or another kind than X.509" % what)
                self.certificates.append(Certificate(data, node))
            rest = rest[1:]
        if rest and rest[0].tag == 0xA1:
            fail(check, "%s carries a field of revocation lists, which a release's does not" % what)
        if len(rest) != 1 or rest[0].tag != 0x31:
            raise ValueError("no set of signers where one belongs")
        signers = items(data, rest[0])
        if len(signers) != 1:
            fail(check, "%s has %d signers; a release's has one" % (what, len(signers)))
        info = fields(data, signers[0], 5, 7, "the signer")
        expect(data, info[0], 0x02, "the signer's version")
        self.sid = info[1]
        position = 3
        self.signed_attributes = None
        if info[position].tag == 0xA0:
            self.signed_attributes = info[position]
            position += 1
        if position + 2 > len(info):
            raise ValueError("the signer has no signature")
        expect(data, info[position], 0x30, "the signature algorithm")
        value = expect(data, info[position + 1], 0x04, "the signature value")
        self.signature_value = data[value.content : value.end]
        leftover = info[position + 2 :]
        self.unsigned_attributes = None
        if leftover:
            if len(leftover) != 1 or leftover[0].tag != 0xA1:
                raise ValueError("the signer has more parts than a signer has")
            self.unsigned_attributes = leftover[0]
        self.signer = self.find_signer(check, what)

    def find_signer(self, check, what):
        data = self.data
        if self.sid.tag == 0x30:
            issuer, serial = fields(data, self.sid, 2, 2, "the signer's name")
            issuer_bytes, serial_bytes = data[issuer.start : issuer.end], data[serial.start : serial.end]
            matches = [c for c in self.certificates if c.issuer == issuer_bytes and c.serial == serial_bytes]
        elif self.sid.tag == 0x80:
            key_id = data[self.sid.content : self.sid.end]
            matches = [c for c in self.certificates if c.key_id == key_id]
        else:
            raise ValueError("the signer is named in an unknown way")
        if not matches:
            fail(check, "%s does not carry its signer's certificate" % what)
        return matches[0]

    def chain_only(self, check, what, whose):
        """Every certificate carried is the signer's or one above it. A copy of
        one of those may come twice (osslsigncode's own stamping repeats the
        authority's), which hides no byte of anyone else's."""
        chain = [self.signer]
        while chain[-1].subject != chain[-1].issuer:
            above = [c for c in self.certificates if c.subject == chain[-1].issuer and c.der != chain[-1].der]
            if not above or above[0].der in [c.der for c in chain]:
                break
            chain.append(above[0])
        ders = [c.der for c in chain]
        extra = [c for c in self.certificates if c.der not in ders]
        if extra:
            fail(check, "%s carries a certificate that is not %s: %s" % (what, whose, extra[0].name))
        return chain


class Timestamp:
    """The RFC 3161 token in a signer's unsigned attributes."""

    def __init__(self, token):
        what = "Sorvane.exe's timestamp"
        self.der = token
        self.signed = Signed(token, what, TST_INFO, "timestamp")
        data = token
        if self.signed.unsigned_attributes is not None:
            fail("timestamp", "%s carries unsigned attributes, which a timestamp does not" % what)
        if self.signed.signed_attributes is None:
            fail("timestamp", "%s has no signed attributes" % what)
        attributes(data, self.signed.signed_attributes, TOKEN_ATTRIBUTES, what, "timestamp")
        self.chain = self.signed.chain_only("timestamp", what, "the timestamp authority's")
        octets = expect(data, self.signed.content, 0xA0, "the token's content")
        octets = expect(data, der(data, octets.content, octets.end), 0x04, "the token's TSTInfo")
        info = fields(data, der(data, octets.content, octets.end), 5, 10, "the TSTInfo")
        imprint = fields(data, info[2], 2, 2, "the message imprint")
        hashed = expect(data, imprint[1], 0x04, "the imprint")
        self.imprint = data[hashed.content : hashed.end]
        self.time = der_time(data, expect(data, info[4], 0x18, "the timestamp's time"))
        self.authority = self.signed.signer


class Signature:
    """Sorvane.exe's Authenticode signature, allowing nothing it does not
    need: one signer, the publisher's chain, no revocation lists, and no
    unsigned attribute but one RFC 3161 timestamp."""

    def __init__(self, pkcs7):
        what = "Sorvane.exe's signature"
        try:
            self.signed = Signed(pkcs7, what, SPC_INDIRECT_DATA, "signature")
            data = pkcs7
            if self.signed.signed_attributes is None:
                fail("signature", "%s has no signed attributes" % what)
            attributes(data, self.signed.signed_attributes, SIGNED_ATTRIBUTES, what)
            self.timestamp_token = None
            if self.signed.unsigned_attributes is not None:
                unsigned = attributes(data, self.signed.unsigned_attributes, {TIMESTAMP_ATTRIBUTE: "timestamp"},
                                      what + "'s unsigned part")
                if TIMESTAMP_ATTRIBUTE in unsigned:
                    node = unsigned[TIMESTAMP_ATTRIBUTE][0]
                    self.timestamp_token = data[node.start : node.end]
            self.signer = self.signed.signer
            self.chain = self.signed.chain_only("signature", what, "the signer's or above it")
        except (ValueError, IndexError) as error:
            fail("signature", "%s is malformed (%s)" % (what, error))

    def timestamp(self):
        """The timestamp, read; None when there is none."""
        if self.timestamp_token is None:
            return None
        return read_timestamp(self.timestamp_token)


def read_timestamp(token):
    """An RFC 3161 token, read."""
    try:
        return Timestamp(token)
    except (ValueError, IndexError) as error:
        fail("timestamp", "Sorvane.exe's timestamp is malformed (%s)" % error)


def read_certificate(data, what):
    """One DER certificate, all of data."""
    try:
        node = der(data, 0, len(data))
        if node.end != len(data):
            raise ValueError("bytes after it")
        return Certificate(data, node)
    except (ValueError, IndexError) as error:
        fail("signature", "%s is not a certificate (%s)" % (what, error))


# ---- The certificate table of the program ----
def certificate_table(exe):
    """The PKCS#7 of the program's one signature, or None when it is unsigned,
    and the offset where the signature starts."""
    check = "signature"
    try:
        if exe[:2] != b"MZ":
            fail(check, "Sorvane.exe is not a Windows program")
        (pe,) = struct.unpack_from("<I", exe, 0x3C)
        if exe[pe : pe + 4] != b"PE\0\0":
            fail(check, "Sorvane.exe is not a Windows program")
        (magic,) = struct.unpack_from("<H", exe, pe + 24)
        if magic not in (0x10B, 0x20B):
            fail(check, "Sorvane.exe's headers are malformed")
        directories = pe + 24 + {0x10B: 96, 0x20B: 112}[magic]
        (count,) = struct.unpack_from("<I", exe, directories - 4)
        offset, size = struct.unpack_from("<II", exe, directories + 8 * 4) if count > 4 else (0, 0)
    except struct.error:
        fail(check, "Sorvane.exe's headers are malformed")
    if offset == 0 and size == 0:
        return None, len(exe)
    if offset + size > len(exe) or offset % 8 or size < 8 or offset < directories:
        fail(check, "Sorvane.exe's certificate table is malformed: it lies outside the file")
    if offset + size < len(exe):
        fail(check, "Sorvane.exe has %d bytes after its certificate table" % (len(exe) - offset - size))
    length, revision, kind = struct.unpack_from("<IHH", exe, offset)
    if revision != 0x200 or kind != 2:
        fail(check, "Sorvane.exe's certificate table is malformed: not an Authenticode signature")
    if length < 8 or (length + 7) // 8 * 8 != size:
        fail(check, "Sorvane.exe's certificate table is malformed: %d bytes hold one entry of %d bytes, "
             "so something else is hidden in it" % (size, length))
    body = exe[offset + 8 : offset + length]
    try:
        end = der(body, 0, len(body)).end
    except ValueError:
        fail(check, "Sorvane.exe's certificate table is malformed: its signature is not DER")
    padding = exe[offset + 8 + end : offset + size]
    if len(padding) >= 8 or padding.strip(b"\0"):
        fail(check, "Sorvane.exe's certificate table is malformed: %d bytes after the signature in it "
             "hide something" % len(padding))
    return body[:end], offset


# ---- The build record ----
def read_record(data, fields_in_order, toolchain, version):
    """The build record, as record.py writes it (CRLF line ends, as shipped):
    exactly its fields, in its order, and exactly the toolchain's packages.
    Returns {field: value}, the packages as [(name, version)]."""
    check = "record"
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        fail(check, "the build record is not plain ASCII text")
    if not text.endswith("\r\n"):
        fail(check, "the build record does not end with a CRLF line end")
    lines = text[:-2].split("\r\n")
    for number, line in enumerate(lines, 1):
        if not re.fullmatch(r"[\x20-\x7e]+", line):
            fail(check, "line %d of the build record holds a control character or nothing: %s" % (number, show(line)))
    values = {}
    order = []
    for line in lines:
        match = re.fullmatch(r"([A-Za-z][A-Za-z0-9-]*):(?: (.*))?", line)
        if match:
            order.append(match.group(1))
            if match.group(1) in values:
                fail(check, "the build record has the field %s twice" % show(match.group(1)))
            values[match.group(1)] = match.group(2) if match.group(2) is not None else []
        elif line.startswith(" ") and order and isinstance(values[order[-1]], list):
            values[order[-1]].append(line[1:])
        else:
            fail(check, "the build record has a line that is not a field of it: %s" % show(line))
    wanted = [f for f in fields_in_order if f != "Checksums-Sha256" or f in values]
    if order != wanted:
        fail(check, "the build record's fields are %s; the release command writes %s" %
             (show(" ".join(order)), " ".join(wanted)))
    for field in wanted:
        is_list = field in ("Installed-Build-Depends", "Checksums-Sha256")
        if is_list != isinstance(values[field], list):
            fail(check, "the build record's %s is not written as the release command writes it" % field)
    packages = []
    entries = values["Installed-Build-Depends"]
    for index, entry in enumerate(entries):
        comma = "," if index < len(entries) - 1 else ""
        match = re.fullmatch(r"([a-z0-9][a-z0-9+.-]*) \(= ([A-Za-z0-9.+~:-]+)\)" + comma, entry)
        if not match:
            fail(check, "the build record names a package oddly: %s" % show(entry))
        packages.append((match.group(1), match.group(2)))
    named = [name for name, _ in packages]
    if named != list(toolchain):
        odd = [name for name in named if name not in toolchain] + [name for name in toolchain if name not in named]
        fail(check, "the build record's packages are not the toolchain's: %s" %
             (", ".join(show(name) for name in odd) if odd else "another order"))
    values["Installed-Build-Depends"] = packages
    versions = dict(packages)
    checksums = []
    for entry in values.get("Checksums-Sha256", []):
        match = re.fullmatch(r"([0-9a-f]{64}) ([0-9]{1,10}) ([a-z0-9][a-z0-9+.-]*)_([A-Za-z0-9.+~%-]+)_([a-z0-9]+)\.deb",
                             entry)
        if not match or match.group(3) not in versions:
            fail(check, "the build record's checksum line is not one of a toolchain package: %s" % show(entry))
        checksums.append((match.group(1), match.group(2), "%s_%s_%s.deb" % match.group(3, 4, 5)))
    if "Checksums-Sha256" in values:
        values["Checksums-Sha256"] = checksums
    if values["Version"] != version:
        fail(check, "the build record is of version %s, the release of %s" % (show(values["Version"]), version))
    if not re.fullmatch(r"([0-9a-f]{40}|[0-9a-f]{64})(-modified)?|unknown", values["Commit"]):
        fail(check, "the build record names no commit: %s" % show(values["Commit"]))
    if not re.fullmatch(r"[0-9]{1,12}", values["Source-Date-Epoch"]):
        fail(check, "the build record's Source-Date-Epoch is not a time: %s" % show(values["Source-Date-Epoch"]))
    return values


def readme_commit(text):
    """The commit README.txt names."""
    match = re.search(rb"\r\nBuilt from commit ((?:[0-9a-f]{40}|[0-9a-f]{64})(?:-modified)?|unknown)\.\r\n\Z", text)
    return match.group(1).decode() if match else None


# ---- The SBOM ----
SCHEMAS = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "third_party", "cyclonedx")


def sbom_validator():
    """CycloneDX 1.5's schema with the two it refers to, from the project's
    own copies: nothing is fetched."""
    try:
        from jsonschema import Draft7Validator, RefResolver
    except ImportError:
        stop("sbom", "python3-jsonschema is not installed here; scripts/setup.sh --release --missing names what to "
             "install")

    def load(name):
        with open(os.path.join(SCHEMAS, name), encoding="utf-8") as f:
            return json.load(f)

    def offline(uri):
        raise ValueError("the CycloneDX schema refers to %s, which the project does not carry" % uri)

    schema = load("bom-1.5.schema.json")
    store = {part["$id"]: part for part in (load("spdx.schema.json"), load("jsf-0.82.schema.json"))}
    resolver = RefResolver.from_schema(schema, store=store, handlers={"http": offline, "https": offline})
    return Draft7Validator(schema, resolver=resolver)


# An SBOM's size, bounded before the schema reads it (which takes time in
# proportion): the release's has a handful of components and a few hundred
# values; these leave room for many more and keep a refusal within a second.
SBOM_LIST_LIMIT = 200
SBOM_VALUES_LIMIT = 5000


def sbom_bounded(document, check):
    values = 0
    stack = [document]
    while stack:
        node = stack.pop()
        values += 1
        if values > SBOM_VALUES_LIMIT:
            fail(check, "the SBOM holds more than %d values; a release's holds a few hundred" % SBOM_VALUES_LIMIT)
        if isinstance(node, list):
            if len(node) > SBOM_LIST_LIMIT:
                fail(check, "the SBOM has a list of %d entries, more than %d" % (len(node), SBOM_LIST_LIMIT))
            stack.extend(node)
        elif isinstance(node, dict):
            stack.extend(node.values())


def read_sbom(text, check="sbom", validator=None):
    """An SBOM's JSON, read strictly before anything else reads it: no key
    twice, written exactly as the SBOM step writes it (so no byte hides
    beside the values), and valid CycloneDX 1.5, so that every field is of
    the type the comparisons expect."""

    def no_twins(pairs):
        keys = [key for key, _ in pairs]
        if len(set(keys)) != len(keys):
            fail(check, "the SBOM names a key twice in one object")
        return dict(pairs)

    try:
        document = json.loads(text.decode("ascii"), object_pairs_hook=no_twins)
    except (UnicodeDecodeError, ValueError, RecursionError):
        fail(check, "the SBOM is not ASCII JSON")
    sbom_bounded(document, check)
    if (json.dumps(document, indent=2) + "\n").encode() != text:
        fail(check, "the SBOM is not laid out as the SBOM step writes it")
    validator = validator or sbom_validator()
    try:
        error = next(iter(validator.iter_errors(document)), None)
        if error is not None:
            where = "/".join(str(p) for p in error.absolute_path)
            message = error.message[:200]
    except RecursionError:
        fail(check, "the SBOM is nested deeper than CycloneDX can be read")
    except Exception as problem:  # noqa: BLE001 - the schema library's own failure on this input is a refusal too
        fail(check, "the SBOM is not CycloneDX 1.5: the schema check could not read it (%s)" %
             show(type(problem).__name__)[1:-1])
    if error is not None:
        fail(check, "the SBOM is not CycloneDX 1.5: at /%s, %s" % (where, show(message)[1:-1]))
    return document
