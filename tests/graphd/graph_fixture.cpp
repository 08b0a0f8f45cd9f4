#include "graph_fixture.h"

#include <algorithm>
#include <memory>

#include "graphd/tools/script.h"

namespace velmora::graphd::testing {

std::vector<std::string> rows_text(const Result& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) line += " | ";
      line += row[i].debug_string();
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> run_text(Database& db, const std::string& query, const Map& params) {
  return rows_text(db.run(query, params));
}

void run_shell_script(Database& db, std::string_view script) {
  std::unique_ptr<Transaction> tx;
  for (const auto& item : tools::split_script(script)) {
    if (item.kind == tools::ScriptItem::Kind::kCommand) {
      if (item.text == ":begin") {
        tx = db.begin();
      } else if (item.text == ":commit") {
        if (!tx) throw CypherError("Neo.ClientError.Transaction.TransactionNotFound", "no open transaction");
        tx->commit();
        tx.reset();
      } else {
        throw CypherError("Neo.ClientError.Statement.SyntaxError", "unexpected command " + item.text);
      }
    } else if (tx) {
      tx->run(item.text);
    } else {
      db.run(item.text);
    }
  }
  if (tx) throw CypherError("Neo.ClientError.Transaction.TransactionNotFound", "script ends inside a transaction");
}

void graph_with_one_investigation(Database& db) {
  db.run(R"(
CREATE (i:Investigation {id: 'inv1', research_question: 'Why?', workspace: 'ws', status: 'in_progress',
        created_at: datetime('2024-01-01T10:00:00Z'), last_active: datetime('2024-01-02T10:00:00Z')})
CREATE (i2:Investigation {id: 'inv2', research_question: 'How?', workspace: 'ws', status: 'completed',
        created_at: datetime('2024-01-03T10:00:00Z')})
CREATE (i3:Investigation {id: 'inv3', research_question: 'When?', workspace: '', status: 'initiated',
        created_at: datetime('2024-01-04T10:00:00Z'), last_active: datetime('2024-01-05T10:00:00Z')})
CREATE (i)-[:HAS_SUBBRANCH]->(i2), (i2)-[:SPAWNED_FROM]->(i)
CREATE (i2)-[:HAS_SUBBRANCH]->(i3), (i3)-[:SPAWNED_FROM]->(i2)
CREATE (f1:Finding {id: 'f1', statement: 'S1', confidence: 0.9, created_at: datetime('2024-01-05T10:00:00Z')}),
       (f2:Finding {id: 'f2', statement: 'S2', confidence: 0.5, created_at: datetime('2024-01-06T10:00:00Z')}),
       (f3:Finding {id: 'f3', statement: 'S3'})
CREATE (i)-[:HAS_FINDING]->(f1), (i)-[:HAS_FINDING]->(f2), (i)-[:HAS_FINDING]->(f3)
CREATE (c1:Challenge {id: 'c1', statement: 'C1', priority: 'high', status: 'open', depth: 1,
        created_at: datetime('2024-01-07T10:00:00Z')}),
       (c2:Challenge {id: 'c2', statement: 'C2', priority: 0.7, status: 'resolved', depth: 0,
        created_at: datetime('2024-01-08T10:00:00Z')})
CREATE (i)-[:HAS_CHALLENGE]->(c1), (i)-[:FACES]->(c2)
CREATE (h1:Hypothesis {id: 'h1', statement: 'H1', confidence: 0.8, status: 'validated'}),
       (h2:Hypothesis {id: 'h2', statement: 'H2', confidence: 0.3, status: 'proposed'})
CREATE (i)-[:HAS_HYPOTHESIS]->(h1), (i)-[:HAS_HYPOTHESIS]->(h2)
CREATE (f1)-[:SUPPORTS]->(f2), (f1)-[:INSPIRED]->(h1)
)");
}

std::vector<std::string> graph_signature(Database& db) {
  std::vector<std::string> out;
  for (const auto& row : db.run("MATCH (n) RETURN n").rows) out.push_back(row[0].debug_string());
  for (const auto& row : db.run("MATCH (a)-[r]->(b) RETURN a, r, b").rows)
    out.push_back(row[0].debug_string() + row[1].debug_string() + row[2].debug_string());
  for (const auto& row : db.run("SHOW INDEXES").rows) out.push_back("index " + row[1].debug_string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velmora::graphd::testing
