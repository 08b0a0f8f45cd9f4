// The offline window of the database commands (db backup and applybackup; workspace knowledge
// backup, restore and import) as a user meets it: the real program under the local runtime, its
// database a real velmora-graphd. A stop signal in the window waits until the step has ended and
// the database runs again; a killed step is told, and its database started, by the next one.
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cli.h"
#include "platform/fs.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/local_workspace.h"
#include "support/temp_home.h"
#include "support/velmora_cli.h"
#include "velmora/commands/database_offline.h"
#include "velmora/knowledge_store/guard.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::velmora_run;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DatabaseOffline : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(test::build_dir() / "bin" / "velmora-graphd")) GTEST_SKIP() << "velmora-graphd is not built";
    north_.emplace("north");
    north_->shell("CREATE (:Paper {title: 'Kept'})");
  }
  fs::path ws() const { return north_->dir(); }
  std::string papers() const { return north_->shell("MATCH (p:Paper) RETURN p.title AS t ORDER BY t"); }
  static CliRun stopped(const std::vector<std::string>& args, const std::string& sig, const std::string& input = "") {
    test::EnvGuard hook("VELMORA_TEST_INTERRUPT", "database-offline:" + sig);
    return velmora_run(args, input);
  }

  test::TempHome home_;
  test::EnvGuard runtime_{"VELMORA_RUNTIME", "local"};
  std::optional<test::LocalWorkspace> north_;
};

TEST_F(DatabaseOffline, AStopSignalWaitsUntilTheStepEndsAndTheDatabaseRunsAgain) {
  ASSERT_EQ(velmora_run({"db", "backup", "--ws", "north", "--name", "base"}).status, 0);
  fs::create_directories(ws() / "dumps");
  fs::copy_file(ws() / "backups" / "base.dump", ws() / "dumps" / "lab.dump");
  const std::string before = papers();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    fs::path made;  // what the step writes, whole
  };
  const std::vector<Case> cases = {
      {{"db", "backup", "--ws", "north", "--name", "b1"}, "", ws() / "backups" / "b1.dump"},
      {{"workspace", "knowledge", "backup", "north", "--name", "b2"}, "", ws() / "backups" / "b2.dump"},
      {{"db", "applybackup", "base", "--ws", "north"}, "y\n", {}},
      {{"workspace", "knowledge", "restore", "north", "base"}, "y\n", {}},
      {{"workspace", "knowledge", "import", "north", "lab", "--overwrite"}, "", {}},
  };
  for (const Case& c : cases)
    for (const std::string sig : {"INT", "TERM", "HUP"}) {
      SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + sig);
      std::error_code ec;
      if (!c.made.empty()) fs::remove(c.made, ec);
      CliRun r = stopped(c.args, sig, c.input);
      EXPECT_EQ(r.status, -1) << r.out << r.err;
      EXPECT_TRUE(has(r.out, "Database running again\nInterrupted: the step was let end first")) << r.out;
      EXPECT_EQ(papers(), before);
      EXPECT_FALSE(fs::exists(ws() / ".database-offline"));
      if (!c.made.empty()) {
        EXPECT_GT(fs::file_size(c.made, ec), 0u);
      }
      for (const auto& entry : fs::directory_iterator(ws() / "backups"))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    }
  // The import's record was there before its load.
  EXPECT_TRUE(has(velmora_run({"workspace", "knowledge", "status", "north"}).out, "✓ imported"));
}

TEST_F(DatabaseOffline, AKilledStepIsToldAndItsDatabaseStartedByTheNext) {
  CliRun killed = stopped({"db", "backup", "--ws", "north", "--name", "lost"}, "KILL");
  EXPECT_EQ(killed.status, -1);
  // As the kill leaves it in the dump: the database stopped, a half-written backup beside.
  north_->stop_database();
  std::ofstream(ws() / "backups" / "lost.dump.part") << "half";
  std::ofstream(ws() / "backups" / "lost.dump.part.tmp") << "half";
  CliRun next = velmora_run({"db", "backup", "--ws", "north", "--name", "after"});
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_TRUE(
      has(next.out, "The database of workspace 'north' was stopped by an interrupted step (db backup, started "))
      << next.out;
  EXPECT_TRUE(has(next.out, "); starting it again\n")) << next.out;
  EXPECT_TRUE(fs::exists(ws() / "backups" / "after.dump"));
  EXPECT_FALSE(fs::exists(ws() / "backups" / "lost.dump.part"));
  EXPECT_FALSE(fs::exists(ws() / "backups" / "lost.dump.part.tmp"));
  EXPECT_FALSE(fs::exists(ws() / ".database-offline"));
  EXPECT_EQ(papers(), north_->shell("MATCH (p:Paper) RETURN p.title AS t ORDER BY t"));
  EXPECT_TRUE(has(papers(), "Kept"));
}

TEST_F(DatabaseOffline, AStartWaitsForAStepUnderWayAndTellsAKilledOne) {
  namespace detail = commands::workspace::detail;
  const fs::path marker = detail::offline_marker(ws());
  {
    std::optional<knowledge_store::WriteLock> step;
    step.emplace(marker, nullptr);
    std::ofstream(marker) << "db backup, started 2026-12-28T06:43:59\n";
    std::thread ends([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the wait has begun by then
      fs::remove(marker);
      step.reset();
    });
    platform::cli::Outcome said;
    platform::cli::OutcomeConsole console(said);
    detail::wait_for_offline_step(console, ws(), "north");
    ends.join();
    EXPECT_EQ(said.out,
              "The database of workspace 'north' is offline for a backup or load; waiting until it runs again...\n");
  }
  std::ofstream(marker) << "db applybackup, started 2026-12-28T06:43:59\n";
  platform::cli::Outcome said;
  platform::cli::OutcomeConsole console(said);
  detail::wait_for_offline_step(console, ws(), "north");
  EXPECT_EQ(said.out,
            "The database of workspace 'north' was stopped by an interrupted step (db applybackup, started "
            "2026-12-28T06:43:59); starting it again\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(DatabaseOffline, ApplybackupTakesTheNameAsBackupPrintedIt) {
  CliRun made = velmora_run({"db", "backup", "--ws", "north", "--name", "20261228_064359"});
  ASSERT_TRUE(has(made.out, "✓ Backed up to backups/20261228_064359.dump")) << made.out;
  struct Case {
    std::string name;
    bool found;
  };
  const Case cases[] = {{"20261228_064359", true},
                        {"20261228_064359.dump", true},
                        {"backups/20261228_064359.dump", true},
                        {"backups/../backups/20261228_064359.dump", false},
                        {"../20261228_064359.dump", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun r = velmora_run({"db", "applybackup", c.name, "--ws", "north"}, "y\n");
    EXPECT_EQ(has(r.out, "✓ Backup '" + c.name + "' applied successfully"), c.found) << r.out << r.err;
    EXPECT_EQ(has(r.err, "Error: Backup '" + c.name + "' not found"), !c.found) << r.err;
  }
  EXPECT_TRUE(has(papers(), "Kept"));
}

}  // namespace
}  // namespace velmora
