#!/usr/bin/env python3
"""A real Remote Desktop session through the tunnel, end to end on loopback.

xfreerdp (on its own Xvfb screen) -> velorift-client -> QUIC -> velorift-server
-> xrdp -> Xvnc. The server runs as an operator would start it (-autostart, a
copy of the program in a folder of its own) and takes its Remote Desktop port
from the run's private xrdp.ini. The remote desktop shows a full-screen noise
picture; the client's window must come to show it pixel for pixel (so every
byte of at least 3 per pixel crossed the tunnel unchanged). Then the client's
user types into the client's window: a terminal on the remote desktop must
echo every key there. Then the client's
window is closed as a user would close it, and the server's log must show
the session beginning and ending, once each, with nothing abnormal, and both
Velorift programs must exit with status 0.

With --udp-blocked the client reaches the server through a gate that drops
every UDP datagram without an answer (as a network that blocks UDP does) and
passes TCP: the client must say that UDP seems blocked, and the same desktop
must arrive over the TLS/TCP path.

usage: rdp_session_test.py BIN_DIR [--udp-blocked]
Exits 77 (skipped) when the Remote Desktop programs are not installed
(tools/install-deps.sh installs them).
"""
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rdp_rig  # noqa: E402
from e2e_rig import SANITIZER_MARKS, UdpGate, api, api_port_of, free_port, free_tunnel_port  # noqa: E402  (rdp_rig puts it on the path)
import xdisplay  # noqa: E402

SKIP = 77
WIDTH, HEIGHT = 800, 600
PICTURE_SEED = 1107
BUDGET_S = 90  # the whole run; ctest's timeout sits above it
KEYS = "velorift0123456789"
TERMINAL = (40, 3)  # columns, rows: 6x13 pixels a cell in xterm's default font
ESTABLISHED = "[*] 新的 RDP 加速会话已建立 -> "
ENDED = "[*] RDP 加速会话已断开"


class Failure(Exception):
    pass


def log_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\r\n") for line in f]
    except OSError:
        return []


def messages(path, text):
    """Activity-log lines ("[time] message") whose message starts with text."""
    return [line for line in log_lines(path) if line.split("] ", 1)[-1].startswith(text)]


def type_through(rig, window, deadline):
    """A terminal on the remote desktop; each key typed in the client's
    window must come back as its echo there."""
    cols, rows = TERMINAL
    typist = rdp_rig.Typist(rig.client_display, window, (0, 0, cols * 6, rows * 13))
    try:
        blank = typist.look()  # before the terminal can show
        rig.start_terminal("xterm", cols, rows, 0, 0, ["cat"])
        rig.wait_until("the terminal on the client's window", "xterm", lambda: typist.look() != blank, deadline)
        typist.settle()
        times = []
        for key in KEYS:
            t = typist.key(key, max(1, deadline - time.monotonic()))
            if t is None:
                raise Failure(f"key {key!r} typed in the client's window never showed its echo "
                              f"(after {len(times)} keys)")
            times.append(t)
            typist.settle(0.05)
        times.sort()
        print(f"{len(times)} keys echoed: p50 {times[len(times) // 2] * 1000:.0f} ms, "
              f"max {times[-1] * 1000:.0f} ms", flush=True)
    finally:
        typist.close()


