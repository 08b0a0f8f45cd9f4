// apoc.export.cypher.all: the cypher-shell script gives back the same graph in an empty database.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "graph_fixture.h"

namespace velmora::graphd {
namespace {

void rich_graph(Database& db) {
  testing::graph_with_one_investigation(db);
  db.run("CREATE CONSTRAINT finding_id IF NOT EXISTS FOR (f:Finding) REQUIRE f.id IS UNIQUE");
  db.run("CREATE INDEX investigation_id IF NOT EXISTS FOR (i:Investigation) ON (i.id)");
  db.run(
      "CREATE (x {text: 'no label; \"quoted\"\\nline', n: -3, big: 1.0E20, when: date('2024-02-29'), "
      "local: localdatetime('2024-01-01T00:00:01.5'), tags: ['a', 'b'], nums: [1, 2], "
      "least: -9223372036854775808, most: 9223372036854775807, ends: [-9223372036854775808, 0]})-[:SELF {w: 0.25}]->(x)");
  db.run("MATCH (f:Finding {id: 'f1'}) SET f:Extra:`Odd Label`");
  db.run(
      "MATCH (f:Finding {id: 'f2'}), (h:Hypothesis {id: 'h2'}) CREATE (h)-[:`RELATED TO` {since: datetime('2024-01-01T10:00:00+02:00')}]->(f)");
}

std::vector<std::string> stream_rows(Database& db, const std::string& config) {
  auto r = db.run("CALL apoc.export.cypher.all(null, " + config + ") YIELD cypherStatements RETURN cypherStatements");
  std::vector<std::string> rows;
  for (const auto& row : r.rows) rows.push_back(row.at(0).as_string());
  return rows;
}

std::string stream_script(Database& db, const std::string& config) {
  std::string script;
  for (const auto& row : stream_rows(db, config)) script += row;
  return script;
}

TEST(GraphExport, UnwindBatchScriptRoundTrips) {
  auto src = Database::open_in_memory();
  rich_graph(*src);
  std::string script = stream_script(*src,
                                     "{stream: true, format: 'cypher-shell', "
                                     "useOptimizations: {type: 'UNWIND_BATCH', unwindBatchSize: 2}}");
  EXPECT_EQ(script.rfind(":begin\nCREATE CONSTRAINT", 0), 0u) << script;
  EXPECT_NE(script.find("UNWIND ["), std::string::npos);
  EXPECT_NE(script.find("DROP CONSTRAINT UNIQUE_IMPORT_NAME;\n:commit\n"), std::string::npos);
  auto dst = Database::open_in_memory();
  ASSERT_NO_THROW(testing::run_shell_script(*dst, script)) << script;
  EXPECT_EQ(testing::graph_signature(*dst), testing::graph_signature(*src));
  EXPECT_EQ(testing::run_text(*dst, "MATCH (n:`UNIQUE IMPORT LABEL`) RETURN count(n)"), std::vector<std::string>{"0"});
  EXPECT_EQ(testing::run_text(*dst, "SHOW CONSTRAINTS").size(), 1u);
}

TEST(GraphExport, PlainScriptRoundTrips) {
  auto src = Database::open_in_memory();
  rich_graph(*src);
  std::string script = stream_script(*src, "{stream: true, format: 'cypher-shell'}");
  EXPECT_EQ(script.find("UNWIND"), std::string::npos);
  auto dst = Database::open_in_memory();
  ASSERT_NO_THROW(testing::run_shell_script(*dst, script)) << script;
  EXPECT_EQ(testing::graph_signature(*dst), testing::graph_signature(*src));
}

TEST(GraphExport, TheStreamComesInBatchesOfWholeTransactions) {
  auto src = Database::open_in_memory();
  src->run("UNWIND range(1, 25) AS i CREATE (:Item {n: i})");
  auto rows = stream_rows(*src, "{stream: true, format: 'cypher-shell', batchSize: 10}");
  ASSERT_GE(rows.size(), 3u);  // 25 nodes in transactions of 10, then the clean-up
  for (const auto& row : rows) {
    EXPECT_EQ(row.rfind(":begin\n", 0), 0u) << row;
    EXPECT_NE(row.find(":commit\n"), std::string::npos) << row;
  }
  std::string script;
  for (const auto& row : rows) script += row;
  auto dst = Database::open_in_memory();
  ASSERT_NO_THROW(testing::run_shell_script(*dst, script)) << script;
  EXPECT_EQ(testing::graph_signature(*dst), testing::graph_signature(*src));
}

TEST(GraphExport, SchemaStatementsSayIfNotExistsOnlyWhenAsked) {
  auto src = Database::open_in_memory();
  rich_graph(*src);
  std::string plain = stream_script(*src, "{stream: true, format: 'cypher-shell'}");
  EXPECT_EQ(plain.find("IF NOT EXISTS"), std::string::npos) << plain;
  EXPECT_NE(plain.find("CREATE CONSTRAINT `finding_id` FOR"), std::string::npos) << plain;
  std::string asked = stream_script(*src, "{stream: true, format: 'cypher-shell', ifNotExists: true}");
  EXPECT_NE(asked.find("CREATE CONSTRAINT `finding_id` IF NOT EXISTS FOR"), std::string::npos) << asked;
  EXPECT_NE(asked.find("CREATE INDEX `investigation_id` IF NOT EXISTS FOR"), std::string::npos) << asked;
  // Replayed into a database that has the schema already, only the asked-for form goes through.
  auto dst = Database::open_in_memory();
  testing::run_shell_script(*dst, asked);
  EXPECT_NO_THROW(testing::run_shell_script(*dst,
                                            "CREATE CONSTRAINT `finding_id` IF NOT EXISTS FOR (node:`Finding`) "
                                            "REQUIRE (node.`id`) IS UNIQUE;\n"));
}

TEST(GraphExport, EmptyGraphGivesAnEmptyScript) {
  auto db = Database::open_in_memory();
  EXPECT_EQ(stream_script(*db, "{stream: true}"), "");
}

TEST(GraphExport, FilesGoOnlyIntoTheImportDirectory) {
  auto dir = std::filesystem::temp_directory_path() / ("graphd-export-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  DatabaseOptions opts;
  opts.import_directory = dir;
  auto db = Database::open_in_memory(opts);
  db->run("CREATE (:A {v: 1})-[:R]->(:B)");
  auto r = db->run(
      "CALL apoc.export.cypher.all(\"/var/lib/neo4j/import/export.cypher\", {format:\"cypher-shell\", "
      "useOptimizations: {type: \"UNWIND_BATCH\", unwindBatchSize: 20}})");
  ASSERT_EQ(r.columns.at(0), "file");
  EXPECT_EQ(r.rows.at(0).at(0), Value("/var/lib/neo4j/import/export.cypher"));
  std::ifstream in(dir / "export.cypher");
  std::stringstream text;
  text << in.rdbuf();
  auto copy = Database::open_in_memory();
  testing::run_shell_script(*copy, text.str());
  EXPECT_EQ(testing::graph_signature(*copy), testing::graph_signature(*db));
  for (const char* bad : {"../escape.cypher", "/etc/passwd", "/var/lib/neo4j/import/../../x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(db->run(std::string("CALL apoc.export.cypher.all('") + bad + "', {})"), CypherError);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.parent_path() / "escape.cypher"));
  auto closed = Database::open_in_memory();
  EXPECT_THROW(closed->run("CALL apoc.export.cypher.all('export.cypher', {})"), CypherError);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::graphd
