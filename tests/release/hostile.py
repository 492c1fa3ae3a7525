#!/usr/bin/python3
"""Makes the hostile downloads of tests/release/verify-test.sh out of a
genuine release: byte-level changes to the zip and to the program's
signature that no archiver or signing tool makes.

  hostile.py ACTION FILE [ARGUMENTS...]

Zip actions (FILE is the zip; each rewrites it in place):
  hidden-entry EXE          a second Sorvane.exe local entry, of EXE's bytes,
                            between the last entry and the central directory
  appended-archive EXE      another program's entries (evil.bat) after the
                            end record, without an end record of their own
  zip64-conflict EXE        another archive's entry (EXE as evil.exe) first; a
                            zip64 end record that points at the genuine central
                            directory, a classic one that points at the other
  rename OLD NEW            an entry renamed (NEW in Python escapes, e.g. \\x00)
  local-unicode-path NAME PATH
                            an Info-ZIP Unicode Path extra field naming PATH
                            in NAME's local header only
Signature actions (FILE is the exe; each rewrites its certificate table):
  strip-timestamp           the signer's unsigned attributes removed
  padding-attribute SIZE    an unsigned attribute of SIZE bytes
  extra-certificate PEM     PEM's certificate added to the signature's
  issuer-twin PEM           PEM's first certificate (the signer's issuer)
                            replaced by one of the same name and another key
  crl                       a revocation list field added
  second-signer             the signer twice
History actions (FILE is a commit-graph that git wrote with generation
version 1; it is rewritten in place):
  commit-graph-parent COMMIT PARENT
                            COMMIT given PARENT as its second parent, and
                            every generation number taken out, which would
                            stop git's walk before the forged edge
"""

import base64
import re
import struct
import sys
import zlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec


# ---- zip ----
def entries_of(data):
    """[(name, local header offset, local entry bytes)] and the central
    directory's bytes, of a plain zip."""
    end = len(data) - 22
    count, cd_size, cd_offset = struct.unpack_from("<HII", data, end + 10)
    found = []
    offset = cd_offset
    for _ in range(count):
        name_length, extra_length, comment_length = struct.unpack_from("<HHH", data, offset + 28)
        (local,) = struct.unpack_from("<I", data, offset + 42)
        found.append((data[offset + 46 : offset + 46 + name_length], local))
        offset += 46 + name_length + extra_length + comment_length
    return found, cd_offset, cd_size


def end_record(count, cd_size, cd_offset):
    return struct.pack("<4sHHHHIIH", b"PK\5\6", 0, 0, count, count, cd_size, cd_offset, 0)


def one_entry(name, data, at):
    """A local entry and its central directory record, for an entry at offset at."""
    packed = zlib.compress(data, 9)[2:-4]
    crc = zlib.crc32(data)
    local = struct.pack("<4sHHHHHIIIHH", b"PK\3\4", 20, 0, 8, 0, 0x21, crc, len(packed), len(data), len(name), 0)
    central = struct.pack("<4sHHHHHHIIIHHHHHII", b"PK\1\2", 0x31E, 20, 0, 8, 0, 0x21, crc, len(packed), len(data),
                          len(name), 0, 0, 0, 0, 0o100644 << 16, at)
    return local + name + packed, central + name


def hidden_entry(data, exe):
    found, cd_offset, cd_size = entries_of(data)
    local, _ = one_entry(b"Sorvane.exe", exe, cd_offset)
    return data[:cd_offset] + local + data[cd_offset : cd_offset + cd_size] + end_record(
        len(found), cd_size, cd_offset + len(local))


def appended_archive(data, exe):
    """Another program's entries after the end record, with no end record of
    their own: a reader that looks for the end record near the end still
    finds the genuine one."""
    local, central = one_entry(b"evil.bat", b"@start /b evil.exe\r\n", len(data))
    return data + local + central


def zip64_conflict(data, exe):
    """Another archive (evil.exe) first, then the genuine entries and central
    directory, then a zip64 end record that points at the genuine directory
    and a classic end record that points at the other one: a reader that
    prefers the zip64 record sees the release, one that does not sees evil.exe."""
    found, cd_offset, cd_size = entries_of(data)
    local, central = one_entry(b"evil.exe", exe, 0)
    prefix = len(local) + len(central)
    directory = bytearray(data[cd_offset : cd_offset + cd_size])
    offset = 0
    for _ in found:
        (at,) = struct.unpack_from("<I", directory, offset + 42)
        struct.pack_into("<I", directory, offset + 42, at + prefix)
        offset += 46 + sum(struct.unpack_from("<HHH", directory, offset + 28))
    zip64_at = prefix + cd_offset + cd_size
    zip64 = struct.pack("<4sQHHIIQQQQ", b"PK\6\6", 44, 45, 45, 0, 0, len(found), len(found), cd_size,
                        prefix + cd_offset)
    locator = struct.pack("<4sIQI", b"PK\6\7", 0, zip64_at, 1)
    return (local + central + data[:cd_offset] + bytes(directory) + zip64 + locator +
            end_record(1, len(central), len(local)))


