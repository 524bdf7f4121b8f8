/*
 * Checks the decisions taken around a file before and after its bytes move, without any
 * connection. Most cases build a Hello from a manifest, pass it to check_run_hello with the
 * manifest that was asked for and the facts of the road, and look at which side of the returned
 * variant is filled: a RunRefusal, with a reply for the peer and a text for this side, or a
 * HelloPlan. The rest covers the texts made from a sender's own words, the matching of a saved
 * path to its requested row, and the cutting of URLs for logs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorna/recv/run_receive.hpp"
#include "vorna/recv/webseed.hpp"

namespace vorna::recv {
namespace {

constexpr int64_t MiB = 1024 * 1024;

// The chunk count is rounded up: 10 MiB in 4 MiB chunks gives 3, and an empty file gives 0. The
// root hash is the same for every manifest made here, so a case that needs a mismatch has to
// change it.
core::FileManifest manifest(int64_t size, int64_t chunk_size = 4 * MiB) {
  core::FileManifest m;
  m.name = "a.bin";
  m.rel_path = "d/a.bin";
  m.size = size;
  m.chunk_size = chunk_size;
  m.chunk_count = (size + chunk_size - 1) / chunk_size;
  m.root_hash.fill(0x5a);
  return m;
}

// A Hello that passes the check as it stands, so a refusal can only come from what a case changes
// afterwards. The nonce is the padded form of "abc".
core::Hello hello_for(const core::FileManifest& m) {
  core::Hello h;
  h.transfer_id = "t";
  h.manifest = m;
  h.streams = 4;
  h.file_nonce = "00000000000000000000000000000abc";
  return h;
}

// The peer gets the same reply on both roads; only the local text may differ, naming a server on
// the folder-sync road and a host on the interactive one. Each case starts from a good Hello and
// facts with the router on and lane, QUIC and plan limit off.
TEST(RunHello, RefusalsOnBothRoads) {
  const auto big = manifest(64 * MiB, 1 * MiB);  // 64 chunks
  struct Case {
    const char* what;
    std::function<void(core::Hello&, HelloRoadFacts&)> change;
    core::ProtoError reply;
    std::string folder_text, interactive_text;
  } cases[] = {
      {"version", [](core::Hello& h, HelloRoadFacts&) { h.version = 1; }, {"version_mismatch", "version mismatch"},
       "protocol version mismatch", "protocol version mismatch"},
      {"other root", [](core::Hello& h, HelloRoadFacts&) { h.manifest.root_hash[31] ^= 1; },
       {"bad_manifest", "hello does not match catalog"}, "server shipped a file that differs from the catalog",
       "host shipped a file that differs from the one we requested"},
      {"other chunk size",
       [](core::Hello& h, HelloRoadFacts&) {
         // 64 MiB in 2 MiB chunks is 32, so the manifest still agrees with itself and differs only
         // from the expected one.
         h.manifest.chunk_size = 2 * MiB;
         h.manifest.chunk_count = 32;
       },
       {"bad_manifest", "hello does not match catalog"}, "server shipped a file that differs from the catalog",
       "host shipped a file that differs from the one we requested"},
      {"no nonce with tagged streams", [](core::Hello& h, HelloRoadFacts&) { h.file_nonce = ""; },
       {"bad_frame", "hello carries no file nonce"}, "the sender negotiated tagged streams but named no file nonce",
       "the sender negotiated tagged streams but named no file nonce"},
      {"unreadable nonce", [](core::Hello& h, HelloRoadFacts&) { h.file_nonce = "0x1f"; },
       {"bad_frame", "hello carries no file nonce"}, "the sender negotiated tagged streams but named no file nonce",
       "the sender negotiated tagged streams but named no file nonce"},
      {"cv with a chunk size not a power of two",
       [](core::Hello& h, HelloRoadFacts&) {
         // Three whole chunks keep size and count in step, which leaves the chunk size as the only
         // ground for refusal.
         h.cv = true;
         h.manifest.chunk_size = 100000;
         h.manifest.size = 100000 * 3;
         h.manifest.chunk_count = 3;
       },
       {"bad_frame", "invalid cv mode for manifest"}, "sender requested cv mode on an incompatible manifest",
       "host requested cv mode on an incompatible manifest"},
      {"fec over lanes without QUIC", [](core::Hello& h, HelloRoadFacts&) { h.fec = true; },
       {"bad_frame", "invalid fec mode"}, "sender requested fec mode without its prerequisites",
       "host requested fec mode without its prerequisites"},
      {"fec with zstd",
       [](core::Hello& h, HelloRoadFacts& f) {
         // QUIC is switched on so that the codec is the one prerequisite that fails.
         h.fec = true;
         h.codec = "zstd";
         f.quic = true;
       },
       {"bad_frame", "invalid fec mode"}, "sender requested fec mode without its prerequisites",
       "host requested fec mode without its prerequisites"},
      {"fec without a tag is refused as fec",
       [](core::Hello& h, HelloRoadFacts& f) {
         // Both the fec rule and the missing nonce could refuse this Hello. The fec answer has to
         // win, so the fec check must stay ahead of the nonce check.
         h.fec = true;
         h.file_nonce = "";
         f.quic = true;
       },
       {"bad_frame", "invalid fec mode"}, "sender requested fec mode without its prerequisites",
       "host requested fec mode without its prerequisites"},
  };
  for (const auto& c : cases) {
    for (Road road : {Road::FolderSync, Road::Interactive}) {
      auto h = hello_for(big);
      HelloRoadFacts facts{road, true, false, false, std::nullopt};
      c.change(h, facts);
      // The interactive road checks against the requested file, changed manifests too.
      auto expected = big;
      // Makes the changed manifest the expected one too, so that the case is refused for its cv
      // mode and not for a mismatch.
      if (std::string_view(c.what) == "cv with a chunk size not a power of two") expected = h.manifest;
      auto r = check_run_hello(h, expected, facts);
      ASSERT_TRUE(std::holds_alternative<RunRefusal>(r)) << c.what;
      const auto& ref = std::get<RunRefusal>(r);
      EXPECT_EQ(ref.reply, c.reply) << c.what;
      EXPECT_EQ(ref.text, road == Road::FolderSync ? c.folder_text : c.interactive_text) << c.what;
    }
  }
}

// A plan lists the lane count, the file's tag, the tag for the small-file lane if the file rides
// it, and the codec. The stream count is a wish that gets bounded: 0 becomes 1, 100 becomes 32,
// and 8 becomes 4 with 64 MiB chunks, although that file has 8 chunks. A file of exactly 1 MiB may
// ride the lane and one byte more may not.
TEST(RunHello, AcceptedPlans) {
  struct Case {
    const char* what;
    core::FileManifest m;
    int64_t streams;
    std::string nonce, codec;
    bool cv, fec, quic, lane, router;
    HelloPlan want;
  };
  // The three digits of "abc" are right-aligned in the tag, so the odd leading digit stands alone
  // as 0x0a in byte 14.
  core::FileNonce abc{};
  abc[14] = 0x0a;
  abc[15] = 0xbc;
  // 4194304 chunks of 65536 bytes make 2^38 bytes, hence the int64_t factor: the product would
  // overflow a 32-bit int.
  const auto cv_max = [] {
    auto m = manifest(int64_t{4194304} * 65536, 65536);
    return m;
  }();
  Case cases[] = {
      {"streams 0", manifest(10 * MiB), 0, "abc", "", false, false, false, false, true, {1, abc, std::nullopt, 0}},
      {"100 streams, 1 MiB chunks", manifest(100 * MiB, MiB), 100, "abc", "", false, false, false, false, true,
       {32, abc, std::nullopt, 0}},
      {"8 streams, 64 MiB chunks", manifest(512 * MiB, 64 * MiB), 8, "abc", "LZ4", false, false, false, false, true,
       {4, abc, std::nullopt, core::kCodecLz4}},
      {"no router, no nonce", manifest(10 * MiB), 2, "", "", false, false, false, false, false,
       {2, std::nullopt, std::nullopt, 0}},
      {"cv at the largest chunk count", cv_max, 3, "abc", "", true, false, false, false, true, {3, abc, std::nullopt, 0}},
      {"fec over QUIC", manifest(10 * MiB), 2, "abc", "", false, true, true, false, true, {2, abc, std::nullopt, 0}},
      {"small file on the lane", manifest(MiB, 4 * MiB), 1, "+abc", "", false, false, false, true, true,
       {1, abc, abc, 0}},
      {"1 MiB + 1 is not for the lane", manifest(MiB + 1, 4 * MiB), 1, "abc", "", false, false, false, true, true,
       {1, abc, std::nullopt, 0}},
      {"empty file on the lane", manifest(0), 1, "abc", "", false, false, false, true, true, {1, abc, abc, 0}},
  };
  for (const auto& c : cases) {
    auto h = hello_for(c.m);
    h.streams = c.streams;
    h.file_nonce = c.nonce;
    h.codec = c.codec;
    h.cv = c.cv;
    h.fec = c.fec;
    HelloRoadFacts facts{Road::FolderSync, c.router, c.lane, c.quic, std::nullopt};
    auto r = check_run_hello(h, c.m, facts);
    // The streamed part is evaluated only when the assertion fails, so std::get<RunRefusal> does
    // not throw for an accepted plan.
    ASSERT_TRUE(std::holds_alternative<HelloPlan>(r)) << c.what << ": " << std::get<RunRefusal>(r).text;
    EXPECT_EQ(std::get<HelloPlan>(r), c.want) << c.what;
  }
  // One chunk above the largest count accepted with cv in the table.
  auto too_many = manifest(int64_t{4194305} * 65536, 65536);
  auto h = hello_for(too_many);
  h.cv = true;
  EXPECT_TRUE(std::holds_alternative<RunRefusal>(check_run_hello(h, too_many, {Road::FolderSync, true})));
}

// The limit is inclusive, so a file of 1000 bytes passes at 1000 and is refused at 999. A
// max_bytes of 0 means no limit, not that nothing may be sent.
TEST(RunHello, PlanLimitAndPendingRequests) {
  const auto m = manifest(1000);
  struct Case {
    std::optional<signal::PlanLimit> plan;
    bool refused;
  } cases[] = {{std::nullopt, false}, {signal::PlanLimit{"free", 0}, false}, {signal::PlanLimit{"free", 1000}, false},
               {signal::PlanLimit{"free", 999}, true}};
  for (const auto& c : cases) {
    HelloRoadFacts facts{Road::Interactive, true, false, false, c.plan};
    auto r = check_run_hello(hello_for(m), m, facts);
    ASSERT_EQ(std::holds_alternative<RunRefusal>(r), c.refused) << (c.plan ? c.plan->max_bytes : 0);
    if (c.refused) {
      EXPECT_EQ(std::get<RunRefusal>(r).reply,
                core::proto_error("bad_manifest", "file exceeds this account's plan limit"));
      EXPECT_EQ(std::get<RunRefusal>(r).text, "\"a.bin\" (1000 bytes) exceeds your free plan limit (999 bytes)");
    }
    // The folder-sync road has no plan limit.
    facts.road = Road::FolderSync;
    // The facts still carry the same plan, so for the 999-byte limit it is the road alone that
    // turns the refusal into a plan.
    EXPECT_TRUE(std::holds_alternative<HelloPlan>(check_run_hello(hello_for(m), m, facts)));
  }
  // A pending request is matched by name, relPath and size only.
  auto requested = m;
  requested.pending = true;
  requested.root_hash = {};
  requested.chunk_size = 65536;
  EXPECT_TRUE(hello_matches_request(m, requested));
  requested.size = 999;
  EXPECT_FALSE(hello_matches_request(m, requested));
  // Compared with itself and still no match: a manifest has to be valid as well as equal, and a
  // slash in the name makes it invalid.
  auto invalid = m;
  invalid.name = "a/b";
  EXPECT_FALSE(hello_matches_request(invalid, invalid));
}

// Leading zeros do not count against the 16 bytes, so 40 digits can be readable while a 1 with 32
// zeros, which is 2^128, is not. A plus sign is allowed but needs digits after it.
TEST(RunHello, TagTextsAndSenderTexts) {
  const auto m = manifest(10);
  struct Case {
    std::string nonce;
    bool readable;
  } cases[] = {{"+ff", true}, {"+", false}, {"-1", false}, {"", false}, {"0x1f", false},
               {std::string(8, '0') + std::string(32, 'f'), true}, {"1" + std::string(32, '0'), false}};
  for (const auto& c : cases) {
    auto h = hello_for(m);
    h.file_nonce = c.nonce;
    EXPECT_EQ(hello_file_nonce(h, m).has_value(), c.readable) << c.nonce;
  }
  auto h = hello_for(m);
  h.file_nonce = "+ff";
  core::FileNonce ff{};
  ff[15] = 0xff;
  EXPECT_EQ(hello_file_nonce(h, m), ff);
  // The text is still readable, but cv on this single-chunk file of 10 bytes yields no nonce. With
  // many chunks, as in AcceptedPlans, a cv Hello keeps its tag.
  h.cv = true;
  EXPECT_FALSE(hello_file_nonce(h, m));

  // Only the escape byte is dropped and the printable "[31m" stays. When nothing printable is left
  // the colon goes too, and a long message is cut to 256 characters.
  EXPECT_EQ(sender_failure_text("disk gone\x1b[31m"), "the sender could not send this file: disk gone[31m");
  EXPECT_EQ(sender_failure_text("\x01\x02"), "the sender could not send this file");
  EXPECT_EQ(sender_failure_text(std::string(400, 'x')).size(), std::string("the sender could not send this file: ").size() + 256);

  EXPECT_EQ(run_not_expected().text, "the sender announced a run of files this side cannot take (a run was not expected)");
  EXPECT_EQ(run_announcement_refusal(core::proto_error("bad_frame", "invalid run announcement")).text,
            "the sender announced a run of files this side cannot take (invalid run announcement)");
}

TEST(RequestedRows, SavedPathMarksItsRow) {
  auto row = [](std::string name, std::string rel) {
    core::FileManifest m;
    m.name = std::move(name);
    m.rel_path = std::move(rel);
    return ReceiveRow{make_entry(std::move(m))};
  };
  // Built anew for each case, because marking a row changes it. Two rows share the name a.txt, and
  // only the first has a relPath to tell them apart.
  auto rows_of = [&] {
    return std::vector<ReceiveRow>{row("a.txt", "x/a.txt"), row("a.txt", ""), row("b.txt", "y/b.txt"), row("c.txt", "c.txt")};
  };
  // An unsaved expected row wins without a look at the path, and an index past the end falls back
  // to the path. A relPath counts only from a separator on: "/dest/abc.txt" ends in "c.txt" but
  // does not match it.
  struct Case {
    const char* what;
    std::optional<size_t> expected;
    std::string path;
    std::optional<size_t> want;
  } cases[] = {
      {"expected row first", 2, "/dest/zzz", 2},
      {"relPath suffix at a slash", std::nullopt, "/dest/x/a.txt", 0},
      {"backslashes", std::nullopt, "C:\\dest\\y\\b.txt", 2},
      {"whole path equal", std::nullopt, "c.txt", 3},
      {"suffix not at a slash", std::nullopt, "/dest/abc.txt", std::nullopt},
      {"name of a row without relPath", std::nullopt, "/dest/a.txt", 1},
      {"expected row out of range", 9, "/dest/y/b.txt", 2},
  };
  for (const auto& c : cases) {
    auto rows = rows_of();
    EXPECT_EQ(mark_requested_row_done(rows, c.expected, c.path), c.want) << c.what;
    // An empty want equals no index, so in that case every row must have stayed unmarked.
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].saved, c.want == i) << c.what << " " << i;
  }
  // Rows already saved are passed over.
  auto rows = rows_of();
  rows[0].saved = true;
  EXPECT_EQ(mark_requested_row_done(rows, 0, "/dest/x/a.txt"), 1u);  // by its name, row 0 being saved
  // Row 1 was marked by the call before, so both a.txt rows and the expected row are used up and
  // c.txt does not fit the path.
  rows[2].saved = true;
  EXPECT_EQ(mark_requested_row_done(rows, 2, "/dest/b.txt"), std::nullopt);
}

// The cut is at the first '?' or '#', whichever comes first. The query of a presigned URL carries
// its signature, which would let a reader of the log fetch the file.
TEST(UrlForLogs, QueryNeverShown) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://s3.example/bucket/f.bin?X-Amz-Signature=abc&X-Amz-Credential=k", "https://s3.example/bucket/f.bin"},
      {"http://h:8080/a#frag?x", "http://h:8080/a"},
      {"http://h/plain", "http://h/plain"},
      {"?only", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(seed_url_for_log(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace vorna::recv
