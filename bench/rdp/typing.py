#!/usr/bin/env python3
"""Keystroke to screen through real Remote Desktop, as a user feels it: the
tunnel against direct TCP on an emulated lossy path.

The set-up of bench/rdp/run.py (two network namespaces joined by
velorift-link-emulator; Xvnc + xrdp + velorift-tunnel on the server side,
Xvfb + velorift-client + xfreerdp on the client side), with a terminal
(xterm running cat) in the remote desktop's top-left corner. Keys are pressed
in xfreerdp's window (XTEST, as xdotool does) and each is timed until the
terminal's echo shows in that window (its pixels read back through Xlib):
key -> xfreerdp -> path -> xrdp -> terminal, echo -> xrdp -> path -> xfreerdp.
  idle  nothing else moves on the remote desktop
  busy  a second terminal fills the rest of the screen with scrolling text,
        so screen updates share the session with the echoes
Each row: --presses keys, one at a time, the next 50-150 ms after the last
echo was drawn; p50 / p95 / max in ms.

--notsent-lowat BYTES sets net.ipv4.tcp_notsent_lowat in both namespaces:
the kernel then keeps at most that much unsent data in any TCP socket's
send buffer, the Remote Desktop server's loopback socket to the tunnel
among them (Linux lets that buffer grow to tcp_wmem's maximum, 4 MB, which
the tunnel cannot bound from its side).

--busy-lines-per-s N has the busy terminal print N lines a second instead of
as fast as it can (which takes a core of its own on a small machine and
makes the figures follow the machine's load).
--paths picks the rows' paths (tcp-cubic, tcp-bbr, tunnel); --tunnel-args
passes engine switches to both ends of the tunnel ("--parity off").

usage: bench/rdp/typing.py BUILD_BIN_DIR [--quick] [--loss 0,2,5] [--presses 40]
       [--screens idle,busy] [--busy-lines-per-s N] [--paths tcp-cubic,tcp-bbr,tunnel] [--tunnel-args ARGS]
       [--size 1280x800] [--rtt-ms 50] [--rate-mbit 100]
       [--queue-ms 50] [--notsent-lowat BYTES] [--seed 7] [--keep-logs]
Needs root (ip netns, /dev/net/tun), the programs of tests/rdp and xterm.
"""
import os
import random
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run as rdp_bench  # noqa: E402  (the namespaces, link, tunnel and sessions of bench/rdp/run.py)
from run import rdp_rig  # noqa: E402

TERMINAL = (40, 3)    # the typing terminal: columns, rows, at the desktop's corner
CELL = (6, 13)        # pixels of one character cell in xterm's default font
KEYS = "abcdefghijklmnopqrstuvwxyz0123456789"
LINE = 30             # keys before an (untimed) Return starts a new line
KEY_LIMIT_S = 5       # a key without its echo by then counts as lost
BUSY = ["sh", "-c", "while :; do cat /usr/share/common-licenses/GPL-3; done"]


def busy_command(lines_per_s):
    """The busy terminal's program: as fast as xterm scrolls (which takes a
    core of its own on a small machine), or at a set number of lines a
    second, so the screen's load does not depend on what else runs."""
    if not lines_per_s:
        return BUSY
    return ["perl", "-e", "$|=1; while (1) { open(my $f, '<', '/usr/share/common-licenses/GPL-3') or die; "
            f"while (<$f>) {{ print; select(undef, undef, undef, {1 / lines_per_s:.6f}) }} }}"]


def percentile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


