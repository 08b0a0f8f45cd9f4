// The knowledge commands as a user runs them: the real `velmora` in a temporary HOME, on a
// workspace whose database is a real velmora-graphd.
#include <algorithm>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/yaml.h"
#include "support/build_paths.h"
#include "snapshot_compare.h"
#include "support/graphd_server.h"
#include "support/redis_server.h"
#include "support/temp_home.h"
#include "support/velmora_cli.h"
#include "velmora/registry/key_store.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::velmora_run;

// Starting graph for each fixture test. The expected numbers come from here: two findings, one
// hypothesis and two challenges, with three edges between records (INSPIRED, HAS_CHILD and the
// challenge's HAS_FINDING). Confidence 0.9 counts as high and 0.8 does not, and the non-ASCII
// letter in fnd_1 tests how export escapes text. Changing a record here changes the literal
// outputs expected below.
constexpr const char* kSeed =
    "CREATE (i:Investigation {id: 'inv_a', research_question: 'Why do corals bleach?', status: 'in_progress',"
    "                         created_at: datetime('2026-12-01T08:00:00Z')})\n"
    "CREATE (i)-[:HAS_FINDING]->(f1:Finding {id: 'fnd_1', statement: 'Heat stress \u00e9', confidence: 0.9})\n"
    "CREATE (i)-[:HAS_FINDING]->(f2:Finding {id: 'fnd_2', statement: 'Light', confidence: 0.8})\n"
    "CREATE (i)-[:HAS_HYPOTHESIS]->(h:Hypothesis {id: 'hyp_1', statement: 'Symbionts leave', status: 'validated'})\n"
    "CREATE (i)-[:HAS_CHALLENGE]->(c1:Challenge {id: 'chl_1', statement: 'Which?', status: 'resolved'})\n"
    "CREATE (i)-[:HAS_CHALLENGE]->(c2:Challenge {id: 'chl_2', statement: 'When?'})\n"
    "CREATE (f1)-[:INSPIRED]->(h), (c1)-[:HAS_CHILD]->(c2), (c1)-[:HAS_FINDING]->(f2)";

// Shares one database server across the suite but gives each test its own home directory, so
// commit stores and configuration start empty while the graph has to be reset by hand.
class KnowledgeCli : public testing::Test {
 protected:
  // Leaves suite_ null when the server binary is absent; SetUp turns that into a skip instead of a
  // failure.
  static void SetUpTestSuite() {
    if (test::GraphdServer::available()) suite_ = std::make_unique<test::GraphdSuite>("UTC");
  }
  static void TearDownTestSuite() { suite_.reset(); }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the code after it may
    // dereference suite_.
    if (!suite_) GTEST_SKIP() << "velmora-graphd has not been built";
    // The previous test's nodes are still in the shared database, and the seed uses CREATE, so
    // without clearing first the records would be duplicated.
    suite_->clear();
    suite_->run(kSeed);
    write_config(suite_->server().port());
    // Commit refuses to run without a signed-in user; the same name goes into the hash
    // recomputation as the author.
    registry::key_store::save_config(Json{{"auth", {{"velmora_user", "alice"}}}});
  }
  // Takes the port as a parameter so that a test can point the workspace at a port nobody serves
  // and later back at the real server.
  void write_config(int port) {
    fs::create_directories(ws_);
    Json cfg = {{"database",
                 {{"type", "local"},
                  {"bolt_port", port},
                  {"auth", {{"username", "neo4j"}, {"password", test::GraphdServer::kPassword}}}}}};
    platform::fs::write_file_atomic(ws_ / "velmora.yaml", platform::yaml::dump(cfg), 0600);
  }
  // Store of inv_a only. The HEAD file lies one level up, beside this directory, which is why
  // tests reach it through ".." or parent_path().
  fs::path commits() const { return ws_ / ".velmora" / "investigations" / "inv_a" / "commits"; }
  // Turns the eight characters the command prints into the full hash by looking for the snapshot
  // file whose name starts with them. Returns an empty string when the output has no success
  // marker or no file matches, so callers assert a length of 64 before they build paths from the
  // result.
  std::string commit_hash(const CliRun& r) {
    const std::string marker = "✓ Commit created: ";
    auto pos = r.out.find(marker);
    if (pos == std::string::npos) return "";
    const std::string prefix = r.out.substr(pos + marker.size(), 8);
    for (const auto& e : fs::directory_iterator(commits()))
      if (e.path().extension() == ".vlmr" && e.path().stem().string().rfind(prefix, 0) == 0)
        return e.path().stem().string();
    return "";
  }
  Json stored(const std::string& hash) {
    return platform::json::parse(platform::fs::read_file(commits() / (hash + ".vlmr")));
  }

  // Must stay declared before ws_, whose initializer reads it; members are initialized in
  // declaration order.
  test::TempHome home_;
  fs::path ws_ = home_ / ".velmora" / "workspaces" / "lab";
  static std::unique_ptr<test::GraphdSuite> suite_;
};
std::unique_ptr<test::GraphdSuite> KnowledgeCli::suite_;

