#!/usr/bin/env python3
"""The console programs under wine: velorift-tunnel.exe and velorift-client.exe
take the Linux builds' arguments, print the same lines, relay a session to a
Linux TCP echo server byte for byte, and end with status 0 on Ctrl+C (wine
turns SIGINT into the console's Ctrl+C event).

Connecting in one step: velorift-client.exe FILE --rdp starts the Remote
Desktop client (rdp_stand_in.exe standing in for mstsc, named by
VELORIFT_RDP_CLIENT) against its local port and ends with it, the session
relayed byte for byte; double-clicked (no arguments) beside one connection
file it does the same; beside none it explains how to connect.

The tunnel's certificate proves the access key on the wolfSSL backend as on
GnuTLS: given the Linux build, each backend's client checks the other's
server, and a client with another key stops at the handshake on both.

    console_test.py BUILD_DIR WINE [LINUX_BUILD_DIR]
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from e2e_rig import free_port, free_tunnel_port  # noqa: E402

build, wine = sys.argv[1], sys.argv[2]
linux_bin = os.path.join(sys.argv[3], "bin") if len(sys.argv) > 3 else None
bindir = os.path.join(build, "bin")
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def run(args, timeout=60):
    return subprocess.run([wine, *args], capture_output=True, timeout=timeout)


def start(args, out):
    return subprocess.Popen([wine, *args], stdout=out, stderr=subprocess.STDOUT)


def wait_for(path, needle, limit):
    end = time.time() + limit
    while time.time() < end:
        with open(path, "rb") as f:
            if needle in f.read():
                return True
        time.sleep(0.05)
    return False


def interrupt(proc, limit=20):
    proc.send_signal(signal.SIGINT)
    try:
        return proc.wait(limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


tunnel = os.path.join(bindir, "velorift-tunnel.exe")
client = os.path.join(bindir, "velorift-client.exe")

# Arguments and usage, as on Linux.
r = run([tunnel, "--help"])
check(r.returncode == 0 and b"usage: velorift-tunnel --port P --key KEY --target-port T" in r.stdout,
      "velorift-tunnel.exe --help: usage, status 0")
r = run([tunnel, "--port", "0", "--key", "k", "--target-port", "1"])
check(r.returncode == 2 and b"velorift-tunnel: bad --port 0" in r.stderr, "velorift-tunnel.exe bad port: status 2")
r = subprocess.run([wine, client, "--server", "127.0.0.1:1"], capture_output=True, timeout=60,
                   env={k: v for k, v in os.environ.items() if k != "VELORIFT_KEY"})
check(r.returncode == 2 and b"velorift-client: no access key: set VELORIFT_KEY" in r.stderr,
      "velorift-client.exe without a key: status 2")

# --version: every program, the GUI server included (its output reaches a
# pipe it was given), names the Debian sources the build recorded.
server = os.path.join(bindir, "velorift-server.exe")
with open(os.path.join(build, "deps", "quic-mingw", "share", "velorift", "debian-sources.txt")) as f:
    recorded = dict(line.split() for line in f if line.strip())
with open(os.path.join(build, "CMakeCache.txt")) as f:
    project_version = re.search(r"^CMAKE_PROJECT_VERSION:\w+=(.*)$", f.read(), re.M).group(1)


def upstream(debian_version):
    return debian_version.split(":", 1)[-1].rsplit("-", 1)[0]


for exe, flag in ((server, "--version"), (server, "-version"), (client, "--version"), (tunnel, "--version")):
    name = os.path.basename(exe)[:-len(".exe")]
    r = run([exe, flag])
    lines = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()
    tls = re.fullmatch(r"TLS: wolfSSL (\S+) running, built with \1 \(Debian source wolfssl (\S+)\)",
                       lines[1] if len(lines) > 1 else "")
    quic = re.fullmatch(r"QUIC: ngtcp2 (\S+) running, built with \1 \(Debian source ngtcp2 (\S+)\)",
                        lines[2] if len(lines) > 2 else "")
    check(r.returncode == 0 and len(lines) == 3 and lines[0] == "%s %s" % (name, project_version) and
          tls is not None and tls.group(2) == recorded["wolfssl"] and upstream(recorded["wolfssl"]) == tls.group(1) and
          quic is not None and quic.group(2) == recorded["ngtcp2"] and
          upstream(recorded["ngtcp2"]).startswith(quic.group(1)),
          "%s.exe %s: the Debian sources %s" % (name, flag, " | ".join(lines)))

# An echo server stands in for Remote Desktop.
echo = socket.socket()
echo.bind(("127.0.0.1", 0))
echo.listen(4)


def serve():
    while True:
        try:
            c, _ = echo.accept()
        except OSError:
            return
        def pump(c=c):
            while True:
                d = c.recv(65536)
                if not d:
                    break
                c.sendall(d)
            c.close()
        threading.Thread(target=pump, daemon=True).start()


threading.Thread(target=serve, daemon=True).start()

udp = free_tunnel_port()
local = free_port(socket.SOCK_STREAM)
tmp = os.path.join(build, "console-test")
os.makedirs(tmp, exist_ok=True)
tunnel_out = os.path.join(tmp, "tunnel.out")
client_out = os.path.join(tmp, "client.out")
with open(tunnel_out, "wb") as tout, open(client_out, "wb") as cout:
    tp = start([tunnel, "--port", str(udp), "--key", "console-key", "--target-port", str(echo.getsockname()[1])], tout)
    started = wait_for(tunnel_out, b"[+]", 30)
    check(started, "velorift-tunnel.exe logs its start")
    text = open(tunnel_out, "rb").read().decode("utf-8", "replace")
    check(re.search(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[\+\] QUIC 隧道监听启动成功: 0\.0\.0\.0:%d" % udp, text, re.M)
          is not None, "the start line has the Linux form: " + text.strip()[:120])

    cp = start([client, "--server", "127.0.0.1:%d" % udp, "--key", "console-key", "--listen", "127.0.0.1:%d" % local],
               cout)
    check(wait_for(client_out, b"listening on 127.0.0.1:%d" % local, 30), "velorift-client.exe listens")
    out = open(client_out, "rb").read()
    check(b"connected to 127.0.0.1:%d\nserver certificate SHA-256: " % udp in out.replace(b"\r\n", b"\n"),
          "velorift-client.exe prints the server's fingerprint")

    # A session through both programs, byte for byte, 4 MiB each way.
    data = os.urandom(4 << 20)
    s = socket.create_connection(("127.0.0.1", local), timeout=60)
    got = bytearray()

    # Like Remote Desktop, no half-close: a relay ends the whole session
    # when either side closes, so every byte is read back before closing.
    def reader():
        while len(got) < len(data):
            d = s.recv(65536)
            if not d:
                break
            got.extend(d)

    rt = threading.Thread(target=reader)
    rt.start()
    s.sendall(data)
    rt.join(120)
    s.close()
    same = bytes(got) == data
    detail = "" if same else " (%d of %d bytes back, first difference at %d)" % (
        len(got), len(data), next((i for i in range(min(len(got), len(data))) if got[i] != data[i]), min(len(got), len(data))))
    check(same, "a session through velorift-client.exe and velorift-tunnel.exe is byte-exact" + detail)

    check(interrupt(cp) == 0, "velorift-client.exe: Ctrl+C ends it with status 0")

    # Connecting in one step: a connection file, and mstsc's stand-in.
    stand_in = os.path.join(bindir, "tunnel-tests", "rdp_stand_in.exe")
    stand_in_win = "Z:" + stand_in.replace("/", "\\")
    conn = os.path.join(tmp, "office.velorift")
    with open(conn, "w") as f:
        json.dump({"version": 1, "host": "127.0.0.1", "port": udp, "key": "console-key"}, f)
    rdp_env = dict(os.environ, VELORIFT_RDP_CLIENT=stand_in_win, VELORIFT_STAND_IN_BYTES=str(2 << 20))
    rdp_env.pop("VELORIFT_KEY", None)
    r = subprocess.run([wine, client, conn, "--rdp"], capture_output=True, timeout=120, env=rdp_env,
                       stdin=subprocess.DEVNULL)
    out = r.stdout.replace(b"\r\n", b"\n")
    m = re.search(rb"listening on 127\.0\.0\.1:(\d+)\n", out)
    check(r.returncode == 0 and m is not None and m.group(1) != b"0"
          and (b"/v:127.0.0.1:" + m.group(1)) in out and b"stand-in: 2097152 bytes echoed exactly" in out,
          "velorift-client.exe FILE --rdp: the stand-in for mstsc gets a free local port, the session is "
          "byte-exact, the client ends with it (status %d): %r %r" % (r.returncode, out[-400:], r.stderr[-300:]))
    check(b"console-key" not in out + r.stderr, "velorift-client.exe never shows the key")

    # Double-clicked: no arguments, the one connection file beside the .exe.
    alone = os.path.join(tmp, "alone")
    shutil.rmtree(alone, ignore_errors=True)
    os.makedirs(alone)
    shutil.copy(client, alone)
    r = subprocess.run([wine, os.path.join(alone, "velorift-client.exe")], capture_output=True, timeout=60,
                       env=rdp_env, stdin=subprocess.DEVNULL, cwd=alone)
    out = r.stdout.replace(b"\r\n", b"\n")
    check(r.returncode == 2 and b"To connect:" in out and b"No connection file (*.velorift)" in out,
          "velorift-client.exe without arguments and no connection file explains (status %d): %r"
          % (r.returncode, out[-300:]))
    shutil.copy(conn, alone)
    r = subprocess.run([wine, os.path.join(alone, "velorift-client.exe")], capture_output=True, timeout=120,
                       env=rdp_env, stdin=subprocess.DEVNULL, cwd=alone)
    out = r.stdout.replace(b"\r\n", b"\n")
    check(r.returncode == 0 and b"using the connection file " in out and b"office.velorift" in out
          and b"stand-in: 2097152 bytes echoed exactly" in out,
          "velorift-client.exe without arguments uses the one file beside it with --rdp (status %d): %r %r"
          % (r.returncode, out[-400:], r.stderr[-300:]))

    # Another key: the certificate does not prove it, nothing is sent.
    log_before = open(tunnel_out, "rb").read()
    r = run([client, "--server", "127.0.0.1:%d" % udp, "--key", "another-key", "--listen", "127.0.0.1:%d" % local])
    check(r.returncode == 1 and b"did not prove that it knows the access key" in r.stderr,
          "velorift-client.exe with another key stops at the handshake: status %d, %r" % (r.returncode, r.stderr[-200:]))
    time.sleep(0.3)
    check(open(tunnel_out, "rb").read() == log_before, "velorift-tunnel.exe saw no stream of it (nothing logged)")

    if linux_bin:
        # GnuTLS client, wolfSSL tunnel.
        lc = subprocess.run([os.path.join(linux_bin, "velorift-client"), "--server", "127.0.0.1:%d" % udp,
                             "--key", "another-key", "--listen", "127.0.0.1:%d" % local],
                            capture_output=True, timeout=60)
        check(lc.returncode == 1 and b"did not prove" in lc.stderr,
              "Linux velorift-client with another key refuses velorift-tunnel.exe")
        lp = subprocess.Popen([os.path.join(linux_bin, "velorift-client"), "--server", "127.0.0.1:%d" % udp,
                               "--key", "console-key", "--listen", "127.0.0.1:%d" % local],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = lp.stdout.readline() + lp.stdout.readline() + lp.stdout.readline()
        check(b"listening on" in line and b"WARNING" not in line,
              "Linux velorift-client accepts the proof of velorift-tunnel.exe: %r" % line)
        lp.send_signal(signal.SIGINT)
        lp.wait(20)

    check(interrupt(tp) == 0, "velorift-tunnel.exe: Ctrl+C ends it with status 0")
    text = open(tunnel_out, "rb").read().decode("utf-8", "replace")
    check("[-]" in text, "velorift-tunnel.exe logs its stop")
    # The port is free again.
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", udp))
        check(True, "the tunnel's UDP port is free after exit")
    except OSError:
        check(False, "the tunnel's UDP port is free after exit")
    u.close()

if linux_bin:
    # wolfSSL client, GnuTLS tunnel.
    udp2 = free_tunnel_port()
    lt = subprocess.Popen([os.path.join(linux_bin, "velorift-tunnel"), "--port", str(udp2), "--key", "console-key",
                           "--target-port", str(echo.getsockname()[1])], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lt.stdout.readline()
    r = run([client, "--server", "127.0.0.1:%d" % udp2, "--key", "another-key", "--listen", "127.0.0.1:%d" % local])
    check(r.returncode == 1 and b"did not prove" in r.stderr,
          "velorift-client.exe with another key refuses the Linux velorift-tunnel")
    with open(client_out, "wb") as cout:
        cp = start([client, "--server", "127.0.0.1:%d" % udp2, "--key", "console-key", "--listen",
                    "127.0.0.1:%d" % local], cout)
        check(wait_for(client_out, b"listening on", 30) and b"WARNING" not in open(client_out, "rb").read(),
              "velorift-client.exe accepts the proof of the Linux velorift-tunnel")
        interrupt(cp)
    lt.send_signal(signal.SIGINT)
    lt.wait(20)

echo.close()
print("console programs: %s" % ("all passed" if not failures else "%d failed" % len(failures)))
sys.exit(1 if failures else 0)
