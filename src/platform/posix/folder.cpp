/*
 * Answers folder questions straight from the file system; a listing or current folder that cannot
 * be had is nullopt, which keeps it apart from an empty listing.
 */
#include "platform/folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/system.h"

namespace velorift::platform {

std::optional<std::vector<std::string>> listFiles(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    struct stat st{};
    // stat follows a link, so a link to a file counts as the file.
    if (::stat(joinPath(folder, name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  return names;
}

std::optional<std::string> currentFolder() {
  // Given a null buffer, getcwd allocates one of the needed size, which must be released with
  // free.
  std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), ::free);
  if (!cwd) return std::nullopt;
  return std::string(cwd.get());
}

// Device and inode decide, so links and different spellings match; a path that cannot be read
// matches nothing, not even itself.
bool sameFolder(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace velorift::platform
