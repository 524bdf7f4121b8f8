// The Storages page without a window: the editor's rules, the name rules, the freshness of task
// results, saving and removing with the secret in its places, and the page's whole road on a
// real S3 server (s3rver) driven through its actions.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app_fixture.hpp"
#include "profilecrypt_fixture.hpp"
#include "s3rver_peer.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/storage_forms.hpp"
#include "vorna/app/screens/storage_names.hpp"
#include "vorna/app/screens/storage_view.hpp"
#include "vorna/app/screens/storages.hpp"
#include "vorna/core/keychain.hpp"
#include "vorna/core/secrets.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/storage/profiles.hpp"

namespace vorna::app {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;

// ---------------------------------------------------------------- the editor's rules

IntegrationForm filled(std::string provider) {
  // Starts from the provider's preset and fills in what a user would type, so a table row has to
  // spoil only the field it is about. The lookup is dereferenced unchecked, so the id must be a
  // known provider; the unknown one is put in afterwards.
  IntegrationForm f = form_for_new(*storage::find_provider(provider));
  f.name = "Lab";
  f.bucket = "b";
  f.access_key = "AK";
  f.secret = "sk";
  f.secret_entered = true;
  return f;
}

TEST(StorageForms, ValidationChecksInOrder) {
  set_language("en");
  struct Case {
    const char* what;
    IntegrationForm form;
    std::optional<std::string> message;
  };
  // Takes the form by value, so every row alters its own copy and the rows cannot influence each
  // other.
  auto with = [](IntegrationForm f, auto change) {
    change(f);
    return f;
  };
  std::vector<Case> cases = {
      {"complete S3", filled("amazon-s3"), std::nullopt},
      {"blank name", with(filled("amazon-s3"), [](auto& f) { f.name = "  "; }), "Give the integration a name."},
      {"unknown provider", with(filled("amazon-s3"), [](auto& f) { f.provider_id = "nope"; }), "Pick a provider."},
      {"no bucket", with(filled("amazon-s3"), [](auto& f) { f.bucket = " "; }), "A bucket name is required."},
      {"MinIO needs an endpoint", filled("minio"), "This provider needs an endpoint URL."},
      {"Wasabi does not", with(filled("wasabi"), [](auto& f) { f.endpoint = ""; }), std::nullopt},
      {"plain http refused", with(filled("minio"), [](auto& f) { f.endpoint = " http://h:9000"; }),
       "Enable \u201cAllow http://\u201d to use an unencrypted endpoint."},
      {"HTTP in capitals passes", with(filled("minio"), [](auto& f) { f.endpoint = "HTTP://h:9000"; }), std::nullopt},
      {"plain http with the option",
       with(filled("minio"), [](auto& f) { f.endpoint = "http://h"; f.allow_http = true; }), std::nullopt},
      {"Azure without account", with(filled("azure-blob"), [](auto& f) { f.access_key = ""; }),
       "An access key is required for this provider."},
      {"GCS needs no access key", with(filled("google-cloud"), [](auto& f) { f.access_key = ""; }), std::nullopt},
      {"local folder needs no secret",
       with(filled("local-mount"), [](auto& f) { f.secret = ""; f.secret_entered = false; }), std::nullopt},
      {"local folder still checks http",
       with(filled("local-mount"), [](auto& f) { f.endpoint = "http://x"; }),
       "Enable \u201cAllow http://\u201d to use an unencrypted endpoint."},
      {"new S3 without secret", with(filled("amazon-s3"), [](auto& f) { f.secret_entered = false; }),
       "A secret or credential is required for this provider."},
      {"edited S3 keeps its secret",
       with(filled("amazon-s3"), [](auto& f) { f.secret = ""; f.secret_entered = false; f.editing_id = "s3-1-0"; }),
       std::nullopt},
      {"new Drive without sign-in", with(filled("google-drive"), [](auto& f) { f.secret = ""; }),
       "Sign in with Google to create this integration."},
      {"edited Drive", with(filled("google-drive"), [](auto& f) { f.secret = ""; f.editing_id = "s3-1-0"; }),
       std::nullopt},
  };
  // An empty optional means the form is accepted. Whole messages are compared, so a row also fails
  // when a different rule rejects the form first.
  for (const Case& c : cases) EXPECT_EQ(validate_integration(c.form), c.message) << c.what;
}

TEST(StorageForms, ProfileFromTheFormAndProviderChange) {
  IntegrationForm f = filled("google-drive");
  // Blanks are trimmed, then the slashes at both ends, while the inner one stays: "
  // //backups/2026/ " becomes "backups/2026".
  f.prefix = " //backups/2026/ ";
  f.name = "  Drive  ";
  storage::Profile p = integration_from_form(f);
  EXPECT_EQ(p.name, "Drive");
  EXPECT_EQ(p.prefix, "backups/2026");
  // The "b" typed by filled() is replaced: a Drive profile carries this fixed text as its bucket.
  EXPECT_EQ(p.bucket, "Google Drive");
  // rfind with position 0 can match only at the start, so this is a prefix test. Drive profiles
  // get the same "s3-" prefix as the others.
  EXPECT_EQ(p.id.rfind("s3-", 0), 0u);
  EXPECT_NE(new_integration_id("a", "minio").id, new_integration_id("a", "minio").id) << "one tick, two ids";
  // The id is the time in nanoseconds as lowercase hex, then a counter: 1,700,000,000 seconds are
  // 17979cfe362a0000 in hex, followed by "-0". The counter is what keeps two ids apart when the
  // clock has not moved between them.
  EXPECT_EQ(integration_id(1'700'000'000ull * 1'000'000'000ull, 0), "s3-17979cfe362a0000-0");

  // An edit must keep its id, since the stored secret is looked up by it; a new id would leave the
  // secret behind.
  f.editing_id = "s3-keep-1";
  EXPECT_EQ(integration_from_form(f).id, "s3-keep-1");

  // MinIO to Amazon S3 keeps the typed endpoint and takes the preset's path style.
  IntegrationForm m = filled("minio");
  m.endpoint = "https://mine:9000";
  EXPECT_TRUE(m.path_style);
  // The form already holds the new provider when the change is applied, so the function works from
  // the new id and the values left in the other fields.
  m.provider_id = "amazon-s3";
  apply_provider_change(m);
  EXPECT_EQ(m.endpoint, "https://mine:9000");
  EXPECT_FALSE(m.path_style);
  EXPECT_TRUE(m.changed);
  // A blank endpoint takes the template with the region.
  IntegrationForm w = filled("amazon-s3");
  // The region is trimmed before it goes into the template, otherwise its blanks would end up
  // inside the host name.
  w.region = " eu-central-1 ";
  w.provider_id = "wasabi";
  apply_provider_change(w);
  EXPECT_EQ(w.endpoint, "https://s3.eu-central-1.wasabisys.com");
}

// ---------------------------------------------------------------- names

TEST(StorageNames, ChecksNumberedNamesAndMissingBuckets) {
  set_language("en");
  // Outer blanks are tolerated, and of the names made only of dots just "." and ".." are refused,
  // so "..." is a valid object name.
  EXPECT_EQ(check_object_name(" report.pdf "), std::nullopt);
  EXPECT_EQ(check_object_name("..."), std::nullopt);
  EXPECT_EQ(check_object_name("   "), "Enter a name.");
  for (const char* bad : {"a/b", "a\\b", ".", ".."})
    EXPECT_EQ(check_object_name(bad), "Use a single name without \u201c/\u201d or \u201c\\\u201d.") << bad;

  // The number goes before the last dot, so "archive.tar.gz" becomes "archive.tar (2).gz". A dot
  // at the very start or very end marks no extension, which covers ".env", "notes." and "..".
  // Folder names are never split, so "a.b" becomes "a.b (2)".
  struct {
    const char* name;
    bool folder;
    const char* out;
  } numbered[] = {{"report.pdf", false, "report (2).pdf"}, {"archive.tar.gz", false, "archive.tar (2).gz"},
                  {".env", false, ".env (2)"},           {"notes.", false, "notes. (2)"},
                  {"a.b", true, "a.b (2)"},              {"..", false, ".. (2)"}};
  for (const auto& n : numbered) EXPECT_EQ(numbered_name(n.name, n.folder, 2), n.out) << n.name;

  auto rows = [](std::vector<std::string> names) {
    std::vector<storage::StorageEntry> out;
    for (auto& n : names) out.push_back({std::nullopt, n, n, 0, false});
    return out;
  };
  // Counting starts at 1 and stops at the first free name: with "report (1).pdf" taken the answer
  // is 2. Names are compared exactly, so "REPORT (1).pdf" does not block "report (1).pdf".
  EXPECT_EQ(unique_remote_name("report.pdf", false, rows({"report.pdf", "report (1).pdf"})), "report (2).pdf");
  EXPECT_EQ(unique_remote_name("report.pdf", false, rows({"report.pdf", "REPORT (1).pdf"})), "report (1).pdf");
  // A number is added even when nothing is in the way, so the caller should ask only after it has
  // found the plain name taken.
  EXPECT_EQ(unique_remote_name("x", true, {}), "x (1)");

  EXPECT_EQ(join_object_path("", "n"), "n");
  // All trailing slashes collapse into the single separator, and an empty prefix adds none, so no
  // key gets an empty path segment.
  EXPECT_EQ(join_object_path("photos/2024//", "n"), "photos/2024/n");
  EXPECT_TRUE(is_missing_bucket("The specified bucket does not exist (NoSuchBucket)"));
  // The decision rests on the wording of the error. The phrase is enough in any letter case, but
  // "bucket not found" does not count.
  EXPECT_TRUE(is_missing_bucket("BUCKET DOES NOT EXIST"));
  EXPECT_FALSE(is_missing_bucket("bucket not found"));

  testsupport::TempDir dir("vorna-names");
  std::ofstream(dir / "a.txt") << "x";
  std::ofstream(dir / "a (1).txt") << "x";
  // The local variant looks at the disk instead of a listing: "a.txt" and "a (1).txt" exist, so 2
  // is the first free number. As with remote names, the plain name is not offered back even when
  // it is free.
  EXPECT_EQ(unique_local_name(dir / "a.txt", false), dir / "a (2).txt");
  EXPECT_EQ(unique_local_name(dir / "new", true), dir / "new (1)");

  // Crumbs of a prefix a breadcrumb left with its trailing "/".
  auto crumbs = breadcrumbs("photos/2024/");
  // The trailing slash must not produce a third, empty crumb. Each path keeps its own slash, as
  // "photos/" shows, and the last crumb is marked as the current folder.
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0].path, "photos/");
  EXPECT_EQ(crumbs[1].label, "2024");
  EXPECT_TRUE(crumbs[1].current);
  // Object times in UTC, whatever the zone the window runs in.
  {
    // This zone is 14 hours ahead of UTC, so a cell formatted in local time would read 14:00
    // instead of 00:00. The timestamp is midnight UTC on a leap day.
    testsupport::ScopedEnv zone{"TZ", std::string("Pacific/Kiritimati")};
    // The C library takes over a changed TZ for certain only when tzset is called. The second
    // call, after the block, makes it drop this zone once the override has ended.
    tzset();
    storage::StorageEntry leap{951'782'400, "k", "k", 1, false};
    EXPECT_EQ(modified_cell(leap), "2000-02-29 00:00");
    EXPECT_EQ(modified_cell(storage::StorageEntry{std::nullopt, "d", "d", 0, true}), "\u2014");
  }
  tzset();
  // 3599 seconds are 59 minutes and 59 seconds; one more second adds the hour field, and from
  // there the minutes are padded to two digits. An unknown time gives a dash.
  EXPECT_EQ(transfer_eta(3599), "59:59");
  EXPECT_EQ(transfer_eta(3600), "1:00:00");
  EXPECT_EQ(transfer_eta(std::nullopt), "\u2014");
}

