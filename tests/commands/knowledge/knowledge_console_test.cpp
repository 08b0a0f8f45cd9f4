// The knowledge commands run through the boundary in this process, with an output and answers of
// the test's: every line they print and every question they ask reaches that console, so that a
// caller that captures a run sees all of it. The commands reach no database here: the workspace's
// points at a closed port, and each case stops before it would need one.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/json.h"
#include "support/temp_home.h"
#include "velmora/command_core.h"
#include "velmora/commands/knowledge.h"
#include "velmora/constants.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace knowledge = commands::knowledge;

constexpr const char* kSnapshot = R"({"version": "3.0", "type": "investigation_snapshot",
  "investigation": {"id": "inv_a", "question": "Why?"}, "findings": [], "hypotheses": [], "challenges": [],
  "edges": [], "statistics": {"findings_count": 0, "hypotheses_count": 0, "challenges_count": 0}})";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// args run by the boundary, each question taking the next of `answers` (none left: no answer).
platform::cli::Outcome run(std::vector<std::string> args, const std::vector<std::string>& answers = {}) {
  platform::cli::Outcome outcome;
  std::size_t next = 0;
  command_core::run_command(std::move(args), {.output = &outcome, .answers = [&]() -> std::optional<std::string> {
                                                if (next == answers.size()) return std::nullopt;
                                                return answers[next++];
                                              }});
  return outcome;
}

// Workspace "lab", whose database cannot be reached, with two commits of inv_a (HEAD at the second).
class KnowledgeConsole : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(workspace());
    platform::fs::write_file_atomic(workspace() / "velmora.yaml", "database:\n  type: local\n  bolt_port: 1\n");
    for (const char* message : {"First", "Second"})
      commits_.push_back(
          knowledge::create_commit(workspace(), "inv_a", message, "manual", "alice", platform::json::parse(kSnapshot)));
  }
  static fs::path workspace() { return constants::WORKSPACES_DIR() / "lab"; }
  static std::string head() {
    return knowledge::get_head_commit(knowledge_store::store_dir(workspace(), "inv_a")).value_or("");
  }

  test::TempHome home_;
  std::vector<std::string> commits_;
};

TEST_F(KnowledgeConsole, ReportsPrintOnTheHandedConsole) {
  const platform::cli::Outcome log = run({"log", "inv_a", "--ws", "lab"});
  EXPECT_EQ(log.status, 0) << log.err;
  EXPECT_TRUE(has(log.out, "\nCommit History: inv_a\n")) << log.out;
  for (const std::string& hash : commits_) EXPECT_TRUE(has(log.out, hash.substr(0, 8))) << log.out;

  const platform::cli::Outcome status = run({"status", "inv_a", "--ws", "lab"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(has(status.out, "\nInvestigation: inv_a\nDatabase: could not be read: ")) << status.out;
  EXPECT_TRUE(has(status.out, "Unpushed commits: 2\n")) << status.out;
  EXPECT_EQ(status.err, "");
}

// The restore's question takes the handed answers; without one it is refused. Either way HEAD stays.
TEST_F(KnowledgeConsole, RestoreAsksOnTheHandedConsole) {
  struct Case {
    std::vector<std::string> answers;
    int status;
    std::string out_end, err;
  };
  const std::vector<Case> cases = {
      {{"n"}, 0, "Restore cancelled.\n", ""},
      {{}, 1, "", "Error: No answer could be read; run the command where it can ask the question\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers.empty() ? "no answer" : c.answers.front());
    const platform::cli::Outcome r =
        run({"restore", commits_[0].substr(0, 8), "--inv", "inv_a", "--ws", "lab"}, c.answers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(has(r.out, "\nRestore investigation: inv_a\nTo commit: " + commits_[0].substr(0, 8) + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\nProceed with restore? [y/N]: ")) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.out_end)) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(head(), commits_[1]);
  }
}

// An import with an empty cache fetches first: the announcement, the fetch's refusal and the
// command's own end all reach the handed console.
TEST_F(KnowledgeConsole, TheFetchAnImportStartsPrintsOnTheHandedConsole) {
  const platform::cli::Outcome r = run({"import", "quennet/corals/inv_x", "--ws", "lab"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Source not in cache. Fetching first...\n");
  EXPECT_EQ(r.err, "Error: Not authenticated. Run: velmora auth login\nError: Could not fetch source\n");
}

}  // namespace
}  // namespace velmora
