// Catalog records: exact JSON, round trips, malformed input, paging and the receiver limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <vorna/core/proto.hpp>
#include <vorna/core/servercaps.hpp>

using namespace vorna;
using namespace vorna::core;

namespace {

const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Hash32 seq_hash() {
  Hash32 h;
  for (size_t i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(i);
  return h;
}

FileManifest full_manifest() {
  FileManifest m;
  m.name = "report.pdf";
  m.size = 5242881;
  m.chunk_size = 4194304;
  m.chunk_count = 2;
  m.root_hash = seq_hash();
  m.pending = true;
  m.hash_eta_ms = 1500;
  m.rel_path = "docs/report.pdf";
  return m;
}

FileManifest plain_manifest(std::string name = "a.txt", int64_t size = 3) {
  FileManifest m;
  m.name = std::move(name);
  m.size = size;
  m.chunk_size = 65536;
  m.chunk_count = size == 0 ? 0 : (size + 65535) / 65536;
  m.root_hash = seq_hash();
  return m;
}

const std::string kPlainJson =
    R"({"name":"a.txt","size":3,"chunkSize":65536,"chunkCount":1,"rootHash":")" + kHex + R"("})";

// " at line 1 column N" for the first occurrence of marker in doc.
std::string at(const std::string& doc, const std::string& marker) {
  auto p = doc.find(marker);
  EXPECT_NE(p, std::string::npos) << marker;
  return " at line 1 column " + std::to_string(p + 1);
}

TEST(CatalogRecords, FileManifestExactJson) {
  EXPECT_EQ(file_manifest_to_json(full_manifest()),
            R"({"name":"report.pdf","size":5242881,"chunkSize":4194304,"chunkCount":2,"rootHash":")" + kHex +
                R"(","pending":true,"hashEtaMs":1500,"relPath":"docs/report.pdf"})");
  EXPECT_EQ(file_manifest_to_json(plain_manifest()), kPlainJson);
  for (auto& m : {full_manifest(), plain_manifest()}) {
    auto back = parse_file_manifest(file_manifest_to_json(m));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, m);
  }
  // Without the optional keys: a hashed file shared on its own.
  auto m = parse_file_manifest(kPlainJson);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->pending);
  EXPECT_EQ(m->hash_eta_ms, 0);
  EXPECT_EQ(m->rel_path, "");
}

Catalog full_catalog() {
  Catalog c;
  c.transfer_id = "t-1";
  c.files = {plain_manifest()};
  c.features = {"redial", "skip"};
  c.empty_dirs = {"docs/empty"};
  c.web_seeds = {"https://seed.example/f"};
  c.mtimes = {1700000000000};
  c.left_out = {{"a.lock", "locked"}, {"b", ""}};
  c.left_out_more = 3;
  c.more = true;
  c.total_files = 5000;
  return c;
}

CatalogDelta full_delta() {
  CatalogDelta d;
  d.seq = 7;
  CatalogOp op;
  op.at = 0;
  op.remove = 2;
  op.files = {plain_manifest()};
  op.mtimes = {0};
  op.web_seeds = {"u"};
  d.ops = {op, CatalogOp{5, 0, {}, {}, {}}};
  d.total = 9;
  d.dirs_reset = true;
  d.empty_dirs = {"x/y"};
  return d;
}

TEST(CatalogRecords, ExactJsonAndRoundTrip) {
  std::string cat = catalog_to_json(full_catalog());
  EXPECT_EQ(cat, R"({"transferId":"t-1","files":[)" + kPlainJson +
                     R"(],"features":["redial","skip"],"emptyDirs":["docs/empty"],"webSeeds":["https://seed.example/f"],)"
                     R"("mtimes":[1700000000000],"leftOut":[{"name":"a.lock","reason":"locked"},{"name":"b"}],)"
                     R"("leftOutMore":3,"more":true,"totalFiles":5000})");
  auto c = parse_catalog(cat);
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(*c, full_catalog());

  Catalog empty;
  empty.transfer_id = "t";
  EXPECT_EQ(catalog_to_json(empty), R"({"transferId":"t","files":[]})");
  EXPECT_EQ(*parse_catalog(catalog_to_json(empty)), empty);

  std::string delta = catalog_delta_to_json(full_delta());
  EXPECT_EQ(delta, R"({"seq":7,"ops":[{"at":0,"remove":2,"files":[)" + kPlainJson +
                       R"(],"mtimes":[0],"webSeeds":["u"]},{"at":5}],"total":9,"dirsReset":true,"emptyDirs":["x/y"]})");
  auto d = parse_catalog_delta(delta);
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(*d, full_delta());
  EXPECT_EQ(catalog_delta_to_json(CatalogDelta{1, {}, 0, false, {}}), R"({"seq":1,"ops":[],"total":0})");

  EXPECT_EQ(catalog_more_to_json(CatalogMore{true}), R"({"packed":true})");
  EXPECT_EQ(catalog_more_to_json(CatalogMore{false}), "{}");
  for (bool p : {false, true}) EXPECT_EQ(parse_catalog_more(catalog_more_to_json(CatalogMore{p}))->packed, p);
}

