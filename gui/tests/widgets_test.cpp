/*
 * Exercises the widgets at two levels. Pure helpers, such as the gauge arithmetic and the
 * character limit, get fixed inputs directly, while drawn widgets run inside a testing::Window.
 * There a body lambda issues the widgets, frame_of runs it for one frame, and the recorded
 * rectangles and text widths then serve to aim the mouse or to check sizes. Input goes through
 * ImGui's shared IO state, so the window is created first and every change of mouse or key is
 * followed by a frame that lets the widgets see it.
 */
#include "vorna/gui/widgets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "gui_fixture.hpp"
#include "vorna/gui/shell.hpp"
#include "vorna/app/screens/receive.hpp"

namespace vorna::gui {
namespace {

TEST(Gauge, PositionsAnglesAndTicks) {
  using app::RateUnit;
  EXPECT_EQ(gauge_position(0, 1000, RateUnit::Bits), 0);
  // NaN fails every ordered comparison, so a plain clamp could let it through; it has to land on
  // the resting position like zero and negative rates.
  EXPECT_EQ(gauge_position(std::numeric_limits<double>::quiet_NaN(), 1000, RateUnit::Bytes), 0);
  EXPECT_EQ(gauge_position(-5, 1000, RateUnit::Bits), 0);
  // Rates come in as bytes per second: 125e6 * 8 / 1e6 = 1000 Mbit/s, exactly the full scale.
  EXPECT_FLOAT_EQ(gauge_position(125e6, 1000, RateUnit::Bits), 1.0f) << "1000 Mbit/s is the full scale";
  EXPECT_FLOAT_EQ(gauge_position(1e12, 1000, RateUnit::Bits), 1.0f) << "clamped";
  // The scale is logarithmic with one added to the value, which keeps zero at position 0: 1 MB/s
  // on a scale of 1000 gives ln(1 + 1) / ln(1 + 1000), about 0.1.
  EXPECT_NEAR(gauge_position(1e6, 1000, RateUnit::Bytes), std::log(2.0) / std::log(1001.0), 1e-6) << "1 MB/s";
  EXPECT_NEAR(gauge_angle(0), 210 * std::numbers::pi / 180, 1e-6) << "the needle rests at 210°";
  // Position 1 lies 240° clockwise from rest, so the angle falls as the rate rises.
  EXPECT_NEAR(gauge_angle(1), -30 * std::numbers::pi / 180, 1e-6);

  EXPECT_EQ(gauge_tick_labels(10000),
            (std::vector<std::string>{"0", "10", "50", "100", "500", "1k", "2.5k", "5k", "10k"}));
  EXPECT_EQ(gauge_tick_labels(1000),
            (std::vector<std::string>{"0", "1", "5", "10", "50", "100", "250", "500", "1k"}));
  // An idle gauge still gets the smallest scale, 1000.
  EXPECT_EQ(gauge_full_scale(0, RateUnit::Bits), 1000);
  EXPECT_EQ(gauge_full_scale(122.5e6, RateUnit::Bits), 1000) << "980 Mbit/s still fits";
  // The scale steps up tenfold once the value passes 98% of it: 123e6 bytes/s is 984 Mbit/s, over
  // 980, whereas 122.5e6 is exactly 980 and stays.
  EXPECT_EQ(gauge_full_scale(123e6, RateUnit::Bits), 10000);
  // 1e15 bytes/s is 1e9 MB/s, far beyond the largest scale, so the result stops at 1000000.
  EXPECT_EQ(gauge_full_scale(1e15, RateUnit::Bytes), 1000000);
  EXPECT_EQ(gauge_full_scale(9800e6, RateUnit::Bytes), 10000);
  // Neighbouring floats near 9800 are about 0.001 apart, so the extra 0.0001 vanishes and the
  // value still counts as exactly 98%. The 0.5 in the next case survives and moves the scale up.
  EXPECT_EQ(gauge_full_scale(9800.0001e6, RateUnit::Bytes), 10000) << "rounds to 9800 in single precision";
  EXPECT_EQ(gauge_full_scale(9800.5e6, RateUnit::Bytes), 100000);
  EXPECT_EQ(gauge_full_scale(125e6, RateUnit::Bytes), 1000) << "125 MB/s";
}

// A field's limit as typing and pasting meet it: what went in past the limit is dropped at the
// cursor, the text that was there stays.
TEST(FieldLimit, WhatWentInPastTheLimitIsDroppedAtTheCursor) {
  // The excess is taken from just before the cursor, where the edit ended. "ab1234cd" with the
  // cursor at 6 and a limit of 5 is three over, so "234" goes and the cursor moves back to 3. With
  // the cursor at 0 nothing precedes it, so the end is cut instead. The limit counts characters
  // but the cursor counts bytes: dropping "€" moves it from 9 to 6.
  struct Case {
    const char* what;
    std::string buffer;  // after the edit
    int cursor;          // after the edit
    size_t max;
    std::string want;
    int want_cursor;
  } cases[] = {
      {"under the limit", "abc", 3, 5, "abc", 3},
      {"typed at the end of a full field", "abcdef", 6, 5, "abcde", 5},
      {"typed in the middle of a full field", "abXcde", 3, 5, "abcde", 2},
      {"a paste in the middle keeps the tail", "ab1234cd", 6, 5, "ab1cd", 3},
      {"characters, not bytes", "äöü€", 9, 3, "äöü", 6},
      {"a text already too long is cut at its end", "abcdefg", 0, 4, "abcd", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Zero-filled and longer than any case, so the text stays terminated while the callback edits
    // it in place.
    std::vector<char> buf(64, '\0');
    std::copy(c.buffer.begin(), c.buffer.end(), buf.begin());
    ImGuiInputTextCallbackData d{};
    d.EventFlag = ImGuiInputTextFlags_CallbackEdit;
    d.Buf = buf.data();
    d.BufSize = static_cast<int>(buf.size());
    d.BufTextLen = static_cast<int>(c.buffer.size());
    d.CursorPos = c.cursor;
    // UserData is a non-const void pointer and the case is const, so the limit is passed through a
    // local copy.
    size_t max = c.max;
    d.UserData = &max;
    EXPECT_EQ(keep_at_most_chars(&d), 0);
    // Reads exactly BufTextLen bytes, so the callback must keep the length in step with the text
    // as well as move the bytes.
    EXPECT_EQ(std::string(d.Buf, static_cast<size_t>(d.BufTextLen)), c.want);
    EXPECT_EQ(d.CursorPos, c.want_cursor);
  }
}

TEST(PathLabel, IndentsTwelvePointsPerLevelUpToSix) {
  // No directory gives nullopt rather than an indent of 0, so callers can tell the two apart.
  EXPECT_EQ(path_dir_indent("c.txt"), std::nullopt);
  EXPECT_EQ(path_dir_indent("a/b/c.txt"), 24);
  // Each slash counts as a level, even a trailing one with no file name after it.
  EXPECT_EQ(path_dir_indent("a/"), 12);
  EXPECT_EQ(path_dir_indent("1/2/3/4/5/6/7/8/f"), 72) << "eight levels are capped at six";
}

TEST(ToggleSwitch, TwoClicksReturnTheValueAndTheKnobAnimatesBack) {
  testing::Window w;
  ASSERT_TRUE(w.ui.click("nav.settings"));
  w.app().settings_section = 3;  // Connection: the compression switch
  const auto start = w.app().settings.compress_codec;
  ASSERT_TRUE(w.ui.click("settings.compress"));
  EXPECT_NE(w.app().settings.compress_codec, start);
  auto r = w.ui.take_repaints();
  EXPECT_FALSE(r.delays.empty()) << "the knob's animation asks for frames";
  ASSERT_TRUE(w.ui.click("settings.compress"));
  EXPECT_EQ(w.app().settings.compress_codec, start);
  // Gives the knob's animation enough frames to finish after the second click.
  for (int i = 0; i < 30; ++i) w.ui.frame();
  // Discards the requests gathered while the knob was moving; otherwise they would count against
  // the single settled frame checked below.
  w.ui.take_repaints();
  w.ui.frame();
  EXPECT_TRUE(w.ui.take_repaints().delays.empty()) << "settled: no more frames asked for";
}

// A button acts on a primary release over it only when the press began on it: a press begun
// elsewhere (or on another button) and let go over "Disconnect" does nothing, nor a press on it
// dragged away.
TEST(Button, ActsOnlyOnAReleaseOverItWhosePressBeganOnIt) {
  testing::Window w;
  int disconnect = 0, other = 0;
  const auto body = [&] {
    if (button("disconnect", "Disconnect")) ++disconnect;
    if (button("other", "Other")) ++other;
  };
  // The widgets must be drawn once before their positions can be looked up; later frames draw the
  // same body, so the centres stay valid.
  w.ui.frame_of(body);
  const ImVec2 on = w.ui.widget("disconnect")->centre(), off = w.ui.widget("other")->centre();
  ImGuiIO& io = ImGui::GetIO();
  // Move, press, drag and release each get a frame of their own, because ImGui derives clicks and
  // releases from how the button state changed between frames. The gesture ends with the button
  // up, so the next case starts from a clean state.
  const auto gesture = [&](ImVec2 press, ImVec2 release) {
    io.MousePos = press;
    w.ui.frame_of(body);
    io.MouseDown[0] = true;
    w.ui.frame_of(body);
    io.MousePos = release;
    w.ui.frame_of(body);
    io.MouseDown[0] = false;
    w.ui.frame_of(body);
  };
  struct Case {
    const char* what;
    ImVec2 press, release;
    int disconnect, other;
  } cases[] = {
      {"pressed on another button, let go over it", off, on, 0, 0},
      {"pressed on empty space, let go over it", ImVec2(500, 300), on, 0, 0},
      {"pressed on it, dragged away", on, ImVec2(500, 300), 0, 0},
      {"pressed and let go on it", on, on, 1, 0},
  };
  for (const Case& c : cases) {
    disconnect = other = 0;
    gesture(c.press, c.release);
    EXPECT_EQ(disconnect, c.disconnect) << c.what;
    EXPECT_EQ(other, c.other) << c.what;
  }
}

// The read-only code box breaks its code over lines to fit; a selection copied out of it is the
// code as it is.
TEST(CodeBox, TextCopiedOutOfTheReadOnlyBoxHasNoLineBreaks) {
  testing::Window w;
  std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";
  const auto body = [&] { code_box("box", &code, 90, true, {}); };
  // The click gives the box keyboard focus, without which the chords below would not reach it.
  ASSERT_TRUE(w.ui.click_in("box", body));
  ImGuiIO& io = ImGui::GetIO();
  // KeyMap ties ImGui's keys to indices in KeysDown; the letters' character codes serve as those
  // indices, matching what chord receives.
  io.KeyMap[ImGuiKey_A] = 'A';
  io.KeyMap[ImGuiKey_C] = 'C';
  const auto chord = [&](int key) {
    io.KeyCtrl = true;
    io.KeysDown[key] = true;
    w.ui.frame_of(body);
    // The key is let go for a frame so that the next chord registers as a new press.
    io.KeysDown[key] = false;
    io.KeyCtrl = false;
    w.ui.frame_of(body);
  };
  chord('A');
  chord('C');
  // Guards the comparison below: if the code fitted on one line, a copy without line breaks would
  // prove nothing. The width is the box's 90 less the frame padding on both sides.
  ASSERT_NE(app::code_box_lines(code, 90 - 2 * ImGui::GetStyle().FramePadding.x).find('\n'), std::string::npos)
      << "the box shows the code over several lines";
  const char* copied = ImGui::GetClipboardText();
  // Building a std::string from a null pointer is undefined, so an absent clipboard text becomes
  // an empty string and fails the comparison.
  EXPECT_EQ(std::string(copied ? copied : ""), code);
}

// The registry knows how wide each label's text is: a fixed-size button or selectable whose
// text does not fit is reported, one sized to its text or wide enough is not.
TEST(WidgetRegistry, ReportsATextWiderThanItsWidget) {
  testing::Window w;
  w.ui.frame_of([] {
    button("fits", "OK", true, ImVec2(110, 0));
    button("auto", "A rather long label that sizes its own button");
    button("cut", "Übertragungscode kopieren und teilen", true, ImVec2(110, 0));
    selectable("row.cut", "Eine sehr lange Zeile in einer schmalen Liste", false, ImVec2(80, 0));
    selectable("row.fits", "Kurz", false, ImVec2(80, 0));
    nav_button("nav.wide", false, false, Icon::Send, "Send");
    // The 60-unit child squeezes the two navigation buttons inside it. Both have the same label,
    // but only the expanded one draws it and should be reported.
    ImGui::BeginChild("narrow", ImVec2(60, 40));
    nav_button("nav.narrow", false, false, Icon::Send, "Empfangen und mehr");
    nav_button("nav.collapsed", true, false, Icon::Send, "Empfangen und mehr");
    ImGui::EndChild();
  });
  std::vector<std::string> ids;
  for (const WidgetRecord& r : overflowing_widgets(widget_registry())) ids.push_back(r.id);
  // The order matters too: reports follow the order in which the widgets were drawn.
  EXPECT_EQ(ids, (std::vector<std::string>{"cut", "row.cut", "nav.narrow"}));
  const WidgetRecord* cut = w.ui.widget("cut");
  ASSERT_NE(cut, nullptr);
  EXPECT_GT(cut->text_width, cut->max.x - cut->min.x);
  EXPECT_EQ(w.ui.widget("nav.collapsed")->text_width, 0) << "a collapsed rail button shows its label as a tooltip";
}

TEST(RepaintClock, DeadlinesAndImmediateRequests) {
  int wakes = 0;
  RepaintClock clock([&] { ++wakes; });
  // Every query below uses this fixed instant or an offset from it, so the test never sleeps.
  const app::Instant t0 = app::Clock::now();
  EXPECT_FALSE(clock.wait_for(t0)) << "nothing asked: wait for input";
  EXPECT_FALSE(clock.take_due(t0));
  clock.request_after(std::chrono::hours(1));
  EXPECT_EQ(wakes, 1);
  auto wait = clock.wait_for(t0);
  ASSERT_TRUE(wait);
  // The deadline counts from the moment of the request, slightly after t0, so the wait is compared
  // with a bound instead of exactly one hour.
  EXPECT_GT(*wait, std::chrono::minutes(59));
  clock.request_after(std::chrono::hours(2));
  EXPECT_EQ(wakes, 1) << "a later deadline does not replace an earlier one";
  EXPECT_FALSE(clock.take_due(t0));
  // The extra second covers the time that passed between reading t0 and making the request.
  EXPECT_TRUE(clock.take_due(t0 + std::chrono::hours(1) + std::chrono::seconds(1)));
  EXPECT_FALSE(clock.wait_for(t0)) << "taken: cleared";
  clock.request();
  EXPECT_EQ(clock.wait_for(t0), app::milliseconds(0));
  EXPECT_TRUE(clock.take_due(t0));
  // Taking an immediate request uses it up, so one request yields one repaint.
  EXPECT_FALSE(clock.take_due(t0));
}

// The box's height counts characters: 22 two-byte letters fit one row of a 200-unit box, as 22
// ASCII letters do.
TEST(CodeBox, RowsCountCharactersNotBytes) {
  testing::Window w;
  std::string ascii(22, 'A'), wide;
  // U+00C4 takes two bytes in UTF-8, making this 44 bytes for 22 characters; a height based on
  // bytes would come out taller.
  for (int i = 0; i < 22; ++i) wide += "\u00c4";
  for (bool read_only : {true, false}) {
    w.ui.frame_of([&] {
      code_box("ascii", &ascii, 200, read_only, {});
      code_box("wide", &wide, 200, read_only, {});
    });
    const WidgetRecord* a = w.ui.widget("ascii");
    const WidgetRecord* b = w.ui.widget("wide");
    ASSERT_TRUE(a && b);
    // Comparing the two boxes with each other keeps the check independent of the font's line
    // height.
    EXPECT_FLOAT_EQ(b->max.y - b->min.y, a->max.y - a->min.y) << "read-only " << read_only;
  }
}

}  // namespace
}  // namespace vorna::gui
