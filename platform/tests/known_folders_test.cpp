/*
 * Checks how the config root and the local data folder follow from environment variables. env_of
 * turns a small map into the lookup the code under test takes, so each case states its whole
 * environment. ConfigRootLocation runs a table of such environments, and LocalFolder checks the
 * data folder by itself.
 */
#include "vorna/platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vorna::platform {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The closure owns its map, so it does not depend on the caller's temporary. An empty value
  // comes back as an empty string and not as nullopt, which keeps empty and unset apart in the
  // table.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct RootCase {
  const char* what;
  std::map<std::string, std::string> env;
  const char* root;  // nullptr: the "cannot locate" error
};

TEST(KnownFolders, ConfigRootLocation) {
  // Without an override both the config and the data folder must be locatable, although only the
  // first shows in the result: XDG_CONFIG_HOME alone fails, and adding XDG_DATA_HOME makes it
  // succeed without HOME.
  const RootCase cases[] = {
      {"home only", {{"HOME", "/h"}}, "/h/.config/vorna/vorna/config"},
      {"xdg config", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x/cfg"}}, "/x/cfg/vorna/vorna/config"},
      {"relative xdg is ignored", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "rel"}}, "/h/.config/vorna/vorna/config"},
      {"empty xdg is ignored", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}}, "/h/.config/vorna/vorna/config"},
      {"override wins", {{"HOME", "/h"}, {"VORNA_CONFIG_ROOT", "/o"}}, "/o"},
      {"relative override kept unchanged", {{"VORNA_CONFIG_ROOT", "rel/dir"}}, "rel/dir"},
      {"empty override counts as unset", {{"HOME", "/h"}, {"VORNA_CONFIG_ROOT", ""}}, "/h/.config/vorna/vorna/config"},
      {"nothing at all", {}, nullptr},
      {"local folder missing", {{"XDG_CONFIG_HOME", "/x/cfg"}}, nullptr},
      {"roaming folder missing", {{"XDG_DATA_HOME", "/x/data"}}, nullptr},
      {"both xdg without home", {{"XDG_CONFIG_HOME", "/x/cfg"}, {"XDG_DATA_HOME", "/x/data"}}, "/x/cfg/vorna/vorna/config"},
      {"relative home", {{"HOME", "h"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = config_root_location(env_of(c.env));
    if (c.root) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(r->string(), c.root);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, "cannot locate a config directory for this platform");
    }
  }
}

TEST(KnownFolders, LocalFolder) {
  EXPECT_EQ(known_folder(KnownFolder::LocalAppData, env_of({{"HOME", "/h"}}))->string(), "/h/.local/share");
  EXPECT_EQ(known_folder(KnownFolder::LocalAppData, env_of({{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}}))->string(), "/d");
  EXPECT_FALSE(known_folder(KnownFolder::LocalAppData, env_of({})).has_value());
}

}  // namespace
}  // namespace vorna::platform
