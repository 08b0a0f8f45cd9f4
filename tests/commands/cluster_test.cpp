// `velmora cluster` through the real program in a temporary HOME: the cluster files and their
// refusals, start and stop against a fake Docker engine, and start and stop of two workspaces
// whose databases are real velmora-graphd processes under the local runtime.

#include <fstream>

#include <gtest/gtest.h>

#include "commands/fake_engine.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/time.h"
#include "platform/yaml.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/redis_server.h"
#include "support/temp_home.h"
#include "support/velmora_cli.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::velmora_run;

class ClusterTest : public testing::Test {
 protected:
  fs::path home() const { return home_ / ".velmora"; }
  fs::path cluster_file(const std::string& stem) const { return home() / "clusters" / (stem + ".yaml"); }
  void write_cluster(const std::string& stem, const std::string& yaml) {
    fs::create_directories(home() / "clusters");
    std::ofstream(cluster_file(stem)) << yaml;
  }
  // A workspace directory whose velmora.yaml holds `port: <port_yaml>` (nothing when empty).
  fs::path workspace(const std::string& name, const std::string& port_yaml = "") {
    fs::path ws = home() / "workspaces" / name;
    fs::create_directories(ws);
    std::ofstream(ws / "velmora.yaml") << "name: " << name << "\n"
                                       << (port_yaml.empty() ? "" : "port: " + port_yaml + "\n");
    return ws;
  }
  Json cluster(const std::string& stem) const { return platform::yaml::load_file(cluster_file(stem)); }

  test::TempHome home_;
};

TEST_F(ClusterTest, CreateListAndInfo) {
  EXPECT_EQ(velmora_run({"cluster", "list"}).out, "No clusters found\n");
  // Made on a machine without a product home.
  CliRun created = velmora_run({"cluster", "create", "lab"});
  EXPECT_EQ(created.out, "✓ Created cluster: lab\n");
  Json doc = cluster("lab");
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "members", "routing", "created_at"}));
  EXPECT_EQ(doc["name"], "lab");
  EXPECT_EQ(doc["members"], Json::array());
  EXPECT_EQ(doc["routing"], "all-to-all");
  EXPECT_TRUE(platform::time::parse_isoformat(doc["created_at"].get<std::string>())) << doc["created_at"];

  const std::string before = platform::fs::read_file(cluster_file("lab"));
  CliRun again = velmora_run({"cluster", "create", "lab"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "Error: Cluster 'lab' already exists\n");
  EXPECT_EQ(platform::fs::read_file(cluster_file("lab")), before);

  // A name is one plain file-name stem, never a path.
  for (const std::string bad : {"../escape", "a/b", ".", "..", "x y", ""}) {
    CliRun r = velmora_run({"cluster", "create", bad});
    EXPECT_EQ(r.err, "Error: Invalid cluster name '" + bad +
                         "': use letters, digits, '.', '_' and '-', starting with a letter or digit\n");
  }
  EXPECT_FALSE(fs::exists(home() / "escape.yaml"));

  // The listing shows the name inside the file and the routing it holds.
  write_cluster("other-stem", "name: shown\nmembers:\n  - name: a\n    port: 1\n  - name: b\n    port: 2\n");
  CliRun listed = velmora_run({"cluster", "list"});
  const std::string lab_row = "\nlab             0  all-to-all\n", shown_row = "\nshown           2  unknown";
  EXPECT_NE(listed.out.find("Name      Members  Routing\n------  ---------  ----------\n"), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find(lab_row), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(shown_row), std::string::npos) << listed.out;

  EXPECT_EQ(velmora_run({"cluster", "info", "lab"}).out,
            "Cluster: lab\nRouting: all-to-all\n\nMembers:\n  (no members)\n");
  EXPECT_EQ(velmora_run({"cluster", "info", "other-stem"}).out,
            "Cluster: shown\nRouting: all-to-all\n\nMembers:\n  - a\n    Port: 1\n    Type: unknown\n"
            "  - b\n    Port: 2\n    Type: unknown\n");
  CliRun missing = velmora_run({"cluster", "info", "nope"});
  EXPECT_EQ(missing.err, "Error: Cluster 'nope' not found\n");
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(velmora_run({"cluster", "info"}).status, 2);
}

