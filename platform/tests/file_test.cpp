/*
 * Exercises the file layer against a real file system, from opening and creating single files to
 * locks, folder-relative operations and replacing whole files. Tests that touch the disk work in a
 * temporary folder of their own, prepared and checked through plain streams and std::filesystem so
 * that the code under test is not its own witness. Many failures are compared by kind together
 * with the system's message, which ties the expectations to those texts. Several tests run a table
 * of cases, with SCOPED_TRACE naming the one that failed. The retry test needs no disk at all: it
 * feeds in scripted results and records the pauses instead of sleeping.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "retry.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::platform {
namespace {
namespace fs = std::filesystem;
using testsupport::TempDir;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next line can rely on its content. Existing content is replaced.
void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A missing file looks the same as an empty one, so tests that care about absence ask fs::exists.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A folder with one of each kind of entry.
struct Tree {
  TempDir dir{"vorna-file"};
  Tree() {
    put(dir / "plain", "hello");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "plain", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // The link's target is its own name, so following it can never end and the system gives up
    // with a loop error.
    fs::create_symlink("loop", dir / "loop");
    // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
    // constructor does not allow.
    EXPECT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  }
};

struct OpenCase {
  const char* name;
  const char* entry;
  ErrorKind kind;  // Other with an empty text: opens
  const char* text;
};

// The dangling link is reported as a loop and not as missing, which shows that the link itself is
// refused before its target matters. The pipe must be turned down without waiting for a writer; a
// blocking open would hang the test.
TEST(File, OpenRegularRefusesLinksAndOtherKinds) {
  Tree t;
  const OpenCase cases[] = {
      {"regular file", "plain", ErrorKind::Other, ""},
      {"link to a file", "link", ErrorKind::FilesystemLoop, "Too many levels of symbolic links"},
      {"dangling link", "dangling", ErrorKind::FilesystemLoop, "Too many levels of symbolic links"},
      {"folder", "folder", ErrorKind::Other, "Is a directory"},
      {"pipe without a writer", "pipe", ErrorKind::InvalidInput, "not a regular file"},
      {"missing", "absent", ErrorKind::NotFound, "No such file or directory"},
      {"below a file", "plain/x", ErrorKind::Other, "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = File::open_regular(t.dir / c.entry);
    // The text decides whether a case should open, since the folder case also has kind Other but
    // does carry a message.
    if (*c.text == '\0') {
      ASSERT_TRUE(f) << f.error().text;
      // Five bytes is the "hello" that Tree wrote.
      EXPECT_EQ(f->size().value(), 5u);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error(), Error(c.kind, c.text));
    }
  }
}

TEST(File, OpenReadFollowsLinksOnlyWhenAsked) {
  Tree t;
  auto followed = File::open_read(t.dir / "link", FollowLinks::Yes);
  ASSERT_TRUE(followed) << followed.error().text;
  EXPECT_TRUE(followed->info().value().is_regular());
  auto refused = File::open_read(t.dir / "link", FollowLinks::No);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::FilesystemLoop);

  // A pipe opens at once, and reading it without a writer ends at once.
  auto pipe = File::open_read(t.dir / "pipe", FollowLinks::No);
  // Unlike open_regular, this call accepts kinds other than regular files and leaves it to the
  // caller to look at the type.
  ASSERT_TRUE(pipe) << pipe.error().text;
  EXPECT_EQ(pipe->info().value().type, FileType::Other);
  uint8_t b[4];
  EXPECT_EQ(pipe->read(b).value(), 0u);
}

// The bytes pass through a string_view made from a C string, so a step cannot contain a zero byte.
struct WriteStep {
  uint64_t offset;
  const char* bytes;
};
// The wanted text is a std::string because it may contain zero bytes, which a C string would cut
// short.
struct ReadProbe {
  uint64_t offset;
  size_t len;
  std::string want;  // fewer bytes than len: the file ended
};
struct PositionalCase {
  const char* name;
  std::vector<WriteStep> writes;
  uint64_t size;
  std::vector<ReadProbe> reads;
};

TEST(File, PositionalReadsAndWrites) {
  using namespace std::string_literals;
  // Writing "ab" at 0 and "z" at 5 gives six bytes with zeros at 2 to 4; the s suffix keeps those
  // zeros in the expected text. A read at or past the end succeeds with no bytes, and an empty
  // write at offset 7 leaves the size at 0.
  const PositionalCase cases[] = {
      {"in order", {{0, "abc"}, {3, "def"}}, 6, {{0, 6, "abcdef"}, {2, 2, "cd"}, {4, 10, "ef"}}},
      {"out of order", {{3, "def"}, {0, "abc"}}, 6, {{0, 6, "abcdef"}}},
      {"overwrite inside", {{0, "abcdef"}, {2, "XY"}}, 6, {{0, 6, "abXYef"}}},
      {"past the end leaves zeros", {{0, "ab"}, {5, "z"}}, 6, {{0, 6, "ab\0\0\0z"s}, {2, 3, "\0\0\0"s}}},
      {"reads at and past the end", {{0, "ab"}}, 2, {{2, 4, ""}, {100, 4, ""}, {1, 4, "b"}}},
      {"empty write", {{7, ""}}, 0, {{0, 1, ""}}},
  };
  TempDir dir("vorna-file");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the file name, so names must be unique and free of slashes.
    const fs::path p = dir / c.name;
    // Reading back needs the readable option, as a created file is otherwise open for writing
    // alone.
    auto f = File::create(p, {.truncate = true, .readable = true});
    ASSERT_TRUE(f) << f.error().text;
    for (const auto& w : c.writes) ASSERT_TRUE(f->write_at(w.offset, bytes_of(w.bytes)));
    EXPECT_EQ(f->size().value(), c.size);
    for (const auto& r : c.reads) {
      // The filler is neither zero nor any expected byte, so zeros found in a gap must have come
      // from the read.
      std::vector<uint8_t> buf(r.len, 0xEE);
      auto n = f->read_at(r.offset, buf);
      ASSERT_TRUE(n) << n.error().text;
      // Just the first *n bytes are compared, which checks the count and the content together: {4,
      // 10, "ef"} asks for ten bytes and must get two.
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), r.want) << "at " << r.offset;
    }
  }
}

TEST(File, SizeTruncateTimesAndMapping) {
  TempDir dir("vorna-file");
  auto f = File::create(dir / "f", {.readable = true});
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write(bytes_of("0123456789")));
  ASSERT_TRUE(f->truncate(4));
  EXPECT_EQ(f->size().value(), 4u);
  // Growing again after the cut must give zeros, not the old "4567".
  ASSERT_TRUE(f->truncate(8));
  uint8_t buf[8];
  ASSERT_EQ(f->read_at(0, buf).value(), 8u);
  EXPECT_EQ(std::string(buf, buf + 8), std::string("0123\0\0\0\0", 8));

  // The fine part of the time is not zero and must come back exactly, through the handle and
  // through the path, so the file system has to store it.
  const FileTime when{1'600'000'000, 123'456'789};
  ASSERT_TRUE(f->set_times(when, when));
  EXPECT_EQ(f->info().value().modified, when);
  EXPECT_EQ(file_info(dir / "f", FollowLinks::Yes).value().modified, when);
  ASSERT_TRUE(f->sync());
  ASSERT_TRUE(f->datasync());

  // The file is eight bytes long at this point, and the mapping covers just the four asked for.
  auto m = f->map_sequential(4);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(std::string(m->bytes().begin(), m->bytes().end()), "0123");
  ASSERT_TRUE(f->close());
  EXPECT_FALSE(f->is_open());
}

TEST(File, CreateOptions) {
  TempDir dir("vorna-file");
  put(dir / "old", "previous");
  fs::create_symlink(dir / "old", dir / "link");

  // Without truncate the old bytes past the write stay; with it they go.
  ASSERT_TRUE(File::create(dir / "old", {}).value().write(bytes_of("NEW")));
  // "previous" loses its first three letters to "NEW" and keeps "vious".
  EXPECT_EQ(contents(dir / "old"), "NEWvious");
  ASSERT_TRUE(File::create(dir / "old", {.truncate = true}).value().write(bytes_of("NEW")));
  EXPECT_EQ(contents(dir / "old"), "NEW");

  auto excl = File::create(dir / "old", {.exclusive = true});
  ASSERT_FALSE(excl);
  EXPECT_EQ(excl.error(), Error(ErrorKind::AlreadyExists, "File exists"));

  // Links are refused by default. The truncate option must not reach the target either, which is
  // why the content of "old" is checked again afterwards.
  auto through = File::create(dir / "link", {.truncate = true});
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), Error(ErrorKind::FilesystemLoop, "Too many levels of symbolic links"));
  EXPECT_EQ(contents(dir / "old"), "NEW");
  ASSERT_TRUE(File::create(dir / "link", {.follow = FollowLinks::Yes}));

  // A file opened only for writing cannot be read back.
  auto wo = File::create(dir / "wo", {.mode = 0640});
  ASSERT_TRUE(wo);
  uint8_t b[1];
  EXPECT_FALSE(wo->read_at(0, b));
  // The mask can be read only by setting it, so it is set to zero and put straight back. The mode
  // asked for is then cut by it: 0640 stays 0640 under 022 and becomes 0600 under 077.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(dir / "wo").permissions() & fs::perms::all, fs::perms(0640 & ~mask));

  auto a = File::create_unique(dir / "tmp.");
  auto b2 = File::create_unique(dir / "tmp.");
  ASSERT_TRUE(a && b2);
  // The same prefix twice must give two files, since each call picks its own name and creates the
  // file.
  EXPECT_NE(a->path, b2->path);
  EXPECT_EQ(a->path.filename().string().rfind("tmp.", 0), 0u);
  // Four characters of "tmp." and six chosen ones make ten.
  EXPECT_EQ(a->path.filename().string().size(), 10u);
  EXPECT_EQ(fs::status(a->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // With a suffix, the six chosen characters sit between the two fixed parts: 9 + 6 + 6 = 21
  // characters.
  auto s1 = File::create_unique(dir / "gui.json.", ".vrtmp");
  auto s2 = File::create_unique(dir / "gui.json.", ".vrtmp");
  ASSERT_TRUE(s1 && s2);
  EXPECT_NE(s1->path, s2->path);
  const std::string n = s1->path.filename().string();
  EXPECT_EQ(n.size(), std::string("gui.json.XXXXXX.vrtmp").size()) << n;
  EXPECT_EQ(n.rfind("gui.json.", 0), 0u) << n;
  EXPECT_TRUE(n.ends_with(".vrtmp")) << n;
  EXPECT_EQ(fs::status(s1->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Unbuffered files take aligned blocks only, which shows the page cache is bypassed; what goes in
// comes back through a second unbuffered handle.
TEST(File, UnbufferedAlignedBlocks) {
  TempDir dir("vorna-direct", fs::current_path());  // a real disk: tmpfs may refuse unbuffered files
  constexpr size_t kBlock = 4096;
  // One allocation holds two blocks: the first is the data written, the second receives the data
  // read. Unbuffered transfers need aligned memory as well as aligned offsets and lengths.
  auto* raw = static_cast<uint8_t*>(std::aligned_alloc(kBlock, 2 * kBlock));
  ASSERT_NE(raw, nullptr);
  // Frees the memory on each way out, including the early return of a failed ASSERT, and after the
  // file handles declared below it are gone.
  std::unique_ptr<uint8_t, decltype(&std::free)> hold(raw, std::free);
  std::span<uint8_t> block(raw, kBlock);
  std::fill(block.begin(), block.end(), uint8_t{0x5a});

  auto w = File::create(dir / "d", {.truncate = true, .unbuffered = true, .write_through = true});
  ASSERT_TRUE(w) << w.error().text;
  ASSERT_TRUE(w->write_at(kBlock, block));
  // Offset 1 and length 100 both break the alignment. Through the page cache this write would
  // succeed, so the refusal proves that the unbuffered option took effect.
  auto odd = w->write_at(1, block.subspan(0, 100));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text, "Invalid argument");

  auto r = File::open_unbuffered(dir / "d", Access::Read);
  ASSERT_TRUE(r) << r.error().text;
  std::span<uint8_t> back(raw + kBlock, kBlock);
  ASSERT_EQ(r->read_at(kBlock, back).value(), kBlock);
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t b) { return b == 0x5a; }));
  // Opening for writing does not create a file that is missing.
  EXPECT_FALSE(File::open_unbuffered(dir / "none", Access::WriteThrough));
}

// Holders of one byte exclude each other, whether threads of this process or other processes;
// another byte of the same file is free. The holders count through a file with a read, a pause
// and a write, which loses updates whenever two of them are inside at once.
TEST(ByteLock, ExcludesThreadsAndProcessesPerByte) {
  TempDir dir("vorna-lock");
  const fs::path lock = dir / "writes.lock", counter = dir / "count";
  put(counter, "0");
  // Returns false as soon as a lock cannot be taken. The lock lives until the end of each round,
  // so the counter file is written and closed before the next holder gets in.
  auto bump = [&](int times) {
    for (int i = 0; i < times; ++i) {
      // The offset is far above 32 bits, so a lock range cut to that width would not go unnoticed
      // everywhere: the offset has to be accepted whole. The lock file itself need not be that
      // long.
      auto held = ByteLock::take(lock, 12345678901234ull);
      if (!held) return false;
      const int n = std::atoi(contents(counter).c_str());
      // Giving up the processor between read and write widens the gap in which a second holder
      // would cause a lost update.
      std::this_thread::yield();
      put(counter, std::to_string(n + 1));
    }
    return true;
  };
  constexpr int kThreads = 4, kProcs = 2, kEach = 200;
  std::vector<pid_t> kids;
  // The processes are forked before the threads start. A child gets a copy of the calling thread
  // alone, so a mutex held by another thread at that moment would stay locked in it.
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit skips destructors and exit handlers; a normal exit path in the child could remove the
    // shared temporary folder or report test results a second time.
    if (pid == 0) _exit(bump(kEach) ? 0 : 1);
    kids.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { ok += bump(kEach) ? 1 : 0; });
  for (auto& t : threads) t.join();
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_EQ(ok.load(), kThreads);
  // Four threads and two processes add 200 each, so the count must be 1200; each lost update would
  // lower it.
  EXPECT_EQ(contents(counter), std::to_string((kThreads + kProcs) * kEach));

  // Another byte is not held by this one (a wrong range would wait here until the hang bound).
  auto one = ByteLock::take(lock, 1);
  ASSERT_TRUE(one);
  std::atomic<bool> got{false};
  // A second thread is used while this one still holds byte 1, and the join would not return if
  // the two bytes shared a lock.
  std::thread other([&] { got = ByteLock::take(lock, 2).has_value(); });
  other.join();
  EXPECT_TRUE(got);
  // The lock file was created by the first take, readable and writable by its owner alone.
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(ByteLock::take(lock, ByteLock::kMaxOffset + 1));

  // The non-waiting form: a held byte gives none at once (another thread, same process), a free
  // one is taken, and the byte comes free with its holder.
  std::thread tryer([&] {
    // The result has two levels: the outer one says whether the attempt itself worked, the inner
    // one whether the lock was obtained. A busy byte is therefore a success without a lock.
    auto busy = ByteLock::try_take(lock, 1);
    ASSERT_TRUE(busy);
    EXPECT_FALSE(busy->has_value());
    auto free_byte = ByteLock::try_take(lock, 3);
    ASSERT_TRUE(free_byte);
    EXPECT_TRUE(free_byte->has_value());
  });
  tryer.join();
  // Assigning an empty lock destroys the old one and so releases byte 1.
  one = ByteLock();
  auto again = ByteLock::try_take(lock, 1);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
  // The folder is missing, so the lock file cannot be made; this is an error at the outer level
  // and must not look like a busy byte.
  EXPECT_FALSE(ByteLock::try_take(dir / "missing" / "x.lock", 0));
}

TEST(Paths, InfoRenameLinkRemove) {
  Tree t;
  EXPECT_TRUE(file_info(t.dir / "link", FollowLinks::No).value().is_symlink());
  EXPECT_TRUE(file_info(t.dir / "link", FollowLinks::Yes).value().is_regular());
  EXPECT_EQ(file_info(t.dir / "plain", FollowLinks::No).value().size, 5u);
  EXPECT_EQ(file_info(t.dir / "absent", FollowLinks::No).error(),
            Error(ErrorKind::NotFound, "No such file or directory"));
  // Nothing there: no entry, or a file where a folder should be. A link loop is an error.
  EXPECT_EQ(file_info_if_present(t.dir / "absent", FollowLinks::No).value(), std::nullopt);
  EXPECT_EQ(file_info_if_present(t.dir / "plain" / "x", FollowLinks::No).value(), std::nullopt);
  // Without following, the dangling link is itself an entry and counts as present.
  EXPECT_TRUE(file_info_if_present(t.dir / "dangling", FollowLinks::No).value().has_value());
  EXPECT_EQ(file_info_if_present(t.dir / "loop" / "x", FollowLinks::No).error(),
            Error(ErrorKind::FilesystemLoop, "Too many levels of symbolic links"));

  put(t.dir / "new", "fresh");
  ASSERT_TRUE(rename_replacing(t.dir / "new", t.dir / "plain"));
  EXPECT_EQ(contents(t.dir / "plain"), "fresh");
  EXPECT_FALSE(fs::exists(t.dir / "new"));
  // The first rename used up the source name, so the same call now finds nothing.
  EXPECT_EQ(rename_replacing(t.dir / "new", t.dir / "plain").error(),
            Error(ErrorKind::NotFound, "No such file or directory"));
  EXPECT_EQ(rename_replacing(t.dir / "plain", t.dir / "folder").error(), Error(ErrorKind::Other, "Is a directory"));

  ASSERT_TRUE(hard_link(t.dir / "plain", t.dir / "second"));
  // The same inode proves a second name for one file and not a copy.
  EXPECT_EQ(file_info(t.dir / "second", FollowLinks::No).value().inode,
            file_info(t.dir / "plain", FollowLinks::No).value().inode);
  EXPECT_EQ(hard_link(t.dir / "plain", t.dir / "second").error(), Error(ErrorKind::AlreadyExists, "File exists"));

  ASSERT_TRUE(remove_file(t.dir / "second"));
  EXPECT_EQ(remove_file(t.dir / "second").error(), Error(ErrorKind::NotFound, "No such file or directory"));
  // remove_file refuses folders, even an empty one like this.
  EXPECT_FALSE(remove_file(t.dir / "folder"));
  EXPECT_TRUE(fs::is_directory(t.dir / "folder"));
}

TEST(Paths, FreeBytesOfTheFileSystemHoldingAPath) {
  TempDir dir{"vorna-free"};
  auto folder = free_bytes(dir.path());
  ASSERT_TRUE(folder) << folder.error().text;
  // Free space changes while other programs run, so the capacity is the one firm bound to compare
  // with.
  EXPECT_LE(*folder, fs::space(dir.path()).capacity);
  EXPECT_EQ(free_bytes(dir / "absent").error(), Error(ErrorKind::NotFound, "No such file or directory"));
}

TEST(Dir, OperationsRelativeToTheFolder) {
  Tree t;
  auto d = Dir::open(t.dir.path(), FollowLinks::No);
  ASSERT_TRUE(d) << d.error().text;

  auto names = d->list().value();
  // The listing carries an error field of its own beside the names, so a successful result has to
  // be checked for it as well.
  EXPECT_FALSE(names.error);
  // The system returns entries in no fixed order, so they are sorted before the comparison.
  std::sort(names.names.begin(), names.names.end());
  EXPECT_EQ(names.names, (std::vector<std::string>{"dangling", "folder", "link", "loop", "pipe", "plain"}));

  EXPECT_TRUE(d->info("link", FollowLinks::No).value().is_symlink());
  EXPECT_TRUE(d->info("link", FollowLinks::Yes).value().is_regular());
  EXPECT_EQ(d->info("pipe", FollowLinks::No).value().type, FileType::Other);
  EXPECT_EQ(d->info("absent", FollowLinks::No).error(), Error(ErrorKind::NotFound, "No such file or directory"));
  EXPECT_EQ(d->open_read("link", FollowLinks::No).error().kind, ErrorKind::FilesystemLoop);

  // Create, fill and flush inside the folder, then rename over an existing entry.
  auto f = d->create("part", {.exclusive = true});
  ASSERT_TRUE(f) << f.error().text;
  ASSERT_TRUE(f->write_at(0, bytes_of("body")));
  ASSERT_TRUE(f->sync());
  // The data is flushed and the file closed before the rename, so the new name refers to complete
  // content. The sync of the folder further down then makes the rename itself durable.
  ASSERT_TRUE(f->close());
  EXPECT_EQ(d->create("part", {.exclusive = true}).error().kind, ErrorKind::AlreadyExists);
  ASSERT_TRUE(d->rename("part", "plain"));
  EXPECT_EQ(contents(t.dir / "plain"), "body");
  EXPECT_EQ(d->info("part", FollowLinks::No).error().kind, ErrorKind::NotFound);
  ASSERT_TRUE(d->sync());

  // Into a subfolder opened from this one.
  ASSERT_TRUE(d->make_dir("sub"));
  EXPECT_EQ(d->make_dir("sub").error(), Error(ErrorKind::AlreadyExists, "File exists"));
  auto sub = d->open_dir("sub");
  ASSERT_TRUE(sub) << sub.error().text;
  // Source and target are each resolved against their own open folder, here the parent and "sub".
  ASSERT_TRUE(d->rename("plain", *sub, "moved"));
  auto moved = sub->open_read("moved", FollowLinks::No);
  ASSERT_TRUE(moved);
  uint8_t buf[8];
  // The buffer has room for eight bytes, and the four of "body" show that the renamed file
  // arrived.
  EXPECT_EQ(moved->read_at(0, buf).value(), 4u);
  EXPECT_EQ(d->rename("plain", *sub, "moved").error(), Error(ErrorKind::NotFound, "No such file or directory"));

  // Links and files are not folders to open.
  fs::create_directory_symlink(t.dir / "folder", t.dir / "dirlink");
  EXPECT_TRUE(d->open_dir("folder"));
  EXPECT_FALSE(d->open_dir("dirlink"));
  EXPECT_FALSE(d->open_dir("link"));
  // A pipe is turned down for not being a folder, and the call must return without waiting for a
  // writer.
  EXPECT_EQ(d->open_dir("pipe").error(), Error(ErrorKind::Other, "Not a directory"));
  EXPECT_FALSE(Dir::open(t.dir / "dirlink", FollowLinks::No));
  EXPECT_TRUE(Dir::open(t.dir / "dirlink", FollowLinks::Yes));

  ASSERT_TRUE(sub->remove_file("moved"));
  EXPECT_EQ(sub->remove_file("moved").error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(sub->list().value().names.empty());
}

TEST(Dir, ListingKeepsNoPositionInTheFolder) {
  TempDir dir("vorna-file");
  put(dir / "a", "");
  put(dir / "b", "");
  auto d = Dir::open(dir.path(), FollowLinks::Yes).value();
  EXPECT_EQ(d.list().value().names.size(), 2u);
  // The second listing goes through the same handle. If the first had left its read position at
  // the end, this one would come back empty.
  EXPECT_EQ(d.list().value().names.size(), 2u);
}

// One scripted run: attempts is the limit given to the function, calls the number it should really
// make, and pauses_ms the waits expected between them.
struct RetryCase {
  const char* name;
  int attempts;
  std::vector<int> results;  // what each call returns; the last one repeats
  int calls;
  int outcome;
  std::vector<int> pauses_ms;
};

TEST(Retry, TransientErrorsAreTriedAgain) {
  // Pauses start at 1 ms and double, and none follows the last attempt: four busy tries give 1, 2
  // and 4. An error that is not transient ends the run at once, as in the case where EBUSY is
  // followed by EACCES after one pause.
  const RetryCase cases[] = {
      {"success at once", 4, {0}, 1, 0, {}},
      {"busy then done", 4, {EBUSY, 0}, 2, 0, {1}},
      {"every transient kind", 4, {EINTR, EAGAIN, ETXTBSY, 0}, 4, 0, {1, 2, 4}},
      {"still busy after the last try", 4, {EBUSY}, 4, EBUSY, {1, 2, 4}},
      {"not found is final", 4, {ENOENT}, 1, ENOENT, {}},
      {"permission is final", 4, {EBUSY, EACCES}, 2, EACCES, {1}},
      {"one attempt", 1, {EBUSY}, 1, EBUSY, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::vector<int> pauses;
    // The third argument stands in for the sleep and just notes each duration, so the test is
    // quick and the waits can be compared exactly.
    int r = detail::retry_transient(
        c.attempts,
        [&] {
          // The index is held at the last entry, so {EBUSY} answers EBUSY on all four calls.
          size_t i = std::min<size_t>(static_cast<size_t>(calls++), c.results.size() - 1);
          return c.results[i];
        },
        [&](std::chrono::milliseconds d) { pauses.push_back(static_cast<int>(d.count())); });
    EXPECT_EQ(r, c.outcome);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(pauses, c.pauses_ms);
  }
}

TEST(WholeFile, WriteSyncedReplacesAndRenameSyncedMoves) {
  TempDir dir("vorna-file");
  put(dir / "f", "a much longer old text");
  ASSERT_TRUE(write_file_synced(dir / "f", bytes_of("short")));
  // The new text is shorter than the old, so a write without truncation would leave a tail behind.
  EXPECT_EQ(contents(dir / "f"), "short");
  EXPECT_EQ(read_whole_file(dir / "f").value(), bytes_of("short"));
  // A missing file is a successful read with no value; callers can tell it from an empty file and
  // from a real error.
  EXPECT_EQ(read_whole_file(dir / "none").value(), std::nullopt);
  ASSERT_TRUE(rename_synced(dir / "f", dir / "g"));
  EXPECT_EQ(contents(dir / "g"), "short");
  EXPECT_EQ(rename_synced(dir / "f", dir / "g").error(), Error(ErrorKind::NotFound, "No such file or directory"));
  EXPECT_EQ(sync_dir(dir / "none").error(), Error(ErrorKind::NotFound, "No such file or directory"));
}

TEST(WholeFile, WriteWithoutFlushKeepsTheModeAsked) {
  TempDir dir("vorna-file");
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(write_file_synced(dir / "f", bytes_of("probe"), 0644, SyncToDisk::No));
  EXPECT_EQ(contents(dir / "f"), "probe");
  // The mode asked for is still subject to the process mask: 0644 stays as it is under 022 and
  // becomes 0600 under 077.
  EXPECT_EQ(file_info(dir / "f", FollowLinks::No).value().mode, 0644u & ~mask);
}

TEST(WholeFile, ReplaceFileLeavesTheOldFileOrTheWholeNewOne) {
  TempDir dir("vorna-file");
  put(dir / "f", "a much longer old text");
  // The caller names the temporary. It sits beside the target because a rename cannot cross file
  // systems.
  ASSERT_TRUE(replace_file(dir / "f", dir / "f.tmp", bytes_of("new")));
  EXPECT_EQ(contents(dir / "f"), "new");
  EXPECT_FALSE(fs::exists(dir / "f.tmp"));

  // A rename that fails (a folder with an entry in the way) removes the written temporary.
  fs::create_directories(dir / "busy" / "inside");
  // A file cannot be renamed over a folder, so the failure comes after the temporary has been
  // written and the cleanup is what gets tested.
  EXPECT_FALSE(replace_file(dir / "busy", dir / "busy.tmp", bytes_of("x"), 0600, SyncToDisk::No));
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inside"));

  // A temporary that cannot be written leaves the file as it was.
  EXPECT_EQ(replace_file(dir / "f", dir / "none" / "f.tmp", bytes_of("lost")).error().kind, ErrorKind::NotFound);
  // The temporary's folder does not exist, so the call fails before the rename and the target
  // keeps the text of the first replacement.
  EXPECT_EQ(contents(dir / "f"), "new");
}

}  // namespace
}  // namespace vorna::platform
