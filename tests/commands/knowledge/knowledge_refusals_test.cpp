// The knowledge writes when they are refused, as a user meets them: the real `velmora` in a
// temporary HOME on a real velmora-graphd. A snapshot, a store or a graph write that is refused
// leaves the investigation, its records, HEAD and the import history as they were, and says so
// before any question; what import and merge take in, restore gives back.
#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "cached_source_fixture.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/yaml.h"
#include "support/velmora_cli.h"
#include "platform/neo4j/value_json.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::velmora_run;

constexpr const char* kSource = test::kCachedSource;

std::string snapshot_with(const std::string& members) {
  return R"({"version": "3.0", "type": "investigation_snapshot", )" + members + "}";
}

const std::string kGood = snapshot_with(R"(
  "investigation": {"id": "inv_src", "question": "Why do corals bleach?"},
  "findings": [{"id": "fnd_r1", "statement": "Heat stress", "confidence": 0.9}],
  "hypotheses": [{"id": "hyp_r1", "statement": "Symbionts leave"}],
  "edges": [{"source": "fnd_r1", "type": "SUPPORTS", "target": "hyp_r1"}])");

// What upstream has since: one finding more.
const std::string kNewer = snapshot_with(R"(
  "investigation": {"id": "inv_src", "question": "Why do corals bleach?"},
  "findings": [{"id": "fnd_r1", "statement": "Heat stress", "confidence": 0.9},
               {"id": "fnd_new", "statement": "Acid", "confidence": 0.9}],
  "hypotheses": [{"id": "hyp_r1", "statement": "Symbionts leave"}])");

