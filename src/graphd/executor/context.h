// What the operators of one statement share: the transaction's view of the graph, the
// parameters, the statement's clock, its counters, its memory and what may cancel it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graphd/common/temporal.h"
#include "graphd/executor/cancellation.h"
#include "graphd/executor/memory.h"
#include "graphd/parser/ast.h"
#include "graphd/result.h"
#include "graphd/storage/transaction_state.h"

namespace velmora::graphd::exec {

using Row = std::vector<Value>;
using Rows = std::vector<Row>;

// Whether two values are one and the same without looking inside: the same number, or the
// same shared node, relationship, path, list or map. False says nothing.
inline bool same_instance(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case ValueType::Null: return true;
    case ValueType::Boolean: return a.as_bool() == b.as_bool();
    case ValueType::Integer: return a.as_int() == b.as_int();
    case ValueType::Node: return &a.as_node() == &b.as_node();
    case ValueType::Relationship: return &a.as_relationship() == &b.as_relationship();
    case ValueType::Path: return &a.as_path() == &b.as_path();
    case ValueType::List: return &a.as_list() == &b.as_list();
    case ValueType::Map: return &a.as_map() == &b.as_map();
    default: return false;
  }
}

// `to = from`, leaving alone the slots that already hold the same instance: the rows an
// operator hands on share most of their values, and copying one that points at a node costs
// two atomic counts.
inline void assign_row(Row& to, const Row& from) {
  if (to.size() != from.size()) {
    to = from;
    return;
  }
  for (size_t i = 0; i < from.size(); ++i)
    if (!same_instance(to[i], from[i])) to[i] = from[i];
}

// The ids of the names a statement spells out (labels, relationship types, property keys),
// by the address of the name in the bound statement: a name is looked up once, not once per
// row, and not again while a transaction runs the same statement over and over (a batch of
// MERGEs). Ids never change once given out; a name the graph does not know yet is asked again
// each time, since a later write may add it.
class NameIds {
 public:
  uint32_t intern(storage::NameTable& table, const std::string& name) {
    if (const uint32_t* id = known(name)) return *id;
    const uint32_t id = table.intern(name);
    ids_.emplace_back(&name, id);
    next_ = ids_.size();
    return id;
  }
  std::optional<uint32_t> find(const storage::NameTable& table, const std::string& name) {
    if (const uint32_t* id = known(name)) return *id;
    auto id = table.find(name);
    if (id) {
      ids_.emplace_back(&name, *id);
      next_ = ids_.size();
    }
    return id;
  }
  void clear() {
    ids_.clear();
    next_ = 0;
  }

 private:
  // A statement asks for its names in the same order each time it runs, so the name after
  // the one found last is tried first: a batch's row finds each of its names at once.
  const uint32_t* known(const std::string& name) {
    if (next_ < ids_.size() && ids_[next_].first == &name) return &ids_[next_++].second;
    for (size_t i = 0; i < ids_.size(); ++i)
      if (ids_[i].first == &name) {
        next_ = i + 1;
        return &ids_[i].second;
      }
    return nullptr;
  }
  std::vector<std::pair<const std::string*, uint32_t>> ids_;
  size_t next_ = 0;  // where the next name is looked for first
};

class KeptMatchers;

// Buffers a transaction's statements reuse from one run to the next, so that a batch of small
// statements does not allocate them anew each time.
class Scratch {
 public:
  // The value of each of the statement's parameters, in the order of Statement::parameters.
  std::vector<const Value*> param_values;

  // An empty vector of rows, with the room an earlier user left in it. Taken, not lent: a
  // nested user (a clause inside FOREACH) gets one of its own.
  Rows take_rows() {
    if (spare_rows_.empty()) return {};
    Rows rows = std::move(spare_rows_.back());
    spare_rows_.pop_back();
    return rows;
  }
  void give_rows(Rows&& rows) {
    if (spare_rows_.size() >= kSpareRows || rows.capacity() > kSpareCapacity) return;
    rows.clear();
    spare_rows_.push_back(std::move(rows));
  }
  // A row of `slots` nulls, in the room of the last row given back.
  Row take_row(size_t slots) {
    Row row = std::move(spare_row_);
    spare_row_ = Row();
    row.assign(slots, Value());
    return row;
  }
  void give_row(Row&& row) {
    if (row.capacity() > kSpareCapacity) return;
    row.clear();
    spare_row_ = std::move(row);
  }

  // A reference to a node the statement made, for its row: the one handed out last is used
  // again once nothing else holds it (its row was cleared), so a batch that makes a node per
  // statement does not allocate a reference for each.
  Value node_ref(int64_t id) {
    if (!spare_node_ || spare_node_.use_count() != 1) spare_node_ = std::make_shared<Node>();
    spare_node_->id = id;
    return Value(std::shared_ptr<const Node>(spare_node_));
  }

 private:
  // A few small ones: a big batch of rows is freed rather than kept for the transaction's life.
  static constexpr size_t kSpareRows = 4, kSpareCapacity = 64;
  std::vector<Rows> spare_rows_;
  Row spare_row_;
  std::shared_ptr<Node> spare_node_;  // only ever an id: no labels, properties or element id
};

struct ExecContext {
  storage::TransactionState& tx;
  storage::Graph& g;
  const Map& params;
  // datetime() is one value for the whole statement: the clock is read at its first use, so
  // that a statement that never asks does not pay for it.
  std::optional<DateTime> clock;
  Counters& counters;
  const std::string& store_id;
  std::string_view text;
  const std::filesystem::path& import_dir;  // empty: procedures may not write files
  MemoryTracker& memory;
  NameIds& names;          // of this statement's names only
  KeptMatchers& matchers;  // of this statement's patterns only
  Scratch& scratch;
  Cancellation& cancel;
  int slot_count = 0;
  const Value* aggregates = nullptr;      // results of the current group's aggregate calls
  const ast::Clause* set_done = nullptr;  // the SET a MERGE has just applied while creating

  const DateTime& now() {
    if (!clock) clock = temporal::now_datetime();
    return *clock;
  }
};

}  // namespace velmora::graphd::exec
