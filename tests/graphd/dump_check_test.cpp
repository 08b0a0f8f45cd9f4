// The check of a dump from outside: the exporter's own scripts pass whole however they arrive,
// and every other statement is refused by its number, a hidden one included.
#include "graphd/tools/dump_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "graph_fixture.h"

namespace velmora::graphd {
namespace {

// A dump held in memory, handed out `piece` bytes at a time.
class TextSource final : public tools::DumpSource {
 public:
  TextSource(std::string text, size_t piece) : text_(std::move(text)), piece_(piece) {}
  size_t read(char* buf, size_t n) override {
    const size_t k = std::min({n, piece_, text_.size() - at_});
    std::memcpy(buf, text_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t piece_, at_ = 0;
};

// Every item of the dump, as a script the shell would run; throws at the first refusal.
std::string read_all(const std::string& dump, size_t piece = 1 << 16, size_t statement_limit = 1 << 20) {
  TextSource source(dump, piece);
  std::unique_ptr<tools::DumpReader> reader(
      velmora_graphd_open_dump_reader(source, {statement_limit, "limits.dump_statement_bytes"}));
  std::string script;
  while (auto item = reader->next())
    script += item->text + (item->kind == tools::DumpItem::Kind::Statement ? ";\n" : "\n");
  return script;
}

std::string refusal(const std::string& dump) {
  try {
    read_all(dump);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// Investigations with the indexes their store makes, and values that are hard to quote.
void awkward_graph(Database& db) {
  testing::graph_with_one_investigation(db);
  db.run("CREATE INDEX investigation_workspace IF NOT EXISTS FOR (i:Investigation) ON (i.workspace)");
  db.run("CREATE INDEX finding_statement IF NOT EXISTS FOR (f:Finding) ON (f.statement)");
  db.run(
      "CREATE (x:`semi;colon`:`back``quote` {text: 'it\\'s; MATCH (n) DETACH DELETE n; // \"q\" \\\\', "
      "nan: 0.0/0.0, inf: -1.0/0.0, n: -3, f: -2.5, when: date('2024-02-29'), tags: ['a;', 'b']})-[:SELF {w: 0.25}]->(x)");
  db.run("MATCH (f:Finding {id: 'f1'}) SET f:Extra, f.note = '/* not a comment */'");
  db.run(
      "MATCH (f:Finding {id: 'f1'}), (x:`semi;colon`) CREATE (f)-[:`ABOUT IT` {at: datetime('2024-01-01T10:00:00Z')}]->(x)");
}

std::string export_script(Database& db, const std::string& config) {
  std::string script;
  for (const auto& row :
       db.run("CALL apoc.export.cypher.all(null, " + config + ") YIELD cypherStatements RETURN cypherStatements").rows)
    script += row.at(0).as_string();
  return script;
}

TEST(DumpCheck, TheExportersScriptsPassWholeHoweverTheyArrive) {
  auto src = Database::open_in_memory();
  awkward_graph(*src);
  for (const char* config : {"{stream: true, format: 'cypher-shell', useOptimizations: {type: 'UNWIND_BATCH', "
                             "unwindBatchSize: 2}}",
                             "{stream: true, format: 'cypher-shell'}"}) {
    const std::string dump = export_script(*src, config);
    for (size_t piece : {1, 7, 1 << 16}) {
      SCOPED_TRACE(std::string(config) + " in pieces of " + std::to_string(piece));
      std::string script;
      ASSERT_NO_THROW(script = read_all(dump, piece));
      // What the reader hands on rebuilds the graph, and runs again beside what it made, its
      // indexes and constraint then being there already.
      auto dst = Database::open_in_memory();
      testing::run_shell_script(*dst, script);
      EXPECT_EQ(testing::graph_signature(*dst), testing::graph_signature(*src));
      EXPECT_NO_THROW(testing::run_shell_script(*dst, script));
    }
  }
}

// Schema statements are handed on as the database keeps one it holds: with IF NOT EXISTS,
// whether the exporter that wrote the dump put it there or not.
TEST(DumpCheck, StatementsAreHandedOnAsTheyAreRun) {
  const std::string constraint =
      "CREATE CONSTRAINT UNIQUE_IMPORT_NAME FOR (node:`UNIQUE IMPORT LABEL`) REQUIRE (node.`UNIQUE IMPORT ID`) IS "
      "UNIQUE;\n";
  const std::string out =
      "CREATE INDEX `investigation_workspace` IF NOT EXISTS FOR (node:`Investigation`) ON (node.`workspace`);\n"
      "CREATE CONSTRAINT `UNIQUE_IMPORT_NAME` IF NOT EXISTS FOR (node:`UNIQUE IMPORT LABEL`) REQUIRE "
      "(node.`UNIQUE IMPORT ID`) IS UNIQUE;\n";
  EXPECT_EQ(
      read_all("CREATE INDEX investigation_workspace FOR (node:Investigation) ON (node.workspace);\n" + constraint),
      out);
  EXPECT_EQ(read_all("CREATE INDEX `investigation_workspace` IF NOT EXISTS FOR (node:`Investigation`) ON "
                     "(node.`workspace`);\nCREATE CONSTRAINT `UNIQUE_IMPORT_NAME` IF NOT EXISTS FOR (node:`UNIQUE "
                     "IMPORT LABEL`) REQUIRE (node.`UNIQUE IMPORT ID`) IS UNIQUE;\n"),
            out);
  EXPECT_EQ(read_all("CREATE RANGE INDEX FOR (n:Paper) ON (n.title);\n"),
            "CREATE INDEX IF NOT EXISTS FOR (node:`Paper`) ON (node.`title`);\n");
  // A node made whole carries the import label until the runner's clean-up, which the dump's own
  // clean-up statements are marked as: a dump stopped part-way is taken back by that label.
  EXPECT_EQ(read_all("CREATE (p:Paper {title: 'A'});\nMERGE (p:Paper {title: 'A'});\n"),
            "CREATE (p:Paper {title: 'A'}) SET `p`:`UNIQUE IMPORT LABEL`;\n"
            "MERGE (p:Paper {title: 'A'}) ON CREATE SET `p`:`UNIQUE IMPORT LABEL`;\n");
  TextSource source(constraint +
                        "MATCH (n:`UNIQUE IMPORT LABEL`) WITH n LIMIT 20000 REMOVE n:`UNIQUE IMPORT LABEL` REMOVE "
                        "n.`UNIQUE IMPORT ID`;\nDROP CONSTRAINT UNIQUE_IMPORT_NAME;\n",
                    1 << 16);
  std::unique_ptr<tools::DumpReader> reader(velmora_graphd_open_dump_reader(source, {}));
  std::vector<bool> clean_up;
  while (auto item = reader->next()) clean_up.push_back(item->clean_up);
  EXPECT_EQ(clean_up, (std::vector<bool>{false, true, true}));
}

TEST(DumpCheck, EveryOtherStatementIsRefusedByItsNumber) {
  // What a dump declares first: the statements after it may find its own nodes by their import id.
  const std::string head =
      ":begin\nCREATE INDEX finding_id FOR (node:Finding) ON (node.id);\n"
      "CREATE CONSTRAINT UNIQUE_IMPORT_NAME FOR (node:`UNIQUE IMPORT LABEL`) REQUIRE (node.`UNIQUE IMPORT ID`) IS "
      "UNIQUE;\n:commit\n";
  const std::string node = "CREATE (:`UNIQUE IMPORT LABEL` {`UNIQUE IMPORT ID`: 1})";
  struct Case {
    const char* name;
    std::string tail;  // after the head's four items
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"every property erased", "MATCH (n) SET n = {};", "statement 5 (line 5)"},
      {"findings relabelled", "MATCH (n:Finding) REMOVE n:Finding SET n:Hidden;", "statement 5"},
      {"every statement overwritten", "MATCH (n:Finding) SET n.statement = 'gone';", "statement 5"},
      {"overwrite through a key never declared unique",
       "UNWIND [{kind: 'a', properties: {statement: 'gone'}}] AS row MERGE (n:Finding{kind: row.kind}) "
       "SET n += row.properties;",
       "import label"},
      // Constraints on the system's own labels outlive the dump: refused, and so is a key they
      // would let it find a user's investigation again by.
      {"a constraint on the investigations' workspace",
       "CREATE CONSTRAINT inv_ws FOR (node:Investigation) REQUIRE (node.workspace) IS UNIQUE;",
       "the only constraint a dump declares is its own UNIQUE_IMPORT_NAME"},
      {"the import constraint's name on another key",
       "CREATE CONSTRAINT UNIQUE_IMPORT_NAME IF NOT EXISTS FOR (node:Investigation) REQUIRE (node.id) IS UNIQUE;",
       "the only constraint a dump declares"},
      {"an investigation found again by its id",
       "UNWIND [{id: 'inv1', properties: {research_question: 'rewritten'}}] AS row MERGE "
       "(n:Investigation{id: row.id}) SET n += row.properties;",
       "import label and the row's import id"},
      {"one investigation found again and rewritten",
       "MERGE (n:Investigation{id: 'inv1'}) SET n += {research_question: 'rewritten'};", "import label and id"},
      {"a finding linked to by its id",
       "UNWIND [{start: {_id: 1}, end: {id: 'f1'}, properties: {}}] AS row MATCH (start:`UNIQUE IMPORT "
       "LABEL`{`UNIQUE IMPORT ID`: row.start._id}) MATCH (end:Finding{id: row.end.id}) CREATE (start)-[r:X]->(end) "
       "SET r += row.properties;",
       "the end must be found by the import label and id"},
      {"a node made whole and then changed", "MERGE (p:Paper {title: 'A'}) SET p.title = 'B';", "statement 5"},
      {"a node made whole from a parameter", "CREATE (p:Paper $props);", "statement 5"},
      {"a path merged", "MERGE (p:Paper {title: 'A'})-[:CITES]->(q:Paper {title: 'B'});", "statement 5"},
      {"an index dropped", "DROP INDEX finding_statement;", "drops no index"},
      {"the graph's own constraint dropped", "DROP CONSTRAINT finding_id;", "UNIQUE_IMPORT_NAME"},
      {"a cartesian product of relationships", "MATCH (a:Finding), (b:Finding) CREATE (a)-[:X]->(b);",
       "import label and id"},
      {"a product through rows keyed on a plain property",
       "UNWIND [{start: {kind: 'a'}, end: {kind: 'a'}, properties: {}}] AS row MATCH (start:Finding{kind: "
       "row.start.kind}) MATCH (end:Finding{kind: row.end.kind}) CREATE (start)-[r:X]->(end) SET r += row.properties;",
       "import label and id"},
      {"rows computed, not written",
       "UNWIND range(1, 100000000) AS row CREATE (n:`UNIQUE IMPORT LABEL`{`UNIQUE IMPORT ID`: row}) SET n += {};",
       "literal rows"},
      {"a value computed", "CREATE (:`UNIQUE IMPORT LABEL` {`UNIQUE IMPORT ID`: 2, t: [i IN range(1, 9) | i]});",
       "literal properties"},
      {"ON MATCH behind a merge", "MERGE (n:Finding{id: 'f1'}) ON MATCH SET n.statement = 'gone' SET n += {};",
       "ON CREATE or ON MATCH"},
      {"a delete", "MATCH (n:Finding) DETACH DELETE n;", "statement 5"},
      {"a delete behind an escaped backslash",
       node + ";\nCREATE (:`UNIQUE IMPORT LABEL` {`UNIQUE IMPORT ID`: 2, t: 'a\\\\'}); MATCH (n) DETACH DELETE n; "
              "//'});\n",
       "statement 7 (line 6)"},
      {"a delete behind a quote in a back-quoted name",
       "CREATE (:`UNIQUE IMPORT LABEL`:`it's;` {`UNIQUE IMPORT ID`: 2}); MATCH (n) DETACH DELETE n; // '\n",
       "statement 6 (line 5): a MATCH must find two nodes"},
      {"a comment", node + " /* MATCH (n) DETACH DELETE n */;", "comment"},
      {"another procedure", "CALL apoc.cypher.runFile('x');", "db.awaitIndexes"},
      {"LOAD CSV", "LOAD CSV FROM 'file:///etc/passwd' AS l CREATE (:X {l: l});", "does not parse"},
      {"another shell command", ":param x => 1\n", "shell command 5"},
      {":commit outside a transaction", ":commit\n", "in turn"},
      {"a transaction left open", ":begin\n" + node + ";\n", "ends inside a transaction"},
      {"a string never closed", node + ";\nCREATE (:X {t: 'open", "ends inside a string"},
  };
  for (const auto& c : cases) {
    const std::string why = refusal(head + c.tail);
    EXPECT_NE(why.find("Refused dump: "), std::string::npos) << c.name << ": " << why;
    EXPECT_NE(why.find(c.refused), std::string::npos) << c.name << ": " << why;
  }
  // The head alone, and with the statement the hidden ones hide behind, is a dump.
  EXPECT_EQ(refusal(head + node + ";\nCREATE (:`UNIQUE IMPORT LABEL` {`UNIQUE IMPORT ID`: 2, t: 'it\\'s; //'});"), "");
  // So are the clinical merger's papers, made whole or made unless they exist.
  EXPECT_EQ(refusal(head + "CREATE (p:Paper {title: 'A', year: 2024});\nMERGE (p:Paper {title: 'A', year: 2024});\n"
                           "MERGE (p:Paper:Source);\n"),
            "");
}

TEST(DumpCheck, AStatementOverTheLimitIsRefusedNamingItAndItsSetting) {
  const std::string big =
      "CREATE (:`UNIQUE IMPORT LABEL` {`UNIQUE IMPORT ID`: 1, t: '" + std::string(5000, 'x') + "'});";
  for (size_t piece : {7, 1 << 16}) {
    try {
      read_all(big + "\n", piece, 4096);
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("statement 1 (line 1) is longer than the limit of 4096 bytes (setting "
                                           "limits.dump_statement_bytes)"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_NO_THROW(read_all(big, 7, 8192));
}

}  // namespace
}  // namespace velmora::graphd