TEST(CatalogRecords, DefaultsOfAbsentKeys) {
  auto m1 = parse_catalog_more("{}");
  auto m2 = parse_catalog_more(R"({"packed":false})");
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(*m1, *m2);

  auto d = parse_catalog_delta(R"({"seq":1,"total":2})");
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_TRUE(d->ops.empty());
  EXPECT_FALSE(d->dirs_reset);

  auto op = parse_catalog_delta(R"({"seq":1,"ops":[{"at":4}],"total":2})");
  ASSERT_TRUE(op) << op.error().text;
  EXPECT_EQ(op->ops.at(0), (CatalogOp{4, 0, {}, {}, {}}));
}

TEST(CatalogRecords, MalformedTable) {
  using Parse = std::function<std::string(const std::string&)>;
  auto err = [](auto r) { return r ? std::string("accepted") : r.error().text; };
  Parse catalog = [&](const std::string& s) { return err(parse_catalog(s)); };
  Parse delta = [&](const std::string& s) { return err(parse_catalog_delta(s)); };
  Parse more = [&](const std::string& s) { return err(parse_catalog_more(s)); };
  auto with_file = [](const std::string& manifest_json) {
    return R"({"transferId":"t","files":[)" + manifest_json + "]}";
  };
  std::string upper = kPlainJson;
  upper.replace(upper.find("0a0b"), 4, "0A0B");
  std::string short_hash = kPlainJson;
  short_hash.replace(short_hash.find("1e1f"), 4, "1e");

  struct Case {
    Parse parse;
    std::string doc, marker, text;
  } cases[] = {
      {catalog, R"({"files":[]})", "}", "missing field `transferId`"},
      {catalog, R"({"transferId":"t"})", "}", "missing field `files`"},
      {catalog, R"({"transferId":"t","files":[],"files":[]})", R"("files":[]})", "duplicate field `files`"},
      {catalog, R"({"transferId":"t","files":[]} x)", "x", "trailing characters"},
      {catalog, R"({"transferId":7,"files":[]})", "7", "invalid type: number, expected a string"},
      {catalog, R"({"transferId":"t","files":{}})", "{}", "invalid type: object, expected an array"},
      {catalog, R"({"transferId":"t","files":[],"features":null})", "null", "invalid type: null, expected an array"},
      {catalog, R"({"transferId":"t","files":[],"mtimes":[1,"2"]})", R"("2")",
       "invalid type: string, expected a signed 64-bit integer"},
      {catalog, R"({"transferId":"t","files":[],"leftOutMore":-1})", "-1",
       "invalid value: negative number, expected an unsigned 64-bit integer"},
      {catalog, R"({"transferId":"t","files":[],"totalFiles":1.5})", "1.5",
       "invalid value: number with a fraction, expected an unsigned 64-bit integer"},
      {catalog, R"({"transferId":"t","files":[],"totalFiles":18446744073709551616})", "18446744073709551616",
       "invalid value: number out of range, expected an unsigned 64-bit integer"},
      {catalog, R"({"transferId":"t","files":[],"more":1})", "1}", "invalid type: number, expected a boolean"},
      {catalog, R"({"transferId":"t","files":[],"leftOut":[{"reason":"x"}]})", "}]", "missing field `name`"},
      {catalog, with_file(upper), R"("000102)", "invalid hash: want 64 lowercase hex chars"},
      {catalog, with_file(short_hash), R"("000102)", "invalid hash: want 64 lowercase hex chars"},
      {catalog, with_file(R"({"name":"a","size":0,"chunkSize":65536,"chunkCount":0})"), "}]", "missing field `rootHash`"},
      {catalog, with_file(R"({"name":"a","size":1e3})"), "1e3", "invalid value: number with an exponent, expected a signed 64-bit integer"},
      {catalog, with_file(R"({"name":"a","size":9223372036854775808})"), "9223372036854775808",
       "invalid value: number out of range, expected a signed 64-bit integer"},
      {catalog, with_file(R"({"name":"a","pending":null})"), "null", "invalid type: null, expected a boolean"},
      {catalog, with_file(R"({"name":"a","name":"b"})"), R"("name":"b")", "duplicate field `name`"},
      {delta, R"({"seq":1,"ops":[]})", "}", "missing field `total`"},
      {delta, R"({"seq":1,"ops":[{}],"total":1})", "}]", "missing field `at`"},
      {delta, R"({"seq":1,"ops":[{"at":-2}],"total":1})", "-2", "invalid value: negative number, expected an unsigned 64-bit integer"},
      {delta, R"({"seq":1,"total":1,"dirsReset":"yes"})", R"("yes")", "invalid type: string, expected a boolean"},
      {more, R"({"packed":"yes"})", R"("yes")", "invalid type: string, expected a boolean"},
      {more, R"({"packed":true,"packed":true})", R"("packed":true})", "duplicate field `packed`"},
      {more, "", "", "unexpected end of input"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string where = c.doc.empty() ? " at line 1 column 1" : at(c.doc, c.marker);
    if (c.marker == "}" || c.marker == "}]") {
      // The closing brace of the object that misses the key.
      size_t p = c.marker == "}" ? c.doc.rfind('}') : c.doc.find("}]");
      where = " at line 1 column " + std::to_string(p + 1);
    }
    EXPECT_EQ(c.parse(c.doc), c.text + where);
  }
}

TEST(CatalogRecords, UnknownKeysSkipped) {
  auto c = parse_catalog(R"({"future":{"x":[1,2.5e3,null]},"transferId":"t","files":[{"name":"a.txt","extra":true,)"
                         R"("size":3,"chunkSize":65536,"chunkCount":1,"rootHash":")" + kHex + R"("}]})");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(c->files.at(0), plain_manifest());
}

CatalogOffer offer(size_t files, size_t dirs) {
  CatalogOffer o;
  o.transfer_id = "tid";
  o.features = {"redial", "st-invite", "skip", "runs", "catd"};
  for (size_t i = 0; i < files; ++i) o.files.push_back(plain_manifest("f" + std::to_string(i)));
  for (size_t i = 0; i < dirs; ++i) o.empty_dirs.push_back("d" + std::to_string(i));
  return o;
}

TEST(CatalogPaging, PagesTable) {
  struct Case {
    size_t files, dirs;
    std::vector<std::pair<size_t, size_t>> pages;  // files and folders of each page
    uint64_t total;                                // "totalFiles" on every page
  } cases[] = {
      {0, 0, {{0, 0}}, 0},
      {1, 0, {{1, 0}}, 0},
      {4096, 0, {{4096, 0}}, 0},
      {4097, 0, {{4096, 0}, {1, 0}}, 4097},
      {10, 5000, {{10, 4096}, {0, 904}}, 10},
      {8192, 4096, {{4096, 4096}, {4096, 0}}, 8192},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + " files, " + std::to_string(c.dirs) + " dirs");
    auto o = offer(c.files, c.dirs);
    size_t n = catalog_page_count(c.files, c.dirs);
    ASSERT_EQ(n, c.pages.size());
    size_t first_file = 0;
    for (size_t p = 0; p < n; ++p) {
      Catalog page = catalog_page(o, p);
      EXPECT_EQ(page.transfer_id, "tid");
      EXPECT_EQ(page.features, o.features);
      EXPECT_EQ(page.files.size(), c.pages[p].first);
      EXPECT_EQ(page.empty_dirs.size(), c.pages[p].second);
      if (!page.files.empty()) {
        EXPECT_EQ(page.files.front().name, "f" + std::to_string(first_file));
      }
      first_file += page.files.size();
      EXPECT_EQ(page.more, p + 1 < n);
      EXPECT_EQ(page.total_files, c.total);
      std::string j = catalog_to_json(page);
      EXPECT_EQ(j.find("\"more\"") != std::string::npos, p + 1 < n);
      EXPECT_EQ(j.find("\"totalFiles\"") != std::string::npos, c.total != 0);
    }
  }
  EXPECT_EQ(catalog_to_json(catalog_page(offer(0, 0), 0)),
            R"({"transferId":"tid","files":[],"features":["redial","st-invite","skip","runs","catd"]})");
}

