// The install command against loopback fakes of the agent registry and GitHub: archives built
// here (zip and tar.gz, hostile ones among them), the cache in the product home, the copy into
// the workspace and the rewritten main_agent entry.
#include "velmora/commands/install.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/yaml.h"
#include "support/archive_builder.h"
#include "support/command_tree.h"
#include "support/env_guard.h"
#include "support/http_fake.h"
#include "support/redis_server.h"
#include "support/temp_home.h"
#include "velmora/command_core.h"
#include "velmora/commands/auth.h"
#include "velmora/registry/key_store.h"

namespace velmora::commands::install {
namespace {

namespace fs = std::filesystem;
using velmora::test::EnvGuard;
using velmora::test::HttpFake;
using velmora::test::TempHome;

using Entry = velmora::test::ArchiveEntry;
using Format = velmora::test::ArchiveFormat;
using velmora::test::make_archive;

// A package as GitHub archives it: everything below one folder named after repository and branch.
std::vector<Entry> package(const std::string& root, bool with_entry_point = true) {
  std::vector<Entry> e{{root + "/", "", Entry::dir, 0755}};
  if (with_entry_point) e.push_back({root + "/Agent.py", "print('agent')\n", Entry::file, 0755});
  e.push_back({root + "/requirements.txt", "requests\n"});
  e.push_back({root + "/lib/", "", Entry::dir, 0755});
  e.push_back({root + "/lib/helper.py", "X = 1\n"});
  return e;
}

// ---- the fixture --------------------------------------------------------------------------------

struct Output {
  std::string out;
  std::string err;
  int status = 0;
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELMORA_API_URL", registry_.base_url());
    env_.set("VELMORA_GITHUB_URL", github_.base_url());
    env_.set("VELMORA_GITHUB_API_URL", api_.base_url());
    env_.set("NO_COLOR", "1");
    make_workspace("ws1");
  }

  fs::path workspace(const std::string& name) const { return home_ / ".velmora" / "workspaces" / name; }
  fs::path cache() const { return home_ / ".velmora" / "cache"; }

  void make_workspace(const std::string& name) {
    platform::fs::ensure_dir(workspace(name));
    platform::fs::write_file_atomic(workspace(name) / "velmora.yaml",
                                    "name: " + name +
                                        "\n"
                                        "main_agent:\n"
                                        "  name: workspace/" +
                                        name +
                                        "\n"
                                        "  type: researcher\n"
                                        "  version: 0.1.0\n"
                                        "  created_from: scratch\n"
                                        "database:\n"
                                        "  type: local\n"
                                        "  bolt_port: 7687\n",
                                    0600);
  }

  Json config_of(const std::string& name) const { return platform::yaml::load_file(workspace(name) / "velmora.yaml"); }

  void registry_has(const std::string& agent, const Json& record) {
    registry_.reply("GET", "/" + agent, 200, record.dump());
  }

  // Each question takes the next of answers_; none is left: no answer.
  std::optional<std::string> next_answer() {
    if (answers_.empty()) return std::nullopt;
    std::string a = answers_.front();
    answers_.pop_front();
    return a;
  }

  // What `act` printed on a console of its own (each question answered by next_answer) and the
  // status it ended with, its refusals printed as the boundary prints them.
  Output on_console(const std::function<void(platform::cli::Console&)>& act) {
    platform::cli::Outcome outcome;
    platform::cli::OutcomeConsole console(outcome, [this] { return next_answer(); });
    const int status = platform::cli::guarded([&] { act(console); }, console);
    return Output{outcome.out, outcome.err, status};
  }

  Output run(const std::string& agent, std::optional<std::string> branch = std::nullopt,
             std::optional<std::string> ws = std::string("ws1"), std::optional<std::string> key = std::nullopt,
             std::optional<std::string> test_url = std::nullopt) {
    // Its refusals are thrown; the boundary prints them, as the command line would, and resolves
    // the workspace as it does for the command.
    return on_console([&](platform::cli::Console& console) {
      platform::cli::Args values;
      if (ws) values.texts["ws"] = *ws;
      const auto context = core::build_command_context(core::acts_on(target_workspace(), {}), values, console,
                                                       std::make_shared<core::Invocation>());
      install(core::command_context(*context), agent, branch, key, test_url);
    });
  }

