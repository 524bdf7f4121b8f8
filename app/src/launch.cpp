/*
 * Covers what surrounds the start of the program: reading the command line, passing it to an
 * instance that already runs, and registering a desktop entry with its icon. A RunningMarker holds
 * a file lock that tells a second start that a window exists. handoff_message packs that start's
 * arguments into one byte string, and handoff_args unpacks them into a list of the kind
 * launch_intent_from_args takes. register_desktop_entry draws the icon, encodes it as PNG and
 * writes it before the entry that names it.
 */
#include "vorna/app/launch.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "vorna/base/env.hpp"
#include "vorna/core/code.hpp"
#include "vorna/platform/files.hpp"

extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);

namespace vorna::app {

// The entry itself is looked at, not a symlink's target. A failed lookup counts as absent.
bool path_exists(const std::string& path) {
  auto info = platform::file_info_if_present(path, platform::FollowLinks::No);
  return info && info->has_value();
}

LaunchIntent launch_intent_from_args(const std::vector<std::string>& args, const PathExists& exists) {
  std::vector<std::string> paths;
  for (const std::string& a : args) {
    if (!a.empty() && a[0] == '-') continue;
    // The first deep link decides the outcome, even after file arguments: "a.txt" followed by a
    // link with a code gives the code and drops the file. A link without a code gives no intent at
    // all.
    if (core::is_deep_link(a)) {
      if (auto code = core::code_from_link(a)) return LaunchReceiveCode{*code};
      return std::monostate{};
    }
    if (exists(a)) paths.push_back(a);
  }
  if (paths.empty()) return std::monostate{};
  return LaunchFiles{std::move(paths)};
}

namespace {
// The length is given explicitly because the header's closing NUL belongs to it: 15 characters
// plus the NUL make 16.
constexpr std::string_view kHandoffHeader{"vorna-handoff-1\0", 16};
}

std::filesystem::path handoff_socket_path(const std::filesystem::path& marker) {
  std::filesystem::path p = marker;
  // Appends to the file name, where the / operator would add a new path component.
  p += ".sock";
  return p;
}

std::string handoff_message(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::string out(kHandoffHeader);
  for (const std::string& a : args) {
    if (a.empty() || a[0] == '-') continue;
    std::string arg = a;
    // Relative paths are resolved here, since the receiving process may have another working
    // directory. With cwd /home/u, "../a.txt" is sent as /home/a.txt. Links go unchanged.
    if (!core::is_deep_link(a) && std::filesystem::path(a).is_relative()) arg = (cwd / a).lexically_normal().string();
    // NUL ends each argument in the message, so one inside an argument would split it in two for
    // the reader.
    if (arg.find('\0') != std::string::npos) continue;
    out += arg;
    out += '\0';
  }
  return out;
}

// Reverses handoff_message. A wrong header, or a last argument without its NUL, rejects the whole
// message; a bare header is valid and gives an empty list.
std::optional<std::vector<std::string>> handoff_args(std::string_view message) {
  if (!message.starts_with(kHandoffHeader)) return std::nullopt;
  message.remove_prefix(kHandoffHeader.size());
  std::vector<std::string> args;
  while (!message.empty()) {
    const size_t end = message.find('\0');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    args.emplace_back(message.substr(0, end));
    message.remove_prefix(end + 1);
  }
  return args;
}

std::string handoff_done_text(const LaunchIntent& intent) {
  if (auto* files = std::get_if<LaunchFiles>(&intent))
    return "Vorna is already running: " + std::to_string(files->paths.size()) +
           (files->paths.size() == 1 ? " file was" : " files were") + " added to its Send list.";
  if (std::holds_alternative<LaunchReceiveCode>(intent))
    return "Vorna is already running: the link's code was handed to its Receive page.";
  return "Vorna is already running: its window was asked to come forward.";
}

std::vector<uint8_t> app_icon_rgba() {
  std::vector<uint8_t> px(kIconSize * kIconSize * 4, 0);
  auto clamp_u8 = [](float v) -> uint8_t { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
  for (int i = 0; i < kIconSize; ++i) {
    // t goes from 0 in the top row to 1 in row 63, so the square fades from (88, 166, 255) to (23,
    // 92, 214) and the bolt has its own gradient.
    const float t = static_cast<float>(i) / 63.0f;
    const uint8_t sq[3] = {clamp_u8(88 - 65 * t), clamp_u8(166 - 74 * t), clamp_u8(255 - 41 * t)};
    const uint8_t bolt[3] = {255, clamp_u8(226 - 58 * t), clamp_u8(92 - 92 * t)};
    const float y = (static_cast<float>(i) + 0.5f) / 64.0f;
    for (int j = 0; j < kIconSize; ++j) {
      const float x = (static_cast<float>(j) + 0.5f) / 64.0f;
      // Even-odd test: a point lies in the bolt if an odd number of its edges are to the right. At
      // y = 0.3 the first two edges sit at about 0.467 and 0.535, so x = 0.5 crosses one and is
      // inside. The half-open y range keeps a corner shared by two edges from counting twice.
      int crossings = 0;
      auto edge = [&](float lo, float hi, float ex) {
        if (y >= lo && y < hi && ex > x) ++crossings;
      };
      edge(0.14f, 0.52f, 0.34f + (0.52f - y) * 0.22f / 0.38f);
      edge(0.14f, 0.455f, 0.56f - (y - 0.14f) * 0.05f / 0.315f);
      edge(0.455f, 0.87f, 0.665f - (y - 0.455f) * 0.225f / 0.415f);
      edge(0.52f, 0.87f, 0.44f + (0.87f - y) * 0.05f / 0.35f);
      const float pxf = static_cast<float>(j) + 0.5f, pyf = static_cast<float>(i) + 0.5f;
      // Distance to the inner square from 14 to 50, which rounds the corners with radius 14 (196
      // is 14 squared). The top left pixel has dx = dy = 13.5, a sum of 364.5, and stays
      // transparent.
      const float dx = pxf < 14 ? 14 - pxf : (pxf > 50 ? pxf - 50 : 0);
      const float dy = pyf < 14 ? 14 - pyf : (pyf > 50 ? pyf - 50 : 0);
      uint8_t* p = &px[(i * kIconSize + j) * 4];
      const uint8_t* c = nullptr;
      if (crossings % 2 == 1)
        c = bolt;
      else if (dx * dx + dy * dy <= 196)
        c = sq;
      if (c) {
        p[0] = c[0];
        p[1] = c[1];
        p[2] = c[2];
        p[3] = 255;
      }
    }
  }
  return px;
}

std::filesystem::path RunningMarker::default_path() {
  // A relative value is ignored, as it would give a different marker for each working directory.
  // In the shared temporary directory the user id keeps users apart.
  if (auto dir = env_get("XDG_RUNTIME_DIR"); dir && !dir->empty() && (*dir)[0] == '/')
    return std::filesystem::path(*dir) / "vorna-gui-running";
  return std::filesystem::temp_directory_path() / ("vorna-gui-running-" + std::to_string(::getuid()));
}

Result<RunningMarker> RunningMarker::acquire(const std::filesystem::path& path) {
  // Two levels of result: an error means the lock could not be tried, an empty value means another
  // holder has it. The lock moves into the marker, which must be kept for as long as the window
  // counts as running.
  auto lock = platform::ByteLock::try_take(path, 0);
  if (!lock) return tl::unexpected(Error("running marker " + path.string() + ": " + lock.error().message()));
  if (!*lock) return tl::unexpected(Error(ErrorKind::AlreadyExists, "another vorna window is already running"));
  return RunningMarker(std::move(**lock));
}

namespace {

// Desktop entry values escape backslashes; Exec arguments with spaces are quoted.
std::string exec_quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\') {
      out += "\\\\\\\\";  // escaped inside the argument, then again as a value
      continue;
    }
    // Two backslashes go in front, one for each level of unescaping: a$b is written as a\\$b, read
    // as the value a\$b, and ends up as a$b.
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    out += c;
  }
  return out + "\"";
}

