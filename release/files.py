#!/usr/bin/env python3
"""Reads a downloaded release of Sorvane strictly, for scripts/verify-release.sh.

Every byte it reads is the attacker's: files are opened without following
links and without blocking, read up to a bound, and nothing a file names is
ever opened. Whatever it prints of the input is quoted and escaped.

  files.py intake RELEASE-FOLDER WORK [CERT]
      checksums: SHA256SUMS lists exactly the release's files, once each, and
      their copies in WORK have those hashes. CERT, when given, is copied too.
  files.py archive WORK
      archive: the zip's entries, before anything is inflated, then the exe
      and the build record in it against the ones beside it; the entries land
      in WORK/zip.
  files.py signature WORK [PUBLISHER.der]
      signature: at most one Authenticode signature, with nothing nested in
      it and nothing after it; its signer is PUBLISHER when given. The
      signature's PKCS#7 lands in WORK/signature.p7.
  files.py record WORK
      toolchain: the build record's packages against this machine's, one line
      per package that differs, into WORK/toolchain-differs.

Each command prints its check's line, "ok   NAME: ..." or "FAIL NAME: ...",
and exits 1 on failure.
"""

import hashlib
import os
import re
import stat
import struct
import subprocess
import sys
import zipfile
import zlib

KIB = 1024
MIB = 1024 * KIB
VERSION = r"[0-9]{1,4}(?:\.[0-9]{1,4}){1,3}"

# The release's files: each line is one name (a pattern over the version),
# the largest it may be, and whether the zip holds it too. Adding a file to
# the release is a row here.
FILES = [
    ("Sorvane.exe", 16 * MIB),
    ("Sorvane-{v}.zip", 32 * MIB),
    ("Sorvane-{v}.buildinfo", 64 * KIB),
]
ENTRIES = [
    ("Sorvane.exe", 16 * MIB),
    ("README.txt", 64 * KIB),
    ("LICENSE.txt", 64 * KIB),
    ("THIRD-PARTY-NOTICES.txt", 256 * KIB),
    ("Sorvane-{v}.buildinfo", 64 * KIB),
]
SUMS_LIMIT = 4 * KIB
CERT_LIMIT = 1 * MIB
# Deflate packs text about 3:1 and code about 2:1; a zip bomb packs 1000:1.
RATIO_LIMIT = 20

NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
SIGNED_DATA = "1.2.840.113549.1.7.2"


class Refused(Exception):
    pass


def show(data):
    """The input as one quoted line: printable ASCII as is, the rest escaped."""
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    out = []
    for byte in data:
        if byte == 0x27 or byte == 0x5C:
            out.append("\\" + chr(byte))
        elif 0x20 <= byte < 0x7F:
            out.append(chr(byte))
        else:
            out.append("\\x%02x" % byte)
    return "'" + "".join(out) + "'"


def fail(check, message):
    raise Refused("%s: %s" % (check, message))


