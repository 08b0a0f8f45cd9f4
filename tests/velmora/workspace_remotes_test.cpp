// Workspace remotes through the real program: the workspace group's remote commands and the
// root's remote shortcuts edit one mapping in velmora.yaml.
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/yaml.h"
#include "support/env_guard.h"
#include "support/temp_home.h"
#include "support/velmora_cli.h"
#include "velmora/commands/workspace_remotes.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::velmora_run;

// A URL must be http or https with exactly two path segments, which come back as the account and
// the repository name. Any other shape yields an empty optional.
TEST(RemoteUrls, TwoSegmentsAndAnOptionalVelqSuffix) {
  using commands::workspace::parse_remote_url;
  auto ok = parse_remote_url("https://web.example/tovan1/main-repo.velq");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->first, "tovan1");
  EXPECT_EQ(ok->second, "main-repo");
  // The suffix is taken off once and not repeatedly, so "b.velq.velq" keeps one and becomes
  // "b.velq". The host may carry a port.
  EXPECT_EQ(parse_remote_url("http://h:8080/a/b.velq.velq")->second, "b.velq");
  // In turn: an upper-case scheme, a trailing slash, a third segment, a single segment and a
  // foreign scheme. The scheme is therefore matched by case, and an empty last segment is not
  // forgiven.
  for (const char* bad : {"HTTPS://h/a/b", "https://h/a/b/", "https://h/a/b/c", "https://h/a", "ftp://h/a/b"})
    EXPECT_FALSE(parse_remote_url(bad).has_value()) << bad;
}

// The steps share one workspace and each builds on the remotes the previous ones left, so their
// order matters.
TEST(Remotes, AddListRenameSetUrlRemove) {
  test::TempHome home;
  ASSERT_EQ(velmora_run({"init", "lab"}).status, 0);
  fs::path cfg = home / ".velmora" / "workspaces" / "lab" / "velmora.yaml";
  // The old single-remote form is read as origin and migrated by the first change.
  Json data = platform::yaml::load_file(cfg);
  data["remote"] = Json{{"agent", "tovan1/main-repo"}};
  std::ofstream(cfg) << platform::yaml::dump(data);
  EXPECT_EQ(velmora_run({"workspace", "remote", "list", "lab"}).out, "origin\n");

  auto added = velmora_run({"remote", "add", "backup", "https://web.example/tovan1/backup.velq", "--ws", "lab"});
  EXPECT_EQ(added.out, "✓ Added remote 'backup': tovan1/backup\n");
  Json after = platform::yaml::load_file(cfg);
  EXPECT_FALSE(after.contains("remote"));
  // The migrated entry keeps just its agent and gains no url, which the verbose listing further
  // down relies on.
  EXPECT_EQ(after["remotes"]["origin"], (Json{{"agent", "tovan1/main-repo"}}));
  EXPECT_EQ(after["remotes"]["backup"]["url"], "https://web.example/tovan1/backup.velq");

  // The error goes to stderr while the hint on how to go on goes to stdout, so the two streams are
  // compared separately.
  auto taken = velmora_run({"workspace", "remote", "add", "lab", "backup", "https://web.example/a/b"});
  EXPECT_EQ(taken.err, "Error: Remote 'backup' already exists\n");
  EXPECT_EQ(taken.out, "Use 'velmora workspace remote set-url lab backup <url>' to update\n");
  auto bad = velmora_run({"workspace", "remote", "add", "lab", "x", "https://web.example/a/b/"});
  EXPECT_EQ(bad.err, "Error: Invalid remote URL format\n");
  EXPECT_EQ(bad.out, "Expected: {VELMORA_WEB_URL}/account/agent\n");

  // An entry without a url shows its agent instead, as origin does here. backup is printed first
  // although origin was there before it.
  EXPECT_EQ(velmora_run({"remote", "list", "--ws", "lab", "-v"}).out,
            "backup\thttps://web.example/tovan1/backup.velq\norigin\ttovan1/main-repo\n");
  // Renaming a remote to its own name counts as a clash, because the new name is looked up while
  // the old entry is still there.
  EXPECT_EQ(velmora_run({"remote", "rename", "origin", "origin", "--ws", "lab"}).err,
            "Error: Remote 'origin' already exists\n");
  EXPECT_EQ(velmora_run({"remote", "rename", "origin", "upstream", "--ws", "lab"}).out,
            "✓ Renamed remote 'origin' to 'upstream'\n");
  EXPECT_EQ(velmora_run({"remote", "set-url", "upstream", "https://web.example/new/repo", "--ws", "lab"}).out,
            "✓ Updated remote 'upstream': new/repo\n");
  EXPECT_EQ(velmora_run({"remote", "remove", "nope", "--ws", "lab"}).err, "Error: Remote 'nope' not found\n");
  // Not checked itself, but needed: upstream and backup both have to go before the list below can
  // be empty.
  velmora_run({"remote", "remove", "upstream", "--ws", "lab"});
  EXPECT_EQ(velmora_run({"remote", "remove", "backup", "--ws", "lab"}).out, "✓ Removed remote 'backup'\n");
  EXPECT_EQ(velmora_run({"remote", "list", "--ws", "lab"}).out,
            "No remotes configured\nAdd one with: velmora workspace remote add lab origin <url>\n");
  EXPECT_EQ(velmora_run({"remote", "list", "--ws", "nope"}).err, "Error: Workspace 'nope' not found\n");
  // Leaving out --ws is a usage error with status 2, unlike a workspace that is named but missing,
  // which ends with status 0.
  EXPECT_EQ(velmora_run({"remote", "list"}).status, 2);
}

