// The network pseudonym: its message, its HMAC against openssl's, and the salt's life: valid for
// 30 days, one per account, kept in the account's sealed salt file when the folder is there.
#include <gtest/gtest.h>

#include "diag_fixture.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/base/text.hpp"
#include "vorna/diag/pseudonym.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/netns.hpp"

namespace vorna::diag {
namespace {

namespace ip = boost::asio::ip;
using testing::ProfileFixture;

// Builds one address row by hand. make_address parses the literal and throws on a malformed one,
// so a long IPv6 spelling is reduced to its value here and its text form is decided later by the
// code that prints it.
LocalAddr entry(std::string name, const char* addr, bool usable, bool virt = false) {
  return LocalAddr{std::move(name), std::nullopt, ip::make_address(addr), usable, virt};
}

TEST(Pseudonym, MessageHoldsSortedUniqueUsableAddressesAndThePrimaryName) {
  const struct {
    const char* what;
    std::vector<LocalAddr> entries;
    const char* message;
  } rows[] = {
      {"two interfaces sharing an address",
       {entry("eth0", "192.168.1.5", true), entry("eth1", "10.0.0.2", true), entry("eth2", "192.168.1.5", true),
        entry("lo", "127.0.0.1", false)},
       "10.0.0.2\n192.168.1.5\neth0"},
      {"IPv6 in its short form, sorted by bytes",
       {entry("wlan0", "2001:db8:0:0:0:0:0:1", true), entry("wlan0", "192.0.2.1", true)},
       "192.0.2.1\n2001:db8::1\nwlan0"},
      {"only a VPN adapter: no primary, its address still counts", {entry("tun0", "10.8.0.2", true, true)},
       "10.8.0.2\n"},
      {"the first usable physical entry is primary", {entry("wg0", "10.9.0.1", true, true), entry("eth0", "10.0.0.1", true)},
       "10.0.0.1\n10.9.0.1\neth0"},
      {"nothing usable", {entry("lo", "127.0.0.1", false), entry("eth0", "fe80::1", false)}, "\n"},
      {"no entries", {}, "\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(pseudonym_message(r.entries), r.message) << r.what;
}

// The process's own addresses, read afresh at every call, inside a namespace the test makes:
// an address that comes changes the pseudonym, and so does the primary interface turning
// into a virtual adapter by its name (the salt stays the same throughout).
TEST(Pseudonym, FollowsTheMachinesAddressesAndItsPrimaryInterface) {
  std::string why;
  if (!testsupport::NetnsLab::available(&why)) GTEST_SKIP() << "no network namespaces: " << why;
  testsupport::NetnsLab lab;
  const std::string ns = lab.ns("p");
  // The empty address source makes the context look up the real addresses, and the fixed clock
  // keeps the salt from expiring, so a changed value below can only come from the network.
  PseudonymContext ctx({}, [] { return uint64_t(1'700'000'000); });
  auto now = [&] { return testsupport::NetnsLab::in_ns(ns, [&] { return ctx.network_pseudonym(); }); };
  auto ranked = [&] { return testsupport::NetnsLab::in_ns(ns, [] { return nat::ranked_local_addrs(); }); };

  const std::string bare = now();
  EXPECT_EQ(now(), bare) << "the same network, the same pseudonym";
  // A veth pair inside the namespace, its first end named like a wired adapter.
  ASSERT_TRUE(lab.sh("ip -n " + ns + " link add d0 type veth peer name d1") &&
              lab.sh("ip -n " + ns + " addr add 10.77.0.1/24 dev d0") && lab.sh("ip -n " + ns + " link set d0 up") &&
              lab.sh("ip -n " + ns + " link set d1 up"));
  EXPECT_EQ(pseudonym_message(ranked()), "10.77.0.1\nd0");
  const std::string with_address = now();
  EXPECT_NE(with_address, bare);
  // The interface goes down before the rename because Linux may refuse to rename one that is up.
  // It must come up again so that its address counts as usable; then only the name differs from
  // the previous message.
  ASSERT_TRUE(lab.sh("ip -n " + ns + " link set d0 down") && lab.sh("ip -n " + ns + " link set d0 name veth7") &&
              lab.sh("ip -n " + ns + " link set veth7 up"));
  EXPECT_EQ(pseudonym_message(ranked()), "10.77.0.1\n") << "a virtual adapter is no primary interface";
  EXPECT_NE(now(), with_address);
}

TEST(Pseudonym, IsTheFirstEightBytesOfTheHmacThatOpensslComputes) {
  std::vector<uint8_t> salt(32);
  // The bytes run 1, 8, 15 up to 218, all different, so a reordered or shortened key would give
  // another digest.
  for (size_t i = 0; i < 32; ++i) salt[i] = uint8_t(i * 7 + 1);
  const std::string message = "10.0.0.2\n192.168.1.5\neth0";
  const std::string ours = pseudonym_of(salt, message);
  ASSERT_EQ(ours.size(), 16u);
  // printf '%s' adds no trailing newline, which would otherwise enter the MAC. The -r form puts
  // the digest first on the line, so cut takes 16 hex digits, the first eight bytes.
  const std::string theirs = testsupport::checked_output(
      "printf '%s' " + testsupport::shell_quote(message) + " | openssl dgst -sha256 -mac HMAC -macopt hexkey:" +
      to_hex(salt) + " -r | cut -c1-16");
  EXPECT_EQ(ours, theirs);
}

// Key order, unknown keys and surrounding whitespace are accepted. A missing or repeated "since",
// a number given as a string, and text after the object are refused.
TEST(Pseudonym, SaltTextIsReadStrictly) {
  const std::string salt = base64_encode(std::vector<uint8_t>(32, 9));
  EXPECT_EQ(write_salt_text({salt, 17}), "{\"salt\":\"" + salt + "\",\"since\":17}");
  const struct {
    std::string text;
    bool ok;
  } rows[] = {
      {"{\"since\":17,\"x\":[1],\"salt\":\"" + salt + "\"}", true},
      {"{\"salt\":\"" + salt + "\"}", false},
      {"{\"salt\":\"" + salt + "\",\"since\":1,\"since\":2}", false},
      {"{\"salt\":\"" + salt + "\",\"since\":\"17\"}", false},
      {"{\"salt\":\"" + salt + "\",\"since\":17} x", false},
      {" {\"salt\":\"" + salt + "\",\"since\":17}\n", true},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_salt_text(r.text).has_value(), r.ok) << r.text;

  // Larger than the lifetime, so the unsigned subtractions below do not wrap. With 30 days as
  // 2,592,000 seconds the oldest accepted start is 7,408,000, and 7,407,999 is refused.
  const uint64_t now = 10'000'000;
  EXPECT_TRUE(salt_valid({salt, now - kSaltLifetimeSecs}, now));
  EXPECT_FALSE(salt_valid({salt, now - kSaltLifetimeSecs - 1}, now));
  EXPECT_FALSE(salt_valid({salt, now + 1}, now)) << "made in the future";
  // One byte short of 32: valid base64 is not enough, the decoded length counts too.
  EXPECT_FALSE(salt_valid({base64_encode(std::vector<uint8_t>(31, 9)), now}, now));
  EXPECT_FALSE(salt_valid({"not base64!", now}, now));
}

// The context always sees the same single address, so two different pseudonyms from ctx mean two
// different salts. Its clock reads the member now at each call, which lets a test age the salt by
// moving now forward.
class PseudonymSalt : public ProfileFixture {
 protected:
  uint64_t now = 1'700'000'000;
  PseudonymContext ctx{[] { return std::vector<LocalAddr>{entry("eth0", "192.168.7.7", true)}; },
                       [this] { return now; }};

  // Gives nothing for a failed read, an absent file and unparsable text alike, so an empty result
  // does not tell which one happened.
  std::optional<SaltRecord> salt_file(const std::string& account) {
    auto bytes = core::read_profile_file(diag_dir_of(account) / "salt.vrp");
    if (!bytes || !*bytes) return std::nullopt;
    auto rec = parse_salt_text(std::string((*bytes)->begin(), (*bytes)->end()));
    if (!rec) return std::nullopt;
    return *rec;
  }
};

TEST_F(PseudonymSalt, ValidForThirtyDaysThenRenewedAndWritten) {
  sign_in("alice");
  const std::string first = ctx.network_pseudonym();
  auto file = salt_file("alice");
  ASSERT_TRUE(file) << "a new salt goes to the sealed salt file";
  EXPECT_EQ(file->since, now);
  // Reads the raw bytes on disk: they start with the sealed format's mark and not with the JSON
  // brace.
  EXPECT_EQ(testsupport::read_text(diag_dir_of("alice") / "salt.vrp").substr(0, 4), "VRP1");

  now += kSaltLifetimeSecs;
  EXPECT_EQ(ctx.network_pseudonym(), first) << "exactly 30 days old: still used";
  // A new context has no salt in memory, so an equal value must come from the file.
  PseudonymContext fresh{[] { return std::vector<LocalAddr>{entry("eth0", "192.168.7.7", true)}; },
                         [this] { return now; }};
  EXPECT_EQ(fresh.network_pseudonym(), first) << "another process reads the same salt from the file";

  // One second past the limit. The renewal has to replace the salt in memory and the one in the
  // file, which the next two checks cover in turn.
  now += 1;
  const std::string renewed = ctx.network_pseudonym();
  EXPECT_NE(renewed, first);
  EXPECT_EQ(salt_file("alice")->since, now);
}

TEST_F(PseudonymSalt, ASaltFileFromTheFutureIsReplaced) {
  sign_in("alice");
  const std::string salt = base64_encode(std::vector<uint8_t>(32, 1));
  // sign_in has to come first, since diagnostics_dir() depends on the account in use. The record
  // is well formed and only its start time, 100 seconds ahead, makes it invalid.
  ASSERT_TRUE(core::seal_file(diagnostics_dir().value() / "salt.vrp", write_salt_text({salt, now + 100})));
  ctx.network_pseudonym();
  EXPECT_EQ(salt_file("alice")->since, now);
  EXPECT_NE(salt_file("alice")->salt, salt);
}

// One context serves both accounts with the same address and clock, so it has to notice the change
// of account by itself and not go on with the salt it holds.
TEST_F(PseudonymSalt, EachAccountHasItsOwnSalt) {
  sign_in("alice");
  const std::string a = ctx.network_pseudonym();
  sign_in("bob");
  const std::string b = ctx.network_pseudonym();
  EXPECT_NE(a, b) << "bob's rows must not be keyed with alice's cached salt";
  ASSERT_TRUE(salt_file("bob"));
  EXPECT_NE(salt_file("bob")->salt, salt_file("alice")->salt);
  sign_in("alice");
  EXPECT_EQ(ctx.network_pseudonym(), a) << "back to alice: her salt again";
}

TEST_F(PseudonymSalt, ALockedProfileUsesASaltInMemoryAndWritesItOnceUnlocked) {
  sign_in("carol");
  ctx.network_pseudonym();  // seals the profile
  // Both copies of the salt go before the lock, the one in memory and the one on disk, so the next
  // call has to make a new one that it cannot store.
  ctx.forget_salt();
  std::filesystem::remove(diag_dir_of("carol") / "salt.vrp");
  lock_profile();
  const std::string locked = ctx.network_pseudonym();
  EXPECT_EQ(ctx.network_pseudonym(), locked) << "the salt in memory stays";
  EXPECT_FALSE(std::filesystem::exists(diag_dir_of("carol") / "salt.vrp")) << "nothing written while locked";
  sign_in("carol");
  // This call does two things: it keeps the salt made while locked instead of drawing another, and
  // it writes that salt to the file checked next.
  EXPECT_EQ(ctx.network_pseudonym(), locked);
  EXPECT_TRUE(salt_file("carol")) << "the salt in use reaches the account's file once it can";
  PseudonymContext later{[] { return std::vector<LocalAddr>{entry("eth0", "192.168.7.7", true)}; },
                         [this] { return now; }};
  EXPECT_EQ(later.network_pseudonym(), locked) << "so the next process keys rows of this network alike";
}

TEST_F(PseudonymSalt, SameNetworkSameValueAnotherSaltAnotherValue) {
  sign_in("dave");
  const std::string one = ctx.network_pseudonym();
  EXPECT_EQ(ctx.network_pseudonym(), one);
  // Same account and time, so this context reads dave's salt from the file and only the last octet
  // of the address differs.
  PseudonymContext other_net{[] { return std::vector<LocalAddr>{entry("eth0", "192.168.7.8", true)}; },
                             [this] { return now; }};
  EXPECT_NE(other_net.network_pseudonym(), one);
  // Either copy left behind would bring the old salt back, so the file and the cached salt are
  // both removed.
  std::filesystem::remove(diag_dir_of("dave") / "salt.vrp");
  ctx.forget_salt();
  EXPECT_NE(ctx.network_pseudonym(), one);
}

}  // namespace
}  // namespace vorna::diag
