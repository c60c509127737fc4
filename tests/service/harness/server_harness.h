#pragma once
// Runs a copy of the real velorift-server in a temporary folder and talks to
// its control API over raw HTTP on 127.0.0.1.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velorift::test {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Sends one request (Connection: close) and reads the whole reply.
std::optional<HttpReply> httpRaw(int port, const std::string& request, int timeoutMs = 15000);
std::optional<HttpReply> httpRequest(int port, const std::string& method, const std::string& path,
                                     const std::string& body = "", const std::vector<std::string>& extraHeaders = {},
                                     bool withHost = true);

// A TCP connection to 127.0.0.1:<port> that the test keeps open and drives
// byte by byte (idle, slow and pipelining clients).
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // The next whole final reply (it must carry Content-Length; interim 1xx
  // answers before it are skipped), or nullopt when none is complete within
  // the limit.
  std::optional<HttpReply> readReply(int timeoutMs);
  // Whether the server ended the connection (FIN or reset) within the limit;
  // bytes that arrive before the end are dropped.
  bool closedByServer(int timeoutMs);
  // The bytes up to and including `needle` (empty when it does not arrive
  // within the limit); the rest stays for the next read.
  std::string readUntil(const std::string& needle, int timeoutMs);

 private:
  int fd_ = -1;
  std::string pending_;
};

// A field of /proc/<pid>/status as a number ("Threads", "VmRSS" in KiB); -1
// when it cannot be read.
long procStatusValue(pid_t pid, const std::string& field);

// A UDP port on 127.0.0.1 that was free a moment ago.
int freeUdpPort();

// Holds 127.0.0.1:<port> (UDP or TCP) until destroyed.
class PortHolder {
 public:
  PortHolder(int port, bool udp);
  ~PortHolder();
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct ServerOptions {
  std::vector<std::string> args{"-autostart"};
  int rdpPort = 3390;                  // port= in the test's xrdp.ini
  std::optional<std::string> config;  // initial server_config.json text
  std::string extraPath;               // folder put in front of PATH (fake browsers)
  bool waitForApi = true;
};

class ServerProcess {
 public:
  ServerProcess();
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Copies the executable into the temp folder and starts it; with
  // waitForApi, waits until the control API listens and the start-up
  // lines are in (returns false on timeout).
  bool start(const ServerOptions& opts);
  // Exit status once it has ended within the limit; nullopt otherwise.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  bool running();
  void signal(int sig);

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string readFile(const std::string& name) const;
  bool fileExists(const std::string& name) const;
  std::string stderrText() const { return readFile("stderr.txt"); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  std::optional<HttpReply> get(const std::string& path) { return httpRequest(port_, "GET", path); }
  std::optional<HttpReply> post(const std::string& path, const std::string& body = "") {
    return httpRequest(port_, "POST", path, body, {"Content-Type: application/json"});
  }
  // Lines of /api/logs, parsed.
  std::vector<std::string> logLines();
  bool waitForLog(const std::string& needle, std::chrono::milliseconds limit);

 private:
  int findListenPort();

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> status_;
};

std::vector<std::string> splitLines(const std::string& text);

}  // namespace velorift::test
