// The whole road of shared knowledge: alice commits and pushes, bob fetches into his own home and
// graph, imports, adds findings and pushes his fork, and alice merges the fork back with each
// combiner. Two real velmora-graphd servers, the registry fake in between.
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "exchange_fixture.h"
#include "graphd_fixture.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/temp_home.h"
#include "velmora/mergers/knowledge_combiner.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace neo4j = platform::neo4j;
using test::CliRun;

// The clauses form one statement, because i, f1 and h are bound in one line and reused in later
// ones. Counts further down rest on this graph: two findings, one hypothesis, one challenge and
// one INSPIRED edge, so changing a record here means changing the expected texts and totals too.
constexpr const char* kSeed =
    "CREATE (i:Investigation {id: 'inv_a', research_question: 'Why do corals bleach?', status: 'in_progress'})\n"
    "CREATE (i)-[:HAS_FINDING]->(f1:Finding {id: 'fnd_1', statement: 'Heat stress', confidence: 0.9})\n"
    "CREATE (i)-[:HAS_FINDING]->(:Finding {id: 'fnd_2', statement: 'Light', confidence: 0.8})\n"
    "CREATE (i)-[:HAS_HYPOTHESIS]->(h:Hypothesis {id: 'hyp_1', statement: 'Symbionts leave', status: 'validated'})\n"
    "CREATE (i)-[:HAS_CHALLENGE]->(:Challenge {id: 'chl_1', statement: 'Which reefs?', status: 'open'})\n"
    "CREATE (f1)-[:INSPIRED]->(h)";

// What bob's research adds: a finding without an id (it gets an MD5-derived one), a confident
// one, one whose statement alice already holds under another id, and a hypothesis it supports.
constexpr const char* kBobsAdditions =
    "MATCH (i:Investigation {id: 'inv_a'})\n"
    "CREATE (i)-[:HAS_FINDING]->(:Finding {statement: 'Warm nights', confidence: 0.69})\n"
    "CREATE (i)-[:HAS_FINDING]->(d:Finding {id: 'fnd_b2', statement: 'Deep light', confidence: 0.95})\n"
    "CREATE (i)-[:HAS_FINDING]->(:Finding {id: 'fnd_b3', statement: 'Heat stress', confidence: 0.85})\n"
    "CREATE (i)-[:HAS_HYPOTHESIS]->(h:Hypothesis {id: 'hyp_b1', statement: 'Acid', status: 'proposed', confidence: 0.8})\n"
    "CREATE (d)-[:SUPPORTS]->(h)";

// Gives each user a graph of their own: alice works on the suite's server, bob on one started for
// this fixture. The registry fake is the only store both are pointed at, so whatever of alice's
// records turns up in bob's graph has travelled through a push and a fetch.
class KnowledgeRoad : public test::GraphdFixture {
 protected:
  void SetUp() override {
    GraphdFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again
    // here; otherwise a second server would be started for a test that will not run.
    if (IsSkipped()) return;
    // The server comes first because the driver needs its URI and credentials, and bob_.set_up
    // below needs its port.
    bob_graph_ = std::make_unique<test::GraphdServer>();
    bob_driver_ = std::make_unique<neo4j::Driver>(bob_graph_->uri(),
                                                  neo4j::basic_auth(bob_graph_->user(), bob_graph_->password()));
    alice_.set_up(suite_->server().port(), "alice/corals", registry_.base_url());
    bob_.set_up(bob_graph_->port(), "bob/corals-fork", registry_.base_url());
    // The seed goes into alice's graph only. Bob's starts without it, which is what makes the
    // counts after his import meaningful.
    suite_->run(kSeed);
  }
  // Takes the first column of the first row without checking that there is one, so the query must
  // return a row. A bare RETURN count(...) does, even when nothing matches.
  std::int64_t bob_count(const std::string& query) {
    auto session = bob_driver_->session();
    return session.run(query).list().front()[0].as_int();
  }
  // The hash whose first 8 characters follow "✓ Commit created: ".
  static std::string created(const CliRun& r, const test::UserHome& home, const std::string& inv) {
    // The output shows only 8 characters of the hash, so the full one is read from the local HEAD
    // and returned if its start agrees with the printed text. A missing line or a mismatch gives
    // an empty string, which callers catch by asserting a length of 64.
    auto pos = r.out.find("✓ Commit created: ");
    if (pos == std::string::npos) return "";
    const std::string head = home.head(inv);
    return r.out.compare(pos + std::string("✓ Commit created: ").size(), 8, head.substr(0, 8)) == 0 ? head : "";
  }

