// The storages page's operations on a local folder, s3rver and the fake Drive: key rules,
// listings, folders, deletes, renames, targets, buckets and the connection test, each ending
// in one result on the page's channel.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "azurite_peer.hpp"
#include "gcs_peer.hpp"
#include "gdrive_fixture.hpp"
#include "s3rver_peer.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/storage/ops.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::storage {
namespace {

namespace fs = std::filesystem;

TEST(StorageKeys, FolderAndObjectKeys) {
  struct {
    // Blanks and extra slashes around the path are dropped and empty parts add no slash, so "p"
    // with "a/" and docs gives p/a and p/a/docs. An empty folder key stands for the root of the
    // bucket.
    std::string_view prefix, path, name, folder, object;
  } cases[] = {
      {"p", "a/", "docs", "p/a", "p/a/docs"},
      {"", " /a/b/ ", "x", "a/b", "a/b/x"},
      {"p", "", "x", "p", "p/x"},
      {"", "", " x ", "", " x "},  // the name is taken as it is
      {"", "///", "x", "", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folder_key(c.prefix, c.path), c.folder) << c.path;
    EXPECT_EQ(object_key(c.prefix, c.path, c.name), c.object) << c.path;
  }
  // Only the last segment is replaced. Unlike object_key this trims the new name, and a slash in
  // it leads into a subfolder: "sub/y.txt" for p/a/x.txt gives p/a/sub/y.txt.
  EXPECT_EQ(rename_target("p/a/x.txt", " y.txt "), "p/a/y.txt");
  EXPECT_EQ(rename_target("p/a/x.txt", "sub/y.txt"), "p/a/sub/y.txt");
  EXPECT_EQ(rename_target("x.txt", "y.txt"), "y.txt");
}

TEST(StorageKeys, NoticesAndTimes) {
  EXPECT_EQ(notice({}, "s3.deleted_n", {{"n", "4"}}), "Deleted 4 object(s)");
  // Filled-in values are not scanned again: a folder really called {name} shows as it is, and the
  // substitution cannot loop.
  EXPECT_EQ(notice({}, "s3.folder_created", {{"name", "{name}"}}), "Created folder {name}");
  EXPECT_EQ(notice({}, "s3.secret_read_failed", {{"error", "{error}"}}), "could not read the saved secret: {error}");
  // The window's texts win; a key they lack (the lookup gives it back) keeps the English.
  const TextLookup german = [](std::string_view key) -> std::string {
    if (key == "s3.deleted_n") return "{n} Objekt(e) gelöscht, {n} insgesamt";
    return std::string(key);
  };
  EXPECT_EQ(notice(german, "s3.deleted_n", {{"n", "4"}}), "4 Objekt(e) gelöscht, 4 insgesamt");
  EXPECT_EQ(notice(german, "s3.renamed", {{"name", "b"}}), "Renamed to b");
  struct {
    // The offset is taken off to reach UTC: 14:30:45+02:00 and 07:30:45-05:00 are both 12:30:45Z,
    // hence the same 1709209845. Fractions are cut, not rounded, so .999 does not move on to the
    // next second. A time without a zone, month 13 and a point with no digits after it give no
    // value.
    std::string_view text;
    std::optional<int64_t> seconds;
  } times[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:30:45.999Z", 1709209845},
      {"2024-02-29t14:30:45+02:00", 1709209845},
      {"2024-02-29 07:30:45.1-05:00", 1709209845},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T12:30:45", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-02-29T12:30:45.Z", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& t : times) EXPECT_EQ(rfc3339_seconds(t.text), t.seconds) << t.text;
}

TEST(StorageKeys, SortFoldersFirstByLowerCaseName) {
  std::vector<StorageEntry> rows;
  // The rows go in unsorted. Among the files the lower-case names compare by byte, so "a.txt"
  // precedes "ab" because "." is below "b", and "a" precedes both as the shorter.
  for (auto [name, folder] : std::vector<std::pair<std::string, bool>>{
           {"C.txt", false}, {"b.txt", false}, {"\xC3\x89t\xC3\xA9", false}, {"zeta", true}, {"A.txt", false},
           {"ab", false}, {"a", false}, {"Alpha", true}})
    rows.push_back({std::nullopt, name, name, 0, folder});
  sort_entries(rows);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  // "É" lowers to "é", which sorts after every ASCII letter.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "zeta", "a", "A.txt", "ab", "b.txt", "C.txt",
                                             "\xC3\x89t\xC3\xA9"}));
}

