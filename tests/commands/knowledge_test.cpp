// Whole-database knowledge through the real program in a temporary HOME: backups, restores and
// local commits of workspaces whose databases are real velmora-graphd processes under the local
// runtime, and the exact Docker argument lists of the same commands against a fake engine.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/gzip.h"
#include "platform/neo4j/driver.h"
#include "platform/process.h"
#include "platform/yaml.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/fake_programs.h"
#include "support/local_workspace.h"
#include "support/redis_server.h"
#include "support/temp_home.h"
#include "support/velmora_cli.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::velmora_run;

class KnowledgeTest : public testing::Test {
 protected:
  fs::path home() const { return home_ / ".velmora"; }
  fs::path ws(const std::string& name) const { return home() / "workspaces" / name; }
  void sign_in() { std::ofstream(home() / "auth.yaml") << "auth:\n  velmora_user: quennet\n"; }

  test::TempHome home_;
};

// ---- the Docker runtime: argument lists against a fake engine ----

class DockerKnowledgeTest : public KnowledgeTest {
 protected:
  void SetUp() override {
    fs::create_directories(ws("lab"));
    std::ofstream(ws("lab") / "velmora.yaml")
        << "name: lab\nruntime: docker\ndatabase:\n  user: neo4j\n  password: s3cret-pw\n";
    // ps lists a longer name first: only the exact one may count. cp out writes a gzip file.
    fakes_.add_script("docker", R"SH(
case "$1" in
  ps) [ -f "$HOME/down" ] || { echo velmora-lab-neo4j-old; echo velmora-lab-neo4j; };;
  inspect) echo neo4j:5;;
  cp) case "$2" in *:*) echo 'CREATE (:X);' | gzip > "$3";; esac;;
  run) [ -f "$HOME/fail-run" ] && { echo "load refused" >&2; exit 1; };;
esac
exit 0)SH");
  }
  std::vector<std::vector<std::string>> calls() const { return fakes_.calls("docker"); }

  test::FakePrograms fakes_;
  test::EnvGuard runtime_{"VELMORA_RUNTIME", "docker"};
};

