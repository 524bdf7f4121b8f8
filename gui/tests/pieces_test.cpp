// The small pieces drawn headless: the toast stack and its cards, the connection window, the
// traffic readout, the conflict copy line, the compression toggles, the measuring and loading
// rows and the send list rows.
#include <gtest/gtest.h>

#include "../src/pieces.hpp"
#include "draw_probe.hpp"
#include "gui_fixture.hpp"
#include "../../app/tests/unanswered_receive.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/gui/fonts.hpp"

namespace vorna::gui {
namespace {

using app::testing::plain;
using testing::Window;

TEST(ToastStack, AtMostFourCardsSixApartInTheCornerColumn) {
  Window w;
  for (int i = 1; i <= 5; ++i) app::notify(w.app(), w.ui, "toast " + std::to_string(i), i % 2 ? "" : "with a body", app::ShowActivity{});
  w.ui.frame();
  w.ui.frame();
  ASSERT_EQ(w.ui.widget("toast.4"), nullptr);
  const WidgetRecord* first = w.ui.widget("toast.0");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->label, "toast 2") << "the oldest went";
  EXPECT_FLOAT_EQ(first->min.x, 1280 - 322);
  EXPECT_FLOAT_EQ(first->min.y, 46);
  EXPECT_FLOAT_EQ(first->max.x - first->min.x, 306);
  float bottom = first->max.y;
  for (int i = 1; i < 4; ++i) {
    const WidgetRecord* t = w.ui.widget("toast." + std::to_string(i));
    ASSERT_NE(t, nullptr) << i;
    EXPECT_FLOAT_EQ(t->min.y - bottom, 6) << i;
    bottom = t->max.y;
  }
  EXPECT_TRUE(testing::glyph_drawn(w.ui.draw_data(), *first, fonts().bold(), 't')) << "the title in bold";
  // "toast 2" has a body, "toast 3" has none: one line shorter.
  const WidgetRecord* no_body = w.ui.widget("toast.1");
  EXPECT_LT(no_body->max.y - no_body->min.y, first->max.y - first->min.y);
  const auto r = w.ui.take_repaints();
  EXPECT_NE(std::find(r.delays.begin(), r.delays.end(), app::milliseconds(250)), r.delays.end());

