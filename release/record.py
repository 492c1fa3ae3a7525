#!/usr/bin/python3
"""What scripts/release.sh writes about a build, besides the program:

  record.py buildinfo BUILD-FOLDER SOURCE-FOLDER VERSION COMMIT
      Sorvane-<version>.buildinfo: a deb822 record of the commit, the source
      time, the flags, and the exact Debian packages that shape the bytes,
      with each .deb's SHA-256 while apt still lists it.
  record.py notices BUILD-FOLDER
      THIRD-PARTY-NOTICES.txt: every library the link map shows in
      Sorvane.exe, grouped by the Debian package that ships it, followed by
      that package's copyright and licence notices, taken from its copyright
      file.

Both are written to standard output with LF line ends. They are made at
release time from the machine's own files, so they always describe the
toolchain that made the bytes: a verifier with the same packages gets the
same text.
"""

import glob
import json
import os
import re
import shlex
import subprocess
import sys

# The packages whose versions decide the release's bytes.
TOOLCHAIN = [
    "g++-mingw-w64-i686-win32",
    "gcc-mingw-w64-i686-win32",
    "gcc-mingw-w64-i686-win32-runtime",
    "gcc-mingw-w64-base",
    "binutils-mingw-w64-i686",
    "mingw-w64-i686-dev",
    "mingw-w64-common",
    "cmake",
    "cmake-data",
    "ninja-build",
    "zip",
    "osslsigncode",
]
# Of those, the ones whose versions can change Sorvane.exe's bytes (and
# osslsigncode, which puts a signature back on the rebuilt program to compare
# it); zip makes only the archive.
PROGRAM = [package for package in TOOLCHAIN if package != "zip"]

# The record's fields, in the order it writes them; Checksums-Sha256 only while
# apt still lists the packages.
FIELDS = [
    "Format",
    "Source",
    "Version",
    "Commit",
    "Source-Date-Epoch",
    "Build-Architecture",
    "Host-Architecture",
    "Debian-Release",
    "Compiler",
    "Compiler-Flags",
    "Linker-Flags",
    "Installed-Build-Depends",
    "Checksums-Sha256",
]
HOST_ARCHITECTURE = "i686-w64-mingw32"


def run(*command, partial=False):
    """The command's output; empty when it failed, unless partial: dpkg-query
    asked about several names prints what it found and fails for the rest."""
    result = subprocess.run(command, capture_output=True, text=True)
    return result.stdout if result.returncode == 0 or partial else ""


def flags(command, source):
    """A compile or link command's options, without its inputs, outputs and paths."""
    kept = []
    words = shlex.split(command)[1:]
    skip_next = False
    for word in words:
        if skip_next:
            skip_next = False
            continue
        if word in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip_next = True
        elif word.startswith(("-I", "-Wl,--out-implib", "-Wl,-Map", "-MD")) or word.endswith((".obj", ".a", ".res", ".o")):
            continue
        elif word.startswith("-l"):
            kept.append(word)
        elif word.startswith("-") and word != ":":
            kept.append(word.replace(source, "SOURCE"))
    return " ".join(kept)


def compiler(build):
    """The C++ compiler as CMake found it, not the first word of a compile
    command, which is a launcher such as ccache when one is set."""
    for found in glob.glob(os.path.join(build, "CMakeFiles", "*", "CMakeCXXCompiler.cmake")):
        with open(found) as f:
            match = re.search(r'^set\(CMAKE_CXX_COMPILER "([^"]+)"\)$', f.read(), re.M)
        if match:
            return os.path.basename(match.group(1))
    sys.exit("record: the build names no C++ compiler")


def buildinfo(build, source, version, commit):
    with open(os.path.join(build, "compile_commands.json")) as f:
        compiles = json.load(f)
    main = [c for c in compiles if c["file"].endswith(os.path.join("app", "main.cpp"))][0]
    link = run("ninja", "-C", build, "-t", "commands", "Sorvane.exe").strip().splitlines()[-1]
    link = link.split("&&", 1)[-1].split("&&")[0]
    values = {
        "Format": "1.0",
        "Source": "Sorvane",
        "Version": version,
        "Commit": commit,
        "Source-Date-Epoch": os.environ["SOURCE_DATE_EPOCH"],
        "Build-Architecture": run("dpkg", "--print-architecture").strip(),
        "Host-Architecture": HOST_ARCHITECTURE,
        "Debian-Release": open("/etc/debian_version").read().strip(),
        "Compiler": compiler(build),
        "Compiler-Flags": flags(main["command"], source),
        "Linker-Flags": flags(link, source),
    }
    # One dpkg-query and one apt-cache for all the packages: apt-cache reads
    # every package list each time it starts, which takes seconds.
    installed = {}
    for line in run("dpkg-query", "-W", "-f=${Package} ${Version}\\n", *TOOLCHAIN, partial=True).splitlines():
        name, version = line.split(" ", 1)
        installed[name] = version
    missing = [package for package in TOOLCHAIN if not installed.get(package)]
    if missing:
        sys.exit("record: the package %s is not installed" % missing[0])
    values["Installed-Build-Depends"] = [(package, installed[package]) for package in TOOLCHAIN]
    records = {}
    for record in run("apt-cache", "show", "--no-all-versions",
                      *("%s=%s" % (package, installed[package]) for package in TOOLCHAIN)).split("\n\n"):
        fields = dict(re.findall(r"^(Package|SHA256|Size|Filename): (.*)$", record, re.M))
        if "Package" in fields:
            records[fields["Package"]] = fields
    values["Checksums-Sha256"] = [
        (records[package]["SHA256"], records[package]["Size"], os.path.basename(records[package]["Filename"]))
        for package in TOOLCHAIN if "SHA256" in records.get(package, {})
    ]
    sys.stdout.write(render(values))