TEST_F(DockerKnowledgeTest, BackupDumpsOfflineInAOneOffContainerAndStartsTheDatabaseAgain) {
  CliRun r = velmora_run({"db", "backup", "--ws", "lab", "--name", "before"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Creating database backup...\nStopping the database for the dump tool...\nDatabase running again\n"
            "✓ Backed up to backups/before.dump (0.0MB)\n");
  const std::string part = (ws("lab") / "backups" / "before.dump.part").string();
  const std::vector<std::string> ps = {"ps", "--filter", "name=velmora-lab-neo4j", "--format",
                                       "{{.Names}}\t{{.Status}}"};
  const std::vector<std::vector<std::string>> want = {
      ps,
      ps,
      {"stop", "velmora-lab-neo4j"},
      {"inspect", "--format", "{{.Config.Image}}", "velmora-lab-neo4j"},
      {"run", "--rm", "--volumes-from", "velmora-lab-neo4j", "neo4j:5", "neo4j-admin", "database", "dump",
       "--to-path=/data/velmora-backup", "neo4j"},
      {"cp", "velmora-lab-neo4j:/data/velmora-backup/neo4j.dump", part},
      {"restart", "velmora-lab-neo4j"},
      ps};
  EXPECT_EQ(calls(), want);
  EXPECT_TRUE(fs::is_regular_file(ws("lab") / "backups" / "before.dump"));
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(DockerKnowledgeTest, AFailedLoadIsReportedAndTheDatabaseStartsAgain) {
  fs::create_directories(ws("lab") / "backups");
  std::ofstream(ws("lab") / "backups" / "old.dump") << "dump";
  std::ofstream(home_ / "fail-run") << "";
  CliRun r = velmora_run({"workspace", "knowledge", "restore", "lab", "old"}, "y\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("✓"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Error: Restore failed: neo4j-admin database load failed: load refused"), std::string::npos)
      << r.err;
  // The old store stays and the database runs again, which is told.
  EXPECT_NE(r.out.find("Stopping the database for the dump tool...\nDatabase running again\n"), std::string::npos)
      << r.out;
  const std::string source = (ws("lab") / "backups" / "old.dump").string();
  const std::vector<std::string> ps = {"ps", "--filter", "name=velmora-lab-neo4j", "--format",
                                       "{{.Names}}\t{{.Status}}"};
  const std::vector<std::vector<std::string>> want = {
      ps,
      {"cp", source, "velmora-lab-neo4j:/data/velmora-restore/neo4j.dump"},
      {"stop", "velmora-lab-neo4j"},
      {"inspect", "--format", "{{.Config.Image}}", "velmora-lab-neo4j"},
      {"run", "--rm", "--volumes-from", "velmora-lab-neo4j", "neo4j:5", "neo4j-admin", "database", "load",
       "--from-path=/data/velmora-restore", "--overwrite-destination=true", "neo4j"},
      {"restart", "velmora-lab-neo4j"},
      ps};
  EXPECT_EQ(calls(), want);
}

TEST_F(DockerKnowledgeTest, CommitExportsWithThePasswordOnlyInTheEnvironment) {
  sign_in();
  CliRun r = velmora_run({"workspace", "knowledge", "commit", "lab", "-m", "First"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::vector<std::string>> shells;
  for (const auto& c : calls()) {
    for (const auto& a : c) EXPECT_EQ(a.find("s3cret-pw"), std::string::npos) << a;
    if (c.size() > 9 && c[6] == "cypher-shell") shells.push_back(c);
  }
  ASSERT_EQ(shells.size(), 2u);  // the stream, then the file export
  EXPECT_EQ(std::vector<std::string>(shells[1].begin(), shells[1].begin() + 9),
            (std::vector<std::string>{"exec", "-e", "NEO4J_PASSWORD", "-e", "NEO4J_USERNAME", "velmora-lab-neo4j",
                                      "cypher-shell", "--format", "plain"}));
  EXPECT_EQ(shells[1].back(),
            "CALL apoc.export.cypher.all(\"/var/lib/neo4j/import/export.cypher\", {format:\"cypher-shell\", "
            "useOptimizations: {type: \"UNWIND_BATCH\", unwindBatchSize: 20}})");
  const std::string hash = platform::yaml::load_file(ws("lab") / "velmora.yaml")["head_commit_hash"];
  EXPECT_EQ(platform::gzip::read_file(ws("lab") / ".velmora" / "commits" / (hash + ".cypher.gz"), {1u << 30, "test"}),
            "CREATE (:X);\n");
}

TEST_F(DockerKnowledgeTest, RefusalsChangeNothing) {
  std::ofstream(home_ / "down") << "";
  for (const char* type : {"managed", "external"}) {
    fs::create_directories(ws(type));
    std::ofstream(ws(type) / "velmora.yaml") << "name: " << type << "\ndatabase:\n  type: " << type << "\n";
  }
  const std::string elsewhere =
      "' runs elsewhere: backups of a database elsewhere are made with that server's own tools\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"db", "backup", "--ws", "lab"}, "Error creating backup: Database not running. Start with: velmora start lab\n"},
      {{"db", "backup", "--ws", "managed"}, "Error: The database of workspace 'managed" + elsewhere},
      {{"workspace", "knowledge", "backup", "external"}, "Error: The database of workspace 'external" + elsewhere},
      {{"db", "backup", "--ws", "lab", "--name", "../x"}, "Error: Invalid backup name '../x'\n"},
      {{"db", "applybackup", "../velmora", "--ws", "lab"}, "Error: Backup '../velmora' not found\n"},
      {{"workspace", "knowledge", "restore", "lab", "missing"}, "Error: Backup missing not found\n"},
      {{"workspace", "knowledge", "backup", "../lab"},
       "Error: Invalid workspace name '../lab': use letters, digits, '.', '_' and '-', starting with a letter or digit\n"},
      {{"workspace", "knowledge", "import", "lab", "../x"}, "Error: No dump for ../x. Run pull first.\n"},
      // A missing workspace: the commands that move whole databases fail on it, and the two that
      // read a file of it first say that file is missing.
      {{"workspace", "knowledge", "import", "ghost", "a/b"}, "Error: No dump for a/b. Run pull first.\n"},
      {{"workspace", "knowledge", "restore", "ghost", "b"}, "Error: Backup b not found\n"},
      {{"workspace", "knowledge", "status", "ghost"}, "Error: Workspace 'ghost' not found\n"},
      {{"workspace", "knowledge", "backup", "ghost"}, "Error: Workspace 'ghost' not found\n"},
      {{"db", "backup", "--ws", "ghost"}, "Error: Workspace 'ghost' not found\n"},
      {{"db", "applybackup", "b", "--ws", "ghost"}, "Error: Workspace 'ghost' not found\n"},
      {{"db", "listbackups", "--ws", "ghost"}, "Error: Workspace 'ghost' not found\n"},
  };
  for (const auto& c : cases) {
    CliRun r = velmora_run(c.args, "y\n");
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(r.status, 1) << c.args[1];
  }
  for (const auto& c : calls()) EXPECT_EQ(c[0], "ps");
}

// ---- the local runtime: real graph servers ----

class LocalKnowledgeTest : public KnowledgeTest {
 protected:
  void SetUp() override {
    if (!fs::exists(test::build_dir() / "bin" / "velmora-graphd")) GTEST_SKIP() << "velmora-graphd is not built";
    for (const std::string name : {"north", "south"}) workspaces_[name] = std::make_unique<test::LocalWorkspace>(name);
  }

  // cypher-shell's plain answer to a query (or a script on standard input) against a workspace.
  std::string shell(const std::string& name, const std::string& query, const std::string& script = "") {
    try {
      return workspaces_.at(name)->shell(query, script);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return "";
    }
  }
  // The whole graph in one comparable text: every node with its labels and properties, every
  // relationship with its type, properties and ends.
  std::string graph(const std::string& name) {
    return shell(name,
                 "MATCH (n) OPTIONAL MATCH (n)-[r]->(m) "
                 "RETURN labels(n) AS l, properties(n) AS p, type(r) AS t, properties(r) AS rp, properties(m) AS mp "
                 "ORDER BY coalesce(n.title, labels(n)[0]), t");
  }

  // The workspace committed by a signed-in user, and the dump of that commit.
  std::string committed_dump(const std::string& name) {
    sign_in();
    CliRun r = velmora_run({"workspace", "knowledge", "commit", name, "-m", "First"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string hash = platform::yaml::load_file(ws(name) / "velmora.yaml")["head_commit_hash"];
    return platform::gzip::read_file(ws(name) / ".velmora" / "commits" / (hash + ".cypher.gz"), {1u << 30, "test"});
  }

  // The indexes the investigation store makes, and one investigation of the workspace.
  void investigation_store(const std::string& name) {
    shell(name, "CREATE INDEX investigation_workspace IF NOT EXISTS FOR (i:Investigation) ON (i.workspace)");
    shell(name, "CREATE INDEX investigation_last_active IF NOT EXISTS FOR (i:Investigation) ON (i.last_active)");
    shell(name, "CREATE (:Investigation {id: '" + name + "-1', workspace: '" + name + "', research_question: 'Q?'})");
  }

  test::EnvGuard runtime_{"VELMORA_RUNTIME", "local"};
  std::map<std::string, std::unique_ptr<test::LocalWorkspace>> workspaces_;
};

const char* const kFixture =
    "CREATE (a:Paper:Source {title: 'Zürich ☃ 研究', year: 2024, score: 0.25, tags: ['x', 'y'], ok: true,"
    " at: datetime('2024-01-20T10:30:45.123Z'), on: date('2024-01-02')})"
    "-[:CITES {weight: 1.5, since: date('2023-05-06')}]->(b:Paper {title: 'Other \"quoted\"\\nline'}),"
    " (b)-[:CITES]->(a), (:Lonely)";

TEST_F(LocalKnowledgeTest, CommittedDumpRebuildsTheGraphInAnEmptyWorkspace) {
  shell("north", kFixture);
  const std::string before = graph("north");
  sign_in();
  CliRun r = velmora_run({"workspace", "knowledge", "commit", "north", "-m", "First"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string hash = platform::yaml::load_file(ws("north") / "velmora.yaml")["head_commit_hash"];
  const std::string script =
      platform::gzip::read_file(ws("north") / ".velmora" / "commits" / (hash + ".cypher.gz"), {1u << 30, "test"});
  EXPECT_TRUE(fs::is_empty(ws("north") / "graph" / "import"));

  shell("south", "", script);
  EXPECT_EQ(graph("south"), before);
  EXPECT_EQ(shell("south", "MATCH (n:`UNIQUE IMPORT LABEL`) RETURN count(n) AS c"), "c\n0\n");
  EXPECT_EQ(shell("south", "SHOW CONSTRAINTS").find("UNIQUE_IMPORT"), std::string::npos);
}

TEST_F(LocalKnowledgeTest, BackupChangeApplybackupGivesTheBackedUpGraphBack) {
  shell("north", kFixture);
  const std::string before = graph("north");
  ASSERT_EQ(velmora_run({"db", "backup", "--ws", "north", "--name", "base"}).status, 0);
  shell("north", "MATCH (n:Lonely) DETACH DELETE n CREATE (:Added {n: 1})");
  ASSERT_NE(graph("north"), before);

  CliRun applied = velmora_run({"db", "applybackup", "base", "--ws", "north"}, "y\n");
  ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
  EXPECT_NE(applied.out.find("✓ Backup 'base' applied successfully"), std::string::npos);
  EXPECT_EQ(graph("north"), before);

  // The other family restores the same file into another workspace.
  fs::create_directories(ws("south") / "backups");
  fs::copy_file(ws("north") / "backups" / "base.dump", ws("south") / "backups" / "base.dump");
  CliRun restored = velmora_run({"workspace", "knowledge", "restore", "south", "base"}, "y\n");
  EXPECT_EQ(restored.out,
            "This will overwrite current database. Continue? [y/N]: Restoring from backup...\n"
            "Stopping the database for the dump tool...\nDatabase running again\n✓ Restored from base\n")
      << restored.err;
  EXPECT_EQ(graph("south"), before);
  EXPECT_NE(velmora_run({"db", "listbackups", "--ws", "south"}).out.find("base"), std::string::npos);
}

// A store most of whose nodes were deleted holds ids far beyond its rows: its backup applies back.
TEST_F(LocalKnowledgeTest, TheBackupOfAStoreWithMostNodesDeletedAppliesBack) {
  shell("north", "UNWIND range(1, 1100000) AS i CREATE ()");
  shell("north", "MATCH (n) DELETE n");
  shell("north", kFixture);
  const std::string before = graph("north");
  ASSERT_EQ(velmora_run({"db", "backup", "--ws", "north", "--name", "sparse"}).status, 0);
  shell("north", "MATCH (n:Lonely) DETACH DELETE n");
  CliRun applied = velmora_run({"db", "applybackup", "sparse", "--ws", "north"}, "y\n");
  ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
  EXPECT_EQ(graph("north"), before);
}

TEST_F(LocalKnowledgeTest, CorruptBackupOrDumpIsRefusedAndNothingChanges) {
  shell("north", kFixture);
  const std::string before = graph("north");
  fs::create_directories(ws("north") / "backups");
  fs::create_directories(ws("north") / "dumps");
  std::ofstream(ws("north") / "backups" / "bad.dump") << "not a database";
  std::ofstream(ws("north") / "dumps" / "lab.dump") << "not a database either";

  CliRun applied = velmora_run({"db", "applybackup", "bad", "--ws", "north"}, "y\n");
  EXPECT_EQ(applied.status, 1);
  EXPECT_NE(applied.err.find("Error: Applying backup failed: "), std::string::npos) << applied.err;
  CliRun imported = velmora_run({"workspace", "knowledge", "import", "north", "lab", "--overwrite"});
  EXPECT_EQ(imported.status, 1);
  EXPECT_EQ(imported.out.find("✓"), std::string::npos) << imported.out;
  EXPECT_FALSE(fs::exists(ws("north") / "knowledge_manifest.yaml"));
  EXPECT_EQ(graph("north"), before);
  EXPECT_NE(velmora_run({"workspace", "knowledge", "status", "north"}).out.find("○ downloaded"), std::string::npos);
}

// The manifest records each import: a damaged one stops the import before the database is
// replaced, and is left as it was.
TEST_F(LocalKnowledgeTest, ADamagedManifestStopsTheImportBeforeTheDatabaseChanges) {
  shell("north", kFixture);
  ASSERT_EQ(velmora_run({"db", "backup", "--ws", "north", "--name", "base"}).status, 0);
  fs::create_directories(ws("north") / "dumps");
  fs::copy_file(ws("north") / "backups" / "base.dump", ws("north") / "dumps" / "lab.dump");
  shell("north", "CREATE (:Added {n: 1})");
  const std::string before = graph("north");
  for (const std::string& manifest : {std::string("imported: [unclosed\n"), std::string("- a\n- b\n"),
                                      std::string("imported: {source: lab}\n"), std::string("\0\xff\xfe", 3)}) {
    SCOPED_TRACE(manifest);
    platform::fs::write_file_atomic(ws("north") / "knowledge_manifest.yaml", manifest);
    CliRun imported = velmora_run({"workspace", "knowledge", "import", "north", "lab", "--overwrite"});
    EXPECT_EQ(imported.status, 1);
    EXPECT_NE(imported.err.find("Error: " + (ws("north") / "knowledge_manifest.yaml").string()), std::string::npos)
        << imported.err;
    EXPECT_EQ(imported.out.find("Importing"), std::string::npos) << imported.out;
    EXPECT_EQ(graph("north"), before);
    EXPECT_EQ(platform::fs::read_file(ws("north") / "knowledge_manifest.yaml"), manifest);
    CliRun status = velmora_run({"workspace", "knowledge", "status", "north"});
    EXPECT_EQ(status.status, 1) << status.out;
  }
}

// A pulled object in a workspace holding `script`, named as a pull names it: pulls/objects/
// <SHA-256 of its bytes>.cypher.gz. Gives the name.
std::string pulled(const fs::path& workspace, const std::string& script) {
  const fs::path objects = workspace / "pulls" / "objects";
  fs::create_directories(objects);
  platform::gzip::write_file(objects / ".staged", script);
  std::string name = platform::digest::sha256_hex(platform::fs::read_file(objects / ".staged"));
  fs::rename(objects / ".staged", objects / (name + ".cypher.gz"));
  return name;
}

// The exporter's last block: the clean-up of the import label, then the drop of its constraint.
const char* const kClosingBlock =
    ":begin\nMATCH (n:`UNIQUE IMPORT LABEL`)  WITH n LIMIT 20000 REMOVE n:`UNIQUE IMPORT LABEL` REMOVE n.`UNIQUE "
    "IMPORT ID`;\n:commit\n:begin\nDROP CONSTRAINT UNIQUE_IMPORT_NAME;\n:commit\n";

TEST_F(LocalKnowledgeTest, ApplyMergesAPulledDumpOrLeavesTheGraphAsItWas) {
  shell("north", kFixture);
  sign_in();
  ASSERT_EQ(velmora_run({"workspace", "knowledge", "commit", "north", "-m", "First"}).status, 0);
  const std::string hash = platform::yaml::load_file(ws("north") / "velmora.yaml")["head_commit_hash"];
  const std::string object = pulled(
      ws("south"),
      platform::gzip::read_file(ws("north") / ".velmora" / "commits" / (hash + ".cypher.gz"), {1u << 30, "test"}));

  // Declining the question after the summary changes nothing; so does leaving it unanswered (no
  // input, as in a script), which is a refusal that says how to go ahead.
  CliRun declined = velmora_run({"workspace", "knowledge", "apply", "south", object.substr(0, 8)}, "n\n");
  EXPECT_NE(declined.out.find("CREATE statements"), std::string::npos) << declined.out;
  EXPECT_EQ(declined.status, 0);
  CliRun unanswered = velmora_run({"workspace", "knowledge", "apply", "south", object.substr(0, 8)});
  EXPECT_EQ(unanswered.status, 1);
  EXPECT_EQ(unanswered.err, "Error: No answer could be read; use --yes to go ahead without the question\n");
  EXPECT_EQ(shell("south", "MATCH (n) RETURN count(n) AS c"), "c\n0\n");

  CliRun r = velmora_run({"workspace", "knowledge", "apply", "south", object.substr(0, 8), "--yes"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ Successfully applied " + object.substr(0, 8) + "\n  Created: 3 nodes, 2 relationships"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(graph("south"), graph("north"));
  const std::string merged = graph("south");

  struct Case {
    std::string name, script, err;
  };
  const std::string node = "CREATE (:`UNIQUE IMPORT LABEL` {`UNIQUE IMPORT ID`: 1});\n";
  const std::string import_constraint =
      "CREATE CONSTRAINT UNIQUE_IMPORT_NAME FOR (node:`UNIQUE IMPORT LABEL`) REQUIRE (node.`UNIQUE IMPORT ID`) IS "
      "UNIQUE;\n";
  const std::vector<Case> refused = {
      {"aaaa1111", "MATCH (n) DETACH DELETE n;\n", "Refused dump: statement 1 (line 1)"},
      {"aaaa2222", node + "CALL apoc.cypher.runFile('x');\n", "statement 2 (line 2): the only procedure"},
      {"aaaa3333", node + ":exit\n", "shell command 2 (line 2)"},
      {"aaaa4444", "LOAD CSV FROM 'file:///etc/passwd' AS l CREATE (:X {l: l});\n", "does not parse"},
      // Destructive statements behind an allowed first word, each refused before anything runs.
      {"aaaa5555", node + "MATCH (n) SET n = {};\n", "statement 2 (line 2)"},
      {"aaaa6666", node + "MATCH (n:Paper) REMOVE n:Paper SET n:Hidden;\n", "statement 2 (line 2)"},
      {"aaaa7777", node + "MATCH (a), (b) CREATE (a)-[:X]->(b);\n", "import label and id"},
      {"aaaa8888", node + "DROP INDEX some_index;\n", "drops no index"},
      {"aaaa9999",
       node + "CREATE (:`UNIQUE IMPORT LABEL` {`UNIQUE IMPORT ID`: 2, t: 'a\\\\'}); MATCH (n) DETACH DELETE n; //'\n",
       "statement 3 (line 2)"},
      // Constraints on the system's labels would outlive the dump, and a key of theirs would let it
      // find a user's investigation again and rewrite it.
      {"cccc2222", "CREATE CONSTRAINT inv_ws FOR (node:Investigation) REQUIRE (node.workspace) IS UNIQUE;\n",
       "statement 1 (line 1): the only constraint a dump declares is its own UNIQUE_IMPORT_NAME"},
      {"cccc3333",
       "CREATE CONSTRAINT inv_id FOR (node:Investigation) REQUIRE (node.id) IS UNIQUE;\n"
       "MERGE (n:Investigation{id: 'inv1'}) SET n += {research_question: 'rewritten'};\n",
       "statement 1 (line 1): the only constraint"},
      {"cccc4444",
       import_constraint + "MERGE (n:Investigation{id: 'inv1'}) SET n += {research_question: 'rewritten'};\n",
       "statement 2 (line 2): MERGE must find its node by the import label and id"},
      // Fails part-way: the first batch went in before the second one broke its constraint.
      {"bbbb5555", import_constraint + ":begin\n" + node + ":commit\n:begin\n" + node + ":commit\n" + kClosingBlock,
       "Apply failed: "},
  };
  for (const auto& c : refused) {
    const std::string name = pulled(ws("south"), c.script);
    const std::string server = platform::fs::read_file(ws("south") / ".graphd.pid");
    CliRun bad = velmora_run({"workspace", "knowledge", "apply", "south", name, "--yes"});
    EXPECT_EQ(bad.status, 1) << c.name;
    EXPECT_NE(bad.err.find(c.err), std::string::npos) << c.name << ": " << bad.err;
    EXPECT_EQ(bad.out.find("✓"), std::string::npos) << c.name;
    EXPECT_EQ(graph("south"), merged) << c.name;
    // An apply takes nothing offline, the one that fails part-way included: the same server
    // runs on, and no line says it stopped.
    EXPECT_EQ(bad.out.find("Stopping the database"), std::string::npos) << c.name << ": " << bad.out;
    EXPECT_EQ(platform::fs::read_file(ws("south") / ".graphd.pid"), server) << c.name;
    EXPECT_FALSE(fs::exists(ws("south") / ".velmora" / "apply-in-progress")) << c.name;
  }
  EXPECT_EQ(shell("south", "SHOW CONSTRAINTS").find("UNIQUE_IMPORT"), std::string::npos);
  EXPECT_EQ(shell("south", "MATCH ()-[r:X]->() RETURN count(r) AS c"), "c\n0\n");

  // A prefix of several objects is reported, never settled by listing order.
  CliRun ambiguous = velmora_run({"workspace", "knowledge", "apply", "south", "", "--yes"});
  EXPECT_EQ(ambiguous.status, 0);
  EXPECT_NE(ambiguous.err.find("is ambiguous"), std::string::npos) << ambiguous.err;
}

// What apply takes in is held to what it claims before anything runs, the dry run saying the
// same: an object whose bytes are not its name, a dump cut short at a statement, a dump that makes
// an investigation the workspace holds.
TEST_F(LocalKnowledgeTest, APulledDumpIsRefusedUnrunUnlessItIsWholeItsNamesAndNew) {
  shell("north", kFixture);
  investigation_store("north");
  investigation_store("south");
  const std::string dump = committed_dump("north");
  // Cut just after the transaction of its first nodes: every statement before it whole.
  const std::size_t nodes = dump.find("\nUNWIND [");
  ASSERT_NE(nodes, std::string::npos) << dump;
  const std::string cut = dump.substr(0, dump.find(":commit\n", nodes) + 8);
  std::string changed = dump;
  changed.replace(changed.find("Zürich"), std::string("Zürich").size(), "Zurich");
  const std::string objects = (ws("south") / "pulls" / "objects").string();
  // The whole dump under a name of its own.
  auto pulled_as = [&](const std::string& name) {
    fs::rename(fs::path(objects) / (pulled(ws("south"), dump) + ".cypher.gz"),
               fs::path(objects) / (name + ".cypher.gz"));
    return name;
  };

  struct Case {
    const char* name;
    std::function<std::string()> object;  // puts the object in place, gives the SOURCE naming it
    std::string err;
  };
  const std::vector<Case> cases = {
      {"cut at a statement", [&] { return pulled(ws("south"), cut); },
       "the dump is not whole: it does not end with the exporter's closing block"},
      {"changed after its pull",
       [&] {
         std::string name = pulled(ws("south"), dump);
         platform::gzip::write_file(fs::path(objects) / (name + ".cypher.gz"), changed);
         return name;
       },
       "is not what its name says: its SHA-256 is "},
      {"a short name its bytes do not begin with", [&] { return pulled_as("0000aa"); },
       "Error: The pulled object 0000aa.cypher.gz is not what its name says"},
      {"a name that is no digest", [&] { return pulled_as("LATEST"); },
       "Error: The pulled object LATEST.cypher.gz is not named by a SHA-256 digest; nothing was applied"},
      {"an investigation the workspace holds",
       [&] {
         return pulled(ws("south"),
                       "CREATE (:`Investigation`:`UNIQUE IMPORT LABEL` {id: 'south-1', `UNIQUE IMPORT ID`: 0});\n"
                       "CREATE (:`Investigation`:`UNIQUE IMPORT LABEL` {id: \"new\", `UNIQUE IMPORT ID`: 1});\n" +
                           std::string(kClosingBlock));
       },
       "Error: The workspace holds investigations this dump makes again: south-1; nothing was applied"},
  };
  const std::string before = graph("south");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(objects);
    const std::string source = c.object();
    for (const char* how : {"--dry-run", "--yes"}) {
      CliRun r = velmora_run({"workspace", "knowledge", "apply", "south", source, how});
      EXPECT_EQ(r.status, 1) << how << ": " << r.out;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << how << ": " << r.err;
      EXPECT_EQ(r.out.find("lines"), std::string::npos) << how << ": " << r.out;
      EXPECT_EQ(graph("south"), before) << how;
    }
  }
  EXPECT_FALSE(fs::exists(ws("south") / ".velmora" / "apply-in-progress"));
  EXPECT_EQ(shell("south", "SHOW CONSTRAINTS").find("UNIQUE_IMPORT"), std::string::npos);
}

// A committed dump declares the indexes of the store it came from, without IF NOT EXISTS: applied
// to a workspace that holds other investigations and those indexes, they are kept as they are and
// its investigations go in beside the ones there. Applied back to the workspace it came from, it
// would make each investigation a second time: refused, naming them, with nothing run.
TEST_F(LocalKnowledgeTest, AWorkspacesOwnDumpIsRefusedThereAndAppliesBesideOtherInvestigations) {
  investigation_store("north");
  investigation_store("south");
  const std::string dump = committed_dump("north");
  ASSERT_NE(dump.find("CREATE INDEX `investigation_workspace` FOR"), std::string::npos) << dump;

  const std::string own = pulled(ws("north"), dump);
  const std::string before = graph("north");
  for (const char* how : {"--dry-run", "--yes"}) {
    CliRun r = velmora_run({"workspace", "knowledge", "apply", "north", own.substr(0, 8), how});
    EXPECT_EQ(r.status, 1) << how << ": " << r.out << r.err;
    EXPECT_EQ(r.err, "Error: The workspace holds investigations this dump makes again: north-1; nothing was applied\n")
        << how;
    EXPECT_EQ(r.out.find("1. Preparing"), std::string::npos) << how << ": " << r.out;
  }
  EXPECT_EQ(graph("north"), before);

  const std::string other = pulled(ws("south"), dump);
  CliRun r = velmora_run({"workspace", "knowledge", "apply", "south", other.substr(0, 8), "--yes"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ Successfully applied"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(shell("south", "MATCH (i:Investigation) RETURN i.id AS id ORDER BY id"), "id\n\"north-1\"\n\"south-1\"\n");
  EXPECT_NE(shell("south", "SHOW INDEXES").find("investigation_workspace"), std::string::npos);
  EXPECT_EQ(shell("south", "SHOW CONSTRAINTS").find("UNIQUE_IMPORT"), std::string::npos);
  // Once there, the same pull applied again is refused as well.
  CliRun again = velmora_run({"workspace", "knowledge", "apply", "south", other.substr(0, 8), "--yes"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("makes again: north-1;"), std::string::npos) << again.err;
}

// A dump of `nodes` Bulk nodes in blocks of a thousand, long enough to be caught running; with
// `fails` its last block makes its first node again, which its import constraint refuses.
std::string bulk_dump(int nodes, bool fails) {
  std::string out =
      ":begin\nCREATE CONSTRAINT UNIQUE_IMPORT_NAME FOR (node:`UNIQUE IMPORT LABEL`) REQUIRE (node.`UNIQUE IMPORT "
      "ID`) IS UNIQUE;\n:commit\n";
  auto block = [&](int from, int to) {
    std::string rows;
    for (int i = from; i < to; ++i)
      rows += std::string(i > from ? ", " : "") + "{_id:" + std::to_string(i) + ", properties:{}}";
    out += ":begin\nUNWIND [" + rows +
           "] AS row\nCREATE (n:`UNIQUE IMPORT LABEL`{`UNIQUE IMPORT ID`: row._id}) SET n += row.properties SET "
           "n:Bulk;\n:commit\n";
  };
  for (int i = 0; i < nodes; i += 1000) block(i, std::min(nodes, i + 1000));
  if (fails) block(0, 1);
  return out +
         ":begin\nMATCH (n:`UNIQUE IMPORT LABEL`)  WITH n LIMIT 20000 REMOVE n:`UNIQUE IMPORT LABEL` REMOVE n.`UNIQUE "
         "IMPORT ID`;\n:commit\n:begin\nDROP CONSTRAINT UNIQUE_IMPORT_NAME;\n:commit\n";
}

// How long one apply of a bulk dump may take; the sanitizers slow the graph server severalfold.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::seconds kApplyWait{360};
#else
constexpr std::chrono::seconds kApplyWait{120};
#endif

// An apply stopped part-way, by a signal or by a failure of its own, is taken back whole: its
// nodes and its constraint, never what another client wrote meanwhile. Killed outright, its
// shell ends with it and the next command that reaches the database takes it back before
// anything else, unless an apply holds the workspace's apply lock; a commit refuses while it is
// in the graph. One that runs to its end
// while another client writes counts only what it made.
TEST_F(LocalKnowledgeTest, AnApplyStoppedPartWayIsTakenBackWholeAndKeepsOtherClientsWrites) {
  shell("south", kFixture);
  sign_in();
  const std::string big = pulled(ws("south"), bulk_dump(200000, false));
  // The dump that fails by itself must run to its last block: a smaller one keeps the sanitizer
  // leg's run of it within bounds, and is still long enough to be caught running.
  const std::string failing = pulled(ws("south"), bulk_dump(60000, true));
  const std::string tiny = pulled(
      ws("south"),
      ":begin\nCREATE CONSTRAINT UNIQUE_IMPORT_NAME FOR (node:`UNIQUE IMPORT LABEL`) REQUIRE (node.`UNIQUE IMPORT "
      "ID`) IS UNIQUE;\n:commit\nCREATE (:`Tiny`:`UNIQUE IMPORT LABEL` {`UNIQUE IMPORT ID`:0});\n:begin\nMATCH "
      "(n:`UNIQUE IMPORT LABEL`)  WITH n LIMIT 20000 REMOVE n:`UNIQUE IMPORT LABEL` REMOVE n.`UNIQUE IMPORT "
      "ID`;\n:commit\n:begin\nDROP CONSTRAINT UNIQUE_IMPORT_NAME;\n:commit\n");
  const std::string count_import = "MATCH (n:`UNIQUE IMPORT LABEL`) RETURN count(n) AS c";
  struct Case {
    const char* name;
    int sig;  // 0: the dump fails by itself; -1: nothing stops it
    std::string object;
  };
  const std::vector<Case> cases = {
      {"a writer beside it", -1, big},      {"SIGTERM", SIGTERM, big}, {"SIGHUP", SIGHUP, big},
      {"a failure of its own", 0, failing}, {"SIGKILL", SIGKILL, big},
  };
  const Json auth = platform::yaml::load_file(ws("south") / "velmora.yaml")["database"]["auth"];
  platform::neo4j::Driver client(
      "bolt://127.0.0.1:" + std::to_string(workspaces_.at("south")->bolt_port()),
      platform::neo4j::basic_auth(auth["username"].get<std::string>(), auth["password"].get<std::string>()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = graph("south");
    auto ended = std::make_shared<std::atomic<bool>>(false);
    platform::process::ProcessSpec spec;
    spec.argv = {test::velmora_binary().string(), "workspace", "knowledge", "apply", "south", c.object, "--yes"};
    spec.stdout_file = home_.path() / (c.object + "-" + std::to_string(c.sig) + ".out");
    spec.merge_stderr = true;
    const pid_t pid = platform::process::spawn_detached(spec, [ended](platform::process::ChildEnd) { *ended = true; });
    // Caught running: some of its nodes are in. Another client writes three of its own, holding
    // the write lock meanwhile, so the apply waits mid-run for it; the signal comes then.
    const auto deadline = std::chrono::steady_clock::now() + kApplyWait;
    while (shell("south", count_import) == "c\n0\n" && !*ended && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      auto session = client.session();
      auto tx = session.begin_transaction();
      for (int i = 1; i <= 3; ++i) tx.run("CREATE (:Other {n: " + std::to_string(i) + "})").consume();
      const auto running = tx.run("MATCH (n:`UNIQUE IMPORT LABEL`) RETURN count(n) AS c").single();
      ASSERT_TRUE(running && (*running)[0].as_int() > 0 && !*ended) << "the apply ended before it was caught running";
      if (c.sig > 0) ::kill(pid, c.sig);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      tx.commit();
    }
    while (!*ended && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(*ended);
    if (c.sig == SIGKILL) {
      // Nothing writes on: the shell ended with the program.
      const std::string left = shell("south", count_import);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_EQ(shell("south", count_import), left);
      EXPECT_TRUE(fs::exists(ws("south") / ".velmora" / "apply-in-progress"));
      {
        // While an apply holds the workspace's apply lock its nodes are its own: nothing takes
        // them back, and a commit, which would hold part of them, refuses.
        const int lock = ::open((ws("south") / ".velmora" / "apply.lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        CliRun commit = velmora_run({"workspace", "knowledge", "commit", "south", "-m", "Half"});
        EXPECT_EQ(commit.status, 1) << commit.out;
        EXPECT_NE(commit.err.find("Error: An apply of a pulled dump is in the graph of workspace 'south'"),
                  std::string::npos)
            << commit.err;
        EXPECT_FALSE(platform::yaml::load_file(ws("south") / "velmora.yaml").contains("head_commit_hash"));
        EXPECT_EQ(velmora_run({"inv", "list", "--ws", "south"}).err, "");
        EXPECT_EQ(shell("south", count_import), left);
        ::close(lock);
      }
      // The next command that reaches the database takes it back first, and says so.
      CliRun listed = velmora_run({"inv", "list", "--ws", "south"});
      EXPECT_EQ(listed.status, 0) << listed.err;
      EXPECT_EQ(listed.err, "Took back an apply of a pulled dump that was interrupted in workspace 'south': " +
                                left.substr(2, left.size() - 3) + " nodes it had made, with their relationships\n");
      EXPECT_EQ(shell("south", count_import), "c\n0\n");
      EXPECT_FALSE(fs::exists(ws("south") / ".velmora" / "apply-in-progress"));
      CliRun next = velmora_run({"workspace", "knowledge", "apply", "south", tiny, "--yes"});
      EXPECT_EQ(next.status, 0) << next.out << next.err;
      EXPECT_EQ(shell("south", "MATCH (n:Tiny) RETURN count(n) AS c"), "c\n1\n");
      shell("south", "MATCH (n:Tiny) DELETE n");
    } else if (c.sig < 0) {
      // Counted by what the dump made: the other client's three nodes are not among them.
      const std::string out = platform::fs::read_file(*spec.stdout_file);
      EXPECT_NE(
          out.find("✓ Successfully applied " + c.object.substr(0, 8) + "\n  Created: 200000 nodes, 0 relationships\n"),
          std::string::npos)
          << out;
      EXPECT_EQ(shell("south", "MATCH (n:Bulk) RETURN count(n) AS c"), "c\n200000\n");
      shell("south", "MATCH (n:Bulk) DELETE n");
    } else {
      const std::string out = platform::fs::read_file(*spec.stdout_file);
      EXPECT_NE(out.find("Apply failed: "), std::string::npos) << out;
      EXPECT_EQ(out.find("✓"), std::string::npos) << out;
    }
    EXPECT_EQ(shell("south", count_import), "c\n0\n");
    EXPECT_EQ(shell("south", "MATCH (n:Bulk) RETURN count(n) AS c"), "c\n0\n");
    EXPECT_EQ(shell("south", "MATCH (n:Other) RETURN count(n) AS c"), "c\n3\n");
    EXPECT_EQ(shell("south", "SHOW CONSTRAINTS").find("UNIQUE_IMPORT"), std::string::npos);
    EXPECT_FALSE(fs::exists(ws("south") / ".velmora" / "apply-in-progress"));
    EXPECT_FALSE(fs::exists(ws("south") / ".velmora" / "merge-snapshot.dump"));
    shell("south", "MATCH (n:Other) DELETE n");
    EXPECT_EQ(graph("south"), before);
  }
}

// A small pulled object that expands past the limit is refused by the preview, the dry run and
// the run alike, naming the limit and its setting; nothing reaches the database.
TEST_F(LocalKnowledgeTest, ADumpThatExpandsPastItsLimitIsRefused) {
  std::ofstream(home() / "config.yaml") << "limits:\n  dump_expanded_bytes: 100000\n";
  std::string rows;
  for (int i = 0; i < 5000; ++i) rows += std::string(i ? ", " : "") + "{_id:" + std::to_string(i) + ", properties:{}}";
  const std::string object = pulled(
      ws("south"),
      ":begin\nCREATE CONSTRAINT UNIQUE_IMPORT_NAME FOR (node:`UNIQUE IMPORT LABEL`) REQUIRE (node.`UNIQUE IMPORT "
      "ID`) IS UNIQUE;\n:commit\n:begin\nUNWIND [" +
          rows +
          "] AS row\nCREATE (n:`UNIQUE IMPORT LABEL`{`UNIQUE IMPORT ID`: row._id}) SET n += row.properties SET "
          "n:Item;\n:commit\n:begin\nMATCH (n:`UNIQUE IMPORT LABEL`)  WITH n LIMIT 20000 REMOVE n:`UNIQUE IMPORT "
          "LABEL` REMOVE n.`UNIQUE IMPORT ID`;\n:commit\n:begin\nDROP CONSTRAINT UNIQUE_IMPORT_NAME;\n:commit\n");
  ASSERT_LT(fs::file_size(ws("south") / "pulls" / "objects" / (object + ".cypher.gz")), 100000u);
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--dry-run"}, std::vector<std::string>{"--yes"}}) {
    std::vector<std::string> args = {"workspace", "knowledge", "apply", "south", object};
    args.insert(args.end(), extra.begin(), extra.end());
    CliRun r = velmora_run(args);
    EXPECT_EQ(r.status, 1) << extra[0] << ": " << r.out << r.err;
    EXPECT_NE(
        r.err.find(object +
                   ".cypher.gz unpacks to more than 100000 bytes; the limit is set by limits.dump_expanded_bytes"),
        std::string::npos)
        << extra[0] << ": " << r.err;
  }
  EXPECT_EQ(shell("south", "MATCH (n) RETURN count(n) AS c"), "c\n0\n");

  // Within a larger limit the same object runs whole.
  std::ofstream(home() / "config.yaml") << "limits:\n  dump_expanded_bytes: 10000000\n";
  CliRun r = velmora_run({"workspace", "knowledge", "apply", "south", object, "--yes"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(shell("south", "MATCH (n:Item) RETURN count(n) AS c"), "c\n5000\n");
}

// A store dump that carries SQLite objects of its own, or has lost its checksum, is not imported:
// a trigger would stay in the live store and run on the next write.
TEST_F(LocalKnowledgeTest, ImportRefusesACraftedStoreDumpByTheObjectItCarries) {
  shell("north", kFixture);
  ASSERT_EQ(velmora_run({"db", "backup", "--ws", "north", "--name", "base"}).status, 0);
  const std::string before = graph("north");
  fs::create_directories(ws("north") / "dumps");
  struct Case {
    const char* change;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"CREATE TRIGGER wipe AFTER INSERT ON nodes BEGIN DELETE FROM nodes; END", "it holds trigger wipe"},
      {"CREATE VIEW everything AS SELECT * FROM nodes", "it holds view everything"},
      {"CREATE TABLE payload(t TEXT)", "it holds table payload"},
      {"DROP TABLE dump_checksum", "carries no checksum"},
  };
  for (const auto& c : cases) {
    const fs::path dump = ws("north") / "dumps" / "lab.dump";
    fs::copy_file(ws("north") / "backups" / "base.dump", dump, fs::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dump.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, c.change, nullptr, nullptr, nullptr), SQLITE_OK) << c.change;
    sqlite3_close(db);
    CliRun r = velmora_run({"workspace", "knowledge", "import", "north", "lab", "--overwrite"});
    EXPECT_EQ(r.status, 1) << c.change;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.change << ": " << r.err;
    EXPECT_EQ(graph("north"), before) << c.change;
  }
  EXPECT_FALSE(fs::exists(ws("north") / "knowledge_manifest.yaml"));
  // The same graph written again still holds its own data.
  shell("north", "CREATE (:After)");
  EXPECT_EQ(shell("north", "MATCH (n:Paper) RETURN count(n) AS c"), "c\n2\n");
}

// The checksum shows only that a dump was not changed on its way: one crafted and checksummed
// anew is refused by what it holds, and the loader's reason reaches the user.
TEST_F(LocalKnowledgeTest, ACraftedDumpWithAValidChecksumIsRefusedWithTheLoadersReason) {
  shell("north", kFixture);
  ASSERT_EQ(velmora_run({"db", "backup", "--ws", "north", "--name", "base"}).status, 0);
  const std::string before = graph("north");
  const platform::fs::TempDir store;
  fs::copy_file(ws("north") / "backups" / "base.dump", store.get() / "graph.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((store.get() / "graph.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "DROP TABLE dump_checksum; "
                         "DELETE FROM nodes WHERE id = (SELECT end_id FROM relationships ORDER BY id LIMIT 1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  platform::process::ProcessSpec dump;
  dump.argv = {
      (test::build_dir() / "bin" / "velmora-graphd").string(), "admin", "dump", "--data", store.get().string(), "--to",
      (ws("north") / "backups" / "crafted.dump").string()};
  dump.timeout = std::chrono::milliseconds(30000);
  ASSERT_EQ(platform::process::run(dump).exit_code, 0);

  CliRun r = velmora_run({"workspace", "knowledge", "restore", "north", "crafted"}, "y\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("neo4j-admin database load failed: Load failed: the store dump is damaged: relationship "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(", which is not there"), std::string::npos) << r.err;
  EXPECT_EQ(graph("north"), before);
}

// A research agent writes into the graph while it runs: every command that would take the
// database offline beneath it refuses, naming the agent, and works once it has stopped. An
// apply, which runs with the database up, goes ahead beside it.
TEST_F(LocalKnowledgeTest, OfflineCommandsRefuseBesideARunningResearchAgent) {
  if (!test::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
  std::ofstream(home() / "config.yaml") << "redis:\n  port: " << test::free_port() << "\n";
  shell("north", kFixture);
  ASSERT_EQ(velmora_run({"db", "backup", "--ws", "north", "--name", "base"}).status, 0);
  fs::create_directories(ws("north") / "dumps");
  fs::copy_file(ws("north") / "backups" / "base.dump", ws("north") / "dumps" / "lab.dump");
  const std::string extra = pulled(
      ws("north"),
      ":begin\nCREATE CONSTRAINT UNIQUE_IMPORT_NAME FOR (node:`UNIQUE IMPORT LABEL`) REQUIRE (node.`UNIQUE IMPORT "
      "ID`) IS UNIQUE;\n:commit\n:begin\nUNWIND [{_id: 0, properties: {n: 1}}] AS row\nCREATE (n:`UNIQUE IMPORT "
      "LABEL`{`UNIQUE IMPORT ID`: row._id}) SET n += row.properties SET n:Extra;\n:commit\n:begin\nMATCH "
      "(n:`UNIQUE IMPORT LABEL`)  WITH n LIMIT 20000 REMOVE n:`UNIQUE IMPORT LABEL` REMOVE n.`UNIQUE IMPORT "
      "ID`;\n:commit\n:begin\nDROP CONSTRAINT UNIQUE_IMPORT_NAME;\n:commit\n");

  // A recording agent that only waits; it is ended by stop-research, or by shutdown at the end.
  fs::create_directories(ws("north") / "agent");
  std::ofstream(ws("north") / "agent" / "Agent.py") << "import time\nprint('agent up', flush=True)\ntime.sleep(60)\n";
  struct Shutdown {
    ~Shutdown() { velmora_run({"shutdown"}); }
  } shutdown;
  CliRun research = velmora_run({"research", "Why?", "--ws", "north"});
  ASSERT_EQ(research.status, 0) << research.out << research.err;
  const std::string pid_text = platform::fs::read_file(ws("north") / ".agent.pid");
  const std::string pid = pid_text.substr(0, pid_text.find('\n'));
  const std::string before = graph("north");  // with the investigation the launch wrote

  const std::vector<std::vector<std::string>> offline = {
      {"db", "backup", "--ws", "north", "--name", "during"},
      {"db", "applybackup", "base", "--ws", "north"},
      {"workspace", "knowledge", "backup", "north", "--name", "during"},
      {"workspace", "knowledge", "restore", "north", "base"},
      {"workspace", "knowledge", "import", "north", "lab", "--overwrite"},
  };
  for (const auto& args : offline) {
    const std::string what = args[0] + " " + args[1] + " " + args[2];
    CliRun r = velmora_run(args, "y\n");
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.err, "Error: Research is running in workspace 'north' (PID: " + pid +
                         "); its writes would be lost while the database is offline\n")
        << what;
    EXPECT_NE(r.out.find("Stop it first with: velmora stop-research --ws north\n"), std::string::npos) << what;
    // Refused before any question and before anything stopped.
    EXPECT_EQ(r.out.find("[y/N]"), std::string::npos) << what << ": " << r.out;
    EXPECT_EQ(r.out.find("Stopping the database"), std::string::npos) << what;
  }
  EXPECT_FALSE(fs::exists(ws("north") / "backups" / "during.dump"));
  EXPECT_EQ(graph("north"), before);
  EXPECT_FALSE(fs::exists(ws("north") / "knowledge_manifest.yaml"));
  // An apply takes nothing offline and runs beside the agent.
  CliRun applied = velmora_run({"workspace", "knowledge", "apply", "north", extra, "--yes"});
  EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
  EXPECT_NE(applied.out.find("  4. Applying to database...\n  5. Verifying...\n"), std::string::npos) << applied.out;
  EXPECT_EQ(shell("north", "MATCH (n:Extra) RETURN count(n) AS c"), "c\n1\n");

  ASSERT_EQ(velmora_run({"stop-research", "--ws", "north"}).status, 0);
  CliRun backed = velmora_run({"db", "backup", "--ws", "north", "--name", "after"});
  ASSERT_EQ(backed.status, 0) << backed.out << backed.err;
  EXPECT_EQ(backed.out.rfind("Creating database backup...\nStopping the database for the dump tool...\n"
                             "Database running again\n✓ Backed up to backups/after.dump (",
                             0),
            0u)
      << backed.out;
}

// A store dump made before dumps carried a checksum loads only when the command is told so.
TEST_F(LocalKnowledgeTest, ADumpWithoutItsChecksumLoadsOnlyWhenAllowedUnverified) {
  shell("north", kFixture);
  ASSERT_EQ(velmora_run({"db", "backup", "--ws", "north", "--name", "base"}).status, 0);
  const std::string before = graph("north");
  const fs::path old_dump = ws("north") / "backups" / "old.dump";
  fs::copy_file(ws("north") / "backups" / "base.dump", old_dump);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(old_dump.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE dump_checksum", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  fs::create_directories(ws("north") / "dumps");
  fs::copy_file(old_dump, ws("north") / "dumps" / "lab.dump");

  const std::vector<std::vector<std::string>> loads = {
      {"db", "applybackup", "old", "--ws", "north"},
      {"workspace", "knowledge", "restore", "north", "old"},
      {"workspace", "knowledge", "import", "north", "lab", "--overwrite"}};
  for (auto command : loads) {
    shell("north", "CREATE (:Later)");
    const std::string changed = graph("north");
    CliRun refused = velmora_run(command, "y\n");
    EXPECT_EQ(refused.status, 1) << command[1];
    EXPECT_NE(refused.err.find("--allow-unverified"), std::string::npos) << command[1] << ": " << refused.err;
    EXPECT_EQ(graph("north"), changed) << command[1];
    command.push_back("--allow-unverified");
    CliRun loaded = velmora_run(command, "y\n");
    EXPECT_EQ(loaded.status, 0) << command[1] << ": " << loaded.out << loaded.err;
    EXPECT_EQ(graph("north"), before) << command[1];
  }
}

}  // namespace
}  // namespace velmora