TEST_F(ClusterTest, AddComparesPortsAsLoaded) {
  ASSERT_EQ(velmora_run({"cluster", "create", "lab"}).status, 0);
  workspace("w1", "9101");
  workspace("w2", "'9102'");
  workspace("dup", "'9101'");

  struct Refusal {
    std::string workspace, port_yaml, err, out;
  };
  const std::string no_port = "Error: Workspace 'bare' has no port configured\n";
  const std::string no_port_hint = "Set it with: velmora workspace setport bare <port>\n";
  const std::vector<Refusal> refusals = {
      {"ghost", "-", "Error: Workspace 'ghost' not found\n", ""},
      {"../w1", "-",
       "Error: Invalid workspace name '../w1': use letters, digits, '.', '_' and '-', starting with a letter or "
       "digit\n",
       ""},
      {"bare", "", no_port, no_port_hint},
      {"bare", "0", no_port, no_port_hint},
      {"bare", "false", no_port, no_port_hint},
      {"bare", "null", no_port, no_port_hint},
      {"bare", "''", no_port, no_port_hint},
      {"bare", "'0'", no_port, no_port_hint},
      {"bare", "http", no_port, no_port_hint},
  };
  for (const auto& r : refusals) {
    if (r.port_yaml != "-") workspace(r.workspace, r.port_yaml);
    CliRun run = velmora_run({"cluster", "add", "lab", r.workspace});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, r.err) << r.workspace << " " << r.port_yaml;
    EXPECT_EQ(run.out, r.out) << r.workspace << " " << r.port_yaml;
  }
  EXPECT_EQ(cluster("lab")["members"], Json::array());

  EXPECT_EQ(velmora_run({"cluster", "add", "lab", "w1"}).out, "✓ Added w1 to cluster lab\n  Port: 9101\n");
  EXPECT_EQ(velmora_run({"cluster", "add", "lab", "w2"}).out, "✓ Added w2 to cluster lab\n  Port: 9102\n");
  // Ports compare as loaded: digits written as text are another port than the integer.
  EXPECT_EQ(velmora_run({"cluster", "add", "lab", "dup"}).out, "✓ Added dup to cluster lab\n  Port: 9101\n");
  // Re-adding a member whose port is unchanged is refused by the port it holds itself.
  CliRun again = velmora_run({"cluster", "add", "lab", "w1"});
  EXPECT_EQ(again.err, "Error: Port 9101 already used by w1 in cluster\n");
  EXPECT_EQ(again.out, "Change the workspace's port: velmora workspace setport w1 <new-port>\n");
  // With a new port that no member holds, it is a membership question.
  workspace("w1", "9111");
  EXPECT_EQ(velmora_run({"cluster", "add", "lab", "w1"}).out, "Workspace w1 already in cluster\n");
  workspace("w1", "9101");
  EXPECT_EQ(cluster("lab")["members"], Json::parse(R"([{"name":"w1","port":9101,"type":"local"},
                                                       {"name":"w2","port":"9102","type":"local"},
                                                       {"name":"dup","port":"9101","type":"local"}])"));

  // Setting a workspace's port meets the same rule in every cluster file.
  write_cluster("texty", "name: texty\nmembers:\n  - {name: other, port: '9300'}\n");
  EXPECT_EQ(velmora_run({"workspace", "setport", "w1", "9300"}).err,
            "Error: Port 9300 already used by other in cluster texty\n");

  // A missing cluster is told first, before a missing workspace.
  for (const char* member : {"w1", "ghost"}) {
    CliRun no_cluster = velmora_run({"cluster", "add", "nope", member});
    EXPECT_EQ(no_cluster.err, "Error: Cluster 'nope' not found\n") << member;
    EXPECT_EQ(no_cluster.out, "Create it first: velmora cluster create nope\n") << member;
  }

  // A file without `members` gets the key; keys no command knows survive the rewrite.
  write_cluster("kept", "name: kept\nowner: me\n");
  ASSERT_EQ(velmora_run({"cluster", "add", "kept", "w1"}).status, 0);
  EXPECT_EQ(cluster("kept")["owner"], "me");
  EXPECT_EQ(cluster("kept")["members"].size(), 1u);
  write_cluster("broken", "- just\n- a list\n");
  EXPECT_NE(velmora_run({"cluster", "add", "broken", "w1"}).err.find("Error: Cannot read cluster 'broken': "),
            std::string::npos);
}

// Start and stop against the fake engine: the compose runs happen in the member's directory.
class ClusterOnDocker : public ClusterTest {
 protected:
  void SetUp() override { env_.set("VELMORA_RUNTIME", "docker"); }
  test::EnvGuard env_;
  test::FakePrograms fakes_;
  test::FakeEngine engine_{fakes_, home_ / "engine"};
};

