#!/usr/bin/env python3
"""The tunnel relays real data across an emulated lossy link.

Two network namespaces are joined by velorift-link-emulator (two TUN devices,
a delay each way, seeded random loss, Gilbert-Elliott burst loss and a rate
limit with a drop-tail queue). The server namespace runs a TCP sink and
velorift-tunnel; the client namespace runs velorift-client, so the QUIC
handshake itself crosses the lossy link. Several sessions then move seeded
random data in both directions at once; every byte is compared on both ends.
A session opened after the transfer must still work, and the tunnel's log
must show each session starting and ending once and no abnormal line.
When a session makes no progress for a few seconds, the test prints the state
of the link emulator and of both ends' QUIC connections (SIGUSR1 to each).

usage: lossy_link_test.py EMULATOR TUNNEL CLIENT
Exits 77 (skipped) without root, /dev/net/tun or `ip netns`.

The same file also runs the two ends of the workload inside the namespaces:
  lossy_link_test.py sink PORT
  lossy_link_test.py load PORT SESSIONS UP_BYTES DOWN_BYTES SEED
"""
import ctypes
import json
import os
import random
import re
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77

# The link: 20 ms round trip, 3 % random loss each way, bursts that take
# about ten consecutive packets at full rate (about 1 % of packets; a burst
# lasts ten full-size packets' time on average, 1.5 ms at 80 Mbit/s, so a
# sender that has backed off is not held in it), 80 Mbit/s with a queue of
# one bandwidth-delay product. Seeded: random losses and the packets that
# start a burst are the same for the same packet sequence. On top of that the
# handshake always loses the client's first Initial and the second datagram
# of the server's first reply, and mid-transfer the link goes dark both ways
# for a while.
ONEWAY_MS = 10
LOSS_PCT = 3
BURST = "0.1,10,100"  # p(good->bad) % per packet, p(bad->good) % per slot, loss in bad state %
RATE_MBIT = 80
LINK_SEED = 20240611
DROP_CLIENT_TO_SERVER = "1"
DROP_SERVER_TO_CLIENT = "2"
BLACKOUT = "12000,400"  # from client->server packet 12000, 400 ms

SESSIONS = 8
SESSION_BYTES = 4 * 1024 * 1024  # each way, per session
AFTER_BYTES = 256 * 1024  # the session opened after the transfer
DATA_SEED = 4242
STALL_S = 25  # no progress on a session, either way, for this long is a stall
REPORT_S = 4  # no progress for this long: print both ends' and the link's state
PROGRESS_S = 0.5  # how often the load reports each session's progress
BUDGET_S = 80  # the whole test; ctest's timeout sits above it

ADDR_C, ADDR_S = "10.214.0.1", "10.214.0.2"
SINK_PORT = 3389
TUNNEL_PORT = 4433
CLIENT_PORT = 13389

ESTABLISHED = "[*] 新的 RDP 加速会话已建立"
ENDED = "[*] RDP 加速会话已断开"

HEADER = struct.Struct("!4sIQQQQ")  # magic, session id, up bytes, down bytes, up seed, down seed
MAGIC = b"VRLL"
# The sink's verdict on the upload, sent after the download: bytes received,
# offset of the first wrong byte (-1: none).
VERDICT = struct.Struct("!Qq")
CHUNK = 65536


def payload(seed, size):
    return random.Random(seed).randbytes(size)


def first_difference(a, b):
    n = min(len(a), len(b))
    if a[:n] == b[:n]:
        return -1 if len(a) == len(b) else n
    lo, hi = 0, n  # the first difference lies in [lo, hi)
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if a[lo:mid] != b[lo:mid]:
            hi = mid
        else:
            lo = mid
    return lo


def recv_exactly(sock, size, progress=None):
    buf = bytearray()
    while len(buf) < size:
        chunk = sock.recv(min(CHUNK, size - len(buf)))
        if not chunk:
            break
        buf.extend(chunk)
        if progress:
            progress(len(buf))
    return bytes(buf)


# ---------------------------------------------------------------- sink (server namespace)

