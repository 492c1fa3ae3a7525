#!/usr/bin/python3
"""release/sbom.py's own rules, apart from any build: how it writes a Debian
package URL, and when it refuses to state a licence."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "release"))
import sbom  # noqa: E402

GCC_COPYRIGHT = """\
Files that have exception clauses are licensed under the terms of the
GNU General Public License; either version 3, or (at your option) any
later version.

The following runtime libraries are licensed under the terms of the
GNU General Public License (v3 or later) with version 3.1 of the GCC
Runtime Library Exception (included in this file):

 - libgcc (libgcc/, gcc/libgcc2.[ch], gcc/unwind*, gcc/gthr*,
   gcc/tsystem.h, gcc/typeclass.h).
 - libssp
 - libstdc++-v3

GCC RUNTIME LIBRARY EXCEPTION

Version 3.1, 31 March 2009
"""

MINGW_COPYRIGHT = """\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: mingw-w64

Files: *
Copyright: 2009-2016 the mingw-w64 project
License: ZPL-2.1
 Redistribution and use in source and binary forms, with or without
 .
 Disclaimer

Files: mingw-w64-crt/crt/*
       mingw-w64-crt/misc/*
       mingw-w64-headers/include/*
Copyright: public-domain
License: public-domain

Files: mingw-w64-crt/profile/gcrt0.c
Copyright: 1998-2002 Red Hat, Inc.
License: Cygwin
"""


class PackageUrl(unittest.TestCase):
    # Written by hand from the PURL rules: '+' is percent-encoded in names,
    # versions and subpaths; a Debian epoch's colon and '~' stay as they are.
    CASES = [
        (("g++-mingw-w64-i686-win32", "12.2.0-14+deb12u1+25.2+b1", "amd64", "debian-12", None),
         "pkg:deb/debian/g%2B%2B-mingw-w64-i686-win32@12.2.0-14%2Bdeb12u1%2B25.2%2Bb1?arch=amd64&distro=debian-12"),
        (("mingw-w64-i686-dev", "10.0.0-3", "all", "debian-12", None),
         "pkg:deb/debian/mingw-w64-i686-dev@10.0.0-3?arch=all&distro=debian-12"),
        (("libfoo", "1:2.3~rc1-1~bpo12+1", "i386", "debian-12", None),
         "pkg:deb/debian/libfoo@1:2.3~rc1-1~bpo12%2B1?arch=i386&distro=debian-12"),
        (("g++-mingw-w64-i686-win32", "12", "amd64", "debian-12", "/usr/lib/gcc/i686-w64-mingw32/12-win32/libstdc++.a"),
         "pkg:deb/debian/g%2B%2B-mingw-w64-i686-win32@12?arch=amd64&distro=debian-12"
         "#usr/lib/gcc/i686-w64-mingw32/12-win32/libstdc%2B%2B.a"),
    ]

    def test_cases(self):
        for arguments, expected in self.CASES:
            with self.subTest(arguments=arguments):
                self.assertEqual(sbom.purl(*arguments[:4], subpath=arguments[4]), expected)


class Licence(unittest.TestCase):
    def test_stated_by_the_copyright_file(self):
        for package, text, expected in [
            ("gcc-mingw-w64-i686-win32", GCC_COPYRIGHT, "GPL-3.0-or-later WITH GCC-exception-3.1"),
            ("g++-mingw-w64-i686-win32", GCC_COPYRIGHT, "GPL-3.0-or-later WITH GCC-exception-3.1"),
            ("mingw-w64-i686-dev", MINGW_COPYRIGHT, "ZPL-2.1 AND LicenseRef-public-domain"),
        ]:
            with self.subTest(package=package):
                self.assertEqual(sbom.licence(package, text), expected)

    def test_refused_when_the_copyright_file_says_otherwise(self):
        # Each case: the package, its copyright file changed in one place, and
        # what the refusal must name.
        for package, text, named in [
            ("gcc-mingw-w64-i686-win32", GCC_COPYRIGHT.replace("version 3.1 of", "version 3.2 of"),
             "version 3.1 of the GCC Runtime Library Exception"),
            ("g++-mingw-w64-i686-win32", GCC_COPYRIGHT.replace(" - libstdc++-v3\n", ""), "libstdc++-v3"),
            ("mingw-w64-i686-dev", MINGW_COPYRIGHT.replace("License: ZPL-2.1", "License: ZPL-2.0"), "ZPL-2.0"),
            ("mingw-w64-i686-dev", MINGW_COPYRIGHT.replace("       mingw-w64-crt/misc/*\n", ""),
             "mingw-w64-crt/misc/*"),
            ("mingw-w64-i686-dev",
             MINGW_COPYRIGHT.replace("Files: mingw-w64-crt/crt/*", "Files: mingw-w64-crt/crt/gccmain.c"),
             "mingw-w64-crt/crt/*"),
            ("libz-mingw-w64-dev", MINGW_COPYRIGHT, "no licence known for the package libz-mingw-w64-dev"),
        ]:
            with self.subTest(package=package, named=named):
                with self.assertRaises(SystemExit) as refused:
                    sbom.licence(package, text)
                self.assertIn(named, str(refused.exception))


if __name__ == "__main__":
    unittest.main()