TEST(CatalogPaging, TimesAndSeedsFollowTheFiles) {
  auto o = offer(4097, 0);
  o.mtimes.assign(4097, 0);
  o.mtimes[4096] = 99;
  for (size_t i = 0; i < 4097; ++i) o.web_seeds.push_back("https://m/" + std::to_string(i));
  Catalog p0 = catalog_page(o, 0), p1 = catalog_page(o, 1);
  EXPECT_TRUE(p0.mtimes.empty());  // all zero on this page
  EXPECT_EQ(p1.mtimes, std::vector<int64_t>{99});
  EXPECT_EQ(p0.web_seeds.size(), 4096u);
  EXPECT_EQ(p1.web_seeds, std::vector<std::string>{"https://m/4096"});
  // One non-zero time carries the whole slice, zeros included.
  o.mtimes[5] = 1;
  EXPECT_EQ(catalog_page(o, 0).mtimes.size(), 4096u);
  EXPECT_EQ(catalog_page(o, 0).mtimes[0], 0);
}

TEST(CatalogIntakeLimits, PageChecks) {
  auto refused = [](const Catalog& page) {
    CatalogIntake in;
    auto r = in.add_page(page, 100);
    return r ? r->code + "/" + r->message : std::string("ok");
  };
  Catalog ok = catalog_page(offer(4096, 4096), 0);
  EXPECT_EQ(refused(ok), "ok");
  Catalog many = ok;
  many.files.push_back(plain_manifest("extra"));
  EXPECT_EQ(refused(many), "bad_catalog/catalog rejected");
  Catalog many_dirs = ok;
  many_dirs.empty_dirs.push_back("extra");
  EXPECT_EQ(refused(many_dirs), "bad_catalog/catalog rejected");
  Catalog bad_file = ok;
  bad_file.files[7].chunk_count = 5;
  EXPECT_EQ(refused(bad_file), "bad_catalog/catalog rejected");
  Catalog bad_dir = ok;
  bad_dir.empty_dirs[3] = "a/../b";
  EXPECT_EQ(refused(bad_dir), "bad_catalog/catalog rejected");
}

