// Two investigations of one workspace sharing records, as a user gets there with the real
// `velmora` in a temporary HOME on a real velmora-graphd: a source imported into one, merged into
// a second, merged again unchanged, and the second restored to its commit from before the merge.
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

// The cached source: a challenge holding a finding (a membership link between two records), a
// type in words and a type that would break out of a statement.
constexpr const char* kSnapshot = R"({
  "version": "3.0", "type": "investigation_snapshot",
  "investigation": {"id": "inv_src", "question": "Why do corals bleach?", "status": "completed"},
  "findings": [{"id": "fnd_r1", "statement": "Heat stress", "confidence": 0.9, "tags": ["heat"]},
               {"id": "fnd_r2", "statement": "Light", "confidence": 0.6}],
  "hypotheses": [{"id": "hyp_r1", "statement": "Symbionts leave", "status": "validated"}],
  "challenges": [{"id": "ch_r1", "statement": "When?", "status": "open"}],
  "edges": [{"source": "fnd_r1", "type": "SUPPORTS", "target": "hyp_r1"},
            {"source": "ch_r1", "type": "HAS_FINDING", "target": "fnd_r2"},
            {"source": "fnd_r2", "type": "derives from", "target": "hyp_r1"},
            {"source": "hyp_r1", "type": "x`]->(n) DETACH DELETE n //", "target": "fnd_r1"}]})";

// The second investigation, mid-run, with one record of its own.
constexpr const char* kSecond =
    "CREATE (b:Investigation {id: 'inv_b', research_question: 'What about reefs?', status: 'in_progress',"
    "                         name: 'Reef study', current_phase: 'analysis', current_iteration: 5})\n"
    "CREATE (b)-[:HAS_FINDING]->(:Finding {id: 'fnd_b1', statement: 'Reefs warm', confidence: 0.7})";

const std::set<std::string> kSourceEdges = {"fnd_r1 SUPPORTS hyp_r1", "ch_r1 HAS_FINDING fnd_r2",
                                            "fnd_r2 DERIVES_FROM hyp_r1", "hyp_r1 RELATED_TO fnd_r1"};

class KnowledgeShared : public test::CachedSourceFixture {
 protected:
  void SetUp() override {
    CachedSourceFixture::SetUp();
    if (IsSkipped()) return;
    cache_source(kSnapshot);
  }
  std::string head(const std::string& id) const { return platform::fs::read_file(inv_dir(id) / "HEAD"); }
  Json history(const std::string& id) const { return platform::yaml::load_file(inv_dir(id) / "import_history.yaml"); }
  // The ids of what the investigation holds, and "source type target" of the relationships
  // between its records.
  static std::set<std::string> held(const std::string& inv) {
    std::set<std::string> out;
    for (const auto& r :
         suite_->run("MATCH (:Investigation {id: $id})-[:HAS_FINDING|HAS_HYPOTHESIS|HAS_CHALLENGE]->(n) "
                     "RETURN n.id AS id",
                     {{"id", inv}}))
      out.insert(r["id"].as_string());
    return out;
  }
  static std::set<std::string> edges_of(const std::string& inv) {
    std::set<std::string> out;
    for (const auto& r :
         suite_->run("MATCH (i:Investigation {id: $id})-[:HAS_FINDING|HAS_HYPOTHESIS|HAS_CHALLENGE]->(a)-[r]->(b) "
                     "WHERE (i)-[:HAS_FINDING|HAS_HYPOTHESIS|HAS_CHALLENGE]->(b) "
                     "RETURN DISTINCT a.id AS a, type(r) AS t, b.id AS b",
                     {{"id", inv}}))
      out.insert(r["a"].as_string() + " " + r["t"].as_string() + " " + r["b"].as_string());
    return out;
  }
  // The investigation node's properties but created_at, which is reported apart.
  static std::string node_properties(const std::string& inv) {
    Json props = platform::neo4j::to_json(
        suite_->run("MATCH (i:Investigation {id: $id}) RETURN properties(i) AS p", {{"id", inv}}).front()["p"]);
    props.erase("created_at");
    return platform::json::canonical(props);
  }
};

