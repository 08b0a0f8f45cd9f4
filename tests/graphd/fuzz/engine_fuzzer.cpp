// libFuzzer target: any statement run on a small graph must give a result or a CypherError
// of the client's kind; an internal error or a crash is a fault. Each input runs in a
// transaction that is rolled back, so the graph stays the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graphd/database.h"

using namespace velmora::graphd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<Database> db = [] {
    auto d = Database::open_in_memory();
    d->run("CREATE INDEX i FOR (n:A) ON (n.id)");
    d->run(
        "CREATE (a:A {id: 1, s: 'x', l: [1, 2]})-[:R {w: 1}]->(b:B {id: 2, t: datetime('2024-01-01T00:00Z')}), "
        "(b)-[:R]->(a), (a)-[:S]->(:C)");
    return d;
  }();
  if (size > 300) return 0;  // long inputs mostly make long variable-length walks
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tx = db->begin();
  try {
    tx->run(text, {{"p", 1}, {"s", "x"}, {"l", List{1, "a"}}, {"m", Map{{"k", 1}}}});
  } catch (const CypherError& e) {
    if (std::string_view(e.code()).rfind("Neo.DatabaseError", 0) == 0) abort();
  }
  if (tx->is_open()) tx->rollback();
  return 0;
}