// ---------------------------------------------------------------- results, actions, freshness

struct Page : AppFixture {
  testsupport::ScopedEnv store{"VORNA_CREDENTIAL_STORE", std::string("file")};
  StoragePageState& st() { return app->storages; }
  // The two profiles are set after the load, so they replace whatever it read. Actions address
  // them by position, 0 for A and 1 for B, while results carry their ids "a" and "b".
  Page() {
    set_language("en");
    storage_page_load(*app);
    st().integrations = {storage::Profile{"a", "A", "minio", "", "", "ba"}, storage::Profile{"b", "B", "minio", "", "", "bb"}};
    st().selected_id = "a";
  }
  // Puts the page into the connected state with a default client and no server, enough for tests
  // that feed in results by hand.
  void open_as(const std::string& id) {
    st().selected_id = id;
    st().connected_id = id;
    st().open_client = storage::StorageClient{};
  }
};

TEST(StoragePage, StaleResultsChangeNothing) {
  Page p;
  // Opening A, then selecting B: A's answer belongs to the closed connection.
  spawn_open_integration(*p.app, 0);
  // Read after the open has been started, so it is the number that the task's answer would carry.
  const uint64_t gen_a = p.st().generation;
  apply_storage_action(*p.app, sa::SelectIntegration{1});
  EXPECT_GT(p.st().generation, gen_a);
  // The result is applied by hand in place of the real answer, so the test does not depend on when
  // or how the task ends.
  storage_apply_result(*p.app, Opened{"a", gen_a, storage::StorageClient{}});
  EXPECT_FALSE(p.st().connected_id);
  EXPECT_EQ(p.st().selected_id, "b");

  // A listing of another folder than the one shown is dropped; the shown folder's is applied.
  p.open_as("b");
  // The generation alone cannot catch this case: both listings below carry the current one and
  // differ only in the folder they name.
  p.st().prefix = "docs";
  p.st().busy_listing = true;
  std::vector<storage::StorageEntry> rows{{std::nullopt, "old/x", "x", 1, false}};
  storage_apply_result(*p.app, storage::Listed{"b", "old", p.st().generation, rows});
  EXPECT_TRUE(p.st().listing.empty());
  // The dropped answer must not clear the busy mark, because the listing of the shown folder is
  // still awaited.
  EXPECT_TRUE(p.st().busy_listing);
  storage_apply_result(*p.app, storage::Listed{"b", "docs", p.st().generation, rows});
  EXPECT_EQ(p.st().listing.size(), 1u);
  EXPECT_FALSE(p.st().busy_listing);
  // Another integration's answer of the same generation is dropped as well.
  storage_apply_result(*p.app, storage::ObjectOpDone{"a", p.st().generation, true, "boom"});
  // B is connected and the generation matches, so only the id "a" tells that this failure belongs
  // elsewhere. Its text must not appear on the page.
  EXPECT_FALSE(p.st().error);

  // A missing bucket in an open failure offers the bucket's creation.
  p.st().selected_id = "a";
  storage_apply_result(*p.app, Opened{"a", p.st().generation, fail("NoSuchBucket: The specified bucket does not exist")});
  EXPECT_EQ(p.st().missing_bucket_id, "a");

  // A connection test that ends after its editor closed is dropped.
  apply_storage_action(*p.app, sa::NewIntegration{});
  // The editor has a counter of its own. Closing and reopening it moves that counter on, so the
  // late test result no longer matches, although a form is open again when it arrives.
  const uint64_t form_gen = p.st().form_generation;
  p.st().form->testing = true;
  apply_storage_action(*p.app, sa::CloseEditor{});
  apply_storage_action(*p.app, sa::NewIntegration{});
  storage_apply_result(*p.app, Tested{form_gen, std::string("refused")});
  ASSERT_TRUE(p.st().form);
  EXPECT_FALSE(p.st().form->error);
  EXPECT_EQ(p.st().form->test_state, TestState::Untested);

  // A transfer's end applies whatever happened since: the row goes, the text stays.
  p.st().transfers.push_back(StorageTransfer{"x", "A", p.app->now(), nullptr, nullptr, {}, 7, true});
  // The row is found by its number, 7. The integration id "gone" matches nothing on the page and
  // still does not hold the result back, so a finished transfer cannot leave its row behind.
  storage_apply_result(*p.app, storage::TransferDone{"gone", 7, false, "Uploaded x"});
  EXPECT_TRUE(p.st().transfers.empty());
  EXPECT_EQ(p.st().status, "Uploaded x");
}