// Follows one investigation through its whole cycle: commit a, edit the graph, commit b, restore
// a, commit again. Each step relies on the store and HEAD left by the one before, so the blocks
// cannot be reordered.
TEST_F(KnowledgeCli, CommitLogStatusChangeCommitRestoreGivesTheFirstStateBack) {
  CliRun first = velmora_run({"commit", "inv_a", "--ws", "lab", "-m", "Before the \"change\""});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // rfind with position 0 can only match at the start, so a result of 0 means "begins with". The
  // tests use this idiom where the rest of the output varies, here the hash.
  EXPECT_EQ(first.out.rfind(
                "Committing investigation: inv_a\nWorkspace: lab\n\nChanges since last commit:\n"
                "  + 2 findings (total)\n  + 1 hypotheses (total)\n  + 2 challenges (total)\n\n✓ Commit created: ",
                0),
            0u)
      << first.out;
  // The quotes inside the message are printed as they are, without escaping.
  EXPECT_NE(first.out.find("  Message: \"Before the \"change\"\"\n  Type: manual\n"), std::string::npos);
  const std::string a = commit_hash(first);
  ASSERT_EQ(a.size(), 64u);

  // Both hashes of the stored commit, recomputed by Python from the file and the metadata.
  const Json meta = platform::yaml::load_file(commits() / (a + ".meta"));
  platform::process::ProcessSpec py;
  // The timestamp is read back from the metadata because the commit hash depends on it; a fresh
  // time would give a different hash.
  py.argv = {"python3",
             (test::source_dir() / "tests/commands/knowledge/golden_hashes.py").string(),
             (commits() / (a + ".vlmr")).string(),
             "-",
             "inv_a",
             "alice",
             meta["timestamp"].get<std::string>(),
             "Before the \"change\""};
  auto golden = platform::process::run(py);
  ASSERT_EQ(golden.exit_code, 0) << golden.err;
  std::istringstream lines(golden.out);
  std::string canonical, tree, commit;
  // The script prints the canonical text first. It has to be read to reach the two hashes, but is
  // not compared.
  std::getline(lines, canonical);
  std::getline(lines, tree);
  std::getline(lines, commit);
  EXPECT_EQ(meta["tree_hash"], tree);
  EXPECT_EQ(meta["commit_hash"], commit);
  // The recomputed commit hash must also equal the file name, since that name is how restore finds
  // a commit.
  EXPECT_EQ(commit, a);

  // Export writes what a commit stores.
  CliRun exported = velmora_run({"export", "inv_a", "--ws", "lab", "--format", "json"}, "", home_.path());
  ASSERT_EQ(exported.status, 0) << exported.err;
  // The path is relative to the working directory passed as the third argument, so the file is
  // looked for under the temporary home.
  EXPECT_EQ(exported.out,
            "Exporting investigation: inv_a\n\nContents:\n  Findings: 2\n  Hypotheses: 1\n  Challenges: 2\n\n"
            "✓ Exported to: ./inv_a.json\n");
  const std::string file = platform::fs::read_file(home_ / "inv_a.json");
  EXPECT_EQ(test::comparable_snapshot(platform::json::parse(file)), test::comparable_snapshot(stored(a)));
  // The seeded accented letter must have been written as an escape. The cast matters: where char
  // is signed, bytes from 0x80 up are negative and would pass the comparison.
  EXPECT_TRUE(std::all_of(file.begin(), file.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));

  // Without --format and --output: ./<id>.vlmr in the working directory; a directory as --output
  // gets the file inside it.
  fs::create_directories(home_ / "out");
  EXPECT_NE(velmora_run({"export", "inv_a", "--ws", "lab"}, "", home_.path()).out.find("✓ Exported to: ./inv_a.vlmr\n"),
            std::string::npos);
  // The format name doubles as the file extension, and the content is expected to match the
  // default export.
  EXPECT_NE(velmora_run({"export", "inv_a", "--ws", "lab", "-o", "out", "--format", "tavik"}, "", home_.path())
                .out.find("✓ Exported to: out/inv_a.tavik\n"),
            std::string::npos);
  EXPECT_EQ(test::comparable_snapshot(platform::json::parse(platform::fs::read_file(home_ / "out" / "inv_a.tavik"))),
            test::comparable_snapshot(platform::json::parse(platform::fs::read_file(home_ / "inv_a.vlmr"))));

  CliRun status = velmora_run({"status", "inv_a", "--ws", "lab"});
  // One finding of two is high-confidence (0.9, not 0.8) and one challenge of two is resolved, as
  // chl_2 has no status. The date is the first ten characters of the timestamp, its year, month
  // and day.
  EXPECT_EQ(status.out,
            "\nInvestigation: inv_a\nQuestion: \"Why do corals bleach?\"\nStatus: in_progress\n\nStatistics:\n"
            "  Findings: 2 (1 high-confidence)\n  Hypotheses: 1 (1 validated)\n  Challenges: 2 (1 resolved)\n\n"
            "Last commit: " +
                a.substr(0, 8) + " (" + meta["timestamp"].get<std::string>().substr(0, 10) +
                ")\nUnpushed commits: 1\n");

  // These edits cover the kinds of difference a restore has to undo: changed values, an added node
  // and a removed edge.
  suite_->run("MATCH (f:Finding {id: 'fnd_1'}) SET f.statement = 'changed', f.confidence = 0.1");
  suite_->run(
      "MATCH (i:Investigation {id: 'inv_a'}) SET i.status = 'paused' CREATE (i)-[:HAS_FINDING]->(:Finding {id: 'fnd_3'})");
  suite_->run("MATCH (:Challenge {id: 'chl_1'})-[r:HAS_CHILD]->() DELETE r");
  // 46 characters is just too long for the log's message column, which shows 42 of them plus three
  // dots, 45 in all.
  CliRun second = velmora_run({"commit", "inv_a", "--ws", "lab", "-m", std::string(46, 'x')});
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string b = commit_hash(second);
  EXPECT_EQ(platform::yaml::load_file(commits() / (b + ".meta"))["parent_hash"], a);

  CliRun log = velmora_run({"log", "inv_a", "--ws", "lab"});
  EXPECT_EQ(log.out.rfind("\nCommit History: inv_a\n\nHash      Type    Message", 0), 0u) << log.out;
  // The newer commit must be listed above the older one, hence the comparison of positions.
  EXPECT_LT(log.out.find(b.substr(0, 8) + "  manual  \"" + std::string(42, 'x') + "...\""),
            log.out.find(a.substr(0, 8)))
      << log.out;

  // A seven-character prefix is enough to name the commit; the "y" on standard input answers the
  // confirmation question.
  CliRun restored = velmora_run({"restore", a.substr(0, 7), "--inv", "inv_a", "--ws", "lab"}, "y\n");
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_NE(restored.out.find("\nRestore investigation: inv_a\nTo commit: " + a.substr(0, 8) +
                              "\nMessage: \"Before the \"change\"\"\nDate: "),
            std::string::npos)
      << restored.out;
  EXPECT_NE(
      restored.out.find("This commit contains:\n  Findings: 2\n  Hypotheses: 1\n  Challenges: 2\n\nCurrent HEAD: " +
                        b.substr(0, 8)),
      std::string::npos);
  // Six nodes are deleted because fnd_3 was added: three findings, one hypothesis and two
  // challenges, with the investigation itself not counted. The three relationships are the edges
  // between records, including the HAS_CHILD edge removed above; links from the investigation are
  // not in that number.
  EXPECT_NE(restored.out.find(
                "\nRestoring...\n  Deleting current investigation data...\n    Deleted 6 nodes\n"
                "  Reimporting from commit snapshot...\n    Imported 2 findings\n    Imported 1 hypotheses\n"
                "    Imported 2 challenges\n    Imported 3 relationships\n\n✓ Investigation restored to commit " +
                a.substr(0, 8) + "\n  HEAD now at: " + a.substr(0, 8) + "\n"),
            std::string::npos)
      << restored.out;
  // HEAD holds the full hash with no newline after it.
  EXPECT_EQ(platform::fs::read_file(commits() / ".." / "HEAD"), a);

  // The records and edges now equal the first snapshot's; the investigation starts again.
  CliRun after = velmora_run({"export", "inv_a", "--ws", "lab", "-o", (home_ / "after.vlmr").string()});
  ASSERT_EQ(after.status, 0) << after.err;
  const Json restored_snapshot = platform::json::parse(platform::fs::read_file(home_ / "after.vlmr"));
  // Only the content is compared here, because the restored investigation gets a new creation
  // time, as the last check of this block confirms.
  EXPECT_EQ(test::comparable_content(restored_snapshot), test::comparable_content(stored(a)));
  EXPECT_EQ(restored_snapshot["investigation"]["question"], "Why do corals bleach?");
  EXPECT_EQ(restored_snapshot["investigation"]["status"], "in_progress");
  EXPECT_NE(restored_snapshot["investigation"]["created_at"], stored(a)["investigation"]["created_at"]);

  // The next commit branches from the restored one; the newer commit stays in the store.
  CliRun third = velmora_run({"commit", "inv_a", "--ws", "lab", "-m", "after restore"});
  // The parent is a and not b, which shows that restore moved HEAD back and that commit reads its
  // parent from there.
  EXPECT_EQ(platform::yaml::load_file(commits() / (commit_hash(third) + ".meta"))["parent_hash"], a);
  EXPECT_TRUE(fs::exists(commits() / (b + ".vlmr")));
  // HEAD already names this commit, so the command must end without asking; no answer is supplied.
  EXPECT_EQ(velmora_run({"restore", commit_hash(third), "--inv", "inv_a", "--ws", "lab"}).out.find("Proceed"),
            std::string::npos);
}

