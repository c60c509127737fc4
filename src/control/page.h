#pragma once
// The control page, compiled into the program from control_page.html.
#include <string_view>

namespace velorift {

extern const std::string_view uiServerHTML;

}  // namespace velorift
