#!/usr/bin/env python3
"""Real Remote Desktop over an emulated lossy path: through the tunnel against
direct TCP, timed from the moment xfreerdp starts.

Two network namespaces joined by velorift-link-emulator (default 50 ms RTT,
100 Mbit/s, a 50 ms drop-tail queue, random loss each way). The server side
runs Xvnc (the desktop), xrdp in front of it and velorift-tunnel; the client
side runs Xvfb, velorift-client and xfreerdp. Each session is timed until:
  window       xfreerdp's window appears: RDP connection, TLS, credentials
               and capability exchange are done
  first frame  the window first shows remote pixels
  login        the whole desktop is shown (a plain desktop: one colour and a
               64x64 noise patch, cheap to send): the login has completed
  noise        the whole desktop is shown when it is a full-screen noise
               picture (incompressible: at least 3 bytes a pixel to send)
Each figure is the median of --repeat sessions. The tunnel client is started
(and its QUIC handshake done) before the sessions of a row, as a user starts
it before connecting. Direct TCP runs twice: with CUBIC (what RDP over TCP
gets from Windows) and with the kernel's BBR.

With --outage-s S it checks instead that a session comes back by itself
after the link has been down for S seconds (long enough to outlive the QUIC
idle timeout, 45 s): xfreerdp runs with its auto-reconnect through
velorift-client, the desktop changes while the link is down, and the figure
is the time from the link's return until the window shows the changed
desktop (first pixels of it, then all of it). --outage-paths picks the
tunnel's paths: quic, and tcp (the link drops the tunnel's UDP port, so the
client carries the session over TLS/TCP).

usage: bench/rdp/run.py BUILD_BIN_DIR [--quick] [--loss 0,2,5] [--repeat 3]
       [--size 1280x800] [--rtt-ms 50] [--rate-mbit 100] [--queue-ms 50]
       [--cap-s 90] [--seed 7] [--keep-logs]
       [--outage-s 60 [--outage-paths quic,tcp] [--reconnect-retries 30]]
Needs root (ip netns, /dev/net/tun) and the programs of tests/rdp.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "rdp"))
import rdp_rig  # noqa: E402
import xdisplay  # noqa: E402

ADDR_C, ADDR_S = "10.215.0.1", "10.215.0.2"
RDP_PORT = 3389       # xrdp, every address of the server namespace
VNC_PORT = 5901       # Xvnc, loopback of the server namespace
TUNNEL_PORT = 4433    # velorift-tunnel, UDP
CLIENT_PORT = 13389   # velorift-client, loopback of the client namespace
KINDS = ("plain", "noise")
# path -> direct TCP's congestion control (None: through the tunnel)
PATHS = (("tcp-cubic", "cubic"), ("tcp-bbr", "bbr"), ("tunnel", None))


def sh(*argv, check=True):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    if check and r.returncode != 0:
        raise rdp_rig.RigError(f"{' '.join(argv)}: {r.stderr.strip()}")
    return r


def remove_stale_namespaces():
    """Namespaces of earlier runs whose driver died before cleaning up."""
    for name in sh("ip", "netns", "list", check=False).stdout.split():
        m = re.fullmatch(r"vrdp-[cs]-(\d+)", name)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            sh("ip", "netns", "del", name, check=False)


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.abspath(args.bin)
        self.width, self.height = (int(v) for v in args.size.split("x"))
        tag = os.getpid()
        self.ns_c, self.ns_s = f"vrdp-c-{tag}", f"vrdp-s-{tag}"
        self.tun_c, self.tun_s = f"vrd{tag}c", f"vrd{tag}s"
        self.work = tempfile.mkdtemp(prefix="velorift-rdp-bench-")
        key = "node_" + os.urandom(8).hex()
        self.rig = rdp_rig.Rig(self.work, self.width, self.height, env=dict(os.environ, VELORIFT_KEY=key))
        self.in_c = ("ip", "netns", "exec", self.ns_c)
        self.in_s = ("ip", "netns", "exec", self.ns_s)
        self.pictures = {k: rdp_rig.desktop_picture(k, self.width, self.height, args.seed) for k in KINDS}

    def deadline(self, seconds=30):
        return time.monotonic() + seconds

    def setup(self):
        remove_stale_namespaces()
        for ns in (self.ns_c, self.ns_s):
            sh("ip", "netns", "add", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
            sh("ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
               "net.ipv6.conf.default.disable_ipv6=1")
        self.rig.start_remote(self.pictures["plain"], RDP_PORT, VNC_PORT, self.deadline(), self.in_s,
                              rdp_addr="0.0.0.0")
        self.rig.start_client_screen(self.deadline(), self.in_c)

    def teardown(self):
        self.rig.stop_all()
        for ns in (self.ns_c, self.ns_s):
            sh("ip", "netns", "del", ns, check=False)
        if self.args.keep_logs:
            print(f"logs kept in {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    def start_link(self, loss, block_udp=False):
        a = self.args
        queue = int(a.rate_mbit * 1e6 / 8 * a.queue_ms / 1000)
        block = ["--block-udp-port", str(TUNNEL_PORT)] if block_udp else []
        self.rig.spawn("emulator", [
            os.path.join(self.bin, "velorift-link-emulator"), "--tun-a", self.tun_c, "--tun-b", self.tun_s,
            "--netns-a", f"/var/run/netns/{self.ns_c}", "--netns-b", f"/var/run/netns/{self.ns_s}",
            "--delay-ms", str(a.rtt_ms / 2), "--loss", str(loss), "--rate-mbit", str(a.rate_mbit),
            "--queue-bytes", str(queue), "--seed", str(a.seed), "--max-seconds", "3600", *block])
        self.rig.wait_until("link emulator ready", "emulator", lambda: "ready" in self.rig.read_log("emulator"),
                            self.deadline(10))
        sh("ip", "-n", self.ns_c, "addr", "add", ADDR_C, "peer", ADDR_S, "dev", self.tun_c)
        sh("ip", "-n", self.ns_s, "addr", "add", ADDR_S, "peer", ADDR_C, "dev", self.tun_s)
        sh("ip", "-n", self.ns_c, "link", "set", self.tun_c, "up")
        sh("ip", "-n", self.ns_s, "link", "set", self.tun_s, "up")

    def set_tcp_cc(self, cc):
        """Direct TCP's congestion control, set on the routes across the link
        (a namespace may not change its default; a route may, for every socket
        to that address, accepted ones included)."""
        for ns, dev, peer in ((self.ns_c, self.tun_c, ADDR_S), (self.ns_s, self.tun_s, ADDR_C)):
            sh("ip", "-n", ns, "route", "replace", peer, "dev", dev, "congctl", cc)

    def start_tunnel(self, tcp_path=False):
        # Engine switches for both ends (--tunnel-args where a bench takes it).
        extra = getattr(self.args, "tunnel_args", "").split()
        self.rig.spawn("tunnel", [os.path.join(self.bin, "velorift-tunnel"), "--port", str(TUNNEL_PORT),
                                  "--target-port", str(RDP_PORT), *extra], self.in_s)
        self.rig.wait_until("velorift-tunnel up", "tunnel", lambda: "[+]" in self.rig.read_log("tunnel"),
                            self.deadline(10))
        client = self.rig.spawn("client", [os.path.join(self.bin, "velorift-client"), "--server",
                                           f"{ADDR_S}:{TUNNEL_PORT}", "--listen", f"127.0.0.1:{CLIENT_PORT}",
                                           *extra], self.in_c)
        self.rig.wait_until("velorift-client listening", "client",
                            lambda: rdp_rig.listening(client.pid, CLIENT_PORT), self.deadline(30))
        if tcp_path:
            self.rig.wait_until("velorift-client on TLS/TCP", "client",
                                lambda: "seems blocked" in self.rig.read_log("client"), self.deadline(10))

    def session(self, kind, host, port, cc):
        """One xfreerdp session; {'window': s, 'first_frame': s, 'full_frame': s} (missing: not reached).
        With cc, checks that xrdp's socket across the link used it."""
        watcher = rdp_rig.FrameWatcher(self.rig.client_display, self.pictures[kind], self.width, self.height)
        try:
            t0 = time.monotonic()
            self.rig.start_client(host, port, self.in_c)
            watcher.wait_full(t0, t0 + self.args.cap_s, lambda: self.rig.check_alive("xfreerdp"), step=0.02)
            times = dict(watcher.times)
            if "full_frame" not in times:
                print(f"    (not the whole desktop within {self.args.cap_s:g} s: {watcher.describe()})", flush=True)
            if cc:
                ss = sh(*self.in_s, "ss", "-tinH", "state", "established", f"( sport = :{RDP_PORT} )").stdout
                if f" {cc} " not in f" {ss} ".replace("\n", " "):
                    raise rdp_rig.RigError(f"xrdp's connection does not use {cc}:\n{ss}")
        finally:
            self.end_session(watcher)
        return times

    def end_session(self, watcher):
        """Closes xfreerdp's window as a user would and waits for it to exit."""
        try:
            if watcher.window is not None:
                watcher.d.request_close(watcher.window)
        finally:
            watcher.close()
        try:
            self.rig.procs["xfreerdp"].wait(20)
        except subprocess.TimeoutExpired:
            print("    (xfreerdp did not exit within 20 s of its window closing; stopped)", flush=True)
            self.rig.stop("xfreerdp")

    def run(self):
        a = self.args
        rows = []
        started = time.monotonic()
        for loss in a.loss:
            print(f"== {a.rtt_ms:g} ms RTT, {a.rate_mbit:g} Mbit/s, {a.queue_ms:g} ms queue, {loss:g} % loss",
                  flush=True)
            self.start_link(loss)
            self.start_tunnel()
            for kind in KINDS:
                self.paint(kind)
                for path, cc in PATHS:
                    if cc:
                        self.set_tcp_cc(cc)
                    host, port = (ADDR_S, RDP_PORT) if cc else ("127.0.0.1", CLIENT_PORT)
                    runs = []
                    for _ in range(a.repeat):
                        runs.append(self.session(kind, host, port, cc))
                        print(f"  {kind:5} {path:9} " + "  ".join(f"{k} {v:6.2f}" for k, v in runs[-1].items()),
                              flush=True)
                    rows.append((loss, kind, path, runs))
            self.rig.stop("client")
            self.rig.stop("tunnel")
            self.rig.stop("emulator")
        print(f"sessions took {time.monotonic() - started:.0f} s")
        self.summary(rows)

    def outage_session(self, path):
        """One session across a long outage; a dict of what happened."""
        a = self.args
        before = self.pictures["plain"]
        after = rdp_rig.desktop_picture("plain", self.width, self.height, a.seed + 1)
        self.start_link(0, block_udp=(path == "tcp"))
        self.start_tunnel(tcp_path=(path == "tcp"))
        self.paint("plain")
        emulator = self.rig.procs["emulator"]
        watcher = rdp_rig.FrameWatcher(self.rig.client_display, before, self.width, self.height)
        out = {}
        try:
            t0 = time.monotonic()
            self.rig.start_client("127.0.0.1", CLIENT_PORT, self.in_c, log_level="INFO",
                                  extra=("/auto-reconnect", f"/auto-reconnect-max-retries:{a.reconnect_retries}"))
            if not watcher.wait_full(t0, t0 + a.cap_s, lambda: self.rig.check_alive("xfreerdp"), step=0.02):
                raise rdp_rig.RigError(f"no desktop before the outage: {watcher.describe()}")
            out["login"] = watcher.times["full_frame"]
            emulator.send_signal(signal.SIGUSR2)
            down = time.monotonic()
            time.sleep(2)
            # Changed while nothing crosses the link: only a session that works
            # again after the outage can show it.
            d = xdisplay.Display(self.rig.vnc_display)
            try:
                d.paint_desktop(after)
            finally:
                d.close()
            time.sleep(max(0.0, down + a.outage_s - time.monotonic()))
            emulator.send_signal(signal.SIGUSR2)
            up = time.monotonic()
            out["down_s"] = up - down
            changed = self.watch_change(watcher, before, after, up, up + a.cap_s)
            out.update(changed)
            if "changed" in changed:
                # Which path the session came back on: a TLS/TCP session is
                # a TCP connection to the tunnel's port on the server's side.
                out["session_on_tcp"] = self.tcp_sessions() > 0
                time.sleep(a.settle_s)  # the client's QUIC retries have had time to find UDP working
                out["still_on_tcp_after_settle"] = self.tcp_sessions() > 0
        finally:
            self.end_session(watcher)
        log = self.rig.read_log("xfreerdp")
        out["reconnect_attempts"] = log.count("Attempting reconnect")
        out["network_disconnects"] = log.count("Network disconnect")
        clog = self.rig.read_log("client")
        out["client_on_tcp"] = "seems blocked" in clog
        out["client_back_to_quic"] = "answers again" in clog
        keep = os.path.join(self.work, f"outage-{path}-{len(self.outage_logs)}")
        os.makedirs(keep)
        for name in ("xfreerdp", "client", "tunnel", "emulator", "xrdp", "xrdp-own"):
            if os.path.exists(self.rig.log_path(name)):
                shutil.copy(self.rig.log_path(name), keep)
        self.outage_logs.append(keep)
        self.rig.stop("client")
        self.rig.stop("tunnel")
        self.rig.stop("emulator")
        return out

    def tcp_sessions(self):
        ss = sh(*self.in_s, "ss", "-tnH", "state", "established", f"( sport = :{TUNNEL_PORT} )").stdout
        return len(ss.splitlines())

    def watch_change(self, watcher, before, after, t0, deadline):
        """Seconds from t0 until the client's window (found again if it was
        made anew) first shows something other than the old desktop
        ('first_change'; a black window in between does not count) and until
        it shows the changed desktop in full ('changed')."""
        times = {}
        while time.monotonic() < deadline:
            if self.rig.procs["xfreerdp"].poll() is not None:
                times["xfreerdp_exited"] = time.monotonic() - t0
                break
            found = watcher.d.find_window("FreeRDP")
            frame = watcher.d.grab(found[0], self.width, self.height) if found else None
            if found:
                watcher.window = found[0]
            if frame is not None and frame != before and frame.count(0) != len(frame):
                times.setdefault("first_change", time.monotonic() - t0)
                if frame == after:
                    times["changed"] = time.monotonic() - t0
                    break
            time.sleep(0.02)
        return times

    def run_outage(self):
        a = self.args
        self.outage_logs = []
        rows = []
        print(f"== outage of {a.outage_s:g} s, {a.rtt_ms:g} ms RTT, {a.rate_mbit:g} Mbit/s, no loss; "
              f"xfreerdp /auto-reconnect /auto-reconnect-max-retries:{a.reconnect_retries}", flush=True)
        for path in a.outage_paths:
            for _ in range(a.repeat):
                r = self.outage_session(path)
                rows.append((path, r))
                print(f"  {path:4} " + "  ".join(f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}"
                                                 for k, v in r.items()), flush=True)
        print("\n| path | link down s | back: first change s | back: whole desktop s | xfreerdp reconnects | "
              "came back on |")
        print("|---|---|---|---|---|---|")
        def on_path(r):
            if "session_on_tcp" not in r:
                return "-"
            first = "TLS/TCP" if r["session_on_tcp"] else "QUIC"
            later = "TLS/TCP" if r["still_on_tcp_after_settle"] else "QUIC"
            return first if first == later else f"{first}, then {later}"

        for path, r in rows:
            def f(k):
                return f"{r[k]:.2f}" if k in r else f">{a.cap_s:g}"
            print(f"| {path} | {r['down_s']:.1f} | {f('first_change')} | {f('changed')} | "
                  f"{r['reconnect_attempts']} attempts after {r['network_disconnects']} disconnects | "
                  f"{on_path(r)} |")
        print(f"logs of each session: {', '.join(self.outage_logs)}")
        if not all("changed" in r for _, r in rows):
            raise rdp_rig.RigError("a session did not come back after the outage")

    def paint(self, kind):
        d = xdisplay.Display(self.rig.vnc_display)
        try:
            d.paint_desktop(self.pictures[kind])
        finally:
            d.close()

    def summary(self, rows):
        a = self.args
        cap = a.cap_s

        def med(runs, key):
            vals = [r.get(key, float("inf")) for r in runs]
            return statistics.median(vals)

        def fmt(v):
            return f">{cap:g}" if v == float("inf") else f"{v:.2f}"

        def ratio(t, q):
            if t == float("inf") or q == float("inf"):
                return "-"
            return f"{t / q:.2f}x"

        table = {}
        for loss, kind, path, runs in rows:
            table[(loss, kind, path)] = runs
        print()
        print(f"Summary: seconds from starting xfreerdp, median of {a.repeat}; {self.width}x{self.height}, "
              f"{a.rtt_ms:g} ms RTT, {a.rate_mbit:g} Mbit/s, {a.queue_ms:g} ms queue; "
              f"ratio = direct TCP / tunnel (above 1: the tunnel is faster)")
        print("| loss | path | window | first frame | login | noise full frame |")
        print("|---|---|---|---|---|---|")
        for loss in a.loss:
            vals = {}
            for path, _ in PATHS:
                plain, noise = table[(loss, "plain", path)], table[(loss, "noise", path)]
                vals[path] = (med(plain, "window"), med(plain, "first_frame"), med(plain, "full_frame"),
                              med(noise, "full_frame"))
                print(f"| {loss:g} % | {path} | " + " | ".join(fmt(v) for v in vals[path]) + " |")
            for path, cc in PATHS:
                if cc:
                    print(f"| {loss:g} % | {path} / tunnel | " +
                          " | ".join(ratio(t, q) for t, q in zip(vals[path], vals["tunnel"])) + " |")


