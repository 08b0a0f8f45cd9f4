#include "graphd/storage/transaction_state.h"

namespace velmora::graphd::storage {

NodeRecord& TransactionState::create_node(std::vector<uint32_t> labels) {
  auto rec = std::make_unique<NodeRecord>();
  rec->id = g_.next_node_id();
  rec->labels = std::move(labels);
  NodeRecord& n = g_.insert_node(std::move(rec));
  int64_t id = n.id;
  undo_.push_back([this, id] { g_.remove_node(id); });
  touch(id);
  return n;
}

RelRecord& TransactionState::create_rel(uint32_t type, int64_t start, int64_t end) {
  auto rec = std::make_unique<RelRecord>();
  rec->id = g_.next_rel_id();
  rec->type = type;
  rec->start = start;
  rec->end = end;
  RelRecord& r = g_.insert_rel(std::move(rec));
  int64_t id = r.id;
  undo_.push_back([this, id] { g_.remove_rel(id); });
  dirty_rels_.insert(id);
  return r;
}

void TransactionState::delete_node(int64_t id) {
  auto rec = g_.remove_node(id);
  if (!rec) return;
  auto holder = std::make_shared<NodeRecord>(std::move(*rec));
  undo_.push_back([this, holder] { g_.insert_node(std::make_unique<NodeRecord>(std::move(*holder))); });
  dirty_nodes_.insert(id);
}

void TransactionState::delete_rel(int64_t id) {
  auto rec = g_.remove_rel(id);
  if (!rec) return;
  auto holder = std::make_shared<RelRecord>(std::move(*rec));
  undo_.push_back([this, holder] { g_.insert_rel(std::make_unique<RelRecord>(std::move(*holder))); });
  dirty_rels_.insert(id);
}

bool TransactionState::add_label(NodeRecord& n, uint32_t label) {
  if (!g_.add_label(n, label)) return false;
  int64_t id = n.id;
  undo_.push_back([this, id, label] { g_.remove_label(*g_.node(id), label); });
  touch(id);
  return true;
}

bool TransactionState::remove_label(NodeRecord& n, uint32_t label) {
  if (!g_.remove_label(n, label)) return false;
  int64_t id = n.id;
  undo_.push_back([this, id, label] { g_.add_label(*g_.node(id), label); });
  touch(id);
  return true;
}

bool TransactionState::set_property(NodeRecord& n, uint32_t key, const Value& v) {
  const Value* cur = find_property(n.props, key);
  if (!cur && v.is_null()) return false;
  Value old = g_.set_node_property(n, key, v);
  int64_t id = n.id;
  undo_.push_back([this, id, key, old] { g_.set_node_property(*g_.node(id), key, old); });
  touch(id);
  return true;
}

bool TransactionState::set_property(RelRecord& r, uint32_t key, const Value& v) {
  const Value* cur = find_property(r.props, key);
  if (!cur && v.is_null()) return false;
  Value old = g_.set_rel_property(r, key, v);
  int64_t id = r.id;
  undo_.push_back([this, id, key, old] { g_.set_rel_property(*g_.rel(id), key, old); });
  dirty_rels_.insert(id);
  return true;
}

void TransactionState::add_rule(SchemaRule rule) {
  std::string name = rule.name;
  g_.add_rule(std::move(rule));
  undo_.push_back([this, name] { g_.remove_rule(name); });
  schema_dirty_ = true;
}

void TransactionState::remove_rule(const std::string& name) {
  const SchemaRule* r = g_.find_rule(name);
  if (!r) return;
  SchemaRule copy = *r;
  g_.remove_rule(name);
  undo_.push_back([this, copy] { g_.add_rule(copy); });
  schema_dirty_ = true;
}

void TransactionState::rollback_to(size_t savepoint) {
  while (undo_.size() > savepoint) {
    undo_.back()();
    undo_.pop_back();
  }
  touched_.clear();
}

void TransactionState::clear() {
  undo_.clear();
  dirty_nodes_.clear();
  dirty_rels_.clear();
  touched_.clear();
  schema_dirty_ = false;
}

}  // namespace velmora::graphd::storage