  // They go at 8 s without input, and the stack asks for nothing more.
  w.fx.time->advance(std::chrono::seconds(8));
  w.ui.frame();
  EXPECT_TRUE(w.app().toasts.empty());
  EXPECT_EQ(w.ui.widget("toast.0"), nullptr);
}

// Words from other people reach the card cleaned: no direction overrides or zero-width marks
// that could make a name read as something else, no control characters, at most 256
// characters.
TEST(ToastStack, PeerWordsAreCleanedOnTheCard) {
  Window w;
  app::notify(w.app(), w.ui, "@mallory\u202Egpj.exe\u200B", std::string(400, 'x') + "\x1b[2J", app::OpenChat{"mallory"});
  w.ui.frame();
  ASSERT_EQ(w.app().toasts.size(), 1u);
  EXPECT_EQ(w.ui.widget("toast.0")->label, "@mallorygpj.exe");
  EXPECT_EQ(w.app().toasts[0].body, std::string(256, 'x'));
}

TEST(ConnectionWindow, DetailsOfTheRunningConnectionAndTheTitleBarClose) {
  Window w;
  app::testing::UnansweredReceive receiving(w.fx, false);
  w.app().session->with([](app::SessionShared& s) {
    s.phase = 2;
    s.relayed = true;
    s.ipv6 = true;
    s.transport = 1;
    s.kx = {1, 0x11EC};
  });
  ASSERT_TRUE(w.ui.click("status.route"));
  w.ui.frame();  // opened by the release, drawn from the next frame
  ASSERT_TRUE(w.ui.window_shown(kConnectionWindow));
  EXPECT_EQ(w.ui.widget("connection.path")->label, "HTTPS \u00B7 relay \u00B7 IPv6");
  EXPECT_EQ(w.ui.widget("connection.kx")->label, "Key exchange: X25519MLKEM768");
  EXPECT_EQ(w.ui.widget("connection.pq")->label, "on");
  EXPECT_NE(w.ui.widget("connection.transport.0"), nullptr);
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
  ASSERT_TRUE(w.ui.click("connection.title_close"));
  EXPECT_FALSE(w.app().dialog);

  // Still connecting: the settings view.
  w.app().session->with([](app::SessionShared& s) { s.phase = 1; });
  ASSERT_TRUE(w.ui.click("status.route"));
  w.ui.frame();
  ASSERT_NE(w.ui.widget("connection.path"), nullptr);
  EXPECT_EQ(w.ui.widget("connection.path")->label, "\u2014");
  EXPECT_EQ(w.ui.widget("connection.kx"), nullptr);
  EXPECT_NE(w.ui.widget("connection.pq_setting"), nullptr);
  w.ui.press(plain(app::Key::Escape));
  EXPECT_FALSE(w.app().dialog);
}

TEST(Pieces, ToastEntryIsAColumnOf256) {
  Window w;
  float with_body = 0, title_only = 0;
  w.ui.frame_of([&] {
    toast_entry("Title", "Body text");
    with_body = ImGui::GetItemRectSize().y;
    EXPECT_FLOAT_EQ(ImGui::GetItemRectSize().x, kToastTextWidth);
    toast_entry("Title", "");
    title_only = ImGui::GetItemRectSize().y;
  });
  EXPECT_GT(with_body, title_only);
  EXPECT_FLOAT_EQ(title_only, ImGui::GetTextLineHeight());
}

TEST(Pieces, TrafficReadoutDrawsEveryCountInFull) {
  Window w;
  for (uint64_t n : {uint64_t{0}, uint64_t{7}, uint64_t{1234}, uint64_t{18446744073709551615u}}) {
    ImVec2 size;
    float width = 0;
    w.ui.frame_of([&] {
      traffic_readout(2'500'000, 0, n);
      size = ImGui::GetItemRectSize();
      width = traffic_readout_width(2'500'000, 0);
    });
    EXPECT_FLOAT_EQ(size.x, width) << "hosts lay it out by its width";
    EXPECT_FLOAT_EQ(size.y, kTrafficReadoutHeight);
    EXPECT_EQ(w.ui.widget("traffic.count")->label, std::to_string(n));
    EXPECT_EQ(w.ui.widget("traffic.recv")->label, app::format_rate(2'500'000));
    EXPECT_EQ(w.ui.widget("traffic.send")->label, app::format_rate(0));
  }
}

TEST(Pieces, CopyRowIsCutToOneLine) {
  Window w;
  bool cut = true;
  w.ui.frame_of([&] { cut = copy_row("a.txt", "a (1).txt", "hover"); });
  EXPECT_FALSE(cut);
  EXPECT_EQ(w.ui.widget("conflict.copy_row")->label, "a.txt \u2192 saved as a (1).txt");
  const std::string name = std::string(300, 'n') + ".bin";
  w.ui.frame_of([&] { cut = copy_row(name, "copy.bin", "hover"); }, ImVec2(300, 200));
  EXPECT_TRUE(cut);
  const WidgetRecord* r = w.ui.widget("conflict.copy_row");
  EXPECT_TRUE(r->label.ends_with("\u2026"));
  EXPECT_LE(r->max.x, 300);
  EXPECT_FLOAT_EQ(r->max.y - r->min.y, ImGui::GetTextLineHeight()) << "one line";
  w.ui.frame_of([&] { copy_row("{copy}", "x", ""); });
  EXPECT_EQ(w.ui.widget("conflict.copy_row")->label, "{copy} \u2192 saved as x") << "a name is not a placeholder";
}

TEST(Pieces, CompressionTogglesWriteOnlyTheOtherValue) {
  Window w;
  uint8_t codec = 1, level = 1;
  auto body = [&] {
    codec_choice(&codec);
    level_choice(&level);
  };
  struct Case {
    const char* id;
    uint8_t codec, level;
  };
  const Case cases[] = {
      {"compress.codec.1", 1, 1}, {"compress.codec.2", 2, 1}, {"compress.codec.2", 2, 1},
      {"compress.level.0", 2, 0}, {"compress.level.2", 2, 2}, {"compress.level.1", 2, 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(w.ui.click_in(c.id, body)) << c.id;
    EXPECT_EQ(codec, c.codec) << c.id;
    EXPECT_EQ(level, c.level) << c.id;
  }
  codec = 0;  // no compression is chosen elsewhere: neither toggle is on, a click picks one
  ASSERT_TRUE(w.ui.click_in("compress.codec.2", body));
  EXPECT_EQ(codec, 2);
  EXPECT_EQ(w.ui.widget("compress.level.0")->label, "fast");
}

TEST(Pieces, MeasuringAndLoadingRows) {
  Window w;
  w.ui.frame_of([] { measuring_row(); }, ImVec2(600, 100));
  const WidgetRecord* m = w.ui.widget("speedtest.measuring");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->label, "Measuring\u2026");
  // Half of the content width less 60, then the 14-point spinner and the spacing.
  const float content = 600 - 2 * ImGui::GetStyle().WindowPadding.x;
  EXPECT_NEAR(m->min.x, ImGui::GetStyle().WindowPadding.x + content / 2 - 60 + 14 + ImGui::GetStyle().ItemSpacing.x, 0.5);
  w.ui.frame_of([] { loading_row(); });
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
}

// The rows start at the interaction height and grow with what send_list_row draws (its
// 36-point remove button); each lies under the one before, as wide as the space, and its
// remove button fills the host's slot.
TEST(Pieces, SendListRowsOnePerEntryInOrder) {
  Window w;
  std::vector<app::SendRowState> list;
  const auto body = [&](std::optional<uint64_t>* remove) { return [&list, remove] { send_list_rows(list, remove); }; };
  std::optional<uint64_t> remove;
  w.ui.frame_of(body(&remove));
  EXPECT_EQ(w.ui.widget("send_list.row.0"), nullptr) << "an empty list draws no rows";
  for (const std::string n : {"one", "two", "three"}) {
    app::SendRowState r;
    r.row.name = n;
    r.row.rel_path = "dir/" + n;
    r.row.index = list.size();
    list.push_back(r);
  }
  w.ui.frame_of(body(&remove));
  const WidgetRecord* r0 = w.ui.widget("send_list.row.0");
  const WidgetRecord* r1 = w.ui.widget("send_list.row.1");
  const WidgetRecord* r2 = w.ui.widget("send_list.row.2");
  ASSERT_TRUE(r0 && r1 && r2);
  EXPECT_EQ(r0->label, "one");
  EXPECT_EQ(r2->label, "three");
  ASSERT_LT(ImGui::GetFrameHeight(), 36) << "the interaction height is below the remove button";
  EXPECT_FLOAT_EQ(r0->max.y - r0->min.y, 36) << "the row grows to its contents";
  EXPECT_FLOAT_EQ(r1->min.y, r0->max.y + ImGui::GetStyle().ItemSpacing.y) << "each row under the last";
  EXPECT_FLOAT_EQ(r2->min.y, r1->max.y + ImGui::GetStyle().ItemSpacing.y);
  EXPECT_FLOAT_EQ(r0->max.x - r0->min.x, 600 - 2 * ImGui::GetStyle().WindowPadding.x);
  // A row's texts stand on the middle of its remove button.
  list[1].kind = app::SendRowState::Kind::Hashing;
  list[1].text = "hashing…";
  w.ui.frame_of(body(&remove));
  const WidgetRecord* button = w.ui.widget("send.row.1.remove");
  const WidgetRecord* status = w.ui.widget("send.row.1.status");
  ASSERT_TRUE(button && status);
  EXPECT_NEAR((status->min.y + status->max.y) / 2, (button->min.y + button->max.y) / 2, 1.0f);
  ASSERT_TRUE(w.ui.click_in("send.row.1.remove", body(&remove)));
  EXPECT_EQ(remove, 1u);
}

}  // namespace
}  // namespace vorna::gui
