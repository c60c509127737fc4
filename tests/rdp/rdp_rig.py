"""A real Remote Desktop pair for tests and benchmarks, started by hand.

Remote side: TigerVNC's Xvnc holds the desktop (a picture painted as its
background) and xrdp serves it over RDP through its VNC module, so no
session manager, PAM or system account is involved: the RDP user's password
is the VNC password that Xvnc checks. xrdp runs in the foreground with a
private xrdp.ini, certificate and log in the run's folder; the same xrdp.ini
tells velorift-server (VELORIFT_XRDP_INI) which port to relay to.
Local side: FreeRDP's xfreerdp on its own Xvfb screen. Its window's pixels are
read back through Xlib and compared with the desktop picture.

Every program may run behind a command prefix (e.g. `ip netns exec NS`).
"""
import ctypes
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import xdisplay

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_rig import listeners  # noqa: E402,F401  (used here and by the benchmark)

# program -> Debian package that brings it (tools/install-deps.sh installs them)
TOOLS = {"xrdp": "xrdp", "xfreerdp": "freerdp2-x11", "Xvfb": "xvfb", "Xvnc": "tigervnc-standalone-server",
         "vncpasswd": "tigervnc-tools", "openssl": "openssl"}
# what the typing measurements add: a terminal on the remote desktop
TYPING_TOOLS = {"xterm": "xterm"}


def missing_tools(tools=TOOLS):
    return [f"{tool} ({pkg})" for tool, pkg in tools.items() if shutil.which(tool) is None]


def die_with_parent():
    # Helpers go down with the driver even when ctest kills it without warning.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def listening(pid, port):
    """True when process `pid` has a TCP socket listening on `port` (in its
    own network namespace)."""
    return any(p == port for _, p in listeners(pid))


class RigError(Exception):
    pass


# ---------------------------------------------------------------- desktop pictures

PLAIN_RGB = (0x3A, 0x7B, 0xD5)


def desktop_picture(kind, width, height, seed):
    """width*height*4 bytes, B G R 0.
    noise: every pixel random (incompressible: at least 3 bytes a pixel must
    cross the wire); plain: one colour with a 64x64 noise patch in the middle
    (cheap to send, yet a frame that is merely the right colour cannot match)."""
    rng = random.Random(seed)
    if kind == "noise":
        px = bytearray(rng.randbytes(width * height * 4))
    elif kind == "plain":
        b, g, r = PLAIN_RGB[2], PLAIN_RGB[1], PLAIN_RGB[0]
        px = bytearray(bytes((b, g, r, 0)) * (width * height))
        x0, y0 = (width - 64) // 2, (height - 64) // 2
        for y in range(y0, y0 + 64):
            px[(y * width + x0) * 4:(y * width + x0 + 64) * 4] = rng.randbytes(64 * 4)
    else:
        raise ValueError(kind)
    px[3::4] = bytes(width * height)
    return bytes(px)


def differing_pixels(a, b):
    """How many 4-byte pixels differ (len(a) == len(b))."""
    if a == b:
        return 0
    return sum(1 for i in range(0, len(a), 4) if a[i:i + 3] != b[i:i + 3])


# ---------------------------------------------------------------- processes


