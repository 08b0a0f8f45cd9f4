// The clinical merger and the questions its merger context asks, against a real workspace
// database: a velmora-graphd that the real program started under the local runtime in a temporary HOME.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/gzip.h"
#include "platform/text.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/local_workspace.h"
#include "support/temp_home.h"
#include "velmora/config.h"
#include "velmora/core/workspace.h"
#include "velmora/mergers/base.h"
#include "velmora/mergers/clinical_merger.h"
#include "velmora/mergers/dump_script.h"
#include "velmora/utils/container_runtime.h"

namespace velmora::mergers {
namespace {

namespace fs = std::filesystem;

// Drives the clinical merger and its context against a running velmora-graphd and checks both what
// they return and what the graph holds afterwards. SetUp starts a workspace and packs its
// directory, container, runtime, login and dump limits into context_, which the tests pass to the
// merger's steps. Test data goes in and is read back through the workspace's own shell, so a wrong
// answer from the context cannot confirm itself. gtest builds a new fixture for each test, so no
// graph carries over from one test to the next.
class ClinicalDatabase : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and gtest then leaves out the test body, so nothing
    // uses ws_ and context_ while they are still null.
    if (!fs::exists(test::build_dir() / "bin" / "velmora-graphd")) GTEST_SKIP() << "velmora-graphd is not built";
    // Both variables must be set before LocalWorkspace is made, since they name the runtime and
    // the program its database is to start with.
    env_.set("VELMORA_RUNTIME", "local");
    env_.set("VELMORA_GRAPHD", (test::build_dir() / "bin" / "velmora-graphd").string());
    ws_ = std::make_unique<test::LocalWorkspace>("clinic");
    // What its maker hands a context: the workspace's runtime and login, and the configuration's
    // dump limits.
    const core::Workspace workspace = core::Workspace::at(ws_->dir(), global_, runtimes_);
    context_ = std::make_unique<MergerContext>(MergerContext{ws_->dir(), ws_->container(), "medical-research/v1",
                                                             &workspace.runtime(), workspace.login(),
                                                             DumpLimits::configured(global_)});
  }

  std::string shell(const std::string& query) { return ws_->shell(query); }
  // For a query that returns one integer in one row. The shell prints a header line first, so the
  // number starts after the first line break: "c\n2\n" gives 2, as stoll stops at the closing line
  // break. Output that is no number makes stoll throw, which fails the test.
  int64_t count(const std::string& query) {
    const std::string out = shell(query);
    return std::stoll(out.substr(out.find('\n') + 1));
  }
  fs::path dump(const std::string& name, const std::string& script) {
    fs::path p = ws_->dir() / "pulls" / (name + ".cypher.gz");
    fs::create_directories(p.parent_path());
    platform::gzip::write_file(p, script);
    return p;
  }
  // Every node with its labels and properties, in one comparable text.
  std::string graph() {
    // The sort key is the title, else the name, else the first label, so the same nodes give the
    // same text before and after an apply. Relationships are not part of it.
    return shell(
        "MATCH (n) RETURN labels(n) AS l, properties(n) AS p ORDER BY coalesce(n.title, n.name, labels(n)[0])");
  }

  // Members are built from top to bottom and destroyed in reverse. The temporary HOME and the
  // variables are therefore in place before the configuration and the workspace are made, and
  // outlast them, while context_ goes before ws_ and runtimes_.
  test::TempHome home_;
  test::EnvGuard env_;
  const config::Config global_;
  utils::MachineRuntimes runtimes_{global_};
  std::unique_ptr<test::LocalWorkspace> ws_;
  std::unique_ptr<MergerContext> context_;
  MedicalResearchMerger merger_;
};