// One storage under test and the page's channel.
class PageOps : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Task<T> t) {
    return rt_.block_on(std::move(t));
  }
  // Runs one page task and gives the one result it sent.
  template <class V>
  V answer(rt::Task<void> task) {
    // The task runs to its end before the channel is looked at, so try_recv need not wait: a
    // result that is not there by now was not sent.
    run(std::move(task));
    auto got = rx_.try_recv();
    EXPECT_TRUE(got.has_value());
    EXPECT_FALSE(rx_.try_recv().has_value()) << "more than one result";
    // The ASSERT macros return without a value and cannot be used in a function that returns V, so
    // a wrong or absent result stops the test by throwing.
    if (!got || !std::holds_alternative<V>(*got)) throw std::runtime_error("no result of the expected kind");
    return std::get<V>(*got);
  }
  // The integration id and the generation come back in the result, which lets the receiver match
  // an answer to its request.
  PageReply reply() { return PageReply{"int-1", 7, tx_}; }
  std::vector<std::string> names(const std::vector<StorageEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name + (r.is_folder ? "/" : ""));
    return out;
  }

  rt::Runtime rt_{2, 2};
  std::pair<ResultSender, rt::Receiver<StorageResult>> ch_ = rt::unbounded_channel<StorageResult>();
  ResultSender tx_ = ch_.first;
  rt::Receiver<StorageResult> rx_ = ch_.second;
};

enum class Flavour { S3, Local, Azure, Gcs };

// PageOps already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class ObjectStoreOps : public PageOps, public ::testing::WithParamInterface<Flavour> {
 protected:
  void SetUp() override {
    Profile p;
    std::string secret = kS3rverSecret;
    switch (GetParam()) {
      case Flavour::S3:
        peer_.start();
        p = peer_.profile;
        break;
      case Flavour::Azure:
        azurite_.start();
        p = azurite_.profile;
        break;
      case Flavour::Gcs:
        gcs_.start();
        p = gcs_.profile;
        secret = gcs_.key_json;
        break;
      case Flavour::Local:
        p.provider_id = "local-mount";
        p.bucket = (dir_ / "nas").string();
        break;
    }
    // The blanks and slashes around the prefix are there for opening to strip; the tests below
    // then expect a plain "p/" at the front of the keys.
    p.prefix = " /p/ ";
    auto c = open_storage_now(p, secret);
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
  }
  // Turns a failed read into its message in parentheses, so that a comparison with the expected
  // bytes fails and shows the cause.
  std::string get(const std::string& key) {
    auto r = run(client_.store->get(key, std::nullopt));
    return r ? *r : "(" + r.error().message() + ")";
  }
  // Takes the full key and goes straight to the store, past the prefix handling under test. A
  // failed ASSERT leaves this helper only; the test itself goes on.
  void put(const std::string& key, const std::string& bytes) {
    ASSERT_TRUE(run(client_.store->put(key, bytes))) << key;
  }
  std::vector<std::string> all_keys() {
    auto l = run(client_.store->list("", false));
    EXPECT_TRUE(l);
    std::vector<std::string> out;
    for (const auto& o : l->objects) out.push_back(o.key);
    return out;
  }

  S3rverPeer peer_;
  AzuritePeer azurite_;
  GcsPeer gcs_;
  testsupport::TempDir dir_{"vorna-ops"};
  StorageClient client_;
};

