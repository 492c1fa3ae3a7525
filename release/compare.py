"""The comparisons of the download with the rebuild: the build record, the
texts of the zip, the program, the zip itself and the SBOM; and the verdict
over them, that exit 0 says every byte was checked.

Reads of a run what the other parts filled in; fills in uncompared and
rebuilt_entries."""

import hashlib
import json
import os
import shutil

import download
import readers
import rebuild
import record
from confine import SYSTEM_PATH
from download import read_beneath, write
from outcome import REFUSED, UNCHECKED, escaped_lines, fail, note, ok, say, show, stop


def sbom_unknowable(document, packages):
    """The document without what depends on the files of packages installed
    here in other versions than the record's: their libraries' hashes and
    maintainers, and the serial number, which is derived from the rest."""
    document = json.loads(json.dumps(document))
    if isinstance(document, dict):
        document.pop("serialNumber", None)
        for component in document.get("components") or []:
            if isinstance(component, dict) and component.get("name") in packages:
                for part in [component] + list(component.get("components") or []):
                    if isinstance(part, dict):
                        part.pop("hashes", None)
                        if isinstance(part.get("supplier"), dict):
                            part["supplier"].pop("contact", None)
    return document


def record_file(run):
    check = "record"
    # The names first: a download renamed to another version than the
    # commit builds is refused before any file of that name is looked for.
    rebuilt_names = [line.split("  ", 1)[1] for line in rebuild.rebuilt_file(run, "SHA256SUMS").decode().splitlines()]
    listed = [name for name, _ in run.listed]
    if listed != rebuilt_names:
        fail("checksums", "SHA256SUMS lists %s; the commit's release command writes %s" %
             (", ".join(listed), ", ".join(rebuilt_names)))
    ours_bytes = rebuild.rebuilt_file(run, run.recordname)
    ours = readers.read_record(ours_bytes, record.FIELDS, record.TOOLCHAIN, run.version)
    theirs = run.record_fields
    # Every field but the packages is the commit's release command's,
    # whatever the versions here.
    for field in record.FIELDS:
        if field not in ("Installed-Build-Depends", "Checksums-Sha256") and ours.get(field) != theirs.get(field):
            fail(check, "the build record's %s is %s; the commit's release command writes %s" %
                 (field, show(theirs.get(field) or "nothing"), show(ours.get(field) or "nothing")))
    # The .deb checksums, package by package: each one of a package
    # installed here in the record's version is compared with what apt
    # lists here. One apt does not list here (no lists at all, or a point
    # release dropped that version) cannot be compared, and is named.
    versions = dict(theirs["Installed-Build-Depends"])
    unknown = {p for p, _ in run.differs}
    ours_sums = {name.split("_")[0]: (digest, size, name) for digest, size, name in ours.get("Checksums-Sha256", [])}
    theirs_sums = {}
    for digest, size, name in theirs.get("Checksums-Sha256", []):
        package, version = name.split("_")[:2]
        if package in theirs_sums:
            fail(check, "the build record names a .deb of %s twice" % package)
        # apt's file names leave the epoch out, or quote its colon.
        if version not in (versions[package].split(":", 1)[-1], versions[package].replace(":", "%3a")):
            fail(check, "the build record's .deb of %s is %s, not of the version it names (%s)" %
                 (package, show(name), show(versions[package])))
        theirs_sums[package] = (digest, size, name)
    run.uncompared = []
    compared = 0
    for package in record.TOOLCHAIN:
        if package in unknown:
            continue
        if package in ours_sums:
            if package not in theirs_sums:
                fail(check, "the build record has no .deb checksum of %s, which the release command writes here" %
                     package)
            if ours_sums[package] != theirs_sums[package]:
                fail(check, "the build record's .deb checksum of %s is not the one of the package installed here "
                     "in the same version" % package)
            compared += 1
        elif package in theirs_sums:
            run.uncompared.append(package)
    if not run.differs and not run.uncompared:
        if ours_bytes != run.files[run.recordname]:
            fail(check, "the build record is not the one the release command writes here with the same "
                 "packages: something in it was written by hand")
        ok(check, "the build record is byte for byte the one the commit's release command writes here")
        return
    ok(check, "the build record's fields are the commit's release command's, and so are the .deb checksums of "
       "the %d packages apt lists here in the record's versions" % compared)
    if run.differs:
        note(check, "not checked here, installed in other versions: %s" %
             ", ".join("%s %s" % (p, show(v)) for p, v in run.differs))
    if run.uncompared:
        note(check, "not compared here, apt here lists no .deb of the record's version: the .deb checksums of %s "
             "(apt's lists are missing or lack that version)" % ", ".join(run.uncompared))