  // Declaration order matters from here on, since members are initialised in that order: api_
  // calls registry_.base_url(), alice_ takes home_.path() and bob_ takes bob_home_.get(), so each
  // of those sources must stay above its user.
  test::TempHome home_;
  platform::fs::TempDir bob_home_;
  test::RegistryFake registry_;
  test::EnvGuard api_{"VELMORA_API_URL", registry_.base_url()};
  test::UserHome alice_{home_.path(), "alice", "tok-alice"};
  test::UserHome bob_{bob_home_.get(), "bob", "tok-bob"};
  // Held by pointer because both are created in SetUp, after the skip check. The driver is
  // declared after the server and is therefore destroyed before it.
  std::unique_ptr<test::GraphdServer> bob_graph_;
  std::unique_ptr<neo4j::Driver> bob_driver_;
};

// The Python form of a record's MD5-derived id, computed apart from the combiners: the prefix and
// the first 8 hex digits of the MD5 of the record's repr().
std::string python_record_id(const fs::path& snapshot, const std::string& statement) {
  platform::process::ProcessSpec py;
  // The snapshot path and the statement travel as separate arguments, sys.argv[1] and sys.argv[2],
  // so neither needs quoting inside the script. json.load keeps the key order of the file, and
  // repr() depends on that order, so the digest is tied to how the snapshot lists the record's
  // fields.
  py.argv = {"python3", "-c",
             "import hashlib, json, sys\n"  // NOLINT(bugprone-suspicious-missing-comma): one script, a line a literal
             "records = json.load(open(sys.argv[1]))['findings']\n"
             "r = [f for f in records if f.get('statement') == sys.argv[2]][0]\n"
             "print('fnd_' + hashlib.md5(repr(r).encode()).hexdigest()[:8])\n",
             snapshot.string(), statement};
  auto r = platform::process::run(py);
  // This check is not fatal: after a failed run the function still returns whatever was printed,
  // and the caller's comparison of ids then fails as well.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return platform::text::strip(r.out);
}

// The reason a combiner gives for the source finding whose `key` has this value.
std::string reason_for(const mergers::MergeDecision& d, const char* key, const std::string& value) {
  // Both lists are searched because a reason is given for skipped findings as well as added ones.
  // The empty default lets records that lack the key be passed over, which matters when searching
  // by id, as one of bob's findings is created without one.
  for (const auto* list : {&d.findings_to_add, &d.findings_to_skip})
    for (const mergers::MergeItem& item : *list)
      if (item.data.value(key, "") == value) return item.reason;
  return "(not decided)";
}