TEST_P(ObjectStoreOps, ListCreateRenameExistsDelete) {
  // Paths given to the tasks are relative to the prefix, so the marker lands at p/a/docs/.keep;
  // the keys put directly below carry the prefix themselves.
  auto made = answer<ObjectOpDone>(create_folder_task(client_, reply(), "a/docs", "docs"));
  EXPECT_FALSE(made.failed) << made.text;
  EXPECT_EQ(made.text, "Created folder docs");
  EXPECT_EQ(made.integration, "int-1");
  EXPECT_EQ(made.generation, 7u);
  put("p/a/B.txt", "bee");
  put("p/a/a.txt", "a");
  put("p/a/c.txt", "sea");
  put("p/a/sub/deep.txt", "deep");

  auto listed = answer<Listed>(list_task(client_, reply(), "a/"));
  EXPECT_EQ(listed.path, "a/");
  ASSERT_TRUE(listed.outcome) << listed.outcome.error().message();
  EXPECT_EQ(names(*listed.outcome), (std::vector<std::string>{"docs/", "sub/", "a.txt", "B.txt", "c.txt"}));
  // Row keys are full keys with the prefix, and a folder's has no slash at the end, so they can be
  // passed to rename and delete as they are.
  for (const auto& row : *listed.outcome) {
    EXPECT_EQ(row.key, row.is_folder ? "p/a/" + row.name : "p/a/" + row.name);
    if (!row.is_folder) EXPECT_TRUE(row.modified.has_value()) << row.name;
  }
  EXPECT_EQ(listed.outcome->at(3).size, 3u);
  // The new folder lists empty: its marker is hidden.
  auto docs = run(list_entries(client_, "a/docs"));
  ASSERT_TRUE(docs);
  EXPECT_TRUE(docs->empty());

  auto renamed = answer<ObjectOpDone>(rename_entry_task(client_, reply(), "p/a/c.txt", rename_target("p/a/c.txt", "sub/see.txt"),
                                               "sub/see.txt"));
  EXPECT_FALSE(renamed.failed) << renamed.text;
  EXPECT_EQ(renamed.text, "Renamed to sub/see.txt");

  struct {
    std::string folder, target;
    // Existence depends on the kind: a/sub is there as a folder, so a folder upload meets it,
    // while a file upload of the same name is expected to report no clash.
    bool is_folder, exists;
  } targets[] = {
      {"a", "B.txt", false, true}, {"a", "sub", true, true},    {"a", "sub", false, false},
      {"a", "none", true, false},  {"", "a", true, true},       {"a/sub", "see.txt", false, true},
  };
  for (const auto& t : targets) {
    UploadRequest req{"/x/" + t.target, t.target, t.is_folder};
    auto st = answer<DestinationChecked>(check_destination_task(client_, reply(), t.folder, req));
    ASSERT_TRUE(st.outcome) << st.outcome.error().message();
    EXPECT_EQ(*st.outcome, t.exists) << t.folder << " " << t.target;
    // The request travels back with the answer, so the receiver can go on with the upload it asked
    // about.
    EXPECT_EQ(st.request.local, req.local);
  }

  auto one = answer<ObjectOpDone>(delete_entry_task(client_, reply(), "p/a/B.txt", "B.txt", false, ""));
  EXPECT_EQ(one.text, "Deleted B.txt");
  // a.txt, docs/.keep, sub/deep.txt and sub/see.txt.
  auto folder = answer<ObjectOpDone>(delete_entry_task(client_, reply(), "p/a", "a", true, "a"));
  EXPECT_FALSE(folder.failed) << folder.text;
  EXPECT_EQ(folder.text, "Deleted 4 object(s)");
  EXPECT_TRUE(all_keys().empty());
}

TEST_P(ObjectStoreOps, ConnectionTestAndErrors) {
  EXPECT_TRUE(run(storage_test_connection(client_)));
  auto missing = answer<ObjectOpDone>(rename_entry_task(client_, reply(), "p/none.txt", "p/other.txt", "other.txt"));
  EXPECT_TRUE(missing.failed);
  EXPECT_FALSE(missing.text.empty());
  if (GetParam() == Flavour::S3) {
    Profile gone = peer_.profile;
    gone.bucket = "no-such-bucket";
    auto c = open_storage_now(gone, kS3rverSecret);
    // A bucket that does not exist does not stop the opening; it shows with the first request,
    // which is why the connection test has to send one.
    ASSERT_TRUE(c);
    auto r = run(storage_test_connection(*c));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("NoSuchBucket"), std::string::npos) << r.error().message();
    auto listed = answer<Listed>(list_task(*c, reply(), ""));
    EXPECT_FALSE(listed.outcome);
  }
}

