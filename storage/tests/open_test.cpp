// Provider presets, key conventions and opening a profile into a client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "vorna/rt/runtime.hpp"
#include "vorna/storage/client.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::storage {
namespace {

TEST(Presets, TableRowsAndLookup) {
  // The result is a view of the preset table, not a copy: the loop compares its elements'
  // addresses with what find_provider returns.
  auto all = provider_presets();
  ASSERT_EQ(all.size(), 16u);
  std::set<std::string_view> ids;
  for (const auto& p : all) {
    EXPECT_TRUE(ids.insert(p.id).second) << p.id;
    EXPECT_EQ(p.colour.size(), 7u) << p.id;
    EXPECT_EQ(p.colour[0], '#');
    EXPECT_EQ(find_provider(p.id), &p);
    // Only the three "coming" providers are not offered, and they are the Other kind.
    EXPECT_EQ(p.implemented, p.kind != StorageKind::Other) << p.id;
    if (p.endpoint_template) EXPECT_NE(p.endpoint_template->find("https://"), std::string_view::npos);
  }
  struct Row {
    std::string_view id;
    StorageKind kind;
    bool path_style, endpoint_required, region;
  } rows[] = {
      {"amazon-s3", StorageKind::S3, false, false, true},   {"minio", StorageKind::S3, true, true, false},
      {"wasabi", StorageKind::S3, false, false, true},      {"storj", StorageKind::S3, true, false, false},
      {"ibm-cos", StorageKind::S3, false, true, true},      {"azure-blob", StorageKind::AzureBlob, false, false, false},
      {"google-cloud", StorageKind::Gcs, false, false, false}, {"local-mount", StorageKind::LocalMount, true, false, false},
      {"google-drive", StorageKind::GoogleDrive, false, false, false}, {"box", StorageKind::Other, false, false, false},
  };
  for (const auto& r : rows) {
    const ProviderPreset* p = find_provider(r.id);
    ASSERT_NE(p, nullptr) << r.id;
    EXPECT_EQ(p->kind, r.kind) << r.id;
    EXPECT_EQ(p->path_style_default, r.path_style) << r.id;
    EXPECT_EQ(p->endpoint_required, r.endpoint_required) << r.id;
    EXPECT_EQ(p->region_shown, r.region) << r.id;
  }
  EXPECT_EQ(*find_provider("wasabi")->endpoint_template, "https://s3.{region}.wasabisys.com");
  // The lookup is case-sensitive and gives null for an unknown id rather than falling back to a
  // default row.
  EXPECT_EQ(find_provider("Amazon-S3"), nullptr);
  EXPECT_EQ(find_provider(""), nullptr);
  EXPECT_EQ(kind_name(StorageKind::LocalMount), "LocalMount");
}

TEST(Keys, JoinBasenameAndLocalNames) {
  // Each piece is split at slashes and empty segments are dropped: "/photos//2024/" gives photos
  // and 2024, the empty piece gives nothing, and a.jpg ends the key. Pieces of slashes alone leave
  // an empty key.
  EXPECT_EQ(join_key({"/photos//2024/", "", "a.jpg"}), "photos/2024/a.jpg");
  EXPECT_EQ(join_key({"//", ""}), "");
  EXPECT_EQ(key_basename("a/b/c/"), "c");
  EXPECT_EQ(key_basename("plain"), "plain");
  EXPECT_EQ(key_basename(""), "");
  struct {
    // The first row is cut after its last slash or backslash to "..report.pdf. " and then loses
    // the dots and blanks at both ends. A name that ends up empty becomes download.bin; "folder/"
    // does too, since nothing follows its slash, although key_basename would answer "folder". The
    // explicit length 6 keeps the view from ending at the NUL after "x".
    std::string_view remote, local;
  } names[] = {
      {"dir/sub\\..report.pdf. ", "report.pdf"},
      {" a:b*c?.txt", "a_b_c_.txt"},
      {std::string_view("x\0y|\"z", 6), "x_y__z"},
      {"..", "download.bin"},
      {"folder/", "download.bin"},
      {"\xC2\xA0 caf\xC3\xA9 \xE2\x80\x83", "caf\xC3\xA9"},
      // Control characters are refused by the receiving side's rules: none reaches a name.
      {"a\tb\x01" "c\x1F\x7F.txt", "a_b_c__.txt"},
      {"line\nbreak", "line_break"},
      // Windows device names, bare or with an extension, in any case, are not files there.
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"Com1.tar.gz", "_Com1.tar.gz"},
      {"lpt9", "_lpt9"},
      {"aux .log", "_aux .log"},
      {"COM\xC2\xB9", "_COM\xC2\xB9"},
      {"console", "console"},
      {"com10", "com10"},
      {"nul_x", "nul_x"},
      {"..nul..", "_nul"},
  };
  // The order of steps shows in "..nul..": the dots must go before the device check, or the result
  // would be a bare "nul". In the table, splitting the literal after \x01 keeps the c from being
  // read as a further hex digit.
  for (const auto& n : names) EXPECT_EQ(local_file_name(n.remote), n.local) << n.remote;
}

