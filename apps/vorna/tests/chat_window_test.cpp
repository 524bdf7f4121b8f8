// Two windows, two accounts on the test server: each claims a @tag, one asks the other to be a
// contact and is accepted, they chat both ways with the unread badge rising and clearing while
// the unfocused window posts its notifications on a private session bus (none for a muted
// chat), and the message menu opens on a bubble. Then files offered from the chat: the first
// asks for the security code and pins the sender's key, the next one goes without the
// first-contact note, and after the sender's identity seed is replaced the receiver is warned
// that the key changed. In English and German, each step on a screenshot.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <regex>

#include <nlohmann/json.hpp>

#include "vorna/app/i18n.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/keychain.hpp"
#include "vorna/platform/credential_store.hpp"
#include "window_harness.hpp"

namespace vorna::windowtest {
namespace {


uint64_t unread(const nlohmann::json& j, const std::string& tag) {
  const auto& u = j["chat"]["unread"];
  return u.contains(tag) ? u[tag].get<uint64_t>() : 0;
}

bool shows_message(const nlohmann::json& j, const std::string& body, bool out) {
  for (const auto& m : j["chat"]["messages"])
    if (m.value("body", "") == body && m.value("out", !out) == out && !m.value("pending", true)) return true;
  return false;
}

// The summary and body of each Notify call the bus monitor printed.
std::vector<std::pair<std::string, std::string>> notify_calls(const fs::path& log) {
  std::vector<std::pair<std::string, std::string>> calls;
  std::istringstream in(read_text(log));
  std::string line;
  std::vector<std::string> strings;
  bool in_notify = false;
  auto flush = [&] {
    if (in_notify && strings.size() >= 4) calls.emplace_back(strings[2], strings[3]);
    strings.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind("method call", 0) == 0 || line.rfind("method return", 0) == 0 || line.rfind("signal", 0) == 0 ||
        line.rfind("error", 0) == 0) {
      flush();
      in_notify = line.find("member=Notify") != std::string::npos;
    } else if (in_notify) {
      const size_t at = line.find("string \"");
      if (at != std::string::npos && line.find_first_not_of(' ') == at)
        strings.push_back(line.substr(at + 8, line.rfind('"') - at - 8));
    }
  }
  flush();
  return calls;
}

// How many Notify calls name `summary` in their title and carry `body`.
size_t notified(const fs::path& log, const std::string& summary, const std::string& body) {
  size_t n = 0;
  for (const auto& [s, b] : notify_calls(log)) n += s.find(summary) != std::string::npos && b == body;
  return n;
}

bool muted(const nlohmann::json& j, const std::string& tag) {
  for (const auto& t : j["chat"]["muted"])
    if (t == tag) return true;
  return false;
}

// An identity seed for the account in the window's credential file, as a sign-in leaves it.
void store_seed(const fs::path& cfg, const std::string& account, uint8_t first) {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + 7 * i);
  fs::create_directories(cfg);
  platform::FileCredentialStore store(cfg / platform::kCredentialStoreFile, cfg / platform::kCredentialKeyFile);
  auto set = store.set(core::kIdentityService, core::identity_seed_entry_name(account), base64_encode(seed));
  if (!set) throw std::runtime_error("seed not stored: " + set.error().text);
}

