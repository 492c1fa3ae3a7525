#!/usr/bin/python3
"""The SBOM of a build, as release/sbom.py writes it for a release:

  sbom-test.py SOURCE-FOLDER BUILD-FOLDER VERSION

checks that it is valid CycloneDX 1.5 (the vendored schema, offline), that it
has the NTIA minimum elements, that every archive of the link map that a
Debian package ships is in it with that package's installed version, and that
the same input gives the same bytes. Each failed check says what it expected
and what it got; all are reported, then the exit code is 1.
"""

import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import urllib.parse

from jsonschema import Draft7Validator, RefResolver

source, build, version = sys.argv[1:4]
schemas = os.path.join(source, "third_party", "cyclonedx")
commit = "0123456789abcdef0123456789abcdef01234567"
epoch = "1700000000"  # 2023-11-14T22:13:20Z
failures = []


def check(condition, what, expected, got):
    if not condition:
        failures.append("%s: expected %s, got %s" % (what, expected, got))
    return condition


def sbom(commit=commit, epoch=epoch):
    env = dict(os.environ, SOURCE_DATE_EPOCH=epoch)
    result = subprocess.run([sys.executable, os.path.join(source, "release", "sbom.py"), build, version, commit],
                            capture_output=True, env=env)
    if result.returncode != 0:
        sys.exit("sbom.py failed (exit %d): %s" % (result.returncode, result.stderr.decode(errors="replace")))
    return result.stdout


def load(name):
    with open(os.path.join(schemas, name)) as f:
        return json.load(f)


def walk(components):
    for component in components:
        yield component
        yield from walk(component.get("components", []))


data = sbom()
bom = json.loads(data)

# ---- The bytes: plain, LF, the same each time; the serial and the time follow the input ----
check(data == sbom(), "a second run", "the same bytes", "other bytes")
check(b"\r" not in data and data.endswith(b"\n"), "line ends", "LF only, and a final LF", repr(data[-2:]))
check(data.isascii(), "characters", "ASCII only", "others")
other = json.loads(sbom(commit="f" * 40))["serialNumber"]
check(other != bom["serialNumber"], "serialNumber for another commit", "another one", other)
later = json.loads(sbom(epoch="1700000001"))["metadata"]["timestamp"]
check(later == "2023-11-14T22:13:21Z", "timestamp for SOURCE_DATE_EPOCH=1700000001", "2023-11-14T22:13:21Z", later)

# ---- The schema: CycloneDX 1.5 and its two references, from the repository only ----
schema = load("bom-1.5.schema.json")
store = {part["$id"]: part for part in (load("spdx.schema.json"), load("jsf-0.82.schema.json"))}


def offline(uri):
    raise RuntimeError("the schema refers to %s, which is not vendored" % uri)


resolver = RefResolver.from_schema(schema, store=store, handlers={"http": offline, "https": offline})
for name in store:
    resolver.resolve(name)  # each reference is vendored, even where this SBOM does not reach it
for error in Draft7Validator(schema, resolver=resolver).iter_errors(bom):
    check(False, "schema, at /%s" % "/".join(map(str, error.absolute_path)), "valid CycloneDX 1.5", error.message)