# Upload seed -> bytes of that upload received so far. The driver watches it:
# what the load has written only shows what sits in buffers on the way.
UPLOADED = {}


class SinkHandler(socketserver.BaseRequestHandler):
    """Reads the header, then receives the upload while sending the download;
    answers with its verdict on the upload and waits for the client to close."""

    def handle(self):
        s = self.request
        s.settimeout(STALL_S)
        sent = [0]
        try:
            head = recv_exactly(s, HEADER.size)
            if len(head) != HEADER.size or head[:4] != MAGIC:
                log(f"sink: bad header ({len(head)} bytes)")
                return
            _, sid, up, down, up_seed, down_seed = HEADER.unpack(head)

            def sender():
                data = payload(down_seed, down)
                try:
                    for off in range(0, down, CHUNK):
                        s.sendall(data[off:off + CHUNK])
                        sent[0] = min(down, off + CHUNK)
                except OSError as e:
                    log(f"sink: session {sid}: send failed after {sent[0]} of {down} bytes: {e}")

            t = threading.Thread(target=sender)
            t.start()
            got = b""
            try:
                got = recv_exactly(s, up, lambda n: UPLOADED.__setitem__(up_seed, n))
            except OSError as e:
                log(f"sink: session {sid}: receive failed: {e}")
            t.join()
            diff = first_difference(got, payload(up_seed, up))
            s.sendall(VERDICT.pack(len(got), diff))
            verdict = "intact" if diff == -1 else f"wrong or missing from byte {diff}"
            log(f"sink: session {sid}: received {len(got)}/{up} ({verdict}), sent {sent[0]}/{down}")
            # The client closes once it has everything; the session ends then.
            while s.recv(CHUNK):
                pass
        except OSError as e:
            log(f"sink: error: {e}")


class SinkServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


LOG_LOCK = threading.Lock()


def log(line):
    # Whole lines only: print() writes the text and its newline separately,
    # so the sink's threads would splice their lines together.
    with LOG_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def report_uploads():
    last = {}
    while True:
        time.sleep(PROGRESS_S)
        now = dict(UPLOADED)
        if now != last:
            log("progress " + json.dumps(now))
            last = now


def run_sink(port):
    srv = SinkServer(("127.0.0.1", port), SinkHandler)
    threading.Thread(target=report_uploads, daemon=True).start()
    log("serving")
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    srv.serve_forever()


# ---------------------------------------------------------------- load (client namespace)


def one_session(port, sid, up, down, seed, result):
    up_seed, down_seed = seed * 1000 + 2 * sid, seed * 1000 + 2 * sid + 1
    r = {"id": sid, "sent": 0, "received": 0, "ok": False, "error": ""}
    result[sid] = r
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=STALL_S)
    except OSError as e:
        r["error"] = f"connect: {e}"
        return
    # The driver judges stalls from both directions (the sink's count of the
    # upload and this side's download): while the download is done and the
    # verdict waits on a slow upload, this socket sees nothing, yet the
    # session moves. Its own limit is only the test's budget.
    s.settimeout(BUDGET_S)
    up_data = payload(up_seed, up)

    def sender():
        try:
            s.sendall(HEADER.pack(MAGIC, sid, up, down, up_seed, down_seed))
            for off in range(0, up, CHUNK):
                s.sendall(up_data[off:off + CHUNK])
                r["sent"] = min(up, off + CHUNK)
        except OSError as e:
            r["send_error"] = f"after {r['sent']} of {up} bytes: {e}"

    t = threading.Thread(target=sender)
    t.start()
    got = bytearray()
    try:
        while len(got) < down + VERDICT.size:
            chunk = s.recv(CHUNK)
            if not chunk:
                break
            got.extend(chunk)
            r["received"] = len(got)
    except OSError as e:
        r["error"] = f"receive stalled after {len(got)} of {down} bytes: {e}"
    t.join(STALL_S)
    s.close()
    r["seconds"] = round(time.monotonic() - start, 2)
    if r["error"]:
        return
    if "send_error" in r:
        r["error"] = "client->server send failed " + r["send_error"]
        return
    if len(got) < down + VERDICT.size:
        r["error"] = f"server->client stream ended after {len(got)} of {down + VERDICT.size} bytes"
        return
    diff = first_difference(bytes(got[:down]), payload(down_seed, down))
    if diff != -1:
        r["error"] = f"server->client data wrong from byte {diff}"
        return
    recvd, wrong = VERDICT.unpack(bytes(got[down:]))
    if recvd != up or wrong != -1:
        r["error"] = f"client->server: sink received {recvd} of {up} bytes, wrong or missing from byte {wrong}"
        return
    r["ok"] = True


