/*
 * Tests how profile files are sealed, read, locked and replaced, using real files under the
 * fixture's scratch root. Most tests sign in, write through seal_file, then look at the raw bytes
 * or change them behind its back before calling read_profile_file. The active account, the held
 * key and the .sealed marker together decide whether a file is read as plain, opened or refused.
 * The later tests fork writers, cut them short or kill them, to show that a target holds whole
 * content and that locked updates are not lost.
 */
#include "vorna/core/profilecrypt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "profilecrypt_fixture.hpp"
#include "vorna/core/labels.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::core {
namespace {
using namespace vorna::core::testing;

TEST(ProfileLabels, PinnedLengthsAndValues) {
  EXPECT_EQ(labels::kProfileKey.size(), 16u);
  // This text goes into the derivation of the profile key, and the prefix below into that of each
  // file key. A change to either would leave the files already sealed unreadable.
  EXPECT_EQ(labels::kProfileKey, "vorna-profile-v1");
  EXPECT_EQ(labels::kFileKeyPrefix.size(), 5u);
  EXPECT_EQ(labels::kFileKeyPrefix, "vfk1:");
  EXPECT_NE(labels::kProfileKey, labels::kPartsumContext);
}

TEST(NormalizedRelativePath, Table) {
  struct Case {
    // The folder matches only whole components, so "/c/users/ab/f" is not inside "/c/users/a", and
    // the folder itself has no relative path. Backslashes become '/', so "Dir\X.bin" gives
    // "dir/x.bin". The result is part of the file key, so two spellings that normalize alike share
    // a key.
    const char *folder, *file, *rel;  // rel nullptr: not inside
  } cases[] = {
      {"/c/users/a", "/c/users/a/gui_settings.json", "gui_settings.json"},
      {"/c/users/a/", "/c/users/a/s3_multipart/Up.JSON", "s3_multipart/up.json"},
      {"/c/users/a", "/c/users/a/Dir\\X.bin", "dir/x.bin"},
      {"/c/users/a", "/c/users/a/\xc3\x89t\xc3\xa9.json", "\xc3\x89t\xc3\xa9.json"},  // only ASCII is lowered
      {"rel/p", "rel/p/f", "f"},
      {"/c/users/a", "/c/users/ab/f", nullptr},
      {"/c/users/a", "/c/users/a", nullptr},
      {"/c/users/a", "/c/users", nullptr},
      {"/c/users/a", "/d/f", nullptr},
  };
  for (const auto& c : cases) {
    auto r = normalized_relative_path(c.folder, c.file);
    if (c.rel) {
      ASSERT_TRUE(r.has_value()) << c.file;
      EXPECT_EQ(*r, c.rel);
    } else {
      EXPECT_FALSE(r.has_value()) << c.file;
    }
  }
}

// HKDF-SHA-256 through OpenSSL's EVP_PKEY interface, an independent route to the same keys.
std::vector<uint8_t> hkdf_ref(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::string_view info) {
  std::vector<uint8_t> out(32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
  // Left out for the file key below, which is derived without a salt.
  if (!salt.empty()) EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size()));
  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const uint8_t*>(info.data()), static_cast<int>(info.size()));
  size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

using SealedFiles = ProfileTest;