// A text of the security-code dialog about Ann, in the window's language.
std::string shown(const char* key, const std::string& lang) {
  app::set_language(lang);
  return app::fill_placeholders(app::tr(key), {{"tag", "@ann_tag"}});
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The pin file as the golden file has it: the golden's {first_seen} and {last_verified} are
// the file's own times once they lie between `from` and now.
std::string pins_as_golden(const std::string& pins, int64_t from) {
  const std::string golden = read_text(fs::path(VORNA_REPO_ROOT) / "apps/vorna/tests/golden/tag_pins.json");
  std::smatch m;
  if (!std::regex_search(pins, m, std::regex(R"("first_seen": (\d+),\s*"last_verified": (\d+))"))) return golden;
  const int64_t first = std::stoll(m[1]), last = std::stoll(m[2]), now = unix_now();
  if (first < from || first > now || last < first || last > now) return golden;
  std::string want = std::regex_replace(golden, std::regex(R"(\{first_seen\})"), m[1].str());
  return std::regex_replace(want, std::regex(R"(\{last_verified\})"), m[2].str());
}

int contact_state(const nlohmann::json& j, const std::string& tag) {
  for (const auto& c : j["chat"]["contacts"])
    if (c.value("tag", "") == tag) return c.value("state", -1);
  return -1;
}

// What one offer from Ann to Ben came to.
struct Offered {
  bool arrived = false, same = false;
  bool b_dialog = false, b_first_time = false, b_key_changed = false;
  std::string b_with, b_warning;  // the texts of Ben's security-code dialog
  std::string stuck;              // the step that did not come, when one did not
};

// The notification popups below the two windows, so that they cover no button; bodies read as
// markup, as the desktop's own settings have it.
constexpr const char* kDunstrc = "[global]\norigin = bottom-left\noffset = 10x10\nwidth = 300\nmarkup = full\n";

struct ChatPair {
  Desktop d{true, "2600x1200x24", kDunstrc};
  SignalServer signal{d.dir.path(), {"--token", "tok-a=ann", "--token", "tok-b=ben"}};
  XConnection x{d.display};
  std::string lang;
  std::unique_ptr<Vorna> a, b;
  Window wa = 0, wb = 0;

  fs::path picks = d.dir / "picks.txt", downloads = d.dir / "b-downloads";

  explicit ChatPair(std::string language) : lang(std::move(language)) {
    stand_in_file_chooser(d.dir.path(), picks);
    fs::create_directories(downloads);
    setenv("VORNA_CREDENTIAL_STORE", "file", 1);
    store_seed(d.dir / "a-home" / "cfg", "ann", 1);
    store_seed(d.dir / "b-home" / "cfg", "ben", 2);
    a = open("a", "ann");
    wa = await_window(x, *a, "window A");
    run(d, {"xdotool", "windowmove", "--sync", std::to_string(wa), "0", "0"});
    b = open("b", "ben");
    wb = await_window(x, *b, "window B", wa);
    run(d, {"xdotool", "windowmove", "--sync", std::to_string(wb), "1300", "0"});
  }

  std::unique_ptr<Vorna> open(const std::string& who, const std::string& account) {
    nlohmann::json j = nlohmann::json::parse(kEnglish);
    j["language"] = lang;
    j["signal"] = signal.url;
    j["out_dir"] = downloads.string();
    fs::remove(d.dir / (who + "-probe.json"));  // a closed window's last frame
    auto v = std::make_unique<Vorna>(d, j.dump(), "contacts", std::vector<std::string>{}, who, true);
    // The account's own settings, as its profile folder holds them after a sign-in.
    fs::create_directories(v->home / "cfg" / "users" / account);
    std::ofstream(v->home / "cfg" / "users" / account / "gui_settings.json") << j.dump();
    return v;
  }

  // Ends Ann's (a) or Ben's window and starts it again on the same profile, signed in to the
  // service; `between` runs while no window of that side is open. True once it shows its tag.
  bool reopen(bool ann, const std::function<void()>& between = {}) {
    std::unique_ptr<Vorna>& v = ann ? a : b;
    v->proc->terminate();
    if (v->proc->wait_exit() == ChildProcess::kRunning) return false;
    v.reset();
    if (between) between();
    v = open(ann ? "a" : "b", ann ? "ann" : "ben");
    // The closed window is gone with its process (its id may come back for the new one).
    Window& w = ann ? wa : wb;
    w = await_window(x, *v, ann ? "window A again" : "window B again", ann ? wb : wa);
    run(d, {"xdotool", "windowmove", "--sync", std::to_string(w), ann ? "0" : "1300", "0"});
    run(d, {"xdotool", "windowfocus", "--sync", std::to_string(w)});
    v->send(ann ? "tag-account ann tok-a" : "tag-account ben tok-b");
    const std::string tag = ann ? "ann_tag" : "ben_tag";
    return wait(*v, w, [&](auto& j) { return j["chat"].value("my_tag", "") == tag; });
  }
  bool click(Vorna& v, Window w, const std::string& id) { return click_widget(d, x, v, w, id); }
  // Right-clicks the widget once two frames drawn one after the other, the pointer over it,
  // place it alike (a click aimed from a frame drawn before a layout change lands beside it).
  // Each look moves the pointer by a pixel, so that the window draws the next frame; the click
  // comes where the last look left the pointer (a synced move to where the pointer is already
  // waits for a motion that never comes).
  bool right_click(Vorna& v, Window w, const std::string& id) {
    std::optional<std::pair<int, int>> pointer;
    bool steady = false;
    for (int i = 0; i < 20 && !steady; ++i) {
      const nlohmann::json s0 = settled(v);
      const auto before = rect_of(s0, id);
      if (!before) {
        (void)eventually([&] { return rect_of(v.state(), id).has_value(); });
        continue;
      }
      const auto& r = *before;
      const auto g = x.geometry(w);
      std::pair<int, int> to{g.x + int((r[0].get<double>() + r[2].get<double>()) / 2) + i % 2,
                             g.y + int((r[1].get<double>() + r[3].get<double>()) / 2)};
      if (pointer == to) to.first += i % 2 ? -1 : 1;
      run(d, {"xdotool", "mousemove", "--sync", std::to_string(to.first), std::to_string(to.second)});
      pointer = to;
      const int f0 = s0.value("frames", 0);
      const bool drawn = eventually([&] { return settled(v).value("frames", 0) > f0; }, std::chrono::seconds(5));
      steady = i > 0 && drawn && rect_of(settled(v), id) == before;
    }
    if (!steady) return false;
    const int released = settled(v).value("right_releases", 0);
    run(d, {"xdotool", "click", "3"});
    // The pointer stays until a frame took the release in: a busy window reads where the
    // pointer is when it gets to the click, and the waits below move it.
    return eventually([&] { return settled(v).value("right_releases", 0) > released; }, std::chrono::seconds(20));
  }
  // Waits for the probe of a window that keeps out of the focus: the pointer moves over it now
  // and then (it draws what arrived) but the keyboard focus stays where it is.
  template <class Pred>
  bool watch(Vorna& v, Window w, Pred&& pred, std::chrono::milliseconds bound = 2 * testsupport::kHangBound) {
    int i = 0;
    return eventually(
        [&] {
          if (++i % 10 == 0)
            run(d, {"xdotool", "mousemove", "--window", std::to_string(w), std::to_string(600 + (i / 10) % 2), "8"});
          nlohmann::json j = v.state();
          return j.is_object() && pred(j);
        },
        bound);
  }
  fs::path monitor_log() const { return d.dir / "monitor.out"; }
  // The probe once it reads whole (the window may be writing it).
  static nlohmann::json settled(const Vorna& v) {
    nlohmann::json j;
    (void)eventually([&] { return (j = v.state()).is_object(); });
    return j.is_object() ? j : nlohmann::json::object();
  }
  // The state the test server holds for the offer of that file ("" when it holds none).
  std::string offer_state(const std::string& file_name) {
    const nlohmann::json j = signal.control("tag");
    if (!j.is_object()) return "";
    for (const auto& o : j["offers"])
      for (const auto& f : o["files"])
        if (f.value("n", "") == file_name) return o.value("state", "");
    return "";
  }

  // Some connection of the account has its @tag subscription (events reach it live).
  bool subscribed(const std::string& account) {
    const nlohmann::json j = signal.control("state");
    bool found = false;
    std::function<void(const nlohmann::json&)> look = [&](const nlohmann::json& e) {
      if (e.is_object() && e.value("account", "") == account && e.value("tagSub", false)) found = true;
      if (e.is_structured())
        for (const auto& c : e) look(c);
    };
    look(j);
    return found;
  }
  // Ann offers a file of `size` seeded bytes through the chat's attach; Ben accepts; every
  // security-code dialog is answered (Ben's with Abort when asked) and what Ben's showed is kept.
  // `shots`: the screenshot names' step prefix, none when empty.
  Offered offer(const std::string& name, uint64_t size, uint64_t seed, const std::string& shots, bool abort_on_b = false) {
    Offered o;
    Vorna& va = *a;
    Vorna& vb = *b;
    const fs::path file = d.dir / "outbox" / name;
    write_noise(file, size, seed);
    write_text(picks, file.string() + "\n");
    auto stuck = [&](const char* step) {
      o.stuck = step;
      return o;
    };
    // A transfer leaves the window on its page: back to the chat.
    if (!settled(va).value("contacts_open", false) &&
        (!click(va, wa, "nav.contacts") || !wait(va, wa, [](auto& j) { return j.value("contacts_open", false); })))
      return stuck("contacts");
    if (settled(va)["chat"].value("open", "") != "ben_tag" && !click(va, wa, "chat.row.ben_tag")) return stuck("chat row");
    if (!wait(va, wa, [](auto& j) { return has_widget(j, "chat.attach"); })) return stuck("attach button");
    // The toasts cover the header's buttons until they go (8 s).
    if (!wait(va, wa, [](auto& j) { return j["toasts"].empty(); }) || !click(va, wa, "chat.attach"))
      return stuck("attach");
    if (!wait(va, wa, [](auto& j) { return !j["chat"].value("outgoing_offer", "").empty(); })) return stuck("offer made");
    if (!wait(vb, wb, [](auto& j) { return has_widget(j, "offer.accept"); })) return stuck("offer dialog");
    if (!shots.empty()) shot(shots, vb);
    if (!click(vb, wb, "offer.accept")) return stuck("accept");
    const fs::path arrived = downloads / name;
    bool shot_a = false, shot_b = false, aborted = false, asked = false;
    (void)eventually(
        [&] {
          for (auto [v, w, is_b] : {std::tuple{&va, wa, false}, std::tuple{&vb, wb, true}}) {
            const nlohmann::json j = settled(*v);
            // The frame that took the answer drew the dialog but holds no request.
            if (!j.contains("sas") || !enabled(j, "sas.accept")) continue;
            if (is_b) {
              o.b_dialog = true;
              const nlohmann::json& sas = j["sas"];
              o.b_first_time = o.b_first_time || sas.value("first_time", false) || has_widget(j, "sas.first_time_note");
              o.b_key_changed = o.b_key_changed || sas.value("key_changed", false);
              if (o.b_with.empty() && has_widget(j, "sas.with_peer")) o.b_with = label(j, "sas.with_peer");
              if (o.b_warning.empty() && has_widget(j, "sas.warning")) o.b_warning = label(j, "sas.warning");
            }
            bool& taken = is_b ? shot_b : shot_a;
            if (!shots.empty() && !taken) shot(shots + (is_b ? "-security-code-b" : "-security-code-a"), *v);
            taken = true;
            if (is_b && abort_on_b) aborted = click(*v, w, "sas.abort") || aborted;
            else (void)click(*v, w, "sas.accept");
          }
          if (aborted) return true;
          // Ben's receive lists the offered file; he takes it.
          if (!asked && enabled(vb.state(), "receive.download_all")) asked = click(vb, wb, "receive.download_all");
          return fs::exists(arrived) && fs::file_size(arrived) == size;
        },
        4 * testsupport::kHangBound);
    o.arrived = fs::exists(arrived) && fs::file_size(arrived) == size;
    o.same = o.arrived && read_text(arrived) == read_text(file);
    if (!shots.empty() && o.arrived) shot(shots + "-arrived", vb);
    if (!o.arrived && !aborted) return stuck("arrival");
    // Ann stops hosting and Ben disconnects, as they would before the next offer.
    auto running = [](const nlohmann::json& j) {
      const int phase = j.value("session_phase", 1);
      return phase == 1 || phase == 2;
    };
    for (auto [v, w] : {std::pair{&va, wa}, std::pair{&vb, wb}})
      if (running(settled(*v))) {
        // The receive may end on its own between the look and the click.
        if (!click(*v, w, "transfer.stop") && running(settled(*v))) return stuck("stop");
        if (!running(settled(*v))) continue;
        // Stopping a host asks first.
        if (!wait(*v, w, [&](auto& j) { return !running(j) || has_widget(j, "activity.stop_confirm"); }))
          return stuck("stopped or asked");
        if (has_widget(settled(*v), "activity.stop_confirm") && !click(*v, w, "activity.stop_confirm")) return stuck("confirm");
        if (!wait(*v, w, [&](auto& j) { return !running(j); })) return stuck("stopped");
      }
    return o;
  }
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
    if (!wait(v, w, [](auto& j) { return has_widget(j, "tag.claim_name"); })) return fails("no claim dialog");
    if (!type(v, w, "tag.claim_name", name, false)) return fails("the name not typed");
    if (!click(v, w, "tag.claim")) return fails("Claim not enabled");
    return wait(v, w, [&](auto& j) { return j["chat"].value("my_tag", "") == name; }) || fails("not claimed");
  }
  // Both accounts given to their windows, each claims its tag, and Ann asks Ben to be a contact,
  // which he accepts.
  bool become_contacts() {
    run(d, {"xdotool", "windowfocus", "--sync", std::to_string(wa)});
    a->send("tag-account ann tok-a");
    run(d, {"xdotool", "windowfocus", "--sync", std::to_string(wb)});
    b->send("tag-account ben tok-b");
    if (!claim(*a, wa, "ann_tag") || !claim(*b, wb, "ben_tag")) return false;
    if (!type(*a, wa, "chat.add_input", "@ben_tag", false) || !click(*a, wa, "chat.add")) return fails("no request");
    if (!wait(*b, wb, [](auto& j) { return has_widget(j, "chat.accept_contact.ann_tag"); })) return fails("no request seen");
    if (!click(*b, wb, "chat.accept_contact.ann_tag")) return fails("not accepted");
    return wait(*a, wa, [](auto& j) { return contact_state(j, "ben_tag") == 0; }) || fails("no contact");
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
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return has_widget(j, "chat.add_input"); }));
  p.shot("1-empty-list", a);

  // Ann asks, Ben accepts.
  ASSERT_TRUE(p.type(a, p.wa, "chat.add_input", "@Ben_tag", false));
  ASSERT_TRUE(p.click(a, p.wa, "chat.add"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return contact_state(j, "ben_tag") == 1; }))
      << a.state().dump();
  ASSERT_TRUE(p.wait(b, p.wb, [](auto& j) { return has_widget(j, "chat.accept_contact.ann_tag"); }))
      << b.state().dump();
  p.shot("2-request", b);
  ASSERT_TRUE(p.click(b, p.wb, "chat.accept_contact.ann_tag"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return contact_state(j, "ben_tag") == 0; }))
      << a.state().dump();

  // Ann writes while Ben looks at no chat and his window has not the focus: his badge rises
  // and each message reaches the session bus once, its markup escaped.
  const fs::path bus = p.monitor_log();
  ASSERT_TRUE(p.click(a, p.wa, "chat.row.ben_tag"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return has_widget(j, "chat.input"); }));
  ASSERT_TRUE(p.say(a, p.wa, "Hello Ben"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return shows_message(j, "Hello Ben", true); })) << a.state().dump();
  const std::string second = "Are you there? <3 & more";
  ASSERT_TRUE(p.say(a, p.wa, second));
  ASSERT_TRUE(p.watch(b, p.wb, [](auto& j) { return unread(j, "ann_tag") == 2 && !j.value("focused", true); }))
      << b.state().dump();
  // Each notification is posted from a thread of its own: they reach the bus in either order.
  const std::string escaped = "Are you there? &lt;3 &amp; more";
  EXPECT_TRUE(eventually([&] {
    return notified(bus, "@ann_tag", "Hello Ben") == 1 && notified(bus, "@ann_tag", escaped) == 1;
  })) << read_text(bus);
  p.shot("3-unread-badge", b);

  // Ben opens the chat: the badge clears, the history shows both, and he answers.
  ASSERT_TRUE(p.click(b, p.wb, "chat.row.ann_tag"));
  ASSERT_TRUE(p.wait(b, p.wb, [&](auto& j) {
    return unread(j, "ann_tag") == 0 && shows_message(j, "Hello Ben", false) && shows_message(j, second, false);
  })) << b.state().dump();
  ASSERT_TRUE(p.say(b, p.wb, "Yes, hi Ann!"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return shows_message(j, "Yes, hi Ann!", false); })) << a.state().dump();
  EXPECT_EQ(unread(a.state(), "ben_tag"), 0u) << "the open chat counts nothing unread";
  p.shot("4-timeline", a);

  // Ben mutes the chat: a message to his unfocused window posts nothing; unmuted, the next one
  // is posted (and, sent later, bounds when the muted one would have come).
  auto row_menu = [&](const char* entry) { return p.right_click(b, p.wb, "chat.row.ann_tag") && p.click(b, p.wb, entry); };
  ASSERT_TRUE(row_menu("chat.menu.mute"));
  ASSERT_TRUE(p.wait(b, p.wb, [](auto& j) { return muted(j, "ann_tag"); })) << b.state().dump();
  ASSERT_TRUE(p.say(a, p.wa, "Quiet please"));
  ASSERT_TRUE(p.watch(b, p.wb, [](auto& j) { return shows_message(j, "Quiet please", false); })) << b.state().dump();
  ASSERT_TRUE(row_menu("chat.menu.mute"));
  ASSERT_TRUE(p.wait(b, p.wb, [](auto& j) { return !muted(j, "ann_tag"); })) << b.state().dump();
  ASSERT_TRUE(p.say(a, p.wa, "Loud again"));
  EXPECT_TRUE(eventually([&] { return notified(bus, "@ann_tag", "Loud again") == 1; })) << read_text(bus);
  EXPECT_EQ(notified(bus, "@ann_tag", "Quiet please"), 0u) << "a muted chat posts nothing";
  EXPECT_EQ(notified(bus, "@ann_tag", "Hello Ben"), 1u) << "each message once: " << read_text(bus);
  EXPECT_EQ(notified(bus, "@ann_tag", escaped), 1u) << "each message once: " << read_text(bus);

  // The message menu on Ann's view of Ben's answer.
  ASSERT_TRUE(p.right_click(a, p.wa, "chat.msg.2")) << a.state().dump();
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return has_widget(j, "chat.reply") && has_widget(j, "chat.delete_message"); }));
  p.shot("5-message-menu", a);
  EXPECT_EQ(a.state().value("missing_glyphs", -1), 0);
  EXPECT_EQ(b.state().value("missing_glyphs", -1), 0);

  run(p.d, {"xdotool", "mousemove", "--window", std::to_string(p.wa), "700", "700", "click", "1"});  // the menu closes
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return !has_widget(j, "chat.reply"); }));

  // Ann offers a file from the chat; Ben accepts, both compare the security code (Ben's dialog
  // says whom he verifies with and that this first transfer pins Ann's key), the file arrives
  // byte for byte and Ben's pin file holds Ann's key as the golden file has it.
  const int64_t before_first = unix_now();
  const fs::path pins = b.home / "cfg" / "users" / "ben" / "tag_pins.json";
  {
    SCOPED_TRACE("first offer");
    Offered o = p.offer("notes.bin", 300'000, 21, "6-offer");
    ASSERT_TRUE(o.arrived && o.stuck.empty()) << o.stuck << "\n" << a.state().dump() << "\n" << b.state().dump();
    EXPECT_TRUE(o.same) << "the file arrives byte for byte";
    EXPECT_TRUE(o.b_dialog) << "Ben confirmed a security code";
    EXPECT_EQ(o.b_with, shown("sas.with_peer", p.lang));
    EXPECT_TRUE(o.b_first_time);
    EXPECT_FALSE(o.b_key_changed);
    EXPECT_TRUE(eventually([&] { return p.offer_state("notes.bin") == "complete"; }))
        << "the finished send reports its offer complete: " << p.offer_state("notes.bin");
    const std::string first_pins = read_text(pins);
    EXPECT_EQ(first_pins, pins_as_golden(first_pins, before_first));
  }

  // The next offer: Ann's key is pinned and verified, so nothing on Ben's side speaks of a first
  // contact.
  {
    SCOPED_TRACE("second offer");
    Offered o = p.offer("notes2.bin", 200'000, 22, "");
    ASSERT_TRUE(o.arrived && o.stuck.empty()) << o.stuck << "\n" << a.state().dump() << "\n" << b.state().dump();
    EXPECT_TRUE(o.same);
    EXPECT_FALSE(o.b_first_time) << "no first-contact note";
    EXPECT_FALSE(o.b_key_changed);
    const std::string now_pins = read_text(pins);
    EXPECT_EQ(now_pins, pins_as_golden(now_pins, before_first)) << "the same key, verified again";
  }
  const std::string kept_pins = read_text(pins);

  // Ann's identity seed is replaced (a new device, or someone else): Ben's security-code dialog
  // warns that her key changed; he aborts, nothing arrives and her old pin stays.
  ASSERT_TRUE(p.reopen(true, [&] { store_seed(p.d.dir / "a-home" / "cfg", "ann", 99); })) << p.a->state().dump();
  Vorna& a2 = *p.a;
  {
    SCOPED_TRACE("offer with a changed key");
    Offered o = p.offer("notes3.bin", 100'000, 23, "9-offer-new-key", /*abort_on_b=*/true);
    EXPECT_TRUE(o.b_key_changed) << o.stuck << "\n" << a2.state().dump() << "\n" << b.state().dump();
    EXPECT_EQ(o.b_warning, shown("sas.key_changed_title", p.lang));
    EXPECT_FALSE(o.arrived);
    EXPECT_EQ(read_text(pins), kept_pins) << "an aborted code check keeps the old pin";
  }
  EXPECT_EQ(a2.state().value("missing_glyphs", -1), 0);
  EXPECT_EQ(b.state().value("missing_glyphs", -1), 0);
}

// A message toast clicked in a window started after the chat's first messages: the Contacts
// overlay opens on that chat and its history comes from the service, the earlier message with
// the new one.
TEST(WindowChatToast, OpensTheChatWithItsHistory) {
  ChatPair p("en");
  Vorna& a = *p.a;
  ASSERT_TRUE(p.become_contacts()) << a.state().dump() << "\n" << p.b->state().dump();
  ASSERT_TRUE(p.click(a, p.wa, "chat.row.ben_tag"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return has_widget(j, "chat.input"); }));
  ASSERT_TRUE(p.say(a, p.wa, "Written before"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return shows_message(j, "Written before", true); })) << a.state().dump();

  // Ben's window starts again: it holds nothing of the chat, and it shows the Send page.
  ASSERT_TRUE(p.reopen(false)) << p.b->state().dump();
  Vorna& b = *p.b;
  ASSERT_TRUE(eventually([&] { return p.subscribed("ben"); })) << "the new window hears the service";
  ASSERT_TRUE(p.click(b, p.wb, "nav.send"));
  ASSERT_TRUE(p.wait(b, p.wb, [](auto& j) { return j["page"] == 0 && !j.value("contacts_open", true); }));

  ASSERT_TRUE(p.say(a, p.wa, "And now"));
  ASSERT_TRUE(p.wait(b, p.wb, [](auto& j) { return has_widget(j, "toast.0"); })) << b.state().dump();
  ASSERT_TRUE(p.click(b, p.wb, "toast.0"));
  ASSERT_TRUE(p.wait(b, p.wb, [](auto& j) {
    return j.value("contacts_open", false) && j["chat"].value("open", "") == "ann_tag" &&
           shows_message(j, "Written before", false) && shows_message(j, "And now", false);
  })) << b.state().dump();
  const nlohmann::json after = ChatPair::settled(b);
  EXPECT_EQ(after["page"], 0) << "the page stays";
  EXPECT_EQ(unread(after, "ann_tag"), 0u);
  p.shot("toast-history", b);
}

