#!/usr/bin/env python3
"""The TCP path when UDP is dropped, and the way back to QUIC.

    bench/tcp_path/fallback.py BUILD_BIN_DIR [--rounds N]

On loopback: velorift-tunnel on port P (UDP and TCP), a gate on port G that
relays UDP to P while open and drops every datagram while closed, and passes
TCP to P unchanged, and velorift-client aimed at G. Each round:

  the client runs on QUIC; the tunnel restarts (the client's connection is
  closed, as when its network changed) and the gate closes: from now on UDP
  is dropped. Then

  first byte   from a new local connection to the client to the first byte
               echoed back through it by the target: the client's wait for
               an answer over UDP, then the session over TLS/TCP (its TLS
               handshake with the key proof, preamble, reply byte, relay)
  tcp session  a further session while on the TCP path: connect to echo
  back to QUIC from the gate opening to the client's line that QUIC
               answers again; a session then runs over QUIC
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from e2e_rig import UdpGate, free_port, free_tunnel_port  # noqa: E402

KEY = "bench-fallback-key-0123456789"


def echo_server():
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(64)

    def serve(c):
        with c:
            while True:
                d = c.recv(65536)
                if not d:
                    return
                c.sendall(d)

    def loop():
        while True:
            c, _ = ls.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return ls.getsockname()[1]


class Lines:
    """A process's output lines with the time each arrived."""

    def __init__(self, proc):
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self.read, args=(proc.stdout,), daemon=True).start()

    def read(self, f):
        for raw in f:
            with self.cv:
                self.lines.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))
                self.cv.notify_all()

    def wait(self, text, timeout):
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for t, line in self.lines:
                    if text in line:
                        return t
                left = end - time.monotonic()
                if left <= 0:
                    raise RuntimeError("no line with %r; got %r" % (text, [l for _, l in self.lines]))
                self.cv.wait(left)


def echo_once(port, payload=b"ping", timeout=10):
    """Connects (retrying until the port listens) and returns when the echo is back."""
    end = time.monotonic() + timeout
    while True:
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            break
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.005)
    with c:
        c.sendall(payload)
        got = b""
        while len(got) < len(payload):
            d = c.recv(65536)
            if not d:
                raise RuntimeError("session ended before the echo (got %r)" % got)
            got += d
    return time.monotonic()


def start_tunnel(bin_dir, port, target, env):
    tunnel = subprocess.Popen([os.path.join(bin_dir, "velorift-tunnel"), "--port", str(port),
                               "--target-port", str(target)], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
    Lines(tunnel).wait("TLS/TCP 备用通道监听启动成功", 30)
    return tunnel


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    env = dict(os.environ, VELORIFT_KEY=KEY)
    target = echo_server()
    port = free_tunnel_port()
    tunnel = start_tunnel(args.bin, port, target, env)
    gate = UdpGate(port)
    gate_port = gate.port
    first, extra, back = [], [], []
    try:
        for r in range(args.rounds):
            gate.open = True
            listen = free_port(socket.SOCK_STREAM)
            client = subprocess.Popen([os.path.join(args.bin, "velorift-client"), "--server",
                                       "127.0.0.1:%d" % gate_port, "--listen", "127.0.0.1:%d" % listen],
                                      env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                clines = Lines(client)
                clines.wait("listening on", 30)
                echo_once(listen)  # over QUIC
                tunnel.terminate()
                tunnel.wait(10)
                clines.wait("connection to server lost", 10)
                tunnel = start_tunnel(args.bin, port, target, env)
                gate.open = False
                t0 = time.monotonic()
                first.append(echo_once(listen) - t0)
                clines.wait("seems blocked", 5)
                t2 = time.monotonic()
                extra.append(echo_once(listen) - t2)
                t3 = time.monotonic()
                gate.open = True
                t4 = clines.wait("answers again", 30)
                back.append(t4 - t3)
                echo_once(listen)  # a session over QUIC from here on
            finally:
                client.terminate()
                client.wait(10)
            print("round %d: first byte %.0f ms, tcp session %.1f ms, back to QUIC %.0f ms" %
                  (r + 1, first[-1] * 1000, extra[-1] * 1000, back[-1] * 1000), flush=True)
    finally:
        tunnel.terminate()
        tunnel.wait(10)

    def row(name, xs, unit=1000):
        print("%-40s median %7.1f ms   max %7.1f ms" % (name, statistics.median(xs) * unit, max(xs) * unit))

    row("first byte with UDP dropped", first)
    row("a further session on the TCP path", extra)
    row("back to QUIC after UDP returns", back)
    ok = max(first) <= 3.0 and max(back) <= 10.0
    print("targets (first byte <= 3 s, back to QUIC <= 10 s): %s" % ("met" if ok else "MISSED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
