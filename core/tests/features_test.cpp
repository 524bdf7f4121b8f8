// Feature words, the server's disabled words, packed mode and peer-text cleaning.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <vorna/core/features.hpp>
#include <vorna/core/packedmode.hpp>
#include <vorna/core/peertext.hpp>
#include <vorna/core/servercaps.hpp>

using namespace vorna::core;

namespace {

using L = FeatureList;

// The disabled list and the environment variable are shared by the whole process. TearDown resets
// both, even after a failed check, so no test inherits words from the one before it.
struct ServerCaps : ::testing::Test {
  void TearDown() override {
    set_server_disabled_caps({});
    unsetenv("VORNA_PACKED");
  }
};

TEST_F(ServerCaps, ListsWithNothingDisabled) {
  set_server_disabled_caps({});
  EXPECT_EQ(server_disabled_caps(), L{});
  EXPECT_EQ(sender_catalog_features(), (L{"redial", "st-invite", "skip", "runs", "catd"}));
  EXPECT_EQ(receiver_features(), (L{"redial", "zstd", "lz4", "cv", "cvlayer", "fec", "st-invite", "skip"}));
  EXPECT_EQ(connection_offer_caps(), (L{"redial", "fec", "cv", "cvlayer", "st-invite", "skip"}));
  EXPECT_EQ(pipeline_features(), (L{"pipe", "batch"}));
}

// One disabled list is applied to four word lists at once, and each drops only the words it
// contains. For {"batch", "zstd", "unknown"}, the receiver list loses "zstd", the pipeline list
// loses "batch", and the other two stay as they were. The remaining words keep their order.
TEST_F(ServerCaps, DisabledWordsTable) {
  struct Case {
    L disabled;
    L catalog, receiver, pipeline, offer;
  } cases[] = {
      {{"skip"},
       {"redial", "st-invite", "runs", "catd"},
       {"redial", "zstd", "lz4", "cv", "cvlayer", "fec", "st-invite"},
       {"pipe", "batch"},
       {"redial", "fec", "cv", "cvlayer", "st-invite"}},
      {{"pipe"}, {"redial", "st-invite", "skip", "runs", "catd"}, {"redial", "zstd", "lz4", "cv", "cvlayer", "fec", "st-invite", "skip"}, {}, {"redial", "fec", "cv", "cvlayer", "st-invite", "skip"}},
      {{"batch", "zstd", "unknown"}, {"redial", "st-invite", "skip", "runs", "catd"}, {"redial", "lz4", "cv", "cvlayer", "fec", "st-invite", "skip"}, {"pipe"}, {"redial", "fec", "cv", "cvlayer", "st-invite", "skip"}},
      {{"redial", "catd", "fec", "cvlayer"}, {"st-invite", "skip", "runs"}, {"zstd", "lz4", "cv", "st-invite", "skip"}, {"pipe", "batch"}, {"cv", "st-invite", "skip"}},
      // Look-ups are exact: "Skip" does not disable "skip".
      {{"Skip", "skip "}, {"redial", "st-invite", "skip", "runs", "catd"}, {"redial", "zstd", "lz4", "cv", "cvlayer", "fec", "st-invite", "skip"}, {"pipe", "batch"}, {"redial", "fec", "cv", "cvlayer", "st-invite", "skip"}},
  };
  for (auto& c : cases) {
    set_server_disabled_caps(c.disabled);
    // Element 0 does not exist in an empty list, hence the test before indexing.
    SCOPED_TRACE(c.disabled.empty() ? "" : c.disabled[0]);
    // The list is handed back as it was set, including unknown words and those with stray blanks
    // or capitals.
    EXPECT_EQ(server_disabled_caps(), c.disabled);
    EXPECT_EQ(sender_catalog_features(), c.catalog);
    EXPECT_EQ(receiver_features(), c.receiver);
    EXPECT_EQ(pipeline_features(), c.pipeline);
    EXPECT_EQ(connection_offer_caps(), c.offer);
  }
}

// The answer starts with the receiver's words, adds "catd" only if the sender's list has it, then
// adds "pipe" and "batch" only if the flag is true.
TEST_F(ServerCaps, SelectFeatures) {
  L with_catd{"redial", "skip", "catd"}, without{"redial", "skip"};
  L base{"redial", "zstd", "lz4", "cv", "cvlayer", "fec", "st-invite", "skip"};
  auto plus = [&](L extra) {
    L v = base;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  EXPECT_EQ(select_features(without, false), base);
  EXPECT_EQ(select_features(with_catd, false), plus({"catd"}));
  EXPECT_EQ(select_features(with_catd, true), plus({"catd", "pipe", "batch"}));
  EXPECT_EQ(select_features(without, true), plus({"pipe", "batch"}));
  // The server's list wins over the sender's offer: "catd" is offered here but left out, and of
  // the pipeline words only "pipe" remains.
  set_server_disabled_caps({"catd", "batch"});
  EXPECT_EQ(select_features(with_catd, true), plus({"pipe"}));
}

// Runs need the word in the sender's list, an agreed "skip" and a false last flag; a sender that
// lists "one-shot" gets no runs either.
TEST_F(ServerCaps, Agreement) {
  L cat = sender_catalog_features();
  L own = receiver_features();
  EXPECT_TRUE(skip_agreed(cat, own));
  EXPECT_TRUE(runs_agreed(cat, skip_agreed(cat, own), false));
  EXPECT_FALSE(runs_agreed(cat, skip_agreed(cat, own), true));
  L one_shot = {"runs", "skip", "one-shot"};
  EXPECT_FALSE(runs_agreed(one_shot, true, false));
  // The server disabled "skip": the receiver's list lacks it, so runs are off even with "runs".
  set_server_disabled_caps({"skip"});
  // Lists are built at the time of the call, so they must be fetched again after the setter; cat
  // and own still hold "skip".
  L cat2 = sender_catalog_features(), own2 = receiver_features();
  EXPECT_TRUE(has_feature_runs(cat2));
  EXPECT_FALSE(skip_agreed(cat2, own2));
  EXPECT_FALSE(runs_agreed(cat2, skip_agreed(cat2, own2), false));
  set_server_disabled_caps({});

  // Needs both words in the selection, the first two flags true and the last one false; each check
  // below breaks one of these conditions.
  L sel{"pipe", "batch"};
  EXPECT_TRUE(pipelined_selection_allowed(sel, true, true, false));
  EXPECT_FALSE(pipelined_selection_allowed(sel, true, true, true));
  EXPECT_FALSE(pipelined_selection_allowed(sel, false, true, false));
  EXPECT_FALSE(pipelined_selection_allowed(sel, true, false, false));
  EXPECT_FALSE(pipelined_selection_allowed(L{"pipe"}, true, true, false));
  // The selection stays the same, so the function must consult the server's list itself. Disabling
  // "redial" or "skip" is enough to refuse, although sel contains neither.
  for (const char* w : {"pipe", "batch", "redial", "skip"}) {
    set_server_disabled_caps({w});
    EXPECT_FALSE(pipelined_selection_allowed(sel, true, true, false)) << w;
  }
}

TEST(Features, ExactLookUps) {
  L list{"Skip", "SKIP", "skip ", " catd", "runs", "one-shot", "batch", "redial", "st-invite"};
  EXPECT_FALSE(has_feature_skip(list));
  EXPECT_FALSE(has_feature_catd(list));
  EXPECT_TRUE(has_feature_runs(list));
  EXPECT_TRUE(has_feature_one_shot(list));
  EXPECT_TRUE(has_feature_batch(list));
  EXPECT_TRUE(has_feature_redial(list));
  EXPECT_TRUE(has_feature_st_invite(list));
  EXPECT_TRUE(has_feature_skip(L{"x", "skip"}));
  EXPECT_FALSE(has_feature(L{}, ""));
}

// Only a value that is "0" once blanks are trimmed turns the mode off; "00", "off" and empty text
// leave it on. A server that disables "zctl" overrides even "1", and the word is matched by exact
// case.
TEST_F(ServerCaps, PackedModeTable) {
  struct Case {
    const char* env;  // nullptr = unset
    L disabled;
    bool on;
  } cases[] = {
      {nullptr, {}, true},   {"0", {}, false},       {" \t0\n", {}, false}, {"00", {}, true},
      {"1", {}, true},       {"", {}, true},         {"off", {}, true},     {nullptr, {"zctl"}, false},
      {"1", {"zctl"}, false}, {nullptr, {"ZCTL"}, true},
  };
  for (auto& c : cases) {
    if (c.env) setenv("VORNA_PACKED", c.env, 1);
    else unsetenv("VORNA_PACKED");
    set_server_disabled_caps(c.disabled);
    EXPECT_EQ(packed_mode_from_env(), c.on) << (c.env ? c.env : "(unset)");
  }
}

// A reader must see one complete list and never a mixture of two. An empty list is valid as well,
// because the first reads may come before the writer's first call.
TEST_F(ServerCaps, SetterAndReadersAcrossThreads) {
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) set_server_disabled_caps(i % 2 ? L{"a", "b", "c"} : L{"x"});
  });
  for (int i = 0; i < 2000; ++i) {
    auto v = server_disabled_caps();
    EXPECT_TRUE(v == (L{"a", "b", "c"}) || v == L{"x"} || v.empty());
  }
  // Must come before the end of the test: destroying a joinable thread terminates the program, and
  // a running writer could set the list again after TearDown.
  writer.join();
}

