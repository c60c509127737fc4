#!/usr/bin/env python3
"""TLS backend interop on loopback: velorift-client of one build against
velorift-tunnel of another (GnuTLS client -> wolfSSL tunnel, and back).

  tools/tls_interop.py GNUTLS_BUILD_DIR WOLFSSL_BUILD_DIR

Each pairing: a handshake, 1 MiB relayed byte-exact through the tunnel to a
local echo service, a wrong --pin-sha256 refused, the right one accepted.
Every wait is bounded; exits non-zero on the first failure.
"""
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time

KEY = "interop-key-0123456789"
WAIT = 15.0


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Echo:
    """A TCP echo service on 127.0.0.1 standing in for the RDP port."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    @staticmethod
    def serve(c):
        c.settimeout(WAIT)
        try:
            while True:
                d = c.recv(65536)
                if not d:
                    break
                c.sendall(d)
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self.stop = True
        self.thread.join(2)
        self.sock.close()


class Proc:
    def __init__(self, args):
        self.p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        self.all = []
        threading.Thread(target=self.pump, daemon=True).start()

    def pump(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, pred, timeout=WAIT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                if self.p.poll() is not None and self.lines.empty():
                    return None
                continue
            self.all.append(line)
            if pred(line):
                return line
        return None

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(5)


def relay(port, size=1 << 20):
    data = os.urandom(size)
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        # No half-close: the tunnel ends a session whose client stops sending.
        t = threading.Thread(target=s.sendall, args=(data,), daemon=True)
        t.start()
        got = bytearray()
        while len(got) < size:
            d = s.recv(65536)
            if not d:
                break
            got += d
        t.join(WAIT)
    return bytes(got) == data


def check(ok, what, procs=()):
    if not ok:
        print("FAIL:", what)
        for p in procs:
            print("  output:", *p.all[-10:], sep="\n    ")
        raise SystemExit(1)
    print("ok:", what)


def pairing(client_bin, server_bin, label):
    echo = Echo()
    udp = free_port(socket.SOCK_DGRAM)
    server = Proc([server_bin, "--port", str(udp), "--key", KEY, "--target-port", str(echo.port)])
    clients = []
    try:
        time.sleep(0.5)  # the tunnel logs its start line once it listens
        check(server.p.poll() is None, f"{label}: tunnel runs", [server])

        def client(extra=()):
            listen = free_port(socket.SOCK_STREAM)
            c = Proc([client_bin, "--server", f"127.0.0.1:{udp}", "--key", KEY,
                      "--listen", f"127.0.0.1:{listen}", *extra])
            clients.append(c)
            return c, listen

        c, listen = client()
        fp = c.wait_for(lambda l: l.startswith("server certificate SHA-256: "))
        up = c.wait_for(lambda l: l.startswith("listening on"))
        check(fp is not None and up is not None, f"{label}: handshake", [c, server])
        check(relay(listen), f"{label}: 1 MiB relayed byte-exact", [c, server])
        fingerprint = fp.split(": ", 1)[1]

        bad, _ = client(["--pin-sha256", "a" * 64])
        refused = bad.wait_for(lambda l: "does not match --pin-sha256" in l)
        bad.p.wait(WAIT)
        check(refused is not None and bad.p.returncode == 1, f"{label}: wrong pin refused", [bad])

        good, listen2 = client(["--pin-sha256", fingerprint.replace(":", "").lower()])
        check(good.wait_for(lambda l: l.startswith("listening on")) is not None, f"{label}: right pin accepted",
              [good])
        check(relay(listen2, 64 << 10), f"{label}: relay after pinning", [good, server])
    finally:
        for c in clients:
            c.stop()
        server.stop()
        echo.close()


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    gnutls, wolf = (os.path.join(d, "bin") for d in sys.argv[1:])
    for b in (gnutls, wolf):
        for exe in ("velorift-client", "velorift-tunnel"):
            if not os.access(os.path.join(b, exe), os.X_OK):
                print(f"missing {os.path.join(b, exe)}", file=sys.stderr)
                return 2
    pairing(os.path.join(gnutls, "velorift-client"), os.path.join(wolf, "velorift-tunnel"),
            "GnuTLS client -> wolfSSL tunnel")
    pairing(os.path.join(wolf, "velorift-client"), os.path.join(gnutls, "velorift-tunnel"),
            "wolfSSL client -> GnuTLS tunnel")
    print("interop: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
