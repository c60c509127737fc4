#!/usr/bin/env python3
"""The zip tools/windows/package.sh makes, and the source archive beside it:
the read-me names the Debian source versions of wolfSSL and ngtcp2 the build
recorded and the source archive; the licence texts are there, ours first;
the source archive holds our source tree and, for every library built in,
Debian's .dsc with each file it lists, byte for byte as fetched.

    package_test.py BUILD_DIR
"""
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.normpath(os.path.join(here, "..", ".."))
build = os.path.abspath(sys.argv[1])
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


with open(os.path.join(build, "deps", "quic-mingw", "share", "velorift", "debian-sources.txt")) as f:
    recorded = dict(line.split() for line in f if line.strip())

with tempfile.TemporaryDirectory(dir=build) as tmp:
    out = os.path.join(tmp, "velorift-windows-x64.zip")
    subprocess.run(["bash", os.path.join(here, "package.sh"), build, out], check=True, stdout=subprocess.DEVNULL)
    src_out = os.path.join(tmp, "velorift-windows-x64-source.zip")
    check(os.path.isfile(src_out), "the source archive is beside the zip")

    z = zipfile.ZipFile(out)
    names = set(z.namelist())
    for exe in ("velorift-server.exe", "velorift-client.exe", "velorift-tunnel.exe"):
        check("velorift-windows-x64/" + exe in names, exe + " in the zip")
    readme = z.read("velorift-windows-x64/README.txt").decode("utf-8")
    check("\r\n" in readme and "\n" not in readme.replace("\r\n", ""), "the read-me has Windows line ends")
    for pkg in ("wolfssl", "ngtcp2"):
        check(re.search(r"^ +%s %s +\(" % (pkg, re.escape(recorded[pkg])), readme, re.M) is not None,
              "the read-me names Debian's %s %s" % (pkg, recorded[pkg]))
    check("velorift-windows-x64-source.zip" in readme and "GPL-2.0-or-later" in readme,
          "the read-me names the licence and the source archive")
    check("@" not in readme, "no placeholder left in the read-me")
    # What a first-time user needs, and nothing the program does not do.
    for needed in ("auth_key", "server_config.json", "http://127.0.0.1:28890/", "%LOCALAPPDATA%\\Velorift",
                   "UDP 443", "set VELORIFT_KEY=", "-export-connection", "velorift-client.exe FILE --rdp",
                   "beside velorift-client.exe"):
        check(needed in readme, "the read-me tells: " + needed)
    for wrong in ("shows the access key", "compare it with the one the server shows", "--key ACCESS_KEY"):
        check(wrong not in readme, "the read-me no longer says: " + wrong)
    with open(os.path.join(root, "LICENSE"), "rb") as f:
        ours = f.read()
    check(z.read("velorift-windows-x64/licenses/Velorift-GPL-2.0.txt").replace(b"\r\n", b"\n") == ours,
          "our licence text in the zip")
    check("velorift-windows-x64/licenses/wolfSSL-GPL-2.0.txt" in names, "wolfSSL's licence text in the zip")
    check("velorift-windows-x64/licenses/uPlot-MIT.txt" in names, "the chart library's licence text in the zip")

    s = zipfile.ZipFile(src_out)
    snames = set(s.namelist())
    prefix = "velorift-windows-x64-source/"
    for f in ("LICENSE", "CMakeLists.txt", "src/main.cpp", "tools/windows/build.sh", "tools/build-quic-deps.sh"):
        check(prefix + "velorift/" + f in snames, "our source: " + f)
    # Every Debian source package named in the read-me, complete.
    listing = readme.split("exactly as built:", 1)[1].split("Whoever", 1)[0]
    listed = [(n, v.rstrip(".")) for n, v in re.findall(r"([a-z0-9][a-z0-9.+-]+) ([0-9][^ ,\r\n]*)", listing)]
    check({"wolfssl", "ngtcp2"} <= {n for n, _ in listed}, "the read-me lists the source packages: %s" % listed)
    for name, version in listed:
        dsc = "%sdebian/%s_%s.dsc" % (prefix, name, version.split(":", 1)[-1])
        if dsc not in snames:
            check(False, "%s in the source archive" % dsc)
            continue
        text = s.read(dsc).decode("utf-8")
        files = re.findall(r"^ ([0-9a-f]{64}) (\d+) (\S+)$", text.split("Checksums-Sha256:", 1)[1], re.M)
        good = [f for h, n, f in files
                if prefix + "debian/" + f in snames and hashlib.sha256(s.read(prefix + "debian/" + f)).hexdigest() == h]
        check(files and len(good) == len(files),
              "%s %s: .dsc and its %d files (%s) match their checksums" % (name, version, len(files),
                                                                           ", ".join(f for _, _, f in files)))

print("package_test: %s" % ("all passed" if not failures else "%d failed" % len(failures)))
sys.exit(1 if failures else 0)
