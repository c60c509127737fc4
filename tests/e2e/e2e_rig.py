"""The real server (velorift-server, headless) and the real client as
processes, driven the way an operator does: through the control API.

Shared by the end-to-end tests and the soak benchmark (bench/soak/).
"""
import http.client
import json
import os
import random
import shutil
import socket
import select
import subprocess
import threading
import time

SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:")


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def free_tunnel_port():
    """A port number free for UDP and TCP on every address (the tunnel listens
    on both), drawn below the range the OS hands out to outgoing connections
    and port-0 binds, where another test's connection could take it between
    the pick and the tunnel's start."""
    while True:
        port = random.randint(20000, 32767)
        u = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        t = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        try:
            u.bind(("::", port))
            t.bind(("::", port))
            return port
        except OSError:
            continue
        finally:
            u.close()
            t.close()


class UdpGate:
    """A port in front of the tunnel's: UDP is relayed to the tunnel while the
    gate is open and silently dropped while it is closed (as a network that
    blocks UDP does: no ICMP answer), TCP is always passed through."""

    def __init__(self, server_port, is_open=True):
        self.open = is_open
        self.server = ("127.0.0.1", server_port)
        while True:
            self.tcp = socket.socket()
            self.tcp.bind(("127.0.0.1", 0))
            self.port = self.tcp.getsockname()[1]
            self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                self.front.bind(("127.0.0.1", self.port))
                break
            except OSError:
                self.tcp.close()
                self.front.close()
        self.tcp.listen(64)
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        self.client = None
        self.datagrams_dropped = 0
        threading.Thread(target=self._udp_loop, daemon=True).start()
        threading.Thread(target=self._tcp_loop, daemon=True).start()

    def _udp_loop(self):
        while True:
            r, _, _ = select.select([self.front, self.back], [], [])
            for s in r:
                data, addr = s.recvfrom(65536)
                if not self.open:
                    self.datagrams_dropped += 1
                    continue
                if s is self.front:
                    self.client = addr
                    self.back.sendto(data, self.server)
                elif self.client:
                    self.front.sendto(data, self.client)

    def _tcp_loop(self):
        while True:
            c, _ = self.tcp.accept()
            try:
                s = socket.create_connection(self.server)
            except OSError:
                c.close()
                continue
            for a, b in ((c, s), (s, c)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(a, b):
        try:
            while True:
                d = a.recv(65536)
                if not d:
                    b.shutdown(socket.SHUT_WR)
                    return
                b.sendall(d)
        except OSError:
            pass


def _fd_targets(pid):
    """(descriptor, what it points at) for each open descriptor of `pid`."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            yield fd, os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile


def listeners(pid):
    """The TCP sockets process `pid` listens on, as (local address in /proc's
    hex form, port) pairs, read from /proc (its own network namespace)."""
    found = set()
    try:
        inodes = {target[8:-1] for _, target in _fd_targets(pid) if target.startswith("socket:[")}
        for table in ("tcp", "tcp6"):
            with open(f"/proc/{pid}/net/{table}") as f:
                for line in f.readlines()[1:]:
                    cols = line.split()
                    if cols[3] == "0A" and cols[9] in inodes:
                        addr, port = cols[1].rsplit(":", 1)
                        found.add((addr, int(port, 16)))
    except OSError:
        pass
    return found


def api_port_of(pid):
    """The control API's port: the server's one TCP listener on 127.0.0.1 (it may not be 28890)."""
    ports = [port for addr, port in listeners(pid) if addr == "0100007F"]
    return ports[0] if ports else None


def api(port, path, method="POST", body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Host": f"127.0.0.1:{port}"}
    data = None
    if body is not None:
        data = json.dumps(body)
        headers["Content-Type"] = "application/json"
    conn.request(method, path, body=data, headers=headers)
    answer = conn.getresponse().read()
    conn.close()
    return json.loads(answer)


def resources(pid):
    """{'rss_kib', 'threads', 'fds'} of a running process."""
    out = {"fds": len(os.listdir(f"/proc/{pid}/fd"))}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                out["rss_kib"] = int(line.split()[1])
            elif line.startswith("Threads:"):
                out["threads"] = int(line.split()[1])
    return out


def _sockets(pid):
    """inode -> 'proto local -> remote state' for the sockets /proc/PID/net shows."""
    out = {}
    for proto in ("tcp", "tcp6", "udp", "udp6"):
        try:
            with open(f"/proc/{pid}/net/{proto}") as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            local, remote, state, inode = cols[1], cols[2], cols[3], cols[9]
            out[inode] = f"{proto} :{int(local.split(':')[1], 16)} -> :{int(remote.split(':')[1], 16)} state {state}"
    return out


def open_files(pid):
    """What each descriptor of a process refers to (sockets with their ports), sorted."""
    sockets = _sockets(pid)
    out = []
    for fd, target in _fd_targets(pid):
        if target.startswith("socket:["):
            target = sockets.get(target[8:-1], target)
        out.append(f"{int(fd):4d} {target}")
    return sorted(out)


def wait_listening(port, deadline):
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


class Rig:
    """One server in its own folder (settings, server.log) and its clients."""

    def __init__(self, bin_dir, work, key):
        self.bin = bin_dir
        self.work = work
        self.key = key
        self.env = dict(os.environ, VELORIFT_XRDP_INI=os.path.join(work, "xrdp.ini"),
                        VELORIFT_ECHO_URLS="http://127.0.0.1:1/", HOME=work,
                        XDG_CONFIG_HOME=os.path.join(work, "config"), VELORIFT_KEY=key)
        self.env.pop("LOCALAPPDATA", None)
        self.server = None
        self.api_port = None
        self.errs = {}

    def start_server(self, udp_port, target_port, deadline):
        """Starts velorift-server -autostart with the tunnel on udp_port relaying
        to target_port; returns once its control API answers."""
        shutil.copy(os.path.join(self.bin, "velorift-server"), self.work)
        with open(os.path.join(self.work, "server_config.json"), "w") as f:
            json.dump({"auth_key": self.key, "server_ip": "203.0.113.7", "tunnel_port": udp_port,
                       "target_port": target_port, "auto_start": False}, f)
        with open(os.path.join(self.work, "xrdp.ini"), "w") as f:
            f.write(f"[Globals]\nport={target_port}\n")
        self.server = subprocess.Popen([os.path.join(self.work, "velorift-server"), "-autostart"],
                                       cwd=self.work, env=self.env, stdout=subprocess.DEVNULL,
                                       stderr=self._err("server"))
        while self.api_port is None and time.monotonic() < deadline:
            time.sleep(0.1)
            if self.server.poll() is not None:
                raise SystemExit(f"server exited early with {self.server.returncode}")
            self.api_port = api_port_of(self.server.pid)
        if self.api_port is None:
            self.server.kill()
            self.server.wait()
            raise SystemExit("the server's control API did not come up")
        return self.server

    def api(self, path, method="POST", body=None):
        return api(self.api_port, path, method, body)

    def start_client(self, udp_port, listen_port, deadline, name="client"):
        """Starts velorift-client for the tunnel on udp_port; returns once it accepts on listen_port."""
        client = subprocess.Popen([os.path.join(self.bin, "velorift-client"), "--server", f"127.0.0.1:{udp_port}",
                                   "--listen", f"127.0.0.1:{listen_port}"],
                                  env=self.env, stdout=subprocess.DEVNULL, stderr=self._err(name))
        if not wait_listening(listen_port, deadline) and client.poll() is not None:
            raise SystemExit(f"client exited early with {client.returncode}")
        return client

    def stderr_of(self, name):
        f = self.errs[name]
        f.flush()
        f.seek(0)
        return f.read()

    def sanitizer_reports(self):
        """(name, text) of every program whose standard error carries a sanitizer report."""
        return [(name, self.stderr_of(name)) for name in self.errs
                if any(m in self.stderr_of(name) for m in SANITIZER_MARKS)]

    def _err(self, name):
        if name not in self.errs:
            self.errs[name] = open(os.path.join(self.work, f"{name}.stderr"), "a+")
        return self.errs[name]
