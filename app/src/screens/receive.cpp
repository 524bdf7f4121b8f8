#include "vorna/app/screens/receive.hpp"

#include <algorithm>
#include <cmath>

#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/base/text.hpp"

namespace vorna::app {

void typed_receive_code(AppState& app) {
  std::string out;
  const std::string_view in = app.code;
  for (size_t i = 0; i < in.size();) {
    char32_t cp;
    const size_t n = utf8::decode(in, i, cp);
    if (n == 0) {
      out += in[i++];  // not UTF-8: kept as it is
      continue;
    }
    if (!utf8::is_space(cp)) out.append(in.substr(i, n));
    i += n;
  }
  app.code = std::move(out);
}

int code_box_rows(size_t chars, float width) {
  if (!(width >= 1)) return chars == 0 ? 1 : 4;
  const double rows = std::ceil(static_cast<double>(chars) * 9.0 / static_cast<double>(width));
  return static_cast<int>(std::clamp(rows, 1.0, 4.0));
}

std::string code_box_lines(std::string_view code, float width) {
  const size_t per_line = width >= 9 ? static_cast<size_t>(width / 9) : 1;
  std::string out;
  size_t in_line = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    const bool starts_char = (static_cast<unsigned char>(code[i]) & 0xC0) != 0x80;
    if (starts_char && in_line++ == per_line) {
      out += '\n';
      in_line = 1;
    }
    out += code[i];
  }
  return out;
}

void paste_receive_code(AppState& app, std::string_view clipboard) { app.code = std::string(utf8::trim_space(clipboard)); }

bool can_start_receive(const AppState& app) {
  return app.runners && app.code.size() >= kMinCodeBytes && !utf8::trim_space(app.settings.out_dir).empty() &&
         !session_active(app.session);
}

namespace {

void start_receive_as(AppState& app, bool offer) {
  if (app.runners && session_active(app.session)) {
    push_notice(app, tr("conflict.already_running"));
    return;
  }
  if (!can_start_receive(app)) return;
  auto started = app.runners->start_receive(app.code, app.settings.out_dir, !offer);
  if (!started) {
    push_notice(app, started.error().message());
    return;
  }
  app.session_on_lan = (*started)->lan;
  begin_transfer(app, Page::Receive, (*started)->progress);
}

}  // namespace

void start_receive(AppState& app) {
  // A plain code: no @tag peer from an earlier session.
  if (app.runners && !session_active(app.session))
    app.session_pending->with([](SessionPending& p) { p = SessionPending{}; });
  start_receive_as(app, false);
}

void start_tag_receive(AppState& app) { start_receive_as(app, true); }

}  // namespace vorna::app
