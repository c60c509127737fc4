#!/usr/bin/env python3
"""Soak: many Remote Desktop-like sessions through velorift-client -> the real
velorift-server -> a local stand-in service (velorift-rdp-load serve), for
--minutes, while an operator stops/starts the tunnel and changes its port
through the control API.

Each session is one TCP connection through the client carrying a random mix:
interactive request/answer (64 B request, 64 B - 4 KiB answer), bursts of
screen updates (tens to hundreds of KiB), an occasional large transfer (2-8 MB
down, or up and echoed back: a file copy) and idle periods. Every byte that
comes back is compared with what the stand-in sends (its pattern, or the
session's own bytes for an upload), so a corrupted, reordered or foreign byte
is caught at its offset.

A session that ends early while an operator action was under way (Stop/Start,
the port change with the client's restart) is counted as cut; one that ends
early at any other time is lost. Lost or corrupted sessions, a tunnel that
still counts streams at the end, or a server holding more descriptors or
threads at the end than at the start fail the run (exit status 1).

usage: bench/soak/soak.py BIN_DIR [--minutes 30] [--sessions 50]
       [--event-every S] [--stopped-s 5] [--seed 1] [--keep-logs]
Operator actions come every 180 s (a quarter of the run when shorter),
alternately a Stop/Start and a port change.
BIN_DIR holds velorift-server, velorift-client and velorift-rdp-load.
"""
import argparse
import os
import random
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from e2e_rig import Rig, free_port, free_tunnel_port, open_files, resources  # noqa: E402

# velorift-rdp-load's pattern: kPatternBytes of xorshift32 output (top byte of
# each step, seed 0x9E3779B9), repeated.
PATTERN_BYTES = 1000003
REQ_BYTES = 64
GRACE_S = 5  # after an operator action ends, sessions still failing are its doing


def make_pattern():
    out = bytearray(PATTERN_BYTES)
    x = 0x9E3779B9
    for i in range(PATTERN_BYTES):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out) * 2  # any slice of up to PATTERN_BYTES is one cut of this


PATTERN = make_pattern()


def pattern(offset, n):
    parts = []
    at = offset % PATTERN_BYTES
    while n > 0:
        take = min(n, PATTERN_BYTES)
        parts.append(PATTERN[at:at + take])
        at = (at + take) % PATTERN_BYTES
        n -= take
    return b"".join(parts)


def command(op, arg):
    return struct.pack("<c7xQ", op.encode(), arg)


class Cut(Exception):
    """The connection ended (or stalled) before the session was over."""


class Corrupt(Exception):
    """A byte came back that is not the one sent."""


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.complete = self.cut = self.lost = self.corrupt = 0
        self.bytes_checked = 0
        self.rtts_ms = []
        self.problems = []  # what a lost or corrupted session saw

    def add_bytes(self, n):
        with self.lock:
            self.bytes_checked += n


class Events:
    """Operator actions as (kind, start, end); end is None while one is under way."""

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def begin(self, kind):
        with self.lock:
            self.items.append([kind, time.monotonic(), None])
            return self.items[-1]

    def end(self, item):
        with self.lock:
            item[2] = time.monotonic()

    def overlaps(self, t0, t1):
        """Whether an operator action (with its grace) overlaps [t0, t1]."""
        with self.lock:
            return any(start <= t1 and (end is None or end + GRACE_S >= t0) for _, start, end in self.items)