// One long test, because every stage works on what the one before left behind: the hashes in first
// and bobs, the caches, the local HEADs and the registry's contents. ASSERT is used where later
// steps could not go on without the result, EXPECT elsewhere.
TEST_F(KnowledgeRoad, PushFetchImportAndMergeBackWithEachCombiner) {
  const std::string base = registry_.base_url();

  // ---- alice commits and pushes -------------------------------------------------------------------
  CliRun commit = alice_.run({"commit", "inv_a", "--ws", "lab", "-m", "First look"});
  ASSERT_EQ(commit.status, 0) << commit.err;
  const std::string first = created(commit, alice_, "inv_a");
  ASSERT_EQ(first.size(), 64u) << commit.out;

  CliRun push = alice_.run({"push", "inv_a", "--ws", "lab"});
  ASSERT_EQ(push.status, 0) << push.err;
  EXPECT_EQ(push.err, "");
  EXPECT_EQ(push.out,
            "Pushing investigation: inv_a\nRemote 'origin': " + base +
                "/knowledge/alice/corals/inv_a\n\n"
                "Commits to push:\n  " +
                first.substr(0, 8) +
                ": \"First look\" (manual)\n\nUploading...\n"
                "✓ Pushed successfully\n\nPublished: alice/corals/inv_a\nURL: " +
                base +
                "/knowledge/alice/corals/inv_a\n\nOthers can access with:\n  velmora fetch alice/corals/inv_a\n");
  EXPECT_EQ(registry_.confirmed("alice/corals/inv_a"), std::vector<std::string>{first});
  EXPECT_EQ(registry_.stored(first), platform::fs::read_file(alice_.commits("inv_a") / (first + ".vlmr")));
  const Json meta = alice_.meta("inv_a", first);
  EXPECT_EQ(meta["pushed"], true);
  EXPECT_TRUE(meta["pushed_at"].is_string());

  ASSERT_EQ(registry_.prepared("alice/corals/inv_a").size(), 1u);
  const Json prepared = platform::json::parse(registry_.prepared("alice/corals/inv_a")[0]);
  std::vector<std::string> keys;
  for (const auto& [k, _] : prepared.items()) keys.push_back(k);
  // The expected list is not alphabetical, so the comparison fixes the order of the keys in the
  // request body as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"commit_hash", "parent_hash", "tree_hash", "message", "type", "author",
                                            "timestamp", "stats", "investigation"}));
  // This is the first commit of the investigation, so it has no parent; the key is still sent,
  // with null.
  EXPECT_EQ(prepared["parent_hash"], nullptr);
  EXPECT_EQ(prepared["author"], "alice");
  EXPECT_EQ(prepared["investigation"]["research_question"], "Why do corals bleach?");
  EXPECT_EQ(prepared["investigation"]["findings_count"], 2);
  const auto puts = registry_.http().requests("PUT", registry_.upload_path(first));
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].header("Content-Type"), "application/json");
  const auto confirms = registry_.http().requests("POST", "/knowledge/alice/corals/inv_a/commits/confirm");
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(platform::json::parse(confirms[0].body),
            (Json{{"commit_hash", first}, {"size_bytes", registry_.stored(first)->size()}}));

  // Taken before the second push, so that the equal count afterwards shows that "Everything
  // up-to-date" was answered without a request to the registry.
  const std::size_t requests_so_far = registry_.http().count();
  EXPECT_EQ(alice_.run({"push", "inv_a", "--ws", "lab"}).out,
            "Pushing investigation: inv_a\nRemote 'origin': " + base +
                "/knowledge/alice/corals/inv_a\nEverything up-to-date\n");
  EXPECT_EQ(registry_.http().count(), requests_so_far);

  // ---- bob imports it into his own home and graph, fetching it on the way -------------------------
  CliRun imported = bob_.run({"import", "alice/corals/inv_a", "--ws", "lab"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.err, "");
  const fs::path fetched = bob_.cache("alice/corals/inv_a") / (first + ".vlmr");
  // rfind with position 0 can match only at the very start, so this is a prefix test; what the
  // import prints after the "Importing:" line is left open.
  EXPECT_EQ(
      imported.out.rfind("Source not in cache. Fetching first...\nFetching: alice/corals/inv_a@latest\nAPI: " + base +
                             "\nDownloading...\n\n✓ Downloaded to: " + fetched.string() +
                             "\n\nContents:\n  Findings: 2\n  Hypotheses: 1\n  Challenges: 1\n\n"
                             "To import as new investigation:\n  velmora import alice/corals/inv_a --ws <workspace>\n\n"
                             "To merge into existing investigation:\n"
                             "  velmora merge alice/corals/inv_a --into <inv_id> --ws <workspace>\n"
                             "Importing: alice/corals/inv_a@" +
                             first + "\n",
                         0),
      0u)
      << imported.out;
  EXPECT_EQ(platform::fs::read_file(fetched), registry_.stored(first));
  const Json cache_meta = platform::yaml::load_file(bob_.cache("alice/corals/inv_a") / (first + ".meta"));
  EXPECT_EQ(cache_meta["commit"], first);
  EXPECT_EQ(cache_meta["commit_hash"], first);
  EXPECT_EQ(cache_meta["source"], "alice/corals/inv_a");
  EXPECT_EQ(cache_meta["size"], registry_.stored(first)->size());
  // The question is part of the pattern, so a count of 2 shows that the investigation's own
  // property arrived along with its findings.
  EXPECT_EQ(bob_count("MATCH (:Investigation {id: 'inv_a', research_question: 'Why do corals bleach?'})"
                      "-[:HAS_FINDING]->(f:Finding) RETURN count(f)"),
            2);
  EXPECT_EQ(bob_count("MATCH (:Finding {id: 'fnd_1'})-[r:INSPIRED]->(:Hypothesis {id: 'hyp_1'}) RETURN count(r)"), 1);
  const Json bob_history = platform::yaml::load_file(bob_.inv_dir("inv_a") / "import_history.yaml");
  EXPECT_EQ(bob_history["imports"][0]["source"], "alice/corals/inv_a");
  EXPECT_EQ(bob_history["imports"][0]["imports"][0]["source_commit"], first);
  EXPECT_EQ(bob_history["imports"][0]["imports"][0]["findings_imported"], 2);

  // ---- bob researches further and pushes his fork: the import commit, then his own ----------------
  {
    auto session = bob_driver_->session();
    // consume() runs the result to its end, and the block closes the session, so the additions are
    // in the graph before bob's commit reads it.
    session.run(kBobsAdditions).consume();
  }
  // Has to be read before the next command, because bob's own commit moves HEAD away from the
  // import commit.
  const std::string bob_import = bob_.head("inv_a");
  CliRun bob_commit = bob_.run({"commit", "inv_a", "--ws", "lab", "-m", "Night and depth"});
  ASSERT_EQ(bob_commit.status, 0) << bob_commit.err;
  const std::string bobs = created(bob_commit, bob_, "inv_a");
  ASSERT_EQ(bobs.size(), 64u);
  CliRun bob_push = bob_.run({"push", "inv_a", "--ws", "lab"});
  ASSERT_EQ(bob_push.status, 0) << bob_push.err;
  // Two lengths of hash appear here: the list of commits shows 8 characters, while the import
  // message keeps 17 characters of the source commit. The older commit is listed first.
  EXPECT_NE(bob_push.out.find("Commits to push:\n  " + bob_import.substr(0, 8) +
                              ": \"Imported from alice/corals/inv_a@" + first.substr(0, 17) + "\" (import)\n  " +
                              bobs.substr(0, 8) + ": \"Night and depth\" (manual)\n"),
            std::string::npos)
      << bob_push.out;
  EXPECT_EQ(registry_.confirmed("bob/corals-fork/inv_a"), (std::vector<std::string>{bob_import, bobs}));

  // ---- alice merges the fork back, once per combiner, from the same starting graph ----------------
  const Json target = {
      {"findings", {{{"id", "fnd_1"}, {"statement", "Heat stress"}}, {{"id", "fnd_2"}, {"statement", "Light"}}}},
      {"hypotheses", {{{"id", "hyp_1"}, {"statement", "Symbionts leave"}}}},
      {"challenges", {{{"id", "chl_1"}, {"statement", "Which reefs?"}}}},
      {"edges", Json::array()}};
  struct Case {
    const char* merger;
    const char* decision;
    const char* merged;
    // An empty string here or in heat_stress means that the reason is not checked for that
    // combiner.
    const char* warm_nights;  // the decision texts for the finding without id and for fnd_b3
    const char* heat_stress;
    std::int64_t findings;  // alice's afterwards
  };
  // The fork holds five findings: fnd_1, fnd_2, "Warm nights", fnd_b2 and fnd_b3. Basic adds "Warm
  // nights" and fnd_b2, so alice ends with 2 + 2 = 4. Additive also takes fnd_b3, giving 5. Strict
  // drops "Warm nights" at 0.69 but takes fnd_b3 at 0.85 although its statement is a duplicate,
  // giving 4 again. The "Merged" total leaves out edges: for additive it is 3 findings + 1
  // hypothesis = 4.
  const Case cases[] = {
      {"basic",
       "  Findings: 2 to add, 3 to skip\n  Hypotheses: 1 to add, 1 to skip\n  Challenges: 0 to add, 1 to skip\n"
       "  Edges: 2 to add, 0 to skip\n",
       "✓ Merged 3 items\n  2 findings\n  1 hypotheses\n  0 challenges\n  2 edges\n", "New finding",
       "Duplicate statement", 4},
      {"additive",
       "  Findings: 3 to add, 2 to skip\n  Hypotheses: 1 to add, 1 to skip\n  Challenges: 0 to add, 1 to skip\n"
       "  Edges: 2 to add, 0 to skip\n",
       "✓ Merged 4 items\n  3 findings\n  1 hypotheses\n  0 challenges\n  2 edges\n", "", "", 5},
      {"strict",
       "  Findings: 2 to add, 3 to skip\n  Hypotheses: 1 to add, 1 to skip\n  Challenges: 0 to add, 1 to skip\n"
       "  Edges: 2 to add, 0 to skip\n",
       "✓ Merged 3 items\n  2 findings\n  1 hypotheses\n  0 challenges\n  2 edges\n", "Low confidence (0.69 < 0.7)",
       "High confidence (0.85)", 4},
  };
  const std::string source = "bob/corals-fork/inv_a";
  // Only a path at this point; the file is there once the first merge has fetched the fork.
  const fs::path fork_snapshot = alice_.cache(source) / (bobs + ".vlmr");
  std::string basic_id;
  // The order of the cases counts: basic must come first, since it meets the empty cache and sets
  // basic_id, which the additive case compares against.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.merger);
    // Only the graph is reset between combiners. Alice's home keeps its commits, cache and import
    // history, so those grow from case to case.
    suite_->clear();
    suite_->run(kSeed);
    CliRun merge = alice_.run({"merge", source, "--into", "inv_a", "--ws", "lab", "--merger", c.merger});
    ASSERT_EQ(merge.status, 0) << merge.err;
    EXPECT_EQ(merge.err, "");
    if (std::string(c.merger) == "basic") {  // the first merge finds the cache empty
      EXPECT_NE(merge.out.find("Target investigation: inv_a\nResearch question: \"Why do corals bleach?\"\n"
                               "Fetching bob/corals-fork/inv_a...\nFetching: bob/corals-fork/inv_a@latest\n"),
                std::string::npos)
          << merge.out;
    }
    EXPECT_NE(merge.out.find("Source contents:\n  5 findings\n  2 hypotheses\n  1 challenges\n  2 edges\n\n"
                             "Target contents:\n  2 findings\n  1 hypotheses\n  1 challenges\n"),
              std::string::npos)
        << merge.out;
    EXPECT_NE(merge.out.find(std::string("Merge decision:\n") + c.decision + "\nMerging...\n\n" + c.merged +
                             "✓ Commit created: "),
              std::string::npos)
        << merge.out;
    EXPECT_NE(merge.out.find(" \"Merged from " + source + "@" + bobs + "\"\n"), std::string::npos);

    // The decision texts, from the same snapshot and the same target.
    const Json fork = platform::json::parse(platform::fs::read_file(fork_snapshot));
    // The command's output is checked for counts alone, which cannot tell why a finding was taken
    // or left; running the combiner directly gives access to the reason of each item.
    const auto decision = mergers::get_knowledge_combiner(c.merger)->analyze(fork, target, "inv_a");
    if (*c.warm_nights) {
      EXPECT_EQ(reason_for(decision, "statement", "Warm nights"), c.warm_nights);
    }
    if (*c.heat_stress) {
      EXPECT_EQ(reason_for(decision, "id", "fnd_b3"), c.heat_stress);
    }

    // The graph: alice's question and records stay, the additions hang on inv_a.
    EXPECT_EQ(count("MATCH (:Investigation {id: 'inv_a'})-[:HAS_FINDING]->(f:Finding) RETURN count(f)"), c.findings);
    EXPECT_EQ(
        count("MATCH (i:Investigation {id: 'inv_a', research_question: 'Why do corals bleach?'}) RETURN count(i)"), 1);
    EXPECT_EQ(count("MATCH (:Finding {id: 'fnd_b2'})-[r:SUPPORTS]->(:Hypothesis {id: 'hyp_b1'}) RETURN count(r)"), 1);
    // Both of the fork's edges are reported as "to add", including this one that the seed already
    // holds. A count of 1 shows that the merge did not double it.
    EXPECT_EQ(count("MATCH (:Finding {id: 'fnd_1'})-[r:INSPIRED]->(:Hypothesis {id: 'hyp_1'}) RETURN count(r)"), 1);
    auto warm = suite_->run(
        "MATCH (:Investigation {id: 'inv_a'})-[:HAS_FINDING]->(f:Finding {statement: 'Warm nights'}) "
        "RETURN f.id AS id");
    if (std::string(c.merger) == "strict") {
      EXPECT_TRUE(warm.empty());
    } else {
      // Fatal, because warm[0] is read on the next line.
      ASSERT_EQ(warm.size(), 1u);
      const std::string id = warm[0]["id"].as_string();
      EXPECT_TRUE(std::regex_match(id, std::regex("fnd_[0-9a-f]{8}"))) << id;
      if (std::string(c.merger) == "basic") {
        basic_id = id;
        EXPECT_EQ(id, python_record_id(fork_snapshot, "Warm nights"));
      } else {
        EXPECT_NE(id, basic_id);  // the additive combiner mixes the time in
      }
    }

    // The commit and the history record of the merge.
    const std::string head = alice_.head("inv_a");
    const Json merged_meta = alice_.meta("inv_a", head);
    EXPECT_EQ(merged_meta["type"], "import");
    EXPECT_EQ(merged_meta["source"]["remote"], source);
    EXPECT_EQ(merged_meta["source"]["commit"], bobs);
    EXPECT_EQ(merged_meta["source"]["merger"], c.merger);
    const Json history = platform::yaml::load_file(alice_.inv_dir("inv_a") / "import_history.yaml");
    // The history is grouped by source: repeated merges of the same fork keep one outer entry and
    // append to its inner list, which is why the latest record is taken with back().
    ASSERT_EQ(history["imports"].size(), 1u);
    EXPECT_EQ(history["imports"][0]["source"], source);
    const Json& record = history["imports"][0]["imports"].back();
    EXPECT_EQ(record["source_version"], bobs);
    EXPECT_EQ(record["source_commit"], bobs);
    // The seed's 2 findings are subtracted to get those added. For additive that is 5 - 2 = 3
    // imported and 5 - 3 = 2 skipped; for basic and strict, 2 and 3.
    EXPECT_EQ(record["findings_imported"], c.findings - 2);
    EXPECT_EQ(record["findings_skipped"], 5 - (c.findings - 2));
  }
  EXPECT_EQ(alice_.cached(source).size(), 1u);  // fetched once, by the first merge

  // A target known only by its local HEAD takes the merge: the decision is reported and recorded,
  // and the report says that its graph has no node to hang the items on.
  suite_->clear();
  // With the graph emptied there is nothing to match against, so everything in the fork counts as
  // new: 5 findings + 2 hypotheses + 1 challenge = 8 items, edges again left out of the total. The
  // local HEAD that makes the target known comes from the merges above.
  CliRun headless = alice_.run({"merge", source, "--into", "inv_a", "--ws", "lab"});
  ASSERT_EQ(headless.status, 0) << headless.err;
  EXPECT_NE(headless.out.find("\n✓ Merged 8 items\n  5 findings\n  2 hypotheses\n  1 challenges\n  2 edges\n"
                              "  8 items not written (the investigation has no node in the graph)\n"),
            std::string::npos)
      << headless.out;
  EXPECT_EQ(count("MATCH (n) RETURN count(n)"), 0);
  const Json history = platform::yaml::load_file(alice_.inv_dir("inv_a") / "import_history.yaml");
  // The record holds the number decided on, 5, even though the count just above shows that no node
  // was written.
  EXPECT_EQ(history["imports"][0]["imports"].back()["findings_imported"], 5);
  // Placed last so that the requests of both users from the whole test are covered.
  test::expect_tokens_only_at_api(registry_.http(), {"tok-alice", "tok-bob"});
}

}  // namespace
}  // namespace velmora