def texts(run):
    homepage = ""
    for line in read_beneath(run.fd, "rebuild/build/CMakeCache.txt").decode("utf-8", "replace").splitlines():
        if line.startswith("CMAKE_PROJECT_HOMEPAGE_URL:STATIC="):
            homepage = line.split("=", 1)[1].strip()
    state = "signed" if run.signed else "unsigned"
    status, note_text = run.jail.run("archive", [run.jail.path("source", "release", "note.sh"), run.version,
                                                  homepage, run.commit, state])
    if status != 0:
        stop("archive", "the commit's release/note.sh failed here (exit %d)" % status)
    if note_text != run.entries["README.txt"]:
        fail("archive", "README.txt in %s is not what the release command writes for commit %s, %s" %
             (run.zipname, run.commit, state))
    ours = dict(readers.read_zip(rebuild.rebuilt_file(run, run.zipname), run.version, "the rebuilt zip"))
    for entry in [name for name, _ in readers.ENTRIES if name not in ("Sorvane.exe", "README.txt")
                  and "{v}" not in name]:
        if ours[entry] != run.entries[entry]:
            fail("archive", "%s in %s is not what the release command writes for commit %s" %
                 (entry, run.zipname, run.commit))
    run.rebuilt_entries = ours
    ok("archive", "README.txt, LICENSE.txt and THIRD-PARTY-NOTICES.txt are the release command's for commit "
       "%s, %s" % (run.commit, state))


def program(run):
    check = "rebuild"
    if run.signed:
        # Our build with the download's signature put back must be the
        # download: no byte of it is anything but our build and a
        # signature the readers accepted.
        run.jail.run(check, ["osslsigncode", "attach-signature", "-sigin", "work/signature.p7", "-CAfile",
                              "work/publisher-chain.pem", "-in", "rebuild/dist/Sorvane.exe", "-out",
                              "work/reattached.exe"], writable=["work"])
        candidate = "work/reattached.exe"
    else:
        candidate = "rebuild/dist/Sorvane.exe"
    try:
        same = read_beneath(run.fd, candidate) == run.files["Sorvane.exe"]
    except FileNotFoundError:
        same = False
    if not same:
        what = "Sorvane.exe without its signature" if run.signed else "Sorvane.exe"
        # Only a package that makes the program's bytes can account for
        # other bytes; another zip, say, cannot.
        builders = [(p, v) for p, v in run.differs if p in record.PROGRAM]
        if builders:
            say("STOP", check, "%s is not what commit %s builds here, with another toolchain than the release's "
                "build record names:" % (what, run.commit))
            for p, v in builders:
                print("       %s %s in the release's record, %s here" % (p, show(v), run.here_versions[p]))
            print("     those versions are the download's claim, not the publisher's word; to check further,")
            print("     install them (snapshot.debian.org keeps them) and run again")
        else:
            say("FAIL", check, "%s is not what commit %s builds" % (what, run.commit))
            print("     every package that makes the program is installed here in the record's version:")
            print("     this is the failure that matters: the release is not what these sources build")
        if shutil.which("diffoscope", path=SYSTEM_PATH):
            _, output = run.jail.run(check, ["diffoscope", "--text", "-", "download/Sorvane.exe", candidate],
                                      timeout=120)
            for line in escaped_lines(output):
                print("     " + line)
        else:
            print("     install diffoscope to see where the two programs differ")
        raise SystemExit(UNCHECKED if builders else REFUSED)
    ok(check, "Sorvane.exe%s is byte for byte what commit %s builds (sha256 %s)" %
       (" without its signature" if run.signed else "", run.commit,
        hashlib.sha256(rebuild.rebuilt_file(run, "Sorvane.exe")).hexdigest()))


