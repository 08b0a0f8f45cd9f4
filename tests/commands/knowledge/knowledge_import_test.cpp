// `velmora import` as a user runs it: the real binary in a temporary HOME whose snapshot cache
// holds a fetched snapshot, on a workspace whose database is a real velmora-graphd.
#include <chrono>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/yaml.h"
#include "cached_source_fixture.h"
#include "support/velmora_cli.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::velmora_run;

// The tests start import and merge through velmora_run and then compare three things: the printed
// text, the graph through count, and the commit and history files under inv_dir. Data flows from a
// cached snapshot into the graph and from there into a commit that HEAD names. This snapshot is
// cached as c0ffee12 and serves as the first version; kNewer plays the later one for the merge
// test. Its own id differs from the inv_src that the commands ask for, so a test can tell which of
// the two was used.
constexpr const char* kSnapshot = R"({
  "version": "3.0", "type": "investigation_snapshot",
  "investigation": {"id": "inv_remote_copy", "question": "Why do corals bleach?"},
  "findings": [{"id": "fnd_r1", "statement": "Heat stress", "confidence": 0.9},
               {"id": "fnd_r2", "statement": "Light", "confidence": 0.6}],
  "hypotheses": [{"id": "hyp_r1", "statement": "Symbionts leave", "status": "validated"}],
  "challenges": [{"id": "ch_r1", "statement": "When?"}],
  "edges": [{"source": "fnd_r1", "type": "SUPPORTS", "target": "hyp_r1"}]})";

// Adds the first snapshot to the cache that the base fixture prepares, so an import finds its
// source without a fetch.
class KnowledgeImport : public test::CachedSourceFixture {
 protected:
  void SetUp() override {
    CachedSourceFixture::SetUp();
    // A skip in the base SetUp returns from that function alone; without this check the set-up
    // would go on in a fixture that was not prepared.
    if (IsSkipped()) return;
    cache_source(kSnapshot);
  }
};