def run(bin_dir, work, udp_blocked):
    deadline = time.monotonic() + BUDGET_S
    rig = rdp_rig.Rig(work, WIDTH, HEIGHT)
    watcher = None
    try:
        picture = rdp_rig.desktop_picture("noise", WIDTH, HEIGHT, PICTURE_SEED)
        rdp_port = free_port(socket.SOCK_STREAM)
        rig.start_remote(picture, rdp_port, free_port(socket.SOCK_STREAM), deadline)
        rig.start_client_screen(deadline)

        # The server as an operator starts it, beside its settings and log.
        server_dir = os.path.join(work, "server")
        os.mkdir(server_dir)
        shutil.copy(os.path.join(bin_dir, "velorift-server"), server_dir)
        key = "node_%016x" % random.getrandbits(64)
        udp_port = free_tunnel_port()
        with open(os.path.join(server_dir, "server_config.json"), "w") as f:
            # No target_port: the server detects it from xrdp.ini.
            json.dump({"auth_key": key, "server_ip": "203.0.113.7", "tunnel_port": udp_port,
                       "auto_start": False}, f)
        env = dict(os.environ, VELORIFT_XRDP_INI=rig.xrdp_ini, VELORIFT_ECHO_URLS="http://127.0.0.1:1/",
                   HOME=work, XDG_CONFIG_HOME=os.path.join(work, "config"), VELORIFT_KEY=key)
        env.pop("LOCALAPPDATA", None)
        env.pop("DISPLAY", None)
        server = rig.spawn("server", [os.path.join(server_dir, "velorift-server"), "-autostart"], env=env)
        server_log = os.path.join(server_dir, "server.log")
        port = None

        def api_up():
            nonlocal port
            port = api_port_of(server.pid)
            return port is not None

        rig.wait_until("the server's control API", "server", api_up, deadline)
        status = api(port, "/api/status", "GET")
        if not status["running"] or status["tunnel_port"] != udp_port or status["target_port"] != rdp_port:
            raise Failure(f"expected the tunnel running on UDP {udp_port} towards xrdp.ini's port {rdp_port}"
                          f" after -autostart: {status}")

        # The path the client takes: straight to the tunnel, or through a gate
        # that drops UDP.
        server_port = UdpGate(udp_port, is_open=False).port if udp_blocked else udp_port
        path = "tcp" if udp_blocked else "quic"
        listen_port = free_port(socket.SOCK_STREAM)
        client = rig.spawn("client", [os.path.join(bin_dir, "velorift-client"), "--server", f"127.0.0.1:{server_port}",
                                      "--listen", f"127.0.0.1:{listen_port}"], env=env)
        rig.wait_until("velorift-client listening", "client", lambda: rdp_rig.listening(client.pid, listen_port),
                       deadline)

        # Log in through the tunnel and wait for the whole desktop.
        watcher = rdp_rig.FrameWatcher(rig.client_display, picture, WIDTH, HEIGHT)
        t0 = time.monotonic()
        rig.start_client("127.0.0.1", listen_port)
        if not watcher.wait_full(t0, deadline, lambda: rig.check_alive("xfreerdp")):
            raise Failure(f"the client never showed the remote desktop ({watcher.describe()}; {watcher.times})\n"
                          f"xfreerdp: {rig.read_log('xfreerdp')[-2000:]}\nxrdp: {rig.read_log('xrdp-own')[-2000:]}")
        print("desktop reached through the tunnel: " +
              ", ".join(f"{k} {v:.2f} s" for k, v in watcher.times.items()), flush=True)

        started = messages(server_log, ESTABLISHED)
        if started != [s for s in started if s.endswith(ESTABLISHED + f"127.0.0.1:{rdp_port}")] or len(started) != 1:
            raise Failure(f"expected one session to 127.0.0.1:{rdp_port} in the server's log, got {started}")
        status = api(port, "/api/status", "GET")
        if status["active_streams"] != 1 or status["sessions_by_path"][path] != 1:
            raise Failure(f"expected the one session on the {path} path: {status}")
        blocked_line = "seems blocked" in rig.read_log("client")
        if blocked_line != udp_blocked:
            raise Failure(f"the client {'did not say' if udp_blocked else 'said'} that UDP seems blocked:\n"
                          f"{rig.read_log('client')[-2000:]}")

        type_through(rig, watcher.window, deadline)

        # The user closes the window; xfreerdp disconnects and exits.
        watcher.d.request_close(watcher.window)
        try:
            rc = rig.procs["xfreerdp"].wait(max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise Failure("xfreerdp did not exit after its window was closed")
        if rc != 0:
            raise Failure(f"xfreerdp exit status {rc}:\n{rig.read_log('xfreerdp')[-2000:]}")
        rig.wait_until("the session's end in the server's log", "server",
                       lambda: messages(server_log, ENDED), deadline)
        status = api(port, "/api/status", "GET")
        if status["active_streams"] != 0:
            raise Failure(f"active_streams is {status['active_streams']} after the session ended")
        if status["bytes_sent"] < 3 * WIDTH * HEIGHT:
            raise Failure(f"only {status['bytes_sent']} bytes reached the client for a {WIDTH}x{HEIGHT} noise picture")

        # Both programs end cleanly.
        client.send_signal(signal.SIGINT)
        try:
            crc = client.wait(max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise Failure("velorift-client did not exit on SIGINT")
        if crc != 0:
            raise Failure(f"velorift-client exit status {crc}:\n{rig.read_log('client')[-2000:]}")
        api(port, "/api/exit", "POST")
        try:
            src = server.wait(max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            raise Failure("velorift-server did not exit on /api/exit")
        if src != 0:
            raise Failure(f"velorift-server exit status {src}:\n{rig.read_log('server')[-2000:]}")

        lines = log_lines(server_log)
        if len(messages(server_log, ESTABLISHED)) != 1 or len(messages(server_log, ENDED)) != 1:
            raise Failure("expected exactly one session start and end in the server's log:\n" + "\n".join(lines))
        abnormal = [line for line in lines if line.split("] ", 1)[-1].startswith(("[!]", "[X]"))]
        if abnormal:
            raise Failure("abnormal lines in the server's log:\n" + "\n".join(abnormal))
        for name in ("server", "client"):
            text = rig.read_log(name)
            if any(m in text for m in SANITIZER_MARKS):
                raise Failure(f"sanitizer report from velorift-{name}:\n{text[-4000:]}")
    finally:
        if watcher is not None:
            watcher.close()
        rig.stop_all()


def main():
    if len(sys.argv) not in (2, 3) or sys.argv[2:] not in ([], ["--udp-blocked"]):
        print(__doc__)
        return 2
    udp_blocked = sys.argv[2:] == ["--udp-blocked"]
    missing = rdp_rig.missing_tools({**rdp_rig.TOOLS, **rdp_rig.TYPING_TOOLS})
    if missing:
        print("skipped: not installed: " + ", ".join(missing))
        return SKIP
    work = tempfile.mkdtemp(prefix="velorift-rdp-")
    try:
        run(os.path.abspath(sys.argv[1]), work, udp_blocked)
    except (Failure, rdp_rig.RigError, xdisplay.XError) as e:
        print(f"FAILED: {e}", flush=True)
        for title, name in (("velorift-client", "client.log"), ("velorift-server's activity log", "server/server.log"),
                            ("velorift-server's output", "server.log")):
            lines = log_lines(os.path.join(work, name))[-15:]
            if lines:
                print(f"--- {title} (last lines)\n" + "\n".join(lines))
        print(f"(logs kept in {work})")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("real Remote Desktop session through the tunnel" + (" over TLS/TCP, UDP blocked" if udp_blocked else "") + ": ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