TEST_F(KnowledgeShared, ImportMergeIntoASecondInvestigationAndRestoreIt) {
  // ---- the source becomes inv_src ----------------------------------------------------------------
  CliRun imported = velmora_run({"import", kSource, "--ws", "lab"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(imported.out.find("Importing data...\n  ✓ 2 Findings\n  ✓ 1 Hypotheses\n  ✓ 1 Challenges\n"
                              "  ✓ 4 Relationships\n"),
            std::string::npos)
      << imported.out;
  EXPECT_EQ(held("inv_src"), (std::set<std::string>{"fnd_r1", "fnd_r2", "hyp_r1", "ch_r1"}));
  EXPECT_EQ(edges_of("inv_src"), kSourceEdges);
  EXPECT_EQ(node_properties("inv_src"), R"({"current_iteration":0,"current_phase":"initial","id":"inv_src",)"
                                        R"("research_question":"Why do corals bleach?","status":"in_progress"})");
  const Json imported_record = history("inv_src")["imports"][0]["imports"][0];
  EXPECT_EQ(imported_record["findings_imported"], 2);
  EXPECT_EQ(imported_record["findings_skipped"], 0);

  // ---- a second investigation commits its own state, then takes the source in ----------------------
  suite_->run(kSecond);
  CliRun own = velmora_run({"commit", "inv_b", "--ws", "lab", "-m", "Own finding"});
  ASSERT_EQ(own.status, 0) << own.err;
  const std::string before_merge = head("inv_b");
  ASSERT_EQ(before_merge.size(), 64u);
  suite_->run("MATCH (f:Finding {id: 'fnd_r1'}) SET f.statement = 'edited here', f.note = 'local'");

  CliRun merged = velmora_run({"merge", kSource, "--into", "inv_b", "--ws", "lab"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.err, "");
  EXPECT_NE(merged.out.find("First import from this source.\n\nSource contents:\n  2 findings\n  1 hypotheses\n"
                            "  1 challenges\n  4 edges\n\nTarget contents:\n  1 findings\n  0 hypotheses\n"
                            "  0 challenges\n"),
            std::string::npos)
      << merged.out;
  EXPECT_NE(merged.out.find("Merge decision:\n  Findings: 2 to add, 0 to skip\n  Hypotheses: 1 to add, 0 to skip\n"
                            "  Challenges: 1 to add, 0 to skip\n  Edges: 4 to add, 0 to skip\n\nMerging...\n\n"
                            "✓ Merged 4 items\n  2 findings\n  1 hypotheses\n  1 challenges\n  4 edges\n"
                            "✓ Commit created: "),
            std::string::npos)
      << merged.out;
  // One record each, held by both investigations and refreshed from the source; the edges are the
  // ones the import wrote, not a second copy.
  EXPECT_EQ(held("inv_b"), (std::set<std::string>{"fnd_b1", "fnd_r1", "fnd_r2", "hyp_r1", "ch_r1"}));
  EXPECT_EQ(held("inv_src"), (std::set<std::string>{"fnd_r1", "fnd_r2", "hyp_r1", "ch_r1"}));
  EXPECT_EQ(count("MATCH (f:Finding {id: 'fnd_r1', statement: 'Heat stress', note: 'local', tags: '[\"heat\"]'}) "
                  "RETURN count(f)"),
            1);
  EXPECT_EQ(count("MATCH (n) WHERE NOT n:Investigation RETURN count(n)"), 5);
  EXPECT_EQ(edges_of("inv_b"), kSourceEdges);
  EXPECT_EQ(count("MATCH (a)-[r]->(b) WHERE NOT a:Investigation RETURN count(r)"), 4);
  // The target's own properties stay, updated_at aside.
  EXPECT_EQ(count("MATCH (i:Investigation {id: 'inv_b', research_question: 'What about reefs?', name: 'Reef study',"
                  " current_phase: 'analysis', current_iteration: 5}) WHERE i.updated_at IS NOT NULL RETURN count(i)"),
            1);
  const std::string merge_commit = head("inv_b");
  const Json meta = platform::yaml::load_file(inv_dir("inv_b") / "commits" / (merge_commit + ".meta"));
  EXPECT_EQ(meta["parent_hash"], before_merge);
  EXPECT_EQ(meta["stats"]["findings_total"], 3);
  EXPECT_EQ(meta["source"],
            (Json{{"commit", "c0ffee12"}, {"merger", "basic"}, {"remote", kSource}, {"version", "c0ffee12"}}));
  const Json merged_history = history("inv_b");
  ASSERT_EQ(merged_history["imports"].size(), 1u);
  ASSERT_EQ(merged_history["imports"][0]["imports"].size(), 1u);
  const Json& record = merged_history["imports"][0]["imports"][0];
  EXPECT_EQ(record["source_version"], "c0ffee12");
  EXPECT_EQ(record["source_commit"], "c0ffee12");
  EXPECT_EQ(record["findings_imported"], 2);
  EXPECT_EQ(record["findings_skipped"], 0);

  // ---- the same snapshot again: the combiner offers the edges once more, all there already ---------
  CliRun again = velmora_run({"merge", kSource, "--into", "inv_b", "--ws", "lab"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(
      again.out.find("Previous import: c0ffee12 (on " + record["imported_at"].get<std::string>().substr(0, 10) + ")\n"),
      std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("Merge decision:\n  Findings: 0 to add, 2 to skip\n  Hypotheses: 0 to add, 1 to skip\n"
                           "  Challenges: 0 to add, 1 to skip\n  Edges: 4 to add, 0 to skip\n\n"
                           "No new content to merge.\n"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(head("inv_b"), merge_commit);
  EXPECT_EQ(history("inv_b"), merged_history);

  // ---- inv_b back to its commit from before the merge ----------------------------------------------
  CliRun restored = velmora_run({"restore", before_merge.substr(0, 12), "--inv", "inv_b", "--ws", "lab"}, "y\n");
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_NE(restored.out.find("\nThis commit contains:\n  Findings: 1\n  Hypotheses: 0\n  Challenges: 0\n\n"
                              "Current HEAD: " +
                              merge_commit.substr(0, 8) + "\n"),
            std::string::npos)
      << restored.out;
  // Only inv_b's own record goes; the shared ones stay with inv_src.
  EXPECT_NE(restored.out.find("    Deleted 1 nodes\n  Reimporting from commit snapshot...\n    Imported 1 findings\n"
                              "    Imported 0 hypotheses\n    Imported 0 challenges\n    Imported 0 relationships\n"),
            std::string::npos)
      << restored.out;
  EXPECT_EQ(held("inv_b"), (std::set<std::string>{"fnd_b1"}));
  EXPECT_EQ(held("inv_src"), (std::set<std::string>{"fnd_r1", "fnd_r2", "hyp_r1", "ch_r1"}));
  EXPECT_EQ(edges_of("inv_src"), kSourceEdges);
  EXPECT_EQ(count("MATCH (f:Finding {id: 'fnd_b1', statement: 'Reefs warm', confidence: 0.7}) RETURN count(f)"), 1);
  // The restored node starts again: no name, phase and iteration reset, created at the restore.
  EXPECT_EQ(node_properties("inv_b"), R"({"current_iteration":0,"current_phase":"initial","id":"inv_b",)"
                                      R"("research_question":"What about reefs?","status":"in_progress"})");
  EXPECT_EQ(count("MATCH (i:Investigation {id: 'inv_b'}) WHERE i.created_at IS NOT NULL RETURN count(i)"), 1);
  EXPECT_EQ(head("inv_b"), before_merge);
  EXPECT_TRUE(fs::exists(inv_dir("inv_b") / "commits" / (merge_commit + ".vlmr")));
  EXPECT_EQ(history("inv_b"), merged_history);  // a restore records no import
}

}  // namespace
}  // namespace velmora
