#!/usr/bin/python3
"""The release's software bill of materials:

  sbom.py BUILD-FOLDER VERSION COMMIT [BUILDINFO]

prints Sorvane-<version>.cdx.json, a CycloneDX 1.5 document, to standard
output with LF line ends. Sorvane is the root component; each Debian package
that gave Sorvane.exe a library is a component of it, with the libraries it
gave (the archives in the build's link map, as for the notices) as
components of that package. The same build and toolchain give the same bytes:
the time is SOURCE_DATE_EPOCH and the serial number is derived from the
document's content. With BUILDINFO, a release's build record, the
packages' versions are the record's rather than this machine's: the verify
command writes a download's SBOM again that way when its toolchain here is
of other versions.
"""

import datetime
import hashlib
import json
import os
import re
import sys
import urllib.parse
import uuid

from record import linked_archives, owners, run

AUTHORS = "The Sorvane authors"
DEBIAN = {"name": "Debian", "url": ["https://www.debian.org/"]}

# Each package's licence as an SPDX expression, for the part that is linked
# into Sorvane.exe. Debian's copyright files do not say it in one field (GCC's
# is prose; the MinGW-w64 one licenses its files path by path), so it is
# written here with the reason, and with the statements of the package's
# copyright file it rests on: when a new version of the package no longer
# makes them, the SBOM is refused until someone reads the file again.
LICENCES = [
    {
        "packages": re.compile(r"^(gcc|g\+\+)-mingw-w64-"),
        "expression": "GPL-3.0-or-later WITH GCC-exception-3.1",
        # libgcc, libgcc_eh, libstdc++ and libssp are the runtime libraries
        # the copyright file puts under the GPL with the runtime exception.
        "says": [
            "The following runtime libraries are licensed under the terms of the GNU General Public License "
            "(v3 or later) with version 3.1 of the GCC Runtime Library Exception",
            "- libgcc (libgcc/,",
            "- libssp",
            "- libstdc++-v3",
            "GCC RUNTIME LIBRARY EXCEPTION Version 3.1, 31 March 2009",
        ],
    },
    {
        "packages": re.compile(r"^mingw-w64-"),
        "expression": "ZPL-2.1 AND LicenseRef-public-domain",
        # What the program takes from the runtime is its start-up code and
        # helpers (crt/, misc/: in the public domain) and the import libraries
        # and the rest (the package's default: ZPL 2.1). The notices carry the
        # text of every licence in the runtime's part of the copyright file.
        "files": {
            "*": "ZPL-2.1",
            "mingw-w64-crt/crt/*": "public-domain",
            "mingw-w64-crt/misc/*": "public-domain",
        },
    },
]


def fail(message):
    sys.exit("sbom: " + message)


def purl_quote(text, safe=":"):
    """Percent-encoding as package URLs use it: everything but the unreserved
    characters, and the colon of a Debian epoch, which the PURL grammar
    leaves plain."""
    return urllib.parse.quote(text, safe=safe)


def purl(name, version, arch, distro, subpath=None):
    """The package URL of a Debian binary package, or of a file in it."""
    url = "pkg:deb/debian/%s@%s?arch=%s&distro=%s" % (
        purl_quote(name), purl_quote(version), purl_quote(arch), purl_quote(distro))
    if subpath:
        url += "#" + "/".join(purl_quote(part, safe="") for part in subpath.strip("/").split("/"))
    return url


def normalised(text):
    return " ".join(text.split())


def dep5_licences(text):
    """Each Files pattern of a machine-readable copyright file, with the
    licence of its paragraph."""
    found = {}
    for paragraph in text.split("\n\n"):
        files = re.search(r"^Files:((?:.*)(?:\n[ \t]+.*)*)", paragraph, re.M)
        licence = re.search(r"^License:[ \t]*(.*)$", paragraph, re.M)
        if files and licence:
            for pattern in files.group(1).split():
                found[pattern] = licence.group(1).strip()
    return found


def licence(package, copyright_text):
    """The SPDX expression for a package, once its copyright file says what
    the table's entry rests on."""
    for entry in LICENCES:
        if not entry["packages"].match(package):
            continue
        text = normalised(copyright_text)
        for statement in entry.get("says", []):
            if normalised(statement) not in text:
                fail("the copyright file of %s no longer says %r; read it and update the licence table"
                     % (package, statement))
        stated = dep5_licences(copyright_text)
        for pattern, expected in entry.get("files", {}).items():
            if stated.get(pattern) != expected:
                fail("the copyright file of %s gives %s the licence %r, not %r; read it and update the licence "
                     "table" % (package, pattern, stated.get(pattern), expected))
        return entry["expression"]
    fail("no licence known for the package %s; read its copyright file and add it to the licence table" % package)


def distro():
    """Debian's release as the PURL qualifier names it: debian-12."""
    with open("/etc/os-release") as f:
        fields = dict(re.findall(r'^(ID|VERSION_ID)="?([^"\n]*)"?$', f.read(), re.M))
    if not fields.get("ID") or not fields.get("VERSION_ID"):
        fail("/etc/os-release names no distribution and version")
    return "%s-%s" % (fields["ID"], fields["VERSION_ID"])


