// trayWndProc's table and the menu's items, with the commands replaced by
// counters. The platform below is the Linux one: no window, no menu shown.
#include <gtest/gtest.h>

#include <string>

#include "common/utf16_field.h"
#include "desktop/tray.h"

namespace velorift {
namespace {

struct Counts {
  int open = 0, toggle = 0, exit = 0;
};

class TrayLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    hwnd = CreateTrayWindow(TrayCommands{[this] { ++counts.open; }, [this] { ++counts.toggle; },
                                         [this](platform::WindowHandle w) {
                                           ++counts.exit;
                                           exitWindow = w;
                                         },
                                         [this] { return running; }});
  }
  platform::WindowHandle hwnd = nullptr;
  platform::WindowHandle exitWindow = nullptr;
  Counts counts;
  bool running = true;
};

TEST_F(TrayLogic, EveryRowOfTheWindowProcedure) {
  struct Row {
    uint32_t msg;
    uintptr_t wParam;
    intptr_t lParam;
    std::optional<intptr_t> result;  // nullopt: DefWindowProcW
    int open, toggle, exit;
  };
  const Row rows[] = {
      {0x0002, 0, 0, 0, 0, 0, 0},                 // WM_DESTROY
      {0x0111, 2001, 0, 0, 1, 0, 0},              // open
      {0x0111, 0x10000 | 2001, 0, 0, 1, 0, 0},    // the low word only
      {0x0111, 2002, 0, 0, 0, 1, 0},              // toggle
      {0x0111, 2003, 0, 0, 0, 0, 1},              // exit
      {0x0111, 2004, 0, 0, 0, 0, 0},              // no such item
      {0x0111, 0, 0, 0, 0, 0, 0},
      {1124, 0, 0x0202, 0, 1, 0, 0},              // left button up
      {1124, 0, 0x0203, 0, 1, 0, 0},              // double click
      {1124, 0, 0x0205, 0, 0, 0, 0},              // right button up: the menu (none chosen here)
      {1124, 0, 0x0201, 0, 0, 0, 0},              // left button down
      {1124, 0, 0x0204, 0, 0, 0, 0},              // right button down
      {1124, 0, 0x0200, 0, 0, 0, 0},              // mouse move
      {1124, 0, 0x10202, 0, 0, 0, 0},             // compared as a whole value
      {0x0010, 0, 0, std::nullopt, 0, 0, 0},      // WM_CLOSE: default handling destroys the window
      {1125, 0, 0, 0, 1, 0, 0},                   // a later copy's open request (WM_USER + 101)
      {1126, 0, 0x0202, std::nullopt, 0, 0, 0},
  };
  for (const auto& r : rows) {
    counts = {};
    auto result = trayWndProc(hwnd, r.msg, r.wParam, r.lParam);
    std::string label = std::to_string(r.msg) + "/" + std::to_string(r.wParam) + "/" + std::to_string(r.lParam);
    EXPECT_EQ(result, r.result) << label;
    EXPECT_EQ(counts.open, r.open) << label;
    EXPECT_EQ(counts.toggle, r.toggle) << label;
    EXPECT_EQ(counts.exit, r.exit) << label;
  }
  trayWndProc(hwnd, 0x0111, 2003, 0);
  EXPECT_EQ(exitWindow, hwnd);
}

TEST_F(TrayLogic, MenuItemsFollowTheTunnelState) {
  auto running = trayMenuItems(true);
  ASSERT_EQ(running.size(), 4u);
  EXPECT_EQ(running[0].id, 2001);
  EXPECT_EQ(running[0].text, "打开主界面 (Open UI)");
  EXPECT_EQ(running[1].id, 2002);
  EXPECT_EQ(running[1].text, "\xE2\x8F\xB9 停止加速服务 (Stop)");  // U+23F9
  EXPECT_EQ(running[2].id, 0);                                     // separator
  EXPECT_EQ(running[3].id, 2003);
  EXPECT_EQ(running[3].text, "\xE2\x9D\x8C 彻底退出程序 (Exit)");  // U+274C
  EXPECT_EQ(trayMenuItems(false)[1].text, "\xE2\x96\xB6 启动加速服务 (Start)");  // U+25B6
}

TEST(Utf16Fields, TextTerminatorAndCut) {
  auto tip = stringToUTF16Array128(kWindowTitle);
  std::u16string expected = u"Velorift RDP - 加速服务端";
  EXPECT_EQ(std::u16string(tip.data()), expected);
  for (std::size_t i = expected.size(); i < tip.size(); ++i) EXPECT_EQ(tip[i], 0) << i;
  // The longest fixed text, the minimise balloon's, fits with room to spare.
  auto info = stringToUTF16Array256("加速服务正在后台静默守护，双击托盘图标可重新打开主界面。");
  EXPECT_EQ(std::u16string(info.data()).size(), 28u);
  auto title = stringToUTF16Array64(std::string(100, 'x'));  // cut, still ending with a zero
  EXPECT_EQ(title[62], u'x');
  EXPECT_EQ(title[63], 0);
  EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80"), std::u16string(u"\U0001F600"));
  EXPECT_EQ(utf8ToUtf16("a\xC0\x80" "b"), std::u16string(u"a\uFFFD\uFFFDb"));
  EXPECT_EQ(utf8ToUtf16("\xED\xA0\x80"), std::u16string(u"\uFFFD\uFFFD\uFFFD"));  // a surrogate
}

}  // namespace
}  // namespace velorift
