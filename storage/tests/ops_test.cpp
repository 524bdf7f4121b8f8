// The storages page's operations on a local folder, s3rver and the fake Drive: key rules,
// listings, folders, deletes, renames, targets, buckets and the connection test, each ending
// in one result on the page's channel.
#include <gtest/gtest.h>

#include <fstream>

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
  EXPECT_EQ(rename_target("p/a/x.txt", " y.txt "), "p/a/y.txt");
  EXPECT_EQ(rename_target("p/a/x.txt", "sub/y.txt"), "p/a/sub/y.txt");
  EXPECT_EQ(rename_target("x.txt", "y.txt"), "y.txt");
}

TEST(StorageKeys, NoticesAndTimes) {
  EXPECT_EQ(notice({}, "s3.deleted_n", {{"n", "4"}}), "Deleted 4 object(s)");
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
    run(std::move(task));
    auto got = rx_.try_recv();
    EXPECT_TRUE(got.has_value());
    EXPECT_FALSE(rx_.try_recv().has_value()) << "more than one result";
    if (!got || !std::holds_alternative<V>(*got)) throw std::runtime_error("no result of the expected kind");
    return std::get<V>(*got);
  }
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

class ObjectStoreOps : public PageOps, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Profile p;
    if (GetParam()) {
      peer_.start();
      p = peer_.profile;
    } else {
      p.provider_id = "local-mount";
      p.bucket = (dir_ / "nas").string();
    }
    p.prefix = " /p/ ";
    auto c = open_storage_now(p, kS3rverSecret);
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
  }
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
  testsupport::TempDir dir_{"vorna-ops"};
  StorageClient client_;
};

TEST_P(ObjectStoreOps, ListCreateRenameExistsDelete) {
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
  if (GetParam()) {
    Profile gone = peer_.profile;
    gone.bucket = "no-such-bucket";
    auto c = open_storage_now(gone, kS3rverSecret);
    ASSERT_TRUE(c);
    auto r = run(storage_test_connection(*c));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("NoSuchBucket"), std::string::npos) << r.error().message();
    auto listed = answer<Listed>(list_task(*c, reply(), ""));
    EXPECT_FALSE(listed.outcome);
  }
}

INSTANTIATE_TEST_SUITE_P(Flavours, ObjectStoreOps, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "S3" : "Local"; });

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
  auto r = run(create_bucket(fresh, {}, unreadable));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not read the saved secret: locked");
}

class DriveOps : public PageOps {
 protected:
  gdrive::test::FakeDrive fake_;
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

  auto exists = fake_.run(target_exists(c, "a", "docs", false));
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  // In place first, then into a folder Drive has to make.
  ASSERT_TRUE(fake_.run(rename_file(c, "p/a/x.txt", "p/a/y.txt", "y.txt", {})));
  auto moves = [&] {
    size_t n = 0;
    for (auto& e : fake_.log())
      if (e["method"] == "PATCH" && e["query"].get<std::string>().find("addParents=") != std::string::npos) ++n;
    return n;
  };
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
  EXPECT_EQ(*whole, "Deleted 1 object(s)");
  auto nothing = fake_.run(delete_folder(c, "a", {}));
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_EQ(*nothing, "Deleted 0 object(s)");
  StorageClient top = drive_client();
  top.prefix.clear();
  fake_.clear_log();
  auto root = fake_.run(delete_folder(top, "", {}));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "refusing to delete the Drive root");
  EXPECT_EQ(fake_.count("DELETE", "/files/"), 0u);
  EXPECT_TRUE(fake_.run(storage_test_connection(c)));
}

}  // namespace
}  // namespace vorna::storage
