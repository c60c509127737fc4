#include "service/command_line.h"

namespace velorift {

namespace {

constexpr const char* kExportFlag = "export-connection";

// Flags in name order, as the conventional listing has them.
std::string usage(const std::string& program) {
  return "Usage of " + program +
         ":\n  -autostart\n    \t静默后台启动\n"
         "  -export-connection file\n    \t把客户端连接文件 (服务器地址、端口、访问密钥) 写入 file 后退出\n"
         "  -version\n    \t打印版本号及所用 TLS/QUIC 库的版本\n";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool parseBoolValue(const std::string& text, bool& value) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) {
      value = true;
      return true;
    }
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) {
      value = false;
      return true;
    }
  }
  return false;
}

CommandLine parseCommandLine(const std::string& program, const std::vector<std::string>& args) {
  CommandLine result;
  auto fail = [&](const std::string& message) {
    result.action = CommandLine::Action::Error;
    result.diagnostics = message + "\n" + usage(program);
    return result;
  };

  bool version = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a non-flag or a lone "-"
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);

    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    if (name == kExportFlag) {
      // A string flag takes the next argument when it has no "=value".
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      if (value.empty()) return fail("invalid value \"\" for flag -" + name + ": a file path is needed");
      result.exportConnectionPath = value;
      continue;
    }
    if (name != "autostart" && name != "version") {
      if (name == "h" || name == "help") {
        result.action = CommandLine::Action::Help;
        result.diagnostics = usage(program);
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    bool v = true;
    if (hasValue && !parseBoolValue(value, v)) {
      return fail("invalid boolean value " + quoted(value) + " for -" + name + ": parse error");
    }
    (name == "version" ? version : result.startSilent) = v;
  }
  // As Go's flag package does: every flag is parsed first, so a bad flag
  // anywhere wins over -version.
  if (version) {
    result.action = CommandLine::Action::Version;
    return result;
  }

  // Whatever the parser made of it, the exact argument asks for a silent
  // start, even behind the point where parsing stopped.
  for (const std::string& s : args) {
    if (s == "-autostart" || s == "--autostart") result.startSilent = true;
  }
  return result;
}

}  // namespace velorift
