/*
 * Loads the settings, builds a connection record and writes it out, stopping at the first error.
 */
#include "service/export_connection.h"

#include <cstdio>

#include "settings/config.h"
#include "settings/connection_export.h"
#include "settings/connection_file.h"

namespace velorift {

int runExportConnection(const std::string& path) {
  // Loading also saves, so a key freshly generated here is kept for later starts if that save
  // succeeds.
  Config cfg = LoadConfig();
  ConnectionFile file;
  Error err = connectionFileFor(cfg, file);
  // Skipped after a failed conversion, leaving `path` unwritten.
  if (!err) err = writeConnectionFile(path, file);
  if (err) {
    std::fprintf(stderr, "导出连接文件失败: %s\n", err->c_str());
    return 1;
  }
  // The key is in the file, never on the screen.
  std::printf("连接文件已写入 %s (服务器 %s, UDP 端口 %u; 内含访问密钥, 请像密码一样保管)\n", path.c_str(),
              file.host.c_str(), static_cast<unsigned>(file.port));
  return 0;
}

}  // namespace velorift