// An @tag transfer from the chat, stopped on both sides, then a transfer by a plain code
// between the same windows: no @tag peer is left over from the first, so the status bar shows
// the 8-digit security code to compare (not "Verified @ann_tag") and the Activity card the code.
TEST(WindowChatThenCode, APlainCodeAfterAnAtTagTransferShowsItsSecurityCode) {
  ChatPair p("en");
  Vorna& a = *p.a;
  Vorna& b = *p.b;
  ASSERT_TRUE(p.become_contacts()) << a.state().dump() << "\n" << b.state().dump();
  {
    SCOPED_TRACE("the @tag transfer");
    Offered o = p.offer("tagged.bin", 200'000, 31, "");
    ASSERT_TRUE(o.arrived && o.stuck.empty()) << o.stuck << "\n" << a.state().dump() << "\n" << b.state().dump();
  }

  ASSERT_TRUE(p.click(a, p.wa, "nav.send"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return j["page"] == 0 && j.value("catalog_entries", size_t{0}) > 0; }))
      << a.state().dump();
  if (has_widget(ChatPair::settled(a), "send.target_code")) ASSERT_TRUE(p.click(a, p.wa, "send.target_code"));
  ASSERT_TRUE(p.click(a, p.wa, "send.start"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return j.value("session_phase", 0) == 1 && !j.value("code", "").empty(); }))
      << a.state().dump();
  const std::string code = ChatPair::settled(a).value("code", "");
  ASSERT_FALSE(code.starts_with("t#")) << code;
  ASSERT_TRUE(p.click(b, p.wb, "nav.receive"));
  ASSERT_TRUE(p.type(b, p.wb, "receive.code", code, false)) << b.state().dump();
  ASSERT_TRUE(p.click(b, p.wb, "receive.start"));
  // Each side answers a prompt if its security level asks for one.
  ASSERT_TRUE(eventually([&] {
    for (auto [v, w] : {std::pair{&a, p.wa}, std::pair{&b, p.wb}}) {
      const nlohmann::json j = ChatPair::settled(*v);
      if (j.contains("sas") && enabled(j, "sas.accept")) (void)p.click(*v, w, "sas.accept");
    }
    return ChatPair::settled(a).value("session_phase", 0) == 2 && ChatPair::settled(b).value("session_phase", 0) == 2;
  }, 2 * testsupport::kHangBound)) << a.state().dump() << "\n" << b.state().dump();
  for (auto [v, w] : {std::pair{&a, p.wa}, std::pair{&b, p.wb}}) {
    ASSERT_TRUE(p.wait(*v, w, [](auto& j) {
      const std::string sas = j.value("sas_code", "");
      return sas.size() == 8 && label(j, "status.sas") == sas;
    })) << v->state().dump();
  }
  EXPECT_EQ(ChatPair::settled(a).value("sas_code", ""), ChatPair::settled(b).value("sas_code", ""));
  ASSERT_TRUE(p.click(a, p.wa, "nav.activity"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return has_widget(j, "activity.card.running"); })) << a.state().dump();
  const nlohmann::json card = ChatPair::settled(a);
  EXPECT_EQ(label(card, "activity.code"), code);
  EXPECT_FALSE(has_widget(card, "activity.who")) << label(card, "activity.who");
  EXPECT_EQ(label(card, "status.sas"), card.value("sas_code", ""));
  p.shot("plain-code-after-tag", a);
}

