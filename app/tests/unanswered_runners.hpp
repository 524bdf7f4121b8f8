#pragma once
// The window's runners on a signaling server nobody answers: a start and its code show,
// nothing connects.
#include <memory>

#include "vorna/app/runners/runners.hpp"
#include "vorna/app/state.hpp"

namespace vorna::app::testing {

// With `window_record` the sessions report into the window's own session record, so that
// session_active follows them; else into records of their own.
inline std::shared_ptr<Runners> unanswered_runners(AppState& app, bool window_record = true) {
  RunnersDeps d;
  d.executor = app.runtime->executor();
  d.settings = [] {
    settings::SettingsState st;
    st.signal = "ws://127.0.0.1:9/ws";
    return st;
  };
  if (window_record) d.receive_session = d.send_session = app.session;
  return std::make_shared<Runners>(std::move(d));
}

}  // namespace vorna::app::testing