TEST(CatalogIntakeLimits, Totals) {
  Catalog full = catalog_page(offer(4096, 0), 0);
  CatalogIntake files;
  // 244 full pages hold 999,424 files; the 245th passes 1,000,000.
  for (int p = 0; p < 244; ++p) ASSERT_FALSE(files.add_page(full, 10)) << p;
  auto r = files.add_page(full, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, proto_error("bad_catalog", "catalog too large"));

  Catalog dirs = catalog_page(offer(0, 4096), 0);
  CatalogIntake d;
  for (int p = 0; p < 244; ++p) ASSERT_FALSE(d.add_page(dirs, 10)) << p;
  EXPECT_TRUE(d.add_page(dirs, 10));

  Catalog small = catalog_page(offer(1, 0), 0);
  CatalogIntake bytes;
  EXPECT_FALSE(bytes.add_page(small, 536870912 - 1));
  EXPECT_FALSE(bytes.add_page(small, 1));  // exactly 512 MiB
  auto over = bytes.add_page(small, 1);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->message, "catalog too large");
}

TEST(CatalogIntakeLimits, DeltaTable) {
  auto files = [](size_t n) {
    std::vector<FileManifest> v;
    for (size_t i = 0; i < n; ++i) v.push_back(plain_manifest("g" + std::to_string(i)));
    return v;
  };
  auto delta = [](std::vector<CatalogOp> ops, std::vector<std::string> dirs) {
    return CatalogDelta{1, std::move(ops), 0, false, std::move(dirs)};
  };
  std::vector<std::string> dirs4096(4096, "d");
  FileManifest bad = plain_manifest("x/y");
  struct Case {
    CatalogDelta d;
    bool ok;
  } cases[] = {
      {delta({}, {}), true},
      {delta({CatalogOp{0, 3, files(4096), {}, {}}}, dirs4096), true},
      {delta({CatalogOp{0, 0, files(4097), {}, {}}}, {}), false},
      {delta({CatalogOp{0, 0, files(2048), {}, {}}, CatalogOp{9, 0, files(2048), {}, {}}}, {}), true},
      {delta({CatalogOp{0, 0, files(2048), {}, {}}, CatalogOp{9, 0, files(2049), {}, {}}}, {}), false},
      {delta({CatalogOp{0, 0, {bad}, {}, {}}}, {}), false},
      {delta({}, std::vector<std::string>(4097, "d")), false},
      {delta({}, {"ok", "not//ok"}), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(catalog_delta_acceptable(cases[i].d), cases[i].ok) << i;
}

TEST(CatalogRecords, MoreRequestFollowsPackedMode) {
  set_server_disabled_caps({});
  unsetenv("VORNA_PACKED");
  EXPECT_EQ(catalog_more_to_json(catalog_more_request()), R"({"packed":true})");
  setenv("VORNA_PACKED", " 0\n", 1);
  EXPECT_EQ(catalog_more_to_json(catalog_more_request()), "{}");
  setenv("VORNA_PACKED", "00", 1);
  EXPECT_EQ(catalog_more_to_json(catalog_more_request()), R"({"packed":true})");
  unsetenv("VORNA_PACKED");
  set_server_disabled_caps({"zctl"});
  EXPECT_EQ(catalog_more_to_json(catalog_more_request()), "{}");
  set_server_disabled_caps({});
}

}  // namespace