// Ann sends from the Send page to her contact Ben: "To a @tag", part of his tag typed and his
// row taken from the list under the field, Send offers the file and the pending-offer panel
// shows until Ben accepts; the file moves into his folder, and once both sides stopped the offer
// is complete, reported by Ann once.
TEST(WindowSendPageToContact, TheOfferIsAcceptedMovedAndCompletedOnce) {
  ChatPair p("en");
  Vorna& a = *p.a;
  Vorna& b = *p.b;
  ASSERT_TRUE(p.become_contacts()) << a.state().dump() << "\n" << b.state().dump();
  const std::string name = "from-send-page.bin";
  const uint64_t size = 250'000;
  const fs::path file = p.d.dir / "outbox" / name;
  write_noise(file, size, 41);
  write_text(p.picks, file.string() + "\n");

  ASSERT_TRUE(p.click(a, p.wa, "nav.send"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return j["page"] == 0 && !j.value("contacts_open", true); }));
  ASSERT_TRUE(p.click(a, p.wa, "send.drop_zone"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return j.value("catalog_entries", size_t{0}) == 1; })) << a.state().dump();
  ASSERT_TRUE(p.click(a, p.wa, "send.target_tag"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return has_widget(j, "send.recipient") && !enabled(j, "send.send"); }))
      << "no recipient yet: " << a.state().dump();
  ASSERT_TRUE(p.type(a, p.wa, "send.recipient", "ben", false)) << a.state().dump();
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return has_widget(j, "contacts.pick.ben_tag"); })) << a.state().dump();
  p.shot("send-page-1-picker", a);
  ASSERT_TRUE(p.click(a, p.wa, "contacts.pick.ben_tag"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) { return label(j, "send.recipient") == "ben_tag" && enabled(j, "send.send"); }))
      << a.state().dump();
  EXPECT_FALSE(has_widget(ChatPair::settled(a), "send.start")) << "no code to copy for a @tag";

  ASSERT_TRUE(p.click(a, p.wa, "send.send"));
  ASSERT_TRUE(p.wait(a, p.wa, [](auto& j) {
    return label(j, "send.offer_waiting").find("@ben_tag") != std::string::npos && !enabled(j, "send.send");
  })) << a.state().dump();
  p.shot("send-page-2-pending", a);
  std::string offer_id;
  ASSERT_TRUE(eventually([&] {
    const nlohmann::json j = p.signal.control("tag");
    if (j.is_object())
      for (const auto& o : j["offers"])
        for (const auto& f : o["files"])
          if (f.value("n", "") == name && o.value("state", "") == "pending") offer_id = o.value("id", "");
    return !offer_id.empty();
  })) << p.signal.control("tag").dump();

  ASSERT_TRUE(p.wait(b, p.wb, [](auto& j) { return has_widget(j, "offer.accept"); })) << b.state().dump();
  ASSERT_TRUE(p.click(b, p.wb, "offer.accept"));
  const fs::path arrived = p.downloads / name;
  bool asked = false;
  ASSERT_TRUE(eventually(
      [&] {
        // The frame that took an answer still draws the dialog, but holds no request.
        for (auto [v, w] : {std::pair{&a, p.wa}, std::pair{&b, p.wb}}) {
          const nlohmann::json j = ChatPair::settled(*v);
          if (j.contains("sas") && enabled(j, "sas.accept")) (void)p.click(*v, w, "sas.accept");
        }
        if (!asked && enabled(b.state(), "receive.download_all")) asked = p.click(b, p.wb, "receive.download_all");
        return fs::exists(arrived) && fs::file_size(arrived) == size;
      },
      4 * testsupport::kHangBound))
      << a.state().dump() << "\n" << b.state().dump();
  EXPECT_EQ(read_text(arrived), read_text(file)) << "the file arrives byte for byte";
  EXPECT_FALSE(has_widget(ChatPair::settled(a), "send.offer_waiting")) << "the panel goes once the offer was accepted";
  auto completions = [&](const std::string& account) {
    const nlohmann::json log = p.signal.control("log?kind=tag&method=POST&account=" + account);
    size_t n = 0;
    if (log.is_object())
      for (const auto& e : log["entries"]) n += e.value("url", "").find("/offers/" + offer_id + "/complete") != std::string::npos;
    return n;
  };
  auto running = [](const nlohmann::json& j) {
    const int phase = j.value("session_phase", 1);
    return phase == 1 || phase == 2;
  };
  // Ben first: his receive would end by itself once Ann's send went, perhaps between a look and
  // the click; her send waits for the next receiver until she stops it.
  for (auto [v, w] : {std::pair{&b, p.wb}, std::pair{&a, p.wa}}) {
    if (!running(ChatPair::settled(*v))) continue;
    if (!p.click(*v, w, "transfer.stop") && running(ChatPair::settled(*v))) FAIL() << "no stop button";
    if (!running(ChatPair::settled(*v))) continue;
    ASSERT_TRUE(p.wait(*v, w, [&](auto& j) { return !running(j) || has_widget(j, "activity.stop_confirm"); }));
    if (has_widget(ChatPair::settled(*v), "activity.stop_confirm")) ASSERT_TRUE(p.click(*v, w, "activity.stop_confirm"));
    ASSERT_TRUE(p.wait(*v, w, [&](auto& j) { return !running(j); })) << v->state().dump();
  }
  // The send reports its offer once its session with Ben ended having delivered.
  ASSERT_TRUE(eventually([&] { return p.offer_state(name) == "complete"; })) << p.offer_state(name);
  // Frames after the end, in which the window looks at the finished send again.
  for (int i = 0; i < 4; ++i) {
    const int f0 = ChatPair::settled(a).value("frames", 0);
    ASSERT_TRUE(p.wait(a, p.wa, [&](auto& j) { return j.value("frames", 0) > f0 + 1; }));
  }
  EXPECT_EQ(completions("ann"), 1u) << p.signal.control("log?kind=tag&account=ann").dump();
  EXPECT_LE(completions("ben"), 1u);
  EXPECT_EQ(a.state().value("missing_glyphs", -1), 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowChat, ::testing::Values("en", "de"));

}  // namespace
}  // namespace vorna::windowtest