check(re.fullmatch(r"urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                   bom.get("serialNumber", "")), "serialNumber", "a name-based (version 5) urn:uuid",
      bom.get("serialNumber"))

# ---- NTIA minimum elements ----
metadata = bom.get("metadata", {})
when = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
check(metadata.get("timestamp") == when, "timestamp", when, metadata.get("timestamp"))
check(any(a.get("name") for a in metadata.get("authors", [])), "author of the SBOM data", "a named author",
      metadata.get("authors"))
root = metadata.get("component", {})
check((root.get("name"), root.get("version")) == ("Sorvane", version), "root component", ("Sorvane", version),
      (root.get("name"), root.get("version")))
check(root.get("licenses") == [{"license": {"id": "MIT"}}], "root licence", "MIT", root.get("licenses"))
check({"name": "sorvane:commit", "value": commit} in root.get("properties", []), "root's commit", commit,
      root.get("properties"))
everything = [root] + list(walk(bom.get("components", [])))
for component in everything:
    name = component.get("name")
    for field in ("name", "version"):
        check(component.get(field), "%s of %s" % (field, name), "a value", component.get(field))
    check(component.get("supplier", {}).get("name"), "supplier of %s" % name, "a named supplier",
          component.get("supplier"))
    check(component.get("bom-ref"), "bom-ref of %s" % name, "a value", component.get("bom-ref"))
    if component is not root:
        check(component.get("purl"), "purl of %s" % name, "a package URL", component.get("purl"))
refs = [c.get("bom-ref") for c in everything]
check(len(refs) == len(set(refs)), "bom-refs", "each once", refs)
purls = [c["purl"] for c in everything if "purl" in c]
check(len(purls) == len(set(purls)), "purls", "each once", purls)
graph = {d["ref"]: d.get("dependsOn", []) for d in bom.get("dependencies", [])}
top = [c.get("bom-ref") for c in bom.get("components", [])]
check(sorted(graph.get(root.get("bom-ref"), [])) == sorted(top), "the root's dependencies",
      "every package component", graph.get(root.get("bom-ref")))
for ref, needs in graph.items():
    for need in [ref] + needs:
        check(need in refs, "dependency %s" % need, "a component of the SBOM", "none")

# ---- PURLs: pkg:deb, Debian 12, the component's own name and version, percent-encoded ----
PURL = re.compile(r"pkg:deb/debian/([^@/?#]+)@([^?#]+)\?arch=([a-z0-9]+)&distro=debian-12(?:#(.+))?")
for component in everything:
    if "purl" not in component:
        continue
    match = PURL.fullmatch(component["purl"])
    if not check(match, "purl of %s" % component["name"], "pkg:deb/debian/NAME@VERSION?arch=A&distro=debian-12",
                 component["purl"]):
        continue
    check("+" not in component["purl"], "purl of %s" % component["name"], "'+' as %2B", component["purl"])
    check(urllib.parse.unquote(match.group(2)) == component["version"], "purl version of %s" % component["name"],
          component["version"], urllib.parse.unquote(match.group(2)))

# ---- Licences: SPDX identifiers; GCC's runtime under its exception ----
spdx = set(load("spdx.schema.json")["enum"])
for component in everything:
    licences = component.get("licenses", [])
    stated = [entry.get("expression") or entry.get("license", {}).get("id") for entry in licences]
    check(len(stated) == 1 and stated[0], "licence of %s" % component.get("name"),
          "one SPDX expression or identifier", licences)
    for word in re.findall(r"[^\s()]+", " ".join(filter(None, stated))):
        check(word in ("AND", "OR", "WITH") or word in spdx or word.startswith("LicenseRef-"),
              "licence of %s" % component.get("name"), "SPDX identifiers", word)
GCC_RUNTIME = ("libgcc.a", "libgcc_eh.a", "libstdc++.a", "libssp.a", "libssp_nonshared.a")
for component in everything:
    if component.get("name") in GCC_RUNTIME:
        check(component.get("licenses") == [{"expression": "GPL-3.0-or-later WITH GCC-exception-3.1"}],
              "licence of %s" % component["name"], "GPL-3.0-or-later WITH GCC-exception-3.1",
              component.get("licenses"))
    if component.get("name") in ("libmingw32.a", "libmingwex.a", "libmsvcrt.a"):
        check("ZPL-2.1" in str(component.get("licenses")), "licence of %s" % component["name"],
              "the MinGW-w64 runtime's ZPL-2.1", component.get("licenses"))

# ---- The link map: every archive a Debian package ships, under that package ----
# Read here from every archive member the map mentions, not only those of
# its list of members, so that a member listed elsewhere is not missed.
with open(os.path.join(build, "Sorvane.map")) as f:
    archives = sorted({os.path.realpath(path) for path in re.findall(r"(/[^\s()]+\.a)\(", f.read())})
check(archives, "archives in the link map", "some", "none")
shipped = {}
# dpkg-query names the package of each path one ships and fails for the rest.
for line in subprocess.run(["dpkg-query", "-S"] + archives, capture_output=True, text=True).stdout.splitlines():
    package, _, path = line.partition(": ")
    shipped[path] = package.split(",")[0].split(":")[0]
installed = dict(line.split(" ", 1) for line in subprocess.run(
    ["dpkg-query", "-W", "-f=${Package} ${Version}\\n"] + sorted(set(shipped.values())),
    capture_output=True, text=True).stdout.splitlines())
check(shipped, "archives from Debian packages", "some", "none")
packages = {c["name"]: c for c in bom.get("components", [])}
for archive, package in sorted(shipped.items()):
    component = packages.get(package)
    if not check(component, "component for %s" % archive, "the package %s" % package, sorted(packages)):
        continue
    check(component.get("version") == installed.get(package), "version of %s" % package, installed.get(package),
          component.get("version"))
    parts = {urllib.parse.unquote(PURL.fullmatch(p["purl"]).group(4) or ""): p
             for p in component.get("components", []) if PURL.fullmatch(p.get("purl", ""))}
    part = parts.get(archive.lstrip("/"))
    if check(part, "component for %s in %s" % (archive, package), "one, its purl's subpath the path",
             sorted(parts)):
        with open(archive, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        check(part.get("hashes") == [{"alg": "SHA-256", "content": digest}], "hash of %s" % archive, digest,
              part.get("hashes"))
check(sorted(packages) == sorted(set(shipped.values())), "package components", sorted(set(shipped.values())),
      sorted(packages))

for failure in failures:
    print("FAIL " + failure)
print("%d archives from %d Debian packages; %d components; %d failures"
      % (len(shipped), len(packages), len(everything), len(failures)))
sys.exit(1 if failures else 0)
