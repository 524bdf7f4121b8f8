// Downloads against the test server: verified single files and ZIP archives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "upload_fixture.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/cloud/download.hpp"
#include "vorna/core/download.hpp"
#include "vorna/testsupport/planted.hpp"

namespace vorna::cloud {
namespace {

using test::Json;

// Encodes bytes for the JSON sent to the test server, whose strings must be valid UTF-8 while
// these file contents are random. Each three bytes become one 24-bit group read as four 6-bit
// indexes; a remainder of one byte ends in "==", of two in "=". For "PK" (0x50 0x4B) the indexes
// are 20, 4 and 44, giving "UEs=". Empty input gives an empty string.
std::string base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // for inputs shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The uint8_t casts matter: where char is signed, a byte from 0x80 up would otherwise be
    // sign-extended and overwrite the bits of its neighbours.
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // The loop leaves i at the first byte not yet encoded, so the distance to the end is 0, 1 or 2.
  // With 0 neither branch runs and no padding is added.
  if (i + 1 == s.size()) {
    uint32_t v = uint8_t(s[i]) << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Gives each test its own server process, empty folder and client, so faults, settings and files
// of one test cannot reach another. The order of the members counts: client is built from server,
// so server must be declared before it.
class DownloadTest : public ::testing::Test {
 protected:
  test::NubraServer server;
  test::TempDir local;
  CloudClient client = server.client();

  // Stores a file on the server through its control channel and not through the client's upload,
  // so a download test does not depend on uploading.
  void put(const std::string& path, const std::string& bytes) { server.control("put", Json{{"path", path}, {"base64", base64(bytes)}}); }
  // Nothing but the destination (when given) is left in the folder.
  std::vector<std::string> leftovers() {
    // Folders are listed as well as files, each by its last path component alone: sub/file.bin
    // yields "file.bin" and "sub". Sorting is needed because directory iteration has no defined
    // order.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(local.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A reply read whole (a listing, any JSON record) may be as large as kApiReplyLimit and no
// larger, and beyond it the call says so; a file's body streams to disk and is not bound by it.
TEST_F(DownloadTest, RepliesReadWholeStopAtTheApiLimitFileBodiesDoNot) {
  const std::string listing = R"({"entries":[{"name":"a.txt","size":3,"isDir":false}]})";
  // The short listing is padded to exactly the limit, which must still be accepted and parsed to
  // its one entry. With "times" at 1 the fault answers a single request, and later ones reach the
  // server's normal handling.
  server.fault(Json{{"method", "GET"}, {"path", "/list"}, {"status", 200}, {"body", listing}, {"padTo", kApiReplyLimit}, {"times", 1}});
  auto at_limit = server.run(cloud_list(client, ""));
  ASSERT_TRUE(at_limit) << cloud_error_text(at_limit.error());
  ASSERT_EQ(at_limit->size(), 1u);
  EXPECT_EQ((*at_limit)[0].name, "a.txt");

  // The calls return results of different types; this reduces each to its error so that one table
  // can hold them. A call that succeeds becomes nullopt, which the ASSERT_TRUE in the loop reports
  // as a failure.
  auto error_of = [](auto r) -> std::optional<CloudError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<std::pair<std::string, std::function<std::optional<CloudError>()>>> calls = {
      {"/list", [&] { return error_of(server.run(cloud_list(client, ""))); }},
      {"/status", [&] { return error_of(server.run(cloud_status(client))); }},
      {"/share", [&] { return error_of(server.run(list_shares(client))); }},
  };
  for (const auto& [path, call] : calls) {
    // One byte past the limit. The same listing body is sent to all three paths, though it is no
    // status or share record: the size error is expected whatever the body holds.
    server.fault(Json{{"method", "GET"}, {"path", path}, {"status", 200}, {"body", listing}, {"padTo", kApiReplyLimit + 1}, {"times", 1}});
    auto e = call();
    ASSERT_TRUE(e) << path;
    EXPECT_EQ(cloud_error_text(*e), "bad response: the reply is larger than 64 MiB, more than any reply of the API may be")
        << path;
  }

  // A file longer than the limit downloads whole.
  const uint64_t size = kApiReplyLimit + 1048576;
  // One MiB past the limit, made up of padding alone. The reply carries no checksum, so SizeOnly
  // is the outcome expected below.
  server.fault(Json{{"method", "GET"}, {"path", "/file"}, {"status", 200}, {"body", ""}, {"padTo", size}, {"times", 1}});
  auto dest = local.path() / "large.bin";
  auto r = server.run(cloud_download_to(client, "large.bin", dest, {}));
  ASSERT_TRUE(r) << cloud_error_text(r.error());
  EXPECT_EQ(*r, DownloadCheck::SizeOnly);
  EXPECT_EQ(std::filesystem::file_size(dest), size);
}

TEST_F(DownloadTest, VerifiedAgainstTheStatedChecksum) {
  // With parts of 1 MiB this makes four: three full ones and a last one of 17 bytes, so the short
  // final part is checked too.
  const std::string bytes = test::random_bytes(3 * 1048576 + 17, 1);
  put("d/file.bin", bytes);
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  // Records every progress call as (done, total). The last must report the full size for both, so
  // a caller's display ends at 100 percent.
  auto progress = [&calls](uint64_t d, uint64_t t) { calls.emplace_back(d, t); };
  // Parts of 1 MiB, so the read-back checks several parts.
  server.config(Json{{"downloadPartSize", 1048576}});
  // The folder "sub" does not exist yet, so the download has to create it; leftovers() then lists
  // it beside the file.
  auto dest = local.path() / "sub" / "file.bin";
  auto r = server.run(cloud_download_to(client, "d/file.bin", dest, progress));
  ASSERT_TRUE(r) << cloud_error_text(r.error());
  EXPECT_EQ(*r, DownloadCheck::Checksum);
  EXPECT_EQ(test::read_file(dest), bytes);
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"file.bin", "sub"}));
  // Must stop the test when it fails, since back() on an empty vector is undefined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(uint64_t{bytes.size()}, uint64_t{bytes.size()}));

  // An existing file at the destination is replaced.
  test::write_file(dest, "old");
  ASSERT_TRUE(server.run(cloud_download_to(client, "d/file.bin", dest, {})));
  EXPECT_EQ(test::read_file(dest), bytes);
}

// What another user left at the partial name in a folder both may write to (a file of their own
// open to anyone, a second name of a file elsewhere, a link) is never written into nor moved to
// the target, for a file and for an archive: each lands in a new file of this user's own.
TEST_F(DownloadTest, APlantedPartialIsNeverWrittenInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  using testsupport::Plant;
  namespace fs = std::filesystem;
  const std::string bytes = test::random_bytes(1048576 + 3, 4);
  put("d/file.bin", bytes);
  const fs::path shared = local.path() / "shared";
  fs::create_directories(shared);
  // The other user must be able to pass through the temporary folder to reach the shared one,
  // hence the added execute bits. The shared folder itself is then opened to everyone for reading
  // and writing.
  fs::permissions(local.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::permissions(shared, fs::perms::all);
  // Six rounds: three kinds of planted file, each for a single file and for an archive. The names
  // differ per round, so no round meets the target of another.
  for (bool zip : {false, true}) {
    for (Plant kind : {Plant::OtherUsersFile, Plant::SecondName, Plant::Link}) {
      SCOPED_TRACE(std::string(testsupport::plant_name(kind)) + (zip ? " zip" : ""));
      const fs::path target = shared / (std::string(testsupport::plant_name(kind)) + (zip ? ".zip" : ".bin"));
      // The plant must sit at exactly the name a download of this target would use for its partial
      // file; any other name would make the test pass without testing anything.
      const fs::path at = core::partial_download_path(target);
      // Lies beside the shared folder and not in it, so it does not count in the emptiness check
      // at the end of the round.
      const fs::path outside = local.path() / (target.filename().string() + ".outside");
      ASSERT_TRUE(testsupport::plant(kind, at, outside, "planted"));
      if (zip) {
        auto r = server.run(cloud_zip_download(client, "d", target, {}));
        ASSERT_TRUE(r) << cloud_error_text(r.error());
        EXPECT_EQ(*r, fs::file_size(target));
      } else {
        auto r = server.run(cloud_download_to(client, "d/file.bin", target, {}));
        ASSERT_TRUE(r) << cloud_error_text(r.error());
        EXPECT_EQ(test::read_file(target), bytes);
      }
      struct stat st;
      // lstat does not follow links. With stat, a planted link moved to the target would pass as
      // the regular file it points to.
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // Owner and link count cover the other two plants: another user's file would show a
      // different uid, and a second name of a file elsewhere a link count of 2.
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_nlink, 1u);
      // The target being right is not enough: the plant and the file outside must also be as they
      // were, which shows that nothing was written through them.
      EXPECT_TRUE(testsupport::still_planted(kind, at, outside, "planted"));
      // The target and the plant are taken away first, so whatever is still in the folder can only
      // be a partial file under some other name.
      fs::remove(target);
      fs::remove(at);
      EXPECT_TRUE(fs::is_empty(shared)) << "a partial file was left behind";
    }
  }
}

TEST_F(DownloadTest, OneFlippedByteFailsAndLeavesNothing) {
  // The flipped byte, at offset 1048581, lies in the second MiB. The body keeps its length, so a
  // check of the size alone would accept it and only the checksum can tell.
  const std::string bytes = test::random_bytes(2 * 1048576, 2);
  put("flip.bin", bytes);
  server.config(Json{{"flipByte", 1048576 + 5}});
  auto dest = local.path() / "flip.bin";
  auto r = server.run(cloud_download_to(client, "flip.bin", dest, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(cloud_error_text(r.error()), kDownloadMismatchText);
  EXPECT_TRUE(leftovers().empty());
}

// Runs one download per combination of stated length and checksum. A usable checksum gives
// Checksum; one that is malformed, of another version or of too small a part size is passed over,
// and the size decides. A checksum that is well formed but wrong fails the download.
TEST_F(DownloadTest, WhatTheReplyStatesDecidesTheCheck) {
  const std::string bytes = "hello, world";
  put("a/b.txt", bytes);
  // The header value of the correct checksum. The cases derive their bad forms from it: the first
  // two characters replaced by "v2", or the last character dropped.
  const std::string good = test::partsum_of(bytes, 1048576);
  struct Case {
    const char* name;
    Json headers;
    // When set, the reply states no content length, leaving the checksum or, failing that, the
    // size in the server's listing to check against.
    bool no_length;
    std::string error;  // "" : success
    // Read for successful cases only. The "wrong checksum" case uses a text of the same 12 bytes
    // in length ("hello, worle"), so its size matches and the mismatch can come from the checksum
    // alone.
    DownloadCheck check;
  } cases[] = {
      {"length only", Json::object(), false, "", DownloadCheck::SizeOnly},
      {"checksum without length", Json{{"x-vorna-partsum", good}}, true, "", DownloadCheck::Checksum},
      {"part size below 1 MiB ignored", Json{{"x-vorna-partsum", test::partsum_of(bytes, 1048575)}}, false, "", DownloadCheck::SizeOnly},
      {"other version ignored", Json{{"x-vorna-partsum", "v2" + good.substr(2)}}, false, "", DownloadCheck::SizeOnly},
      {"short root ignored", Json{{"x-vorna-partsum", good.substr(0, good.size() - 1)}}, false, "", DownloadCheck::SizeOnly},
      {"neither: the listing decides", Json::object(), true, "", DownloadCheck::SizeOnly},
      {"wrong checksum", Json{{"x-vorna-partsum", test::partsum_of("hello, worle", 1048576)}}, false,
       std::string(kDownloadMismatchText), DownloadCheck::SizeOnly},
  };
  for (const auto& c : cases) {
    server.fault(Json{{"method", "GET"}, {"path", "/file"}, {"status", 200}, {"base64", base64(bytes)}, {"headers", c.headers},
                      {"noLength", c.no_length}, {"times", 1}});
    auto dest = local.path() / "out.txt";
    // A successful case leaves out.txt behind. Without removing it, the failing case would find a
    // leftover that is not its own. Removing a file that is not there is no error.
    std::filesystem::remove(dest);
    auto r = server.run(cloud_download_to(client, "a/b.txt", dest, {}));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << cloud_error_text(r.error());
      EXPECT_EQ(*r, c.check) << c.name;
      EXPECT_EQ(test::read_file(dest), bytes) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(cloud_error_text(r.error()), c.error) << c.name;
      EXPECT_TRUE(leftovers().empty()) << c.name;
    }
  }
  // Neither stated and the listing does not hold the name (only another case of it).
  server.fault(Json{{"method", "GET"}, {"path", "/file"}, {"status", 200}, {"base64", base64(bytes)}, {"noLength", true}, {"times", 1}});
  // The server holds a/b.txt, so looking up a/B.txt must respect case. A lookup that ignored it
  // would find 12 bytes, and the download would succeed.
  auto r = server.run(cloud_download_to(client, "a/B.txt", local.path() / "x", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(cloud_error_text(r.error()),
            "download: the response stated neither a length nor a checksum for a/B.txt and the server does not list it — it "
            "cannot be checked, so nothing was saved");
  // Refused and unreachable.
  auto missing = server.run(cloud_download_to(client, "none.txt", local.path() / "y", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(cloud_error_text(missing.error()), "404: no such file");
  // A copy, so that the fixture's own client keeps its address. Nothing is expected to listen on
  // port 1, which makes the connection itself fail.
  auto gone = client;
  gone.base_url = "https://127.0.0.1:1/storage";
  auto g = server.run(cloud_download_to(gone, "a/b.txt", local.path() / "z", {}));
  ASSERT_FALSE(g);
  EXPECT_TRUE(cloud_error_text(g.error()).starts_with("download: ")) << cloud_error_text(g.error());
  EXPECT_TRUE(leftovers().empty());
}

// Each case damages the transfer in another way and expects an error and an empty folder;
// afterwards an ordinary download with the same client and destination must work.
TEST_F(DownloadTest, ABodyThatBreaksOffOrRunsOverLeavesNothing) {
  // Large enough that blocks are written and parts are checked before the end.
  const std::string bytes = test::random_bytes(3 * 1048576, 3);
  put("big.bin", bytes);
  const std::string partsum = test::partsum_of(bytes, 1048576);
  struct Case {
    const char* name;
    Json fault;
    // Prefix and suffix are compared separately because the text of a broken transfer holds byte
    // counts between them, which are left open here. In the last case the prefix is the whole
    // message, and the empty suffix matches anything.
    std::string prefix, suffix;  // of the error text
  } cases[] = {
      {"broken off with a checksum", Json{{"base64", base64(bytes)}, {"cutAfter", 2 * 1048576 + 5}, {"headers", Json{{"x-vorna-partsum", partsum}}}},
       "download: ", " bytes)"},
      {"broken off, length only", Json{{"base64", base64(bytes)}, {"cutAfter", 1048576 / 2}}, "download: ", " bytes)"},
      // The listing states the size when the reply states nothing; the body runs past it.
      {"longer than listed", Json{{"base64", base64(bytes + "tail")}, {"noLength", true}},
       "download: the server sent more than the 3145728 bytes the listing gives for big.bin — nothing was saved", ""},
  };
  for (auto& c : cases) {
    // Each case gives only what is special about its reply; the fields common to all are added to
    // this copy. The cut at 2 * 1048576 + 5 falls five bytes into the third part.
    Json f = c.fault;
    f["method"] = "GET";
    f["path"] = "/file";
    f["status"] = 200;
    f["times"] = 1;
    server.fault(f);
    auto r = server.run(cloud_download_to(client, "big.bin", local.path() / "big.bin", {}));
    ASSERT_FALSE(r) << c.name;
    const std::string text = cloud_error_text(r.error());
    EXPECT_TRUE(text.starts_with(c.prefix) && text.ends_with(c.suffix)) << c.name << ": " << text;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
  // The client is fine afterwards.
  ASSERT_TRUE(server.run(cloud_download_to(client, "big.bin", local.path() / "big.bin", {})));
  EXPECT_EQ(test::read_file(local.path() / "big.bin"), bytes);
}

// A body that states no length is cut off where it would pass what is known of the file's
// size: what the listing gives (or the caller, who listed the folder), else the ceiling of a
// download whose size nobody states.
TEST_F(DownloadTest, AnUnstatedBodyIsCutOffAtTheListedSizeOrTheCeiling) {
  const std::string bytes = test::random_bytes(3 * 1048576, 4);
  put("big.bin", bytes);
  const std::string partsum = test::partsum_of(bytes, 1048576);
  // Lowered to 4 MiB, just above the file's 3 MiB. A listed file is thus stopped by its listed
  // size before the ceiling, and only a file with no known size runs up to 4194304 bytes.
  client.unsized_download_limit = 4 * 1048576;
  struct Case {
    const char* name;
    // big.bin is on the server and therefore listed; ghost.bin was never stored, so its size is
    // known only when the caller passes one.
    std::string remote;
    Json headers;
    // Nullopt leaves the lookup to the download. In the third case the caller's 2097152 bytes set
    // the bound for a file the server does not list.
    std::optional<uint64_t> listed;  // by the caller
    std::string error;
  } cases[] = {
      {"checksum, listed", "big.bin", Json{{"x-vorna-partsum", partsum}}, std::nullopt,
       "download: the server sent more than the 3145728 bytes the listing gives for big.bin — nothing was saved"},
      {"no checksum, listed", "big.bin", Json::object(), std::nullopt,
       "download: the server sent more than the 3145728 bytes the listing gives for big.bin — nothing was saved"},
      {"listed by the caller", "ghost.bin", Json::object(), 2097152,
       "download: the server sent more than the 2097152 bytes the listing gives for ghost.bin — nothing was saved"},
      {"checksum, not listed", "ghost.bin", Json{{"x-vorna-partsum", partsum}}, std::nullopt,
       "download: the server sent more than 4194304 bytes without stating a size, more than a download without one may "
       "take — nothing was saved"},
  };
  for (const auto& c : cases) {
    // Endless in effect: twelve times the ceiling before the server would stop by itself.
    server.fault(Json{{"method", "GET"}, {"path", "/file"}, {"status", 200}, {"headers", c.headers}, {"endless", true},
                      {"upTo", 48 * 1048576}, {"times", 1}});
    // The checksum header does not lift the bound: the first and last cases carry one and are cut
    // off all the same.
    auto r = server.run(cloud_download_to(client, c.remote, local.path() / "out.bin", {}, c.listed));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(cloud_error_text(r.error()), c.error) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
  ASSERT_TRUE(server.run(cloud_download_to(client, "big.bin", local.path() / "big.bin", {})));
  EXPECT_EQ(test::read_file(local.path() / "big.bin"), bytes);
}

// A length the reply states beyond the size the listing gave (the folder download lists every
// file first) is refused before a byte is written, however much the server would send.
TEST_F(DownloadTest, AStatedLengthBeyondTheListedSizeIsRefused) {
  const std::string bytes = test::random_bytes(3 * 1048576, 5);
  put("big.bin", bytes);
  struct Case {
    const char* name;
    Json fault;
    // The length the error text must name: 6291456 for the doubled body, and 42949672960 for the
    // announced 40 GiB.
    uint64_t stated;
  } cases[] = {
      {"twice the listed size", Json{{"base64", base64(bytes + bytes)}}, 2 * bytes.size()},
      // 40 GiB announced; the body goes on far past the listed size before it stops.
      {"a vast length", Json{{"endless", true}, {"upTo", 24 * 1048576}, {"headers", Json{{"content-length", "42949672960"}}}},
       uint64_t{40} << 30},
  };
  for (const auto& c : cases) {
    Json f = c.fault;
    f["method"] = "GET";
    f["path"] = "/file";
    f["status"] = 200;
    f["times"] = 1;
    server.fault(f);
    // The last argument is the caller's listed size. The announced length is compared with it, so
    // neither the doubled body nor the endless one should be taken in.
    auto r = server.run(cloud_download_to(client, "big.bin", local.path() / "big.bin", {}, bytes.size()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(cloud_error_text(r.error()), "download: the server announced " + std::to_string(c.stated) +
                                               " bytes but the listing gives 3145728 for big.bin — nothing was saved")
        << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
  // The same listed size with an honest reply: a stated length equal to the listed one is
  // accepted.
  ASSERT_TRUE(server.run(cloud_download_to(client, "big.bin", local.path() / "big.bin", {}, bytes.size())));
  EXPECT_EQ(test::read_file(local.path() / "big.bin"), bytes);
}

// A size the destination's disk cannot hold is refused before anything is written there.
TEST_F(DownloadTest, ASizeBeyondTheFreeSpaceIsRefusedFirst) {
  // 2^52 bytes is 4503599627370496, or 4096 units of 2^40, the "4096.0 TB" of the texts. It lies
  // below 2^53, up to which a JavaScript number holds every integer exactly.
  const uint64_t vast = uint64_t{1} << 52;  // a whole number in JavaScript too
  // The listing supplies the vast size, and the fault for /file states no length, so the size
  // needed can come from the listing alone.
  server.fault(Json{{"method", "GET"}, {"path", "/list"}, {"status", 200}, {"times", 1},
                    {"body", Json{{"entries", Json::array({Json{{"name", "vast.bin"}, {"isDir", false}, {"size", vast}}})}}}});
  server.fault(Json{{"method", "GET"}, {"path", "/file"}, {"status", 200}, {"base64", base64("hello")}, {"noLength", true}, {"times", 1}});
  auto r = server.run(cloud_download_to(client, "vast.bin", local.path() / "vast.bin", {}));
  ASSERT_FALSE(r);
  const std::string text = cloud_error_text(r.error());
  // The amount of free space differs between machines, so the text is compared only before and
  // after that figure.
  EXPECT_TRUE(text.starts_with("download: vast.bin needs 4503599627370496 bytes (4096.0 TB) but only ")) << text;
  EXPECT_TRUE(text.ends_with(" are free in " + local.path().string() + " — nothing was saved")) << text;
  EXPECT_TRUE(leftovers().empty());

  // An archive takes its size from the x-vorna-total header instead of the listing; the two bytes
  // of body would fit easily, so the refusal rests on the announced total.
  server.fault(Json{{"path", "/zip"}, {"status", 200}, {"base64", base64("PK")}, {"headers", Json{{"x-vorna-total", std::to_string(vast)}}},
                    {"times", 1}});
  put("z/a.txt", "a");
  auto z = server.run(cloud_zip_download(client, "z", local.path() / "z.zip", {}));
  ASSERT_FALSE(z);
  const std::string ztext = cloud_error_text(z.error());
  EXPECT_TRUE(ztext.starts_with("download zip: the archive needs 4503599627370496 bytes (4096.0 TB) but only ")) << ztext;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadTest, ZipArchivePassesUnzip) {
  put("pics/a.jpg", test::random_bytes(300000, 3));
  put("pics/deep/b.txt", "bee");
  put("other/c.txt", "see");
  // The first request is refused as busy with a wait of 0 seconds, and the fault is then used up,
  // so the retry follows at once and gets the archive.
  server.fault(Json{{"path", "/zip"}, {"status", 503}, {"busy", true}, {"headers", Json{{"retry-after", "0"}}}, {"times", 1}});
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  auto progress = [&calls](uint64_t d, uint64_t t) { calls.emplace_back(d, t); };
  auto target = local.path() / "pics.zip";
  // Marks the place in the server's log; exactly two requests after it, the refusal and the retry,
  // show that the archive was asked for again once.
  const uint64_t before = server.last_seq();
  auto r = server.run(cloud_zip_download(client, "pics", target, progress));
  ASSERT_TRUE(r) << cloud_error_text(r.error());
  EXPECT_EQ(*r, std::filesystem::file_size(target));
  EXPECT_EQ(server.log_since(before).size(), 2u);
  // unzip -t reads every entry and compares its CRC, so an exit code of 0 shows that an
  // independent tool accepts the archive.
  auto test_out = testsupport::run_command("unzip -t " + target.string() + " 2>&1");
  EXPECT_EQ(test_out.exit_code, 0) << test_out.out;
  // Entry names are relative to the requested folder: "testing: a.jpg" would not match an entry
  // called pics/a.jpg. The file from the folder "other" must not appear.
  EXPECT_NE(test_out.out.find("testing: a.jpg"), std::string::npos) << test_out.out;
  EXPECT_NE(test_out.out.find("testing: deep/b.txt"), std::string::npos) << test_out.out;
  EXPECT_EQ(test_out.out.find("c.txt"), std::string::npos) << test_out.out;
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(*r, *r));
  EXPECT_EQ(leftovers(), std::vector<std::string>{"pics.zip"});
}

// Each case is a reply the archive download must turn down, leaving no file. The total is required
// and must be a number: "2 bytes" counts as missing, while " +3 " is read as 3 and the two bytes
// of "PK" then fall short of it.
TEST_F(DownloadTest, ZipRefusals) {
  put("f/a.txt", "x");
  struct Case {
    const char* name;
    Json fault;
    std::string error;
  } cases[] = {
      {"no total", Json{{"status", 200}, {"base64", base64("PK")}}, "download zip: the server sent no X-Vorna-Total"},
      {"total not a number", Json{{"status", 200}, {"base64", base64("PK")}, {"headers", Json{{"x-vorna-total", "2 bytes"}}}},
       "download zip: the server sent no X-Vorna-Total"},
      {"shorter than stated", Json{{"status", 200}, {"base64", base64("PK")}, {"headers", Json{{"x-vorna-total", " +3 "}}}},
       "download zip: the archive ended after 2 of 3 bytes"},
      {"longer than stated", Json{{"status", 200}, {"base64", base64("PKPK")}, {"headers", Json{{"x-vorna-total", "3"}}}},
       "download zip: the server sent more than the 3 bytes it announced — nothing was saved"},
      {"not busy", Json{{"status", 503}, {"body", Json{{"error", "later"}}}}, "503: later"},
  };
  for (const auto& c : cases) {
    Json f = c.fault;
    f["path"] = "/zip";
    // Also guards the "not busy" case: a 503 without the busy mark must not be retried, since a
    // second request would get the real archive and the call would succeed.
    f["times"] = 1;
    server.fault(f);
    auto r = server.run(cloud_zip_download(client, "f", local.path() / "f.zip", {}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(cloud_error_text(r.error()), c.error) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
  // A window of 0 seconds allows no retry, so even a reply marked busy is final after one attempt.
  // The fault answers only once, so a retry would show up as a success.
  test::ScopedEnv window("VORNA_CLOUD_BUSY_RETRY_SECS", "0");
  server.fault(Json{{"path", "/zip"}, {"status", 429}, {"busy", true}, {"times", 1}});
  auto r = server.run(cloud_zip_download(client, "f", local.path() / "f.zip", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(cloud_error_text(r.error()),
            "429: server busy — the archive was refused 1 times over 0 s (VORNA_CLOUD_BUSY_RETRY_SECS raises the window)");
}

}  // namespace
}  // namespace vorna::cloud