TEST_F(ClinicalDatabase, ContextAnswersWhatTheDatabaseHolds) {
  EXPECT_TRUE(context_->get_labels().empty());
  EXPECT_FALSE(context_->has_label("Paper"));

  shell("UNWIND range(1, 10) AS i CREATE (:Paper {n: i})");
  // Within a backticked name two backticks stand for one, so the label is stored as: odd `label`
  // x. The hundred Cited nodes share one label, which get_labels must list once.
  shell("CREATE (a:`odd ``label`` x`) WITH a UNWIND range(1, 100) AS i CREATE (a)-[:CITES]->(:Cited)");
  EXPECT_TRUE(context_->has_label("Paper"));
  EXPECT_FALSE(context_->has_label("Author"));
  EXPECT_TRUE(context_->has_label("odd `label` x"));
  // A name that tries to end the pattern stays a name.
  EXPECT_FALSE(context_->has_label("Paper) MATCH (m"));
  EXPECT_TRUE(context_->has_relationship("CITES"));
  EXPECT_FALSE(context_->has_relationship("CITED_BY"));
  // Put into the pattern unquoted, this name would close it after CITES, which does exist, and
  // comment out the rest. The answer must be false because no relationship has the whole text as
  // its type.
  EXPECT_FALSE(context_->has_relationship("CITES]->() RETURN 1 //"));

  auto labels = context_->get_labels();
  // The order of the labels is not promised, so they are sorted first. Upper case sorts before
  // lower case, which puts "odd" last.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"Cited", "Paper", "odd `label` x"}));

  QueryResult ok = context_->query("RETURN 1 AS x");
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.output, "x\n1\n");
  QueryResult bad = context_->query("RETURN nonsense(");
  EXPECT_FALSE(bad.success);
  EXPECT_FALSE(bad.error.empty());
  EXPECT_EQ(context_->standard, "medical-research/v1");
}

TEST_F(ClinicalDatabase, CompatibilityFollowsTheLabelsThatExist) {
  struct Case {
    const char* labels;  // the nodes created, one per label
    bool compatible;
    const char* reason;
  };
  // Paper settles the answer even beside Product, while Gene does not do the same for Customer.
  // The ":paper :PaperDraft" row shows that a label counts by its whole name and its case.
  const std::vector<Case> cases = {
      {"", true, "Empty database - will create structure"},
      {":Product :Paper", true, "Found medical research structure"},
      {":Customer :Gene", false, "Database contains incompatible domain data"},
      {":Gene", true, "No conflicting structure found"},
      {":paper :PaperDraft", true, "No conflicting structure found"},
      {":Transaction", false, "Database contains incompatible domain data"},
  };
  for (const auto& c : cases) {
    // The cases share one database, so the nodes of the case before must go first or their labels
    // would decide this one.
    shell("MATCH (n) DETACH DELETE n");
    std::string create;
    // Builds one statement from the list: ":Product :Paper" becomes "CREATE (:Product), (:Paper)".
    // For the empty list nothing is added and no statement is run, which leaves the database
    // empty.
    for (const auto& label : platform::text::split(c.labels, ' '))
      if (!label.empty()) create += std::string(create.empty() ? "CREATE " : ", ") + "(" + label + ")";
    if (!create.empty()) shell(create);
    EXPECT_EQ(merger_.check_compatibility(*context_), (std::pair<bool, std::string>{c.compatible, c.reason}))
        << c.labels;
  }
}

// A clinical dump: papers made whole, which the merger turns into merges once papers exist, and an
// author as the exporter writes one, by its import id.
const char* const kPapers =
    ":begin\n"
    "CREATE INDEX paper_title FOR (node:`Paper`) ON (node.`title`);\n"
    "CREATE CONSTRAINT UNIQUE_IMPORT_NAME FOR (node:`UNIQUE IMPORT LABEL`) REQUIRE (node.`UNIQUE IMPORT ID`) IS "
    "UNIQUE;\n"
    ":commit\n"
    "CREATE (p:Paper {title: 'A'});\n"
    "CREATE (p:Paper {title: 'B', note: \"cites CREATE (p:Paper {title: 'A'}) verbatim\"});\n"
    ":begin\n"
    "UNWIND [{_id:0, properties:{name:\"Ode\"}}] AS row\n"
    "CREATE (n:`UNIQUE IMPORT LABEL`{`UNIQUE IMPORT ID`: row._id}) SET n += row.properties SET n:`Author`;\n"
    ":commit\n"
    ":begin\n"
    "MATCH (n:`UNIQUE IMPORT LABEL`)  WITH n LIMIT 20000 REMOVE n:`UNIQUE IMPORT LABEL` REMOVE n.`UNIQUE IMPORT ID`;\n"
    ":commit\n"
    ":begin\nDROP CONSTRAINT UNIQUE_IMPORT_NAME;\n:commit\n";

