// One sending window and two receiving windows on one code with fan-out allowed, every
// session relayed through the test signaling server: the sender lists both receivers; after
// the server ends the lobby the receivers go on without rows; Stop ends both of them, and the
// server sees no more of the sender's data.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "window_harness.hpp"

namespace vorna::windowtest {
namespace {

// A sender and two receivers side by side.
struct Trio {
  Desktop d{false, "3900x1000x24"};
  SignalServer signal{d.dir.path()};
  XConnection x{d.display};
  std::unique_ptr<Vorna> a, b, c;
  Window wa = 0, wb = 0, wc = 0;

  Trio() {
    auto settings = [&](const std::string& who, bool sender) {
      nlohmann::json j = nlohmann::json::parse(kEnglish);
      j["signal"] = signal.url;
      j["relay"] = true;  // every byte passes the server
      j["out_dir"] = (d.dir / (who + "-downloads")).string();
      if (sender) j["allow_fanout"] = true;
      return j.dump();
    };
    std::set<Window> seen;
    int x_at = 0;
    for (auto [v, w, who] : {std::tuple{&a, &wa, "a"}, std::tuple{&b, &wb, "b"}, std::tuple{&c, &wc, "c"}}) {
      const bool sender = std::string(who) == "a";
      *v = std::make_unique<Vorna>(d, settings(who, sender), sender ? "send" : "receive", std::vector<std::string>{}, who,
                                   true);
      std::optional<Window> found;
      // A busy machine starting several sanitized programs at once: twice a hang's bound.
      const auto bound = 2 * testsupport::kHangBound;
      (void)eventually([&] {
        for (Window id : windows_named("vorna"))
          if (!seen.count(id)) found = id;
        return found.has_value();
      }, bound);
      if (!found || !(*v)->until([](auto&) { return true; }, bound))
        throw std::runtime_error(std::string("window ") + who + " did not open\n" + (*v)->proc->transcript());
      *w = *found;
      seen.insert(*found);
      run(d, {"xdotool", "windowmove", "--sync", std::to_string(*w), std::to_string(x_at), "0"});
      x_at += 1300;
    }
  }

