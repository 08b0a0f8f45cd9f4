// Import, merge and restore stopped at each named point of their write: by SIGKILL, which ends
// the process there, or by SIGINT and SIGTERM, which the write holds back until it is whole. The
// investigation ends before or after the write, and the next command says which and settles it.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cached_source_fixture.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/yaml.h"
#include "support/env_guard.h"
#include "support/velmora_cli.h"
#include "velmora/knowledge_store/guard.h"
#include "velmora/knowledge_store/store.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::velmora_run;

constexpr const char* kFirst = R"({"version": "3.0", "type": "investigation_snapshot",
  "investigation": {"id": "inv_src", "question": "Why do corals bleach?"},
  "findings": [{"id": "fnd_1", "statement": "Heat stress"}, {"id": "fnd_2", "statement": "Light"}],
  "hypotheses": [], "challenges": [], "edges": []})";
// The source's next version: one finding more.
constexpr const char* kSecond = R"({"version": "3.0", "type": "investigation_snapshot",
  "investigation": {"id": "inv_src", "question": "Why do corals bleach?"},
  "findings": [{"id": "fnd_1", "statement": "Heat stress"}, {"id": "fnd_2", "statement": "Light"},
               {"id": "fnd_3", "statement": "Acidity"}],
  "hypotheses": [], "challenges": [], "edges": []})";