TEST_F(ClinicalDatabase, MergesPapersThatExistAndCreatesTheRest) {
  EXPECT_TRUE(merger_.prepare(*context_));
  const fs::path input = dump("papers", kPapers);
  ASSERT_TRUE(merger_.validate_input(input).is_valid);

  // No papers yet: the dump runs as it is.
  ApplyResult first = merger_.apply(input, *context_);
  ASSERT_TRUE(first.success) << (first.errors.empty() ? "" : first.errors[0]);
  // The three are papers A and B and the author Ode. The clean-up then takes the import label and
  // id off Ode, so the second run can use import id 0 again.
  EXPECT_EQ(first.nodes_created, 3);
  EXPECT_EQ(first.relationships_created, 0);
  EXPECT_TRUE(first.errors.empty());

  // Papers now: the rewrite runs, A and B are matched, only the author is new; the value that
  // holds the pattern is stored as written.
  ApplyResult second = merger_.apply(input, *context_);
  ASSERT_TRUE(second.success) << (second.errors.empty() ? "" : second.errors[0]);
  // The author is still made by a CREATE on its import id, so a second Ode appears, while MERGE
  // finds both papers by their properties. Had the rewrite changed B's note, B would not match and
  // the count below would be 3.
  EXPECT_EQ(second.nodes_created, 1);
  EXPECT_EQ(count("MATCH (p:Paper) RETURN count(p) AS c"), 2);
  EXPECT_EQ(count("MATCH (a:Author) RETURN count(a) AS c"), 2);
  EXPECT_EQ(shell("MATCH (p:Paper {title: 'B'}) RETURN p.note AS note"),
            "note\n\"cites CREATE (p:Paper {title: 'A'}) verbatim\"\n");
  EXPECT_EQ(merger_.verify(*context_).message, "Papers accessible");
  EXPECT_EQ(merger_.check_compatibility(*context_).second, "Found medical research structure");
}

TEST_F(ClinicalDatabase, AFailedApplyLeavesTheGraphAsItWas) {
  shell("CREATE (:Paper {title: 'Kept'})");
  const std::string before = graph();
  const fs::path not_gzip = ws_->dir() / "pulls" / "plain.cypher.gz";
  fs::create_directories(not_gzip.parent_path());
  // The content would be a good paper creation, so the refusal can only come from the file not
  // being gzip.
  platform::fs::write_file_atomic(not_gzip, "CREATE (p:Paper {title: 'Plain'});", 0600);
  struct Case {
    const char* name;
    fs::path input;
    std::string error;  // the start of the one error
  };
  // The first case has an empty expected start, which fits any text, so there the check for a
  // non-empty error does the work. In ":exit" the command is number 2 although it is the first
  // shell command: statements and commands are counted together.
  const std::vector<Case> cases = {
      // The second import id is the first one again: its constraint fails the second batch.
      {"fails part-way",
       dump(
           "half",
           "CREATE CONSTRAINT UNIQUE_IMPORT_NAME FOR (node:`UNIQUE IMPORT LABEL`) REQUIRE (node.`UNIQUE IMPORT ID`) "
           "IS UNIQUE;\n:begin\nCREATE (:`Paper`:`UNIQUE IMPORT LABEL` {title:\"Half\", `UNIQUE IMPORT ID`:1});\n"
           ":commit\n:begin\nCREATE (:`Paper`:`UNIQUE IMPORT LABEL` {title:\"Twice\", `UNIQUE IMPORT ID`:1});\n:commit\n"
           ":begin\nMATCH (n:`UNIQUE IMPORT LABEL`)  WITH n LIMIT 20000 REMOVE n:`UNIQUE IMPORT LABEL` REMOVE "
           "n.`UNIQUE IMPORT ID`;\n:commit\n:begin\nDROP CONSTRAINT UNIQUE_IMPORT_NAME;\n:commit\n"),
       ""},
      {"a statement the exporter never writes",
       dump("wipe", "CREATE (:`UNIQUE IMPORT LABEL` {`UNIQUE IMPORT ID`:1});\nMATCH (n) DETACH DELETE n;\n"),
       "Refused dump: statement 2 (line 2): "},
      {"a shell command", dump("exit", "CREATE (:`UNIQUE IMPORT LABEL` {`UNIQUE IMPORT ID`:1});\n:exit\n"),
       "Refused dump: shell command 2 (line 2): "},
      {"not gzip data", not_gzip, not_gzip.string() + " is not a gzip file"},
      {"a missing file", ws_->dir() / "pulls" / "missing.cypher.gz", "File not found: "},
  };
  for (const auto& c : cases) {
    ApplyResult r = merger_.apply(c.input, *context_);
    EXPECT_FALSE(r.success) << c.name;
    ASSERT_EQ(r.errors.size(), 1u) << c.name;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.errors[0].rfind(c.error, 0), 0u) << c.name << ": " << r.errors[0];
    EXPECT_FALSE(r.errors[0].empty()) << c.name;
    EXPECT_EQ(r.nodes_created, 0) << c.name;
    // In the first case the dump has already committed "Half" when the repeated id fails, so
    // equality here means that apply took a committed batch back. The cases run on the same
    // database, so leftovers of an earlier one would show too.
    EXPECT_EQ(graph(), before) << c.name;
  }
  EXPECT_EQ(count("MATCH (n:`UNIQUE IMPORT LABEL`) RETURN count(n) AS c"), 0);
}