class Rig:
    def __init__(self, work, width=800, height=600, env=None):
        self.work = work
        self.width, self.height = width, height
        self.procs = {}  # name -> Popen
        self.env = dict(env or os.environ)
        self.env["HOME"] = work  # FreeRDP's known-hosts and config land here
        self.env.pop("DISPLAY", None)
        self.vnc_display = self.client_display = None

    def log_path(self, name):
        return os.path.join(self.work, name + ".log")

    def read_log(self, name):
        try:
            with open(self.log_path(name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def spawn(self, name, argv, prefix=(), env=None, pass_fds=()):
        with open(self.log_path(name), "w") as out:
            p = subprocess.Popen([*prefix, *argv], stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                 env=env or self.env, pass_fds=pass_fds, preexec_fn=die_with_parent)
        self.procs[name] = p
        return p

    def check_alive(self, name):
        p = self.procs[name]
        if p.poll() is not None:
            raise RigError(f"{name} exited with status {p.returncode}:\n{self.read_log(name)[-3000:]}")

    def wait_until(self, what, name, cond, deadline, step=0.02):
        while not cond():
            self.check_alive(name)
            if time.monotonic() > deadline:
                raise RigError(f"{what}: not within the time limit\n{self.read_log(name)[-3000:]}")
            time.sleep(step)

    def start_x(self, name, argv, deadline, prefix=()):
        """Starts an X server on a free display; returns ':N' once it accepts
        clients. The display is chosen by its lock file, which X servers in
        every network namespace honour (-displayfd looks only at sockets, and
        a server in another namespace cannot see this one's abstract socket,
        so it would take the same number and replace the socket file)."""
        rng = random.Random()
        while time.monotonic() < deadline:
            n = rng.randrange(100, 1000)
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            p = self.spawn(name, [argv[0], f":{n}", *argv[1:]], prefix)
            while time.monotonic() < deadline:
                if p.poll() is not None:
                    if "already active" in self.read_log(name):
                        break  # another server took the number meanwhile
                    self.check_alive(name)
                try:
                    xdisplay.Display(f":{n}").close()
                    return f":{n}"
                except xdisplay.NoDisplay:
                    time.sleep(0.02)
        raise RigError(f"{name} did not start within the time limit:\n{self.read_log(name)[-3000:]}")

    def start_remote(self, picture, rdp_port, vnc_port, deadline, prefix=(), rdp_addr="127.0.0.1"):
        """Xvnc with `picture` as its desktop, then xrdp on rdp_addr:rdp_port
        in front of it. Returns the RDP password."""
        self.password = "%08x" % random.getrandbits(32)  # VNC passwords stop at 8 characters
        pwfile = os.path.join(self.work, "vnc.passwd")
        with open(pwfile, "wb") as f:
            f.write(subprocess.run(["vncpasswd", "-f"], input=self.password.encode(), capture_output=True,
                                   check=True, timeout=20).stdout)
        os.chmod(pwfile, 0o600)
        self.vnc_display = self.start_x("xvnc", [
            "Xvnc", "-geometry", f"{self.width}x{self.height}", "-depth", "24", "-rfbport", str(vnc_port),
            "-localhost", "-SecurityTypes", "VncAuth", "-PasswordFile", pwfile, "-nolisten", "tcp"], deadline, prefix)
        d = xdisplay.Display(self.vnc_display)
        try:
            d.paint_desktop(picture)
            if d.grab() != picture:
                raise RigError("the VNC desktop does not show the picture painted on it")
        finally:
            d.close()

        cert, key = os.path.join(self.work, "cert.pem"), os.path.join(self.work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=velorift-rdp-test"],
                       capture_output=True, check=True, timeout=30)
        fp = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                            capture_output=True, text=True, check=True, timeout=30).stdout
        self.cert_sha256 = fp.split("=", 1)[1].strip().lower()
        self.rdp_port = rdp_port
        self.xrdp_ini = os.path.join(self.work, "xrdp.ini")
        with open(self.xrdp_ini, "w") as f:
            f.write(XRDP_INI.format(addr=rdp_addr, port=rdp_port, cert=cert, key=key, log=self.log_path("xrdp-own"),
                                    vnc_port=vnc_port))
        xrdp = self.spawn("xrdp", ["xrdp", "--nodaemon", "--config", self.xrdp_ini], prefix)
        self.wait_until("xrdp listening", "xrdp", lambda: listening(xrdp.pid, rdp_port), deadline)
        return self.password

    def start_terminal(self, name, cols, rows, x, y, command, prefix=()):
        """An xterm on the remote desktop at (x, y), running `command` (argv):
        no scroll bar, no border, a steady cursor, white on black."""
        env = dict(self.env, DISPLAY=self.vnc_display)
        return self.spawn(name, [
            "xterm", "-geometry", f"{cols}x{rows}+{x}+{y}", "-b", "0", "+sb", "-bg", "black", "-fg", "white",
            "-xrm", "XTerm*cursorBlink: false", "-e", *command], prefix, env=env)

    def start_client_screen(self, deadline, prefix=()):
        # -br: a black root, so nothing on the screen but the client's window.
        self.client_display = self.start_x("xvfb", [
            "Xvfb", "-screen", "0", f"{self.width}x{self.height}x24", "-br", "-nolisten", "tcp"], deadline, prefix)
        return self.client_display

    def start_client(self, host, port, prefix=(), extra=(), log_level="WARN"):
        """xfreerdp to host:port; pins xrdp's certificate by its fingerprint.
        `extra`: further xfreerdp options (e.g. /auto-reconnect)."""
        env = dict(self.env, DISPLAY=self.client_display)
        return self.spawn("xfreerdp", [
            "xfreerdp", f"/v:{host}:{port}", "/u:tester", f"/p:{self.password}",
            f"/cert:fingerprint:sha256:{self.cert_sha256}", f"/size:{self.width}x{self.height}", "/bpp:32",
            "-grab-keyboard", f"/log-level:{log_level}", *extra], prefix, env=env)

    def stop(self, name, timeout=5):
        p = self.procs.get(name)
        if p is None or p.poll() is not None:
            return
        p.terminate()
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout)

    def stop_all(self):
        for name in reversed(list(self.procs)):
            self.stop(name)