// A missing workspace is told before the URL is looked at, under both names of every command that
// edits the remotes, and ends the command with status 0.
TEST(Remotes, AMissingWorkspaceIsToldFirst) {
  test::TempHome home;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"remote", "add", "origin", "not-a-url", "--ws", "nope"},
           {"workspace", "remote", "add", "nope", "origin", "not-a-url"},
           {"remote", "set-url", "origin", "not-a-url", "--ws", "nope"},
           {"workspace", "remote", "set-url", "nope", "origin", "not-a-url"},
           {"workspace", "remote", "remove", "nope", "origin"},
           {"remote", "rename", "a", "b", "--ws", "nope"},
           {"workspace", "remote", "rename", "nope", "a", "b"},
           {"workspace", "remote", "list", "..", "-v"},
       }) {
    const auto r = velmora_run(args);
    EXPECT_EQ(r.status, 0) << args[1] << " " << args[2];
    // Each row has at least four arguments, so args[3] exists. It is ".." in the list row alone,
    // where the name itself is refused before any lookup. The rows with "not-a-url" would report
    // an invalid URL format if the URL were parsed first.
    EXPECT_EQ(r.err, args[3] == ".." ? "Error: Invalid workspace name '..': use letters, digits, '.', '_' and '-', "
                                       "starting with a letter or digit\n"
                                     : "Error: Workspace 'nope' not found\n")
        << args[1] << " " << args[2];
  }
}

// The examples show the web address of the configuration; one that cannot be read leaves the help
// the environment's address, else the default, as the help runs no command that would report it.
TEST(Remotes, TheHelpShowsTheConfiguredWebAddress) {
  test::TempHome home;
  fs::create_directories(home / ".velmora");
  struct Case {
    const char* config;
    std::optional<std::string> env;
    const char* shown;
  };
  // The rows cover a trailing slash being dropped, the environment winning over a readable
  // configuration, and a broken configuration falling back to the default or to the environment's
  // address.
  const Case cases[] = {
      {"web_url: https://web.example/\n", std::nullopt, "https://web.example/user/repo"},
      {"web_url: https://web.example\n", "https://env.example", "https://env.example/user/repo"},
      {"web_url: [not yaml\n", std::nullopt, "https://velmora.dev/user/repo"},
      {"web_url: [not yaml\n", "https://env.example/", "https://env.example/user/repo"},
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program starts.
    std::ofstream(home / ".velmora" / "config.yaml") << c.config;
    test::EnvGuard env("VELMORA_WEB_URL", c.env);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"remote", "--help"}, {"remote", "add", "--help"}}) {
      SCOPED_TRACE(std::string(c.config) + " " + c.env.value_or("") + " " + args[1]);
      const auto r = velmora_run(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("velmora remote add origin " + std::string(c.shown) + " --ws my-workspace"),
                std::string::npos)
          << r.out;
      // A brace in the output would mean that a placeholder such as {VELMORA_WEB_URL} was printed
      // without being filled in.
      EXPECT_EQ(r.out.find('{'), std::string::npos) << r.out;
    }
  }
}

// A remote records the API address of the configuration, which its pushes go to.
TEST(Remotes, ARemoteRecordsTheConfiguredApiAddress) {
  test::TempHome home;
  // An address from the surrounding environment could hide the configured one, as it does for the
  // web address in the help.
  test::EnvGuard env("VELMORA_API_URL", std::nullopt);
  ASSERT_EQ(velmora_run({"init", "lab"}).status, 0);
  const fs::path global = home / ".velmora" / "config.yaml";
  // The settings are loaded and written back with one key changed, so whatever else init put there
  // stays.
  Json settings = platform::yaml::load_file(global);
  settings["api_url"] = "https://api.example/";
  std::ofstream(global) << platform::yaml::dump(settings);
  ASSERT_EQ(velmora_run({"remote", "add", "origin", "https://web.example/tovan1/repo", "--ws", "lab"}).status, 0);
  const Json cfg = platform::yaml::load_file(home / ".velmora" / "workspaces" / "lab" / "velmora.yaml");
  EXPECT_EQ(cfg["remotes"]["origin"]["api_base"], "https://api.example");
}

}  // namespace
}  // namespace velmora