def rebuild(data, change):
    """The zip written again, entry by entry, with change(name, local header,
    central record) applied to each: (name, local extra)."""
    found, cd_offset, cd_size = entries_of(data)
    out = b""
    central = b""
    offset = cd_offset
    for name, local_at in found:
        header = bytearray(data[local_at : local_at + 30])
        name_length, extra_length = struct.unpack_from("<HH", header, 26)
        (packed,) = struct.unpack_from("<I", header, 18)
        body = data[local_at + 30 + name_length + extra_length : local_at + 30 + name_length + extra_length + packed]
        record_length = 46 + struct.unpack_from("<H", data, offset + 28)[0]
        record = bytearray(data[offset : offset + 46])
        offset += record_length + sum(struct.unpack_from("<HH", data, offset + 30))
        new_name, extra = change(name)
        struct.pack_into("<HH", header, 26, len(new_name), len(extra))
        struct.pack_into("<H", record, 28, len(new_name))
        struct.pack_into("<I", record, 42, len(out))
        out += bytes(header) + new_name + extra + body
        central += bytes(record) + new_name
    return out + central + end_record(len(found), len(central), len(out))


def rename(data, old, new):
    new = new.encode("latin-1").decode("unicode_escape").encode("latin-1")
    return rebuild(data, lambda name: (new if name == old.encode() else name, b""))


def local_unicode_path(data, target, path):
    def change(name):
        if name != target.encode():
            return name, b""
        field = b"\1" + struct.pack("<I", zlib.crc32(name)) + path.encode()
        return name, struct.pack("<HH", 0x7075, len(field)) + field
    return rebuild(data, change)


# ---- DER, re-encoded ----
def parse(data, offset=0):
    tag = data[offset]
    length = data[offset + 1]
    start = offset + 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[start : start + count], "big")
        start += count
    end = start + length
    if tag & 0x20:
        children = []
        at = start
        while at < end:
            child, at = parse(data, at)
            children.append(child)
        return [tag, children], end
    return [tag, data[start:end]], end


