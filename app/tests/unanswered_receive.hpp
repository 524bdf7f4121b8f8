#pragma once
// A receive started as the Receive page starts one, with nobody at its signaling address, so
// that it keeps connecting.
#include <optional>

#include "app_fixture.hpp"
#include "unanswered_runners.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/receive.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::app::testing {

// Without into_state the test owns the state's record. Made after the fixture, so that the
// runners go before the state's runtime.
class UnansweredReceive {
 public:
  explicit UnansweredReceive(AppFixture& f, bool into_state = true) : f_(f) {
    f.app->runners = unanswered_runners(*f.app, into_state);
    f.app->code = "ROWS-TEST-CODE-ROWS-TEST-CODE";
    f.app->settings.out_dir = (f.dir.path() / "in").string();
    f.app->page = Page::Receive;
    start_receive(*f.app);
  }
  ~UnansweredReceive() { f_.app->runners.reset(); }
  UnansweredReceive(const UnansweredReceive&) = delete;
  UnansweredReceive& operator=(const UnansweredReceive&) = delete;

 private:
  AppFixture& f_;
  testsupport::ScopedEnv stun_{"VORNA_STUN_URL", "stun:127.0.0.1:9"};
};

}  // namespace vorna::app::testing