class Session:
    """One connection through the client with its random mix of traffic."""

    def __init__(self, listen_port, rng, stats, stop_at):
        self.port = listen_port
        self.rng = rng
        self.stats = stats
        self.stop_at = stop_at
        self.sock = None
        self.offset = rng.randrange(PATTERN_BYTES)  # where this connection's pattern starts

    def run(self):
        try:
            self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        except OSError as e:
            raise Cut(f"connect: {e}")
        self.sock.settimeout(60)  # a stall this long is a fault, not a slow machine
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            self.send(command("M", self.offset))
            ends = time.monotonic() + self.rng.uniform(20, 90)
            while time.monotonic() < min(ends, self.stop_at):
                self.step()
        finally:
            self.sock.close()

    def step(self):
        r = self.rng.random()
        if r < 0.60:
            for _ in range(self.rng.randint(1, 10)):
                self.interactive(int(2 ** self.rng.uniform(6, 12)))
                time.sleep(self.rng.uniform(0.02, 0.2))
        elif r < 0.85:
            for _ in range(self.rng.randint(1, 5)):
                self.download(self.rng.randint(50, 600) * 1024)
        elif r < 0.97:
            time.sleep(max(0, min(self.rng.uniform(2, 20), self.stop_at - time.monotonic())))
        elif self.rng.random() < 0.5:
            self.download(self.rng.randint(2, 8) * 1024 * 1024)
        else:
            self.upload(self.rng.randint(2, 8) * 1024 * 1024)

    def interactive(self, answer):
        answer = max(answer, REQ_BYTES)
        req = self.rng.randbytes(REQ_BYTES)
        t0 = time.monotonic()
        self.send(command("E", answer) + req)
        self.expect(req, answer=True)
        self.expect_pattern(answer - REQ_BYTES)
        rtt = (time.monotonic() - t0) * 1e3
        with self.stats.lock:
            self.stats.rtts_ms.append(rtt)

    def download(self, n):
        self.send(command("B", n))
        self.expect_pattern(n)

    def upload(self, n):
        """Sent in 64 KiB pieces, each read back before the next goes (no deadlock on full windows)."""
        self.send(command("C", n))
        while n > 0:
            piece = self.rng.randbytes(min(n, 65536))
            self.send(piece)
            self.expect(piece)
            n -= len(piece)

    def expect_pattern(self, n):
        while n > 0:
            take = min(n, 262144)
            self.expect(pattern(self.offset, take))
            self.offset += take
            n -= take

    def expect(self, want, answer=False):
        got = 0
        view = memoryview(want)
        while got < len(want):
            try:
                chunk = self.sock.recv(min(len(want) - got, 262144))
            except OSError as e:
                raise Cut(f"recv after {got}/{len(want)} bytes: {e}")
            if not chunk:
                raise Cut(f"end of stream after {got}/{len(want)} bytes")
            if chunk != view[got:got + len(chunk)]:
                at = next(i for i in range(len(chunk)) if chunk[i] != want[got + i])
                raise Corrupt(f"byte {got + at} of a {len(want)}-byte "
                              f"{'answer head' if answer else 'read'} differs")
            got += len(chunk)
            self.stats.add_bytes(len(chunk))

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise Cut(f"send: {e}")