def run_load(port, sessions, up, down, seed):
    result = {}
    threads = [threading.Thread(target=one_session, args=(port, i, up, down, seed, result)) for i in range(sessions)]
    for t in threads:
        t.start()
    while True:
        alive = [t for t in threads if t.is_alive()]
        if not alive:
            break
        # The driver watches these for stalls: per session, bytes sent and received.
        progress = {sid: [r["sent"], r["received"]] for sid, r in list(result.items()) if "seconds" not in r}
        print("progress " + json.dumps(progress), flush=True)
        alive[0].join(PROGRESS_S)
    for t in threads:
        t.join()
    for i in range(sessions):
        print(json.dumps(result[i]), flush=True)
    return 0 if all(result[i]["ok"] for i in range(sessions)) else 1


# ---------------------------------------------------------------- driver


class Failure(Exception):
    pass


def die_with_parent():
    # Every helper goes down with the driver, even when ctest kills it hard.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def ip(*args, check=True):
    r = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20)
    if check and r.returncode != 0:
        raise Failure(f"ip {' '.join(args)}: {r.stderr.strip()}")
    return r


def skip_reason():
    if os.geteuid() != 0:
        return "needs root (network namespaces, TUN devices)"
    try:
        os.close(os.open("/dev/net/tun", os.O_RDWR))
    except OSError as e:
        return f"/dev/net/tun unavailable: {e}"
    if shutil.which("ip") is None:
        return "the ip command (iproute2) is not installed"
    try:
        r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=10)
    except OSError as e:
        return f"ip netns unavailable: {e}"
    if r.returncode != 0:
        return f"ip netns unavailable: {r.stderr.strip()}"
    return None


def remove_stale_namespaces():
    """Namespaces of earlier runs whose driver was killed before cleaning up."""
    for name in ip("netns", "list", check=False).stdout.split():
        m = re.fullmatch(r"vrll-[cs]-(\d+)", name)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            ip("netns", "del", name, check=False)


def start_guardian(namespaces):
    """A detached watcher that removes the namespaces once this process is
    gone, whatever ended it (ctest's timeout kills without warning)."""
    pid = os.getpid()
    script = f"while kill -0 {pid} 2>/dev/null; do sleep 0.5; done; " + "; ".join(
        f"ip netns del {ns} 2>/dev/null" for ns in namespaces)
    if os.fork() == 0:
        try:
            os.setsid()
            if os.fork() == 0:
                devnull = os.open(os.devnull, os.O_RDWR)
                for fd in (0, 1, 2):
                    os.dup2(devnull, fd)
                os.execvp("sh", ["sh", "-c", script])
        finally:
            os._exit(0)
    os.wait()