def zip_archive(run):
    # The zip step sets its entries' modes and times: they are the
    # sandbox's user's own.
    os.mkdir(os.path.join(run.work, "zip"))
    download.give(run, os.path.join(run.work, "zip"))
    for name, _ in readers.names(readers.ENTRIES, run.version):
        download.give(run, write(os.path.join(run.work, "zip"), name, run.entries[name]))
    # zip reads the download's exe and record: confined like the other tools.
    status, _ = run.jail.run("zip", [run.jail.path("source", "release", "zip.sh"), run.version,
                                      run.jail.path("work", "zip"), run.jail.path("work", run.zipname)],
                              writable=["work"], extra={"SOURCE_DATE_EPOCH": run.record_fields["Source-Date-Epoch"]})
    if status != 0:
        stop("zip", "the release's zip step failed here on the checked entries (exit %d)" % status)
    if read_beneath(run.fd, "work/" + run.zipname) != run.files[run.zipname]:
        fail("zip", "%s is not what the release's zip step makes of its checked entries: it holds bytes "
             "that no entry accounts for" % run.zipname)
    ok("zip", "%s is byte for byte what the release's zip step makes of its checked entries" % run.zipname)


def sbom(run):
    check = "sbom"
    name = "Sorvane-%s.cdx.json" % run.version
    if name not in run.files:
        return
    theirs = run.files[name]
    if not run.differs:
        if theirs != rebuild.rebuilt_file(run, name):
            fail(check, "%s is not what the commit's release command writes with the same packages" % name)
        ok(check, "%s is byte for byte the commit's release command's" % name)
        return
    # The SBOM is a function of the link map and the packages' versions:
    # the commit's SBOM step, given the record's versions, writes it again.
    status, output = run.jail.run(
        check, ["/usr/bin/python3", "-s", "-B", run.jail.path("source", "release", "sbom.py"),
                run.jail.path("rebuild", "build"), run.version, run.commit,
                run.jail.path("download", run.recordname)],
        extra={"SOURCE_DATE_EPOCH": run.record_fields["Source-Date-Epoch"]})
    if status != 0:
        stop(check, "the commit's SBOM step cannot write the SBOM with the record's package versions (%s)" %
             (escaped_lines(output) or ["exit %d" % status])[-1])
    unknown = {p for p, _ in run.differs}
    if sbom_unknowable(run.sbom, unknown) != sbom_unknowable(json.loads(output), unknown):
        fail(check, "%s is not what the commit's SBOM step writes from the rebuilt link map with the record's "
             "package versions" % name)
    ok(check, "%s is what the commit's SBOM step writes from the rebuilt link map with the record's package "
       "versions" % name)
    note(check, "not checked here: the libraries' SHA-256 and maintainers of %s, and so the serial number" %
         ", ".join(sorted(unknown)))


def all_checked(run):
    """Exit 0 says every byte of the download was checked: rebuilt here,
    or covered by the publisher's signature of SHA256SUMS. What depends
    on packages installed here in other versions, and a .deb checksum apt
    does not list here, is neither unless that signature covers it."""
    uncompared = getattr(run, "uncompared", [])
    if not run.differs and not uncompared:
        return
    packages = ", ".join(p for p, _ in run.differs)
    if run.sums_signed:
        if run.differs:
            note("toolchain", "the record's versions and .deb checksums of %s, and what the SBOM says of their "
                 "libraries, were not rebuilt here; the publisher's signature of SHA256SUMS covers them" %
                 packages)
        if uncompared:
            note("record", "the .deb checksums of %s were not compared here; the publisher's signature of "
                 "SHA256SUMS covers them" % ", ".join(uncompared))
        return
    if run.differs:
        stop("toolchain", "the program is checked, but not every byte of the download: the build record's lines "
             "of %s (versions and .deb checksums) and the SBOM's hashes and supplier contacts of their libraries, "
             "and its serialNumber, name packages installed here in other versions, and no publisher's signature "
             "covers them. Do not rely on those lines. The versions are the download's claim; to check them, "
             "install them (snapshot.debian.org keeps Debian's packages by version) and run again" % packages)
    stop("record", "the program is checked, but not every byte of the download: the build record's .deb checksums "
         "of %s could not be compared, since apt here lists no .deb of those versions, and no publisher's "
         "signature covers them. Do not rely on those lines; with apt's lists in place (apt-get update) and "
         "listing those versions, run again" % ", ".join(uncompared))
