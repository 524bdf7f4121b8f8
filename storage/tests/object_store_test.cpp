// The object-store flavours against their peers: s3rver for S3, a temporary folder for the
// local flavour. Each runs the same session of puts, reads, listings, renames and deletes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "azurite_peer.hpp"
#include "gcs_peer.hpp"
#include "s3rver_peer.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/storage/client.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::storage {
namespace {

// Selects the store a parameterised test talks to; Local is the one value for which no server is
// started.
enum class Flavour { S3, Local, Azure, Gcs };

class ObjectStores : public ::testing::TestWithParam<Flavour> {
 protected:
  // Starts just the peer the parameter asks for; the others are members too but stay idle. A fatal
  // failure here makes gtest skip the test body, so the bodies may use store_ without a null
  // check.
  void SetUp() override {
    Profile p;
    std::string secret = kS3rverSecret;
    if (GetParam() == Flavour::S3) {
      peer_.start();
      p = peer_.profile;
    } else if (GetParam() == Flavour::Azure) {
      azurite_.start();
      p = azurite_.profile;
    } else if (GetParam() == Flavour::Gcs) {
      gcs_.start();
      p = gcs_.profile;
      secret = gcs_.key_json;
    } else {
      p.provider_id = "local-mount";
      // This folder does not exist yet; opening a local-mount profile creates it.
      p.bucket = (dir_ / "root").string();
    }
    auto c = rt_.block_on(storage_open(p, secret));
    ASSERT_TRUE(c) << c.error().message();
    store_ = c->store;
  }
  // Blocks the test thread until the task has finished, so the steps of a test run one after
  // another and each sees what the one before it left.
  template <class T>
  T run(rt::Task<T> t) {
    return rt_.block_on(std::move(t));
  }
  std::vector<std::string> keys(const Listing& l) {
    std::vector<std::string> out;
    for (const auto& o : l.objects) out.push_back(o.key);
    return out;
  }