  TempHome home_;
  EnvGuard env_;
  HttpFake registry_;
  HttpFake github_;
  HttpFake api_;
  std::deque<std::string> answers_;
};

// ---- the main road ------------------------------------------------------------------------------

TEST_F(InstallTest, ARegistryAgentIsDownloadedCachedCopiedAndRecorded) {
  const std::string zip = make_archive(package("orvane-agent-develop"));
  const std::string sha = platform::digest::sha256_hex(zip);
  registry_has("velmora/orvane",
               Json{{"hosturl", "https://github.com/acme/orvane-agent.git/"}, {"tracked_branch", "develop"}});
  github_.reply("GET", "/acme/orvane-agent/archive/develop.zip", 200, zip, {{"Content-Type", "application/zip"}});

  // No branch given: the tracked one is installed.
  Output o = run("velmora/orvane");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "Using tracked branch: develop\n"
            "Downloading acme/orvane-agent (develop)...\n"
            "Repository: acme/orvane-agent\n"
            "Branch: develop\n"
            "Archive SHA-256: " +
                sha +
                "\n"
                "✓ Installed velmora/orvane (develop) as main agent\n"
                "\n"
                "Next: velmora research \"Your investigation question\" --ws ws1\n");
  ASSERT_EQ(registry_.requests().size(), 1u);
  EXPECT_EQ(registry_.requests()[0].path, "/velmora/orvane");

  const fs::path agent = workspace("ws1") / "agent";
  EXPECT_EQ(platform::fs::read_file(agent / "Agent.py"), "print('agent')\n");
  EXPECT_EQ(platform::fs::read_file(agent / "lib" / "helper.py"), "X = 1\n");
  EXPECT_NE(fs::status(agent / "Agent.py").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(fs::is_directory(cache() / "velmora_orvane_develop"));
  EXPECT_FALSE(fs::exists(cache() / "temp_velmora_orvane_develop"));
  EXPECT_FALSE(fs::exists(workspace("ws1") / ".agent.installing"));

  Json cfg = config_of("ws1");
  EXPECT_EQ(cfg["main_agent"], (Json{{"archive_sha256", sha},
                                     {"branch", "develop"},
                                     {"installed_at", (cache() / "velmora_orvane_develop").string()},
                                     {"installed_from", "registry"},
                                     {"source", "velmora/orvane"}}));
  EXPECT_EQ(cfg["database"]["bolt_port"], 7687);
  EXPECT_EQ(cfg["name"], "ws1");
  const std::string text = platform::fs::read_file(workspace("ws1") / "velmora.yaml");
  EXPECT_LT(text.find("database:"), text.find("main_agent:"));
  EXPECT_LT(text.find("main_agent:"), text.find("name: ws1"));
  EXPECT_EQ(fs::status(workspace("ws1") / "velmora.yaml").permissions() & fs::perms::others_read, fs::perms::none);

  // The same agent and branch again, into another workspace: from the cache, with the digest.
  make_workspace("ws2");
  registry_has("velmora/orvane",
               Json{{"hosturl", "https://github.com/acme/orvane-agent"}, {"tracked_branch", "develop"}});
  o = run("velmora/orvane", std::string("develop"), std::string("ws2"));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.rfind("Using cached version of velmora/orvane (develop)\nArchive SHA-256: " + sha + "\n", 0), 0u)
      << o.out;
  EXPECT_EQ(github_.requests().size(), 1u);
  EXPECT_EQ(registry_.requests().size(), 2u);  // asked all the same
  EXPECT_EQ(config_of("ws2")["main_agent"]["archive_sha256"], sha);
  EXPECT_TRUE(fs::exists(workspace("ws2") / "agent" / "Agent.py"));
}

// An empty text is a branch of its own, asked of the host as it is; the tracked one is not used.
TEST_F(InstallTest, AnEmptyBranchIsABranchOfItsOwn) {
  registry_has("velmora/orvane",
               Json{{"hosturl", "https://github.com/acme/orvane-agent"}, {"tracked_branch", "develop"}});
  Output o = run("velmora/orvane", std::string(""));
  EXPECT_EQ(o.out.rfind("Downloading acme/orvane-agent ()...\n", 0), 0u) << o.out;
  EXPECT_EQ(o.out.find("Using tracked branch"), std::string::npos) << o.out;
  EXPECT_NE(o.err, "") << o.out;
  EXPECT_FALSE(fs::exists(workspace("ws1") / "agent" / "Agent.py"));
}

TEST_F(InstallTest, ATestAddressNamesTheRepositoryAndANestedBranchNestsTheCache) {
  github_.reply("GET", "/acme/myhub.tools/archive/feature/x.zip", 200,
                make_archive(package("myhub.tools-feature-x"), Format::tar_gz));
  Output o = run("velmora/orvane", std::string("feature/x"), std::string("ws1"), std::string("work"),
                 std::string("https://github.com/acme/my.github.tools/"));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.find("Using tracked branch"), std::string::npos);
  EXPECT_NE(o.out.find("Downloading acme/myhub.tools (feature/x)...\n"), std::string::npos) << o.out;
  EXPECT_EQ(registry_.count(), 0u);
  ASSERT_EQ(github_.requests().size(), 1u);
  EXPECT_FALSE(github_.requests()[0].header("Authorization"));

  EXPECT_TRUE(fs::exists(cache() / "velmora_orvane_feature" / "x" / "Agent.py"));
  EXPECT_TRUE(fs::is_directory(cache() / "temp_velmora_orvane_feature"));
  EXPECT_FALSE(fs::exists(cache() / "temp_velmora_orvane_feature" / "x"));
  Json main_agent = config_of("ws1")["main_agent"];
  EXPECT_EQ(main_agent["installed_from"], "test");
  EXPECT_EQ(main_agent["branch"], "feature/x");
  EXPECT_EQ(main_agent["installed_at"], (cache() / "velmora_orvane_feature/x").string());
}