TEST_F(ClusterOnDocker, StartReportsStartedRunningAndFailedMembers) {
  CliRun missing = velmora_run({"cluster", "start", "nope"});
  EXPECT_EQ(missing.err, "Error: Cluster 'nope' not found\n");
  write_cluster("empty", "name: empty\n");
  EXPECT_EQ(velmora_run({"cluster", "start", "empty"}).out, "Cluster 'empty' has no members\n");
  EXPECT_EQ(velmora_run({"cluster", "stop", "empty"}).out, "");
  EXPECT_TRUE(fakes_.calls("docker").empty());

  workspace("stopped");
  workspace("up");
  workspace("broken");
  workspace("last");
  engine_.run("velmora-up-neo4j");
  engine_.fail("broken");
  write_cluster("lab",
                "name: lab\nmembers:\n"
                "  - {name: stopped, port: 9001}\n  - {name: up, port: 9002}\n  - {name: gone, port: 9003}\n"
                "  - {name: broken, port: 9004}\n  - {name: last, port: '9005'}\n");
  CliRun started = velmora_run({"cluster", "start", "lab"});
  EXPECT_EQ(started.out,
            "Starting cluster 'lab'...\n✓ Started:\n  - stopped (port 9001)\n  - last (port 9005)\n"
            "● Already running:\n  - up (port 9002)\n✗ Failed:\n  - gone (not found)\n  - broken (docker error)\n");
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(engine_.compose_log(), (std::vector<std::string>{"stopped|up -d", "broken|up -d", "last|up -d"}));
  EXPECT_EQ(fakes_.calls("docker").front(), (std::vector<std::string>{"ps", "--filter", "name=velmora-stopped-neo4j",
                                                                      "--format", "{{.Names}}\t{{.Status}}"}));

  // Nothing left to start; --skip-running and --force change nothing.
  engine_.clear_compose_log();
  fs::remove(engine_.state() / "fail-broken");
  CliRun skip = velmora_run({"cluster", "start", "lab", "--skip-running"});
  EXPECT_EQ(
      skip.out.find(
          "✓ Started:\n  - broken (port 9004)\n● Already running:\n  - stopped (port 9001)\n  - up (port 9002)\n"),
      std::string("Starting cluster 'lab'...\n").size())
      << skip.out;
  CliRun forced = velmora_run({"cluster", "start", "lab", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out.rfind("Starting cluster 'lab'...\n● Already running:\n", 0), 0u) << forced.out;
  EXPECT_EQ(engine_.compose_log(), (std::vector<std::string>{"broken|up -d"}));

  // Without the engine's program a member is neither running nor stopped: it failed.
  test::EnvGuard path("PATH", (home_ / "empty-bin").string());
  EXPECT_EQ(velmora_run({"cluster", "stop", "lab", "--force"}).out,
            "✗ Failed to stop:\n  - stopped (docker not found)\n  - up (docker not found)\n"
            "  - broken (docker not found)\n  - last (docker not found)\n");
}

TEST_F(ClusterOnDocker, StopAsksAboutSharedMembersAndCountsOnlyRealStops) {
  for (const char* n : {"solo", "shared", "idle", "stuck"}) workspace(n);
  for (const char* n : {"solo", "shared", "stuck"}) engine_.run(std::string("velmora-") + n + "-neo4j");
  engine_.fail("stuck");
  write_cluster("lab",
                "name: lab\nmembers:\n  - {name: solo}\n  - {name: shared}\n  - {name: idle}\n"
                "  - {name: stuck}\n  - {name: gone}\n");
  write_cluster("other", "name: Other Team\nmembers:\n  - {name: shared}\n");

  const std::string warning =
      "Warning: Some workspaces belong to other clusters:\n  - shared: also in Other Team\n"
      "Stop these shared workspaces anyway? [y/N]: ";
  CliRun declined = velmora_run({"cluster", "stop", "lab"}, "n\n");
  EXPECT_EQ(declined.out, warning +
                              "Stopping only exclusive workspaces...\n✓ Stopped 1 workspace(s):\n  - solo\n"
                              "○ Already stopped: idle\n✗ Failed to stop:\n  - stuck (docker error)\n");
  EXPECT_TRUE(engine_.running("velmora-shared-neo4j"));
  EXPECT_EQ(engine_.compose_log(), (std::vector<std::string>{"solo|down", "stuck|down"}));

  engine_.run("velmora-solo-neo4j");
  CliRun accepted = velmora_run({"cluster", "stop", "lab"}, "y\n");
  EXPECT_EQ(accepted.out.substr(warning.size()),
            "✓ Stopped 2 workspace(s):\n  - solo\n  - shared\n○ Already stopped: idle\n"
            "✗ Failed to stop:\n  - stuck (docker error)\n");

  engine_.run("velmora-shared-neo4j");
  CliRun forced = velmora_run({"cluster", "stop", "lab", "--force"});
  EXPECT_EQ(forced.out.rfind("✓ Stopped 1 workspace(s):\n  - shared\n○ Already stopped: solo, idle\n", 0), 0u)
      << forced.out;

  // A second other cluster is named on the same line; the cluster's own file never counts.
  write_cluster("third", "name: Third\nmembers:\n  - {name: shared}\n  - {name: solo}\n");
  CliRun listed = velmora_run({"cluster", "stop", "lab"}, "n\n");
  EXPECT_TRUE(listed.out.find("  - shared: also in Other Team, Third\n") != std::string::npos ||
              listed.out.find("  - shared: also in Third, Other Team\n") != std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("  - solo: also in Third\n"), std::string::npos) << listed.out;

  write_cluster("pair", "name: pair\nmembers:\n  - {name: shared}\n  - {name: solo}\n");
  EXPECT_EQ(velmora_run({"cluster", "stop", "pair", "--exclusive-only", "--force"}).out,
            "No exclusive workspaces to stop\n");
  EXPECT_EQ(velmora_run({"cluster", "stop", "third", "--exclusive-only"}).out, "No exclusive workspaces to stop\n");
  workspace("loner");
  write_cluster("alone", "name: alone\nmembers:\n  - {name: loner}\n");
  EXPECT_EQ(velmora_run({"cluster", "stop", "alone", "--exclusive-only"}).out,
            "Stopping 1 exclusive workspace(s)...\n○ Already stopped: loner\n");
}

// Whether the workspace's database runs, as `velmora db status` sees it.
bool database_up(const std::string& workspace) {
  return velmora_run({"db", "status", "--ws", workspace}).out.rfind("Database: Up", 0) == 0;
}

// Two workspaces made by `velmora init` whose databases are velmora-graphd processes.
TEST_F(ClusterTest, LocalRuntimeStartsAndStopsTheMembersGraphServers) {
  if (!fs::exists(test::build_dir() / "bin" / "velmora-graphd")) GTEST_SKIP() << "velmora-graphd is not built";
  test::EnvGuard env("VELMORA_RUNTIME", "local");
  for (const std::string name : {"north", "south"}) {
    ASSERT_EQ(velmora_run({"init", name}).status, 0);
    fs::path ws = home() / "workspaces" / name;
    // Free ports in place of the ones the name gives, so parallel runs never meet.
    std::string compose = platform::fs::read_file(ws / "docker-compose.yml");
    const auto at = compose.find(":7687\"");
    const auto from = compose.rfind("127.0.0.1:", at) + std::string("127.0.0.1:").size();
    compose.replace(from, at - from, std::to_string(test::free_port()));
    platform::fs::write_file_atomic(ws / "docker-compose.yml", compose, 0600);
    ASSERT_EQ(velmora_run({"workspace", "setport", name, std::to_string(test::free_port())}).status, 0);
  }
  ASSERT_EQ(velmora_run({"cluster", "create", "pair"}).status, 0);
  ASSERT_EQ(velmora_run({"cluster", "add", "pair", "north"}).status, 0);
  ASSERT_EQ(velmora_run({"cluster", "add", "pair", "south"}).status, 0);
  // Whatever fails below, no graph server outlives the test.
  struct StopAtEnd {
    ~StopAtEnd() { velmora_run({"cluster", "stop", "pair", "--force"}); }
  } stop_at_end;

  CliRun started = velmora_run({"cluster", "start", "pair"});
  EXPECT_NE(started.out.find("✓ Started:\n  - north (port "), std::string::npos) << started.out << started.err;
  EXPECT_NE(started.out.find("  - south (port "), std::string::npos) << started.out;
  EXPECT_TRUE(database_up("north"));
  EXPECT_TRUE(database_up("south"));
  EXPECT_NE(velmora_run({"cluster", "start", "pair"}).out.find("● Already running:\n  - north"), std::string::npos);

  CliRun stopped = velmora_run({"cluster", "stop", "pair"});
  EXPECT_EQ(stopped.out, "✓ Stopped 2 workspace(s):\n  - north\n  - south\n") << stopped.err;
  EXPECT_FALSE(database_up("north"));
  EXPECT_FALSE(database_up("south"));
  EXPECT_EQ(velmora_run({"cluster", "stop", "pair"}).out, "○ Already stopped: north, south\n");
}

}  // namespace
}  // namespace velmora