  // Members are destroyed in reverse order: the store goes first, then the runtime, and the folder
  // and the servers only after nothing uses them.
  S3rverPeer peer_;
  AzuritePeer azurite_;
  GcsPeer gcs_;
  testsupport::TempDir dir_{"vorna-objstore"};
  rt::Runtime rt_{2, 2};
  std::shared_ptr<const ObjectStore> store_;
};

TEST_P(ObjectStores, PutReadListRenameDelete) {
  std::string binary;
  // 7 has no factor in common with 256, so the stored byte takes all 256 values, among them NUL
  // and bytes above 0x7F: i = 36 gives 252, i = 37 gives 259, stored as 3.
  for (int i = 0; i < 1000; ++i) binary += static_cast<char>(i * 7);
  // s3rver reads x-amz-copy-source with decodeURI, which leaves "&" and "+" encoded, so the
  // odd key keeps to characters it decodes.
  const std::string odd_key = "a/b/r\xC3\xA9sum\xC3\xA9 (co) 1~.txt";
  // This order is not the sorted one, so the listings below cannot pass by echoing it. Eight puts
  // leave seven objects, since the key a/b/one.txt comes twice.
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"a/b/one.txt", "first version"}, {"a/two.bin", binary},          {"a/deep/x/y.txt", "y"}, {"a/deep/z", "z"},
      {"top.txt", "top"},               {"a/.keep", ""},                 {odd_key, "odd"},
      {"a/b/one.txt", "0123456789"},  // replaces the first version
  };
  for (const auto& [k, v] : objects) {
    auto r = run(store_->put(k, v));
    ASSERT_TRUE(r) << k << ": " << r.error().message();
  }

  auto meta = run(store_->head("a/two.bin"));
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->key, "a/two.bin");
  EXPECT_EQ(meta->size, 1000u);
  auto missing = run(store_->head("a/none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound) << missing.error().message();

  struct {
    std::string key;
    // Both ends of a range are inclusive: {3, 6} of "0123456789" gives the four bytes "3456", {9,
    // 9} the single last one, and {500, 999} the last 500 of the 1000 binary bytes.
    std::optional<s3::ByteRange> range;
    std::string want;
  } reads[] = {
      {"a/b/one.txt", std::nullopt, "0123456789"},
      {"a/b/one.txt", s3::ByteRange{3, 6}, "3456"},
      {"a/b/one.txt", s3::ByteRange{9, 9}, "9"},
      {"a/two.bin", s3::ByteRange{500, 999}, binary.substr(500)},
      {odd_key, std::nullopt, "odd"},
  };
  for (const auto& r : reads) {
    auto got = run(store_->get(r.key, r.range));
    ASSERT_TRUE(got) << r.key << ": " << got.error().message();
    EXPECT_TRUE(*got == r.want) << r.key << (r.range ? " range " + std::to_string(r.range->start) : "");
  }
  auto gone = run(store_->get("nothing/here", std::nullopt));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound) << gone.error().message();

  // Without folding, objects at any depth below the prefix come back in byte order: "." sorts
  // before letters, and one.txt before the odd key because "o" precedes "r". top.txt lies outside
  // the prefix.
  auto flat = run(store_->list("a/", false));
  ASSERT_TRUE(flat) << flat.error().message();
  EXPECT_EQ(keys(*flat), (std::vector<std::string>{"a/.keep", "a/b/one.txt", odd_key, "a/deep/x/y.txt", "a/deep/z", "a/two.bin"}));
  EXPECT_TRUE(flat->prefixes.empty());
  EXPECT_EQ(flat->objects[5].size, 1000u);
  // (s3rver finds a common prefix only through an object right below it: hence "a/deep/z".)
  auto folders = run(store_->list("a/", true));
  // With folding, only objects right under the prefix are listed, and what lies deeper shrinks to
  // one prefix per folder: the two objects under a/deep/ give one entry. The .keep marker is still
  // visible at this level.
  ASSERT_TRUE(folders) << folders.error().message();
  EXPECT_EQ(keys(*folders), (std::vector<std::string>{"a/.keep", "a/two.bin"}));
  EXPECT_EQ(folders->prefixes, (std::vector<std::string>{"a/b/", "a/deep/"}));
  auto root = run(store_->list("", true));
  ASSERT_TRUE(root);
  EXPECT_EQ(keys(*root), std::vector<std::string>{"top.txt"});
  EXPECT_EQ(root->prefixes, std::vector<std::string>{"a/"});

  // The first key below a prefix, whatever the listing's page size.
  struct {
    // The prefix is matched as plain text, not as a folder: "a/d" finds a/deep/x/y.txt.
    // "a/b/one.txt/" finds nothing, because the object's key is shorter than the prefix. No match
    // is a success that holds no value.
    std::string prefix;
    std::optional<std::string> key;
  } firsts[] = {
      {"a/", "a/.keep"},           {"a/b/", "a/b/one.txt"}, {"a/deep/", "a/deep/x/y.txt"},
      {"a/d", "a/deep/x/y.txt"},   {"", "a/.keep"},         {"a/t", "a/two.bin"},
      {"none/", std::nullopt},     {"a/b/one.txt/", std::nullopt},
  };
  for (const auto& f : firsts) {
    auto got = run(store_->first_object(f.prefix));
    ASSERT_TRUE(got) << f.prefix << ": " << got.error().message();
    EXPECT_EQ(got->has_value() ? std::optional<std::string>((*got)->key) : std::nullopt, f.key) << f.prefix;
    if (f.prefix == "a/t") EXPECT_EQ((*got)->size, 1000u);
  }

  // Rename moves the bytes, replaces the target and leaves no source behind.
  ASSERT_TRUE(run(store_->put("c/two.bin", "old")));
  auto moved = run(store_->rename("a/two.bin", "c/two.bin"));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(run(store_->get("c/two.bin", std::nullopt)).value_or("") == binary);
  EXPECT_EQ(run(store_->head("a/two.bin")).error().kind, ErrorKind::NotFound);
  auto moved_odd = run(store_->rename(odd_key, "c/d/" + odd_key));
  ASSERT_TRUE(moved_odd) << moved_odd.error().message();
  EXPECT_EQ(run(store_->get("c/d/" + odd_key, std::nullopt)).value_or(""), "odd");
  auto no_source = run(store_->rename("a/none", "c/none"));
  ASSERT_FALSE(no_source);
  EXPECT_FALSE(run(store_->head("c/none")));

  // c/two.bin comes twice: removing a key that is already gone counts as success.
  for (const std::string& k : std::vector<std::string>{"c/two.bin", "c/two.bin", "c/d/" + odd_key}) {
    auto r = run(store_->remove(k));
    EXPECT_TRUE(r) << k << ": " << r.error().message();
  }
  auto after = run(store_->list("c/", false));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->objects.empty());
  auto top = run(store_->list("", true));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->prefixes, std::vector<std::string>{"a/"});
}