TEST_F(InstallTest, APackageWithoutAgentPyIsInstalledWithAWarning) {
  github_.reply("GET", "/acme/bare/archive/main.zip", 200, make_archive(package("bare-main", false)));
  Output o =
      run("acme/bare", std::nullopt, std::string("ws1"), std::nullopt, std::string("https://github.com/acme/bare"));
  EXPECT_EQ(o.err, "Warning: No Agent.py found in repository root\n");
  EXPECT_NE(o.out.find("The agent may not run properly. Expected entry point: Agent.py\n"
                       "✓ Installed acme/bare (main) as main agent\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(config_of("ws1")["main_agent"]["source"], "acme/bare");
}

TEST_F(InstallTest, AnArchiveWithoutACommonFolderBecomesTheCacheFolderItself) {
  github_.reply("GET", "/acme/flat/archive/main.zip", 200,
                make_archive({{"Agent.py", "print(1)\n"}, {"README.md", "flat\n"}}));
  Output o =
      run("acme/flat", std::nullopt, std::string("ws1"), std::nullopt, std::string("https://github.com/acme/flat"));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(platform::fs::read_file(workspace("ws1") / "agent" / "README.md"), "flat\n");
  EXPECT_FALSE(fs::exists(cache() / "temp_acme_flat_main"));
}

// ---- the command object -------------------------------------------------------------------------

// It runs on the boundary's root (whose context builder resolves its workspace), as a program that
// attached it would run it; on a tree with no builder it refuses to run.
TEST_F(InstallTest, TheCommandObjectPassesItsOptionsAndHidesTheTestAddress) {
  auto invoke = [](std::vector<std::string> args) {
    auto root = command_core::build_cli("install");
    install_command(*root);
    platform::cli::Outcome outcome;
    platform::cli::OutcomeConsole console(outcome);
    const int status = platform::cli::run(*root, std::move(args), console);
    return Output{outcome.out, outcome.err, status};
  };

  github_.reply("GET", "/acme/probe/archive/develop.zip", 200, make_archive(package("probe-develop")));
  Output r = invoke(
      {"install", "acme/probe", "-w", "ws1", "-b", "develop", "--test-url", "https://github.com/acme/probe.git"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(registry_.count(), 0u);  // the test address stands in for the registry
  Json main_agent = config_of("ws1")["main_agent"];
  EXPECT_EQ(main_agent["installed_from"], "test");
  EXPECT_EQ(main_agent["branch"], "develop");

  // Without --workspace the current one is used; it names none here.
  r = invoke({"install", "acme/probe"});
  EXPECT_EQ(r.err, "Error: No workspace set. Use 'velmora use <workspace>' or specify --workspace\n");
  EXPECT_EQ(invoke({"install"}).status, 2);

  Output help = invoke({"install", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("  Install agent as the main agent for workspace\n\n  Examples:\n"
                          "      velmora install brenlow/diabetes-agent\n"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("By default, installs the agent's tracked branch (configured in registry)."),
            std::string::npos);
  for (const char* shown :
       {"--branch", "-b", "--workspace", "-w", "--key", "-k", "Target workspace (default: current)"})
    EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
  EXPECT_EQ(help.out.find("Override GitHub URL for testing"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("--test-url TEXT"), std::string::npos) << help.out;

  // A tree whose boundary builds no context makes none of its own: nothing is installed.
  const test::TreeRun bare = test::run_in_tree(
      [](CLI::App& root) { install_command(root); },
      {"install", "acme/probe", "-w", "ws1", "-b", "other", "--test-url", "https://github.com/acme/probe.git"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.err, "Error: the command was run without its command context\n");
  EXPECT_EQ(config_of("ws1")["main_agent"]["branch"], "develop");
}

// ---- asking before replacing --------------------------------------------------------------------

TEST_F(InstallTest, ExistingAgentCodeIsReplacedOnlyWhenTheUserSaysSo) {
  const fs::path agent = workspace("ws1") / "agent";
  platform::fs::ensure_dir(agent);
  platform::fs::write_file_atomic(agent / "Agent.py", "old\n");
  platform::fs::write_file_atomic(workspace("ws1") / "velmora.yaml", "main_agent:\n  source: other/agent\n", 0600);

  answers_ = {"n"};
  Output o = run("velmora/orvane");
  EXPECT_EQ(o.out, "Current agent: other/agent\nReplace existing agent code? [y/N]: ");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(registry_.count(), 0u);
  EXPECT_EQ(platform::fs::read_file(agent / "Agent.py"), "old\n");

  // The workspace's own agent is not named, but the question is asked all the same.
  platform::fs::write_file_atomic(workspace("ws1") / "velmora.yaml", "main_agent:\n  source: workspace/ws1\n", 0600);
  answers_ = {"y"};
  github_.reply("GET", "/acme/orvane/archive/main.zip", 200, make_archive(package("orvane-main")));
  o = run("velmora/orvane", std::nullopt, std::string("ws1"), std::nullopt,
          std::string("https://github.com/acme/orvane"));
  EXPECT_EQ(o.out.rfind("Replace existing agent code? [y/N]: Using tracked branch: main\nDownloading", 0), 0u) << o.out;
  EXPECT_EQ(platform::fs::read_file(agent / "Agent.py"), "print('agent')\n");
}

TEST_F(InstallTest, AnAgentFolderWithoutAgentPyIsReplacedWithoutAQuestion) {
  const fs::path agent = workspace("ws1") / "agent";
  platform::fs::ensure_dir(agent);
  platform::fs::write_file_atomic(agent / "notes.txt", "scratch\n");
  github_.reply("GET", "/acme/orvane/archive/main.zip", 200, make_archive(package("orvane-main")));
  Output o = run("velmora/orvane", std::nullopt, std::string("ws1"), std::nullopt,
                 std::string("https://github.com/acme/orvane"));
  EXPECT_EQ(o.out.find("Replace existing"), std::string::npos);
  EXPECT_FALSE(fs::exists(agent / "notes.txt"));
  EXPECT_TRUE(fs::exists(agent / "Agent.py"));
  EXPECT_FALSE(fs::exists(workspace("ws1") / ".agent.replaced"));
}

// ---- hostile archives ---------------------------------------------------------------------------

TEST_F(InstallTest, AHostileArchiveIsRefusedWholeAndNothingOfItReachesTheDisk) {
  struct Case {
    std::string label;
    std::vector<Entry> entries;
    Format format = Format::zip;
  };
  const std::vector<Case> cases = {
      {"absolute", {{"pkg/Agent.py", "x"}, {"/tmp/velmora-install-escape", "x"}}},
      {"parent", {{"pkg/Agent.py", "x"}, {"pkg/../../escaped.txt", "x"}}},
      {"parent-after-dot", {{"pkg/./../escaped.txt", "x"}}},
      {"zip-symlink", {{"pkg/Agent.py", "x"}, {"pkg/link", "", Entry::symlink, 0777, "/etc/passwd"}}},
      {"tar-symlink", {{"pkg/Agent.py", "x"}, {"pkg/link", "", Entry::symlink, 0777, "../../.."}}, Format::tar_gz},
      {"tar-parent", {{"pkg/Agent.py", "x"}, {"../escaped.txt", "x"}}, Format::tar_gz},
      {"tar-hardlink",
       {{"pkg/Agent.py", "x"}, {"pkg/hard", "", Entry::hardlink, 0644, "pkg/Agent.py"}},
       Format::tar_gz},
      {"tar-device", {{"pkg/Agent.py", "x"}, {"pkg/null", "", Entry::chardev, 0666}}, Format::tar_gz},
  };
  platform::fs::ensure_dir(workspace("ws1") / "agent");
  platform::fs::write_file_atomic(workspace("ws1") / "agent" / "keep.txt", "mine\n");
  const std::string config_before = platform::fs::read_file(workspace("ws1") / "velmora.yaml");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    github_.reply("GET", "/acme/evil/archive/" + c.label + ".zip", 200, make_archive(c.entries, c.format));
    Output o = run("acme/evil", c.label, std::string("ws1"), std::nullopt, std::string("https://github.com/acme/evil"));
    EXPECT_EQ(o.err.rfind("Error: Could not unpack the archive of acme/evil: refused ", 0), 0u) << o.err;
    EXPECT_FALSE(fs::exists(cache() / ("acme_evil_" + c.label)));
    EXPECT_FALSE(fs::exists(cache() / ("temp_acme_evil_" + c.label)));
  }
  EXPECT_FALSE(fs::exists("/tmp/velmora-install-escape"));
  EXPECT_FALSE(fs::exists(home_ / ".velmora" / "escaped.txt"));
  EXPECT_FALSE(fs::exists(cache().parent_path() / "escaped.txt"));
  EXPECT_EQ(platform::fs::read_file(workspace("ws1") / "agent" / "keep.txt"), "mine\n");
  EXPECT_EQ(platform::fs::read_file(workspace("ws1") / "velmora.yaml"), config_before);
}

// Bombs of a few kilobytes against lowered limits: refused with the limit and its setting named,
// with nothing in the cache and the workspace's agent as it was.
TEST_F(InstallTest, AnArchiveThatUnpacksPastTheLimitsIsRefusedAndLeavesNothing) {
  platform::fs::write_file_atomic(home_ / ".velmora" / "config.yaml",
                                  "limits:\n  archive_bytes: 1048576\n  archive_members: 50\n");
  std::vector<Entry> swarm = package("pkg");
  for (int i = 0; i < 50; ++i) swarm.push_back({"pkg/f" + std::to_string(i), ""});
  std::vector<Entry> zeros = package("pkg");
  zeros.push_back({"pkg/zeros.bin", std::string(4 << 20, '\0')});
  const std::string too_big =
      "the archive unpacks to more than 1048576 bytes (1 MiB); the limit is set by limits.archive_bytes";
  const std::string too_many = "the archive holds more than 50 members; the limit is set by limits.archive_members";
  struct Case {
    std::string label;
    std::string bytes;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"zip-bomb", make_archive(zeros, Format::zip), too_big},
      {"tar-bomb", make_archive(zeros, Format::tar_gz), too_big},
      {"zip-swarm", make_archive(swarm, Format::zip), too_many},
      {"tar-swarm", make_archive(swarm, Format::tar_gz), too_many},
  };
  platform::fs::ensure_dir(workspace("ws1") / "agent");
  platform::fs::write_file_atomic(workspace("ws1") / "agent" / "keep.txt", "mine\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_LT(c.bytes.size(), 64u << 10);
    github_.reply("GET", "/acme/bomb/archive/" + c.label + ".zip", 200, c.bytes);
    Output o = run("acme/bomb", c.label, std::string("ws1"), std::nullopt, std::string("https://github.com/acme/bomb"));
    EXPECT_EQ(o.err, "Error: Could not unpack the archive of acme/bomb: " + c.refusal + "\n");
    EXPECT_FALSE(fs::exists(cache() / ("acme_bomb_" + c.label)));
    EXPECT_FALSE(fs::exists(cache() / ("temp_acme_bomb_" + c.label)));
  }
  EXPECT_EQ(platform::fs::read_file(workspace("ws1") / "agent" / "keep.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(workspace("ws1") / "agent" / "Agent.py"));
}

TEST_F(InstallTest, ALinkLeftInTheTemporaryFolderIsNeverWrittenThrough) {
  const fs::path victim = home_ / "victim.txt";
  platform::fs::write_file_atomic(victim, "untouched\n");
  platform::fs::ensure_dir(cache() / "temp_acme_orvane_main" / "orvane-main");
  fs::create_symlink(victim, cache() / "temp_acme_orvane_main" / "orvane-main" / "Agent.py");

  github_.reply("GET", "/acme/orvane/archive/main.zip", 200, make_archive(package("orvane-main")));
  Output o =
      run("acme/orvane", std::nullopt, std::string("ws1"), std::nullopt, std::string("https://github.com/acme/orvane"));
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(platform::fs::read_file(victim), "untouched\n");
  EXPECT_FALSE(fs::is_symlink(workspace("ws1") / "agent" / "Agent.py"));
  EXPECT_EQ(platform::fs::read_file(workspace("ws1") / "agent" / "Agent.py"), "print('agent')\n");
}

TEST_F(InstallTest, ALinkPlantedAmongTheCacheFoldersIsRefused) {
  const fs::path elsewhere = home_ / "elsewhere";
  platform::fs::ensure_dir(elsewhere);
  platform::fs::ensure_dir(cache());
  fs::create_directory_symlink(elsewhere, cache() / "temp_acme_orvane_feature");

  github_.reply("GET", "/acme/orvane/archive/feature/y.zip", 200, make_archive(package("orvane-feature-y")));
  Output o = run("acme/orvane", std::string("feature/y"), std::string("ws1"), std::nullopt,
                 std::string("https://github.com/acme/orvane"));
  EXPECT_EQ(o.err.rfind("Error: Could not unpack the archive of acme/orvane: refused to write through ", 0), 0u)
      << o.err;
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::exists(cache() / "acme_orvane_feature" / "y"));
}

TEST_F(InstallTest, AWorkspaceConfigurationThatIsNoMappingStopsTheInstallBeforeTheCopy) {
  platform::fs::write_file_atomic(workspace("ws1") / "velmora.yaml", "- one\n- two\n", 0600);
  github_.reply("GET", "/acme/orvane/archive/main.zip", 200, make_archive(package("orvane-main")));
  Output o =
      run("acme/orvane", std::nullopt, std::string("ws1"), std::nullopt, std::string("https://github.com/acme/orvane"));
  EXPECT_NE(o.err.find("Error: Cannot read the workspace configuration: "), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(workspace("ws1") / "agent"));
  EXPECT_EQ(platform::fs::read_file(workspace("ws1") / "velmora.yaml"), "- one\n- two\n");
}

TEST_F(InstallTest, BytesThatAreNoArchiveAndAnEmptyArchiveEndWithAnErrorLine) {
  github_.reply("GET", "/acme/junk/archive/main.zip", 200, "<html>not a zip</html>");
  Output o =
      run("acme/junk", std::nullopt, std::string("ws1"), std::nullopt, std::string("https://github.com/acme/junk"));
  EXPECT_EQ(o.err.rfind("Error: Could not unpack the archive of acme/junk: ", 0), 0u) << o.err;
  EXPECT_FALSE(fs::exists(cache() / "acme_junk_main"));

  github_.reply("GET", "/acme/void/archive/main.zip", 200, make_archive({}));
  o = run("acme/void", std::nullopt, std::string("ws1"), std::nullopt, std::string("https://github.com/acme/void"));
  EXPECT_EQ(o.err, "Error: The archive of acme/void holds no files\n");
  EXPECT_FALSE(fs::exists(workspace("ws1") / "agent"));
}

// ---- failures before anything changes -----------------------------------------------------------

TEST_F(InstallTest, FailuresBeforeTheDownloadPrintOneErrorLineAndChangeNothing) {
  const std::string config_before = platform::fs::read_file(workspace("ws1") / "velmora.yaml");
  registry_.reply("GET", "/velmora/missing", 404, "{}");
  registry_.reply("GET", "/velmora/broken", 500, "oops");
  registry_has("velmora/odd", Json{{"hosturl", "https://github.com/acme/odd"}, {"tracked_branch", "a/../../x"}});
  registry_.reply("GET", "/velmora/list", 200, "[1, 2]");
  registry_has("velmora/nohost", Json{{"tracked_branch", "main"}});
  github_.reply("GET", "/acme/gone/archive/main.zip", 404, "");

  struct Case {
    std::string agent;
    std::optional<std::string> branch, ws, test_url;
    std::string err;
  };
  const std::string gone = github_.base_url() + "/acme/gone/archive/main.zip";
  const std::vector<Case> cases = {
      {"velmora/x", std::nullopt, "nope", std::nullopt, "Error: Workspace 'nope' not found\n"},
      {"velmora/x", std::nullopt, "../workspaces/ws1", std::nullopt,
       "Error: Invalid workspace name '../workspaces/ws1': use letters, digits, '.', '_' and '-', starting with a letter or digit\n"},
      {"velmora/x", std::nullopt, "", std::nullopt,
       "Error: No workspace set. Use 'velmora use <workspace>' or specify --workspace\n"},
      {"velmora/missing", std::nullopt, "ws1", std::nullopt, "Error: Agent velmora/missing not found in registry\n"},
      {"velmora/broken", std::nullopt, "ws1", std::nullopt, "Error: Agent velmora/broken not found in registry\n"},
      {"velmora/odd", std::nullopt, "ws1", std::nullopt,
       "Error: Invalid branch 'a/../../x': it may not contain '..' parts\n"},
      {"velmora/list", std::nullopt, "ws1", std::nullopt,
       "Error: The registry's record of velmora/list is not a JSON object\n"},
      {"velmora/nohost", std::nullopt, "ws1", std::nullopt,
       "Error: The registry's record of velmora/nohost names no repository\n"},
      {"velmora/x", std::string(".."), "ws1", std::string("https://github.com/a/b"),
       "Error: Invalid branch '..': it may not contain '..' parts\n"},
      {"acme/gone", std::nullopt, "ws1", std::string("https://github.com/acme/gone"),
       "Error: Could not download from " + gone + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.ws.value_or("-"));
    Output o = run(c.agent, c.branch, c.ws, std::nullopt, c.test_url);
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_EQ(platform::fs::read_file(workspace("ws1") / "velmora.yaml"), config_before);
  EXPECT_FALSE(fs::exists(workspace("ws1") / "agent"));
  EXPECT_FALSE(fs::exists(cache() / "acme_gone_main"));
}

TEST_F(InstallTest, AnUnreachableRegistryIsReportedWithTheFailure) {
  env_.set("VELMORA_API_URL", "http://127.0.0.1:" + std::to_string(velmora::test::free_port()));
  Output o = run("velmora/orvane");
  EXPECT_EQ(o.err.rfind("Error: Could not reach registry: ", 0), 0u) << o.err;
}

TEST_F(InstallTest, TheCurrentWorkspaceComesFromTheGlobalConfiguration) {
  const std::string none = "Error: No workspace set. Use 'velmora use <workspace>' or specify --workspace\n";
  EXPECT_EQ(run("velmora/x", std::nullopt, std::nullopt).err, none);
  for (const char* config : {"", "current_workspace: ''\n"}) {
    platform::fs::write_file_atomic(home_ / ".velmora" / "config.yaml", config);
    EXPECT_EQ(run("velmora/x", std::nullopt, std::nullopt).err, none) << config;
  }
  platform::fs::write_file_atomic(home_ / ".velmora" / "config.yaml",
                                  "current_workspace: " + (home_ / ".velmora" / "workspaces" / "gone").string() + "\n");
  EXPECT_EQ(run("velmora/x", std::nullopt, std::nullopt).err, "Error: Workspace 'gone' not found\n");
  platform::fs::write_file_atomic(home_ / ".velmora" / "config.yaml",
                                  "current_workspace: " + workspace("ws1").string() + "\n");

  github_.reply("GET", "/acme/orvane/archive/main.zip", 200, make_archive(package("orvane-main")));
  Output o =
      run("acme/orvane", std::nullopt, std::nullopt, std::nullopt, std::string("https://github.com/acme/orvane"));
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(fs::exists(workspace("ws1") / "agent" / "Agent.py"));
}

// ---- local directories --------------------------------------------------------------------------

TEST_F(InstallTest, ALocalDirectoryIsCopiedWithoutTheNetworkAndItsLinksAreNotFollowed) {
  const fs::path src = home_ / "src" / "my-agent";
  platform::fs::ensure_dir(src / "prompts");
  platform::fs::write_file_atomic(src / "Agent.py", "print('local')\n", 0755);
  platform::fs::write_file_atomic(src / "prompts" / "p.txt", "prompt\n");
  platform::fs::write_file_atomic(home_ / "secret.txt", "secret\n");
  fs::create_symlink(home_ / "secret.txt", src / "secret-link");

  struct CurrentDir {
    fs::path old = fs::current_path();
    ~CurrentDir() { fs::current_path(old); }
  } restore;
  fs::current_path(home_ / "src");
  Output o = run("./my-agent");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(
      o.out,
      "✓ Installed ./my-agent as main agent\n\nNext: velmora research \"Your investigation question\" --ws ws1\n");
  const fs::path agent = workspace("ws1") / "agent";
  EXPECT_EQ(platform::fs::read_file(agent / "prompts" / "p.txt"), "prompt\n");
  EXPECT_TRUE(fs::is_symlink(agent / "secret-link"));
  EXPECT_NE(fs::status(agent / "Agent.py").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::last_write_time(agent / "Agent.py"), fs::last_write_time(src / "Agent.py"));
  Json main_agent = config_of("ws1")["main_agent"];
  EXPECT_EQ(main_agent["installed_from"], "local");
  EXPECT_EQ(main_agent["source"], src.string());
  EXPECT_EQ(registry_.count() + github_.count() + api_.count(), 0u);

  answers_ = {"y", "y"};
  o = run("~/nowhere");
  EXPECT_EQ(o.err, "Error: Agent directory '~/nowhere' not found\n");
  o = run("~");
  EXPECT_EQ(o.err, "Error: Agent directory '~' holds the workspace itself\n");
}

// The install is one step: when velmora.yaml cannot be written (a file-size limit stands in for a
// full disk or a file that refuses writes), the old agent and the old configuration stay, nothing
// staged is left, and the command fails.
TEST_F(InstallTest, AConfigurationThatCannotBeWrittenChangesNothingAndFails) {
  const fs::path src = home_ / "src" / "new-agent";
  platform::fs::ensure_dir(src);
  platform::fs::write_file_atomic(src / "Agent.py", "print('new')\n", 0755);
  const fs::path agent = workspace("ws1") / "agent";
  platform::fs::ensure_dir(agent);
  platform::fs::write_file_atomic(agent / "Agent.py", "print('old')\n");
  Json cfg = config_of("ws1");
  cfg["notes"] = std::string(8192, 'x');  // the rewrite is larger than the limit, the agent is not
  platform::fs::write_file_atomic(workspace("ws1") / "velmora.yaml", platform::yaml::dump(cfg), 0600);
  const std::string before = platform::fs::read_file(workspace("ws1") / "velmora.yaml");

  answers_ = {"y"};
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Output o = run(src.string());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Error: Could not write the workspace configuration: "), std::string::npos) << o.err;
  EXPECT_EQ(platform::fs::read_file(agent / "Agent.py"), "print('old')\n");
  EXPECT_EQ(platform::fs::read_file(workspace("ws1") / "velmora.yaml"), before);
  EXPECT_FALSE(fs::exists(workspace("ws1") / ".agent.installing"));
}

// ---- the archive download -----------------------------------------------------------------------

class DownloadTest : public InstallTest {
 protected:
  void store_keys(const Json& keys, const std::optional<std::string>& current) {
    Json store = Json::object();
    store["github_keys"] = keys;
    if (current) store["current_github_key"] = *current;
    registry::key_store::save_config(store);
  }

  struct Result {
    std::optional<std::string> bytes;
    Output output;
  };
  Result download(bool is_private, std::optional<std::string> key, const std::string& version = "main") {
    Result r;
    r.output = on_console([&](platform::cli::Console& console) {
      r.bytes = download_github_archive(console, config::Config(), "acme", "secret-agent", version, is_private, key);
    });
    return r;
  }
};

TEST_F(DownloadTest, APrivateArchiveCarriesTheTokenToTheApiAloneAndNeverShowsIt) {
  store_keys(Json{{"work", "ghp_topsecret"}}, std::string("work"));
  api_.reply("GET", "/repos/acme/secret-agent/zipball/feature/x", 302, "",
             {{"Location", github_.base_url() + "/codeload/acme/secret-agent/zip/feature/x"}});
  github_.reply("GET", "/codeload/acme/secret-agent/zip/feature/x", 200, "ZIPBYTES");

  Result r = download(true, std::nullopt, "feature/x");
  EXPECT_EQ(r.bytes, "ZIPBYTES");
  EXPECT_EQ(r.output.out, "Downloading private repository acme/secret-agent (feature/x)...\n");
  EXPECT_EQ(r.output.err, "");
  ASSERT_EQ(api_.requests().size(), 1u);
  EXPECT_EQ(api_.requests()[0].header("Authorization"), "token ghp_topsecret");
  EXPECT_EQ(api_.requests()[0].header("Accept"), "application/vnd.github.v3+json");
  ASSERT_EQ(github_.requests().size(), 1u);
  EXPECT_FALSE(github_.requests()[0].header("Authorization")) << "the token followed the redirect";

  api_.reply("GET", "/repos/acme/secret-agent/zipball/main", 200, "Z2");
  r = download(true, std::string("work"));
  EXPECT_EQ(r.output.out, "Downloading private repository acme/secret-agent (main)...\nUsing auth key: work\n");
  EXPECT_EQ(r.output.out.find("ghp_topsecret"), std::string::npos);
}

TEST_F(DownloadTest, PrivateFailuresSayWhatToDo) {
  struct Case {
    std::string label;
    std::optional<std::string> key;
    int status;  // 0: no token at all
    std::string out, err;
  };
  const std::string hints =
      "\nTo add a key: velmora auth addkey <name>\nTo use a key: velmora auth usekey <name>\n"
      "To list keys: velmora auth listkeys\n";
  const std::string progress = "Downloading private repository acme/secret-agent (main)...\n";
  const std::vector<Case> cases = {
      {"named key missing", std::string("nokey"), 0, hints,
       "Error: GitHub token required for private repositories.\nKey 'nokey' not found or has no token.\n"},
      {"401 with key", std::string("work"), 401,
       progress + "Using auth key: work\nUpdate the key with: velmora auth addkey work\n",
       "Error: Invalid or expired token\n"},
      {"401 without key", std::nullopt, 401, progress, "Error: Invalid or expired token\n"},
      {"404", std::nullopt, 404, progress,
       "Error: Repository not found or no access\nCheck that your token has access to: acme/secret-agent\n"},
      {"403", std::nullopt, 403, progress, "Error: GitHub API returned 403\n"},
      {"500", std::nullopt, 500, progress, "Error: GitHub API returned 500\n"},
  };
  store_keys(Json{{"work", "ghp_topsecret"}}, std::string("work"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.status != 0) api_.reply("GET", "/repos/acme/secret-agent/zipball/main", c.status, "{}");
    Result r = download(true, c.key);
    EXPECT_EQ(r.bytes, std::nullopt);
    EXPECT_EQ(r.output.out, c.out);
    EXPECT_EQ(r.output.err, c.err);
    EXPECT_EQ((r.output.out + r.output.err).find("ghp_topsecret"), std::string::npos);
  }

  store_keys(Json::object(), std::nullopt);
  Result r = download(true, std::nullopt);
  EXPECT_EQ(r.output.err, "Error: GitHub token required for private repositories.\nNo current key set.\n");
}

TEST_F(DownloadTest, ThePublicPathIgnoresTheKeyAndTheTokenNeverGoesOverPlainHttpElsewhere) {
  store_keys(Json{{"work", "ghp_topsecret"}}, std::string("work"));
  github_.reply("GET", "/acme/secret-agent/archive/main.zip", 200, "PUB");
  Result r = download(false, std::string("work"));
  EXPECT_EQ(r.bytes, "PUB");
  EXPECT_EQ(r.output.out, "Downloading acme/secret-agent (main)...\n");
  EXPECT_FALSE(github_.requests()[0].header("Authorization"));

  github_.reply("GET", "/acme/secret-agent/archive/v2.zip", 500, "");
  r = download(false, std::nullopt, "v2");
  EXPECT_EQ(r.output.err,
            "Error: Could not download from " + github_.base_url() + "/acme/secret-agent/archive/v2.zip\n");

  env_.set("VELMORA_GITHUB_API_URL", "http://api.github.example");
  r = download(true, std::string("work"));
  EXPECT_EQ(r.bytes, std::nullopt);
  EXPECT_EQ(r.output.err, "Error: The GitHub API address must use https: http://api.github.example\n");
  EXPECT_EQ((r.output.out + r.output.err).find("ghp_topsecret"), std::string::npos);
}

}  // namespace
}  // namespace velmora::commands::install