def read_bounded(folder_fd, name, limit, check, where):
    """The bytes of a regular file, never a link, device or pipe, up to limit."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY
    try:
        fd = os.open(name, flags, dir_fd=folder_fd)
    except FileNotFoundError:
        fail(check, "%s has no %s" % (where, show(name)))
    except OSError as error:
        if error.errno == 40:  # ELOOP: the name is a symbolic link
            fail(check, "%s in %s is a symbolic link, not a file" % (show(name), where))
        fail(check, "cannot open %s in %s (%s)" % (show(name), where, error.strerror))
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            fail(check, "%s in %s is not a regular file" % (show(name), where))
        if info.st_size > limit:
            fail(check, "%s in %s is %d bytes, more than a release's %d" % (show(name), where, info.st_size, limit))
        chunks = []
        left = limit + 1
        while left > 0:
            chunk = os.read(fd, min(left, MIB))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        data = b"".join(chunks)
        if len(data) > limit:
            fail(check, "%s in %s grew past %d bytes while being read" % (show(name), where, limit))
        return data
    finally:
        os.close(fd)


def write(work, name, data):
    with open(os.path.join(work, name), "xb") as out:
        out.write(data)


def names(table, version):
    return [(pattern.format(v=version), limit) for pattern, limit in table]


def parse_sums(text):
    """SHA256SUMS as the release command writes it: {name: hash}, and the version."""
    listed = {}
    version = None
    if not text.endswith(b"\n"):
        fail("checksums", "SHA256SUMS does not end with a line end")
    lines = text[:-1].split(b"\n")
    line_pattern = re.compile(rb"([0-9a-f]{64}) [ *](Sorvane\.exe|Sorvane-(" + VERSION.encode() + rb")\.(zip|buildinfo))")
    for number, line in enumerate(lines, 1):
        if line.endswith(b"\r"):
            line = line[:-1]
        match = line_pattern.fullmatch(line)
        if not match:
            fail(
                "checksums",
                "line %d of SHA256SUMS is not a hash of 64 lowercase hex digits and a file of the release: %s"
                % (number, show(line)),
            )
        digest, name, line_version = match.group(1).decode(), match.group(2).decode(), match.group(3)
        if line_version is not None:
            line_version = line_version.decode()
            if version is not None and line_version != version:
                fail("checksums", "SHA256SUMS names two versions, %s and %s" % (show(version), show(line_version)))
            version = line_version
        if name in listed:
            fail("checksums", "SHA256SUMS lists %s twice" % show(name))
        listed[name] = digest
    if version is None:
        fail("checksums", "SHA256SUMS names no zip of a version")
    expected = [name for name, _ in names(FILES, version)]
    missing = [name for name in expected if name not in listed]
    if missing:
        fail("checksums", "SHA256SUMS does not list %s" % ", ".join(show(name) for name in missing))
    return listed, version


def intake(release, work, cert=None):
    try:
        folder = os.open(release, os.O_RDONLY | os.O_DIRECTORY | os.O_NONBLOCK)
    except OSError as error:
        fail("input", "cannot open the release folder %s (%s)" % (show(release), error.strerror))
    try:
        sums = read_bounded(folder, "SHA256SUMS", SUMS_LIMIT, "checksums", "the release folder")
        listed, version = parse_sums(sums)
        for name, limit in names(FILES, version):
            data = read_bounded(folder, name, limit, "checksums", "the release folder")
            digest = hashlib.sha256(data).hexdigest()
            if digest != listed[name]:
                fail("checksums", "%s does not match SHA256SUMS (its SHA-256 is %s)" % (name, digest))
            write(work, name, data)
        write(work, "SHA256SUMS", sums)
    finally:
        os.close(folder)
    if cert is not None:
        # The publisher's certificate is the verifier's own file; it may be a link.
        data = read_bounded(None, os.path.realpath(cert), CERT_LIMIT, "signature", "the certificate's folder")
        write(work, "publisher.cert", data)
    write(work, "version", version.encode() + b"\n")
    print("ok   checksums: %s match SHA256SUMS" % ", ".join(name for name, _ in names(FILES, version)))


def inflate(archive, info, limit):
    """An entry's bytes, never more than limit whatever its header claims."""
    data = bytearray()
    with archive.open(info) as entry:
        while True:
            chunk = entry.read(min(MIB, limit + 1 - len(data)))
            if not chunk:
                return bytes(data)
            data += chunk
            if len(data) > limit:
                fail("archive", "%s inflates to more than %d bytes" % (show(info.filename), limit))


def check_archive(work):
    version = open(os.path.join(work, "version")).read().strip()
    zipname = "Sorvane-%s.zip" % version
    entries = names(ENTRIES, version)
    limits = dict(entries)
    try:
        archive = zipfile.ZipFile(os.path.join(work, zipname))
    except (zipfile.BadZipFile, OSError) as error:
        fail("archive", "%s is not a readable zip (%s)" % (zipname, error))
    with archive:
        infos = archive.infolist()
        if archive.comment:
            fail("archive", "%s carries a comment, which a release does not" % zipname)
        seen = {}
        for info in infos:
            name = info.filename
            folded = name.casefold()
            if folded in seen:
                if seen[folded] == name:
                    fail("archive", "%s holds %s twice" % (zipname, show(name)))
                fail("archive", "%s holds both %s and %s, one file to Windows" % (
                    zipname, show(seen[folded]), show(name)))
            seen[folded] = name
        for info in infos:
            if info.filename not in limits:
                fail("archive", "%s holds %s, which is not a file of the release" % (zipname, show(info.filename)))
        missing = [name for name, _ in entries if name.casefold() not in seen]
        if missing:
            fail("archive", "%s has no %s" % (zipname, ", ".join(show(name) for name in missing)))
        for info in infos:
            name = info.filename
            if info.flag_bits & 0x1 or info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
                fail("archive", "%s in %s is encrypted or compressed in an unusual way" % (show(name), zipname))
            if info.comment or info.extra:
                fail("archive", "%s in %s carries a comment or extra fields" % (show(name), zipname))
            if info.file_size > limits[name]:
                fail("archive", "%s in %s is %d bytes, more than a release's %d" % (
                    show(name), zipname, info.file_size, limits[name]))
            if info.file_size > RATIO_LIMIT * max(info.compress_size, 1) + KIB:
                fail("archive", "%s in %s packs %d bytes into %d: a zip bomb, not inflated" % (
                    show(name), zipname, info.file_size, info.compress_size))
        os.mkdir(os.path.join(work, "zip"))
        for info in infos:
            try:
                data = inflate(archive, info, min(limits[info.filename], info.file_size))
            except (zipfile.BadZipFile, zlib.error, EOFError) as error:
                fail("archive", "%s in %s is damaged (%s)" % (show(info.filename), zipname, error))
            write(os.path.join(work, "zip"), info.filename, data)
    for beside in [name for name, _ in names(FILES, version) if name in limits]:
        with open(os.path.join(work, beside), "rb") as a, open(os.path.join(work, "zip", beside), "rb") as b:
            if a.read() != b.read():
                fail("archive", "the %s in %s is not the %s beside it" % (beside, zipname, beside))
    print("ok   archive: %s holds exactly %s" % (zipname, ", ".join(name for name, _ in entries)))


