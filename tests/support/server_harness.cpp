/*
 * Runs the server program in a temporary folder of its own and talks to it as a client would.
 * start() lays out the files and the environment, launches the child, finds the API's port in
 * /proc and then polls the log until the tunnel's start has been decided. The HTTP helpers speak
 * over plain loopback sockets, so tests can send malformed requests and see the raw replies. When
 * the program is a Windows one it runs through a launcher, and paths, registry and socket lookup
 * go by way of the wine prefix. The destructor stops the child before it unlocks and deletes the
 * folder.
 */
#include "server_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace velorift::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// True once the head and as many body bytes as it announces have arrived: with the blank line at
// offset 40 and a length of 5, that takes 49 bytes.
bool replyComplete(const std::string& raw) {
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  std::string head = raw.substr(0, headEnd);
  // Header names are case-insensitive, so the search runs on a lower-case copy.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto cl = head.find("\r\ncontent-length:");
  // Without a length the end can't be told from the bytes; the reader goes on until the server
  // closes or time runs out.
  if (cl == std::string::npos) return false;
  // 17 is the length of the searched text, its leading line break included.
  std::size_t length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
  return raw.size() >= headEnd + 4 + length;
}

// Splits a reply into status, headers and body. Header names are stored in lower case, and of a
// repeated header the last value stays. The body is whatever follows the blank line, even if it is
// shorter than announced.
std::optional<HttpReply> parseReply(const std::string& raw) {
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  HttpReply reply;
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 " takes 9 characters and the status 3, so a shorter line can't hold one.
  if (line.size() < 12) return std::nullopt;
  reply.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers[name] = value;
  }
  reply.body = raw.substr(headEnd + 4);
  return reply;
}
}  // namespace

// Sends the bytes exactly as given and reads one reply. nullopt means no connection or no complete
// head in time; a body cut short is still returned. The timeout covers only the reading.
std::optional<HttpReply> httpRaw(int port, const std::string& request, int timeoutMs) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // Not a failure yet: the server may have answered and closed before it took the whole request,
    // and that answer is read below.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in short steps so the deadline is looked at again while nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    if (replyComplete(raw)) break;  // some error replies keep the connection open
  }
  ::close(fd);
  return parseReply(raw);
}