TEST_F(SealedFiles, FormatOpensWithIndependentlyDerivedKeys) {
  // Four different bytes in the generation make its byte order visible in the header.
  sign_in("alice", 7, 0x01020304);
  const fs::path file = prof() / "Sub" / "Notes.JSON";
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(seal_file(file, std::string_view("hello sealed world")).has_value());

  const std::string raw = read_raw(file);
  // 48 bytes of overhead are 4 of magic, 4 of generation, 24 of nonce and 16 of tag. The text adds
  // 18.
  ASSERT_EQ(raw.size(), 48u + 18u);
  EXPECT_EQ(raw.substr(0, 4), "VRP1");
  EXPECT_EQ(raw.substr(4, 4), std::string("\x04\x03\x02\x01", 4));  // generation, little-endian

  // Installing the key in sign_in created the salt. It lies in the configuration root, outside the
  // profile folder.
  const std::string salt = read_raw(root_ / "device_salt");
  ASSERT_EQ(salt.size(), 32u);
  struct stat st {};
  ASSERT_EQ(stat((root_ / "device_salt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto m = material(7);
  // The derivation has two steps. The account's material and the device salt give the profile key,
  // then that key and the normalized path give the file key, here with "Sub/Notes.JSON" lowered.
  auto pk = hkdf_ref({reinterpret_cast<const uint8_t*>(salt.data()), salt.size()}, m, "vorna-profile-v1");
  auto fk = hkdf_ref({}, pk, "vfk1:sub/notes.json");
  EXPECT_EQ(held_profile_key()->key.span().size(), 32u);
  EXPECT_TRUE(std::equal(pk.begin(), pk.end(), held_profile_key()->key.data()));

  std::vector<uint8_t> plain(raw.size() - 48);
  unsigned long long plen = 0;
  const auto* b = reinterpret_cast<const uint8_t*>(raw.data());
  // The nonce is bytes 8 to 31, and the ciphertext with its tag starts at 32. The first 8 bytes
  // are passed as associated data, so the magic and generation are readable but cannot be changed
  // unnoticed.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plen, nullptr, b + 32, raw.size() - 32, b, 8,
                                                       b + 8, fk.data()),
            0);
  EXPECT_EQ(text_of(plain), "hello sealed world");
}

TEST_F(SealedFiles, RoundTripsAndFreshNonces) {
  sign_in("alice");
  const fs::path f = prof() / "gui_settings.json";
  ASSERT_TRUE(seal_file(f, std::string_view("")).has_value());
  EXPECT_EQ(fs::file_size(f), 48u);
  // An empty file reads as a present value of size 0, unlike the absent file at the end of this
  // test, which gives no value.
  EXPECT_EQ(read_profile_file(f).value().value().size(), 0u);

  std::vector<uint8_t> bin(70000);
  for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<uint8_t>(i * 31);
  ASSERT_TRUE(seal_file(f, bin).has_value());
  const std::string first = read_raw(f);
  ASSERT_TRUE(seal_file(f, bin).has_value());
  // The same content under the same key must give different bytes, because each seal draws a new
  // nonce.
  EXPECT_NE(read_raw(f), first);
  EXPECT_EQ(read_profile_file(f).value().value(), bin);
  // seal_file writes to a temporary .vrtmp file first, and none may remain after success.
  for (const auto& e : fs::directory_iterator(prof()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".vrtmp")) << e.path();
  EXPECT_FALSE(read_profile_file(prof() / "absent.json").value().has_value());
}

TEST_F(SealedFiles, AnyChangeOrMoveLocks) {
  sign_in("alice", 7, 5);
  const fs::path f = prof() / "tag_pins.json";
  ASSERT_TRUE(seal_file(f, std::string_view("{\"pins\":{}}")).has_value());
  const std::string good = read_raw(f);
  struct Case {
    const char* what;
    // Takes the good file by value, so the damage of one case does not carry over into the next.
    // The offsets follow the header: 3 is the last magic byte, 4 to 7 the generation, 8 to 31 the
    // nonce, and 33 lies in the ciphertext.
    std::function<std::string(std::string)> damage;
  } cases[] = {
      {"magic byte", [](std::string s) { s[3] ^= 1; return s; }},  // then read as plain: see below
      {"generation", [](std::string s) { s[4] ^= 1; return s; }},
      {"generation high byte", [](std::string s) { s[7] ^= 0x80; return s; }},
      {"nonce", [](std::string s) { s[8] ^= 1; return s; }},
      {"nonce end", [](std::string s) { s[31] ^= 1; return s; }},
      {"ciphertext", [](std::string s) { s[33] ^= 1; return s; }},
      {"tag", [](std::string s) { s.back() ^= 1; return s; }},
      {"truncated to 47", [](std::string s) { return s.substr(0, 47); }},
      {"only the magic", [](std::string) { return std::string("VRP1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_raw(f, c.damage(good));
    auto r = read_profile_file(f);
    ASSERT_FALSE(r.has_value());
    // The flipped bit turns "VRP1" into "VRP0", so the file no longer counts as sealed. "VRP1"
    // alone and the 47-byte file do count as sealed but are shorter than the 48-byte minimum, so
    // they are locked.
    if (std::string_view(c.what) == "magic byte") {
      // No magic: a plain file in a sealed profile, refused and named.
      EXPECT_EQ(r.error().text(), "unsealed file in a sealed profile: " + f.string());
    } else {
      EXPECT_TRUE(r.error().is_locked());
      EXPECT_EQ(r.error().text(), "profile is locked — sign in (or reconnect) to unlock");
      // A sealed file that does not open is never replaced.
      const std::string before = read_raw(f);
      EXPECT_TRUE(seal_file(f, std::string_view("x")).error().is_locked());
      EXPECT_EQ(read_raw(f), before);
    }
  }

  write_raw(f, good);
  fs::copy_file(f, prof() / "other.json");
  // The bytes are intact, but the file key comes from the path, so a sealed file does not open
  // under another name.
  EXPECT_TRUE(read_profile_file(prof() / "other.json").error().is_locked());
  fs::copy_file(f, prof() / "TAG_Pins.JSON");  // only ASCII case differs: same key
  EXPECT_EQ(text_of(read_profile_file(prof() / "TAG_Pins.JSON").value().value()), "{\"pins\":{}}");

  // Another key for the same account (other material) cannot open it.
  set_profile_key(ProfileKeyMaterial{"alice", material(9), 5});
  // The generation is still 5 as in the header, so it is the different material that keeps the
  // file shut.
  EXPECT_TRUE(read_profile_file(f).error().is_locked());
  set_profile_key(std::nullopt);
  EXPECT_TRUE(read_profile_file(f).error().is_locked());
}

TEST_F(SealedFiles, MarkerRules) {
  sign_in("alice", 7, 3);
  // Signing in alone does not seal a profile. The first seal_file with a key writes the marker.
  EXPECT_FALSE(profile_is_sealed());
  ASSERT_TRUE(seal_file(prof() / "a.json", std::string_view("1")).has_value());
  EXPECT_TRUE(profile_is_sealed());
  EXPECT_EQ(read_raw(prof() / ".sealed"), "{\"gen\":3,\"signal\":\"\",\"v\":1}");
  // The empty signal in the marker is read back as no signal.
  EXPECT_FALSE(read_seal_marker_signal().has_value());

  ASSERT_TRUE(write_seal_marker(4, "wss://sig.example/ws").has_value());
  EXPECT_EQ(read_raw(prof() / ".sealed"), "{\"gen\":4,\"signal\":\"wss://sig.example/ws\",\"v\":1}");
  // Passing nullopt keeps the signal already stored and changes only the generation.
  ASSERT_TRUE(write_seal_marker(5, std::nullopt).has_value());
  EXPECT_EQ(read_raw(prof() / ".sealed"), "{\"gen\":5,\"signal\":\"wss://sig.example/ws\",\"v\":1}");
  for (const auto& e : fs::directory_iterator(prof()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

  struct Case {
    const char* content;
    // White space around the signal is trimmed. A blank or non-string value, a document that is
    // not an object and text that is not JSON all give no signal instead of an error.
    std::optional<std::string> signal;
  } cases[] = {
      {"{\"signal\":\"  wss://x \\n\"}", "wss://x"},
      {"{\"signal\":\"   \"}", std::nullopt},
      {"{\"signal\":7}", std::nullopt},
      {"[\"signal\"]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    write_raw(prof() / ".sealed", c.content);
    EXPECT_EQ(read_seal_marker_signal(), c.signal) << c.content;
  }
  // The byte ff is not valid UTF-8, so the signal cannot be written as JSON text.
  auto bad = write_seal_marker(1, std::string_view("\xff"));
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(bad.error().text().rfind("seal: ", 0), 0u) << bad.error().text();

  // A marker that cannot be moved into place: the error, and no temporary file left.
  fs::remove(prof() / ".sealed");
  // A folder with something in it cannot be replaced by renaming a file over it, which makes the
  // last step of the write fail.
  fs::create_directories(prof() / ".sealed" / "keep");
  auto w = write_seal_marker(1, std::nullopt);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text().rfind("seal marker: ", 0), 0u) << w.error().text();
  for (const auto& e : fs::directory_iterator(prof()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST_F(SealedFiles, LockedProfileRefusesPlainAndWrites) {
  sign_in("alice");
  const fs::path sealed = prof() / "gui_settings.json", plain = prof() / "chat_prefs.json";
  ASSERT_TRUE(seal_file(sealed, std::string_view("{}")).has_value());
  // Without the key the marker still says the profile is sealed, and that is what locks it.
  set_profile_key(std::nullopt);
  // Written around seal_file, which would refuse. Even a plain file that needs no key is not
  // handed out while the profile is locked.
  write_raw(plain, "{\"plain\":true}");
  for (const auto& f : {sealed, plain}) {
    auto r = read_profile_file(f);
    ASSERT_FALSE(r.has_value()) << f;
    EXPECT_TRUE(r.error().is_locked());
  }
  // A missing file is reported as absent, not as locked, so callers can tell the two apart.
  EXPECT_FALSE(read_profile_file(prof() / "missing.json").value().has_value());
  EXPECT_TRUE(seal_file(prof() / "new.json", std::string_view("x")).error().is_locked());
  EXPECT_FALSE(fs::exists(prof() / "new.json"));
  for (const char* tiny : {"a", "ab", "abc", "VRP"}) {  // short files are plain, refused only while locked
    // "VRP" is one byte short of the magic, so the check has to cope with files of fewer than 4
    // bytes.
    write_raw(plain, tiny);
    EXPECT_TRUE(read_profile_file(plain).error().is_locked()) << tiny;
  }
}

TEST_F(SealedFiles, UnsealedProfileWithoutKeyStaysPlain) {
  set_active_account("carol");
  const fs::path f = prof() / "gui_settings.json";
  // With neither a key nor a marker, seal_file writes the bytes unchanged and creates no marker.
  ASSERT_TRUE(seal_file(f, std::string_view("{\"a\":1}")).has_value());
  EXPECT_EQ(read_raw(f), "{\"a\":1}");
  EXPECT_EQ(text_of(read_profile_file(f).value().value()), "{\"a\":1}");
  EXPECT_FALSE(profile_is_sealed());
  // With a key held in a profile not yet sealed, plain files are read as they are.
  sign_in("carol");
  EXPECT_EQ(text_of(read_profile_file(f).value().value()), "{\"a\":1}");
}

TEST_F(SealedFiles, PlantedPlainFileIsRefusedOutsideTheMigration) {
  sign_in("alice");
  const fs::path pins = prof() / "tag_pins.json";
  // This first seal also writes the marker, and from here on a plain file in the profile is
  // suspect.
  ASSERT_TRUE(seal_file(pins, std::string_view("{\"pins\":{\"@bob\":\"KEY\"}}")).has_value());
  write_raw(pins, "{\"pins\":{\"@bob\":\"ATTACKER\"}}");
  auto r = read_profile_file(pins);
  ASSERT_FALSE(r.has_value());
  // The key is held, so the error is not the locked one. It names the file that has no seal.
  EXPECT_EQ(r.error().kind(), ProfileError::Kind::Io);
  EXPECT_EQ(r.error().text(), "unsealed file in a sealed profile: " + pins.string());
  for (const char* tiny : {"a", "abc"}) {
    write_raw(pins, tiny);
    EXPECT_FALSE(read_profile_file(pins).has_value()) << tiny;
  }
  write_raw(pins, "{\"legacy\":1}");
  {
    ProfileMigration outer;
    // Permission lasts as long as a ProfileMigration lives, and a second one inside the first is
    // allowed. When the block ends both are gone and the refusal returns.
    ProfileMigration nested;
    EXPECT_EQ(text_of(read_profile_file(pins).value().value()), "{\"legacy\":1}");
  }
  EXPECT_FALSE(read_profile_file(pins).has_value());
  {
    // The unlock task's reseal: read under the migration, write back sealed.
    ProfileMigration migrating;
    auto content = read_profile_file(pins).value().value();
    // The plain file may be replaced here because a migration is in progress. Afterwards it opens
    // without one, being sealed.
    ASSERT_TRUE(seal_file(pins, content).has_value());
  }
  EXPECT_EQ(text_of(read_profile_file(pins).value().value()), "{\"legacy\":1}");
  EXPECT_EQ(read_raw(pins).substr(0, 4), "VRP1");
}

TEST_F(SealedFiles, OutsideTheProfileAndWithoutAccount) {
  sign_in("alice");
  const fs::path outside = root_ / "hash-cache.bin";
  // Starts with the magic but lies outside the profile folder, so reading returns it byte for
  // byte.
  write_raw(outside, "VRP1 not really sealed but starts with the magic......................");
  EXPECT_EQ(text_of(read_profile_file(outside).value().value()), read_raw(outside));
  // Writing is stricter than reading: a target that starts with the magic is not overwritten, even
  // outside the profile.
  EXPECT_TRUE(seal_file(outside, std::string_view("x")).error().is_locked());
  ASSERT_TRUE(seal_file(root_ / "plain.txt", std::string_view("p")).has_value());
  EXPECT_EQ(read_raw(root_ / "plain.txt"), "p");

  const fs::path inside = prof() / "x.json";
  ASSERT_TRUE(seal_file(inside, std::string_view("secret")).has_value());
  const std::string sealed = read_raw(inside);
  // With no active account there is no profile for the file to belong to. It reads as raw sealed
  // bytes, and the write is refused so that plain text cannot replace them.
  set_active_account(std::nullopt);
  EXPECT_EQ(read_profile_file(inside).value().value().size(), sealed.size());  // returned unchanged
  EXPECT_TRUE(seal_file(inside, std::string_view("y")).error().is_locked());
  EXPECT_EQ(read_raw(inside), sealed);
  ASSERT_TRUE(seal_file(root_ / "gui_settings.json", std::string_view("plain")).has_value());
  EXPECT_EQ(read_raw(root_ / "gui_settings.json"), "plain");
}

TEST_F(SealedFiles, KeyForAnInactiveAccountIsDiscarded) {
  sign_in("alice");
  // Created after sign_in, so the text below holds only what the rejected key printed.
  testsupport::DiagCapture diag;
  set_profile_key(ProfileKeyMaterial{"bob", material(1), 2});
  EXPECT_EQ(diag.text(),
            "vorna: profile key for a no-longer-active account — discarded\n");
  EXPECT_FALSE(held_profile_key().has_value());  // alice's key went too
  set_active_account(std::nullopt);
  diag.clear();
  // The name is alice's again, but with no account active her key is discarded too.
  set_profile_key(ProfileKeyMaterial{"alice", material(1), 2});
  EXPECT_FALSE(diag.text().empty());
  EXPECT_FALSE(held_profile_key().has_value());
}

TEST_F(SealedFiles, DeviceSaltProblemsKeepTheProfileLocked) {
  struct Case {
    const char* what;
    // Puts a damaged device_salt in place before the key is installed, which is when the salt is
    // read.
    std::function<void(const fs::path&)> prepare;
    std::string message;
  } cases[] = {
      {"31 bytes", [](const fs::path& p) { write_raw(p, std::string(31, 's')); },
       "vorna: device_salt is corrupt (31 bytes)\n"},
      {"33 bytes", [](const fs::path& p) { write_raw(p, std::string(33, 's')); },
       "vorna: device_salt is corrupt (33 bytes)\n"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); },
       "vorna: device_salt unreadable (Is a directory) — profile stays locked\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path salt = root_ / "device_salt";
    // The salt may be a file or a folder from an earlier case, and remove_all handles both as well
    // as nothing at all.
    fs::remove_all(salt);
    c.prepare(salt);
    const auto before = fs::is_regular_file(salt) ? read_raw(salt) : "";
    set_active_account("alice");
    testsupport::DiagCapture diag;
    set_profile_key(ProfileKeyMaterial{"alice", material(1), 1});
    EXPECT_EQ(diag.text(), c.message);
    EXPECT_FALSE(held_profile_key().has_value());
    if (fs::is_regular_file(salt)) {
      // A damaged salt stays as it is. A new one would give a different profile key, and the files
      // sealed under the old key would no longer open.
      EXPECT_EQ(read_raw(salt), before);
    }
  }
}

TEST_F(SealedFiles, ProcessesStartingAtOnceAgreeOnOneSalt) {
  // Only the account is set here. sign_in would install a key and create the salt before the fork,
  // leaving the children nothing to race for.
  set_active_account("alice");
  constexpr int kProcs = 4;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      set_profile_key(ProfileKeyMaterial{"alice", material(3), 1});
      auto k = held_profile_key();
      if (!k) _exit(1);
      // Writes this short to a pipe are atomic, so the keys of different children cannot mix.
      if (write(fds[1], k->key.data(), 32) != 32) _exit(2);
      // _exit leaves without running the rest of the tests or the parent's exit handlers in the
      // child.
      _exit(0);
    }
    kids.push_back(pid);
  }
  // The parent's own write end has to be closed, or the read loop below would never see the end of
  // the pipe. The 4 keys of 32 bytes fit in the pipe's buffer, so the children can finish before
  // anything is read.
  close(fds[1]);
  for (pid_t pid : kids) {
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::vector<std::string> keys;
  char buf[32];
  while (read(fds[0], buf, 32) == 32) keys.emplace_back(buf, 32);
  close(fds[0]);
  ASSERT_EQ(keys.size(), size_t(kProcs));
  // All children use the same material, so equal keys mean that they used the same salt.
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(fs::file_size(root_ / "device_salt"), 32u);
  // Counts temporary names such as "device_salt.x". The losers of the race must clean up as well.
  size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(root_))
    if (e.path().filename().string().rfind("device_salt.", 0) == 0) ++leftovers;
  EXPECT_EQ(leftovers, 0u);
}

TEST_F(SealedFiles, FailedWriteNeverReplacesTheTarget) {
  sign_in("alice");
  const fs::path f = prof() / "cloud_uploads.json";
  ASSERT_TRUE(seal_file(f, std::string_view("old content")).has_value());
  const std::string old = read_raw(f);

  // A write cut short (file size limit) in a child process: the target keeps the old bytes.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal would kill the child. Ignored, it lets the write fail with "File too
    // large", so the error path runs.
    signal(SIGXFSZ, SIG_IGN);
    // The limit applies to the child alone. 100000 bytes go well past 4096, so the write stops
    // partway.
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto r = seal_file(f, std::string(100000, 'n'));
    // "write {f}.XXXXXX.vrtmp: File too large", the temporary file gone again.
    const std::string t = r.has_value() ? std::string() : r.error().text();
    const std::string head = "write " + f.string() + ".", tail = ".vrtmp: File too large";
    // The 6 is the length of the varying part between the file name and ".vrtmp".
    bool ok = t.rfind(head, 0) == 0 && t.size() == head.size() + 6 + tail.size() && t.ends_with(tail);
    for (const auto& e : fs::directory_iterator(f.parent_path())) ok = ok && !e.path().string().ends_with(".vrtmp");
    // Test failures recorded in a child do not reach the parent, so the result travels as the exit
    // status.
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(read_raw(f), old);
  EXPECT_EQ(text_of(read_profile_file(f).value().value()), "old content");

  // A rename that fails leaves the target as it was and takes its temporary file away.
  const fs::path d = prof() / "diagnostics";
  // The target is a folder that is not empty, so the temporary file can be written but not renamed
  // over it.
  fs::create_directories(d / "keep");
  auto rn = seal_file(d, std::string_view("x"));
  ASSERT_FALSE(rn.has_value());
  EXPECT_EQ(rn.error().text().rfind("rename " + d.string() + ": ", 0), 0u) << rn.error().text();
  EXPECT_TRUE(fs::is_directory(d / "keep"));
  for (const auto& e : fs::directory_iterator(prof()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".vrtmp")) << e.path();
}

// Writers that read, change and write one sealed file under its write lock lose no update,
// whether they are threads of this process or another process; the file opens throughout.
TEST_F(SealedFiles, WriteLockKeepsEveryReadModifyWrite) {
  sign_in("alice");
  const fs::path f = prof() / "tag_pins.json";
  // An existing empty file to start from, since append treats an absent file as a failure.
  ASSERT_TRUE(seal_file(f, std::string_view("")).has_value());
  auto append = [&](const std::string& mark) -> bool {
    // Taken before the read and held until the seal has returned. If it covered only the write,
    // two writers could read the same text and the later one would drop the other's mark.
    auto held = ProfileWriteLock::take(f);
    if (!held) return false;
    auto now = read_profile_file(f);
    if (!now || !*now) return false;
    std::string text = text_of(**now) + mark + ";";
    // Takes the held lock in place of the path, so the write belongs to the same locked section as
    // the read.
    return seal_file(*held, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
        .has_value();
  };
  constexpr int kThreads = 3, kEach = 40;
  // A fork copies only the calling thread. A mutex that another thread held at that moment would
  // stay locked in the child for good.
  pid_t pid = fork();  // before the threads start
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = true;
    // append stands before && so that it still runs after an earlier failure.
    for (int i = 0; i < kEach; ++i) ok = append("p" + std::to_string(i)) && ok;
    _exit(ok ? 0 : 1);
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!append("t" + std::to_string(t) + "." + std::to_string(i))) ++failed;
    });
  for (auto& t : threads) t.join();
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(failed.load(), 0);
  const std::string all = text_of(read_profile_file(f).value().value());
  for (int i = 0; i < kEach; ++i) {
    // The ';' closes each mark, so a search for "p1;" does not match "p10;".
    EXPECT_NE(all.find("p" + std::to_string(i) + ";"), std::string::npos) << i;
    for (int t = 0; t < kThreads; ++t)
      EXPECT_NE(all.find("t" + std::to_string(t) + "." + std::to_string(i) + ";"), std::string::npos) << t << "." << i;
  }
  // 4 writers with 40 marks each make 160. The searches above would miss a mark written twice, but
  // this count does not.
  EXPECT_EQ(std::count(all.begin(), all.end(), ';'), (kThreads + 1) * kEach);
  for (const auto& e : fs::directory_iterator(prof()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".vrtmp")) << e.path();

  // Another file's lock is not this one's: a writer of it goes ahead while this lock is held.
  auto held = ProfileWriteLock::take(f);
  ASSERT_TRUE(held.has_value());
  std::atomic<bool> done{false};
  std::thread other([&] { done = seal_file(prof() / "chat_prefs.json", std::string_view("{}")).has_value(); });
  // Waits with a limit, so a lock shared between files shows up as a failed check while held is
  // still in scope.
  EXPECT_TRUE(testsupport::eventually([&] { return done.load(); }));
  other.join();
}

// The checked write replaces only what the writer read: a file changed in the meantime, or one
// that appeared, is left alone.
TEST_F(SealedFiles, CheckedWriteLeavesAChangedFileAlone) {
  sign_in("alice");
  const fs::path f = prof() / "gui_settings.json";
  // Written directly, so there is no marker yet and the profile still counts as unsealed.
  write_raw(f, "plain v1");
  auto as_bytes = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  const std::vector<uint8_t> v2 = as_bytes("sealed v2");
  {
    auto held = ProfileWriteLock::take(f).value();
    // The lock binds only writers that take it, and write_raw does not. The comparison with the
    // expected bytes is there for such writers.
    write_raw(f, "plain v1, changed by a writer without the lock");
    auto r = seal_file_if_unchanged(held, v2, as_bytes("plain v1"));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // A mismatch is not an error: the call succeeds with false, and the caller can read the file
    // again and retry.
    EXPECT_FALSE(*r);
    EXPECT_EQ(read_raw(f), "plain v1, changed by a writer without the lock");

    // Now the expected bytes are those on disk, so the plain file is replaced by a sealed one.
    r = seal_file_if_unchanged(held, v2, as_bytes("plain v1, changed by a writer without the lock"));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(*r);
    EXPECT_EQ(text_of(read_profile_file(f).value().value()), "sealed v2");
  }
  const fs::path fresh = prof() / "chat_prefs.json";
  {
    auto held = ProfileWriteLock::take(fresh).value();
    write_raw(fresh, "appeared");
    // nullopt means that the writer found no file, so any file there now counts as a change.
    auto r = seal_file_if_unchanged(held, v2, std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_EQ(read_raw(fresh), "appeared");
    fs::remove(fresh);
    // With the file gone again, the expectation holds and the write goes ahead.
    r = seal_file_if_unchanged(held, v2, std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
  }
  for (const auto& e : fs::directory_iterator(prof()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".vrtmp")) << e.path();
}

// A writer killed at an arbitrary moment inside seal_file leaves the old or the new file, whole.
TEST_F(SealedFiles, KilledWriterLeavesOldOrNewContent) {
  sign_in("alice");
  const fs::path f = prof() / "gui_settings.json";
  // Each content is one repeated letter, so any mixture or shortened version equals neither.
  const std::string a(300000, 'a'), b(300000, 'b');
  ASSERT_TRUE(seal_file(f, std::string_view(a)).has_value());
  for (int round = 0; round < 12; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Rewrites the file without end, alternating the two contents. The child stops only when it
      // is killed.
      for (uint64_t i = 0;; ++i) (void)seal_file(f, std::string_view(i % 2 ? a : b));
    }
    // Sleeps from 2 ms in the first round to 35 ms in the last, so that the kill lands at
    // different points of the write.
    usleep(2000 + 3000 * round);
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    // Confirms that the child was stopped by the signal and had not ended by itself earlier.
    ASSERT_TRUE(WIFSIGNALED(st));
    auto r = read_profile_file(f);
    // The file must still open, not merely exist: a partly written one would fail authentication.
    // Leftover temporary files are not checked here, since a killed process cannot remove its own.
    ASSERT_TRUE(r.has_value()) << "round " << round << ": " << r.error().text();
    ASSERT_TRUE(r->has_value());
    const std::string got = text_of(**r);
    EXPECT_TRUE(got == a || got == b) << "round " << round << ": torn content of " << got.size() << " bytes";
  }
}

}  // namespace
}  // namespace vorna::core