TEST(StoragePage, DialogsEscapeAndDownloadDestination) {
  Page p;
  p.open_as("a");
  p.st().listing = {{std::nullopt, "f.txt", "f.txt", 3, false}};
  testsupport::TempDir dir("vorna-dl");
  std::ofstream(dir / "file") << "x";
  // The destination exists but is a plain file. It is refused before a transfer row is made, as
  // the empty list below confirms.
  p.st().download_dir = (dir / "file").string();
  apply_storage_action(*p.app, sa::DownloadObject{0});
  EXPECT_EQ(p.st().error, "The download destination must be a folder.");
  EXPECT_TRUE(p.st().transfers.empty());
  // Blanks count as no folder chosen, which gives a different message from a path that is
  // unusable.
  p.st().download_dir = "  ";
  apply_storage_action(*p.app, sa::DownloadObject{0});
  EXPECT_EQ(p.st().error, "Choose a download folder before starting the download.");
  // An existing local target asks first.
  std::ofstream(dir / "f.txt") << "x";
  p.st().download_dir = dir.path().string();
  apply_storage_action(*p.app, sa::DownloadObject{0});
  // Only the local disk has to be looked at, so the question is already there when the action
  // returns and nothing has to be waited for.
  ASSERT_TRUE(p.st().pending_download);
  EXPECT_TRUE(storage_page_locked(p.st()));
  EXPECT_EQ(storage_dialog(p.st()), StorageDialog::LocalConflict);
  // Escape cancels the dialog that shows, before the others.
  p.st().remove_pending_id = "a";
  // Two dialogs are pending at this point and only one can show: removal ranks above the download
  // conflict.
  EXPECT_EQ(storage_dialog(p.st()), StorageDialog::Remove);
  EXPECT_TRUE(std::holds_alternative<sa::CancelRemoveIntegration>(*storage_escape_action(p.st())));
  // Applies whatever Escape means at the moment. The first time it cancels the removal, which
  // brings the download question back to the front; the second time it cancels that, and no dialog
  // is left.
  apply_storage_action(*p.app, *storage_escape_action(p.st()));
  EXPECT_TRUE(std::holds_alternative<sa::CancelDownload>(*storage_escape_action(p.st())));
  apply_storage_action(*p.app, *storage_escape_action(p.st()));
  EXPECT_FALSE(storage_dialog(p.st()));

  // A rename to an unusable name keeps the row open; a folder row starts no rename.
  apply_storage_action(*p.app, sa::StartRename{0});
  // The slash makes the name fail the same rule as in check_object_name, so no operation starts
  // and the typed text can be corrected.
  p.st().rename_text = "a/b";
  apply_storage_action(*p.app, sa::ConfirmRename{});
  EXPECT_TRUE(p.st().renaming);
  EXPECT_FALSE(p.st().busy_object_op);
}

