/*
 * Runs argument lists through parseCommandLine and compares the returned CommandLine: its action,
 * silent-start flag, export path, exit status and diagnostics text. Two tests loop over tables,
 * and one checks messages and statuses call by call. The expected results come from two
 * overlapping mechanisms: flag parsing, which stops at the first non-flag, and a separate scan
 * that finds an exact -autostart even behind that point. Cases share no state, so their order does
 * not matter.
 */
#include "service/command_line.h"

#include <gtest/gtest.h>

namespace velorift {
namespace {

using Action = CommandLine::Action;

struct Case {
  // The program name is not included; parseCommandLine takes it as its first parameter.
  std::vector<std::string> args;
  Action action;
  // Compared only when action is Run, so the false in Error, Help and Version rows claims nothing
  // about startSilent.
  bool silent;
};

TEST(CommandLine, Table) {
  // The rows also fix which outcome wins. An undefined flag after -version gives Error, -h after
  // -version gives Help, and -version=false is an ordinary run. For {"x", "-autostart"} parsing
  // ends at x without an error, yet the scan still makes the start silent.
  const Case cases[] = {
      {{}, Action::Run, false},
      {{"-autostart"}, Action::Run, true},
      {{"--autostart"}, Action::Run, true},
      {{"-autostart=true"}, Action::Run, true},
      {{"--autostart=1"}, Action::Run, true},
      {{"-autostart=T"}, Action::Run, true},
      {{"-autostart=false"}, Action::Run, false},
      {{"-autostart=0"}, Action::Run, false},
      {{"-autostart=False"}, Action::Run, false},
      {{"-autostart", "-autostart=false"}, Action::Run, true},  // the exact-match scan wins
      {{"x", "-autostart"}, Action::Run, true},                 // parsing stopped at x
      {{"--", "-autostart"}, Action::Run, true},
      {{"-", "-autostart"}, Action::Run, true},
      {{"x", "-nosuchflag"}, Action::Run, false},  // after a non-flag nothing is parsed
      {{"--", "-x"}, Action::Run, false},
      {{"x", "-autostart=false"}, Action::Run, false},
      {{"x", "--autostart=true"}, Action::Run, false},  // "=value" is not matched by the scan
      {{"-x"}, Action::Error, false},
      {{"--x=1"}, Action::Error, false},
      {{"-autostart=yes"}, Action::Error, false},
      {{"-autostart="}, Action::Error, false},
      {{"---autostart"}, Action::Error, false},
      {{"-=true"}, Action::Error, false},
      {{"-Autostart"}, Action::Error, false},
      {{"-autostart", "-x"}, Action::Error, false},
      {{"-h"}, Action::Help, false},
      {{"--help"}, Action::Help, false},
      {{"-help=1"}, Action::Help, false},
      {{"-autostart", "--h"}, Action::Help, false},
      {{"-version"}, Action::Version, false},
      {{"--version"}, Action::Version, false},
      {{"-version=true"}, Action::Version, false},
      {{"-autostart", "-version"}, Action::Version, false},
      {{"-version=false"}, Action::Run, false},
      {{"x", "-version"}, Action::Run, false},          // parsing stopped at x
      {{"-version", "-x"}, Action::Error, false},       // every flag is parsed before acting
      {{"-version=maybe"}, Action::Error, false},
      {{"-Version"}, Action::Error, false},
      {{"-version", "-h"}, Action::Help, false},
  };
  for (const auto& c : cases) {
    std::string label;
    // Brackets keep argument boundaries visible: {"x", "-version"} is labelled [x][-version].
    for (auto& a : c.args) label += "[" + a + "]";
    CommandLine cl = parseCommandLine("velorift-server", c.args);
    EXPECT_EQ(cl.action, c.action) << label;
    if (c.action == Action::Run) {
      EXPECT_EQ(cl.startSilent, c.silent) << label;
    }
  }
}

TEST(CommandLine, DiagnosticsAndStatus) {
  CommandLine err = parseCommandLine("prog", {"-x"});
  EXPECT_EQ(err.exitStatus(), 2);
  EXPECT_NE(err.diagnostics.find("flag provided but not defined: -x"), std::string::npos);
  // The error message for -x does not mention this flag, so finding it shows that the usage list
  // is included as well.
  EXPECT_NE(err.diagnostics.find("-autostart"), std::string::npos);
  EXPECT_NE(err.diagnostics.find("静默后台启动"), std::string::npos);

  CommandLine help = parseCommandLine("prog", {"--help"});
  EXPECT_EQ(help.exitStatus(), 0);
  // Compared whole, so adding, renaming or reordering a flag, or changing the indentation, means
  // updating this text.
  EXPECT_EQ(help.diagnostics,
            "Usage of prog:\n  -autostart\n    \t静默后台启动\n  -export-connection file\n    \t把客户端连接文件 "
            "(服务器地址、端口、访问密钥) 写入 file 后退出\n  -version\n    \t打印版本号及所用 TLS/QUIC 库的版本\n");
  EXPECT_EQ(parseCommandLine("prog", {"-version"}).exitStatus(), 0);

  CommandLine bad = parseCommandLine("prog", {"-autostart=maybe"});
  EXPECT_NE(bad.diagnostics.find("invalid boolean value \"maybe\" for -autostart"), std::string::npos);
  EXPECT_EQ(parseCommandLine("prog", {}).exitStatus(), 0);
}

// The string flag: "=value" or the next argument, whatever it looks like.
TEST(CommandLine, ExportConnection) {
  struct ExportCase {
    std::vector<std::string> args;
    Action action;
    std::string path;
    // Left empty to skip the check; otherwise it need only occur somewhere in the diagnostics.
    std::string diagnostic;  // for errors
  };
  // Only the first equals sign separates name from value, so -export-connection=x=y yields the
  // path x=y. A missing value and an explicitly empty one are both errors, but with different
  // messages.
  const ExportCase cases[] = {
      {{"-export-connection", "a.velorift"}, Action::Run, "a.velorift", ""},
      {{"--export-connection=C:\\Users\\me\\a b.velorift"}, Action::Run, "C:\\Users\\me\\a b.velorift", ""},
      {{"-export-connection", "-autostart"}, Action::Run, "-autostart", ""},
      {{"-autostart", "-export-connection=x=y"}, Action::Run, "x=y", ""},
      {{"x", "-export-connection", "a"}, Action::Run, "", ""},  // after a non-flag nothing is parsed
      {{"-export-connection"}, Action::Error, "", "flag needs an argument: -export-connection"},
      {{"-export-connection="}, Action::Error, "", "invalid value \"\" for flag -export-connection"},
      {{"-export-connection", "a", "-x"}, Action::Error, "", "flag provided but not defined: -x"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (auto& a : c.args) label += "[" + a + "]";
    CommandLine cl = parseCommandLine("prog", c.args);
    EXPECT_EQ(cl.action, c.action) << label;
    // Error rows leave the path unchecked: in the last one "a" is read as the value before -x is
    // rejected.
    if (c.action == Action::Run) {
      EXPECT_EQ(cl.exportConnectionPath, c.path) << label;
    }
    if (!c.diagnostic.empty()) {
      EXPECT_NE(cl.diagnostics.find(c.diagnostic), std::string::npos) << cl.diagnostics;
    }
  }
  // The exact-argument scan still asks for a silent start behind the value.
  EXPECT_TRUE(parseCommandLine("prog", {"-export-connection", "-autostart"}).startSilent);
}

}  // namespace
}  // namespace velorift
