#pragma once
// A state built with fakes and a headless window over it.
#include <memory>

#include "vorna/app/i18n.hpp"
#include "vorna/gui/headless.hpp"
#include "../../app/tests/app_fixture.hpp"

namespace vorna::gui::testing {

struct Window {
  app::testing::AppFixture fx;
  HeadlessDriver ui;
  explicit Window(const settings::AppSettings& s = app::testing::AppFixture::with_level(), std::optional<std::string> page = {})
      : fx(s, std::move(page)), ui(*fx.app) {
    ui.frame();
  }
  app::AppState& app() { return *fx.app; }
};

}  // namespace vorna::gui::testing