// ---------------------------------------------------------------- saving and removing

class StorageSecrets : public core::testing::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    set_language("en");
  }
  // One worker, no firewall probe, and defaults taken from a directory under the test's root with
  // an empty environment, so settings of the machine running the test do not leak in.
  std::unique_ptr<AppState> make_app() {
    AppDeps deps;
    deps.runtime_workers = 1;
    deps.start_firewall_probe = false;
    settings::DefaultsPlaces places;
    places.machine_dir = root_ / "etc";
    places.env = {};
    deps.defaults = std::move(places);
    auto a = app_new(std::move(deps));
    storage_page_load(*a);
    return a;
  }
  // Reads the credential store directly, past the page, so a test sees where a secret really lies.
  // An empty optional means there is no entry for the id.
  std::optional<std::string> in_store(const std::string& id) {
    return core::KeychainEntry::open(storage::kSecretService, id).value().read().value();
  }
  // The other place a secret can be: the profile's own map, where the key is the prefix followed
  // by the integration's id.
  std::optional<std::string> in_map(const std::string& id) {
    return core::get_secret(std::string(storage::kSecretKeyPrefix) + id).value();
  }
  // Saves a new S3 integration through the editor; gives its id.
  std::string save_new(AppState& a, const std::string& secret) {
    apply_storage_action(a, sa::NewIntegration{});
    // The reference points into the optional form. A successful save empties that optional, so the
    // reference must not be used after SaveIntegration.
    IntegrationForm& f = *a.storages.form;
    f.name = "Lab";
    f.bucket = "b";
    f.access_key = "AK";
    f.secret = secret;
    f.secret_entered = true;
    apply_storage_action(a, sa::SaveIntegration{});
    EXPECT_FALSE(a.storages.form) << (a.storages.form && a.storages.form->error ? *a.storages.form->error : "");
    EXPECT_EQ(a.storages.status, "Integration saved.");
    // Saving also selects the new integration, which is how its generated id gets out.
    return *a.storages.selected_id;
  }
};

