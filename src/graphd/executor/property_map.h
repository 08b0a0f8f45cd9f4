// The property map a pattern element is written with, `(f:Finding {id: $id})`, evaluated for
// one row: each key once, in key order, as the map would hold them. A map literal is read item
// by item without building the map, and its keys are known by id through the statement's names.
#pragma once

#include <optional>
#include <vector>

#include "graphd/executor/context.h"

namespace velmora::graphd::exec {

class PropertyMap {
 public:
  PropertyMap() = default;
  // Moved, never copied: the items point into the map's own values.
  PropertyMap(PropertyMap&&) = default;
  PropertyMap& operator=(PropertyMap&&) = default;
  PropertyMap(const PropertyMap&) = delete;
  PropertyMap& operator=(const PropertyMap&) = delete;

  // `e`: the element's map expression (null: it has none). Keeps the room of the last row.
  void evaluate(const ast::Expr* e, Row& row, ExecContext& ctx);

  bool present() const { return present_; }
  // Whether the keys are the statement's own names (a literal), not those of a map it computed.
  bool literal() const { return literal_; }
  // What the expression gave when it was not a map (null, or a value of another type), for the
  // caller to report or skip as its clause requires; null when it was a map.
  const Value* not_a_map() const { return not_a_map_ ? &whole_ : nullptr; }
  size_t size() const { return items_.size(); }
  const std::string& key(size_t i) const { return *items_[i].key; }
  const Value& value(size_t i) const { return *items_[i].value; }
  // The id of the i-th key: made when the graph has none yet, or only looked up (none: no
  // property of the graph has that key).
  uint32_t intern_key(size_t i, ExecContext& ctx) const;
  std::optional<uint32_t> find_key(size_t i, ExecContext& ctx) const;

 private:
  struct Item {
    const std::string* key;
    const Value* value;
  };
  bool present_ = false, not_a_map_ = false;
  bool literal_ = false;          // the keys are the statement's own names
  Value whole_;                   // the map, when it was not a literal
  std::vector<Value> values_;     // a literal's values it computed, in its own order
  std::vector<const Value*> at_;  // each of a literal's values, where it is
  std::vector<Item> items_;
};

}  // namespace velmora::graphd::exec
