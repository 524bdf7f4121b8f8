// Two windows, two accounts on the test server: each claims a @tag, one asks the other to be a
// contact and is accepted, they chat both ways with the unread badge rising and clearing, and
// the message menu opens on a bubble; in English and German, each step on a screenshot.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "window_harness.hpp"

namespace vorna::windowtest {
namespace {

bool has(const nlohmann::json& j, const std::string& id) {
  for (auto& w : j["widgets"])
    if (w["id"] == id) return true;
  return false;
}

uint64_t unread(const nlohmann::json& j, const std::string& tag) {
  const auto& u = j["chat"]["unread"];
  return u.contains(tag) ? u[tag].get<uint64_t>() : 0;
}

bool shows_message(const nlohmann::json& j, const std::string& body, bool out) {
  for (const auto& m : j["chat"]["messages"])
    if (m.value("body", "") == body && m.value("out", !out) == out && !m.value("pending", true)) return true;
  return false;
}

int contact_state(const nlohmann::json& j, const std::string& tag) {
  for (const auto& c : j["chat"]["contacts"])
    if (c.value("tag", "") == tag) return c.value("state", -1);
  return -1;
}

struct ChatPair {
  Desktop d{false, "2600x1000x24"};
  SignalServer signal{d.dir.path(), {"--token", "tok-a=ann", "--token", "tok-b=ben"}};
  XConnection x{d.display};
  std::string lang;
  std::unique_ptr<Vorna> a, b;
  Window wa = 0, wb = 0;

  explicit ChatPair(std::string language) : lang(std::move(language)) {
    auto open = [&](const std::string& who, const std::string& account, std::optional<Window> besides) {
      nlohmann::json j = nlohmann::json::parse(kEnglish);
      j["language"] = lang;
      j["signal"] = signal.url;
      auto v = std::make_unique<Vorna>(d, j.dump(), "contacts", std::vector<std::string>{}, who, true);
      // The account's own settings, as its profile folder holds them after a sign-in.
      fs::create_directories(v->home / "cfg" / "users" / account);
      std::ofstream(v->home / "cfg" / "users" / account / "gui_settings.json") << j.dump();
      return v;
    };
    a = open("a", "ann", std::nullopt);
    auto found = x.find_window("vorna", std::chrono::seconds(60));
    if (!found || !a->until([](auto&) { return true; })) throw std::runtime_error("window A did not open");
    wa = *found;
    run(d, {"xdotool", "windowmove", "--sync", std::to_string(wa), "0", "0"});
    b = open("b", "ben", wa);
    found = x.find_window("vorna", std::chrono::seconds(60), wa);
    if (!found || !b->until([](auto&) { return true; })) throw std::runtime_error("window B did not open");
    wb = *found;
    run(d, {"xdotool", "windowmove", "--sync", std::to_string(wb), "1300", "0"});
  }

  bool click(Vorna& v, Window w, const std::string& id) { return click_widget(d, x, v, w, id); }
  // Waits for the probe, moving the pointer over the window now and then so that a window
  // that sleeps until input draws what arrived.
  template <class Pred>
  bool wait(Vorna& v, Window w, Pred&& pred, std::chrono::milliseconds bound = 2 * testsupport::kHangBound) {
    int i = 0;
    return eventually(
        [&] {
          if (++i % 10 == 0) {
            run(d, {"xdotool", "windowfocus", "--sync", std::to_string(w)});
            run(d, {"xdotool", "mousemove", "--window", std::to_string(w), std::to_string(600 + (i / 10) % 2), "8"});
          }
          nlohmann::json j = v.state();
          return j.is_object() && pred(j);
        },
        bound);
  }
  void shot(const std::string& step, const Vorna& settle) {
    const int f0 = settle.state().value("frames", 0);
    (void)eventually([&] { return settle.state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(2));
    if (auto s = x.capture_root()) s->write_png((shots_dir() / ("chat-" + lang + "-" + step + ".png")).string());
  }
  // Without a window manager a click does not move the keyboard focus: the window is focused
  // before typing.
  bool type(Vorna& v, Window w, const std::string& id, const std::string& text, bool enter) {
    run(d, {"xdotool", "windowfocus", "--sync", std::to_string(w)});
    return type_into_widget(d, x, v, w, id, text, 1, enter);
  }
  static bool fails(const char* why) {
    ADD_FAILURE() << why;
    return false;
  }
  // The claim dialog answered with the name.
  bool claim(Vorna& v, Window w, const std::string& name) {
    if (!wait(v, w, [](auto& j) { return has(j, "tag.claim_name"); })) return fails("no claim dialog");
    if (!type(v, w, "tag.claim_name", name, false)) return fails("the name not typed");
    if (!click(v, w, "tag.claim")) return fails("Claim not enabled");
    return wait(v, w, [&](auto& j) { return j["chat"].value("my_tag", "") == name; }) || fails("not claimed");
  }
  // Typed, then Return (which sends and empties the field).
  bool say(Vorna& v, Window w, const std::string& text) {
    if (!type(v, w, "chat.input", text, false)) return false;
    hold_keys(d, v, "Return");
    return wait(v, w, [](auto& j) { return label(j, "chat.input").empty(); });
  }
};

class WindowChat : public ::testing::TestWithParam<const char*> {};

TEST_P(WindowChat, TwoAccountsBecomeContactsAndChat) {
  ChatPair p(GetParam());
  Vorna& a = *p.a;
  Vorna& b = *p.b;
  run(p.d, {"xdotool", "windowfocus", "--sync", std::to_string(p.wa)});
  a.send("tag-account ann tok-a");
  run(p.d, {"xdotool", "windowfocus", "--sync", std::to_string(p.wb)});
  b.send("tag-account ben tok-b");
  ASSERT_TRUE(p.claim(a, p.wa, "ann_tag")) << a.state().dump();
  ASSERT_TRUE(p.claim(b, p.wb, "ben_tag")) << b.state().dump();
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return has(j, "chat.add_input"); }));
  p.shot("1-empty-list", a);