# DER, only as far as an Authenticode signature needs it.
def der(data, offset=0):
    """(tag, content start, content end) of the element at offset."""
    if offset + 2 > len(data):
        raise ValueError("truncated")
    tag = data[offset]
    length = data[offset + 1]
    start = offset + 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or start + count > len(data):
            raise ValueError("bad length")
        length = int.from_bytes(data[start : start + count], "big")
        start += count
    if start + length > len(data):
        raise ValueError("element runs past its container")
    return tag, start, start + length


def children(data, start, end):
    items = []
    while start < end:
        tag, content, after = der(data, start)
        if after > end:
            raise ValueError("element runs past its container")
        items.append((tag, start, content, after))
        start = after
    return items


def oid(data, content, end):
    values = []
    value = 0
    for byte in data[content:end]:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            values.append(value)
            value = 0
    first = min(values[0] // 40, 2)
    return ".".join(str(v) for v in [first, values[0] - 40 * first] + values[1:])


def signer_certificate(pkcs7):
    """The DER of the certificate that made the only signature in pkcs7."""
    tag, content, end = der(pkcs7)
    if tag != 0x30 or end != len(pkcs7):
        raise ValueError("not one DER sequence")
    info = children(pkcs7, content, end)
    if len(info) != 2 or info[0][0] != 0x06 or oid(pkcs7, info[0][2], info[0][3]) != SIGNED_DATA:
        raise ValueError("not PKCS#7 signed data")
    _, signed_content, signed_end = der(pkcs7, info[1][2])
    parts = children(pkcs7, signed_content, signed_end)
    certificates = [p for p in parts if p[0] == 0xA0]
    signer_sets = [p for p in parts if p[0] == 0x31][1:]
    if len(signer_sets) != 1:
        raise ValueError("no set of signers")
    signers = children(pkcs7, signer_sets[0][2], signer_sets[0][3])
    if len(signers) != 1:
        fail("signature", "Sorvane.exe's signature has %d signers; a release has one" % len(signers))
    fields = children(pkcs7, signers[0][2], signers[0][3])
    for tag, _, content, after in fields:
        if tag != 0xA1:
            continue
        for _, _, attr_content, attr_end in children(pkcs7, content, after):
            attr = children(pkcs7, attr_content, attr_end)
            if attr and attr[0][0] == 0x06 and oid(pkcs7, attr[0][2], attr[0][3]) == NESTED_SIGNATURE:
                fail("signature", "Sorvane.exe carries a second signature nested in its first; a release has one")
    # issuerAndSerialNumber: the signer's certificate is the one with both.
    _, sid_content, sid_end = der(pkcs7, fields[1][1])
    sid_parts = children(pkcs7, sid_content, sid_end)
    if fields[1][0] != 0x30 or len(sid_parts) != 2:
        raise ValueError("the signer is not named by issuer and serial number")
    issuer = pkcs7[sid_parts[0][1] : sid_parts[0][3]]
    serial = pkcs7[sid_parts[1][1] : sid_parts[1][3]]
    for _, _, content, after in certificates:
        for _, cert_start, cert_content, cert_end in children(pkcs7, content, after):
            tbs = children(pkcs7, cert_content, cert_end)[0]
            tbs_fields = children(pkcs7, tbs[2], tbs[3])
            if tbs_fields[0][0] == 0xA0:
                tbs_fields = tbs_fields[1:]
            if pkcs7[tbs_fields[0][1] : tbs_fields[0][3]] == serial and pkcs7[tbs_fields[2][1] : tbs_fields[2][3]] == issuer:
                return pkcs7[cert_start:cert_end]
    fail("signature", "Sorvane.exe's signature does not carry its signer's certificate")


def certificate_table(exe):
    """The PKCS#7 of the only signature, or None when the exe is unsigned."""
    try:
        (pe,) = struct.unpack_from("<I", exe, 0x3C)
        if exe[:2] != b"MZ" or exe[pe : pe + 4] != b"PE\0\0":
            fail("signature", "Sorvane.exe is not a Windows program")
        (magic,) = struct.unpack_from("<H", exe, pe + 24)
        directories = pe + 24 + {0x10B: 96, 0x20B: 112}[magic]
        (count,) = struct.unpack_from("<I", exe, directories - 4)
        offset, size = struct.unpack_from("<II", exe, directories + 8 * 4) if count > 4 else (0, 0)
    except (struct.error, KeyError):
        fail("signature", "Sorvane.exe's headers are malformed")
    if offset == 0 and size == 0:
        return None
    if offset + size > len(exe) or offset % 8 or size < 8:
        fail("signature", "Sorvane.exe's certificate table is malformed: it runs past the end of the file")
    if offset + size < len(exe):
        fail("signature", "Sorvane.exe has %d bytes after its certificate table" % (len(exe) - offset - size))
    length, revision, kind = struct.unpack_from("<IHH", exe, offset)
    if revision != 0x200 or kind != 2:
        fail("signature", "Sorvane.exe's certificate table is malformed: not an Authenticode signature")
    if (length + 7) // 8 * 8 != size:
        fail("signature", "Sorvane.exe's certificate table is malformed: %d bytes hold one entry of %d bytes, "
             "so something else is hidden in it" % (size, length))
    body = exe[offset + 8 : offset + length]
    try:
        _, _, end = der(body)
    except ValueError:
        fail("signature", "Sorvane.exe's certificate table is malformed: its signature is not DER")
    padding = exe[offset + 8 + end : offset + size]
    if len(padding) >= 8 or padding.strip(b"\0"):
        fail("signature", "Sorvane.exe's certificate table is malformed: %d bytes after the signature in it "
             "hide something" % len(padding))
    return body[:end]


def check_signature(work, publisher=None):
    with open(os.path.join(work, "Sorvane.exe"), "rb") as f:
        exe = f.read()
    pkcs7 = certificate_table(exe)
    if pkcs7 is None:
        print("none")
        return
    try:
        signer = signer_certificate(pkcs7)
    except (ValueError, IndexError) as error:
        fail("signature", "Sorvane.exe's signature is malformed (%s)" % error)
    write(work, "signature.p7", pkcs7)
    write(work, "signer.der", signer)
    if publisher is not None:
        with open(publisher, "rb") as f:
            if f.read() != signer:
                fail("signature", "Sorvane.exe is signed, but not with the publisher's certificate")
    print("one")


# The build record: deb822 fields, one package a line in Installed-Build-Depends.
RECORD_LINE = re.compile(r"([A-Za-z][A-Za-z0-9-]*): ?(.*)|[ \t](.*)")
PACKAGE = re.compile(r"([a-z0-9][a-z0-9+.:-]*) \(= ([A-Za-z0-9.+~:-]+)\),?")


def read_record(path):
    fields = {}
    last = None
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError:
        fail("toolchain", "the build record is not plain text")
    for line in text.splitlines():
        match = RECORD_LINE.fullmatch(line)
        if not match:
            fail("toolchain", "the build record has a line that is not a field: %s" % show(line))
        if match.group(1):
            last = match.group(1)
            fields[last] = [match.group(2)] if match.group(2) else []
        elif last is not None:
            fields[last].append(match.group(3).strip())
    return fields


def installed(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True)
    return result.stdout if result.returncode == 0 and result.stdout else "not installed"


def check_record(work):
    version = open(os.path.join(work, "version")).read().strip()
    fields = read_record(os.path.join(work, "Sorvane-%s.buildinfo" % version))
    packages = {}
    for entry in fields.get("Installed-Build-Depends", []):
        match = PACKAGE.fullmatch(entry)
        if not match:
            fail("toolchain", "the build record names a package oddly: %s" % show(entry))
        packages[match.group(1)] = match.group(2)
    if not packages:
        fail("toolchain", "the build record names no packages")
    differs = []
    for package, version in sorted(packages.items()):
        here = installed(package)
        if here != version:
            differs.append("%s %s in the release's record, %s here" % (package, show(version), here))
    write(work, "toolchain-differs", "".join(line + "\n" for line in differs).encode())
    if differs:
        for line in differs:
            print("--   toolchain: %s" % line)
    else:
        print("ok   toolchain: the %d packages of the release's record are installed here in those versions" % len(packages))


def main(argv):
    commands = {
        "intake": (intake, 2, 3),
        "archive": (check_archive, 1, 1),
        "signature": (check_signature, 1, 2),
        "record": (check_record, 1, 1),
    }
    if len(argv) < 2 or argv[1] not in commands or not commands[argv[1]][1] <= len(argv) - 2 <= commands[argv[1]][2]:
        print("usage: %s intake|archive|signature|record ARGS..." % argv[0], file=sys.stderr)
        return 2
    try:
        commands[argv[1]][0](*argv[2:])
    except Refused as refusal:
        print("FAIL %s" % refusal)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