def recorded_versions(path):
    """{package: version} of a build record's Installed-Build-Depends."""
    with open(path, encoding="ascii") as f:
        text = f.read().replace("\r\n", "\n")
    block = re.search(r"^Installed-Build-Depends:\n((?: .*\n)+)", text, re.M)
    if not block:
        fail("%s names no packages" % path)
    return dict(re.findall(r"^ (\S+) \(= (\S+)\),?$", block.group(1), re.M))


def installed(packages, versions=None):
    """Version, architecture and maintainer of each installed package; the
    version from versions when given."""
    found = {}
    query = run("dpkg-query", "-W", "-f=${Package}\\t${Version}\\t${Architecture}\\t${Maintainer}\\n",
                *packages, partial=True)
    for line in query.splitlines():
        name, version, arch, maintainer = line.split("\t")
        if name in found:
            fail("the package %s is installed for more than one architecture" % name)
        found[name] = {"version": version, "arch": arch, "maintainer": maintainer}
    for package in packages:
        if package not in found or not found[package]["version"]:
            fail("the package %s is not installed" % package)
        if versions is not None:
            if package not in versions:
                fail("the build record names no version of %s" % package)
            found[package]["version"] = versions[package]
    return found


def supplier(maintainer):
    """Debian, with the package's maintainer as the contact."""
    match = re.match(r"^(.*?)\s*<([^>]+)>$", maintainer)
    contact = {"name": match.group(1), "email": match.group(2)} if match else {"name": maintainer}
    return dict(DEBIAN, contact=[contact])


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def components(build, versions=None):
    """One component per Debian package that gave the program a library,
    holding one component per archive it gave."""
    map_path = os.path.join(build, "Sorvane.map")
    if not os.path.isfile(map_path):
        fail("%s has no link map; build Sorvane.exe there first" % build)
    archives = linked_archives(map_path)
    packages = owners(archives)
    by_package = {}
    for archive in archives:
        if archive in packages:  # the others are built here, from Sorvane's sources
            by_package.setdefault(packages[archive], []).append(archive)
    if not by_package:
        fail("the link map of %s names no library from a Debian package" % build)
    facts = installed(sorted(by_package), versions)
    release = distro()
    found = []
    for package in sorted(by_package):
        fact = facts[package]
        with open("/usr/share/doc/%s/copyright" % package) as f:
            expression = licence(package, f.read())
        common = {
            "supplier": supplier(fact["maintainer"]),
            "version": fact["version"],
            "licenses": [{"expression": expression}],
        }
        ref = purl(package, fact["version"], fact["arch"], release)
        parts = []
        for archive in by_package[package]:
            part_ref = purl(package, fact["version"], fact["arch"], release, subpath=archive)
            parts.append(dict({"type": "library", "bom-ref": part_ref, "name": os.path.basename(archive)}, **common,
                              hashes=[{"alg": "SHA-256", "content": sha256(archive)}], purl=part_ref))
        found.append(dict({"type": "library", "bom-ref": ref, "name": package}, **common, purl=ref,
                          components=parts))
    return found


def timestamp():
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch.isdigit():
        fail("SOURCE_DATE_EPOCH must be set to the source's time, in seconds since 1970")
    return datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def root(version, commit):
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "LICENSE")) as f:
        if f.readline().strip() != "MIT License":
            fail("LICENSE is no longer the MIT licence; say which licence it is here")
    return {
        "type": "application",
        "bom-ref": "Sorvane@%s+%s" % (version, commit),
        "supplier": {"name": AUTHORS},
        "author": AUTHORS,
        "name": "Sorvane",
        "version": version,
        "description": "Sorvane.exe: chooses on which kinds of drives Windows' AutoRun/AutoPlay is switched off",
        "licenses": [{"license": {"id": "MIT"}}],
        "properties": [{"name": "sorvane:commit", "value": commit}],
    }


def bom(build, version, commit, record=None):
    program = root(version, commit)
    parts = components(build, recorded_versions(record) if record else None)
    document = {
        "$schema": "http://cyclonedx.org/schema/bom-1.5.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": None,
        "version": 1,
        "metadata": {
            "timestamp": timestamp(),
            "lifecycles": [{"phase": "build"}],
            "tools": {"components": [{"type": "application", "name": "release/sbom.py", "author": AUTHORS,
                                      "version": commit}]},
            "authors": [{"name": AUTHORS}],
            "component": program,
            "supplier": {"name": AUTHORS},
        },
        "components": parts,
        "dependencies": [{"ref": program["bom-ref"], "dependsOn": [part["bom-ref"] for part in parts]}],
    }
    # The serial number names this document: the same content, the same
    # number; any change to it, another.
    content = json.dumps(document, sort_keys=True, separators=(",", ":")).encode()
    document["serialNumber"] = "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL,
                                                          "sorvane-sbom:" + hashlib.sha256(content).hexdigest())
    return document


def main(argv):
    if len(argv) not in (4, 5):
        sys.exit("usage: sbom.py BUILD-FOLDER VERSION COMMIT [BUILDINFO]")
    text = json.dumps(bom(*argv[1:]), indent=2) + "\n"
    sys.stdout.buffer.write(text.encode("ascii"))


if __name__ == "__main__":
    main(sys.argv)