// A dump is held to the limits its context's maker handed down, each refusal naming its setting.
TEST_F(ClinicalDatabase, ADumpIsHeldToTheLimitsItsContextCarries) {
  const fs::path input = dump("papers", kPapers);
  struct Case {
    const char* setting;
    DumpLimits limits;
  };
  // The fields are the expanded bytes, then the statement bytes. Each case shrinks one and leaves
  // the other at its default, so the setting named in the error must be the one that was shrunk.
  const std::vector<Case> cases = {{"limits.dump_expanded_bytes", {16, DumpLimits{}.statement_bytes}},
                                   {"limits.dump_statement_bytes", {DumpLimits{}.expanded_bytes, 8}}};
  for (const auto& c : cases) {
    // The limits are changed on a copy, so context_ keeps the configured ones.
    MergerContext held = *context_;
    held.limits = c.limits;
    const ApplyResult r = merger_.apply(input, held);
    EXPECT_FALSE(r.success) << c.setting;
    ASSERT_EQ(r.errors.size(), 1u) << c.setting;
    EXPECT_NE(r.errors[0].find(c.setting), std::string::npos) << r.errors[0];
  }
  EXPECT_EQ(count("MATCH (p:Paper) RETURN count(p) AS c"), 0);
}

TEST_F(ClinicalDatabase, EveryStepReportsADatabaseThatDoesNotAnswer) {
  const fs::path input = dump("papers", kPapers);
  ws_->stop_database();

  QueryResult r = context_->query("RETURN 1");
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.error.empty());
  // Without a database these two give the same answers as an empty one. A caller that must tell
  // the two apart needs the error from query.
  EXPECT_FALSE(context_->has_label("Paper"));
  EXPECT_TRUE(context_->get_labels().empty());

  EXPECT_FALSE(merger_.prepare(*context_));
  auto compatible = merger_.check_compatibility(*context_);
  // Read as an empty database, the missing labels would have given true and "Empty database - will
  // create structure".
  EXPECT_FALSE(compatible.first);
  EXPECT_EQ(compatible.second.rfind("Cannot read the database's labels: ", 0), 0u) << compatible.second;
  ApplyResult applied = merger_.apply(input, *context_);
  EXPECT_FALSE(applied.success);
  // Apply has to know whether papers exist before it can choose between the dump as it is and its
  // rewrite, so it stops with this error.
  ASSERT_EQ(applied.errors.size(), 1u);
  EXPECT_EQ(applied.errors[0].rfind("Cannot tell whether the database holds papers: ", 0), 0u) << applied.errors[0];
  VerificationResult verified = merger_.verify(*context_);
  EXPECT_FALSE(verified.success);
  EXPECT_EQ(verified.message, "Cannot query papers");
  // The input is judged alone, whatever the database does.
  EXPECT_TRUE(merger_.validate_input(input).is_valid);
}

TEST_F(ClinicalDatabase, AContextGivenItsRuntimeAndLoginNeedsNoWorkspaceFile) {
  const auto target = context_->dump_target();
  const MergerContext given{"/nowhere", ws_->container(), "generic/v1", target.runtime, target.login};
  EXPECT_TRUE(given.query("RETURN 1").success);
  // Runtime and container are those of the context that just worked, so the failure comes from the
  // login.
  const MergerContext wrong_login{
      "/nowhere", ws_->container(), "generic/v1", target.runtime, {"neo4j", "not-the-password"}};
  EXPECT_FALSE(wrong_login.query("RETURN 1").success);
  // Without a runtime it reaches no database, whatever the workspace's files say.
  const MergerContext missing{ws_->dir(), ws_->container()};
  QueryResult r = missing.query("RETURN 1");
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.error.find("without the runtime"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace velmora::mergers