TEST_P(ObjectStores, MultipartWritesComeBackWhole) {
  // 5 MiB, the least S3 accepts for a part other than the last.
  constexpr uint64_t kPart = 5 << 20;
  struct Case {
    const char* key;
    size_t size;
    size_t piece;  // bytes per write
  };
  // The first case takes twelve writes, the last of 3 bytes. In the second, the part boundary at 5
  // MiB falls inside the second 3 MiB piece, so the writer has to split it. 100 bytes by 7 ends
  // with a 2-byte write. The empty object gets no write at all and exists through finish() alone.
  const Case cases[] = {
      {"mp/three-parts.bin", 2 * kPart + (1 << 20) + 3, 1 << 20},  // two whole parts and a short last one
      {"mp/exact.bin", 2 * kPart, 3 << 20},
      {"mp/small.bin", 100, 7},  // under one part: a single put
      {"mp/empty.bin", 0, 1},
  };
  for (const auto& c : cases) {
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    auto w = store_->multipart(c.key, kPart);
    ASSERT_TRUE(w) << c.key << ": " << w.error().message();
    for (size_t at = 0; at < c.size; at += c.piece) {
      auto r = run((*w)->write(bytes.substr(at, c.piece), 2));
      ASSERT_TRUE(r) << c.key << " at " << at << ": " << r.error().message();
    }
    auto done = run((*w)->finish());
    ASSERT_TRUE(done) << c.key << ": " << done.error().message();
    auto back = run(store_->get(c.key, std::nullopt));
    ASSERT_TRUE(back) << c.key << ": " << back.error().message();
    EXPECT_EQ(back->size(), c.size) << c.key;
    EXPECT_TRUE(*back == bytes) << c.key;
  }
}

// A whole-object read comes in blocks of at most 1 MiB, in order, also past the HTTP client's
// 64 MiB limit on bodies it holds.
TEST_P(ObjectStores, StreamedReadsComeBlockByBlock) {
  const size_t size = (64 << 20) + 3;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto w = store_->multipart("big/obj.bin", 16 << 20);
  ASSERT_TRUE(w) << w.error().message();
  // One write hands over the whole buffer, so the writer itself has to cut it into four parts of
  // 16 MiB and a rest of 3 bytes.
  ASSERT_TRUE(run((*w)->write(bytes, 4)));
  ASSERT_TRUE(run((*w)->finish()));

  std::string back;
  size_t blocks = 0, largest = 0;
  // The captures are references and live in the closure, not in the coroutine's frame, so take and
  // the three locals have to outlive the read; run() blocks until it is over.
  TakeBlock take = [&](std::vector<uint8_t> block) -> rt::Task<Result<void>> {
    ++blocks;
    largest = std::max(largest, block.size());
    back.append(reinterpret_cast<const char*>(block.data()), block.size());
    co_return Result<void>{};
  };
  auto r = run(store_->get_stream("big/obj.bin", take));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(back.size(), size);
  EXPECT_TRUE(back == bytes);
  // 64 full blocks and one of 3 bytes are the fewest that can carry the object with at most 1 MiB
  // each.
  EXPECT_GE(blocks, 65u);
  EXPECT_LE(largest, size_t{1} << 20);
  auto counted = run(store_->get_count("big/obj.bin"));
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(*counted, size);

  // The taker's error ends the read with it; a missing object is NotFound.
  TakeBlock refuse = [](std::vector<uint8_t>) -> rt::Task<Result<void>> { co_return fail("disk full"); };
  auto stopped = run(store_->get_stream("big/obj.bin", refuse));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "disk full");
  auto gone = run(store_->get_stream("big/none", take));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::NotFound) << gone.error().message();
}

INSTANTIATE_TEST_SUITE_P(Flavours, ObjectStores, ::testing::Values(Flavour::S3, Flavour::Local, Flavour::Azure, Flavour::Gcs),
                         [](const auto& info) {
                           return info.param == Flavour::S3      ? "S3rver"
                                  : info.param == Flavour::Azure ? "Azurite"
                                  : info.param == Flavour::Gcs   ? "GcsServer"
                                                                 : "LocalFolder";
                         });