class Soak:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.abspath(args.bin)
        self.work = tempfile.mkdtemp(prefix="velorift-soak-")
        self.key = "node_" + os.urandom(8).hex()
        self.rig = Rig(self.bin, self.work, self.key)
        self.stats = Stats()
        self.events = Events()
        self.samples = []  # (seconds into the run, resources of the server)
        self.procs = []
        self.client = None
        self.listen_port = free_port(socket.SOCK_STREAM)
        self.udp_port = free_tunnel_port()

    def run(self):
        a = self.args
        standin_port = free_port(socket.SOCK_STREAM)
        standin = subprocess.Popen([os.path.join(self.bin, "velorift-rdp-load"), "serve", "--listen",
                                    f"127.0.0.1:{standin_port}"], stdout=subprocess.PIPE, text=True)
        self.procs.append(standin)
        if standin.stdout.readline().strip() != "serving":
            raise SystemExit("velorift-rdp-load did not start")
        server = self.rig.start_server(self.udp_port, standin_port, time.monotonic() + 30)
        self.procs.append(server)
        if not self.rig.api("/api/status", "GET")["running"]:
            raise SystemExit("the tunnel is not running after -autostart")
        self.client = self.rig.start_client(self.udp_port, self.listen_port, time.monotonic() + 30)
        self.t0 = time.monotonic()
        start_res = resources(server.pid)
        start_files = open_files(server.pid)
        log_start = self.log_bytes()
        print(f"server pid {server.pid}: {fmt_res(start_res)}; {a.sessions} sessions for {a.minutes:g} min, "
              f"an operator action every {a.event_every:g} s", flush=True)

        self.stop_at = self.t0 + a.minutes * 60
        done = threading.Event()
        workers = [threading.Thread(target=self.worker, args=(i,)) for i in range(a.sessions)]
        for w in workers:
            w.start()
        sampler = threading.Thread(target=self.sample, args=(server.pid, done))
        sampler.start()
        failures = []
        try:
            self.operate(failures)
        finally:
            for w in workers:
                w.join()
            time.sleep(5)  # let the server let go of what the last sessions held
            done.set()
            sampler.join()
        end_res = resources(server.pid)
        end_files = open_files(server.pid)
        if end_files != start_files:
            print("server descriptors at the start:\n  " + "\n  ".join(start_files))
            print("server descriptors at the end:\n  " + "\n  ".join(end_files))
        status = self.rig.api("/api/status", "GET")
        log_end = self.log_bytes()
        self.finish(server, failures)
        self.report(start_res, end_res, start_files, end_files, status, log_start, log_end, failures)
        return 1 if failures else 0

    def worker(self, index):
        rng = random.Random(self.args.seed * 1000 + index)
        time.sleep(rng.uniform(0, 5))  # sessions start spread out, as users arrive
        while time.monotonic() < self.stop_at:
            s = Session(self.listen_port, rng, self.stats, self.stop_at)
            t_start = time.monotonic()
            try:
                s.run()
                with self.stats.lock:
                    self.stats.complete += 1
            except Cut as e:
                t_end = time.monotonic()
                with self.stats.lock:
                    if self.events.overlaps(t_start, t_end):
                        self.stats.cut += 1
                    else:
                        self.stats.lost += 1
                        self.stats.problems.append(f"lost at {t_end - self.t0:.1f} s "
                                                   f"(began at {t_start - self.t0:.1f} s): {e}")
                time.sleep(0.2)
            except Corrupt as e:
                with self.stats.lock:
                    self.stats.corrupt += 1
                    self.stats.problems.append(f"corrupt at {time.monotonic() - self.t0:.1f} s: {e}")

    def operate(self, failures):
        """Every --event-every seconds: a Stop then Start, or a port change with the client restarted."""
        n = 0
        last_progress = time.monotonic()
        next_event = self.t0 + self.args.event_every
        while time.monotonic() < self.stop_at:
            time.sleep(1)
            now = time.monotonic()
            if now - last_progress >= 30:
                last_progress = now
                self.progress()
            if now < next_event or now > self.stop_at - 20:
                continue
            next_event += self.args.event_every
            n += 1
            try:
                if n % 2 == 1:
                    self.stop_start()
                else:
                    self.change_port()
            except (AssertionError, OSError) as e:
                failures.append(f"operator action {n}: {e}")
                return

    def stop_start(self):
        ev = self.events.begin("stop/start")
        r = self.rig.api("/api/toggle")
        assert r["running"] is False, f"toggle did not stop: {r}"
        time.sleep(self.args.stopped_s)
        r = self.rig.api("/api/toggle")
        assert r["running"] is True, f"toggle did not start: {r}"
        self.events.end(ev)
        print(f"[{self.elapsed()}] Stop, {self.args.stopped_s:g} s stopped, Start", flush=True)

    def change_port(self):
        """What an operator does: change the port on the page, then restart the client for the new one."""
        ev = self.events.begin("set_port")
        new_port = free_tunnel_port()
        r = self.rig.api("/api/set_port", body={"port": new_port})
        assert r.get("code") == 0 and r.get("restarted") is True, f"set_port {new_port}: {r}"
        self.stop_client()
        self.udp_port = new_port
        self.client = self.rig.start_client(new_port, self.listen_port, time.monotonic() + 30)
        self.events.end(ev)
        print(f"[{self.elapsed()}] tunnel port -> UDP {new_port}, client restarted", flush=True)

    def stop_client(self):
        self.client.send_signal(signal.SIGINT)
        try:
            rc = self.client.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.client.kill()
            self.client.wait()
            rc = "killed after 15 s"
        assert rc == 0, f"client exit status {rc}"

    def sample(self, pid, done):
        while not done.wait(2):
            try:
                self.samples.append((time.monotonic() - self.t0, resources(pid)))
            except OSError:
                return

    def progress(self):
        s = self.stats
        res = self.samples[-1][1] if self.samples else {}
        print(f"[{self.elapsed()}] complete {s.complete} cut {s.cut} lost {s.lost} corrupt {s.corrupt}, "
              f"{s.bytes_checked / 1e6:.0f} MB checked; server {fmt_res(res)}", flush=True)

    def log_bytes(self):
        return sum(os.path.getsize(os.path.join(self.work, f)) for f in ("server.log", "server.log.1")
                   if os.path.exists(os.path.join(self.work, f)))

    def finish(self, server, failures):
        try:
            self.stop_client()
        except AssertionError as e:
            failures.append(str(e))
        self.rig.api("/api/exit")
        try:
            rc = server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            rc = "still running 15 s after /api/exit"
        if rc != 0:
            failures.append(f"server exit status {rc}")
        for name, text in self.rig.sanitizer_reports():
            failures.append(f"sanitizer report from the {name}:\n{text[-4000:]}")

    def report(self, start_res, end_res, start_files, end_files, status, log_start, log_end, failures):
        s = self.stats
        peak = {k: max(r[k] for _, r in self.samples + [(0, start_res), (0, end_res)]) for k in start_res}
        rtts = sorted(s.rtts_ms)
        sessions = s.complete + s.cut + s.lost + s.corrupt
        print("\n== soak summary")
        print(f"run               {self.args.minutes:g} min, {self.args.sessions} concurrent sessions, "
              f"{len(self.events.items)} operator actions "
              f"({', '.join(k for k, _, _ in self.events.items) or 'none'})")
        print(f"sessions          {sessions} run: {s.complete} complete, {s.cut} cut by an operator action, "
              f"{s.lost} lost, {s.corrupt} corrupted")
        print(f"bytes checked     {s.bytes_checked:,} ({s.bytes_checked / 1e9:.2f} GB)")
        if rtts:
            print(f"interactive RTT   n={len(rtts)} p50 {percentile(rtts, 50):.2f} ms, "
                  f"p99 {percentile(rtts, 99):.2f} ms, max {rtts[-1]:.1f} ms, mean {statistics.mean(rtts):.2f} ms")
        print(f"server RSS        start {start_res['rss_kib'] / 1024:.1f} MiB, peak {peak['rss_kib'] / 1024:.1f} MiB, "
              f"end {end_res['rss_kib'] / 1024:.1f} MiB")
        print(f"server threads    start {start_res['threads']}, peak {peak['threads']}, end {end_res['threads']}")
        print(f"server fds        start {start_res['fds']}, peak {peak['fds']}, end {end_res['fds']}")
        print(f"server.log        {log_start:,} -> {log_end:,} bytes (+{log_end - log_start:,})")
        print(f"active_streams    {status['active_streams']} at the end")
        for p in s.problems[:20]:
            print(f"  {p}")
        if s.lost or s.corrupt:
            failures.append(f"{s.lost} sessions lost, {s.corrupt} corrupted")
        if status["active_streams"] != 0:
            failures.append(f"the tunnel still counts {status['active_streams']} streams after every session ended")
        if end_res["threads"] > start_res["threads"]:
            failures.append("the server runs more threads at the end than at the start")
        # A stopped run's engine (its io_context: eventfd, epoll, timerfd) is
        # let go at a later Start, so one such set may still be held here.
        grown = {k: kinds(end_files)[k] - kinds(start_files)[k] for k in ("anon", "other")}
        if grown["other"] > 0 or grown["anon"] > 3:
            failures.append(f"the server holds more descriptors at the end than at the start: {grown}")
        if s.complete == 0:
            failures.append("no session completed")
        print("FAILED:\n  " + "\n  ".join(failures) if failures else "soak: ok")

    def elapsed(self):
        t = time.monotonic() - self.t0
        return f"{int(t // 60):02d}:{int(t % 60):02d}"

    def cleanup(self):
        for p in self.procs + ([self.client] if self.client else []):
            if p.poll() is None:
                p.kill()
                p.wait()
        if self.args.keep_logs:
            print(f"logs kept in {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def percentile(sorted_values, p):
    """Nearest rank, as velorift-rdp-load reports it."""
    rank = max(1, -(-len(sorted_values) * p // 100))
    return sorted_values[min(len(sorted_values), int(rank)) - 1]


def kinds(files):
    """How many descriptors are anonymous inodes (event loops) and how many anything else."""
    anon = sum(1 for f in files if "anon_inode:" in f)
    return {"anon": anon, "other": len(files) - anon}


def fmt_res(r):
    if not r:
        return "-"
    return f"RSS {r['rss_kib'] / 1024:.1f} MiB, {r['threads']} threads, {r['fds']} fds"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("bin", help="build/bin")
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--sessions", type=int, default=50)
    p.add_argument("--event-every", type=float, default=None,
                   help="seconds between operator actions (180, or a quarter of a shorter run)")
    p.add_argument("--stopped-s", type=float, default=5, help="how long a Stop lasts before the Start")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--keep-logs", action="store_true")
    args = p.parse_args()
    if args.event_every is None:
        args.event_every = min(180, args.minutes * 60 / 4)
    if args.minutes <= 0 or args.sessions < 1 or args.event_every <= 0 or args.stopped_s < 0:
        p.error("--minutes, --sessions and --event-every must be positive, --stopped-s not negative")
    soak = Soak(args)
    try:
        return soak.run()
    finally:
        soak.cleanup()


if __name__ == "__main__":
    sys.exit(main())
