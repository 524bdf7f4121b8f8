/*
 * Checks file operations on open descriptors against real temporary folders: renames that refuse
 * or swap a taken name, temporary files, range copies, mappings and tree removal. The folder cases
 * open a FolderFd on a fresh TempDir, act through it by entry name and then check the outcome by
 * path. The removal tests share LinkedTree, whose outside folder must survive whatever links lead
 * to it. Inside the longer tests order matters, because later checks build on the layout earlier
 * steps left.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vorna/platform/files.hpp"
#include "vorna/platform/fsdir.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::platform {
namespace {
namespace fs = std::filesystem;
using testsupport::TempDir;

using testsupport::read_text;

TEST(FolderFd, NoReplaceAndExchangeRenames) {
  TempDir dir("vorna-fsdir");
  dir.write("a", "first");
  dir.write("b", "second");
  fs::create_directory(dir / "sub");
  dir.write("sub/inner", "x");
  auto d = FolderFd::open(dir.path(), FollowLinks::No).value();
  auto sub = d.open_sub("sub").value();

  // A taken name is refused and both entries stay as they were.
  EXPECT_EQ(d.rename("a", d, "b", Replace::No).error(), Error(ErrorKind::AlreadyExists, "File exists"));
  EXPECT_EQ(read_text(dir / "a"), "first");
  EXPECT_EQ(read_text(dir / "b"), "second");
  // A free one takes the entry, into another folder too.
  ASSERT_TRUE(d.rename("a", sub, "moved", Replace::No));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(read_text(dir / "sub" / "moved"), "first");
  EXPECT_EQ(d.rename("a", d, "c", Replace::No).error().kind, ErrorKind::NotFound);

  // A file and a folder swap places in one step.
  ASSERT_TRUE(d.rename("b", d, "sub", Replace::Exchange));
  // The entries themselves did not change, only their names: sub is now the plain file, and b is
  // the folder with both inner and the file moved in earlier.
  EXPECT_EQ(read_text(dir / "sub"), "second");
  EXPECT_EQ(read_text(dir / "b" / "moved"), "first");
  EXPECT_EQ(read_text(dir / "b" / "inner"), "x");
  // Both names must exist.
  EXPECT_EQ(d.rename("b", d, "absent", Replace::Exchange).error(), Error(ErrorKind::NotFound, "No such file or directory"));
  EXPECT_TRUE(fs::is_directory(dir / "b"));

  // The same by path.
  EXPECT_EQ(rename_path(dir / "sub", dir / "b", Replace::No).error().kind, ErrorKind::AlreadyExists);
  ASSERT_TRUE(rename_path(dir / "sub", dir / "b", Replace::Exchange));
  EXPECT_EQ(read_text(dir / "b"), "second");
  EXPECT_EQ(read_text(dir / "sub" / "inner"), "x");
}

// A temporary name held by anything but this user's own plain file with no other name is left
// as it is, and the file takes a free random name instead.
TEST(FolderFd, TemporaryFileTakesAnotherNameWhenItsOwnIsHeld) {
  enum class Held { Nothing, OwnLeftover, Link, SecondName, Folder, OtherUsersFile };
  std::vector<Held> cases = {Held::Nothing, Held::OwnLeftover, Held::Link, Held::SecondName, Held::Folder};
  if (::geteuid() == 0) cases.push_back(Held::OtherUsersFile);  // giving a file away needs root
  for (Held held : cases) {
    SCOPED_TRACE(static_cast<int>(held));
    TempDir dir("vorna-fsdir");
    dir.write("target", "keep");
    auto d = FolderFd::open(dir.path(), FollowLinks::No).value();
    switch (held) {
      case Held::Nothing: break;
      case Held::OwnLeftover: dir.write("f.tmp", "stale"); break;
      // Here and in the hard link case f.tmp leads to target, so writing through it would
      // overwrite target; the read of target below would show that.
      case Held::Link: fs::create_symlink(dir / "target", dir / "f.tmp"); break;
      case Held::SecondName: fs::create_hard_link(dir / "target", dir / "f.tmp"); break;
      case Held::Folder: fs::create_directory(dir / "f.tmp"); break;
      case Held::OtherUsersFile:
        dir.write("f.tmp", "keep");
        ASSERT_EQ(::chown((dir / "f.tmp").c_str(), 65534, 65534), 0);
        break;
    }
    auto t = d.create_temp("f.tmp", "f.", ".tmp");
    ASSERT_TRUE(t) << t.error().text;
    ASSERT_TRUE(t->file.write_at(0, std::span(reinterpret_cast<const uint8_t*>("new"), 3)));
    EXPECT_TRUE(own_single_file(t->file.info().value()));
    // Reading by the returned name shows that it belongs to the open file. It also shows that no
    // leftover text remains: writing new over the start of stale would read newle.
    EXPECT_EQ(read_text(dir / t->name), "new");
    EXPECT_EQ(read_text(dir / "target"), "keep");
    if (held == Held::Nothing || held == Held::OwnLeftover) {
      EXPECT_EQ(t->name, "f.tmp");
      continue;
    }
    // The random part is six characters long, so the whole name has 2 + 6 + 4 = 12.
    EXPECT_EQ(t->name.size(), std::string("f.XXXXXX.tmp").size()) << t->name;
    EXPECT_TRUE(t->name.starts_with("f.") && t->name.ends_with(".tmp")) << t->name;
    auto st = d.stat("f.tmp").value();
    ASSERT_TRUE(st);
    // The type is that of the entry itself, so a link shows as Symlink and not as the file behind
    // it.
    EXPECT_EQ(st->type, held == Held::Link ? FileType::Symlink : held == Held::Folder ? FileType::Directory : FileType::Regular);
    if (held == Held::OtherUsersFile) EXPECT_EQ(read_text(dir / "f.tmp"), "keep");
  }
}

struct CopyCase {
  const char* name;
  bool from_zero_device;  // the kernel cannot copy from a device: reads and writes do it
  // The same offset applies to source and destination. A case that copies must keep offset + len
  // within the 26 letters, since the expected text is indexed that far; 20 + 10 = 30 is possible
  // only because that case ends in an error.
  uint64_t offset;
  uint64_t len;
  // Size of the buffer handed to copy_range. With 4 bytes, a device copy of 11 takes at least
  // three pieces, such as 4, 4 and 3; with 0 it cannot move anything, hence InvalidInput.
  size_t buf;
  ErrorKind error;  // Other: copies
};

TEST(CopyRange, InTheKernelOrThroughTheBuffer) {
  const std::string source = "abcdefghijklmnopqrstuvwxyz";
  const CopyCase cases[] = {
      {"file to file", false, 3, 10, 4, ErrorKind::Other},
      {"file to file, nothing", false, 5, 0, 4, ErrorKind::Other},
      {"file past its end", false, 20, 10, 4, ErrorKind::UnexpectedEof},
      {"device, in pieces of the buffer", true, 2, 11, 4, ErrorKind::Other},
      {"device, one piece", true, 0, 26, 64, ErrorKind::Other},
      {"no buffer", true, 0, 4, 0, ErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("vorna-fsdir");
    dir.write("from", source);
    dir.write("to", std::string(source.size(), '.'));
    FdFile from = c.from_zero_device ? FdFile(UniqueFd(::open("/dev/zero", O_RDONLY | O_CLOEXEC)))
                                     : FdFile::open_read(dir / "from").value();
    ASSERT_TRUE(from.is_open());
    auto to = FdFile::open_rw(dir / "to").value();
    std::vector<uint8_t> buf(c.buf);
    auto r = copy_range(from, to, c.offset, c.len, buf);
    if (c.error != ErrorKind::Other) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    std::string want(source.size(), '.');
    // For offset 3 and length 10 this sets positions 3 to 12, the letters d to m, and leaves dots
    // around them; from the device those positions become NUL bytes.
    for (uint64_t i = c.offset; i < c.offset + c.len; ++i) want[i] = c.from_zero_device ? '\0' : source[i];
    EXPECT_EQ(read_text(dir / "to"), want);
  }
}

TEST(FileMapping, ReadOnlyAndReadWrite) {
  TempDir dir("vorna-fsdir");
  dir.write("f", "mapped bytes");
  {
    auto f = FdFile::open_read(dir / "f").value();
    // Maps 6 of the 12 bytes; the view has the asked length and is not rounded up to a page.
    auto m = f.map_sequential(6);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(std::string(m->bytes().begin(), m->bytes().end()), "mapped");
    EXPECT_TRUE(m->writable().empty());
    EXPECT_EQ(m->prepare_write(0, 1).error().kind, ErrorKind::PermissionDenied);
    FileMapping moved = std::move(*m);
    EXPECT_TRUE(m->bytes().empty());
    EXPECT_EQ(moved.bytes().size(), 6u);
    EXPECT_EQ(f.map(0, MapAccess::Read).error().kind, ErrorKind::InvalidInput);
  }

  // Written through a read-write mapping of a file grown by holes, read back through the file.
  const uint64_t size = 3 * 4096 + 100;
  auto f = FdFile::open_rw(dir / "f").value();
  ASSERT_TRUE(f.set_len(size));
  {
    auto m = f.map(size, MapAccess::ReadWrite);
    ASSERT_TRUE(m) << m.error().text;
    ASSERT_EQ(m->writable().size(), size);
    const std::string_view text = "across a page boundary";
    // Starts at 8187, so with 4096-byte pages 5 of the 22 bytes fall before the boundary at 8192
    // and 17 after it.
    const size_t at = 2 * 4096 - 5;
    // A store into a mapping cannot return an error, so the range is prepared and checked before
    // the memcpy.
    ASSERT_TRUE(m->prepare_write(at, text.size()));
    std::memcpy(m->writable().data() + at, text.data(), text.size());
    // A range with one byte inside and one past the end is refused, while the empty range exactly
    // at the end is accepted.
    EXPECT_EQ(m->prepare_write(size - 1, 2).error().kind, ErrorKind::InvalidInput);
    ASSERT_TRUE(m->prepare_write(size, 0));
  }
  std::vector<uint8_t> back(22);
  ASSERT_EQ(f.read_at(2 * 4096 - 5, back).value(), back.size());
  EXPECT_EQ(std::string(back.begin(), back.end()), "across a page boundary");
  std::vector<uint8_t> head(6);
  ASSERT_EQ(f.read_at(0, head).value(), head.size());
  EXPECT_EQ(std::string(head.begin(), head.end()), "mapped");
}


// A tree with a file and a folder outside it that links inside point to.
struct LinkedTree {
  // dir has to stay the first member: outside and top are built from it, and members are
  // initialised in declaration order.
  TempDir dir{"vorna-rmtree"};
  fs::path outside = dir / "outside", top = dir / "top";
  LinkedTree() {
    fs::create_directories(outside / "keep");
    write(outside / "precious.txt", "do not delete");
    write(outside / "keep" / "also.txt", "nor this");
    fs::create_directories(top / "run1" / "deep");
    // 5 bytes here and 7 in b.txt make the 12 that the removal has to report.
    write(top / "run1" / "a.txt", "12345");
    write(top / "run1" / "deep" / "b.txt", "1234567");
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  bool outside_intact() const {
    return fs::exists(outside / "precious.txt") && fs::exists(outside / "keep" / "also.txt");
  }
};

TEST(RemoveTree, LinksInsideAreRemovedNotFollowed) {
  LinkedTree t;
  fs::create_directory_symlink(t.outside, t.top / "run1" / "to-folder");
  fs::create_symlink(t.outside / "precious.txt", t.top / "run1" / "deep" / "to-file");
  fs::create_directory_symlink(t.outside, t.top / "at-top");
  auto parent = FolderFd::open(t.dir.path(), FollowLinks::No);
  ASSERT_TRUE(parent);
  auto removed = remove_tree(*parent, "top");
  ASSERT_TRUE(removed) << removed.error().text;
  // symlink_status looks at the entry itself, so a link left in place of top would still count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.top)));
  EXPECT_TRUE(t.outside_intact());
  // Two files and three links; the links' sizes are not counted.
  EXPECT_EQ(removed->files, 5u);
  EXPECT_EQ(removed->bytes, 12u);
}

TEST(RemoveTree, AFolderSwappedForALinkMidwayIsNotFollowed) {
  // Between looking at "deep" and opening it, "deep" becomes a link to the outside folder: a
  // removal that descends by path empties the outside folder; this one removes the link.
  for (const char* swapped : {"run1", "run1/deep"}) {
    SCOPED_TRACE(swapped);
    LinkedTree t;
    auto parent = FolderFd::open(t.dir.path(), FollowLinks::No);
    ASSERT_TRUE(parent);
    bool done = false;
    // remove_tree calls this with a path relative to top before it opens the entry. done keeps the
    // swap to a single one, even if the same path is reported again.
    auto removed = remove_tree(*parent, "top", [&](std::string_view rel) {
      if (rel != swapped || done) return;
      done = true;
      fs::rename(t.top / rel, t.dir / "moved-away");
      fs::create_directory_symlink(t.outside, t.top / rel);
    });
    // Stops here if no reported path matched, as the checks below mean nothing without a swap.
    ASSERT_TRUE(done);
    ASSERT_TRUE(removed) << removed.error().text;
    EXPECT_TRUE(t.outside_intact());
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.top)));
    EXPECT_TRUE(fs::exists(t.dir / "moved-away"));  // moved out before it was opened: not ours any more
  }
}

TEST(RemoveTree, AFileOrALinkAtTheTopIsRemovedAsItself) {
  LinkedTree t;
  fs::create_directory_symlink(t.outside, t.dir / "link");
  auto parent = FolderFd::open(t.dir.path(), FollowLinks::No);
  ASSERT_TRUE(parent);
  auto removed = remove_tree(*parent, "link");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->files, 1u);
  EXPECT_TRUE(t.outside_intact());
  // The name is free by now, so removing it again reports NotFound and not an empty success.
  auto missing = remove_tree(*parent, "link");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace vorna::platform
