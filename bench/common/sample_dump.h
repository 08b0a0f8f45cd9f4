// The dump that the replay benchmarks replay: 100,000 findings, each linked to the next, exported
// in the UNWIND batches of 20 that the system's dumps use.
#pragma once

#include <string>

#include "graphd/database.h"

namespace velmora::bench {

inline std::string sample_dump_script() {
  auto src = velmora::graphd::Database::open_in_memory();
  src->run("CREATE CONSTRAINT finding_id FOR (f:Finding) REQUIRE f.id IS UNIQUE");
  src->run(
      "UNWIND range(0, 99999) AS x CREATE (:Finding {id: 'fnd_' + toString(x), statement: 'a finding', confidence: 0.5})");
  src->run(
      "UNWIND range(0, 99999) AS x MATCH (a:Finding {id: 'fnd_' + toString(x)}), "
      "(b:Finding {id: 'fnd_' + toString((x + 1) % 100000)}) CREATE (a)-[:SUPPORTS {weight: 1}]->(b)");
  std::string script;
  for (const auto& row : src->run("CALL apoc.export.cypher.all(null, {stream: true, format: 'cypher-shell', "
                                  "useOptimizations: {type: 'UNWIND_BATCH', unwindBatchSize: 20}}) "
                                  "YIELD cypherStatements RETURN cypherStatements")
                             .rows)
    script += row[0].as_string();
  return script;
}

}  // namespace velmora::bench
