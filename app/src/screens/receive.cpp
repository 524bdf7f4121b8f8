#include "vorna/app/screens/receive.hpp"

#include "vorna/base/text.hpp"

namespace vorna::app {

void paste_receive_code(AppState& app, std::string_view clipboard) { app.code = std::string(utf8::trim_space(clipboard)); }

}  // namespace vorna::app