// Goes through the refusals one by one, changing the sign-in or the port for a case and putting it
// back afterwards. The repeated checks that the workspace has no .velmora directory only mean
// something while no commit in this test succeeds.
TEST_F(KnowledgeCli, RefusesWithoutWorkspaceSignInOrDatabaseAndWritesNothing) {
  // A workspace that is not there is named before anything else the command would refuse.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"commit", "inv_a", "--ws", "nope", "-m", "m"},
        {"commit", "../x", "--ws", "nope", "-m", "m"},
        {"status", "inv_a", "--ws", "nope"},
        {"log", "inv+1", "--ws", "nope"},
        {"export", "inv_a", "--ws", "nope"},
        {"restore", "ab", "--inv", "inv+1", "--ws", "nope"},
        {"push", "inv_a", "--ws", "nope"},
        {"import", "o/r/inv_a", "--ws", "nope"},
        {"merge", "o/r/inv_a", "--into", "inv_a", "--ws", "nope", "--merger", "none-such"}}) {
    // Several of these argument lists carry a second mistake, such as a bad id or an unknown
    // merger. The exact match on the error text proves that only the workspace is reported. The
    // exit status is 0 even so.
    CliRun no_ws = velmora_run(args);
    EXPECT_EQ(no_ws.status, 0) << args[0];
    EXPECT_EQ(no_ws.err, "Error: Workspace 'nope' not found\n") << args[0];
    EXPECT_EQ(no_ws.out, "") << args[0];
  }
  // A workspace without its velmora.yaml, or with one that cannot be read, has no database to
  // commit from; the reports say nothing of a missing file but name a damaged one.
  const fs::path bare = home_ / ".velmora" / "workspaces" / "bare";
  fs::create_directories(bare);
  CliRun no_config = velmora_run({"commit", "inv_a", "--ws", "bare", "-m", "m"});
  EXPECT_EQ(no_config.status, 1);
  EXPECT_EQ(no_config.err, "Error: Workspace config not found: " + (bare / "velmora.yaml").string() + "\n");
  // Status can still report without a configuration, whereas commit needs the database and fails.
  EXPECT_EQ(velmora_run({"status", "inv_a", "--ws", "bare"}).status, 0);
  // The bracket is never closed, so this is not valid YAML.
  platform::fs::write_file_atomic(bare / "velmora.yaml", "database: [\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"commit", "inv_a", "--ws", "bare", "-m", "m"}, {"status", "inv_a", "--ws", "bare"}}) {
    CliRun damaged = velmora_run(args);
    EXPECT_EQ(damaged.status, 1) << args[0];
    // Only the beginning is compared, since the parser's own explanation follows the colon.
    EXPECT_EQ(damaged.err.rfind("Error: Cannot read workspace config " + (bare / "velmora.yaml").string() + ": ", 0),
              0u)
        << args[0] << damaged.err;
  }
  EXPECT_FALSE(fs::exists(bare / ".velmora"));
  for (const char* cmd : {"log", "status", "export"})
    EXPECT_EQ(
        velmora_run({cmd, "inv_a", "--ws", "../lab"}).err,
        "Error: Invalid workspace name '../lab': use letters, digits, '.', '_' and '-', starting with a letter or digit\n")
        << cmd;

  // Saves a configuration without a user, which signs alice out until she is saved again below.
  registry::key_store::save_config(Json::object());
  CliRun anonymous = velmora_run({"commit", "inv_a", "--ws", "lab", "-m", "m"});
  EXPECT_EQ(anonymous.status, 0);
  EXPECT_EQ(anonymous.err, "Error: Not authenticated. Run: velmora auth login\n");
  EXPECT_FALSE(fs::exists(ws_ / ".velmora"));
  registry::key_store::save_config(Json{{"auth", {{"velmora_user", "alice"}}}});

  // A database that does not answer is no empty investigation: nothing is committed.
  write_config(test::free_port());
  CliRun down = velmora_run({"commit", "inv_a", "--ws", "lab", "-m", "m"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err, "Error: Database is not running. Start it with:\n\n  velmora db start --ws lab\n");
  EXPECT_FALSE(fs::exists(ws_ / ".velmora"));
  CliRun export_down = velmora_run({"export", "inv_a", "--ws", "lab"}, "", home_.path());
  EXPECT_EQ(export_down.out, "Exporting investigation: inv_a\n");
  EXPECT_EQ(export_down.err, "Error: Could not connect to database\n");
  EXPECT_FALSE(fs::exists(home_ / "inv_a.vlmr"));
  // Unlike commit and export, status carries on after the connection failure: it puts the reason
  // in its report, still prints the import history and exits with 0.
  CliRun status_down = velmora_run({"status", "inv_a", "--ws", "lab", "--imports"});
  EXPECT_EQ(status_down.out,
            "\nInvestigation: inv_a\nDatabase: could not be read: Database is not running. Start it with:\n\n"
            "  velmora db start --ws lab\n\nNo import history.\n");
  EXPECT_EQ(status_down.status, 0);
  // Back to the live server, so that the refusals below come from the ids and not from an
  // unreachable database.
  write_config(suite_->server().port());

  // Ids that are no plain name are refused before anything is read or written, by one rule: an
  // id that could be committed but never pushed ("inv+1", "inv 1") is refused everywhere.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"commit", "../../x", "--ws", "lab", "-m", "m"},
                                               {"commit", "inv+1", "--ws", "lab", "-m", "m"},
                                               {"commit", "inv 1", "--ws", "lab", "-m", "m"},
                                               {"log", "..", "--ws", "lab"},
                                               {"log", "inv 1", "--ws", "lab"},
                                               {"status", "a/b", "--ws", "lab"},
                                               {"status", "inv+1", "--ws", "lab"},
                                               {"export", "../x", "--ws", "lab"},
                                               {"export", "inv:1", "--ws", "lab"},
                                               {"restore", "ab", "--inv", "../..", "--ws", "lab"},
                                               {"restore", "ab", "--inv", "inv+1", "--ws", "lab"},
                                               {"push", "inv+1", "--ws", "lab"}}) {
    CliRun r = velmora_run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    // The id is the second argument, except for restore, where it follows --inv. The comparison
    // yields 0 or 1, so the index is 1 for most commands and 1 + 2 = 3 for restore.
    EXPECT_EQ(r.err.rfind("Error: Invalid investigation ID: '" + args[1 + (args[0] == "restore") * 2] + "'", 0), 0u)
        << args[0] << r.err;
  }
  EXPECT_FALSE(fs::exists(ws_ / ".velmora"));
  // Having no commits is an ordinary answer on standard output, not an error.
  EXPECT_EQ(velmora_run({"log", "inv_a", "--ws", "lab"}).out, "No commits found for investigation inv_a\n");
}

