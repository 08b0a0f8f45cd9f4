// Commands run in this process against a recording container runtime: what they ask of the
// runtime, and what they say when a step fails, with no engine or graph server behind them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/in_process.h"
#include "support/recording_runtime.h"
#include "support/temp_home.h"
#include "velmora/constants.h"

namespace fs = std::filesystem;
using velmora::test::InProcessRun;
using velmora::test::RecordingRuntime;
using velmora::test::velmora_in_process;

namespace {

// A workspace of the Docker runtime as `velmora init` records it, without its compose file.
void workspace_named(const std::string& name, int bolt_port) {
  const fs::path dir = velmora::constants::WORKSPACES_DIR() / name;
  fs::create_directories(dir);
  std::ofstream(dir / "velmora.yaml") << "name: " << name << "\nruntime: docker\ndatabase:\n  type: local\n"
                                      << "  bolt_port: " << bolt_port << "\n  http_port: 7474\n"
                                      << "  auth:\n    username: neo4j\n    password: secret\n";
}

class RuntimeIntents : public testing::Test {
 protected:
  void SetUp() override {
    workspace_named("a", 7701);
    workspace_named("a-neo4j", 7702);
  }
  velmora::test::TempHome home_;
};

// The listing is asked for the workspace's own container by its exact name: a container whose
// name only contains it (workspace a-neo4j's, for workspace a) says nothing of workspace a.
TEST_F(RuntimeIntents, DbStatusReadsItsOwnContainer) {
  struct Case {
    std::vector<velmora::utils::Container> containers;
    std::string first_line;
    bool connection;
  };
  const std::vector<Case> cases = {
      {{}, "Database: Not created", false},
      {{{"velmora-a-neo4j-neo4j", true, "Up 3 minutes"}}, "Database: Not created", false},
      {{{"velmora-a-neo4j", true, "Up 5 minutes"}}, "Database: Up 5 minutes", true},
      {{{"velmora-a-neo4j", false, "Exited (0) 2 hours ago"}, {"velmora-a-neo4j-neo4j", true, "Up 3 minutes"}},
       "Database: Exited (0) 2 hours ago",
       false},
  };
  for (const auto& c : cases) {
    RecordingRuntime rt;
    for (const auto& container : c.containers) rt.add_container(container.name, container.running, container.status);
    const InProcessRun r = velmora_in_process({"db", "status", "--ws", "a"}, rt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line) << r.out;
    EXPECT_EQ(r.out.find("Bolt: bolt://") != std::string::npos, c.connection) << r.out;
    EXPECT_EQ(rt.intents().front(), "list velmora-a-neo4j");
  }
}

// A backup takes the database offline; whichever step fails, the database is started again when
// it was stopped, and "Database running again" is said only when it runs.
TEST_F(RuntimeIntents, BackupBringsTheDatabaseBackAfterAFailedStep) {
  struct Case {
    std::string failing;
    std::vector<std::string> offline_intents;
    std::string error;
    bool running_after;
  };
  const std::string c = "velmora-a-neo4j";
  const std::vector<Case> cases = {
      {"dump_store",
       {"stop_database " + c, "dump_store " + c, "start_database " + c},
       "Error creating backup: dump_store failed",
       true},
      {"stop_database", {"stop_database " + c}, "Error creating backup: Stopping the database", true},
      {"start_database",
       {"stop_database " + c, "dump_store " + c, "start_database " + c},
       "Error creating backup: Starting the database again",
       false},
  };
  for (const auto& k : cases) {
    RecordingRuntime rt;
    rt.add_container(c, true, "Up 1 minute");
    rt.fail(k.failing);
    const InProcessRun r = velmora_in_process({"db", "backup", "--ws", "a"}, rt);
    EXPECT_EQ(r.status, 1) << k.failing;
    EXPECT_EQ(r.err.rfind(k.error, 0), 0u) << k.failing << ": " << r.err;
    EXPECT_NE(r.out.find("Stopping the database for the dump tool..."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Database running again") != std::string::npos, k.running_after) << k.failing << r.out;

    std::vector<std::string> offline;
    for (const auto& intent : rt.intents())
      if (intent.rfind("list", 0) != 0) offline.push_back(intent);
    EXPECT_EQ(offline, k.offline_intents) << k.failing;
    EXPECT_EQ(rt.list({c, false}, std::nullopt).running(c), k.running_after) << k.failing;
    EXPECT_FALSE(fs::exists(velmora::constants::WORKSPACES_DIR() / "a" / "backups" / "backup.dump"));
  }
}

}  // namespace