def link_arguments(doc):
    """The command line every bench over this set-up takes: the build's
    programs, the link and the desktop."""
    p = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    p.add_argument("bin")
    p.add_argument("--loss", default="0,2,5")
    p.add_argument("--size", default="1280x800")
    p.add_argument("--rtt-ms", type=float, default=50)
    p.add_argument("--rate-mbit", type=float, default=100)
    p.add_argument("--queue-ms", type=float, default=50)
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--keep-logs", action="store_true")
    return p


def main():
    p = link_arguments(__doc__)
    p.add_argument("--quick", action="store_true", help="one session each, 0 and 2 %% loss")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--cap-s", type=float, default=90, help="give up on a session after this long")
    p.add_argument("--outage-s", type=float, help="check the return after an outage this long instead")
    p.add_argument("--outage-paths", default="quic,tcp")
    p.add_argument("--reconnect-retries", type=int, default=30)
    p.add_argument("--settle-s", type=float, default=5, help="after the return, how long to watch the session's path")
    args = p.parse_args()
    args.outage_paths = args.outage_paths.split(",")
    if args.quick:
        args.loss, args.repeat = "0,2", 1
    args.loss = [float(v) for v in args.loss.split(",")]
    return drive(Bench, args, "run.py", rdp_rig.TOOLS, lambda b: b.run_outage() if args.outage_s else b.run())


def drive(bench_class, args, name, tools, body):
    """Checks what the bench needs, runs body(bench) between its set-up and
    its teardown, and turns a rig failure into exit status 1."""
    if os.geteuid() != 0:
        print(f"{name} needs root (ip netns, TUN devices)", file=sys.stderr)
        return 2
    missing = rdp_rig.missing_tools(tools)
    for tool in ("velorift-link-emulator", "velorift-tunnel", "velorift-client"):
        if not os.access(os.path.join(args.bin, tool), os.X_OK):
            missing.append(f"{args.bin}/{tool} (build the bench targets)")
    if missing:
        print("missing: " + ", ".join(missing), file=sys.stderr)
        return 2
    # ctest-like or interactive stops end in the cleanup below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    bench = bench_class(args)
    try:
        bench.setup()
        if getattr(args, "outage_s", None):
            args.keep_logs = True  # the figures need the logs behind them
        body(bench)
    except rdp_rig.RigError as e:
        print(f"FAILED: {e}", file=sys.stderr)
        args.keep_logs = True
        return 1
    finally:
        bench.teardown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