class FrameWatcher:
    """Polls the client's window and notes when it first appears, first shows
    anything but black, and first equals the desktop picture."""

    def __init__(self, display, picture, width, height):
        self.d = xdisplay.Display(display)
        self.picture, self.width, self.height = picture, width, height
        self.window = None
        self.last = None
        self.times = {}

    def close(self):
        self.d.close()

    def poll(self, t0):
        """One look; returns True once the whole picture is shown."""
        now = time.monotonic() - t0
        if self.window is None:
            found = self.d.find_window("FreeRDP")
            if found is None:
                return False
            self.window = found[0]
            self.times["window"] = now
        frame = self.d.grab(self.window, self.width, self.height)
        if frame is None:  # not mapped yet, or smaller than the desktop
            return False
        self.last = frame
        if "first_frame" not in self.times and frame.count(0) != len(frame):
            self.times["first_frame"] = now
        if frame == self.picture:
            self.times["full_frame"] = now
            return True
        return False

    def describe(self):
        """Why the picture was not (yet) seen, for a failure message."""
        if self.window is None:
            return "no client window"
        if self.last is None:
            return f"the client's window could not be read as {self.width}x{self.height} (smaller, or not mapped)"
        return f"{differing_pixels(self.last, self.picture)} of {self.width * self.height} pixels differ"

    def wait_full(self, t0, deadline, alive, step=0.01):
        while time.monotonic() < deadline:
            if self.poll(t0):
                return True
            alive()
            time.sleep(step)
        return False


class Typist:
    """Types into the client's window and times each key until the remote
    terminal's echo shows there: the key goes through xfreerdp, the path
    under test and xrdp to the terminal, and its glyph comes back as screen
    update. `region` (x, y, width, height) is where the terminal sits in the
    window; nothing else may draw there."""

    def __init__(self, display, window, region):
        self.d = xdisplay.Display(display)
        self.window = window
        self.region = region
        x, y, w, h = region
        self.d.point_at(window, x + w // 2, y + h // 2)

    def close(self):
        self.d.close()

    def look(self):
        x, y, w, h = self.region
        return self.d.grab(self.window, w, h, x, y)

    def key(self, name, limit_s, step=0.0005):
        """Seconds from pressing `name` until the region changes; None when it
        did not within limit_s."""
        before = self.look()
        t0 = time.monotonic()
        self.d.press(name)
        while True:
            now = time.monotonic()
            if self.look() != before:
                return now - t0 if now > t0 else 0.0
            if now - t0 > limit_s:
                return None
            time.sleep(step)

    def settle(self, quiet_s=0.3, limit_s=5):
        """Waits until the region has not changed for quiet_s (the last echo
        and the cursor's move are drawn)."""
        end = time.monotonic() + limit_s
        last, since = self.look(), time.monotonic()
        while time.monotonic() < end:
            time.sleep(0.01)
            now = self.look()
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet_s:
                return True
        return False


XRDP_INI = """\
; Private xrdp configuration of one test run: xrdp's VNC module in front of a
; running Xvnc, logged in automatically with the client's password.
[Globals]
ini_version=1
fork=false
port=tcp://{addr}:{port}
tcp_nodelay=true
security_layer=tls
crypt_level=high
certificate={cert}
key_file={key}
ssl_protocols=TLSv1.2, TLSv1.3
autorun=desktop
allow_channels=true
allow_multimon=false
bitmap_cache=true
bitmap_compression=true
bulk_compression=true
max_bpp=32
new_cursors=true
use_fastpath=both

[Logging]
LogFile={log}
LogLevel=INFO
EnableSyslog=false
EnableConsole=false

[Channels]
rdpdr=false
rdpsnd=false
drdynvc=false
cliprdr=false
rail=false
xrdpvr=false
tcutils=false

[desktop]
name=desktop
lib=libvnc.so
username=na
password=ask
ip=127.0.0.1
port={vnc_port}
"""