class Run:
    def __init__(self, emulator, tunnel, client):
        self.emulator, self.tunnel, self.client = emulator, tunnel, client
        tag = os.getpid()
        self.ns_c, self.ns_s = f"vrll-c-{tag}", f"vrll-s-{tag}"
        self.tun_c, self.tun_s = f"vll{tag}c", f"vll{tag}s"
        self.work = tempfile.mkdtemp(prefix="velorift-lossy-link-")
        self.procs = {}  # name -> Popen
        self.namespaces = []
        self.deadline = time.monotonic() + BUDGET_S
        self.env = dict(os.environ, VELORIFT_KEY="lossy%016x" % random.getrandbits(64))

    def left(self):
        return max(1.0, self.deadline - time.monotonic())

    def logfile(self, name):
        return os.path.join(self.work, name + ".log")

    def read_log(self, name):
        try:
            with open(self.logfile(name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def spawn(self, name, ns, argv):
        out = open(self.logfile(name), "w")
        cmd = ["ip", "netns", "exec", ns, *argv] if ns else argv
        self.procs[name] = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                            env=self.env, preexec_fn=die_with_parent)
        out.close()

    def wait_for(self, name, text, seconds):
        end = time.monotonic() + min(seconds, self.left())
        while time.monotonic() < end:
            if text in self.read_log(name):
                return
            if self.procs[name].poll() is not None:
                raise Failure(f"{name} exited with status {self.procs[name].returncode} before '{text}'")
            time.sleep(0.05)
        raise Failure(f"{name}: no '{text}' within {seconds} s")

    def stop(self, name):
        p = self.procs.get(name)
        if p is None or p.poll() is not None:
            return
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)

    def setup(self):
        remove_stale_namespaces()
        start_guardian([self.ns_c, self.ns_s])
        for ns in (self.ns_c, self.ns_s):
            ip("netns", "add", ns)
            self.namespaces.append(ns)
            ip("-n", ns, "link", "set", "lo", "up")
            # Keep IPv6 router solicitations and MLD reports off the link.
            subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                            "net.ipv6.conf.default.disable_ipv6=1"], capture_output=True, timeout=10)
        self.spawn("emulator", None, [
            self.emulator, "--tun-a", self.tun_c, "--tun-b", self.tun_s,
            "--netns-a", f"/var/run/netns/{self.ns_c}", "--netns-b", f"/var/run/netns/{self.ns_s}",
            "--delay-ms", str(ONEWAY_MS), "--loss", str(LOSS_PCT), "--burst", BURST,
            "--rate-mbit", str(RATE_MBIT), "--seed", str(LINK_SEED), "--max-seconds", str(BUDGET_S + 30),
            "--drop-ab", DROP_CLIENT_TO_SERVER, "--drop-ba", DROP_SERVER_TO_CLIENT, "--blackout", BLACKOUT])
        self.wait_for("emulator", "ready", 10)
        ip("-n", self.ns_c, "addr", "add", ADDR_C, "peer", ADDR_S, "dev", self.tun_c)
        ip("-n", self.ns_s, "addr", "add", ADDR_S, "peer", ADDR_C, "dev", self.tun_s)
        ip("-n", self.ns_c, "link", "set", self.tun_c, "up")
        ip("-n", self.ns_s, "link", "set", self.tun_s, "up")

        me = os.path.abspath(__file__)
        self.spawn("sink", self.ns_s, [sys.executable, me, "sink", str(SINK_PORT)])
        self.wait_for("sink", "serving", 10)
        self.spawn("tunnel", self.ns_s, [self.tunnel, "--port", str(TUNNEL_PORT), "--target-port", str(SINK_PORT)])
        self.wait_for("tunnel", "[+]", 10)
        # Connect() completes the first handshake across the lossy link.
        self.spawn("client", self.ns_c, [self.client, "--server", f"{ADDR_S}:{TUNNEL_PORT}",
                                         "--listen", f"127.0.0.1:{CLIENT_PORT}"])
        started = time.monotonic()
        self.wait_for("client", "listening on", 20)
        print(f"handshake across the link: {time.monotonic() - started:.1f} s", flush=True)

    def report_state(self, why, show=True):
        """Asks the emulator, the tunnel and the client for their state
        (SIGUSR1) and prints what each one wrote in answer; returns the
        names of those that did not answer."""
        names = [n for n in ("emulator", "tunnel", "client") if n in self.procs and self.procs[n].poll() is None]
        before = {n: len(self.read_log(n)) for n in names}
        for n in names:
            os.kill(self.procs[n].pid, signal.SIGUSR1)
        # Each answer is written at once; the ends' engines answer between events.
        last = {"emulator": "state b->a: burst", "tunnel": "[state]", "client": "[state]"}
        end = time.monotonic() + 3
        while time.monotonic() < end and not all(last[n] in self.read_log(n)[before[n]:] for n in names):
            time.sleep(0.05)
        silent = [n for n in names if last[n] not in self.read_log(n)[before[n]:]]
        if show:
            print(f"---- state of the link and both ends: {why}", flush=True)
            for n in names:
                lines = [line for line in self.read_log(n)[before[n]:].splitlines() if line.startswith(
                    ("state ", "[state]", "  stream", "server connection", "client connection"))]
                print(f"{n}:\n  " + ("\n  ".join(lines) if lines else "(no answer within 3 s)"), flush=True)
        return silent

    def check_state_reports(self):
        # A stall can only be explained if all three answer, and go on.
        silent = self.report_state("check", show=False)
        gone = [n for n in ("emulator", "tunnel", "client") if self.procs[n].poll() is not None]
        if silent or gone:
            raise Failure(f"state report: no answer from {silent or 'none'}; exited: {gone or 'none'}")

    def uploaded(self):
        """The sink's latest count of upload bytes received, by upload seed."""
        # The last whole line: the sink may be writing the next one.
        lines = self.read_log("sink").split("\n")[:-1]
        latest = next((line for line in reversed(lines) if line.startswith("progress ")), None)
        return json.loads(latest[len("progress "):]) if latest else {}

    def load(self, label, sessions, size, seed):
        me = os.path.abspath(__file__)
        argv = ["ip", "netns", "exec", self.ns_c, sys.executable, me, "load", str(CLIENT_PORT), str(sessions),
                str(size), str(size), str(seed)]
        start = time.monotonic()
        with tempfile.TemporaryFile("w+") as err:
            p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err, text=True, preexec_fn=die_with_parent)
            lines = []
            reader = threading.Thread(target=lambda: lines.extend(p.stdout), daemon=True)
            reader.start()
            # Session id -> (bytes the sink has received, bytes the load has
            # received, when either last changed).
            seen, reported = {}, 0.0
            while p.poll() is None:
                now = time.monotonic()
                if now >= self.deadline:
                    p.kill()
                    p.wait()
                    raise Failure(f"{label}: not finished within the test's time budget")
                latest = next((line for line in reversed(lines) if line.startswith("progress ")), None)
                if latest:
                    unfinished = json.loads(latest[len("progress "):])
                    uploaded = self.uploaded()
                    for sid, (_, received) in unfinished.items():
                        up = uploaded.get(str(seed * 1000 + 2 * int(sid)), 0)
                        if seen.get(sid, (None, None))[:2] != (up, received):
                            seen[sid] = (up, received, now)
                    stalled = sorted((sid for sid in unfinished if now - seen[sid][2] >= REPORT_S), key=int)
                    dead = [sid for sid in stalled if now - seen[sid][2] >= STALL_S]
                    if dead:
                        detail = ", ".join(f"{sid} (up {seen[sid][0]}, down {seen[sid][1]} of {size} B)"
                                           for sid in dead)
                        self.report_state(f"{label} at {now - start:.1f} s: stalled for {STALL_S} s on session {detail}")
                        p.kill()
                        p.wait()
                        raise Failure(f"{label}: no progress either way for {STALL_S} s on session {detail}")
                    # One report per stall, another if it goes on for long.
                    if stalled and now - reported >= 3 * REPORT_S:
                        reported = now
                        detail = ", ".join(f"{sid} (up {seen[sid][0]}, down {seen[sid][1]} of {size} B)"
                                           for sid in stalled)
                        self.report_state(f"{label} at {now - start:.1f} s: no progress for {REPORT_S} s or more "
                                          f"on session {detail}")
                time.sleep(0.1)
            reader.join(5)
            err.seek(0)
            stderr = err.read()
        seconds = time.monotonic() - start
        results = [json.loads(line) for line in lines if line.startswith("{")]
        bad = [x for x in results if not x["ok"]]
        if p.returncode != 0 or bad or len(results) != sessions:
            text = "\n".join(f"  session {x['id']}: {x['error']} (sent {x['sent']}, received {x['received']})"
                             for x in bad)
            raise Failure(f"{label}: {len(bad)} of {sessions} sessions failed\n{text}\n{stderr}")
        mbit = sessions * size * 8 / seconds / 1e6
        print(f"{label}: {sessions} sessions x {size} B each way in {seconds:.1f} s "
              f"({mbit:.1f} Mbit/s each way)", flush=True)

    def check_tunnel_log(self, sessions):
        # A session ends on the engine thread shortly after the client closes.
        end = time.monotonic() + min(15, self.left())
        while True:
            text = self.read_log("tunnel")
            started, ended = text.count(ESTABLISHED), text.count(ENDED)
            if started == sessions and ended == sessions or time.monotonic() > end:
                break
            time.sleep(0.1)
        abnormal = [line for line in text.splitlines() if "[!]" in line or "[X]" in line]
        if started != sessions or ended != sessions or abnormal:
            raise Failure(f"tunnel log: {started} sessions established and {ended} ended (expected {sessions} "
                          f"each); abnormal lines: {abnormal or 'none'}")
        client_log = self.read_log("client")
        handshakes = client_log.count("server certificate SHA-256")
        if handshakes != 1 or "connection to server lost" in client_log:
            raise Failure(f"the client's QUIC connection did not survive the run ({handshakes} handshakes)")

    def link_counters(self):
        return [line for line in self.read_log("emulator").splitlines() if line.startswith(("a->b", "b->a"))]

    def check_link_dropped(self):
        counters = self.link_counters()
        drops = {"random": 0, "burst": 0, "forced": 0}
        for line in counters:
            for kind in drops:
                m = re.search(rf"{kind} (\d+)", line)
                drops[kind] += int(m.group(1)) if m else 0
        print("link (a = client, b = server):\n  " + "\n  ".join(counters), flush=True)
        if len(counters) != 2 or 0 in drops.values():
            raise Failure("the emulated link dropped nothing: the run proves nothing about loss")

    def cleanup(self):
        for name in ("client", "tunnel", "sink", "emulator"):
            self.stop(name)
        for ns in self.namespaces:
            ip("netns", "del", ns, check=False)

    def dump(self):
        for name in ("emulator", "tunnel", "client", "sink"):
            text = [line for line in self.read_log(name).splitlines() if not line.startswith("progress ")]
            print(f"---- {name} log (last 40 lines)", file=sys.stderr)
            print("\n".join(text[-40:]), file=sys.stderr)