// inv_src imported from the source, then given a finding of its own and committed.
class KnowledgeRefusals : public test::CachedSourceFixture {
 protected:
  void SetUp() override {
    CachedSourceFixture::SetUp();
    if (IsSkipped()) return;
    cache_source(kGood);
    CliRun imported = velmora_run({"import", kSource, "--ws", "lab"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    import_commit_ = head();
    suite_->run("MATCH (i:Investigation {id: 'inv_src'}) CREATE (i)-[:HAS_FINDING]->(:Finding {id: 'fnd_local'})");
    CliRun own = velmora_run({"commit", "inv_src", "--ws", "lab", "-m", "Own finding"});
    ASSERT_EQ(own.status, 0) << own.err;
  }
  std::string head() const { return platform::fs::read_file(inv_dir("inv_src") / "HEAD"); }
  fs::path commits() const { return inv_dir("inv_src") / "commits"; }
  // A snapshot of the source newer than the one cached: the one import and merge take.
  void cache_newer(const std::string& snapshot) const {
    platform::fs::write_file_atomic(cache_ / "c0ffee99.vlmr", snapshot);
    fs::last_write_time(cache_ / "c0ffee99.vlmr",
                        fs::last_write_time(cache_ / "c0ffee12.vlmr") + std::chrono::seconds(10));
  }
  // Everything a refusal must leave alone: the graph whole, HEAD, the history, the store's files.
  std::string state() const {
    Json out = Json::object();
    for (const auto& row : suite_->run("MATCH (n) RETURN n.id AS id, labels(n) AS l, properties(n) AS p"))
      out["nodes"].push_back(platform::neo4j::to_json(row["p"]));
    for (const auto& row : suite_->run("MATCH (a)-[r]->(b) RETURN a.id AS a, type(r) AS t, b.id AS b"))
      out["relationships"].push_back(row["a"].as_string() + " " + row["t"].as_string() + " " + row["b"].as_string());
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(commits())) files.insert(e.path().filename().string());
    out["files"] = files;
    out["head"] = head();
    out["history"] = platform::fs::read_file(inv_dir("inv_src") / "import_history.yaml");
    std::sort(out["nodes"].begin(), out["nodes"].end());
    std::sort(out["relationships"].begin(), out["relationships"].end());
    return platform::json::canonical(out);
  }
  std::string import_commit_;
};

// A cached snapshot that breaks the snapshot rule is named and refused before import or merge
// touch anything: no overwrite deletes the investigation first, no fork is made of it.
TEST_F(KnowledgeRefusals, ASnapshotOutsideTheRuleIsRefusedBeforeAnyWrite) {
  const std::string finding = R"("findings": [{"id": "fnd_r1"}], )";
  struct Case {
    const char* name;
    std::string snapshot;
    const char* fault;
  };
  const Case cases[] = {
      {"empty object", "{}", "it is not an investigation snapshot (version 3.0)"},
      {"another version", R"({"version": "2.0", "type": "investigation_snapshot", "findings": []})",
       "it is not an investigation snapshot (version 3.0)"},
      {"no type", R"({"version": "3.0", "findings": []})", "it is not an investigation snapshot (version 3.0)"},
      {"investigation a list", snapshot_with(R"("investigation": [1])"), "its investigation is not a mapping"},
      {"findings a mapping", snapshot_with(R"("findings": {"id": "fnd_r1"})"), "its findings is not a list"},
      {"a record that is no mapping", snapshot_with(finding + R"("challenges": ["When?"])"),
       "a record of challenges is not a mapping"},
      {"an edge type that is no text",
       snapshot_with(finding + R"("edges": [{"source": "fnd_r1", "type": 7, "target": "fnd_r1"}])"),
       "an edge's type is not text"},
      {"an edge without target", snapshot_with(finding + R"("edges": [{"source": "fnd_r1", "type": "SUPPORTS"}])"),
       "an edge without source or target"},
      {"an edge that is no mapping", snapshot_with(finding + R"("edges": ["fnd_r1 SUPPORTS fnd_r1"])"),
       "an edge is not a mapping"},
      // Integers the graph cannot hold, never stored wrapped or rounded.
      {"an integer past 64 bits unsigned",
       snapshot_with(R"("findings": [{"id": "fnd_r1", "n": 18446744073709551615}])"),
       "invalid JSON: an integer is out of range"},
      {"an integer below the signed range",
       snapshot_with(R"("findings": [{"id": "fnd_r1", "n": -9223372036854775809}])"),
       "invalid JSON: an integer is out of range"},
      {"an integer of thirty digits",
       snapshot_with(R"("findings": [{"id": "fnd_r1", "n": [123456789012345678901234567890]}])"),
       "invalid JSON: an integer is out of range"},
  };
  const std::vector<std::vector<std::string>> runs = {
      {"import", kSource, "--ws", "lab", "--force", "true"},
      {"import", kSource, "--ws", "lab", "--newid", "true"},
      {"merge", kSource, "--into", "inv_src", "--ws", "lab"},
  };
  const std::string before = state();
  for (const Case& c : cases) {
    cache_newer(c.snapshot);
    for (const auto& args : runs) {
      SCOPED_TRACE(std::string(c.name) + ": " + args[0] + " " + args[4]);
      CliRun r = velmora_run(args);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.err, "Error: The cached snapshot " + (cache_ / "c0ffee99.vlmr").string() +
                           " is unreadable; delete it and fetch again: " + c.fault + "\n");
      EXPECT_EQ(state(), before);
    }
  }
}