// Follows one import through its output, the graph, the commit and the history, then repeats it to
// show that an existing id is refused and nothing changes.
TEST_F(KnowledgeImport, ImportsCommitsAndRecordsTheSourceThenRefusesASecondImport) {
  CliRun r = velmora_run({"import", "quennet/corals/inv_src", "--ws", "lab", "--as", "Reef"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Matched as one block, so the order of the lines counts too. It stops before the commit hash,
  // which the test doesn't know in advance; the next check picks up right behind it.
  EXPECT_NE(
      r.out.find("Importing: quennet/corals/inv_src@c0ffee12\nTarget workspace: lab\n\nCreating new investigation...\n"
                 "  ID: inv_src\n  Name: Reef\n  (ID preserved from source)\n  Question: \"Why do corals bleach?\"\n\n"
                 "Importing data...\n  ✓ 2 Findings\n  ✓ 1 Hypotheses\n  ✓ 1 Challenges\n  ✓ 1 Relationships\n\n"
                 "✓ Import complete\n✓ Commit created: "),
      std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find(
          " \"Imported from quennet/corals/inv_src@c0ffee12\"\n\nInvestigation ID: inv_src\nInvestigation Name: Reef\n"),
      std::string::npos);

  EXPECT_EQ(count("MATCH (i:Investigation {id: 'inv_src', research_question: 'Why do corals bleach?'})"
                  "-[:HAS_FINDING]->(f:Finding) RETURN count(f) AS n"),
            2);
  EXPECT_EQ(count("MATCH (:Finding {id: 'fnd_r1'})-[r:SUPPORTS]->(:Hypothesis {id: 'hyp_r1'}) RETURN count(r) AS n"),
            1);

  // The first 64 characters of HEAD are the commit hash, and they also name the commit's .meta and
  // .vlmr files.
  const std::string head = platform::fs::read_file(inv_dir("inv_src") / "HEAD");
  const Json meta = platform::yaml::load_file(inv_dir("inv_src") / "commits" / (head.substr(0, 64) + ".meta"));
  EXPECT_EQ(meta["type"], "import");
  EXPECT_EQ(meta["source"]["remote"], "quennet/corals/inv_src");
  EXPECT_EQ(meta["source"]["commit"], "c0ffee12");
  // The id was kept from the source, so there is no other id to record.
  EXPECT_FALSE(meta["source"].contains("original_id"));
  const Json stored =
      platform::json::parse(platform::fs::read_file(inv_dir("inv_src") / "commits" / (head.substr(0, 64) + ".vlmr")));
  EXPECT_EQ(stored["investigation"]["id"], "inv_src");  // the new id, not the one the snapshot carried
  EXPECT_EQ(stored["investigation"]["name"], "Reef");
  const Json history = platform::yaml::load_file(inv_dir("inv_src") / "import_history.yaml");
  // The history has two levels: one entry for a source, and inside it a list with one record for
  // each import or merge from that source.
  ASSERT_EQ(history["imports"].size(), 1u);
  EXPECT_EQ(history["imports"][0]["source"], "quennet/corals/inv_src");
  const Json& record = history["imports"][0]["imports"].at(0);
  EXPECT_EQ(record["source_version"], "c0ffee12");
  EXPECT_EQ(record["source_commit"], "c0ffee12");
  EXPECT_EQ(record["findings_imported"], 2);
  EXPECT_EQ(record["findings_skipped"], 0);

  CliRun again = velmora_run({"import", "quennet/corals/inv_src", "--ws", "lab"});
  // The refusal is reported on stderr while the exit status stays 0, so a script can't detect it
  // by status.
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "\nError: Investigation with ID 'inv_src' already exists in workspace 'lab'\n");
  EXPECT_NE(again.out.find("     velmora merge quennet/corals/inv_src --into inv_src --ws lab\n"), std::string::npos);
  // An unchanged HEAD shows that the refused import made no commit.
  EXPECT_EQ(platform::fs::read_file(inv_dir("inv_src") / "HEAD"), head);
  EXPECT_EQ(count("MATCH (i:Investigation) RETURN count(i) AS n"), 1);
}

// Imports the same source three times: as a fork under a new id, under its own id, and over that
// one with --force.
TEST_F(KnowledgeImport, NewIdForksAndForceReplacesWithoutTakingSharedRecords) {
  CliRun fork = velmora_run({"import", "quennet/corals/inv_src", "--ws", "lab", "--newid", "true"});
  ASSERT_EQ(fork.status, 0) << fork.err;
  std::smatch id;
  // The match results point into the searched string, so it is held in a variable that lives as
  // long as id, which is read again further down.
  const std::string out = fork.out;
  ASSERT_TRUE(std::regex_search(out, id, std::regex("  ID: (inv_[0-9a-f]{8})\n"))) << out;
  EXPECT_NE(out.find("  (New ID generated - forked from inv_src)\n"), std::string::npos);

  // Accepted without --force because the fork lives under its generated id and inv_src is still
  // free.
  ASSERT_EQ(velmora_run({"import", "quennet/corals/inv_src", "--ws", "lab"}).status, 0);
  CliRun force = velmora_run({"import", "quennet/corals/inv_src", "--ws", "lab", "--force", "true"});
  ASSERT_EQ(force.status, 0) << force.err;
  // rfind with position 0 yields 0 just when the text starts with the warning, so it must come
  // before other output.
  EXPECT_EQ(force.out.rfind("\nWarning: Overwriting existing investigation 'inv_src' (--force specified)\n", 0), 0u);
  // The fork holds the same records (keyed by id): the overwrite keeps them for it.
  EXPECT_EQ(count("MATCH (i:Investigation {id: '" + id[1].str() + "'})-[:HAS_FINDING]->(f) RETURN count(f) AS n"), 2);
  EXPECT_EQ(count("MATCH (i:Investigation {id: 'inv_src'})-[:HAS_FINDING]->(f) RETURN count(f) AS n"), 2);
  // The fork and inv_src; the forced import replaced an investigation instead of adding a third.
  EXPECT_EQ(count("MATCH (i:Investigation) RETURN count(i) AS n"), 2);
}

// Built so that the combiners disagree. fnd_r1 is known by id; fnd_n2 is new by id but repeats the
// statement "Light" of fnd_r2; fnd_n1 is new, yet its 0.69 lies just under the strict threshold of
// 0.7. The second edge ends at hyp_r1, which exists in the target but not in this snapshot. There
// is no "challenges" key, which must read as zero challenges.
constexpr const char* kNewer = R"({
  "version": "3.0", "type": "investigation_snapshot",
  "investigation": {"id": "inv_src", "question": "Changed upstream"},
  "findings": [{"id": "fnd_r1", "statement": "Heat stress", "confidence": 0.9},
               {"id": "fnd_n1", "statement": "New heat", "confidence": 0.69},
               {"id": "fnd_n2", "statement": "Light", "confidence": 0.95}],
  "hypotheses": [{"id": "hyp_n1", "statement": "Acid", "status": "proposed", "confidence": 0.8}],
  "edges": [{"source": "fnd_n1", "type": "SUPPORTS", "target": "hyp_n1"},
            {"source": "fnd_n2", "type": "SUPPORTS", "target": "hyp_r1"}]})";

