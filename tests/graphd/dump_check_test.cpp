// The check of a dump from outside: the exporter's own scripts pass whole however they arrive,
// and every other statement is refused by its number, a hidden one included.
#include "graphd/tools/dump_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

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

// Findings keyed by a unique id, nodes without a key, and values that are hard to quote.
void awkward_graph(Database& db) {
  testing::graph_with_one_investigation(db);
  db.run("CREATE CONSTRAINT finding_id IF NOT EXISTS FOR (f:Finding) REQUIRE f.id IS UNIQUE");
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
      // What the reader hands on rebuilds the graph.
      auto dst = Database::open_in_memory();
      testing::run_shell_script(*dst, script);
      EXPECT_EQ(testing::graph_signature(*dst), testing::graph_signature(*src));
    }
  }
}

TEST(DumpCheck, EveryOtherStatementIsRefusedByItsNumber) {
  // What a dump declares first: the statements after it may find findings by their id.
  const std::string head =
      ":begin\nCREATE CONSTRAINT finding_id FOR (node:Finding) REQUIRE (node.id) IS UNIQUE;\n"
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
       "declared unique"},
      {"an index dropped", "DROP INDEX finding_statement;", "drops no index"},
      {"the graph's own constraint dropped", "DROP CONSTRAINT finding_id;", "UNIQUE_IMPORT_NAME"},
      {"a cartesian product of relationships", "MATCH (a:Finding), (b:Finding) CREATE (a)-[:X]->(b);",
       "declared unique"},
      {"a product through rows keyed on a plain property",
       "UNWIND [{start: {kind: 'a'}, end: {kind: 'a'}, properties: {}}] AS row MATCH (start:Finding{kind: "
       "row.start.kind}) MATCH (end:Finding{kind: row.end.kind}) CREATE (start)-[r:X]->(end) SET r += row.properties;",
       "declared unique"},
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
