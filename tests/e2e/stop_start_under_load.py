#!/usr/bin/env python3
"""End to end: the real server and the real client move data through many
sessions while the tunnel is stopped and started under load.

Every session's echoed bytes must be a prefix of what it sent (a session cut
by a stop may end early, but never carries wrong bytes); once the tunnel runs
again, fresh sessions must all come back complete. Under a sanitizer build any
report on either program's standard error fails the run.

usage: stop_start_under_load.py BIN_DIR
"""
import http.client
import json
import os
import random
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

BIN = sys.argv[1]
KEY = "node_e2e%016x" % random.getrandbits(64)
SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:")
DEADLINE = time.monotonic() + 200  # the whole run stays bounded, well inside ctest's limit


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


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


def api_port_of(pid):
    """The TCP port the server listens on, read from /proc (it may not be 28890)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    with open(f"/proc/{pid}/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            local, state, inode = cols[1], cols[3], cols[9]
            if state == "0A" and inode in inodes and local.startswith("0100007F:"):
                return int(local.split(":")[1], 16)
    return None


def api(port, path, method="POST"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path, headers={"Host": f"127.0.0.1:{port}"})
    body = conn.getresponse().read()
    conn.close()
    return json.loads(body)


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

        udp_port = free_port(socket.SOCK_DGRAM)
        listen_port = free_port(socket.SOCK_STREAM)
        shutil.copy(os.path.join(BIN, "velorift-server"), work)
        with open(os.path.join(work, "server_config.json"), "w") as f:
            json.dump({"auth_key": KEY, "server_ip": "203.0.113.7", "tunnel_port": udp_port,
                       "target_port": echo_port, "auto_start": False}, f)
        with open(os.path.join(work, "xrdp.ini"), "w") as f:
            f.write(f"[Globals]\nport={echo_port}\n")
        env = dict(os.environ, VELORIFT_XRDP_INI=os.path.join(work, "xrdp.ini"),
                   VELORIFT_ECHO_URLS="http://127.0.0.1:1/", HOME=work,
                   XDG_CONFIG_HOME=os.path.join(work, "config"), VELORIFT_KEY=KEY)
        env.pop("LOCALAPPDATA", None)
        server_err = open(os.path.join(work, "server.stderr"), "w+")
        server = subprocess.Popen([os.path.join(work, "velorift-server"), "-autostart"],
                                  cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=server_err)
        procs.append(server)

        port = None
        while port is None and time.monotonic() < DEADLINE:
            time.sleep(0.1)
            if server.poll() is not None:
                raise SystemExit(f"server exited early with {server.returncode}")
            port = api_port_of(server.pid)
        status = api(port, "/api/status", "GET")
        assert status["running"], f"tunnel not running at start: {status}"

        client_err = open(os.path.join(work, "client.stderr"), "w+")
        client = subprocess.Popen([os.path.join(BIN, "velorift-client"), "--server", f"127.0.0.1:{udp_port}",
                                   "--listen", f"127.0.0.1:{listen_port}"],
                                  env=env, stdout=subprocess.DEVNULL, stderr=client_err)
        procs.append(client)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", listen_port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)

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
            r = api(port, "/api/toggle")
            assert r["running"] is False, f"toggle did not stop: {r}"
            time.sleep(0.5)
            r = api(port, "/api/toggle")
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
            status = api(port, "/api/status", "GET")
            failures.append(f"sessions after the restarts were not all whole (status: {status})")

        status = api(port, "/api/status", "GET")
        if status["active_streams"] != 0:
            time.sleep(2)
            status = api(port, "/api/status", "GET")
        if status["active_streams"] != 0:
            failures.append(f"active_streams is {status['active_streams']} after all sessions ended")

        client.send_signal(signal.SIGINT)
        try:
            crc = client.wait(timeout=10)
        except subprocess.TimeoutExpired:
            crc = None
        if crc != 0:
            client_err.seek(0)
            failures.append(f"client exit status {crc}:\n{client_err.read()[-2000:]}")

        api(port, "/api/exit")
        try:
            rc = server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            rc = None
        if rc != 0:
            failures.append(f"server exit status {rc}")
        for name, f in (("server", server_err), ("client", client_err)):
            f.seek(0)
            text = f.read()
            if any(m in text for m in SANITIZER_MARKS):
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
