/*
 * Answers the platform calls for files, environment, clock, randomness and program folders with
 * Linux system calls. File writers open a descriptor, push the data through writeAll and close it;
 * those that return an Error save errno before a close can change it. The program's own location
 * is read from /proc/self/exe, and the settings and state folders both come from xdgFolder. No
 * state is kept between calls.
 */
#include "platform/system.h"

#include <malloc.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace velorift::platform {

namespace {

// Takes the error number as an argument because callers often close a descriptor first, which may
// overwrite errno.
std::string osError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + strerror(err);
}

// Writes all of `data`, retrying short writes and interruptions.
bool writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  for (int i = 0; i < 4; ++i) {
    // readlink adds no terminator and cuts a long target silently, so a result that fills the
    // buffer counts as cut and is retried at twice the size. With a PATH_MAX of 4096 the four
    // tries use 4096, 8192, 16384 and 32768 bytes.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
  return std::nullopt;
}

// A variable that is set but empty gives an empty string, not nullopt; callers that treat both
// alike must test for it.
std::optional<std::string> getEnv(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

LocalTime localTimeNow() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  LocalTime t;
  // If the conversion fails, the default-constructed LocalTime is returned.
  if (::localtime_r(&now, &tm) != nullptr) {
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    // A leap second shows as :60; the log's clock has no such second.
    t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  }
  return t;
}

bool secureRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // With flags 0 the call blocks until the kernel's pool is initialised. A signal can cut a
    // large request short, so the loop goes on behind the bytes already filled. After a false
    // return the buffer may be partly filled and must not be used.
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::string> pathBesideExecutable(const std::string& name) {
  auto exe = executablePath();
  if (!exe) return std::nullopt;
  auto slash = exe->rfind('/');
  if (slash == std::string::npos) return name;
  // Keeps the slash: /opt/app/main with the name x.dat gives /opt/app/x.dat.
  return exe->substr(0, slash + 1) + name;
}

// An empty file gives an empty string; nullopt means that opening or reading failed, and a partial
// read is discarded.
std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes all of `data` to the open `fd` and closes it, whatever happens.
static Error writeAndClose(int fd, const std::string& path, const std::string& data) {
  if (!writeAll(fd, data)) {
    int err = errno;
    ::close(fd);
    return osError("write", path, err);
  }
  // Some file systems report a delayed write error at close, so its result decides success too.
  if (::close(fd) != 0) return osError("close", path, errno);
  return std::nullopt;
}

// The old content is gone once the open succeeds, so a failed write leaves a short file. The mode
// applies to a newly created file and is narrowed by the umask.
Error writeFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return osError("open", path, errno);
  return writeAndClose(fd, path, data);
}

Error writeOwnerOnlyFile(const std::string& path, const std::string& data) {
  // Not truncated on open: the old content and the new one only ever sit in
  // the file once its mode is narrowed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return osError("stat", path, err);
  }
  // A file of another owner cannot be narrowed; the secret is then not
  // written into it rather than left readable by others.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return osError("chmod", path, err);
  }
  if (::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    return osError("truncate", path, err);
  }
  return writeAndClose(fd, path, data);
}

bool appendFile(const std::string& path, const std::string& data) {
  // O_APPEND moves to the current end on every write, so other appenders' data is not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, data);
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void releaseFreeMemory() { malloc_trim(0); }

std::optional<std::uint64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// rename swaps the target in one step, so readers see the old or the new file; both paths must be
// on the same file system.
bool replaceFile(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

void useParentConsole() {}  // a POSIX program always has its standard streams

}  // namespace velorift::platform

namespace velorift::platform {

std::optional<std::string> executableFolder() {
  auto exe = executablePath();
  if (!exe) return std::nullopt;
  auto slash = exe->rfind('/');
  if (slash == std::string::npos) return std::string(".");
  // A program directly in the root has its slash at index 0, where the plain substr would give an
  // empty string.
  return slash == 0 ? std::string("/") : exe->substr(0, slash);
}

bool canCreateFileIn(const std::string& dir) {
  std::string probe = joinPath(dir, ".velorift-write-probe-" + std::to_string(::getpid()));
  // O_EXCL makes the open fail if the name exists, so the unlink below removes a file this call
  // created.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

namespace {

// $<xdgVar> when it is an absolute path (the XDG rule: relative ones are
// ignored), else $HOME/<fallback>; then "velorift".
std::optional<std::string> xdgFolder(const char* xdgVar, const char* fallback) {
  // With HOME=/home/u and no usable XDG_CONFIG_HOME, the settings folder is
  // /home/u/.config/velorift. The path is only built here; no folder is created.
  auto xdg = getEnv(xdgVar);
  if (xdg && !xdg->empty() && xdg->front() == '/') return joinPath(*xdg, "velorift");
  auto home = getEnv("HOME");
  if (!home || home->empty()) return std::nullopt;
  return joinPath(joinPath(*home, fallback), "velorift");
}

}  // namespace

std::optional<std::string> userSettingsFolder() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

std::optional<std::string> userStateFolder() { return xdgFolder("XDG_STATE_HOME", ".local/state"); }

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string osErrorText(int code) { return strerror(code); }

}  // namespace velorift::platform
