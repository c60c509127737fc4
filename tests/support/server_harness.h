#pragma once
// Runs a copy of the real velorift-server in a temporary folder and talks to
// its control API over raw HTTP on 127.0.0.1.
//
// The same tests drive the Windows program under wine: with
// VELORIFT_TEST_SERVER=<path of velorift-server.exe> and
// VELORIFT_TEST_LAUNCHER=<wine> in the environment (WINEPREFIX and friends
// pass through), the copy is started through the launcher, and the Remote
// Desktop port is set in the prefix's registry instead of xrdp.ini.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/free_port.h"
#include "child_process.h"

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
  int rdpPort = 3390;                  // port= in the test's xrdp.ini, or the registry's REG_DWORD
  bool setRdpPort = true;              // Windows: false leaves the registry as the test set it
  std::optional<std::string> config;  // initial server_config.json text
  std::string extraPath;               // folder put in front of PATH (fake browsers)
  std::vector<std::string> env;        // more NAME=value entries (e.g. DISPLAY)
  bool waitForApi = true;
  // The executable (and `config`) in a folder of its own that nobody can
  // create files in, root included (immutable, or mode 0555 for others),
  // with `config` read-only as well.
  bool readOnlyFolder = false;
  std::string home;  // HOME (and the XDG folders under it); empty: the test's own
  // The start-up is over when its lines are in /api/logs rather than in the
  // log file (for a run whose log file cannot be written).
  bool readyFromApi = false;
};

// The program under test and how it is started.
struct ProgramUnderTest {
  std::string server;    // path of the executable
  std::string launcher;  // empty, or the program that runs it (wine)
  bool windows() const { return !launcher.empty(); }
};
const ProgramUnderTest& programUnderTest();
// Runs the launcher with these arguments (wine reg add ...); its exit status.
int runLauncher(const std::vector<std::string>& args);
// Sets (or with nullopt deletes) the Remote Desktop PortNumber value in the
// wine prefix's registry: type REG_DWORD, REG_QWORD or REG_SZ.
bool setWindowsRdpPort(const std::optional<std::pair<std::string, std::string>>& typeAndValue);
// The Linux path of a file under the wine prefix's user profile folder
// (relative, with forward slashes), e.g. "AppData/Roaming".
std::string winePrefixUserPath(const std::string& relative);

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
  // Where the executable runs from: dir(), or dir()/app for readOnlyFolder.
  const std::string& exeDir() const { return exeDir_; }
  const std::string& home() const { return home_; }
  // The user's folders of the program under test (Linux: the XDG config and
  // state folders under home(); Windows: AppData/Local/Velorift in the prefix).
  std::string userSettingsFile() const;
  std::string userLogFile() const;
  // server.log where this start writes it: beside the executable, or the
  // user's one when the executable's folder is read-only.
  std::string logFile() const;
  std::string logText() const;
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string readFile(const std::string& name) const;
  bool fileExists(const std::string& name) const;
  std::string stderrText() const { return readFile("stderr.txt"); }
  // What the program left that tells how it ended (or why it did not): its
  // standard error and its log, for a failed exit check's message.
  std::string exitReport() const {
    return (startError_.empty() ? "" : startError_ + "\n") + "stderr:\n" + stderrText() + "\nlog:\n" + logText();
  }
  std::string stdoutText() const { return readFile("stdout.txt"); }
  // Where start with Windows / with the session puts its entry.
  std::string startupEntryFile() const;
  // Whether balloons reach standard error (the Linux stand-in for the tray).
  bool balloonsOnStderr() const { return !program_.windows(); }
  bool windowsProgram() const { return program_.windows(); }
  // Runs the Linux build's program even when the Windows one is under test
  // (to compare the two); call before start().
  void useLinuxProgram() { program_ = ProgramUnderTest{VELORIFT_LINUX_SERVER_PATH, ""}; }
  int port() const { return port_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  std::optional<HttpReply> get(const std::string& path) { return httpRequest(port_, "GET", path); }
  std::optional<HttpReply> post(const std::string& path, const std::string& body = "") {
    return httpRequest(port_, "POST", path, body, {"Content-Type: application/json"});
  }
  // Lines of /api/logs, parsed.
  std::vector<std::string> logLines();
  bool waitForLog(const std::string& needle, std::chrono::milliseconds limit);

 private:
  int findListenPort();

  ProgramUnderTest program_ = programUnderTest();
  std::string dir_;
  std::string exeDir_;
  std::string home_;
  bool readOnly_ = false;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
  std::string startError_;  // why the last start could not run the program
};

std::vector<std::string> splitLines(const std::string& text);

// Makes a folder one in which no file can be created (or a file one that
// cannot be written), for root as well (the immutable flag), or undoes it.
bool setFolderReadOnly(const std::string& dir, bool readOnly);
// Removes the program's user folders that the Windows prefix shares among
// tests (no effect for the Linux program, whose folders are under the
// test's own home).
void clearWindowsUserFolder();

}  // namespace velorift::test