// A rename to the name the file has sends nothing (the stores rename by copy and delete, so
// it would delete the file); one onto another object is refused and keeps both.
TEST_P(ObjectStoreOps, RenameNeverLosesAnObject) {
  put("p/a/x.txt", "ex");
  put("p/a/y.txt", "why");
  // " x.txt " is trimmed to the name the file has, so source and target are both p/a/x.txt, and
  // the task has to report success while leaving the object alone.
  auto same = answer<ObjectOpDone>(rename_entry_task(client_, reply(), "p/a/x.txt", rename_target("p/a/x.txt", " x.txt "), "x.txt"));
  EXPECT_FALSE(same.failed) << same.text;
  EXPECT_EQ(get("p/a/x.txt"), "ex");
  auto onto = answer<ObjectOpDone>(rename_entry_task(client_, reply(), "p/a/x.txt", "p/a/y.txt", "y.txt"));
  // Both contents are read again after the refusal: the check must come before any copy, since a
  // copy would have replaced "why" with "ex".
  EXPECT_TRUE(onto.failed);
  EXPECT_EQ(onto.text, "An item named \u201cy.txt\u201d already exists");
  EXPECT_EQ(get("p/a/x.txt"), "ex");
  EXPECT_EQ(get("p/a/y.txt"), "why");
  const TextLookup german = [](std::string_view key) -> std::string {
    if (key == "s3.rename_exists") return "Ein Element namens \u201e{name}\u201c gibt es schon";
    return std::string(key);
  };
  auto refused = run(rename_file(client_, "p/a/y.txt", "p/a/x.txt", "x.txt", german));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Ein Element namens \u201ex.txt\u201c gibt es schon");
  EXPECT_EQ(all_keys(), (std::vector<std::string>{"p/a/x.txt", "p/a/y.txt"}));
}

// A folder made in a console is an empty object with the folder's key and a "/": the folder's
// listing does not show it as a file, its parent shows the folder, and deleting the folder
// takes it too. (A local folder has no such objects.)
TEST_P(ObjectStoreOps, AFolderPlaceholderIsTheFolder) {
  if (GetParam() == Flavour::Local) GTEST_SKIP() << "a folder holds no object of its own name";
  put("p/a/", "");
  put("p/a/f.txt", "f");
  auto inside = answer<Listed>(list_task(client_, reply(), "a"));
  ASSERT_TRUE(inside.outcome) << inside.outcome.error().message();
  EXPECT_EQ(names(*inside.outcome), std::vector<std::string>{"f.txt"});
  auto parent = answer<Listed>(list_task(client_, reply(), ""));
  ASSERT_TRUE(parent.outcome) << parent.outcome.error().message();
  EXPECT_EQ(names(*parent.outcome), std::vector<std::string>{"a/"});
  for (bool is_folder : {true, false}) {
    auto st = answer<DestinationChecked>(check_destination_task(client_, reply(), "", UploadRequest{"/x/a", "a", is_folder}));
    ASSERT_TRUE(st.outcome) << st.outcome.error().message();
    EXPECT_EQ(*st.outcome, is_folder) << "a folder upload of a is the folder a";
  }
  auto gone = answer<ObjectOpDone>(delete_entry_task(client_, reply(), "p/a", "a", true, "a"));
  EXPECT_FALSE(gone.failed) << gone.text;
  // The two are the placeholder p/a/ and p/a/f.txt; leaving the first would keep an empty folder
  // in the parent's listing.
  EXPECT_EQ(gone.text, "Deleted 2 object(s)");
  EXPECT_TRUE(all_keys().empty());
}

