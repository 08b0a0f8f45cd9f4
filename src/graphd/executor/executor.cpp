#include "graphd/executor/executor.h"

#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "graphd/common/bytes.h"
#include "graphd/common/value_ops.h"
#include "graphd/cypher_error.h"
#include "graphd/executor/entities.h"
#include "graphd/executor/operators.h"

namespace velmora::graphd::exec {

namespace {

struct RowHash {
  size_t operator()(const std::vector<Value>& r) const {
    size_t h = 0x811c9dc5;
    for (const auto& v : r) h = h * 31 + equivalence_hash(v);
    return h;
  }
};
struct RowEquivalent {
  bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
    for (size_t i = 0; i < a.size(); ++i)
      if (!equivalent(a[i], b[i])) return false;
    return a.size() == b.size();
  }
};

// Whether two parameter names are the same, their bytes compared a word at a time in loads
// that stay inside each name: names are short, and a batch's statement matches ten of them to
// the ones given for each run, where a call to compare each would cost more than the compare.
bool same_name(const std::string& a, const std::string& b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char *x = a.data(), *y = b.data();
  using bytes::load;
  if (n > 16) return std::memcmp(x, y, n) == 0;
  if (n >= 8) return load<uint64_t>(x) == load<uint64_t>(y) && load<uint64_t>(x + n - 8) == load<uint64_t>(y + n - 8);
  if (n >= 4) return load<uint32_t>(x) == load<uint32_t>(y) && load<uint32_t>(x + n - 4) == load<uint32_t>(y + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// A result value is a full copy: its entities carry their properties.
size_t result_row_bytes(const std::vector<Value>& row) {
  size_t n = row_bytes(row);
  for (const auto& v : row) {
    if (v.is_node())
      n += v.as_node().properties.size() * 96;
    else if (v.is_relationship())
      n += v.as_relationship().properties.size() * 96;
  }
  return n;
}

}  // namespace

Result execute(const ast::Statement& st, ExecContext& ctx) {
  // Both name lists are sorted, and the statement's names distinct: one walk finds every value
  // (or the first one missing), a given name found is passed at once.
  ctx.scratch.param_values.clear();
  ctx.scratch.param_values.reserve(st.parameters.size());
  // Nearly always the names given are the statement's own, one for one: each is asked first
  // whether it is the one looked for, and only when not whether it comes before it.
  auto given = ctx.params.begin();
  for (const auto& p : st.parameters) {
    bool found = false;
    for (; given != ctx.params.end(); ++given) {
      if ((found = same_name(given->first, p))) break;
      if (std::string_view(given->first) > p) break;
    }
    if (!found) throw CypherError(codes::kParameterMissing, "Expected parameter(s): " + p);
    ctx.scratch.param_values.push_back(&given->second);
    ++given;
  }
  ctx.tx.touched_nodes().clear();
  if (st.schema.kind != ast::SchemaKind::None) return run_schema(st, ctx);
  ctx.slot_count = st.slot_count;
  Result res;
  res.columns = st.columns;
  // A row of the result: the values in the columns' slots, entities copied in full.
  auto emit = [&](const Row& r, const std::vector<int>& slots) {
    if (slots.empty()) return;
    std::vector<Value> out;
    out.reserve(slots.size());
    for (int slot : slots) out.push_back(materialize(ctx, r[slot]));
    ctx.memory.allocate(result_row_bytes(out));
    // Sent after the statement, outside its limits: what sending it takes is put to them now.
    admit_reply(out, ctx.memory, ctx.cancel);
    res.rows.push_back(std::move(out));
  };
  // The rows of one query of the statement, pulled one by one into the result.
  auto run = [&](const std::vector<ast::ClausePtr>& clauses, const std::vector<int>& slots) {
    // Each query's row has a slot for every variable of the statement: a UNION of many queries
    // costs their number squared, counted against its time-out.
    ctx.cancel.tick(static_cast<size_t>(st.slot_count));
    Rows rows = ctx.scratch.take_rows();
    rows.push_back(ctx.scratch.take_row(static_cast<size_t>(st.slot_count)));
    size_t held = row_bytes(rows.back());
    ctx.memory.allocate(held);
    // Writing clauses alone (a batch's MERGE ... SET ...) run straight over the one row.
    if (run_writing_clauses(clauses, rows, ctx, held)) {
      for (const auto& r : rows) {
        // One row (nearly always) is let go at the bytes it is counted at, known already.
        ctx.memory.release(rows.size() == 1 ? held : row_bytes(r));
        emit(r, slots);
      }
      if (!rows.empty()) ctx.scratch.give_row(std::move(rows.back()));
      ctx.scratch.give_rows(std::move(rows));
    } else {
      OperatorPtr op = build_pipeline(clauses, rows_source(std::move(rows), ctx), ctx);
      Row r;
      while (op->next(r)) emit(r, slots);
    }
    check_constraints(ctx);
  };
  run(st.clauses, st.columns.empty() ? std::vector<int>{} : st.column_slots);
  for (const auto& part : st.unions) run(part.clauses, part.column_slots);
  if (!st.unions.empty() && !st.unions[0].all) {
    // UNION keeps each distinct row once, in the order first seen.
    std::unordered_set<std::vector<Value>, RowHash, RowEquivalent> seen;
    std::vector<std::vector<Value>> kept;
    for (auto& row : res.rows)
      if (seen.insert(row).second) kept.push_back(std::move(row));
    res.rows = std::move(kept);
  }
  return res;
}

}  // namespace velmora::graphd::exec