// Each of `extraHeaders` is a full "Name: value" line without its line break. Content-Length is
// sent even for an empty body.
std::optional<HttpReply> httpRequest(int port, const std::string& method, const std::string& path,
                                     const std::string& body, const std::vector<std::string>& extraHeaders,
                                     bool withHost) {
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  if (withHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (auto& h : extraHeaders) req += h + "\r\n";
  req += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return httpRaw(port, req);
}

// Occupies a loopback port for as long as the object lives. With port 0 the system picks one,
// which getsockname reads back; on failure `fd_` is -1.
PortHolder::PortHolder(int port, bool udp) {
  fd_ = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (!udp) {
    int yes = 1;  // closed connections of earlier tests may linger in TIME_WAIT
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A TCP port is held by listening on it; UDP has no such step.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || (!udp && ::listen(fd_, 4) != 0)) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

// A final line break adds no empty entry, and a '\r' before a break stays in its line.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Read from the environment once, on the first call; later changes to the variables have no
// effect.
const ProgramUnderTest& programUnderTest() {
  static const ProgramUnderTest program = [] {
    ProgramUnderTest p;
    const char* server = std::getenv("VELORIFT_TEST_SERVER");
    const char* launcher = std::getenv("VELORIFT_TEST_LAUNCHER");
    // An empty variable counts as unset for the server, and the path built in is used.
    p.server = server && *server ? server : VELORIFT_LINUX_SERVER_PATH;
    p.launcher = launcher ? launcher : "";
    return p;
  }();
  return program;
}

// Gives the launcher's exit status, or -1 when it could not start or ran past the limit.
int runLauncher(const std::vector<std::string>& args) {
  Command cmd;
  cmd.program = programUnderTest().launcher;
  cmd.args = args;
  // Bounded: a wine call that hangs must not hang the suite.
  return runCommand(cmd, 120s).status;
}

// The pair holds the registry type and the value as text, such as "REG_DWORD" and "3390"; nullopt
// removes the value.
bool setWindowsRdpPort(const std::optional<std::pair<std::string, std::string>>& typeAndValue) {
  const std::string key = "HKLM\\System\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp";
  if (!typeAndValue) {
    runLauncher({"reg", "delete", key, "/v", "PortNumber", "/f"});  // absent already is fine
    return true;
  }
  return runLauncher({"reg", "add", key, "/v", "PortNumber", "/t", typeAndValue->first, "/d", typeAndValue->second,
                      "/f"}) == 0;
}

// Takes the folder name under `users` from the account this process runs as, or "root" when the
// account has no entry.
std::string winePrefixUserPath(const std::string& relative) {
  const char* prefix = std::getenv("WINEPREFIX");
  const passwd* pw = ::getpwuid(::getuid());
  return std::string(prefix ? prefix : "") + "/drive_c/users/" + (pw ? pw->pw_name : "root") + "/" + relative;
}

std::string ServerProcess::startupEntryFile() const {
  if (program_.windows()) {
    // Windows names are case-insensitive; wine's prefix spells it "StartUp".
    std::string programs = winePrefixUserPath("AppData/Roaming/Microsoft/Windows/Start Menu/Programs");
    // Used when the listing finds no match, for instance because the prefix has no such folder
    // yet.
    std::string folder = programs + "/Startup";
    std::error_code ec;
    for (auto& entry : fs::directory_iterator(programs, ec)) {
      std::string name = entry.path().filename().string();
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "startup") folder = entry.path().string();
    }
    return folder + "/VeloriftRDPServer.cmd";
  }
  return home_ + "/.config/autostart/VeloriftRDPServer.desktop";
}

// Root ignores permission bits, so for root the immutable flag does the locking; other users get a
// chmod. False means it could not be done, for instance on a file system without such flags.
bool setFolderReadOnly(const std::string& dir, bool readOnly) {
  if (::geteuid() == 0) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // Changes this one bit of the flags just read, so the others survive.
    flags = readOnly ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  bool folder = fs::is_directory(dir);
  // A folder keeps its execute bits in both states, since nothing in it can be reached without
  // them.
  return ::chmod(dir.c_str(), readOnly ? (folder ? 0555 : 0444) : (folder ? 0755 : 0644)) == 0;
}

void clearWindowsUserFolder() {
  if (!programUnderTest().windows()) return;
  std::error_code ec;
  // The error code overload doesn't throw, so a folder that isn't there is no problem.
  fs::remove_all(winePrefixUserPath("AppData/Local/Velorift"), ec);
}

// On Linux this agrees with the HOME and XDG_CONFIG_HOME that start() hands to the child.
std::string ServerProcess::userSettingsFile() const {
  if (program_.windows()) return winePrefixUserPath("AppData/Local/Velorift/server_config.json");
  return home_ + "/.config/velorift/server_config.json";
}

std::string ServerProcess::userLogFile() const {
  if (program_.windows()) return winePrefixUserPath("AppData/Local/Velorift/server.log");
  return home_ + "/.local/state/velorift/server.log";
}

// The program's log is looked for beside its executable, or in the user's folder once start() has
// locked that one.
std::string ServerProcess::logFile() const { return readOnly_ ? userLogFile() : exeDir_ + "/server.log"; }

// Read afresh from disk at each call; a file that doesn't exist yet gives empty text.
std::string ServerProcess::logText() const {
  std::ifstream in(logFile(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ServerProcess::ServerProcess() {
  std::string tmpl = (fs::temp_directory_path() / "velorift-bb-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs a writable, terminated copy. If it
  // fails `dir_` stays empty and start() refuses to run.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data())) dir_ = buf.data();
  exeDir_ = dir_;
  home_ = dir_ + "/home";
}

ServerProcess::~ServerProcess() {
  // First, so that the program can't write into the folder while it is being removed.
  child_.reset();  // killed if it still runs
  // Nothing can be deleted from a locked folder, so the locks come off before remove_all.
  if (readOnly_) {
    setFolderReadOnly(exeDir_, false);
    if (fs::exists(exeDir_ + "/server_config.json")) setFolderReadOnly(exeDir_ + "/server_config.json", false);
  }
  // Whatever a fake browser left behind is ended with the folder.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// False means the set-up failed, the program didn't start or ended early, or the awaited log line
// didn't come in time. Without `waitForApi` it returns as soon as the child exists, and `port_` is
// not looked up.
bool ServerProcess::start(const ServerOptions& opts) {
  if (dir_.empty()) return false;
  const ProgramUnderTest& program = program_;
  if (opts.readOnlyFolder) {
    // A subfolder, so that the test's own files, such as the captured output, can still be written
    // when the program's folder is locked.
    exeDir_ = path("app");
    fs::create_directories(exeDir_);
  }
  if (!opts.home.empty()) home_ = opts.home;
  std::string exe = exeDir_ + "/" + fs::path(program.server).filename().string();
  // The program runs from a copy, so the files it keeps beside its executable belong to this test
  // alone.
  fs::copy_file(program.server, exe, fs::copy_options::overwrite_existing);
  fs::permissions(exe, fs::perms::owner_all);
  std::ofstream(path("xrdp.ini")) << "[Globals]\nport=" << opts.rdpPort << "\n";
  if (program.windows() && opts.setRdpPort &&
      !setWindowsRdpPort(std::make_pair(std::string("REG_DWORD"), std::to_string(opts.rdpPort))))
    return false;
  if (opts.config) std::ofstream(exeDir_ + "/server_config.json") << *opts.config;
  fs::create_directories(home_);
  // The last step on the files: once the folder is locked, the copy and the settings could no
  // longer be put there.
  if (opts.readOnlyFolder) {
    // The settings file too: under C:\Program Files a user can change
    // neither the folder nor the files in it.
    if (opts.config && !setFolderReadOnly(exeDir_ + "/server_config.json", true)) return false;
    if (!setFolderReadOnly(exeDir_, true)) return false;
    readOnly_ = true;
  }

  // Built from scratch rather than inherited, so the developer's own settings and PATH don't reach
  // the program. What it does need from outside is added by name below.
  std::vector<std::string> envStore = {
      "HOME=" + home_,
      "XDG_CONFIG_HOME=" + home_ + "/.config",
      "XDG_DATA_HOME=" + home_ + "/.local/share",
      "VELORIFT_ECHO_URLS=http://127.0.0.1:1/",
      "VELORIFT_XRDP_INI=" + path("xrdp.ini"),
      "PATH=" + (opts.extraPath.empty() ? std::string() : opts.extraPath + ":") + "/usr/bin:/bin",
  };
  envStore.insert(envStore.end(), opts.env.begin(), opts.env.end());
  // A sanitizer build would otherwise lose its options along with the rest of the environment.
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) envStore.push_back(std::string("TSAN_OPTIONS=") + tsan);
  // Wine's own settings: the private prefix, quiet, no Mono/Gecko prompts.
  for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "WINESERVER", "DISPLAY", "USER"}) {
    if (const char* v = std::getenv(name)) envStore.push_back(std::string(name) + "=" + v);
  }
  Command cmd;
  // A Windows program is the launcher's first argument, and its own arguments follow.
  cmd.program = program.windows() ? program.launcher : exe;
  if (program.windows()) cmd.args.push_back(exe);
  cmd.args.insert(cmd.args.end(), opts.args.begin(), opts.args.end());
  cmd.env = envStore;
  cmd.workDir = dir_;
  cmd.stdoutFile = path("stdout.txt");
  cmd.stderrFile = path("stderr.txt");
  startError_.clear();
  child_ = ChildProcess::start(cmd, &startError_);
  if (!child_) return false;
  if (!opts.waitForApi) return true;

  // A cold wine start costs seconds before the program runs.
  auto deadline = std::chrono::steady_clock::now() + (program.windows() ? 60s : 20s);
  // running() ends the wait early when the program has already exited.
  while (std::chrono::steady_clock::now() < deadline && running()) {
    port_ = findListenPort();
    if (port_ > 0) break;
    std::this_thread::sleep_for(20ms);
  }
  // Reached with no port after the deadline or an early exit.
  if (port_ <= 0) return false;
  // The start-up order has finished once the tunnel start's outcome is logged.
  while (std::chrono::steady_clock::now() < deadline) {
    std::string log;
    // Asks the API for the log instead of reading the file.
    if (opts.readyFromApi) {
      for (auto& line : logLines()) log += line + "\n";
    } else {
      log = logText();
    }
    // Either outcome counts: a tunnel that failed to listen still returns true, as the start-up is
    // over and the API answers. This wait shares the deadline of the port search.
    if (log.find("[OK] 加速服务已就绪") != std::string::npos || log.find("[X] 监听加速端口") != std::string::npos)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The API's port, found from the process's own listening TCP socket: its
// descriptors name socket inodes, /proc/net/tcp maps inodes to addresses.
// Under wine the sockets live in the wineserver, which the suite shares with
// no other program that listens: its listening socket on 127.0.0.1 is the
// program's.
int ServerProcess::findListenPort() {
  std::set<std::string> inodes;
  // The processes whose sockets are looked at; under wine the matching wineserver joins the child.
  std::vector<std::string> holders{std::to_string(pid())};
  std::error_code ec;
  if (program_.windows()) {
    // Only this prefix's wineserver: other prefixes (other test runs on the
    // machine) have servers of their own, whose sockets are not ours. A
    // wineserver works in a folder named after its prefix's device and inode.
    std::string serverDir;
    struct stat st {};
    if (const char* prefix = std::getenv("WINEPREFIX"); prefix && ::stat(prefix, &st) == 0) {
      char name[64];
      // Device 0x801 and inode 0x1a2b give "/server-801-1a2b", the end of that server's working
      // folder.
      std::snprintf(name, sizeof name, "/server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                    static_cast<unsigned long long>(st.st_ino));
      serverDir = name;
    }
    for (auto& proc : fs::directory_iterator("/proc", ec)) {
      std::ifstream comm(proc.path() / "comm");
      std::string name;
      // A process may end during the walk; its name then can't be read and it is passed over.
      if (!std::getline(comm, name) || name.rfind("wineserver", 0) != 0) continue;
      std::string cwd = fs::read_symlink(proc.path() / "cwd", ec).string();
      // Compares only the end of the path, so the folder above it doesn't matter. Without a known
      // prefix, each wineserver is taken.
      if (!serverDir.empty() && (cwd.size() < serverDir.size() ||
                                 cwd.compare(cwd.size() - serverDir.size(), serverDir.size(), serverDir) != 0))
        continue;
      holders.push_back(proc.path().filename());
    }
  }
  for (const auto& holder : holders) {
    for (auto& entry : fs::directory_iterator("/proc/" + holder + "/fd", ec)) {
      auto target = fs::read_symlink(entry.path(), ec);
      // A descriptor can be closed between the listing and this read.
      if (ec) continue;
      std::string t = target.string();
      // Cuts the number out of the link: "socket:[12345]" has 14 characters, of which 8 precede
      // the number and one follows, leaving 5.
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
  }
  // Read through the child's id, so the table is that of the child's network namespace.
  std::ifstream tcp("/proc/" + std::to_string(pid()) + "/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // State 0A is LISTEN. The inode ties the line to one of the descriptors collected above.
    if (state != "0A" || !inodes.count(inode)) continue;
    if (local.rfind("0100007F:", 0) != 0) continue;
    // The port follows in hexadecimal: "0100007F:1F90" gives 8080.
    return static_cast<int>(std::stoul(local.substr(9), nullptr, 16));
  }
  // Not listening yet; start() asks again.
  return 0;
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds limit) {
  // A value rather than nullopt, so running() is false for a program that never started.
  if (!child_) return -1;  // never started
  return child_->waitExit(limit);
}

bool ServerProcess::running() { return !waitExit(0ms).has_value(); }

void ServerProcess::signal(int sig) {
  if (child_) child_->signal(sig);
}

std::string ServerProcess::readFile(const std::string& name) const {
  std::ifstream in(path(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ServerProcess::fileExists(const std::string& name) const { return fs::exists(path(name)); }

std::vector<std::string> ServerProcess::logLines() {
  auto r = get("/api/logs");
  if (!r) return {};
  // With exceptions off a malformed body gives a discarded value, which the object test below
  // turns into an empty list.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j["logs"].is_array()) return {};
  return j["logs"].get<std::vector<std::string>>();
}

// Searches the log file, not the API, so it also works once the program has ended. The whole file
// is searched each time, so text logged before the call counts too.
bool ServerProcess::waitForLog(const std::string& needle, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (logText().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace velorift::test

namespace velorift::test {

// A connection kept open over several requests, unlike httpRaw(). If it can't be made, `fd_` is
// -1.
RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because a send may take only part of the bytes; false means the connection broke on the
// way.
bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns one reply and leaves the bytes after it in `pending_` for the next call, so pipelined
// replies come out one by one. On nullopt the partial bytes stay there too.
std::optional<HttpReply> RawConnection::readReply(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[8192];
  // Interim replies such as 100 Continue have no body and usually no length, so replyComplete()
  // would wait on one for good. They are dropped as soon as their blank line is in.
  auto dropInterim = [this] {
    while (pending_.rfind("HTTP/1.1 1", 0) == 0 && pending_.find("\r\n\r\n") != std::string::npos) {
      pending_.erase(0, pending_.find("\r\n\r\n") + 4);
    }
  };
  // An earlier read may already have left an interim reply at the front.
  dropInterim();
  while (!replyComplete(pending_) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
    dropInterim();
  }
  if (!replyComplete(pending_)) return std::nullopt;
  std::size_t headEnd = pending_.find("\r\n\r\n") + 4;
  auto head = parseReply(pending_.substr(0, headEnd));
  // The end is computed from this reply's own length: a 60-byte head announcing 10 bytes uses 70,
  // and anything after that belongs to the next reply.
  std::size_t used = headEnd + (head ? std::strtoul(head->header("content-length").c_str(), nullptr, 10) : 0);
  auto reply = parseReply(pending_.substr(0, used));
  pending_.erase(0, used);
  return reply;
}

// Returns everything up to and including `needle` and keeps the rest for the next read. An empty
// result means it didn't come before the close or the deadline; what did arrive stays in
// `pending_`.
std::string RawConnection::readUntil(const std::string& needle, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[8192];
  while (pending_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  auto at = pending_.find(needle);
  if (at == std::string::npos) return "";
  std::string out = pending_.substr(0, at + needle.size());
  pending_.erase(0, at + needle.size());
  return out;
}

// Data that still arrives is read and thrown away, since the close can only be seen behind it. A
// receive error, such as a reset, counts as closed too.
bool RawConnection::closedByServer(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[8192];
  do {  // at least one look, even with no time to wait
    pollfd p{fd_, POLLIN, 0};
    // `continue` jumps to the loop's condition, so a timeout of 0 ends after one look without
    // waiting.
    if (::poll(&p, 1, timeoutMs == 0 ? 0 : 20) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return true;
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Reads one number from /proc/<pid>/status: "VmRSS:   1234 kB" gives 1234, as strtol skips the
// padding and stops at the unit. -1 means the process or the field doesn't exist.
long procStatusValue(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole name match, not just the start of a longer one.
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace velorift::test