// A commit builds on HEAD: a HEAD that names no commit of the store (garbage, a hash of another
// store, a bare prefix) stops the commit with the file's name, and nothing is written.
TEST_F(KnowledgeCli, ACommitOnADamagedHeadIsRefusedAndWritesNothing) {
  const std::string first = commit_hash(velmora_run({"commit", "inv_a", "--ws", "lab", "-m", "first"}));
  ASSERT_EQ(first.size(), 64u);
  const fs::path head = commits().parent_path() / "HEAD";
  // In order: text that is no hash, a well-formed hash that no commit has, a real hash cut to 8
  // characters, one whose last character is not hexadecimal, and two raw bytes. The last needs an
  // explicit length because it starts with a NUL, which would otherwise end the string.
  for (const std::string& damaged : {std::string("garbage\n"), std::string(64, 'f'), first.substr(0, 8),
                                     first.substr(0, 63) + "G", std::string("\0\xff", 2)}) {
    SCOPED_TRACE(damaged);
    platform::fs::write_file_atomic(head, damaged);
    // Counted before the attempt and again after it, so a stray snapshot or metadata file would
    // show up even though HEAD is unchanged.
    const auto files = std::distance(fs::directory_iterator(commits()), fs::directory_iterator());
    CliRun r = velmora_run({"commit", "inv_a", "--ws", "lab", "-m", "second"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: " + head.string() + " ", 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("✓"), std::string::npos) << r.out;
    EXPECT_EQ(platform::fs::read_file(head), damaged);
    EXPECT_EQ(std::distance(fs::directory_iterator(commits()), fs::directory_iterator()), files);
  }
  // A trailing newline after a valid hash is accepted, and the parent recorded below is the hash
  // without it. So "garbage" was refused for its content, not for its newline.
  platform::fs::write_file_atomic(head, first + "\n");
  const std::string second = commit_hash(velmora_run({"commit", "inv_a", "--ws", "lab", "-m", "second"}));
  ASSERT_EQ(second.size(), 64u);
  EXPECT_EQ(platform::yaml::load_file(commits() / (second + ".meta"))["parent_hash"], first);
}

TEST_F(KnowledgeCli, RestoreMatchesHexPrefixesLiterallyAndAsksFirst) {
  CliRun missing = velmora_run({"restore", "ab", "--inv", "inv_a", "--ws", "lab"});
  EXPECT_EQ(missing.err, "Error: No commits found for investigation inv_a\n");
  // Fifty characters, to show that the list of available commits cuts the message to 40 while the
  // restore question prints it whole.
  const std::string a = commit_hash(velmora_run({"commit", "inv_a", "--ws", "lab", "-m", std::string(50, 'm')}));
  ASSERT_EQ(a.size(), 64u);
  // Two more snapshot files that share a prefix, so that prefix is ambiguous; the prefix is one the
  // real commit's hash does not begin with (it is made of the time of the commit).
  const std::string shared = a.rfind("ab", 0) == 0 ? "cd" : "ab";
  // Two characters plus 62 make a full-length name of 64; the two names differ from the third
  // character on.
  const std::string x = shared + std::string(62, '0'), y = shared + std::string(62, '1');
  // Only the snapshots are copied, without .meta files. That makes both names match a prefix while
  // neither is a complete commit.
  fs::copy_file(commits() / (a + ".vlmr"), commits() / (x + ".vlmr"));
  fs::copy_file(commits() / (a + ".vlmr"), commits() / (y + ".vlmr"));

  // Not hexadecimal, upper case, a pattern: nothing matches; every commit is listed.
  for (const std::string prefix : {"*", "AB", "a?", "../"}) {
    CliRun r = velmora_run({"restore", prefix, "--inv", "inv_a", "--ws", "lab"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Error: Commit '" + prefix + "' not found\n") << prefix;
    // The exact match also shows that the two copies without metadata are left out of the list.
    // Treated as a pattern, "*" would have matched all three files.
    EXPECT_EQ(r.out, "\nAvailable commits:\n  " + a.substr(0, 8) + ": \"" + std::string(40, 'm') + "\"\n") << prefix;
  }
  CliRun ambiguous = velmora_run({"restore", shared, "--inv", "inv_a", "--ws", "lab"});
  EXPECT_EQ(ambiguous.err, "Error: Ambiguous commit hash. Multiple matches:\n");
  EXPECT_NE(ambiguous.out.find("  " + x + "\n"), std::string::npos);
  EXPECT_NE(ambiguous.out.find("  " + y + "\n"), std::string::npos);

  // A snapshot file without its commit record is no commit HEAD may name: refused before the question.
  suite_->run("MATCH (f:Finding {id: 'fnd_1'}) SET f.statement = 'kept'");
  // Three characters are enough to tell x from y, so this gets past the ambiguity check and meets
  // the missing record. The "y" is ready in case the question were asked after all.
  CliRun partial = velmora_run({"restore", x.substr(0, 3), "--inv", "inv_a", "--ws", "lab"}, "y\n");
  EXPECT_EQ(partial.status, 1);
  EXPECT_EQ(partial.err, "Error: Commit " + x.substr(0, 8) + " has no commit record (" + x +
                             ".meta) in the store; it cannot be restored\n");
  EXPECT_EQ(partial.out.find("Proceed with restore?"), std::string::npos) << partial.out;
  EXPECT_EQ(platform::fs::read_file(commits() / ".." / "HEAD"), a);

  // Declining changes nothing.
  const std::string b = commit_hash(velmora_run({"commit", "inv_a", "--ws", "lab", "-m", "second"}));
  // HEAD must have moved on to b, or restoring a would end as "Already at this commit" and never
  // reach the question.
  ASSERT_EQ(b.size(), 64u);
  CliRun declined = velmora_run({"restore", a.substr(0, 8), "--inv", "inv_a", "--ws", "lab"}, "n\n");
  EXPECT_NE(declined.out.find("Message: \"" + std::string(50, 'm') + "\"\n"), std::string::npos) << declined.out;
  EXPECT_NE(declined.out.find("\nCurrent HEAD: " + b.substr(0, 8) + "\n"), std::string::npos) << declined.out;
  EXPECT_NE(declined.out.find("Restore cancelled.\n"), std::string::npos);
  // The statement was changed after commit a, so a restore would have brought back the seeded
  // text. Finding "kept" proves the database was not touched.
  EXPECT_EQ(suite_->run("MATCH (f:Finding {id: 'fnd_1'}) RETURN f.statement AS s").front()["s"].as_string(), "kept");
  EXPECT_EQ(platform::fs::read_file(commits() / ".." / "HEAD"), b);
  CliRun at_head = velmora_run({"restore", b, "--inv", "inv_a", "--ws", "lab"});
  EXPECT_NE(at_head.out.find("Already at this commit. Nothing to do.\n"), std::string::npos);
}

// Builds files that differ from a real snapshot only in version and type, so nothing else can
// account for the refusal.
TEST_F(KnowledgeCli, RestoreRefusesAnotherKindOfVlmrFileAndChangesNothing) {
  const std::string a = commit_hash(velmora_run({"commit", "inv_a", "--ws", "lab", "-m", "first"}));
  ASSERT_EQ(a.size(), 64u);
  suite_->run("MATCH (f:Finding {id: 'fnd_1'}) SET f.statement = 'kept'");
  // An artefact's snapshot and a research tree carry other versions and types.
  const std::vector<std::pair<std::string, std::string>> kinds = {{"2.0", "tavik_proposal"}, {"3.0", "research_tree"}};
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    Json other = stored(a);
    other["version"] = kinds[k].first;
    other["type"] = kinds[k].second;
    // Gives "c" and then "d" followed by 63 zeros: hexadecimal names of full length, one for each
    // kind.
    const std::string hash = std::string(1, static_cast<char>('c' + k)) + std::string(63, '0');
    platform::fs::write_file_atomic(commits() / (hash + ".vlmr"), platform::json::dumps(other), 0600);
    // Without this metadata the restore would already stop at the missing commit record and never
    // look at the kind of file.
    fs::copy_file(commits() / (a + ".meta"), commits() / (hash + ".meta"));
    CliRun r = velmora_run({"restore", hash, "--inv", "inv_a", "--ws", "lab"}, "y\n");
    EXPECT_NE(r.status, 0) << kinds[k].second;
    EXPECT_NE(r.err.find("is not an investigation snapshot"), std::string::npos) << r.err;
  }
  EXPECT_EQ(suite_->run("MATCH (f:Finding {id: 'fnd_1'}) RETURN f.statement AS s").front()["s"].as_string(), "kept");
  EXPECT_EQ(platform::fs::read_file(commits() / ".." / "HEAD"), a);
}

// Uses no fixture, so it also runs where the database server has not been built.
TEST(KnowledgeCommandTable, HelpAndParser) {
  test::TempHome home;
  CliRun root = velmora_run({"--help"});
  // The leading spaces and the one after the name tie the match to an entry of the command list
  // rather than to a word in a description.
  for (const char* line :
       {"  commit ", "  export ", "  fetch ", "  import ", "  log ", "  merge ", "  push ", "  restore ", "  status "})
    EXPECT_NE(root.out.find(line), std::string::npos) << line;
  EXPECT_NE(velmora_run({"db", "--help"})
                .out.find("  For investigation-level restore, use: velmora restore <commit> --inv <inv>\n"),
            std::string::npos);
  CliRun commit_help = velmora_run({"commit", "--help"});
  EXPECT_EQ(commit_help.out.rfind(
                "Usage: velmora commit [OPTIONS] INVESTIGATION\n\n"
                "  Create a manual commit of an investigation's current state.\n\n  Examples:\n"
                "      velmora commit inv_abc123 --ws my-workspace -m \"Analyzed VEGF pathway interactions\"\n",
                0),
            0u)
      << commit_help.out;
  EXPECT_NE(velmora_run({"restore", "--help"})
                .out.find("  To see available commits:\n      velmora log inv_xyz --ws my-workspace"),
            std::string::npos);
  // Status 2 marks a usage error. Workspace "w" does not exist either, but that alone would give
  // status 0, so these lines also show that arguments are checked before the workspace is looked
  // up. Here the long form --message is refused; the cases after it cover missing options or
  // arguments and values that are not accepted, such as "JSON" in capitals.
  EXPECT_EQ(velmora_run({"commit", "inv", "--ws", "w", "--message", "m"}).status, 2);
  EXPECT_EQ(velmora_run({"commit", "inv", "--ws", "w"}).status, 2);
  EXPECT_EQ(velmora_run({"restore", "ab", "--ws", "w"}).status, 2);
  EXPECT_EQ(velmora_run({"export", "inv", "--ws", "w", "--format", "JSON"}).status, 2);
  EXPECT_EQ(velmora_run({"import", "o/r/i", "--ws", "w", "--newid", "maybe"}).status, 2);
  EXPECT_EQ(velmora_run({"import", "o/r/i"}).status, 2);
  EXPECT_EQ(velmora_run({"push", "inv"}).status, 2);
  EXPECT_EQ(velmora_run({"fetch"}).status, 2);
  // The flag parses without a value, so the command gets as far as the workspace lookup.
  EXPECT_EQ(velmora_run({"status", "inv", "--ws", "w", "--imports"}).err, "Error: Workspace 'w' not found\n");
}

}  // namespace
}  // namespace velmora