TEST_F(StorageSecrets, SecretGoesApartFromTheProfileAndEditingKeepsIt) {
  auto a = make_app();
  const std::string id = save_new(*a, "very-secret-1");
  EXPECT_EQ(in_store(id), "very-secret-1") << "no profile key: the credential store";
  // Reads the profiles file as raw text: the id has to be in it, and the secret must not appear
  // anywhere, whatever field it might have slipped into.
  const std::string file = core::testing::read_raw(core::profile_dir().value() / storage::kProfilesFileName);
  EXPECT_NE(file.find(id), std::string::npos);
  EXPECT_EQ(file.find("very-secret-1"), std::string::npos);

  // Editing without typing a secret leaves it; typing one replaces it.
  apply_storage_action(*a, sa::EditIntegration{0});
  // Only the name changes and secret_entered stays unset, so the save leaves the stored secret
  // alone instead of overwriting it with the form's empty text.
  a->storages.form->name = "Renamed";
  apply_storage_action(*a, sa::SaveIntegration{});
  EXPECT_EQ(a->storages.integrations[0].name, "Renamed");
  EXPECT_EQ(in_store(id), "very-secret-1");
  apply_storage_action(*a, sa::EditIntegration{0});
  a->storages.form->secret = "very-secret-2";
  // The flag has to be set together with the text, because it is what tells a typed secret from an
  // untouched field.
  a->storages.form->secret_entered = true;
  apply_storage_action(*a, sa::SaveIntegration{});
  EXPECT_EQ(in_store(id), "very-secret-2");

  // An integration deleted from the file meanwhile cannot be saved over.
  apply_storage_action(*a, sa::EditIntegration{0});
  // Empties the profiles file behind the open editor. The save then finds no profile under its id,
  // fails, and leaves the form open with the reason.
  ASSERT_TRUE(storage::save_profiles({}));
  apply_storage_action(*a, sa::SaveIntegration{});
  ASSERT_TRUE(a->storages.form);
  EXPECT_EQ(a->storages.form->error, "no profile with id " + id);
}

TEST_F(StorageSecrets, RemovalDeletesTheSecretFromEveryPlace) {
  // Written before the profile was unlocked (credential store), then again while it is (map).
  sign_in("acct");
  // Signing in and then dropping the key gives a locked profile. Without a key the map cannot be
  // used, so the first save goes to the credential store.
  core::set_profile_key(std::nullopt);
  auto a = make_app();
  const std::string id = save_new(*a, "old-copy");
  ASSERT_EQ(in_store(id), "old-copy");
  // With the key back, the next save goes to the map and leaves the older entry in the credential
  // store. The two assertions after it pin down that double state, without which the removal below
  // would prove little.
  sign_in("acct");
  apply_storage_action(*a, sa::EditIntegration{0});
  a->storages.form->secret = "new-copy";
  a->storages.form->secret_entered = true;
  apply_storage_action(*a, sa::SaveIntegration{});
  ASSERT_EQ(in_map(id), "new-copy");
  ASSERT_EQ(in_store(id), "old-copy");

  // Removal takes two actions: the first only asks, the second deletes the profile and its secret.
  apply_storage_action(*a, sa::AskRemoveIntegration{0});
  apply_storage_action(*a, sa::ConfirmRemoveIntegration{});
  EXPECT_TRUE(a->storages.integrations.empty());
  EXPECT_FALSE(a->storages.selected_id);
  EXPECT_EQ(a->storages.status, "Removed \u201cLab\u201d.");
  EXPECT_FALSE(a->storages.error);
  EXPECT_EQ(in_map(id), std::nullopt);
  EXPECT_EQ(in_store(id), std::nullopt) << "the older copy goes too";

  // A failure to delete from the map still deletes the other copy, and says so.
  const std::string id2 = save_new(*a, "map-copy");
  // The profile is still unlocked, so save_new put the secret into the map; the second copy is
  // written by hand to have something in both places.
  ASSERT_TRUE(core::KeychainEntry::open(storage::kSecretService, id2).value().write("store-copy"));
  // Replaces the map's removal step with one that fails. The failure must not stop the rest: the
  // profile goes, the store's copy goes, and the error names the step that failed.
  a->storages.secrets.remove_from_map = [](std::string_view) -> Result<void> { return fail("map write failed"); };
  apply_storage_action(*a, sa::AskRemoveIntegration{0});
  apply_storage_action(*a, sa::ConfirmRemoveIntegration{});
  EXPECT_TRUE(a->storages.integrations.empty());
  EXPECT_EQ(in_store(id2), std::nullopt);
  ASSERT_TRUE(a->storages.error);
  EXPECT_NE(a->storages.error->find("could not be deleted: map write failed"), std::string::npos) << *a->storages.error;
}