Result<void> write_file(const std::filesystem::path& p, const void* data, size_t n) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return tl::unexpected(Error("create " + p.parent_path().string() + ": " + ec.message()));
  std::filesystem::path tmp = p;
  // The temporary name only extends the target's, so both lie in the same directory and file
  // system.
  tmp += ".vrtmp";
  if (auto w = platform::replace_file(p, tmp, {static_cast<const uint8_t*>(data), n}, 0666); !w)
    return tl::unexpected(Error("write " + p.string() + ": " + w.error().text));
  return {};
}

}  // namespace

std::string desktop_entry_text(const std::string& exec_path, const std::string& icon_path) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + std::string(kAppDisplayName) + "\n"
         "Comment=End-to-end encrypted file transfer\n"
         "Exec=" + exec_quoted(exec_path) + " %u\n"
         "Icon=" + icon_path + "\n"
         "Terminal=false\n"
         "Categories=Network;FileTransfer;\n"
         "MimeType=x-scheme-handler/vorna;\n"
         "StartupWMClass=vorna\n";
}

Result<void> register_desktop_entry(const std::filesystem::path& data, const std::string& exec_path) {
  auto icon = app_icon_rgba();
  std::vector<uint8_t> png = encode_png_rgba(icon.data(), kIconSize, kIconSize);
  std::filesystem::path icon_path = data / "icons/hicolor/64x64/apps" / (std::string(kAppId) + ".png");
  // A failure here returns before the entry is written, so no new entry points to an icon that
  // could not be stored.
  if (auto r = write_file(icon_path, png.data(), png.size()); !r) return r;
  std::string entry = desktop_entry_text(exec_path, icon_path.string());
  return write_file(data / "applications" / (std::string(kAppId) + ".desktop"), entry.data(), entry.size());
}

std::optional<std::string> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

std::vector<uint8_t> encode_png_rgba(const uint8_t* rgba, int width, int height) {
  int len = 0;
  // Rows must be packed without padding, as the stride is width * 4. The encoder's buffer comes
  // from malloc, hence the free; a failed encode gives an empty vector.
  unsigned char* mem = stbi_write_png_to_mem(rgba, width * 4, width, height, 4, &len);
  if (!mem) return {};
  std::vector<uint8_t> out(mem, mem + len);
  std::free(mem);
  return out;
}

}  // namespace vorna::app
