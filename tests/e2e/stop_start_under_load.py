#!/usr/bin/env python3
"""End to end: the real server and the real client move data through many
sessions while the tunnel is stopped and started under load.

Every session's echoed bytes must be a prefix of what it sent (a session cut
by a stop may end early, but never carries wrong bytes); once the tunnel runs
again, fresh sessions must all come back complete. Under a sanitizer build any
report on either program's standard error fails the run.

usage: stop_start_under_load.py BIN_DIR
"""
import os
import random
import shutil
import signal
import socket
import socketserver
import sys
import tempfile
import threading
import time

from e2e_rig import Rig, free_port, free_tunnel_port

BIN = sys.argv[1]
KEY = "node_e2e%016x" % random.getrandbits(64)
DEADLINE = time.monotonic() + 200  # the whole run stays bounded, well inside ctest's limit


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            while True:
                data = self.request.recv(65536)
                if not data:
                    break
                self.request.sendall(data)
        except OSError:
            pass


class EchoServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def session(listen_port, size, rng):
    """Sends `size` random bytes and reads the echo; returns (sent, echoed)."""
    payload = rng.randbytes(size)
    got = bytearray()
    s = socket.create_connection(("127.0.0.1", listen_port), timeout=10)
    s.settimeout(10)

    def reader():
        try:
            while len(got) < size:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got.extend(chunk)
        except OSError:
            pass

    t = threading.Thread(target=reader)
    t.start()
    try:
        for off in range(0, size, 16384):
            s.sendall(payload[off:off + 16384])
    except OSError:
        pass
    t.join(timeout=15)
    s.close()
    return payload, bytes(got)


def main():
    work = tempfile.mkdtemp(prefix="velorift-e2e-")
    procs = []
    failures = []
    try:
        echo = EchoServer(("127.0.0.1", 0), Echo)
        threading.Thread(target=echo.serve_forever, daemon=True).start()
        echo_port = echo.server_address[1]

        udp_port = free_tunnel_port()
        listen_port = free_port(socket.SOCK_STREAM)
        rig = Rig(BIN, work, KEY)
        server = rig.start_server(udp_port, echo_port, DEADLINE)
        procs.append(server)
        status = rig.api("/api/status", "GET")
        assert status["running"], f"tunnel not running at start: {status}"

        client = rig.start_client(udp_port, listen_port, time.monotonic() + 10)
        procs.append(client)

        # Phase 1: load while the tunnel is stopped and started three times.
        stop = threading.Event()
        stats = {"complete": 0, "cut": 0, "corrupt": 0}
        lock = threading.Lock()

        def worker(seed):
            rng = random.Random(seed)
            while not stop.is_set() and time.monotonic() < DEADLINE:
                try:
                    sent, got = session(listen_port, rng.randrange(1, 512 * 1024), rng)
                except OSError:
                    with lock:
                        stats["cut"] += 1
                    time.sleep(0.05)
                    continue
                with lock:
                    if not sent.startswith(got):
                        stats["corrupt"] += 1
                    elif len(got) == len(sent):
                        stats["complete"] += 1
                    else:
                        stats["cut"] += 1

        workers = [threading.Thread(target=worker, args=(i,)) for i in range(24)]
        for w in workers:
            w.start()
        for _ in range(3):
            time.sleep(1.5)
            r = rig.api("/api/toggle")
            assert r["running"] is False, f"toggle did not stop: {r}"
            time.sleep(0.5)
            r = rig.api("/api/toggle")
            assert r["running"] is True, f"toggle did not start: {r}"
        time.sleep(1.5)
        stop.set()
        for w in workers:
            w.join()
        print(f"under stop/start: {stats}")
        if stats["corrupt"]:
            failures.append(f"{stats['corrupt']} sessions carried wrong bytes")
        if stats["complete"] == 0:
            failures.append("no session completed under load")

        # Phase 2: the tunnel runs again; 40 concurrent sessions must all be whole.
        results = []

        def whole(seed):
            rng = random.Random(1000 + seed)
            sent = got = b""
            for _attempt in range(20):  # the client may still be replacing its connection
                if time.monotonic() > DEADLINE:
                    break
                try:
                    sent, got = session(listen_port, 256 * 1024, rng)
                except OSError:
                    got = b""
                if got == sent:
                    break
                time.sleep(0.2)
            results.append(got == sent)

        threads = [threading.Thread(target=whole, args=(i,)) for i in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(f"after restarts: {sum(results)}/{len(results)} sessions whole")
        if not all(results):
            status = rig.api("/api/status", "GET")
            failures.append(f"sessions after the restarts were not all whole (status: {status})")

        status = rig.api("/api/status", "GET")
        if status["active_streams"] != 0:
            time.sleep(2)
            status = rig.api("/api/status", "GET")
        if status["active_streams"] != 0:
            failures.append(f"active_streams is {status['active_streams']} after all sessions ended")

        client.send_signal(signal.SIGINT)
        try:
            crc = client.wait(timeout=10)
        except subprocess.TimeoutExpired:
            crc = None
        if crc != 0:
            failures.append(f"client exit status {crc}:\n{rig.stderr_of('client')[-2000:]}")

        rig.api("/api/exit")
        try:
            rc = server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            rc = None
        if rc != 0:
            failures.append(f"server exit status {rc}")
        for name, text in rig.sanitizer_reports():
            failures.append(f"sanitizer report from the {name}:\n{text[-4000:]}")
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)

    if failures:
        print("FAILED:\n" + "\n".join(failures))
        return 1
    print("end-to-end stop/start under load: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
