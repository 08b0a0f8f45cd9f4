/*
 * Checks where the program keeps its files, how the global configuration is read and written, and
 * how service addresses and limits are derived from it. Each test puts a temporary home in place
 * before it touches a path, because the paths are worked out from the home directory. Most then
 * write a configuration file, build a Config from it and compare what it returns. Tests of set
 * also look at the file left on disk, its contents and its permissions.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/yaml.h"
#include "support/env_guard.h"
#include "support/temp_home.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/utils/setup.h"

namespace velmora {
namespace {

using config::Config;
using config::ConfigTypeError;
namespace fs = std::filesystem;

// Makes the parent directories first, since a stream does not. The temporary stream is closed at
// the end of its statement, so the text is in the file when this returns.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

mode_t mode_of(const fs::path& p) {
  // Zeroed first, so a path that cannot be examined gives mode 0 and fails the comparisons with
  // 0600 and 0700.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Constants, PathsFollowHomeAndAddressesHaveNoTrailingSlash) {
  test::TempHome home;
  EXPECT_EQ(constants::VELMORA_HOME(), home.path() / ".velmora");
  EXPECT_EQ(constants::CONFIG_FILE(), home.path() / ".velmora" / "config.yaml");
  EXPECT_EQ(constants::WORKSPACES_DIR().parent_path(), constants::VELMORA_HOME());
  const Config global;
  for (const std::string& url :
       {config::registry_url(global), config::api_url(global), config::schema_url(global), config::web_url(global)}) {
    EXPECT_NE(url.back(), '/') << url;
    EXPECT_EQ((url + "/standards").find("//", 8), std::string::npos) << url;
  }
}

TEST(Constants, AddressesAreSettings) {
  test::TempHome home;
  write(constants::CONFIG_FILE(), "registry: http://127.0.0.1:9/reg/\napi_url: http://127.0.0.1:9/api\nweb_url: ''\n");
  const Config global;
  EXPECT_EQ(config::registry_url(global), "http://127.0.0.1:9/reg");
  EXPECT_EQ(config::api_url(global), "http://127.0.0.1:9/api");
  // The variable is set after global was built and still wins over the file, so it is looked up at
  // the call. Its trailing slash is dropped as well.
  test::EnvGuard env("VELMORA_API_URL", "http://127.0.0.1:7/");
  EXPECT_EQ(config::api_url(global), "http://127.0.0.1:7");
  EXPECT_EQ(config::web_url(global), constants::DEFAULT_WEB_URL);
}

TEST(EnsureDirectories, CreatesHomeAndThreeDirectoriesOnly) {
  test::TempHome home;
  utils::ensure_directories();
  EXPECT_TRUE(fs::is_directory(constants::WORKSPACES_DIR()));
  EXPECT_TRUE(fs::is_directory(constants::AGENTS_DIR()));
  EXPECT_TRUE(fs::is_directory(constants::CACHE_DIR()));
  EXPECT_FALSE(fs::exists(constants::CLUSTERS_DIR()));
  EXPECT_FALSE(fs::exists(constants::CONFIG_FILE()));
  EXPECT_EQ(mode_of(constants::VELMORA_HOME()), 0700u);
  EXPECT_NO_THROW(utils::ensure_directories());
}

// The workspaces directory comes before the other two, so a failure there leaves the agents and
// cache directories unmade.
TEST(EnsureDirectories, FileInPlaceOfWorkspacesStopsBeforeLaterSteps) {
  test::TempHome home;
  fs::create_directory(constants::VELMORA_HOME());
  std::ofstream(constants::WORKSPACES_DIR()) << "not a directory";
  EXPECT_THROW(utils::ensure_directories(), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(constants::AGENTS_DIR()));
  EXPECT_FALSE(fs::exists(constants::CACHE_DIR()));
}

TEST(Config, MissingOrEmptyFileGivesDefaultsWithoutWriting) {
  // The null pointer stands for no file at all; the others are files that are empty or hold null,
  // false or an empty mapping. Each case gets its own home.
  for (const char* content : {static_cast<const char*>(nullptr), "", "~\n", "false\n", "{}\n"}) {
    test::TempHome home;
    if (content) write(constants::CONFIG_FILE(), content);
    Config c;
    EXPECT_EQ(c.get("redis.port"), 6379);
    EXPECT_EQ(c.get("neo4j.user"), "neo4j");
    EXPECT_EQ(c.get("docker.timeout"), 300);
    EXPECT_EQ(fs::exists(constants::CONFIG_FILE()), content != nullptr);
  }
}

TEST(Config, GetFollowsDottedKeys) {
  test::TempHome home;
  write(constants::CONFIG_FILE(), "current_workspace: ~\nflag: false\nzero: 0\nredis:\n  port: 6400\n");
  Config c;
  struct Case {
    const char* key;
    Json fallback;
    Json expected;
  } cases[] = {
      {"redis.port", nullptr, 6400},
      {"redis.port.more", "dflt", "dflt"},  // a step meets a number
      {"neo4j.user", nullptr, nullptr},     // defaults are not merged into a file
      {"neo4j.user", "neo4j", "neo4j"},
      {"current_workspace", ".", "."},  // null counts as absent
      {"flag", true, false},            // false is a value
      {"zero", 5, 0},
  };
  for (const auto& tc : cases) EXPECT_EQ(c.get(tc.key, tc.fallback), tc.expected) << tc.key;
}

TEST(Config, SetWritesWholeDefaultConfigurationPrivately) {
  test::TempHome home;
  Config c;
  // Changing one key writes out the defaults of the other groups too. They have to be in the file,
  // because a file with content is not filled up from the defaults when it is read back.
  c.set("redis.port", 6380);
  ASSERT_TRUE(fs::exists(constants::CONFIG_FILE()));
  EXPECT_EQ(mode_of(constants::CONFIG_FILE()), 0600u);
  EXPECT_EQ(mode_of(constants::VELMORA_HOME()), 0700u);
  Json saved = platform::yaml::load_file(constants::CONFIG_FILE());
  EXPECT_EQ(saved["redis"]["port"], 6380);
  EXPECT_EQ(saved["neo4j"]["password"], "gorvelin");
  EXPECT_EQ(saved["docker"]["network"], "velmora-network");
  EXPECT_EQ(Config().get("redis.port"), 6380);
}

TEST(Config, ExistingFileBecomesOwnerOnly) {
  test::TempHome home;
  write(constants::CONFIG_FILE(), "redis:\n  port: 1\n");
  ::chmod(constants::CONFIG_FILE().c_str(), 0644);
  // The file starts at 0644, set explicitly so that the umask plays no part; saving one value must
  // narrow it to 0600.
  Config().set("redis.port", 2);
  EXPECT_EQ(mode_of(constants::CONFIG_FILE()), 0600u);
}

TEST(Config, SetAddsNestedMappingsAndReplacesGroups) {
  test::TempHome home;
  Config c;
  c.set("a.b.c", "x");
  EXPECT_EQ(c.get("a.b.c"), "x");
  EXPECT_TRUE(c.data()["a"]["b"].is_object());
  // Giving a group a plain value drops the keys below it, so a later step into the group ends at
  // the fallback.
  c.set("redis", 5);
  EXPECT_EQ(c.get("redis"), 5);
  EXPECT_EQ(c.get("redis.port", "gone"), "gone");
}

TEST(Config, SetThroughNonMappingFailsAndChangesNothing) {
  test::TempHome home;
  Config c;
  // Creates the file, so that there are bytes to compare. The failing call must leave both the
  // values in memory and the file as they were.
  c.set("redis.port", 6379);
  std::string before = platform::fs::read_file(constants::CONFIG_FILE());
  EXPECT_THROW(c.set("redis.port.more", 1), ConfigTypeError);
  EXPECT_EQ(c.get("redis.port"), 6379);
  EXPECT_EQ(platform::fs::read_file(constants::CONFIG_FILE()), before);
}

TEST(Config, SequenceAtTopLevel) {
  test::TempHome home;
  write(constants::CONFIG_FILE(), "- a\n- b\n");
  Config c;
  // A list at the top loads without an error and behaves as if it had no keys; only setting a key
  // is refused.
  EXPECT_EQ(c.get("redis.port", 6379), 6379);
  EXPECT_THROW(c.set("redis.port", 1), ConfigTypeError);
}

TEST(Config, InvalidYamlFailsConstruction) {
  test::TempHome home;
  write(constants::CONFIG_FILE(), "redis: [unclosed\n");
  EXPECT_ANY_THROW(Config{});
}

TEST(ConfigLimits, DefaultsSettingsAndValuesThatAreNoLimit) {
  test::TempHome home;
  // The default is 1u << 30 = 1073741824 bytes, which is 1 GiB.
  EXPECT_EQ(config::limit(Config(), config::limits::archive_bytes).max, 1u << 30);
  EXPECT_EQ(config::limit(Config(), config::limits::archive_members).max, 20000u);
  EXPECT_EQ(config::limit(Config(), config::limits::web_header_lines).setting, "limits.web.header_lines");

  write(constants::CONFIG_FILE(), "limits:\n  archive_bytes: 2048\n  web:\n    connections: 7\n");
  EXPECT_EQ(config::limit(Config(), config::limits::archive_bytes).max, 2048u);
  EXPECT_EQ(config::limit(Config(), config::limits::web_connections).max, 7u);
  // A limit that the file leaves out keeps its default even when its neighbours are set, unlike a
  // plain get, which does not fill gaps in a file.
  EXPECT_EQ(config::limit(Config(), config::limits::archive_members).max, 20000u);

  for (const char* value : {"0", "-3", "1.5", "lots", "[1]"}) {
    write(constants::CONFIG_FILE(), std::string("limits:\n  archive_members: ") + value + "\n");
    try {
      config::limit(Config(), config::limits::archive_members);
      // Reached only when the value was accepted. ADD_FAILURE records that and lets the loop go on
      // to the remaining values.
      ADD_FAILURE() << value << " was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("the setting limits.archive_members in " +
                                           constants::CONFIG_FILE().string() + " must be a positive whole number"),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace velmora