TEST(Keys, FolderDownloadTargetsSkipMarkersAndThePrefix) {
  const std::filesystem::path dest = "/tmp/dest";
  const std::vector<std::string> keys = {"docs/",          "docs/.keep",   "docs/a.txt",  "docs/sub/",
                                         "docs/sub/.keep", "docs/sub/b:c", "docs//d.txt", "other/x",
                                         "docs"};
  auto got = folder_download_targets(keys, "docs/", dest);
  // Three of the nine keys remain. The two keys ending in a slash and the two named .keep are
  // markers, other/x lies outside the prefix, and "docs" lacks the prefix's slash.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, "docs/a.txt");
  EXPECT_EQ(got[0].local, dest / "a.txt");
  // The key stays as the storage has it, since the object can be fetched under no other; only the
  // local path is cleaned, segment by segment.
  EXPECT_EQ(got[1].key, "docs/sub/b:c");
  EXPECT_EQ(got[1].local, dest / "sub" / "b_c");
  EXPECT_EQ(got[2].local, dest / "d.txt");
  // With no prefix every non-empty key counts; folder markers still do not.
  auto all = folder_download_targets({"", "a/", "a/b", "top"}, "", dest);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].local, dest / "a" / "b");
  EXPECT_EQ(all[1].local, dest / "top");

  // Keys that clean to one local name get names of their own, the first keeping its name;
  // ASCII case counts as the same name, and a file never takes a folder's name.
  struct {
    // a:b, a?b and "a*b " all clean to a_b, so the second and third get (1) and (2), placed before
    // the extension where there is one. A folder is renamed as a whole: s:t takes s_t, s?t takes
    // "s_t (1)", and two.txt goes to s_t because its folder already has that name. The file s_t
    // then finds both in use and gets (2). The outcome depends on the order of the keys.
    std::string key;
    std::filesystem::path local;
  } clash[] = {
      {"d/a:b", dest / "a_b"},
      {"d/x", dest / "x"},
      {"d/a?b", dest / "a_b (1)"},
      {"d/a*b ", dest / "a_b (2)"},
      {"d//x", dest / "x (1)"},
      {"d/Report.PDF", dest / "Report.PDF"},
      {"d/report.pdf", dest / "report (1).pdf"},
      {"d/...", dest / "download.bin"},
      {"d/. .", dest / "download (1).bin"},
      {"d/s:t/in.txt", dest / "s_t" / "in.txt"},
      {"d/s?t/in.txt", dest / "s_t (1)" / "in.txt"},
      {"d/s:t/two.txt", dest / "s_t" / "two.txt"},
      {"d/s_t", dest / "s_t (2)"},
      {"d/CON/in.txt", dest / "_CON" / "in.txt"},
  };
  std::vector<std::string> keys2;
  for (const auto& c : clash) keys2.push_back(c.key);
  auto got2 = folder_download_targets(keys2, "d/", dest);
  ASSERT_EQ(got2.size(), std::size(clash));
  for (size_t i = 0; i < got2.size(); ++i) {
    EXPECT_EQ(got2[i].key, clash[i].key);
    EXPECT_EQ(got2[i].local, clash[i].local) << clash[i].key;
  }
}

class Open : public ::testing::Test {
 protected:
  Result<StorageClient> open(const Profile& p, const std::string& secret = "sekrit") {
    return rt_.block_on(storage_open(p, secret));
  }
  Profile with(std::string provider, std::string bucket = "b") {
    Profile p;
    p.id = "i1";
    p.provider_id = std::move(provider);
    p.bucket = std::move(bucket);
    return p;
  }
  rt::Runtime rt_{1, 1};
  testsupport::TempDir dir_{"vorna-open"};
};

