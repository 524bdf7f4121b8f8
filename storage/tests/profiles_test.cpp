#include "vorna/storage/profiles.hpp"

#include <gtest/gtest.h>

#include "profilecrypt_fixture.hpp"
#include "vorna/core/keychain.hpp"
#include "vorna/core/secrets.hpp"

namespace vorna::storage {
namespace {

using core::testing::read_raw;
using core::testing::write_raw;

class Profiles : public core::testing::ProfileTest {
 protected:
  std::filesystem::path file() { return prof() / kProfilesFileName; }
  std::optional<std::string> in_keychain(const std::string& id) {
    return core::KeychainEntry::open(kSecretService, id).value().read().value();
  }
};

Profile full(std::string id) {
  Profile p{id, "Name " + id, "amazon-s3", "https://s3.example", "eu-west-1", "bucket-" + id, "AK", true, false,
            "photos/", true};
  return p;
}

TEST_F(Profiles, FileFormatAndParseErrors) {
  EXPECT_TRUE(load_profiles().value().empty()) << "no file";
  ASSERT_TRUE(save_profiles({full("a")}));
  const std::string text = read_raw(file());
  EXPECT_EQ(text,
            "{\n  \"profiles\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"Name a\",\n"
            "      \"provider_id\": \"amazon-s3\",\n      \"endpoint\": \"https://s3.example\",\n"
            "      \"region\": \"eu-west-1\",\n      \"bucket\": \"bucket-a\",\n      \"access_key\": \"AK\",\n"
            "      \"path_style\": true,\n      \"allow_http\": false,\n      \"prefix\": \"photos/\",\n"
            "      \"checksum\": true\n    }\n  ]\n}");
  auto back = load_profiles();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].prefix, "photos/");
  EXPECT_TRUE((*back)[0].checksum);
  ASSERT_TRUE(save_profiles(*back));
  EXPECT_EQ(read_raw(file()), text) << "saved again unchanged";

  struct Case {
    std::string text;
    size_t count;
    std::string error;  // a part of the error text; empty: loads
  } cases[] = {
      {"{}", 0, ""},
      {" {\"profiles\": []}\n", 0, ""},
      {R"({"profiles":[{"id":"x","name":"n","provider_id":"local-mount","bucket":"/data","extra":1}],"more":2})", 1, ""},
      {R"({"profiles":[]} x)", 0, "parse "},
      {R"({"profiles":[{"id":"x","name":"n","provider_id":"p"}]})", 0, "missing field `bucket`"},
      {R"({"profiles":[{"id":"x","id":"y","name":"n","provider_id":"p","bucket":"b"}]})", 0, "duplicate field `id`"},
      {R"({"profiles":[{"id":"x","name":"n","provider_id":"p","bucket":"b","path_style":"yes"}]})", 0, "parse "},
  };
  for (const Case& c : cases) {
    write_raw(file(), c.text);
    auto r = load_profiles();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.count) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message().rfind("parse " + file().string() + ": ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_EQ(read_raw(file()), c.text) << "a bad file is left as it is";
  }

  // Only the four required keys: empty texts and false flags, and all eleven keys once saved.
  write_raw(file(), R"({"profiles":[{"id":"m","name":"n","provider_id":"p","bucket":"b"}]})");
  auto minimal = load_profiles();
  ASSERT_TRUE(minimal);
  EXPECT_EQ((*minimal)[0].endpoint, "");
  EXPECT_FALSE((*minimal)[0].allow_http);
  ASSERT_TRUE(save_profiles(*minimal));
  EXPECT_NE(read_raw(file()).find("\"checksum\": false"), std::string::npos);
}

TEST_F(Profiles, SealedWithTheProfileAndLockedWithoutItsKey) {
  sign_in("alice");
  ASSERT_TRUE(save_profiles({full("a"), full("b")}));
  EXPECT_EQ(read_raw(file()).substr(0, 4), "VRP1");
  EXPECT_EQ(load_profiles().value().size(), 2u);

  const std::string sealed = read_raw(file());
  core::set_profile_key(std::nullopt);
  auto locked = load_profiles();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), core::kLockedText);
  auto refused = save_profiles({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), core::kLockedText);
  EXPECT_EQ(read_raw(file()), sealed) << "nothing changed on disk";
}

TEST_F(Profiles, SecretsFollowTheKey) {
  core::set_active_account("alice");
  auto missing = read_profile_secret("a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("OS keychain: ", 0), 0u) << missing.error().message();

  // No key held: the credential store.
  ASSERT_TRUE(write_profile_secret("a", "secret-a"));
  ASSERT_TRUE(write_profile_secret("b", "old-b"));
  EXPECT_EQ(in_keychain("a"), "secret-a");
  EXPECT_EQ(read_profile_secret("a").value(), "secret-a");

  // Key held: a secret still in the store is read from there; writes go to the map and leave
  // the store's copy.
  sign_in("alice");
  EXPECT_EQ(read_profile_secret("a").value(), "secret-a");
  ASSERT_TRUE(write_profile_secret("b", "new-b"));
  EXPECT_EQ(core::get_secret("s3:b").value(), "new-b");
  EXPECT_EQ(in_keychain("b"), "old-b");
  EXPECT_EQ(read_profile_secret("b").value(), "new-b");
}

}  // namespace
}  // namespace vorna::storage