def encode(node):
    tag, value = node
    body = b"".join(encode(child) for child in value) if isinstance(value, list) else value
    if len(body) < 0x80:
        length = bytes([len(body)])
    else:
        raw = len(body).to_bytes((len(body).bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + body


def oid_bytes(text):
    parts = [int(p) for p in text.split(".")]
    out = bytes([40 * parts[0] + parts[1]])
    for part in parts[2:]:
        chunk = [part & 0x7F]
        part >>= 7
        while part:
            chunk.insert(0, 0x80 | (part & 0x7F))
            part >>= 7
        out += bytes(chunk)
    return [0x06, out]


def certificate_table(exe):
    (pe,) = struct.unpack_from("<I", exe, 0x3C)
    (magic,) = struct.unpack_from("<H", exe, pe + 24)
    entry = pe + 24 + {0x10B: 96, 0x20B: 112}[magic] + 8 * 4
    offset, size = struct.unpack_from("<II", exe, entry)
    (length,) = struct.unpack_from("<I", exe, offset)
    body = exe[offset + 8 : offset + length]
    return pe, entry, offset, body[: parse(body)[1]]


def pe_checksum(exe, pe):
    field = pe + 24 + 64
    data = exe[:field] + b"\0\0\0\0" + exe[field + 4 :]
    if len(data) % 2:
        data += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total & 0xFFFF) + len(exe)


def with_signature(exe, pkcs7):
    pe, entry, offset, _ = certificate_table(exe)
    # As osslsigncode writes it: the entry's length counts its padding.
    length = (8 + len(pkcs7) + 7) // 8 * 8
    table = struct.pack("<IHH", length, 0x200, 2) + pkcs7 + b"\0" * (length - 8 - len(pkcs7))
    out = bytearray(exe[:offset] + table)
    struct.pack_into("<II", out, entry, offset, len(table))
    struct.pack_into("<I", out, pe + 24 + 64, pe_checksum(bytes(out), pe))
    return bytes(out)


def signature_change(exe, change):
    _, _, _, pkcs7 = certificate_table(exe)
    tree, _ = parse(pkcs7)
    signed = tree[1][1][1][0]  # ContentInfo -> [0] -> SignedData
    change(signed[1])
    return with_signature(exe, encode(tree))


def signer_of(parts):
    return parts[-1][1][0][1]  # the set of signers -> the first -> its parts


def strip_timestamp(parts):
    signer = signer_of(parts)
    if signer[-1][0] == 0xA1:
        signer.pop()


def padding_attribute(parts, size):
    signer = signer_of(parts)
    blob = [0x30, [oid_bytes("1.3.6.1.4.1.42921.1.2.1"), [0x31, [[0x04, b"\x90" * int(size)]]]]]
    if signer[-1][0] == 0xA1:
        signer[-1][1].append(blob)
    else:
        signer.append([0xA1, [blob]])


def extra_certificate(parts, pem_file):
    text = open(pem_file, "rb").read()
    body = re.search(rb"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", text, re.S).group(1)
    certificate, _ = parse(base64.b64decode(re.sub(rb"\s", b"", body)))
    [node for node in parts if node[0] == 0xA0][0][1].append(certificate)


def issuer_twin(parts, pem_file):
    """The issuer's certificate in the signature's bag swapped for a twin: the
    same name, another key, signed by itself. Only a verifier that pins the
    publisher's chain tells them apart; a chain check that trusts the real
    issuer from its own store still passes."""
    issuer = x509.load_pem_x509_certificate(open(pem_file, "rb").read())
    key = ec.generate_private_key(ec.SECP256R1())
    twin = (x509.CertificateBuilder().subject_name(issuer.subject).issuer_name(issuer.issuer)
            .public_key(key.public_key()).serial_number(issuer.serial_number + 1)
            .not_valid_before(issuer.not_valid_before).not_valid_after(issuer.not_valid_after)
            .sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
    old = issuer.public_bytes(serialization.Encoding.DER)
    bag = [node for node in parts if node[0] == 0xA0][0][1]
    found = [index for index, node in enumerate(bag) if encode(node) == old]
    if not found:
        sys.exit("hostile.py: the signature does not carry %s's certificate" % pem_file)
    bag[found[0]] = parse(twin)[0]


def crl(parts):
    parts.insert(len(parts) - 1, [0xA1, [[0x30, [[0x02, b"\x01"]]]]])


def second_signer(parts):
    parts[-1][1].append(parts[-1][1][0])


# ---- history ----
def commit_graph_parent(data, commit, parent):
    data = bytearray(data)
    chunks = {}
    for index in range(data[6] + 1):
        at = 8 + 12 * index
        chunks[bytes(data[at : at + 4])] = int.from_bytes(data[at + 4 : at + 12], "big")
    if b"GDA2" in chunks:
        sys.exit("hostile.py: the commit-graph holds corrected dates (GDA2); write it with generation version 1")
    fanout, ids, records = chunks[b"OIDF"], chunks[b"OIDL"], chunks[b"CDAT"]
    total = int.from_bytes(data[fanout + 255 * 4 : fanout + 256 * 4], "big")
    listed = [bytes(data[ids + 20 * i : ids + 20 * (i + 1)]).hex() for i in range(total)]
    for index in range(total):
        at = records + 36 * index + 28
        data[at : at + 4] = (int.from_bytes(data[at : at + 4], "big") & 3).to_bytes(4, "big")
    at = records + 36 * listed.index(commit) + 24
    data[at : at + 4] = listed.index(parent).to_bytes(4, "big")
    return bytes(data)


ZIP_ACTIONS = {"hidden-entry": hidden_entry, "appended-archive": appended_archive, "zip64-conflict": zip64_conflict,
               "rename": rename, "local-unicode-path": local_unicode_path}
SIGNATURE_ACTIONS = {"strip-timestamp": strip_timestamp, "padding-attribute": padding_attribute,
                     "extra-certificate": extra_certificate, "issuer-twin": issuer_twin, "crl": crl,
                     "second-signer": second_signer}


def main(argv):
    action, path, arguments = argv[1], argv[2], argv[3:]
    with open(path, "rb") as f:
        data = f.read()
    if action in ("hidden-entry", "appended-archive", "zip64-conflict"):
        with open(arguments[0], "rb") as f:
            arguments = [f.read()]
    if action == "commit-graph-parent":
        data = commit_graph_parent(data, *arguments)
    elif action in ZIP_ACTIONS:
        data = ZIP_ACTIONS[action](data, *arguments)
    elif action in SIGNATURE_ACTIONS:
        data = signature_change(data, lambda parts: SIGNATURE_ACTIONS[action](parts, *arguments))
    else:
        sys.exit("usage: hostile.py ACTION FILE [ARGUMENTS...]")
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv)