  // The visible top-level windows of that name.
  std::vector<Window> windows_named(const std::string& name) {
    setenv("DISPLAY", d.display.c_str(), 1);
    ChildProcess p({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"},
                   ChildOptions(d.dir / "search.out", d.dir / "search.err"));
    p.wait_exit();
    std::vector<Window> out;
    std::istringstream lines(p.out());
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(static_cast<Window>(std::stoul(line)));
    return out;
  }

  bool click(Vorna& v, Window w, const std::string& id) { return click_widget(d, x, v, w, id); }
  // Clicks a dialog's button until the dialog has gone (a click may land while the dialog
  // still takes its place); the last wait is a hang's.
  bool click_closing(Vorna& v, Window w, const std::string& id) {
    for (int i = 0; i < 5; ++i) {
      (void)click(v, w, id);
      if (v.until([&](auto& j) { return !enabled(j, id); }, i < 4 ? std::chrono::seconds(10) : testsupport::kHangBound))
        return true;
    }
    return false;
  }
  void shot(const std::string& step, const Vorna& settle) {
    const int f0 = settle.state().value("frames", 0);
    (void)eventually([&] { return settle.state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(2));
    if (auto s = x.capture_root()) {
      s->write_png((shots_dir() / ("fanout-" + step + ".png")).string());
      // The sending window alone, at full size.
      const auto g = x.geometry(wa);
      s->crop(g.x, g.y, g.width, g.height).write_png((shots_dir() / ("fanout-" + step + "-sender.png")).string());
    }
  }
  std::optional<int> lobby(const std::string& code) {
    const auto state = signal.control("state");
    for (const auto& conn : state["connections"])
      if (conn["room"] == code && conn["role"] == "sender") return conn["id"].get<int>();
    return std::nullopt;
  }
  // The sender's connections in sub-rooms of the code, as the server has seated them so far.
  std::set<int> sender_sessions(const std::string& code) {
    std::set<int> ids;
    const auto state = signal.control("state");
    for (const auto& conn : state["connections"])
      if (conn["room"].is_string() && conn["room"].get<std::string>().rfind(code + "~", 0) == 0 && conn["role"] == "sender")
        ids.insert(conn["id"].get<int>());
    return ids;
  }
  // Bytes of the datagrams the server got from the connection (of the records it still keeps).
  int64_t relayed_bytes(int conn) {
    int64_t n = 0;
    const auto log = signal.control("log?kind=in&conn=" + std::to_string(conn));
    for (const auto& e : log["entries"])
      if (e.contains("binary")) n += e["binary"].get<int64_t>();
    return n;
  }
  int64_t done(const Vorna& v) const { return v.state()["progress"].value("done", int64_t{0}); }
  // When file bytes last arrived at that receiver; they count as done only once a whole chunk
  // is verified on disk, which through the relay can take minutes on a busy machine.
  uint64_t arrived(const Vorna& v) const { return v.state()["progress"].value("arrived_ms", uint64_t{0}); }
};

TEST(WindowFanout, StopEndsEveryReceiverAfterTheLobbyWasDropped) {
  Trio t;
  const fs::path src = t.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "for everyone.bin", uint64_t{300} << 20, 11);

  ASSERT_TRUE(t.x.xdnd_drop(t.wa, 600, 400, "file://" + (src / "for everyone.bin").string() + "\r\n", testsupport::kHangBound));
  ASSERT_TRUE(t.a->until([](auto& j) { return j.value("catalog_entries", size_t{0}) == 1; }));
  ASSERT_TRUE(t.click(*t.a, t.wa, "send.start"));
  ASSERT_TRUE(t.a->until([](auto& j) {
    return j.value("session_phase", 0) == 2 && j.value("session_status", "") == "waiting for receivers…";
  })) << t.a->state().dump();
  const std::string code = t.a->state().value("code", "");
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(eventually([&] { return t.lobby(code).has_value(); }));
  t.shot("0-waiting", *t.a);

  for (auto [v, w] : {std::pair{t.b.get(), t.wb}, std::pair{t.c.get(), t.wc}}) {
    run(t.d, {"xdotool", "windowfocus", "--sync", std::to_string(w)});  // the last window opened holds the focus
    ASSERT_TRUE(type_into_widget(t.d, t.x, *v, w, "receive.code", code));
    ASSERT_TRUE(v->until([&](auto& j) { return j.value("code", "") == code; }))
        << v->state().value("code", "") << " / " << code << (t.shot("typed", *v), "");
    ASSERT_TRUE(t.click(*v, w, "receive.start"));
  }
  for (auto [v, w] : {std::pair{t.b.get(), t.wb}, std::pair{t.c.get(), t.wc}})
    ASSERT_TRUE(t.click(*v, w, "receive.download_all")) << v->state().dump();

  // Both are rows on the sender, each with its receiver's security code, and both receivers
  // take bytes in. (A row's own figure counts acknowledged chunks, the first of which completes
  // only after a chunk's worth on every lane has come through the relay: on a busy machine that
  // takes minutes, and it is not what this test is about.)
  ASSERT_TRUE(t.a->until(
      [](auto& j) {
        if (!j.is_object() || j["receivers"].size() != 2) return false;
        for (auto& r : j["receivers"])
          if (r.value("sas", "").size() != 8) return false;
        return true;
      },
      2 * testsupport::kHangBound))
      << t.a->state().dump();
  ASSERT_TRUE(eventually([&] { return t.arrived(*t.b) > 0 && t.arrived(*t.c) > 0; }, 2 * testsupport::kHangBound))
      << t.b->state().dump() << "\n" << t.c->state().dump();
  const auto rows = t.a->state()["receivers"];
  std::set<std::string> row_codes, receiver_codes;
  for (auto& r : rows) {
    row_codes.insert(r.value("sas", ""));
    EXPECT_TRUE(r.value("relayed", false)) << r.dump();
  }
  receiver_codes = {t.b->state().value("sas_code", ""), t.c->state().value("sas_code", "")};
  EXPECT_EQ(row_codes, receiver_codes);
  EXPECT_EQ(rows[0].value("sas", "").size(), 8u);
  t.shot("1-two-receivers", *t.a);
  const std::set<int> sessions = t.sender_sessions(code);
  ASSERT_EQ(sessions.size(), 2u) << t.signal.control("state").dump();
  for (int conn : sessions) EXPECT_GT(t.relayed_bytes(conn), 0) << "the sender's data pass the server";

  // The server ends the lobby: a new one waits, without rows, while both receivers go on.
  const int first_lobby = *t.lobby(code);
  t.signal.control("send", nlohmann::json{{"conn", first_lobby},
                                   {"json", {{"type", "error"}, {"code", code}, {"payload", {{"message", "lobby closed by the server"}}}}}});
  ASSERT_TRUE(eventually([&] {
    const auto again = t.lobby(code);
    return again && *again != first_lobby;
  })) << t.signal.control("state").dump();
  ASSERT_TRUE(t.a->until([](auto& j) {
    return j.value("session_phase", 0) == 2 && j["receivers"].empty() &&
           j.value("session_status", "") == "waiting for receivers…";
  })) << t.a->state().dump();
  const uint64_t b0 = t.arrived(*t.b), c0 = t.arrived(*t.c);
  ASSERT_TRUE(eventually([&] { return t.arrived(*t.b) > b0 && t.arrived(*t.c) > c0; })) << "the receivers go on";
  EXPECT_EQ(t.sender_sessions(code), sessions);
  t.shot("2-lobby-dropped", *t.a);

  // Stop: "disconnected" only once every receiver session has ended.
  ASSERT_TRUE(t.click(*t.a, t.wa, "transfer.stop"));
  ASSERT_TRUE(t.click_closing(*t.a, t.wa, "activity.stop_confirm")) << t.a->state().dump();
  ASSERT_TRUE(t.a->until([](auto& j) { return j.value("session_phase", 0) == 3; })) << t.a->state().dump();
  const int64_t stopped_seq = t.signal.control("log?kind=none")["last"].get<int64_t>();
  // The server sees each of the sender's sessions close, and nothing from them after that.
  std::map<int, int64_t> closed_at;
  ASSERT_TRUE(eventually([&] {
    const auto closes = t.signal.control("log?kind=close");
    for (const auto& e : closes["entries"])
      if (sessions.count(e["conn"].get<int>())) closed_at[e["conn"].get<int>()] = e["seq"].get<int64_t>();
    return closed_at.size() == sessions.size();
  })) << "sender sessions still open after Stop: " << t.signal.control("state").dump();
  for (const auto& [conn, seq] : closed_at) {
    SCOPED_TRACE(conn);
    EXPECT_TRUE(t.signal.control("log?kind=in&conn=" + std::to_string(conn) + "&since=" + std::to_string(seq))["entries"].empty());
  }
  EXPECT_TRUE(t.sender_sessions(code).empty());
  // Both receivers lost their sender, and no new session of the sender came up since.
  for (Vorna* v : {t.b.get(), t.c.get()})
    EXPECT_TRUE(v->until([](auto& j) { return j.value("session_phase", 0) != 2; })) << v->state().dump();
  const auto joins = t.signal.control("log?kind=joined&since=" + std::to_string(stopped_seq));
  for (const auto& e : joins["entries"])
    EXPECT_NE(e.value("role", ""), "sender") << e.dump();
  const int64_t b1 = t.done(*t.b), c1 = t.done(*t.c);
  EXPECT_LT(b1, int64_t{300} << 20);
  EXPECT_LT(c1, int64_t{300} << 20);
  t.shot("3-stopped", *t.a);
  EXPECT_EQ(t.a->state().value("missing_glyphs", -1), 0);
}

}  // namespace
}  // namespace vorna::windowtest