INSTANTIATE_TEST_SUITE_P(Flavours, ObjectStoreOps,
                         ::testing::Values(Flavour::S3, Flavour::Local, Flavour::Azure, Flavour::Gcs),
                         [](const auto& info) {
                           return info.param == Flavour::S3      ? "S3rver"
                                  : info.param == Flavour::Azure ? "Azurite"
                                  : info.param == Flavour::Gcs   ? "GcsServer"
                                                                 : "Local";
                         });

class BucketOps : public PageOps {};

TEST_F(BucketOps, CreateByKind) {
  S3rverPeer peer;
  peer.start();
  auto secret = [](std::string_view) -> Result<std::string> { return std::string(kS3rverSecret); };
  Profile fresh = peer.profile;
  fresh.id = "b-1";
  fresh.bucket = " fresh-bucket ";
  auto made = answer<BucketCreated>(create_bucket_task(fresh, tx_, {}, secret));
  ASSERT_TRUE(made.outcome) << made.outcome.error().message();
  EXPECT_EQ(*made.outcome, "b-1");
  fresh.bucket = "fresh-bucket";
  auto c = open_storage_now(fresh, kS3rverSecret);
  ASSERT_TRUE(c);
  EXPECT_TRUE(run(storage_test_connection(*c)));
  // Made again: the storage says it exists, which is a success.
  EXPECT_TRUE(run(create_bucket(fresh, {}, secret)));

  testsupport::TempDir dir("vorna-bucket");
  struct {
    std::string provider, bucket;
    // For a local mount, creating a bucket means making the folder, missing parents included. The
    // kinds without support are refused with the kind's name in the message. The minio row has no
    // endpoint, so its blank name has to be caught before one is needed.
    std::string error;  // empty: success
  } cases[] = {
      {"local-mount", (dir / "new" / "folder").string(), ""},
      {"azure-blob", "c", "creating a AzureBlob container/bucket isn't supported here"},
      {"google-cloud", "c", "creating a Gcs container/bucket"},
      {"google-drive", "c", "creating a GoogleDrive container/bucket"},
      {"dropbox", "c", "creating a Other container/bucket"},
      {"minio", "  ", "bucket name is empty"},
  };
  for (const auto& k : cases) {
    Profile p;
    p.id = "x";
    p.provider_id = k.provider;
    p.bucket = k.bucket;
    auto r = run(create_bucket(p, {}, secret));
    if (k.error.empty()) {
      EXPECT_TRUE(r) << k.provider;
    } else {
      ASSERT_FALSE(r) << k.provider;
      EXPECT_EQ(r.error().message().rfind(k.error, 0), 0u) << r.error().message();
    }
  }
  EXPECT_TRUE(fs::is_directory(dir / "new" / "folder"));
  auto unreadable = [](std::string_view) -> Result<std::string> { return fail("locked"); };
  // The bucket exists and the server runs, so the unreadable secret is what makes this fail, and
  // its cause is passed on in the message.
  auto r = run(create_bucket(fresh, {}, unreadable));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not read the saved secret: locked");
}

class DriveOps : public PageOps {
 protected:
  gdrive::test::FakeDrive fake_;
  // Builds the client field by field instead of opening a profile, so no environment variables or
  // sign-in are needed; the prefix is therefore given in its normalised form.
  StorageClient drive_client() {
    StorageClient c;
    c.kind = StorageKind::GoogleDrive;
    c.prefix = "p";
    c.drive = fake_.client();
    return c;
  }
};

