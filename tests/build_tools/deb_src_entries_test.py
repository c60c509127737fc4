#!/usr/bin/env python3
"""tools/windows/deb_src_entries.py: the deb-src entries mirror the Debian
archive's deb entries of both source formats, options and keys included,
and apt itself reads what it writes (the same suites, as source indexes).

    deb_src_entries_test.py
"""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "windows",
                      "deb_src_entries.py")
MAIN, SECURITY, OTHER = "http://mirror.invalid/debian", "http://mirror.invalid/debian-security", "https://other.invalid/x"
ARCHIVE = [(MAIN, "bookworm"), (MAIN, "bookworm-updates"), (SECURITY, "bookworm-security")]


class DebSrcEntries(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.parts = os.path.join(self.dir.name, "sources.list.d")
        os.mkdir(self.parts)

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, text):
        path = os.path.join(self.parts, name)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))
        return path

    def run_script(self, files, skip=(), archive=ARCHIVE):
        out_sources = os.path.join(self.parts, "velorift-deb-src.sources")
        out_list = os.path.join(self.parts, "velorift-deb-src.list")
        args = [sys.executable, SCRIPT]
        for uri, suite in archive:
            args += ["--archive", uri, suite]
        for s in skip:
            args += ["--skip", s]
        subprocess.run(args + [out_sources, out_list] + files, check=True)
        with open(out_sources) as a, open(out_list) as b:
            return a.read(), b.read()

    def source_targets(self):
        """(site, suite, component) of every source index apt sees in the folder."""
        r = subprocess.run(["apt-get", "indextargets", "--no-release-info", "-o", "Dir::Etc::SourceList=/dev/null",
                            "-o", "Dir::Etc::SourceParts=" + self.parts, "--format", "$(SITE) $(RELEASE) $(COMPONENT)",
                            "Created-By: Sources"], capture_output=True, text=True, check=True)
        return sorted(set(tuple(l.split()) for l in r.stdout.splitlines() if l.strip()))

    def test_deb822_stanzas_keep_fields_and_skip_what_is_not_debian(self):
        f = self.write("debian.sources", """\
            Types: deb
            # a comment apt ignores
            URIs: %s/
            Suites: bookworm bookworm-updates
            Components: main contrib
            Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

            Types: deb
            URIs: %s
            Suites: bookworm-security
            Components: main
            Architectures: amd64
            Signed-By:
             -----BEGIN PGP PUBLIC KEY BLOCK-----
             .
             mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
             -----END PGP PUBLIC KEY BLOCK-----

            Types: deb
            URIs: %s
            Suites: nodistro
            Components: main

            Types: deb
            URIs: %s
            Suites: bookworm-backports
            Components: main
            Enabled: no
            """ % (MAIN, SECURITY, OTHER, MAIN))
        sources, lst = self.run_script([f], archive=ARCHIVE + [(MAIN, "bookworm-backports")])
        self.assertEqual(lst, "")
        self.assertEqual(sources, textwrap.dedent("""\
            Types: deb-src
            URIs: %s/
            Suites: bookworm bookworm-updates
            Components: main contrib
            Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

            Types: deb-src
            URIs: %s
            Suites: bookworm-security
            Components: main
            Architectures: amd64
            Signed-By:
             -----BEGIN PGP PUBLIC KEY BLOCK-----
             .
             mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD3K87ZM18gzyQZJD+w
             -----END PGP PUBLIC KEY BLOCK-----
            """ % (MAIN, SECURITY)))

    def test_one_line_entries_keep_their_options(self):
        f = self.write("sources.list", """\
            deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s bookworm main non-free-firmware
            deb %s bookworm-security main # trailing comment
            # deb %s bookworm-updates main
            deb %s nodistro main
            """ % (MAIN, SECURITY, MAIN, OTHER))
        sources, lst = self.run_script([f])
        self.assertEqual(sources, "")
        self.assertEqual(lst.splitlines(), [
            "deb-src [ arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] %s bookworm main "
            "non-free-firmware" % MAIN,
            "deb-src %s bookworm-security main" % SECURITY,
        ])

    def test_suites_with_sources_already_are_left_alone(self):
        a = self.write("debian.sources", """\
            Types: deb deb-src
            URIs: %s
            Suites: bookworm
            Components: main

            Types: deb
            URIs: %s
            Suites: bookworm-security
            Components: main
            """ % (MAIN, SECURITY))
        b = self.write("extra.list", "deb-src %s bookworm-security main\n" % SECURITY)
        # Our own earlier output does not count as sources already there.
        ours = self.write("ours.list", "deb-src %s bookworm-updates main\n" % MAIN)
        c = self.write("updates.list", "deb %s bookworm-updates main\n" % MAIN)
        sources, lst = self.run_script([a, b, ours, c], skip=[ours])
        self.assertEqual(sources, "")
        self.assertEqual(lst, "deb-src %s bookworm-updates main\n" % MAIN)

    def test_apt_reads_the_entries_as_the_same_suites(self):
        f = self.write("debian.sources", """\
            Types: deb
            URIs: %s
            Suites: bookworm bookworm-updates
            Components: main
            Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
            """ % MAIN)
        g = self.write("security.list", "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s "
                                        "bookworm-security main\n" % SECURITY)
        self.run_script([f, g])
        os.rename(f, f + ".off")  # only what the script wrote
        os.rename(g, g + ".off")
        self.assertEqual(self.source_targets(), sorted([
            (MAIN, "bookworm", "main"), (MAIN, "bookworm-updates", "main"), (SECURITY, "bookworm-security", "main")]))


if __name__ == "__main__":
    unittest.main()
