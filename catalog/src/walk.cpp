#include "vorna/catalog/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::catalog {

namespace {

using platform::errno_error;

struct Listed {
  std::string native;  // the name's bytes
  std::string text;    // lossy UTF-8 form
  struct stat st;
};

void walk_dir(int dfd, const std::filesystem::path& folder, const std::string& rel, const std::string& root_rel,
              const WalkFilter& filter, WalkOutput& out) {
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    int e = errno;
    ::close(dfd);
    out.left_out.push_back({rel, "cannot read the folder: " + io_error_reason(errno_error(e))});
    return;
  }
  size_t c0 = out.files.size() + out.empty_dirs.size();

  std::vector<Listed> listed;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0)
        out.left_out.push_back({rel + "/\u2026", "cannot list an entry: " + io_error_reason(errno_error(errno))});
      break;
    }
    std::string_view nm = ent->d_name;
    if (nm == "." || nm == "..") continue;
    Listed l;
    l.native = std::string(nm);
    l.text = utf8::lossy(nm);
    if (::fstatat(dfd, ent->d_name, &l.st, AT_SYMLINK_NOFOLLOW) != 0) {
      out.left_out.push_back(
          {rel + "/" + l.text, "cannot list an entry: " + io_error_reason(errno_error(errno))});
      continue;
    }
    listed.push_back(std::move(l));
  }

  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.native < b.native; });

  // Names that read the same once made UTF-8 cannot be told apart on the receiving side.
  std::map<std::string_view, int> seen_text;
  for (auto& l : listed) ++seen_text[l.text];

  for (auto& l : listed) {
    const std::string& n = l.text;
    std::string child_rel = rel + "/" + n;
    std::string child_root_rel = root_rel.empty() ? n : root_rel + "/" + n;
    mode_t mode = l.st.st_mode;
    bool is_dir = S_ISDIR(mode);

    if (S_ISLNK(mode)) {
      out.symlinks.push_back(child_rel + " (symlink)");
      continue;
    }
    if (is_dir ? is_download_artefact_folder(n) : is_download_artefact_file(n)) {
      ++out.leftovers;
      continue;
    }
    if (filter.skip_junk && (is_dir ? is_junk_folder(n) : is_junk_file(n))) {
      ++out.excluded;
      continue;
    }
    if (l.native != l.text && seen_text[l.text] > 1) {
      out.left_out.push_back({child_rel, std::string(kReasonAmbiguousName)});
      continue;
    }
    if (!core::is_safe_name_component(n)) {
      out.left_out.push_back({child_rel, std::string(kReasonUnusableName)});
      continue;
    }
    if (child_rel.size() > kMaxWalkRelPath) {
      out.left_out.push_back({child_rel, std::string(kReasonPathTooLong)});
      continue;
    }
    if (is_dir) {
      int cfd = ::openat(dfd, l.native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) {
        out.left_out.push_back({child_rel, "cannot read the folder: " + io_error_reason(errno_error(errno))});
        continue;
      }
      walk_dir(cfd, folder / l.native, child_rel, child_root_rel, filter, out);
    } else if (S_ISREG(mode)) {
      out.files.push_back(WalkedFile{folder / l.native, child_rel, static_cast<uint64_t>(l.st.st_size),
                                     mtime_ms_from(l.st.st_mtim.tv_sec, l.st.st_mtim.tv_nsec)});
    } else {
      out.left_out.push_back({child_rel, std::string(kReasonSpecialFile)});
    }
  }
  ::closedir(d);

  if (out.files.size() + out.empty_dirs.size() == c0 && rel.size() <= kMaxWalkRelPath) out.empty_dirs.push_back(rel);
}

// An environment value, trimmed; one that is not UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
  auto v = env_get(name);
  if (!v) return std::nullopt;
  std::string t(trim_ws(*v));
  if (!utf8::valid(t)) return std::nullopt;
  return t;
}

}  // namespace

void walk_filter_source(const std::filesystem::path& folder, const std::string& rel, const std::string& root_rel,
                        const WalkFilter& filter, WalkOutput& out) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    out.left_out.push_back({rel, "cannot read the folder: " + io_error_reason(errno_error(errno))});
    return;
  }
  walk_dir(dfd, folder, rel, root_rel, filter, out);
}

std::string io_error_reason(const Error& e) {
  auto at = e.text.find(" (os error");
  return at == std::string::npos ? e.text : e.text.substr(0, at);
}

std::string default_download_dir() {
  auto home = env_text("USERPROFILE");
  if (!home) home = env_text("HOME");
  if (!home || home->empty()) return {};
  std::filesystem::path p = std::filesystem::path(*home) / "Downloads";
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
  }
  return p.string();
}

int64_t mtime_ms_from(int64_t sec, int64_t nsec) {
  __int128 ns = static_cast<__int128>(sec) * 1'000'000'000 + nsec;
  return static_cast<int64_t>(ns / 1'000'000);
}

}  // namespace vorna::catalog