// ---------------------------------------------------------------- the page on a real S3 server

class PickingDesktop final : public DesktopServices {
 public:
  void show_notification(const std::string&, const std::string&) override {}
  Result<void> open_url(const std::string&) override { return {}; }
  // Answers at once with the folder set by the test, so an upload action runs through without a
  // dialog. Left unset, it answers as if nothing was chosen.
  std::optional<std::string> pick_folder(const std::string&) override { return folder; }
  std::vector<std::string> pick_files() override { return files; }
  std::optional<std::string> folder;
  std::vector<std::string> files;
};

struct S3Page : AppFixture {
  testsupport::ScopedEnv store{"VORNA_CREDENTIAL_STORE", std::string("file")};
  storage::S3rverPeer s3;
  // Kept as its concrete type next to the copy given to the app, so a test can change the next
  // answer between two actions.
  std::shared_ptr<PickingDesktop> picker = std::make_shared<PickingDesktop>();
  StoragePageState& st() { return app->storages; }

  S3Page() {
    set_language("en");
    app->desktop = picker;
    storage_page_load(*app);
  }
  // Applies results until the condition holds; false only when nothing came for a minute.
  template <class F>
  bool until(F done) {
    // The deadline is fixed when the wait begins: 60 seconds for the whole of it, and results that
    // arrive do not extend it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      // Results reach the page only through this call, on the test's own thread. Draining before
      // the check lets the condition see what has just come in, and no lock is needed around the
      // page state here.
      drain_storage_results(*app);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Running transfers are tracked in a list of their own, so the busy flags alone would report
  // idle while a file is still on its way.
  bool idle() { return !storage_any_busy(st()) && st().transfers.empty(); }
  // The position holds only for the current listing. Callers look it up again right before each
  // action, since a new listing may move the rows.
  std::optional<size_t> row(const std::string& name) {
    for (size_t i = 0; i < st().listing.size(); ++i)
      if (st().listing[i].name == name) return i;
    return std::nullopt;
  }
  void add(const std::string& name, const std::string& bucket) {
    apply_storage_action(*app, sa::NewIntegration{});
    IntegrationForm& f = *st().form;
    f.name = name;
    f.provider_id = "minio";
    // Has to come before the fields below: it applies MinIO's preset, path style included, for the
    // provider id just set. The server's real endpoint then goes over what the preset left.
    apply_storage_action(*app, sa::ProviderChanged{});
    f.endpoint = s3.profile.endpoint;
    // Lets an endpoint with plain http pass the form's check.
    f.allow_http = true;
    f.bucket = bucket;
    f.access_key = s3.profile.access_key;
    f.secret = storage::kS3rverSecret;
    f.secret_entered = true;
    apply_storage_action(*app, sa::SaveIntegration{});
    // On failure the form is still open and holds the reason, so the message can be read from it.
    // An ASSERT only returns from this helper; callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // the test as well.
    ASSERT_FALSE(st().form) << *st().form->error;
  }
};

TEST(StoragePageS3, BrowseUploadDownloadConflictsAndTheMissingBucket) {
  S3Page p;
  ASSERT_NO_FATAL_FAILURE(p.s3.start("vorna-page"));
  ASSERT_NO_FATAL_FAILURE(p.add("Lab", "vorna-page"));
  ASSERT_EQ(p.st().integrations.size(), 1u);
  EXPECT_EQ(p.st().integrations[0].path_style, true) << "MinIO's preset";

  apply_storage_action(*p.app, sa::OpenIntegration{0});
  // Opening runs in the background. Waiting for idle as well as for the connection makes sure that
  // no first listing is still on its way when the empty folder is checked.
  ASSERT_TRUE(p.until([&] { return p.st().connected_id && p.idle(); })) << p.st().error.value_or("");
  EXPECT_EQ(p.st().status, "Connected.");
  EXPECT_TRUE(p.st().listing.empty());

  // A folder upload keeps its structure; the same name again asks, and "Keep both" numbers it.
  testsupport::TempDir local("vorna-up");
  fs::create_directories(local / "tree" / "sub");
  std::ofstream(local / "tree" / "a.txt") << "alpha";
  std::ofstream(local / "tree" / "sub" / "b.txt") << "bravo!";
  p.picker->folder = (local / "tree").string();
  apply_storage_action(*p.app, sa::UploadFolder{});
  // The wait also asks for the row, because the second upload needs "tree" to be there for its
  // name to collide.
  ASSERT_TRUE(p.until([&] { return p.idle() && p.row("tree"); })) << p.st().error.value_or("");
  EXPECT_EQ(p.st().status, "Uploaded 2 file(s) from tree/");
  apply_storage_action(*p.app, sa::UploadFolder{});
  // The conflict question is waited for here, unlike the one for downloads. The upload stays
  // parked in pending_upload until the choice is made.
  ASSERT_TRUE(p.until([&] { return p.st().pending_upload.has_value(); })) << p.st().error.value_or("");
  apply_storage_action(*p.app, sa::KeepBothRemote{});
  ASSERT_TRUE(p.until([&] { return p.idle() && p.row("tree (1)"); })) << p.st().error.value_or("");

  // Into the folder and a file download; the same again asks, and "Keep both" numbers it.
  apply_storage_action(*p.app, sa::OpenFolder{"tree"});
  ASSERT_TRUE(p.until([&] { return p.idle() && p.row("a.txt"); }));
  testsupport::TempDir dl("vorna-dl");
  p.st().download_dir = dl.path().string();
  apply_storage_action(*p.app, sa::DownloadObject{*p.row("a.txt")});
  ASSERT_TRUE(p.until([&] { return p.idle() && fs::exists(dl / "a.txt"); })) << p.st().error.value_or("");
  EXPECT_NE(p.st().status->find("Saved a.txt"), std::string::npos) << *p.st().status;
  apply_storage_action(*p.app, sa::DownloadObject{*p.row("a.txt")});
  // The target is on the local disk, so the conflict is known as soon as the action returns.
  ASSERT_TRUE(p.st().pending_download);
  apply_storage_action(*p.app, sa::KeepBothLocal{});
  ASSERT_TRUE(p.until([&] { return p.idle() && fs::exists(dl / "a (1).txt"); })) << p.st().error.value_or("");
  // Reads the numbered copy itself, so a file that is merely created but left empty or cut short
  // would fail.
  EXPECT_EQ(core::testing::read_raw(dl / "a (1).txt"), "alpha");

  // Up again and the numbered folder down as a whole.
  apply_storage_action(*p.app, sa::NavigateUp{});
  // The parent's listing must be back before "tree (1)" can be turned into a row position.
  ASSERT_TRUE(p.until([&] { return p.idle() && p.row("tree (1)"); }));
  apply_storage_action(*p.app, sa::DownloadFolder{*p.row("tree (1)")});
  // The numbered name is kept as the local folder, and the nested "sub" has to be rebuilt inside
  // it.
  ASSERT_TRUE(p.until([&] { return p.idle() && fs::exists(dl / "tree (1)" / "sub" / "b.txt"); }))
      << p.st().error.value_or("");
  EXPECT_EQ(core::testing::read_raw(dl / "tree (1)" / "sub" / "b.txt"), "bravo!");

  // A bucket that does not exist is offered for creation, and the integration opens after it.
  ASSERT_NO_FATAL_FAILURE(p.add("Fresh", "fresh-bucket"));
  // The new profile is added behind "Lab", so its position is 1; the next line confirms this
  // before the number is used.
  const size_t fresh = 1;
  ASSERT_EQ(p.st().integrations[fresh].name, "Fresh");
  apply_storage_action(*p.app, sa::OpenIntegration{fresh});
  // Waits for idle only: this open is meant to fail, so waiting for a connection would run into
  // the deadline.
  ASSERT_TRUE(p.until([&] { return p.idle(); }));
  EXPECT_FALSE(p.st().connected_id);
  EXPECT_EQ(p.st().missing_bucket_id, p.st().integrations[fresh].id) << p.st().error.value_or("");
  apply_storage_action(*p.app, sa::CreateBucket{});
  // The flag is set before the action returns. Without it the wait below could see an idle page
  // before the creation had begun.
  EXPECT_TRUE(p.st().busy_bucket);
  // No second OpenIntegration is sent: creating the bucket goes on to open the integration by
  // itself.
  ASSERT_TRUE(p.until([&] { return p.idle() && p.st().connected_id; })) << p.st().error.value_or("");
  EXPECT_FALSE(p.st().missing_bucket_id);

  // Removal deletes the stored secret; the bucket's files stay.
  const std::string id = p.st().integrations[0].id;
  // Shows that the secret is really stored under this id, so that finding nothing after the
  // removal means something.
  ASSERT_EQ(core::KeychainEntry::open(storage::kSecretService, id).value().read().value(), storage::kS3rverSecret);
  apply_storage_action(*p.app, sa::AskRemoveIntegration{0});
  apply_storage_action(*p.app, sa::ConfirmRemoveIntegration{});
  EXPECT_EQ(core::KeychainEntry::open(storage::kSecretService, id).value().read().value(), std::nullopt);
  EXPECT_EQ(p.st().integrations.size(), 1u);
}

// The notices of the page's operations in the chosen language, composed by the tasks from
// the translation tables.
TEST(StoragePageS3, NoticesComeInTheChosenLanguage) {
  // Expected texts per language. "{dir}" stands for the local target, which is known only once the
  // temporary directory exists.
  struct Lang {
    const char* code;
    const char *folder, *uploaded, *uploaded_folder, *saved, *saved_folder, *verified, *renamed, *deleted, *deleted_n;
  } langs[] = {
      {"en", "Created folder docs", "Uploaded a.txt", "Uploaded 2 file(s) from tree/", "Saved a.txt \u2192 {dir}",
       "Saved 2 object(s) from tree/ \u2192 {dir}", "\u2713 checksum verified", "Renamed to b.txt", "Deleted b.txt",
       "Deleted 2 object(s)"},
      {"de", "Ordner docs angelegt", "a.txt hochgeladen", "2 Datei(en) aus tree/ hochgeladen",
       "a.txt gespeichert \u2192 {dir}", "2 Objekt(e) aus tree/ gespeichert \u2192 {dir}",
       "\u2713 Pr\u00FCfsumme best\u00E4tigt", "Umbenannt in b.txt", "b.txt gel\u00F6scht", "2 Objekt(e) gel\u00F6scht"},
  };
  for (const Lang& l : langs) {
    // Each language gets a new app, server and bucket, so no file or folder of the previous round
    // can cause a conflict question.
    S3Page p;
    ASSERT_NO_FATAL_FAILURE(p.s3.start(std::string("vorna-texts-") + l.code));
    ASSERT_NO_FATAL_FAILURE(p.add("Lab", std::string("vorna-texts-") + l.code));
    // Must follow the fixture, whose constructor sets English.
    set_language(l.code);
    apply_storage_action(*p.app, sa::OpenIntegration{0});
    ASSERT_TRUE(p.until([&] { return p.st().connected_id && p.idle(); })) << p.st().error.value_or("");
    // Waits for the operation to end, requires that no error is shown, and hands back the notice.
    // It relies on the action having marked the page busy or added a transfer before returning;
    // otherwise idle would hold at once and the previous notice would be compared.
    auto settle = [&](const char* what) {
      EXPECT_TRUE(p.until([&] { return p.idle(); })) << l.code << " " << what;
      EXPECT_FALSE(p.st().error) << l.code << " " << what << ": " << p.st().error.value_or("");
      return p.st().status.value_or("<none>");
    };
    auto with_dir = [](std::string text, const fs::path& dir) { return fill_placeholders(std::move(text), {{"dir", dir.string()}}); };

    apply_storage_action(*p.app, sa::StartNewFolder{});
    // The name is filled in between the two actions, as a user would type it: the first opens the
    // input, the second reads it.
    p.st().new_folder_name = "docs";
    apply_storage_action(*p.app, sa::CreateFolder{});
    EXPECT_EQ(settle("folder"), l.folder);

    testsupport::TempDir local("vorna-texts-up");
    fs::create_directories(local / "tree" / "sub");
    std::ofstream(local / "a.txt") << "alpha";
    std::ofstream(local / "tree" / "x.txt") << "x-ray";
    std::ofstream(local / "tree" / "sub" / "y.txt") << "yankee";
    p.picker->files = {(local / "a.txt").string()};
    apply_storage_action(*p.app, sa::UploadFile{});
    EXPECT_EQ(settle("upload"), l.uploaded);
    p.picker->folder = (local / "tree").string();
    apply_storage_action(*p.app, sa::UploadFolder{});
    EXPECT_EQ(settle("folder upload"), l.uploaded_folder);

    // Asks for a new listing and waits for both names, because the downloads below dereference the
    // row lookup unchecked.
    apply_storage_action(*p.app, sa::Refresh{});
    ASSERT_TRUE(p.until([&] { return p.idle() && p.row("a.txt") && p.row("tree"); }));
    testsupport::TempDir dl("vorna-texts-dl");
    p.st().download_dir = dl.path().string();
    apply_storage_action(*p.app, sa::DownloadObject{*p.row("a.txt")});
    // The notice has two translated parts joined by a middle dot: where the file was saved, then
    // that its checksum was verified.
    EXPECT_EQ(settle("download"), with_dir(l.saved, dl / "a.txt") + " \u00B7 " + l.verified);
    apply_storage_action(*p.app, sa::DownloadFolder{*p.row("tree")});
    EXPECT_EQ(settle("folder download"), with_dir(l.saved_folder, dl / "tree") + " \u00B7 " + l.verified);

    apply_storage_action(*p.app, sa::StartRename{*p.row("a.txt")});
    p.st().rename_text = "b.txt";
    apply_storage_action(*p.app, sa::ConfirmRename{});
    EXPECT_EQ(settle("rename"), l.renamed);
    // Renaming changes the listing, so "b.txt" must have appeared before its position is taken for
    // the deletion.
    ASSERT_TRUE(p.until([&] { return p.idle() && p.row("b.txt"); }));
    apply_storage_action(*p.app, sa::AskDelete{*p.row("b.txt")});
    apply_storage_action(*p.app, sa::ConfirmDelete{});
    EXPECT_EQ(settle("delete"), l.deleted);
    ASSERT_TRUE(p.until([&] { return p.idle() && p.row("tree"); }));
    apply_storage_action(*p.app, sa::AskDelete{*p.row("tree")});
    apply_storage_action(*p.app, sa::ConfirmDelete{});
    // The count covers everything below the folder, not just its first level: "x.txt" and
    // "sub/y.txt" make two objects.
    EXPECT_EQ(settle("folder delete"), l.deleted_n);
  }
  // The last round leaves German set for the whole process, so English is put back for whatever
  // test runs next.
  set_language("en");
}

}  // namespace
}  // namespace vorna::app