// Control characters, zero-width and direction marks and the byte order mark are dropped, while
// neighbours just outside those ranges, such as U+00A0 and U+206A, are kept. An invalid byte
// becomes U+FFFD. Some literals are split because a hex escape would otherwise swallow a following
// letter such as b as another digit.
TEST(PeerText, SanitizeTable) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {"plain text", 64, "plain text"},
      {"a\x01" "b\tc\nd\x1f" "e\x7f" "f", 64, "abcdef"},
      {"a\xC2\x80" "b\xC2\x9F" "c\xC2\xA0" "d", 64, "abc\xC2\xA0" "d"},
      {"x\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x80\x8E\xE2\x80\x8Fy", 64, "xy"},
      {"x\xE2\x80\xAA\xE2\x80\xAE\xE2\x80\xA9y", 64, "x\xE2\x80\xA9y"},  // U+2029 stays
      {"x\xE2\x81\xA6\xE2\x81\xA9\xE2\x81\xAAy", 64, "x\xE2\x81\xAAy"},
      {"\xEF\xBB\xBFhi", 64, "hi"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},  // characters, not bytes
      {"\x01\x02" "abc", 2, "ab"},  // the limit counts kept characters
      {"abc", 0, ""},
      {"a\xFF" "b", 64, "a\xEF\xBF\xBD" "b"},
      {"", 5, ""},
  };
  for (auto& c : cases) EXPECT_EQ(sanitize_peer_text(c.in, c.limit), c.out) << c.in;
}

}  // namespace