def drive(emulator, tunnel, client):
    reason = skip_reason()
    if reason:
        print(f"skipped: {reason}")
        return SKIP
    for path in (emulator, tunnel, client):
        if not os.access(path, os.X_OK):
            print(f"missing {path}", file=sys.stderr)
            return 1
    # ctest's timeout and Ctrl-C: leave through the cleanup below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    run = Run(emulator, tunnel, client)
    print(f"link: {2 * ONEWAY_MS} ms RTT, {LOSS_PCT} % loss each way, bursts {BURST}, {RATE_MBIT} Mbit/s, "
          f"seed {LINK_SEED}; handshake drops {DROP_CLIENT_TO_SERVER}/{DROP_SERVER_TO_CLIENT}, blackout {BLACKOUT}",
          flush=True)
    failed = True
    try:
        run.setup()
        run.load("transfer", SESSIONS, SESSION_BYTES, DATA_SEED)
        run.load("after the transfer", 1, AFTER_BYTES, DATA_SEED + 1)
        run.check_state_reports()
        run.check_tunnel_log(SESSIONS + 1)
        failed = False
    except Failure as e:
        run.report_state("at the failure")
        print(f"FAILED: {e}", file=sys.stderr)
    finally:
        run.cleanup()  # the emulator prints its counters as it stops
        try:
            run.check_link_dropped()
        except Failure as e:
            if not failed:
                print(f"FAILED: {e}", file=sys.stderr)
                failed = True
        if failed:
            run.dump()
            print(f"logs kept in {run.work}", file=sys.stderr)
        else:
            shutil.rmtree(run.work, ignore_errors=True)
    return 1 if failed else 0


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "sink":
        run_sink(int(sys.argv[2]))
        return 0
    if len(sys.argv) == 7 and sys.argv[1] == "load":
        _, _, port, sessions, up, down, seed = sys.argv
        return run_load(int(port), int(sessions), int(up), int(down), int(seed))
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    return drive(*sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