TEST_F(Open, RefusalsNameTheirCause) {
  struct {
    // dropbox is a known preset without a backend, no-such is in no preset, and a folder path of
    // blanks counts as unset; each has its own text.
    std::string provider, bucket, text;
  } cases[] = {
      {"dropbox", "b",
       "the Other backend is not implemented yet — pick an S3-compatible, Azure, GCS, Google Drive, or local/mounted "
       "provider"},
      {"no-such", "b", "unknown provider 'no-such'"},
      {"local-mount", " \t", "set a folder path"},
  };
  for (const auto& c : cases) {
    auto r = open(with(c.provider, c.bucket));
    ASSERT_FALSE(r) << c.provider;
    EXPECT_EQ(r.error().message(), c.text);
  }
  // Google Drive: the build's client configuration first, then the integration's sign-in.
  unsetenv("VORNA_GDRIVE_CLIENT_ID");
  // A sign-in token is given, yet the missing client configuration is what gets reported: it is
  // checked first.
  auto unconfigured = open(with("google-drive"), "refresh-token");
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().message().rfind("Google Drive is not configured in this build", 0), 0u);
  // The variables are read at each opening, not once per process: the same provider was refused a
  // moment ago with the id unset.
  setenv("VORNA_GDRIVE_CLIENT_ID", "id.apps.example", 1);
  setenv("VORNA_GDRIVE_CLIENT_SECRET", "s3cret", 1);
  auto unsigned_in = open(with("google-drive"), " \t ");
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error().message(), "this integration has no Google sign-in yet \u2014 edit it and sign in");
  auto drive = open(with("google-drive"), " refresh-token ");
  ASSERT_TRUE(drive) << drive.error().message();
  // Drive fills drive and leaves store null, so code that uses store has to know the kind first.
  EXPECT_TRUE(drive->drive.has_value());
  EXPECT_EQ(drive->store, nullptr);
  EXPECT_EQ(drive->kind, StorageKind::GoogleDrive);
  // The environment belongs to the whole process, so the variables are cleared again for the tests
  // that follow.
  unsetenv("VORNA_GDRIVE_CLIENT_ID");
  unsetenv("VORNA_GDRIVE_CLIENT_SECRET");

  // A folder that cannot be made: its parent is a file.
  std::ofstream(dir_ / "file") << "x";
  auto r = open(with("local-mount", (dir_ / "file" / "sub").string()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("create folder " + (dir_ / "file" / "sub").string() + ": ", 0), 0u)
      << r.error().message();
}

TEST_F(Open, FieldsOfAnOpenedClient) {
  struct {
    std::string prefix, normalised;
  } prefixes[] = {{"  /photos/2024// ", "photos/2024"}, {"///", ""}, {"", ""}, {"a", "a"}};
  for (const auto& c : prefixes) {
    Profile p = with("minio");
    // No server is started for this host, so opening has to succeed without contacting it.
    p.endpoint = "https://minio.lan:9000";
    p.path_style = true;
    p.prefix = c.prefix;
    auto r = open(p, " kept as read ");
    ASSERT_TRUE(r) << r.error().message();
    // The client's prefix loses blanks and outer slashes, while its copy of the profile, checked
    // below, keeps the text as entered.
    EXPECT_EQ(r->prefix, c.normalised) << c.prefix;
    EXPECT_EQ(r->secret, " kept as read ");
    EXPECT_EQ(r->kind, StorageKind::S3);
    EXPECT_EQ(r->parallel, 8u);
    EXPECT_TRUE(r->interfaces.empty());
    EXPECT_EQ(r->profile.prefix, c.prefix);
    ASSERT_NE(r->store, nullptr);
    // The slot exists from the start but stays empty until iface_counters fills it.
    EXPECT_FALSE(r->iface_stats->stats);
  }
  // A local folder that does not exist yet is made, and the secret is not kept.
  Profile local = with("local-mount", "  " + (dir_ / "new" / "deeper").string() + " ");
  auto r = open(local);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "new" / "deeper"));
  EXPECT_EQ(r->secret, "");
  EXPECT_EQ(r->kind, StorageKind::LocalMount);
  // An S3 endpoint the profile does not allow fails when opened, before any request.
  Profile plain = with("minio");
  plain.endpoint = "http://127.0.0.1:9";
  auto refused = open(plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "endpoint uses http:// but allow_http is not enabled for this profile");
}

TEST_F(Open, InterfaceCountersReplaceTheSlotSharedByCopies) {
  auto r = open(with("local-mount", (dir_ / "f").string()));
  ASSERT_TRUE(r);
  // The copy has its own list of interfaces but points to the same iface_stats slot as the
  // original.
  StorageClient copy = *r;
  copy.interfaces = {"127.0.0.1", "::1"};
  auto first = iface_counters(copy);
  ASSERT_EQ(first.size(), 2u);
  first[1]->fetch_add(5);
  {
    // The inner block gives the lock back before the next iface_counters call, which replaces what
    // this mutex guards.
    std::lock_guard lock(r->iface_stats->mutex);  // the original sees the copy's transfer
    ASSERT_TRUE(r->iface_stats->stats);
    EXPECT_EQ(r->iface_stats->stats->addresses, copy.interfaces);
    EXPECT_EQ(r->iface_stats->stats->counters[1]->load(), 5u);
  }
  copy.interfaces = {"127.0.0.2"};
  auto second = iface_counters(copy);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->load(), 0u);
  std::lock_guard lock(r->iface_stats->mutex);
  EXPECT_EQ(r->iface_stats->stats->addresses, std::vector<std::string>{"127.0.0.2"});
  EXPECT_EQ(first[1]->load(), 5u);  // an older transfer's counters stay its own
}

}  // namespace
}  // namespace vorna::storage