// For each combiner: import the first version, merge the newer one, check the decision and the
// result, then merge again and expect no change.
TEST_F(KnowledgeImport, MergesANewerSnapshotBackWithEachCombiner) {
  struct Case {
    const char* merger;
    const char* decision;
    const char* merged;
    std::int64_t findings;  // the target's afterwards
    std::int64_t edges;     // SUPPORTS relationships afterwards
  };
  // basic and strict print equal numbers for different reasons: basic adds fnd_n1 and skips fnd_n2
  // as a repeated statement, strict adds fnd_n2 at 0.95 and skips fnd_n1 at 0.69. An edge is
  // skipped along with its skipped finding. additive takes both, which gives 2 + 2 = 4 findings
  // and 1 + 2 = 3 SUPPORTS. The "Merged" total leaves edges out: 2 findings and 1 hypothesis make
  // 3 items.
  const Case cases[] = {
      {"basic",
       "  Findings: 1 to add, 2 to skip\n  Hypotheses: 1 to add, 0 to skip\n  Challenges: 0 to add, 0 to skip\n"
       "  Edges: 1 to add, 1 to skip\n",
       "✓ Merged 2 items\n  1 findings\n  1 hypotheses\n  0 challenges\n  1 edges\n", 3, 2},
      {"additive",
       "  Findings: 2 to add, 1 to skip\n  Hypotheses: 1 to add, 0 to skip\n  Challenges: 0 to add, 0 to skip\n"
       "  Edges: 2 to add, 0 to skip\n",
       "✓ Merged 3 items\n  2 findings\n  1 hypotheses\n  0 challenges\n  2 edges\n", 4, 3},
      {"strict",
       "  Findings: 1 to add, 2 to skip\n  Hypotheses: 1 to add, 0 to skip\n  Challenges: 0 to add, 0 to skip\n"
       "  Edges: 1 to add, 1 to skip\n",
       "✓ Merged 2 items\n  1 findings\n  1 hypotheses\n  0 challenges\n  1 edges\n", 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.merger);
    // Each round starts from an empty graph and no local store. The newer snapshot must leave the
    // cache as well, or the import below would take it instead of c0ffee12.
    suite_->clear();
    fs::remove_all(ws_ / ".velmora");
    fs::remove(cache_ / "c0ffee34.vlmr");
    ASSERT_EQ(velmora_run({"import", "quennet/corals/inv_src", "--ws", "lab"}).status, 0);
    platform::fs::write_file_atomic(cache_ / "c0ffee34.vlmr", kNewer);
    // The newer version is told by its modification time. The two files may be written within one
    // clock step, so the gap is set explicitly.
    fs::last_write_time(cache_ / "c0ffee34.vlmr",
                        fs::last_write_time(cache_ / "c0ffee12.vlmr") + std::chrono::seconds(5));

    CliRun r =
        velmora_run({"merge", "quennet/corals/inv_src", "--into", "inv_src", "--ws", "lab", "--merger", c.merger});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Cut off after "(on " because the date of the import follows.
    EXPECT_EQ(r.out.rfind("Target investigation: inv_src\nResearch question: \"Why do corals bleach?\"\n"
                          "Previous import: c0ffee12 (on ",
                          0),
              0u)
        << r.out;
    // The target counts are those of the first import: the fixture's snapshot has one challenge,
    // the newer one has none.
    EXPECT_NE(r.out.find("Source contents:\n  3 findings\n  1 hypotheses\n  0 challenges\n  2 edges\n\n"
                         "Target contents:\n  2 findings\n  1 hypotheses\n  1 challenges\n\n"
                         "Analyzing with '" +
                         std::string(c.merger) + "' merger...\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::string("Merge decision:\n") + c.decision + "\nMerging...\n\n" + c.merged +
                         "✓ Commit created: "),
              std::string::npos)
        << r.out;
    // The printed message leaves out the combiner, while the message in the commit's metadata
    // below names it.
    EXPECT_NE(r.out.find(" \"Merged from quennet/corals/inv_src@c0ffee34\"\n"), std::string::npos);
    EXPECT_EQ(count("MATCH (:Investigation {id: 'inv_src'})-[:HAS_FINDING]->(f) RETURN count(f) AS n"), c.findings);
    EXPECT_EQ(count("MATCH ()-[r:SUPPORTS]->() RETURN count(r) AS n"), c.edges);
    // The newer snapshot carries the question "Changed upstream"; a merge adds records but keeps
    // the target's question.
    EXPECT_EQ(count("MATCH (i:Investigation {research_question: 'Why do corals bleach?'}) RETURN count(i) AS n"), 1);

    const Json history = platform::yaml::load_file(inv_dir("inv_src") / "import_history.yaml");
    // The merge is appended as the second record under the same source, behind the import's.
    const Json& merged = history["imports"][0]["imports"].at(1);
    EXPECT_EQ(merged["source_version"], "c0ffee34");
    EXPECT_EQ(merged["source_commit"], "");
    const std::string head = platform::fs::read_file(inv_dir("inv_src") / "HEAD").substr(0, 64);
    const Json meta = platform::yaml::load_file(inv_dir("inv_src") / "commits" / (head + ".meta"));
    EXPECT_EQ(meta["source"]["merger"], c.merger);
    EXPECT_EQ(meta["message"], "Merged from quennet/corals/inv_src@c0ffee34 (merger: " + std::string(c.merger) + ")");

    // Again: the records are known now and the edges a combiner offers once more are there
    // already, so nothing is new: no commit, no history record.
    CliRun again =
        velmora_run({"merge", "quennet/corals/inv_src", "--into", "inv_src", "--ws", "lab", "--merger", c.merger});
    EXPECT_EQ(again.status, 0) << again.err;
    if (std::string(c.merger) == "additive") {  // its generated ids are new on every run; these records have ids
      // The three are fnd_r1, fnd_n1 and fnd_n2, which the target holds after the first merge.
      EXPECT_NE(again.out.find("  Findings: 0 to add, 3 to skip\n"), std::string::npos) << again.out;
    }
    EXPECT_NE(again.out.find("\n\nNo new content to merge.\n"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("Merging..."), std::string::npos);
    // HEAD, the history length and the edge count are compared with their values after the first
    // merge, so a silent second write would show in one of them.
    EXPECT_EQ(platform::fs::read_file(inv_dir("inv_src") / "HEAD").substr(0, 64), head);
    EXPECT_EQ(platform::yaml::load_file(inv_dir("inv_src") / "import_history.yaml")["imports"][0]["imports"].size(),
              2u);
    EXPECT_EQ(count("MATCH ()-[r:SUPPORTS]->() RETURN count(r) AS n"), c.edges);
  }
}

// Neither target exists in these runs, which shows the order of the checks: a wrong combiner name
// is reported before the target is looked up.
TEST_F(KnowledgeImport, MergeRefusesUnknownCombinersAndMissingTargets) {
  // Names are matched with their case, so "Basic" is not "basic".
  CliRun unknown =
      velmora_run({"merge", "quennet/corals/inv_src", "--into", "inv_src", "--ws", "lab", "--merger", "Basic"});
  EXPECT_EQ(unknown.err, "Error: Unknown merger 'Basic'. Available: basic, additive, strict\n");
  EXPECT_EQ(unknown.out,
            "\nAvailable mergers:\n"
            "  - basic (default): Adds non-duplicate findings, hypotheses, challenges, and edges\n"
            "  - additive: Adds all content, minimal deduplication (only by ID)\n"
            "  - strict: Only adds high-confidence items (threshold: 0.7)\n");
  // The combiner is left out here, so the default passes that check and the missing target is what
  // gets reported.
  CliRun missing = velmora_run({"merge", "quennet/corals/inv_src", "--into", "inv_none", "--ws", "lab"});
  EXPECT_EQ(missing.err, "\nError: Target investigation 'inv_none' does not exist in workspace 'lab'\n");
  EXPECT_NE(missing.out.find("     velmora import quennet/corals/inv_src --ws lab --as inv_none\n"), std::string::npos);
  EXPECT_EQ(count("MATCH (n) RETURN count(n) AS n"), 0);
  // A refused merge must not leave even an empty store folder behind.
  EXPECT_FALSE(fs::exists(ws_ / ".velmora" / "investigations"));
}

// The sources fail at different stages: a wrong number of parts, then a part that is no valid
// name, then a well-formed source that can't be fetched. The expected text is compared whole, so a
// further message would fail the test.
TEST_F(KnowledgeImport, RefusesBadSourcesBeforeWritingAnything) {
  struct Case {
    const char* source;
    const char* err;
  };
  const Case cases[] = {
      {"quennet/corals", "Error: Invalid format. Use: owner/repo/investigation\n"},
      {"a/b/c/d", "Error: Invalid format. Use: owner/repo/investigation\n"},
      {"quennet/corals/..", "Error: Invalid name in source: '..'\n"},
      {"quennet/co rals/inv_src", "Error: Invalid name in source: 'co rals'\n"},
      // Not cached: the fetch it runs first needs a signed-in token.
      {"quennet/corals/inv_other",
       "Error: Not authenticated. Run: velmora auth login\nError: Could not fetch source\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    CliRun r = velmora_run({"import", c.source, "--ws", "lab"});
    // As with the refused second import, the status is 0 and the error text is what tells the
    // user.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(ws_ / ".velmora" / "investigations"));
  EXPECT_EQ(count("MATCH (n) RETURN count(n) AS n"), 0);
}

// A broken .meta file beside a cached snapshot has to stop both commands with the same error,
// before the graph or the store changes.
TEST_F(KnowledgeImport, StopsOnACachedSideFileThatIsNoMapping) {
  // A target known only by its local history (an empty HEAD: no commit yet), so that merge reaches
  // the cache.
  fs::create_directories(inv_dir("inv_known"));
  platform::fs::write_file_atomic(inv_dir("inv_known") / "HEAD", "");
  const std::string error = "Error: " + (cache_ / "c0ffee12.meta").string() + " holds no YAML mapping\n";
  const std::vector<std::vector<std::string>> runs = {
      {"import", "quennet/corals/inv_src", "--ws", "lab"},
      {"merge", "quennet/corals/inv_src", "--into", "inv_known", "--ws", "lab"},
  };
  // "- c0ffee12" is valid YAML but a sequence, so parsing succeeds and the check for a mapping has
  // to catch it.
  for (const char* side : {"- c0ffee12\n", ""}) {
    platform::fs::write_file_atomic(cache_ / "c0ffee12.meta", side);
    // Nothing is reset between the runs, because a stopped command writes nothing that could
    // affect the next one; the checks after the loops confirm it.
    for (const auto& args : runs) {
      SCOPED_TRACE(args[0] + " with side file '" + side + "'");
      CliRun r = velmora_run(args);
      // Unlike the refusals in the tests above, this failure ends with exit status 1.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, error);
    }
  }
  EXPECT_EQ(count("MATCH (n) RETURN count(n) AS n"), 0);
  EXPECT_FALSE(fs::exists(inv_dir("inv_src")));
  // inv_known had its folder before the runs, so the sign of an unwanted merge is a commits folder
  // inside it.
  EXPECT_FALSE(fs::exists(inv_dir("inv_known") / "commits"));
}

}  // namespace
}  // namespace velmora