// A snapshot the rule lets in but the graph refuses (an id no property can hold): the overwrite's
// removal and the write are one transaction, so the investigation stays whole.
TEST_F(KnowledgeRefusals, AnOverwriteTheGraphRefusesLeavesTheInvestigationWhole) {
  cache_newer(snapshot_with(R"("investigation": {"question": "Q"}, "findings": [{"id": {"no": "scalar"}}])"));
  const std::string before = state();
  CliRun r = velmora_run({"import", kSource, "--ws", "lab", "--force", "true"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("Property values can only be of primitive types"), std::string::npos) << r.err;
  EXPECT_EQ(state(), before);
}

// A store the commit could not be made in stops import and merge before the graph changes; once
// mended, the same merge goes through (it is not taken for one that was made).
TEST_F(KnowledgeRefusals, ADamagedStoreStopsImportAndMergeBeforeTheGraph) {
  cache_newer(kNewer);
  const fs::path head_file = inv_dir("inv_src") / "HEAD";
  const fs::path history = inv_dir("inv_src") / "import_history.yaml";
  struct Case {
    const char* name;
    fs::path file;
    std::string bytes;
    std::string err;
  };
  const Case cases[] = {
      {"HEAD holds no hash", head_file, "garbage\n", "Error: " + head_file.string() + " does not hold a commit hash\n"},
      {"HEAD names no commit of the store", head_file, std::string(64, 'f'),
       "Error: " + head_file.string() + " names commit ffffffff, which is not in the commit store\n"},
      {"history holds no list of imports", history, "- one\n",
       "Error: " + history.string() + " holds no list of imports\n"},
  };
  const std::vector<std::vector<std::string>> runs = {
      {"import", kSource, "--ws", "lab", "--force", "true"},
      {"merge", kSource, "--into", "inv_src", "--ws", "lab"},
  };
  for (const Case& c : cases) {
    const std::string pristine = platform::fs::read_file(c.file);
    platform::fs::write_file_atomic(c.file, c.bytes);
    const std::string before = state();
    for (const auto& args : runs) {
      SCOPED_TRACE(std::string(c.name) + ": " + args[0]);
      CliRun r = velmora_run(args);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(state(), before);
    }
    platform::fs::write_file_atomic(c.file, pristine);
  }
  CliRun merged = velmora_run({"merge", kSource, "--into", "inv_src", "--ws", "lab"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_NE(merged.out.find("\nMerging...\n\n✓ Merged 1 items\n"), std::string::npos) << merged.out;
  EXPECT_EQ(count("MATCH (:Investigation {id: 'inv_src'})-[:HAS_FINDING]->(f:Finding {id: 'fnd_new'}) RETURN count(f)"),
            1);
}

// Restore takes a commit by the rule commit builds on (its record is there) and its snapshot by the
// rule import takes one by and only when it hashes to its record's tree, all before it asks; the
// import's own commit restores.
TEST_F(KnowledgeRefusals, RestoreRefusesWhatCommitOrImportWouldAndAsksOnlyAfterwards) {
  const std::string own = head();
  const std::string own_snapshot = platform::fs::read_file(commits() / (own + ".vlmr"));
  const std::string own_meta = platform::fs::read_file(commits() / (own + ".meta"));
  struct Case {
    const char* name;
    char hash_digit;
    std::function<void(Json&)> damage;  // of the copied snapshot; none: no record beside it
    std::string err;
  };
  const auto refused = [](char digit, const std::string& fault) {
    return "Error: The snapshot of commit " + std::string(8, digit) + " cannot be restored: " + fault + "\n";
  };
  const Case cases[] = {
      {"no commit record", 'a', nullptr,
       "Error: Commit aaaaaaaa has no commit record (" + std::string(64, 'a') +
           ".meta) in the store; it cannot be restored\n"},
      {"another version", 'b', [](Json& s) { s["version"] = "2.0"; },
       refused('b', "it is not an investigation snapshot (version 3.0)")},
      {"an edge type that is no text", 'c',
       [](Json& s) {
         s["edges"].push_back({{"source", 1}, {"type", 2}, {"target", 3}});
       },
       refused('c', "an edge's type is not text")},
      {"a record that is no mapping", 'd', [](Json& s) { s["findings"].push_back("x"); },
       refused('d', "a record of findings is not a mapping")},
      // Still a snapshot, but not the one its record's tree hash names.
      {"changed after the commit", 'e',
       [](Json& s) {
         s["findings"].push_back({{"id", "fnd_planted"}, {"statement", "Planted"}});
       },
       "Error: The snapshot of commit eeeeeeee does not match its commit record (its tree hash differs): it was "
       "changed after the commit, and is refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = state();
    const std::string hash(64, c.hash_digit);
    Json snapshot = platform::json::parse(own_snapshot);
    if (c.damage) {
      c.damage(snapshot);
      platform::fs::write_file_atomic(commits() / (hash + ".meta"), own_meta);
    }
    platform::fs::write_file_atomic(commits() / (hash + ".vlmr"), platform::json::dumps(snapshot));
    CliRun r = velmora_run({"restore", hash.substr(0, 8), "--inv", "inv_src", "--ws", "lab"}, "y\n");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("Proceed with restore?"), std::string::npos) << r.out;
    EXPECT_EQ(head(), own);
    fs::remove(commits() / (hash + ".vlmr"));
    fs::remove(commits() / (hash + ".meta"));
    EXPECT_EQ(state(), before);
    // HEAD stays where a commit can build on it.
    EXPECT_EQ(velmora_run({"commit", "inv_src", "--ws", "lab", "-m", "again"}).status, 0);
    platform::fs::write_file_atomic(inv_dir("inv_src") / "HEAD", own);
  }

  CliRun restored = velmora_run({"restore", import_commit_.substr(0, 8), "--inv", "inv_src", "--ws", "lab"}, "y\n");
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(head(), import_commit_);
  EXPECT_EQ(count("MATCH (:Investigation {id: 'inv_src'})-[:HAS_FINDING]->(f) RETURN count(f)"), 1);
  EXPECT_EQ(count("MATCH (:Finding {id: 'fnd_local'}) RETURN count(*)"), 0);
}

// Import and merge write an edge's type by one rule: upper-cased with blanks as "_" first, then
// the four kept types and RELATED_TO; another plain identifier as given.
TEST_F(KnowledgeRefusals, ImportAndMergeWriteEdgeTypesByOneRule) {
  const std::vector<std::pair<std::string, std::string>> types = {
      {"supports", "SUPPORTS"},         {"Supports", "SUPPORTS"},
      {"SUPPORTS", "SUPPORTS"},         {"derives_from", "DERIVES_FROM"},
      {"derives from", "DERIVES_FROM"}, {"contradicts", "CONTRADICTS"},
      {"challenges", "CHALLENGES"},     {"relates_to", "RELATED_TO"},
      {"related to", "RELATED_TO"},     {"HAS_CHILD", "HAS_CHILD"},
      {"INSPIRED", "INSPIRED"},         {"cites", "cites"},
      {"has child", "RELATED_TO"},      {"a-b", "RELATED_TO"},
  };
  Json snapshot = platform::json::parse(snapshot_with(R"("hypotheses": [{"id": "hyp_t"}])"));
  std::set<std::string> expected;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::string id = "fnd_t" + std::to_string(i);
    snapshot["findings"].push_back({{"id", id}});
    snapshot["edges"].push_back({{"source", id}, {"type", types[i].first}, {"target", "hyp_t"}});
    expected.insert(id + " " + types[i].second);
  }
  cache_newer(platform::json::dumps(snapshot));
  const auto written = [] {
    std::set<std::string> out;
    for (const auto& r :
         suite_->run("MATCH (f:Finding)-[r]->(:Hypothesis {id: 'hyp_t'}) RETURN f.id AS f, type(r) AS t"))
      out.insert(r["f"].as_string() + " " + r["t"].as_string());
    return out;
  };
  CliRun imported = velmora_run({"import", kSource, "--ws", "lab", "--force", "true"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(written(), expected);

  suite_->clear();
  suite_->run("CREATE (:Investigation {id: 'inv_b', research_question: 'Other'})");
  fs::remove_all(ws_ / ".velmora");
  CliRun merged = velmora_run({"merge", kSource, "--into", "inv_b", "--ws", "lab"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(written(), expected);
}

// The listing's statistics count the investigations it lists: imported, merged and restored ones
// carry no workspace name, as do the ones that came in another way; another workspace's are left out.
TEST_F(KnowledgeRefusals, TheListingsStatisticsCountWhatItLists) {
  suite_->run(
      "CREATE (:Investigation {id: 'inv_own', workspace: 'lab', status: 'completed', research_question: 'Own'}),"
      "       (:Investigation {id: 'inv_blank', workspace: '', status: 'in_progress', research_question: 'Blank'}),"
      "       (:Investigation {id: 'inv_else', workspace: 'other', status: 'completed', research_question: 'Else'})");
  CliRun listed = velmora_run({"inv", "list", "--ws", "lab"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const char* id : {"inv_src", "inv_own", "inv_blank"}) EXPECT_NE(listed.out.find(id), std::string::npos) << id;
  EXPECT_EQ(listed.out.find("inv_else"), std::string::npos);
  EXPECT_NE(listed.out.find("\nStatistics:\n  Total: 3\n  Active: 2\n  Completed: 1\n"), std::string::npos)
      << listed.out;
}

}  // namespace
}  // namespace velmora