class TypingBench(rdp_bench.Bench):
    def region(self):
        (cols, rows), (cw, ch) = TERMINAL, CELL
        return (0, 0, cols * cw, rows * ch)

    def start_terminals(self, busy):
        cols, rows = TERMINAL
        self.rig.stop("xterm-busy")
        self.rig.stop("xterm")
        self.rig.start_terminal("xterm", cols, rows, 0, 0, ["cat"], self.in_s)
        if busy:
            top = rows * CELL[1] + 20
            self.rig.start_terminal("xterm-busy", self.width // CELL[0] - 2, (self.height - top) // CELL[1] - 1,
                                    0, top, busy_command(self.args.busy_lines_per_s), self.in_s)

    def typing_session(self, host, port):
        """One xfreerdp session with --presses timed keys; seconds per key
        (None: no echo within KEY_LIMIT_S)."""
        a = self.args
        watcher = rdp_rig.FrameWatcher(self.rig.client_display, self.pictures["plain"], self.width, self.height)
        typist = None
        times = []
        try:
            t0 = time.monotonic()
            self.rig.start_client(host, port, self.in_c)
            while "first_frame" not in watcher.times:
                if time.monotonic() - t0 > 60:
                    raise rdp_rig.RigError(f"no remote pixels within 60 s ({watcher.describe()})")
                watcher.poll(t0)
                self.rig.check_alive("xfreerdp")
                time.sleep(0.02)
            typist = rdp_rig.Typist(self.rig.client_display, watcher.window, self.region())
            typist.settle(1.0, 30)  # the whole terminal drawn
            rng = random.Random(a.seed)
            for i in range(a.presses):
                if i and i % LINE == 0:
                    typist.key("Return", KEY_LIMIT_S)
                    typist.settle(0.2)
                times.append(typist.key(KEYS[i % len(KEYS)], KEY_LIMIT_S))
                typist.settle(0.03)
                time.sleep(rng.uniform(0.05, 0.15))
        finally:
            if typist is not None:
                typist.close()
            self.end_session(watcher)
        return times

    def run(self):
        a = self.args
        if a.notsent_lowat:
            for ns in (self.in_c, self.in_s):
                rdp_bench.sh(*ns, "sysctl", "-qw", f"net.ipv4.tcp_notsent_lowat={a.notsent_lowat}")
        rows = []
        for loss in a.loss:
            print(f"== {a.rtt_ms:g} ms RTT, {a.rate_mbit:g} Mbit/s, {a.queue_ms:g} ms queue, {loss:g} % loss",
                  flush=True)
            self.start_link(loss)
            self.start_tunnel()
            for screen in a.screens:
                self.start_terminals(screen == "busy")
                for path, cc in rdp_bench.PATHS:
                    if path not in a.paths:
                        continue
                    if cc:
                        self.set_tcp_cc(cc)
                    host, port = (rdp_bench.ADDR_S, rdp_bench.RDP_PORT) if cc else ("127.0.0.1",
                                                                                   rdp_bench.CLIENT_PORT)
                    times = self.typing_session(host, port)
                    if not cc and a.keep_logs:
                        # Both ends' connection state (copies, parity) into their logs.
                        for name in ("tunnel", "client"):
                            self.rig.procs[name].send_signal(signal.SIGUSR1)
                        time.sleep(0.5)
                    rows.append((loss, screen, path, times))
                    print("  " + self.row(loss, screen, path, times), flush=True)
            self.rig.stop("xterm-busy")
            self.rig.stop("xterm")
            self.rig.stop("client")
            self.rig.stop("tunnel")
            self.rig.stop("emulator")
        print()
        print(f"Summary: ms from a key press in xfreerdp's window to its echo there, {a.presses} keys a row; "
              f"{self.width}x{self.height}, {a.rtt_ms:g} ms RTT, {a.rate_mbit:g} Mbit/s, {a.queue_ms:g} ms queue"
              + (f", tcp_notsent_lowat {a.notsent_lowat}" if a.notsent_lowat else ""))
        print("| screen | loss | path | p50 | p95 | max | no echo |")
        print("|---|---|---|---|---|---|---|")
        for loss, screen, path, times in sorted(rows, key=lambda r: (a.screens.index(r[1]), r[0])):
            print("| " + self.row(loss, screen, path, times, table=True) + " |")

    @staticmethod
    def row(loss, screen, path, times, table=False):
        # A key with no echo within the limit counts as slower than any.
        ms = [float("inf") if t is None else t * 1000 for t in times]
        missed = sum(1 for t in times if t is None)

        def fmt(v):
            return f">{KEY_LIMIT_S * 1000:.0f}" if v == float("inf") else f"{v:.0f}"

        vals = [fmt(percentile(ms, 0.5)), fmt(percentile(ms, 0.95)), fmt(max(ms))] if ms else ["-", "-", "-"]
        if table:
            return " | ".join([screen, f"{loss:g} %", path, *vals, str(missed)])
        return f"{screen:4} {loss:g} % {path:9} p50 {vals[0]} p95 {vals[1]} max {vals[2]} ms, no echo {missed}"


def main():
    p = rdp_bench.link_arguments(__doc__)
    p.add_argument("--quick", action="store_true", help="0 and 5 %% loss, 20 keys a row")
    p.add_argument("--presses", type=int, default=40)
    p.add_argument("--screens", default="idle,busy")
    p.add_argument("--notsent-lowat", type=int, default=0)
    p.add_argument("--busy-lines-per-s", type=float, default=0)
    p.add_argument("--paths", default=",".join(path for path, _ in rdp_bench.PATHS))
    p.add_argument("--tunnel-args", default="")
    args = p.parse_args()
    known = [path for path, _ in rdp_bench.PATHS]
    args.paths = args.paths.split(",")
    if any(path not in known for path in args.paths):
        p.error("--paths takes " + ", ".join(known))
    if args.quick:
        args.loss, args.presses = "0,5", 20
    args.loss = [float(v) for v in args.loss.split(",")]
    args.screens = args.screens.split(",")
    return rdp_bench.drive(TypingBench, args, "typing.py", {**rdp_rig.TOOLS, **rdp_rig.TYPING_TOOLS},
                           lambda b: b.run())


if __name__ == "__main__":
    sys.exit(main())