def render(values):
    """The record's text, LF line ends: FIELDS in their order, the packages one
    a line. The verify command writes a download's record again with this, to
    compare the two."""
    lines = []
    for field in FIELDS:
        value = values.get(field)
        if field == "Installed-Build-Depends":
            lines.append("%s:" % field)
            lines += [" %s (= %s)%s" % (p, v, "," if i < len(value) - 1 else "") for i, (p, v) in enumerate(value)]
        elif field == "Checksums-Sha256":
            if value:
                lines.append("%s:" % field)
                lines += [" %s %s %s" % checksum for checksum in value]
        else:
            lines.append("%s: %s" % (field, value))
    return "\n".join(lines) + "\n"


MAP_MEMBER = re.compile(r"^(/\S+\.a)\(")


def linked_archives(map_path):
    """The archives that gave Sorvane.exe at least one member."""
    archives = set()
    with open(map_path) as f:
        for line in f:
            match = MAP_MEMBER.match(line)
            if match:
                archives.add(os.path.realpath(match.group(1)))
    return sorted(archives)


def owners(paths):
    """The Debian package of each path that one ships, in one dpkg-query; the
    archives built here from these sources belong to none."""
    if not paths:
        return {}
    found = {}
    for line in run("dpkg-query", "-S", *paths, partial=True).splitlines():
        packages, _, path = line.partition(": ")
        found[path.strip()] = packages.split(",")[0].split(":")[0].strip()
    return found


def copyright_paragraphs(package):
    with open("/usr/share/doc/%s/copyright" % package) as f:
        return f.read()


def mingw_notices(text):
    """The runtime's paragraphs: those for all its files and for its crt/,
    with each licence they name."""
    paragraphs = text.strip().split("\n\n")
    keep = []
    licences = set()
    for paragraph in paragraphs[1:]:
        files = re.search(r"^Files:(.*(?:\n .*)*)", paragraph, re.M)
        if files and re.search(r"(^|\s)(\*|mingw-w64-crt/\S*)(\s|$)", files.group(1)):
            keep.append(paragraph)
            licences.update(re.findall(r"^License: (.*)$", paragraph, re.M))
    for paragraph in paragraphs[1:]:
        name = re.match(r"License: (.*)$", paragraph, re.M)
        if name and not paragraph.startswith("Files:") and name.group(1) in licences:
            keep.append(paragraph)
    return "\n\n".join(keep)


def gcc_notices(text):
    """GCC's runtime libraries: the licence statement and the exception."""
    start = text.index("Files that have exception clauses")
    end = text.index("The libbacktrace library")
    exception = text.index("GCC RUNTIME LIBRARY EXCEPTION")
    exception_end = text.index("\n\n\n", exception)
    return text[start:end].strip() + "\n\n" + text[exception:exception_end].strip()


NOTICES = [
    (re.compile(r"^mingw-w64-"), "the MinGW-w64 runtime", "mingw-w64-i686-dev", mingw_notices),
    (re.compile(r"^(gcc|g\+\+)-mingw-w64-"), "GCC's runtime libraries (libgcc, libstdc++, libssp)", "gcc-mingw-w64-base",
     gcc_notices),
]


def notices(build):
    groups = {}
    archives = linked_archives(os.path.join(build, "Sorvane.map"))
    packages = owners(archives)
    for archive in archives:
        package = packages.get(archive)
        if package is None:
            continue  # built here from these sources
        for pattern, what, source, extract in NOTICES:
            if pattern.match(package):
                groups.setdefault((what, source, extract), []).append(os.path.basename(archive))
                break
        else:
            sys.exit("record: no notices known for %s, from %s" % (archive, package))
    out = [
        "Sorvane.exe is linked statically with the libraries below. Their",
        "copyright and licence notices follow, as Debian's packages state them",
        "(the copyright file named with each). Sorvane itself: see LICENSE.txt.",
    ]
    for (what, source, extract), archives in groups.items():
        out += ["", "=" * 72, "%s: %s" % (what[0].upper() + what[1:], ", ".join(archives)),
                "From /usr/share/doc/%s/copyright" % source, "=" * 72, ""]
        out.append(extract(copyright_paragraphs(source)))
    sys.stdout.write("\n".join(out) + "\n")


def main(argv):
    if len(argv) == 6 and argv[1] == "buildinfo":
        buildinfo(*argv[2:])
    elif len(argv) == 3 and argv[1] == "notices":
        notices(argv[2])
    else:
        sys.exit("usage: record.py buildinfo BUILD SOURCE VERSION COMMIT | notices BUILD")


if __name__ == "__main__":
    main(sys.argv)