  // Ann asks, Ben accepts.
  ASSERT_TRUE(p.type(a, p.wa, "chat.add_input", "@Ben_tag", false));
  ASSERT_TRUE(p.click(a, p.wa, "chat.add"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return contact_state(j, "ben_tag") == 1; }))
      << a.state().dump();
  ASSERT_TRUE(p.wait(b, p.wb, [](auto& j) { return has(j, "chat.accept_contact.ann_tag"); }))
      << b.state().dump();
  p.shot("2-request", b);
  ASSERT_TRUE(p.click(b, p.wb, "chat.accept_contact.ann_tag"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return contact_state(j, "ben_tag") == 0; }))
      << a.state().dump();

  // Ann writes while Ben looks at no chat: his badge rises.
  ASSERT_TRUE(p.click(a, p.wa, "chat.row.ben_tag"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return has(j, "chat.input"); }));
  ASSERT_TRUE(p.say(a, p.wa, "Hello Ben"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return shows_message(j, "Hello Ben", true); })) << a.state().dump();
  ASSERT_TRUE(p.say(a, p.wa, "Are you there?"));
  ASSERT_TRUE(p.wait(b, p.wb, [](auto& j) { return unread(j, "ann_tag") == 2; })) << b.state().dump();
  p.shot("3-unread-badge", b);

  // Ben opens the chat: the badge clears, the history shows both, and he answers.
  ASSERT_TRUE(p.click(b, p.wb, "chat.row.ann_tag"));
  ASSERT_TRUE(p.wait(b, p.wb, [](auto& j) {
    return unread(j, "ann_tag") == 0 && shows_message(j, "Hello Ben", false) && shows_message(j, "Are you there?", false);
  })) << b.state().dump();
  ASSERT_TRUE(p.say(b, p.wb, "Yes, hi Ann!"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return shows_message(j, "Yes, hi Ann!", false); })) << a.state().dump();
  EXPECT_EQ(unread(a.state(), "ben_tag"), 0u) << "the open chat counts nothing unread";
  p.shot("4-timeline", a);

  // The message menu on Ann's view of Ben's answer.
  const auto rect = rect_of(a.state(), "chat.msg.2");
  ASSERT_TRUE(rect);
  const auto g = p.x.geometry(p.wa);
  const int cx = int(((*rect)[0].get<double>() + (*rect)[2].get<double>()) / 2);
  const int cy = int(((*rect)[1].get<double>() + (*rect)[3].get<double>()) / 2);
  run(p.d, {"xdotool", "mousemove", "--sync", std::to_string(g.x + cx), std::to_string(g.y + cy), "click", "3"});
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return has(j, "chat.reply") && has(j, "chat.delete_message"); }));
  p.shot("5-message-menu", a);
  EXPECT_EQ(a.state().value("missing_glyphs", -1), 0);
  EXPECT_EQ(b.state().value("missing_glyphs", -1), 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowChat, ::testing::Values("en", "de"));

}  // namespace
}  // namespace vorna::windowtest