TEST(GcsStore, CredentialsAndBucketUrl) {
  GcsPeer peer;
  peer.start();
  rt::Runtime rt(1, 1);
  struct {
    std::string endpoint;
    std::string error;  // empty: opens
  } urls[] = {
      {"gs://other-bucket", ""},
      {"https://storage.googleapis.com/b", "the bucket URL must be gs:// and the bucket name: https://"},
      {"gs://", "the bucket URL must be gs://"},
      {"gs://a/b", "the bucket URL must be gs://"},
  };
  for (const auto& u : urls) {
    Profile p = peer.profile;
    p.endpoint = u.endpoint;
    auto c = open_storage_now(p, peer.key_json);
    if (u.error.empty()) {
      ASSERT_TRUE(c) << c.error().message();
      ASSERT_TRUE(rt.block_on(c->store->put("x.txt", "x")));
      auto l = rt.block_on(c->store->list("", false));
      ASSERT_TRUE(l);
      ASSERT_EQ(l->objects.size(), 1u);
      EXPECT_EQ(l->objects[0].md5, "9dd4e461268c8034f5c8564e155c67a6");  // MD5 of "x"
    } else {
      ASSERT_FALSE(c) << u.endpoint;
      // rfind from position 0 matches only at the start, so this tests that the message begins
      // with the expected text.
      EXPECT_EQ(c.error().message().rfind(u.error, 0), 0u) << c.error().message();
    }
  }
  // Another key than the server knows: the token exchange fails and says why, no token in it.
  const std::string other = (peer.dir / "other.pem").string();
  testsupport::checked_output("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + other + " 2>&1");
  std::ifstream in(other);
  // Swaps only the private key and keeps the account's other fields, so nothing but the signature
  // can be wrong.
  auto key = nlohmann::json::parse(peer.key_json);
  key["private_key"] = std::string(std::istreambuf_iterator<char>(in), {});
  auto c = open_storage_now(peer.profile, key.dump());
  // Opening still succeeds, since the key file is well formed; it is the first request that needs
  // a token and fails.
  ASSERT_TRUE(c);
  auto r = rt.block_on(c->store->list("", true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "token request failed: 400 Bad Request invalid_grant Invalid JWT Signature.");
  auto garbage = open_storage_now(peer.profile, "{not json");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "the service account key is not JSON");
}

TEST(LocalStore, KeysStayInsideTheFolder) {
  testsupport::TempDir dir("vorna-objstore");
  std::filesystem::create_directories(dir / "root");
  std::ofstream(dir / "secret.txt") << "outside";
  auto store = local_object_store(dir / "root");
  ASSERT_TRUE(store);
  rt::Runtime rt(1, 1);
  // Parent steps, an absolute path, an empty or "." segment, backslashes and the empty key: each
  // must be refused as invalid input, not looked up and reported as not found.
  for (const std::string k : {"../secret.txt", "a/../../secret.txt", "/secret.txt", "a//b", "./x", "a\\..\\b", ""}) {
    auto got = rt.block_on((*store)->get(k, std::nullopt));
    ASSERT_FALSE(got) << k;
    EXPECT_EQ(got.error().kind, ErrorKind::InvalidInput) << k;
    EXPECT_FALSE(rt.block_on((*store)->put(k, "x"))) << k;
  }
  // "outside" is 7 bytes; a put that had got through would have left the 1 byte of "x".
  EXPECT_EQ(std::filesystem::file_size(dir / "secret.txt"), 7u);
  // Used directly, the store does not create its folder, whereas storage_open makes a missing one.
  // Only the start of the message is compared, up to the cause.
  auto missing = local_object_store(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("open folder " + (dir / "absent").string() + ": ", 0), 0u);
}

TEST(S3Store, BlankAccessKeySendsNoCredentials) {
  S3rverPeer peer;
  peer.start();
  Profile p = peer.profile;
  // Blanks alone count as no access key.
  p.access_key = "  ";
  rt::Runtime rt(1, 1);
  auto c = rt.block_on(storage_open(p, "unused"));
  ASSERT_TRUE(c) << c.error().message();
  auto r = rt.block_on(c->store->put("anon.txt", "x"));
  // s3rver takes an unsigned request as anonymous; a signed one with the blank key would
  // have been refused as an unknown access key.
  ASSERT_TRUE(r) << r.error().message();
  Profile wrong = peer.profile;
  wrong.access_key = "NOBODY";
  // The inner block_on opens the client, and that temporary lives until the end of the full
  // expression, so the store outlasts the put. Opening accepts the unknown key; the refusal comes
  // with the request.
  auto refused = rt.block_on(rt.block_on(storage_open(wrong, "x"))->store->put("anon.txt", "x"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("InvalidAccessKeyId"), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace vorna::storage