const std::vector<std::string> kImport = {"import", test::kCachedSource, "--ws", "lab"};
const std::vector<std::string> kMerge = {"merge", test::kCachedSource, "--into", "inv_src", "--ws", "lab"};
const std::vector<std::string> kSignals = {"KILL", "INT", "TERM"};
// The points of a write, in its order (a restore makes no commit, so it has none before its intent).
const std::vector<std::string> kPoints = {"snapshot-written", "intent-recorded", "graph-written",
                                          "record-written",   "head-moved",      "history-written"};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class KnowledgeInterrupt : public test::CachedSourceFixture {
 protected:
  void SetUp() override {
    CachedSourceFixture::SetUp();
    if (IsSkipped()) return;
    cache_source(kFirst);
  }
  // The workspace as it was before any import: an empty graph and a cache of the first version.
  void start_over() {
    suite_->clear();
    fs::remove_all(ws_ / ".velmora");
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    cache_source(kFirst);
  }
  // The next version in the cache, newer than the first.
  void cache_second() const {
    platform::fs::write_file_atomic(cache_ / "c0ffee13.vlmr", kSecond);
    platform::fs::write_file_atomic(cache_ / "c0ffee13.meta", "commit_hash: c0ffee13\n");
    fs::last_write_time(cache_ / "c0ffee13.vlmr",
                        fs::last_write_time(cache_ / "c0ffee12.vlmr") + std::chrono::hours(1));
  }
  static CliRun stopped(const std::vector<std::string>& args, const std::string& point, const std::string& sig,
                        const std::string& input = "") {
    test::EnvGuard hook("VELMORA_TEST_INTERRUPT", point + ":" + sig);
    return velmora_run(args, input);
  }
  // The command after a stopped one: it ends normally, and says that it finished the stopped write
  // exactly when one waited to be settled.
  static CliRun next_after(const std::vector<std::string>& args, const std::string& operation, bool settles,
                           const std::string& input = "") {
    CliRun r = velmora_run(args, input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(has(r.out, "Finished the interrupted " + operation + " of inv_src from its commit "), settles) << r.out;
    return r;
  }
  // Temporaries as a killed writer of the store leaves them.
  void plant_temporaries() const {
    fs::create_directories(inv_dir("inv_src") / "commits");
    platform::fs::write_file_atomic(inv_dir("inv_src") / ".HEAD.tmp-dead01", "x");
    platform::fs::write_file_atomic(inv_dir("inv_src") / "commits" / ".feed.vlmr.tmp-dead02", "x");
  }
  static std::int64_t findings() {
    return count("MATCH (:Investigation {id: 'inv_src'})-[:HAS_FINDING]->(f:Finding) RETURN count(f) AS n");
  }
  // The store and the graph tell one story: one investigation with `expected` findings, HEAD at a
  // commit whose snapshot holds as many, `imports` history records, no intent and no temporary.
  void expect_whole(std::size_t expected, std::size_t imports) const {
    EXPECT_EQ(count("MATCH (i:Investigation {id: 'inv_src'}) RETURN count(i) AS n"), 1);
    EXPECT_EQ(findings(), static_cast<std::int64_t>(expected));
    const fs::path dir = inv_dir("inv_src");
    const auto head = knowledge_store::get_head_commit(dir);
    ASSERT_TRUE(head && knowledge_store::is_commit(dir, *head));
    const Json snapshot =
        platform::json::parse(platform::fs::read_file(knowledge_store::commit_snapshot_file(dir, *head)));
    EXPECT_EQ(snapshot["findings"].size(), expected);
    const Json history = knowledge_store::read_import_history(dir);
    ASSERT_EQ(history["imports"].size(), 1u);
    EXPECT_EQ(history["imports"][0]["imports"].size(), imports);
    EXPECT_FALSE(fs::exists(knowledge_store::intent_file(dir)));
    for (const fs::path& folder : {dir, dir / "commits"})
      for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_FALSE(has(entry.path().filename().string(), ".tmp-")) << entry.path();
  }
};

TEST_F(KnowledgeInterrupt, AStoppedImportEndsBeforeOrAfterAndTheNextImportSaysWhich) {
  for (const std::string& point : kPoints)
    for (const std::string& sig : kSignals) {
      SCOPED_TRACE(point + " " + sig);
      start_over();
      CliRun first = stopped(kImport, point, sig);
      EXPECT_EQ(first.status, -1) << first.out << first.err;
      plant_temporaries();
      // Only a kill before the intent leaves the import undone; a held signal let it end whole.
      const bool killed = sig == "KILL";
      const bool before = killed && point == "snapshot-written";
      // A report changes nothing, but says that a write waits to be settled.
      EXPECT_EQ(
          has(velmora_run({"status", "inv_src", "--ws", "lab"}).out, "An interrupted write of inv_src is not settled"),
          killed && !before);
      CliRun next = next_after(kImport, "import", killed && !before);
      EXPECT_EQ(has(next.out, "✓ Import complete"), before) << next.out;
      EXPECT_EQ(has(next.err, "Investigation with ID 'inv_src' already exists"), !before) << next.err;
      expect_whole(2, 1);
    }
}

TEST_F(KnowledgeInterrupt, AStoppedMergeEndsBeforeOrAfterAndTheNextMergeSaysWhich) {
  for (const std::string& point : kPoints)
    for (const std::string& sig : kSignals) {
      SCOPED_TRACE(point + " " + sig);
      start_over();
      ASSERT_EQ(velmora_run(kImport).status, 0);
      cache_second();
      CliRun first = stopped(kMerge, point, sig);
      EXPECT_EQ(first.status, -1) << first.out << first.err;
      // The merge's commit and intent are written inside its open transaction: a kill before the
      // intent leaves the graph as it was.
      const bool killed = sig == "KILL";
      const bool before = killed && point == "snapshot-written";
      CliRun next = next_after(kMerge, "merge", killed && !before);
      EXPECT_EQ(has(next.out, "✓ Merged 1 items"), before) << next.out;
      EXPECT_EQ(has(next.out, "No new content to merge."), !before) << next.out;
      expect_whole(3, 2);
    }
}

TEST_F(KnowledgeInterrupt, AStoppedRestoreEndsBeforeOrAfterAndTheNextRestoreSaysWhich) {
  for (const std::string point : {"intent-recorded", "graph-written", "head-moved"})
    for (const std::string& sig : kSignals) {
      SCOPED_TRACE(point + " " + sig);
      start_over();
      ASSERT_EQ(velmora_run(kImport).status, 0);
      const std::string imported = *knowledge_store::get_head_commit(inv_dir("inv_src"));
      cache_second();
      ASSERT_EQ(velmora_run(kMerge).status, 0);
      const std::vector<std::string> restore = {"restore", imported.substr(0, 8), "--inv", "inv_src", "--ws", "lab"};
      CliRun first = stopped(restore, point, sig, "y\n");
      EXPECT_EQ(first.status, -1) << first.out << first.err;
      CliRun next = next_after(restore, "restore", sig == "KILL", "y\n");
      // "Already at this commit" is the truth only once the graph is there too.
      EXPECT_TRUE(has(next.out, "Already at this commit. Nothing to do.")) << next.out;
      EXPECT_EQ(*knowledge_store::get_head_commit(inv_dir("inv_src")), imported);
      expect_whole(2, 2);
    }
}

// The commands that only read or add to what a write made settle it before they do.
TEST_F(KnowledgeInterrupt, ACommitOrExportAfterAStoppedImportSettlesItFirst) {
  const fs::path exported = home_ / "inv_src.vlmr";
  const std::vector<std::vector<std::string>> commands = {
      {"commit", "inv_src", "--ws", "lab", "-m", "After the import"},
      {"export", "inv_src", "--ws", "lab", "--output", exported.string()},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    start_over();
    EXPECT_EQ(stopped(kImport, "graph-written", "KILL").status, -1);
    const std::string imported = knowledge_store::read_intent(inv_dir("inv_src")).value()["commit"];
    next_after(command, "import", true);
    // The commit builds on the import's, which HEAD names once it is settled.
    const std::string head = *knowledge_store::get_head_commit(inv_dir("inv_src"));
    const std::string parent =
        head == imported
            ? imported
            : platform::yaml::load_file(knowledge_store::commit_meta_file(inv_dir("inv_src"), head))["parent_hash"]
                  .get<std::string>();
    EXPECT_EQ(parent, imported);
    expect_whole(2, 1);
  }
  EXPECT_TRUE(fs::exists(exported));
}

// Whether `file` holds `text`, waited for a bounded time.
bool shows(const fs::path& file, const std::string& text) {
  for (int i = 0; i < 300; ++i) {
    std::error_code ec;
    if (fs::exists(file, ec) && has(platform::fs::read_file(file), text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(KnowledgeInterrupt, TwoImportsOfOneIdTakeTurnsAndTheSecondFindsTheFirst) {
  std::optional<knowledge_store::WriteLock> writer;
  writer.emplace(ws_, nullptr);  // a knowledge command of the workspace under way
  const fs::path out[2] = {home_ / "first.out", home_ / "second.out"};
  const pid_t pids[2] = {test::velmora_spawn(kImport, out[0]), test::velmora_spawn(kImport, out[1])};
  for (const fs::path& file : out)
    EXPECT_TRUE(shows(file, "Waiting for another knowledge command in workspace 'lab' to finish..."));
  writer.reset();
  for (pid_t pid : pids)
    for (int i = 0; i < 600 && platform::process::pid_alive(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string both = platform::fs::read_file(out[0]) + platform::fs::read_file(out[1]);
  EXPECT_EQ(both.find("✓ Import complete"), both.rfind("✓ Import complete")) << both;
  EXPECT_TRUE(has(both, "✓ Import complete")) << both;
  EXPECT_TRUE(has(both, "Investigation with ID 'inv_src' already exists")) << both;
  expect_whole(2, 1);
}

}  // namespace
}  // namespace velmora
