// The commit store without a database: hashes against an independent Python computation, the
// commit files, HEAD, investigation ids and the import history.
#include <sstream>

#include <gtest/gtest.h>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/time.h"
#include "platform/yaml.h"
#include "support/build_paths.h"
#include "support/temp_home.h"
#include "velmora/commands/knowledge.h"

namespace velmora::commands::knowledge {
namespace {

// The tests feed one snapshot fixture through the commit store and check what comes back, both
// from return values and from the files left on disk. Hashes are first held against a Python
// script's output. After that the tests trust `calculate_tree_hash` and `calculate_commit_hash`,
// and use them to recompute what `create_commit` wrote. The fixture class gives every store test
// its own temporary workspace, so each starts with no commits, HEAD or history. Within a test,
// order matters: each `create_commit` takes its parent from the HEAD that the previous step left.
const fs::path kHere = test::source_dir() / "tests" / "commands" / "knowledge";

// One field for each line the script prints, in the order it prints them.
struct Golden {
  std::string canonical, tree, commit;
};

// What Python's json and hashlib make of a snapshot file and a commit record.
Golden python_golden(const fs::path& snapshot, const std::string& parent, const std::string& inv,
                     const std::string& author, const std::string& timestamp, const std::string& message) {
  platform::process::ProcessSpec spec;
  spec.argv = {"python3", (kHere / "golden_hashes.py").string(), snapshot.string(), parent, inv, author, timestamp,
               message};
  // Arguments go as a list, so the message's space needs no quoting. The check below is an EXPECT
  // because ASSERT macros only work in functions returning void; after a failed run the caller's
  // comparisons still execute.
  auto r = platform::process::run(spec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Golden g;
  std::istringstream lines(r.out);
  // Reading by line relies on the canonical text holding no raw newline; one would shift the tree
  // and commit hashes into the wrong fields.
  std::getline(lines, g.canonical);
  std::getline(lines, g.tree);
  std::getline(lines, g.commit);
  return g;
}

TEST(KnowledgeHashes, MatchAnIndependentPythonComputation) {
  const fs::path fixture = kHere / "data" / "snapshot_fixture.json";
  const Json snapshot = platform::json::parse(platform::fs::read_file(fixture));
  // The script takes "-" as no parent, which matches the `std::nullopt` passed to
  // `calculate_commit_hash` below.
  const Golden py = python_golden(fixture, "-", "inv_fixture", "alice", "2026-12-19T10:20:31", "first commit");
  const std::string canonical = platform::json::canonical(snapshot);
  EXPECT_EQ(canonical, py.canonical);
  EXPECT_EQ(calculate_tree_hash(canonical), py.tree);
  // Fixed as well, so that a change to the script or the fixture cannot pass unnoticed.
  EXPECT_EQ(py.tree, "5efb9930dc801ced8796be3c8cfa6ef03f964a8234b299adf7b7f0954371b465");
  EXPECT_EQ(calculate_commit_hash(py.tree, std::nullopt, "alice", "2026-12-19T10:20:31", "first commit", "inv_fixture"),
            py.commit);
  // Same fixture, so the tree hash is unchanged and `py.tree` is reused; this run differs by
  // having a real parent, a later time and another message.
  const Golden child = python_golden(fixture, py.commit, "inv_fixture", "alice", "2026-12-19T10:25:00", "second");
  EXPECT_EQ(calculate_commit_hash(py.tree, py.commit, "alice", "2026-12-19T10:25:00", "second", "inv_fixture"),
            child.commit);
  // The header counts bytes of the canonical text: an empty mapping hashes "velmora-tree 2\0{}".
  EXPECT_EQ(calculate_tree_hash("{}"), platform::digest::sha256_hex(std::string("velmora-tree 2\0{}", 17)));
}

class CommitStore : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(ws_); }
  // Parses the fixture afresh each time and changes only the question, so the counts of findings,
  // hypotheses and challenges stay those of the file.
  Json snapshot(const std::string& question) {
    Json s = platform::json::parse(platform::fs::read_file(kHere / "data" / "snapshot_fixture.json"));
    s["investigation"]["question"] = question;
    return s;
  }
  // Spelled out by hand instead of asking `get_investigation_dir`, so the tests also pin the
  // directory layout.
  fs::path commits() const { return ws_ / ".velmora" / "investigations" / "inv_a" / "commits"; }
  // Must be declared before `ws_`, whose initialiser uses it: members are initialised in
  // declaration order.
  test::TempHome home_;
  fs::path ws_ = home_ / "ws";
};

TEST_F(CommitStore, WritesSnapshotMetadataAndHeadAndChainsParents) {
  // A fixed clock makes the timestamps predictable. The second commit is set 60 seconds and 1
  // microsecond later, so its timestamp also shows whether the fraction survives. The clock is
  // reset once both commits are written, before the checks.
  platform::time::set_clock([] { return platform::time::TimePoint(std::chrono::seconds(1'800'000'000)); });
  const std::string first = create_commit(ws_, "inv_a", "first", "manual", "alice", snapshot("Q é"));
  platform::time::set_clock([] { return platform::time::TimePoint(std::chrono::microseconds(1'800'000'060'000'001)); });
  const std::string second =
      create_commit(ws_, "inv_a", "second", "import", "bob", snapshot("Q é"), Json{{"owner", "o"}, {"repo", "r"}});
  platform::time::reset_clock();

  EXPECT_NE(first, second);
  EXPECT_EQ(get_head_commit(ws_ / ".velmora" / "investigations" / "inv_a"), second);
  // The snapshot file is the pretty form; re-canonicalising it gives the tree hash back.
  const std::string text = platform::fs::read_file(commits() / (first + ".vlmr"));
  // `rfind` with position 0 tests for a prefix. "version" ahead of "schema" shows that the file
  // keeps the snapshot's key order and not the sorted one.
  EXPECT_EQ(text.rfind("{\n  \"version\": \"3.0\",\n  \"schema\": ", 0), 0u);
  EXPECT_EQ(text.back(), '}');
  // The é is written as an ASCII escape in the snapshot file, yet the question loaded from the
  // metadata below compares equal to the plain letter.
  EXPECT_NE(text.find("Q \\u00e9"), std::string::npos);
  const Json first_meta = platform::yaml::load_file(commits() / (first + ".meta"));
  EXPECT_EQ(first_meta["tree_hash"], calculate_tree_hash(platform::json::canonical(platform::json::parse(text))));
  EXPECT_EQ(first_meta["commit_hash"], first);
  // There was no HEAD yet when the first commit was made, so its parent is null and not an empty
  // string.
  EXPECT_TRUE(first_meta["parent_hash"].is_null());
  EXPECT_EQ(first_meta["version"], "1.0");
  EXPECT_EQ(first_meta["investigation"], (Json{{"id", "inv_a"}, {"question", "Q é"}}));
  EXPECT_EQ(first_meta["stats"], (Json{{"challenges_total", 0}, {"findings_total", 2}, {"hypotheses_total", 1}}));
  EXPECT_EQ(first_meta["pushed"], false);
  EXPECT_TRUE(first_meta["pushed_at"].is_null());
  EXPECT_FALSE(first_meta.contains("source"));
  // The commit hash covers exactly the six fields of its record.
  EXPECT_EQ(
      calculate_commit_hash(first_meta["tree_hash"], std::nullopt, "alice", first_meta["timestamp"], "first", "inv_a"),
      first);

  const Json second_meta = platform::yaml::load_file(commits() / (second + ".meta"));
  EXPECT_EQ(second_meta["parent_hash"], first);
  EXPECT_EQ(second_meta["source"], (Json{{"owner", "o"}, {"repo", "r"}}));
  EXPECT_EQ(second_meta["type"], "import");
  EXPECT_EQ(second_meta["timestamp"],
            platform::time::isoformat(platform::time::TimePoint(std::chrono::microseconds(1'800'000'060'000'001))));
  // Block style with sorted keys, and texts that would read back as other types quoted.
  const std::string meta_text = platform::fs::read_file(commits() / (second + ".meta"));
  EXPECT_LT(meta_text.find("author:"), meta_text.find("commit_hash:"));
  EXPECT_LT(meta_text.find("tree_hash:"), meta_text.find("type:"));
  EXPECT_NE(meta_text.find("version: '1.0'"), std::string::npos) << meta_text;
  EXPECT_EQ(meta_text.find('{'), std::string::npos) << meta_text;
}

TEST_F(CommitStore, SourceOnlyForImportsAndHeadReading) {
  // A source is recorded only when the type is "import" and the object has content: here the type
  // rules it out, in the next commit the empty object does.
  const std::string manual = create_commit(ws_, "inv_a", "m", "manual", "a", snapshot("q"), Json{{"owner", "o"}});
  EXPECT_FALSE(platform::yaml::load_file(commits() / (manual + ".meta")).contains("source"));
  const std::string empty = create_commit(ws_, "inv_a", "m", "import", "a", snapshot("q"), Json::object());
  EXPECT_FALSE(platform::yaml::load_file(commits() / (empty + ".meta")).contains("source"));

  const fs::path inv_dir = get_investigation_dir(ws_, "inv_a");
  EXPECT_EQ(get_investigation_dir(ws_, "inv_a"), inv_dir);
  // The trailing newline is not part of the hash, so reading HEAD has to strip it.
  platform::fs::write_file_atomic(inv_dir / "HEAD", manual + "\n");
  EXPECT_EQ(get_head_commit(inv_dir), manual);
  // An empty HEAD is an empty parent, not none.
  platform::fs::write_file_atomic(inv_dir / "HEAD", "");
  const std::string after_empty = create_commit(ws_, "inv_a", "m", "manual", "a", snapshot("q"));
  EXPECT_EQ(platform::yaml::load_file(commits() / (after_empty + ".meta"))["parent_hash"], "");
  EXPECT_FALSE(get_head_commit(ws_ / "nowhere").has_value());
}

TEST_F(CommitStore, RefusesIdsThatAreNotOnePlainComponent) {
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", "../x", "a/b", std::string("a\0b", 3), "-x", "c:d", "a\nb"}) {
    // The id becomes a directory name, so "../x" would land outside the investigations directory.
    // The string with a NUL is built with an explicit length, as it would otherwise end at "a".
    EXPECT_THROW(get_investigation_dir(ws_, id), InvalidName) << id;
    EXPECT_THROW(create_commit(ws_, id, "m", "manual", "a", snapshot("q")), InvalidName) << id;
  }
  // Both calls have to refuse before creating anything; `SetUp` makes only the workspace itself.
  EXPECT_FALSE(fs::exists(ws_ / ".velmora"));
  EXPECT_NO_THROW(get_investigation_dir(ws_, "inv.with-dots_1"));
}

TEST_F(CommitStore, ImportHistoryGroupsRecordsBySource) {
  EXPECT_FALSE(get_last_import_from_source(ws_, "inv_a", "o/r/i").has_value());
  // The last four arguments are version, commit, imported count and skipped count. Sources are
  // compared case-sensitively, so the three calls give two groups: "o/r/i" with two records and
  // "O/r/i" with one.
  update_import_history(ws_, "inv_a", "o/r/i", "0123", "", 5, 0);
  update_import_history(ws_, "inv_a", "o/r/i", "v2", "abc", 3, 2);
  update_import_history(ws_, "inv_a", "O/r/i", "v1", "", 1, 0);
  // Returns the newest record of that source, v2, although another source was written after it.
  const auto last = get_last_import_from_source(ws_, "inv_a", "o/r/i");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)["source_version"], "v2");
  EXPECT_EQ((*last)["findings_skipped"], 2);
  const fs::path file = ws_ / ".velmora" / "investigations" / "inv_a" / "import_history.yaml";
  const Json history = platform::yaml::load_file(file);
  ASSERT_EQ(history["imports"].size(), 2u);
  EXPECT_EQ(history["imports"][0]["imports"].size(), 2u);
  EXPECT_EQ(history["imports"][1]["source"], "O/r/i");
  // A version made of digits and the ISO time stay texts when read back.
  EXPECT_EQ(history["imports"][0]["imports"][0]["source_version"], "0123");
  EXPECT_TRUE(history["imports"][0]["imports"][0]["imported_at"].is_string());
  const std::string text = platform::fs::read_file(file);
  EXPECT_LT(text.find("findings_imported"), text.find("findings_skipped"));
  EXPECT_LT(text.find("imported_at"), text.find("source_commit"));
  EXPECT_LT(text.find("- imports:"), text.find("  source:"));

  // An empty file is an empty history; an entry with no records yields nothing but is extended.
  platform::fs::write_file_atomic(file, "");
  EXPECT_FALSE(get_last_import_from_source(ws_, "inv_a", "o/r/i").has_value());
  platform::fs::write_file_atomic(
      file, "imports:\n- source: s\n  imports: []\n- source: s\n  imports:\n  - source_version: x\n");
  // Two entries share the source "s" and the first has no records, so the lookup must go on to the
  // second to find x.
  EXPECT_EQ((*get_last_import_from_source(ws_, "inv_a", "s"))["source_version"], "x");
  // The update, by contrast, extends the first matching entry, taking it from zero records to one.
  update_import_history(ws_, "inv_a", "s", "y", "", 0, 0);
  EXPECT_EQ(platform::yaml::load_file(file)["imports"][0]["imports"].size(), 1u);
  // A history of another shape is refused and left as it was.
  platform::fs::write_file_atomic(file, "something: else\n");
  // The shape has to be checked before writing, or the unrecognised content would be lost.
  EXPECT_THROW(update_import_history(ws_, "inv_a", "s", "y", "", 0, 0), std::runtime_error);
  EXPECT_EQ(platform::fs::read_file(file), "something: else\n");
}

}  // namespace
}  // namespace velmora::commands::knowledge