TEST_F(DriveOps, ListCreateRenameDelete) {
  StorageClient c = drive_client();
  // A folder path that Drive does not have lists as empty, not as an error.
  auto absent = fake_.run(list_entries(c, "nothing/here"));
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_TRUE(absent->empty());

  auto made = fake_.run(create_folder(c, "a/docs", "docs", {}));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, "Created folder docs");
  ASSERT_TRUE(fake_.run(gdrive::drive_upload_bytes(*c.drive, "p/a/x.txt", "ex")));
  auto rows = fake_.run(list_entries(c, "a"));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(names(*rows), (std::vector<std::string>{"docs/", "x.txt"}));
  EXPECT_EQ(rows->at(1).key, "p/a/x.txt");
  EXPECT_EQ(rows->at(1).size, 2u);

  // Unlike the object stores, a file called docs clashes with the folder docs: the kind asked for
  // makes no difference here.
  auto exists = fake_.run(target_exists(c, "a", "docs", false));
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  // In place first, then into a folder Drive has to make.
  ASSERT_TRUE(fake_.run(rename_file(c, "p/a/x.txt", "p/a/y.txt", "y.txt", {})));
  // Counts the PATCH requests that put a file under another parent; a plain change of name is a
  // PATCH without addParents.
  auto moves = [&] {
    size_t n = 0;
    for (auto& e : fake_.log())
      if (e["method"] == "PATCH" && e["query"].get<std::string>().find("addParents=") != std::string::npos) ++n;
    return n;
  };
  // Renaming x.txt to y.txt stayed in p/a, so no parent changed; the rename to sub/z.txt below
  // makes exactly one move.
  EXPECT_EQ(moves(), 0u);
  auto moved = fake_.run(rename_file(c, "p/a/y.txt", "p/a/sub/z.txt", "sub/z.txt", {}));
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moves(), 1u);
  auto sub = fake_.run(list_entries(c, "a/sub"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(names(*sub), std::vector<std::string>{"z.txt"});

  auto gone = fake_.run(delete_file(c, "p/a/none.txt", "none.txt", {}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no such file in Drive: p/a/none.txt");
  auto whole = fake_.run(delete_folder(c, "a", {}));
  ASSERT_TRUE(whole) << whole.error().message();
  // A Drive folder goes as one object with what it holds, so the count is 1 even though docs and
  // sub/z.txt were inside.
  EXPECT_EQ(*whole, "Deleted 1 object(s)");
  auto nothing = fake_.run(delete_folder(c, "a", {}));
  ASSERT_TRUE(nothing) << nothing.error().message();
  // Deleting a folder that is already gone succeeds with a count of 0, while a missing file, as
  // above, is an error.
  EXPECT_EQ(*nothing, "Deleted 0 object(s)");
  StorageClient top = drive_client();
  // With prefix and path both empty, the folder to delete would be the whole Drive.
  top.prefix.clear();
  // Forgets the requests of the earlier deletes, so the count below covers the refused one alone;
  // the refusal has to come before a DELETE is sent.
  fake_.clear_log();
  auto root = fake_.run(delete_folder(top, "", {}));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "refusing to delete the Drive root");
  EXPECT_EQ(fake_.count("DELETE", "/files/"), 0u);
  EXPECT_TRUE(fake_.run(storage_test_connection(c)));
}

// A file named "a/b" beside folder a would get the key of a/b inside it: it is not listed,
// so a delete of that key still reaches the file inside the folder.
TEST_F(DriveOps, NamesWithASlashAreLeftOut) {
  StorageClient c = drive_client();
  // add_file answers with the new id, which serves as parent for the next: folder a is in p, b is
  // in a, and the file named "a/b" sits in p beside a.
  const std::string p = fake_.add_file({{"name", "p"}, {"mimeType", std::string(gdrive::kFolderType)}});
  const std::string a = fake_.add_file({{"name", "a"}, {"parent", p}, {"mimeType", std::string(gdrive::kFolderType)}});
  const std::string real = fake_.add_file({{"name", "b"}, {"parent", a}, {"content", gdrive::test::b64("real")}});
  const std::string impostor = fake_.add_file({{"name", "a/b"}, {"parent", p}, {"content", gdrive::test::b64("other")}});
  auto top = fake_.run(list_entries(c, ""));
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(names(*top), std::vector<std::string>{"a/"});
  auto deleted = fake_.run(delete_file(c, "p/a/b", "b", {}));
  ASSERT_TRUE(deleted) << deleted.error().message();
  // Collects ids rather than names, since both files would answer to the key p/a/b and only the id
  // tells which one went.
  std::set<std::string> left;
  for (const auto& f : fake_.files()) left.insert(f["id"].get<std::string>());
  EXPECT_FALSE(left.count(real)) << "the file inside the folder was not the one deleted";
  EXPECT_TRUE(left.count(impostor));
}

}  // namespace
}  // namespace vorna::storage
