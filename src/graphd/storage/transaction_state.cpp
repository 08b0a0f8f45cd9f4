#include "graphd/storage/transaction_state.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>

namespace velmora::graphd::storage {

using Kind = TransactionState::Change::Kind;

void DirtyIds::compact() const {
  if (distinct_ == ids_.size()) return;
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  distinct_ = ids_.size();
}

namespace {

// The same stored value: `==` of values, except that floats must match bit for bit (0.0 and
// -0.0 are equal, but are different values to keep).
bool identical(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_float()) return std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
  if (a.is_list()) {
    const List &x = a.as_list(), &y = b.as_list();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!identical(x[i], y[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

NodeRecord& TransactionState::create_node(LabelList labels) { return create_node(std::move(labels), {}); }

NodeRecord& TransactionState::create_node(LabelList labels, PropertyList props, const IndexMiss* miss) {
  auto rec = std::make_unique<NodeRecord>();
  rec->id = g_.next_node_id();
  rec->labels = std::move(labels);
  rec->props = std::move(props);
  NodeRecord& n = g_.insert_node(std::move(rec), miss);
  log_.push_back(Change{Kind::NodeIn, 0u, n.id});
  touch(n.id);
  return n;
}

RelRecord& TransactionState::create_rel(uint32_t type, int64_t start, int64_t end) {
  auto rec = std::make_unique<RelRecord>();
  rec->id = g_.next_rel_id();
  rec->type = type;
  rec->start = start;
  rec->end = end;
  RelRecord& r = g_.insert_rel(std::move(rec));
  log_.push_back(Change{Kind::RelIn, 0u, r.id});
  dirty_rels_.add(r.id);
  return r;
}

void TransactionState::delete_node(int64_t id) {
  auto rec = g_.remove_node(id);
  if (!rec) return;
  log_.push_back(Change{Kind::NodeOut, 0, id, {}, std::move(rec), nullptr, nullptr});
  dirty_nodes_.add(id);
}

void TransactionState::delete_rel(int64_t id) {
  auto rec = g_.remove_rel(id);
  if (!rec) return;
  log_.push_back(Change{Kind::RelOut, 0, id, {}, nullptr, std::move(rec), nullptr});
  dirty_rels_.add(id);
}

bool TransactionState::add_label(NodeRecord& n, uint32_t label) {
  if (!g_.add_label(n, label)) return false;
  log_.push_back(Change{Kind::LabelOn, label, n.id});
  touch(n.id);
  return true;
}

bool TransactionState::remove_label(NodeRecord& n, uint32_t label) {
  if (!g_.remove_label(n, label)) return false;
  log_.push_back(Change{Kind::LabelOff, label, n.id});
  touch(n.id);
  return true;
}

bool TransactionState::set_property(NodeRecord& n, uint32_t key, Value&& v) {
  const auto at = find_property_place(n.props, key);
  const Value* cur = at != n.props.end() ? &at->second : nullptr;
  if (!cur && v.is_null()) return false;
  if (cur && identical(*cur, v)) return true;
  Value old = g_.set_node_property(n, at, key, std::move(v));
  if (n.id < fresh_nodes_from_) log_.push_back(Change{Kind::NodeProp, key, n.id, std::move(old)});
  touch(n.id);
  return true;
}

bool TransactionState::set_property(RelRecord& r, uint32_t key, Value&& v) {
  const Value* cur = find_property(r.props, key);
  if (!cur && v.is_null()) return false;
  if (cur && identical(*cur, v)) return true;
  Value old = g_.set_rel_property(r, key, std::move(v));
  if (r.id < fresh_rels_from_) log_.push_back(Change{Kind::RelProp, key, r.id, std::move(old)});
  dirty_rels_.add(r.id);
  return true;
}

void TransactionState::add_rule(SchemaRule rule) {
  auto copy = std::make_unique<SchemaRule>(rule);
  g_.add_rule(std::move(rule));
  log_.push_back(Change{Kind::RuleIn, 0, 0, {}, nullptr, nullptr, std::move(copy)});
  schema_dirty_ = true;
}

void TransactionState::remove_rule(const std::string& name) {
  const SchemaRule* r = g_.find_rule(name);
  if (!r) return;
  auto copy = std::make_unique<SchemaRule>(*r);
  g_.remove_rule(name);
  log_.push_back(Change{Kind::RuleOut, 0, 0, {}, nullptr, nullptr, std::move(copy)});
  schema_dirty_ = true;
}

void TransactionState::undo(Change& c) {
  switch (c.kind) {
    case Kind::NodeIn:
      c.node = g_.remove_node(c.id);
      c.kind = Kind::NodeOut;
      break;
    case Kind::NodeOut:
      g_.insert_node(std::move(c.node));
      c.kind = Kind::NodeIn;
      break;
    case Kind::RelIn:
      c.rel = g_.remove_rel(c.id);
      c.kind = Kind::RelOut;
      break;
    case Kind::RelOut:
      g_.insert_rel(std::move(c.rel));
      c.kind = Kind::RelIn;
      break;
    case Kind::LabelOn:
      g_.remove_label(*g_.node(c.id), c.key);
      c.kind = Kind::LabelOff;
      break;
    case Kind::LabelOff:
      g_.add_label(*g_.node(c.id), c.key);
      c.kind = Kind::LabelOn;
      break;
    case Kind::NodeProp: c.value = g_.set_node_property(*g_.node(c.id), c.key, std::move(c.value)); break;
    case Kind::RelProp: c.value = g_.set_rel_property(*g_.rel(c.id), c.key, std::move(c.value)); break;
    case Kind::RuleIn:
      g_.remove_rule(c.rule->name);
      c.kind = Kind::RuleOut;
      break;
    case Kind::RuleOut:
      g_.add_rule(*c.rule);
      c.kind = Kind::RuleIn;
      break;
  }
}

void TransactionState::rollback_to(size_t savepoint) {
  while (log_.size() > savepoint) {
    undo(log_.back());
    log_.pop_back();
  }
  touched_.clear();
}

void TransactionState::park() {
  if (parked_) return;
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) undo(*it);
  parked_ = true;
}

void TransactionState::unpark() {
  if (!parked_) return;
  for (auto& c : log_) undo(c);
  parked_ = false;
}

void TransactionState::adopt_buffers(Buffers&& b) {
  if (!log_.empty() || parked_) return;
  if (b.log.capacity() > log_.capacity()) {
    b.log.clear();
    log_ = std::move(b.log);
  }
  dirty_nodes_.give_room(std::move(b.dirty_nodes));
  dirty_rels_.give_room(std::move(b.dirty_rels));
  if (b.touched.capacity() > touched_.capacity() && touched_.empty()) {
    b.touched.clear();
    touched_ = std::move(b.touched);
  }
}

TransactionState::Buffers TransactionState::release_buffers(size_t max_entries) {
  auto bounded = [&](auto&& v) {
    using V = std::decay_t<decltype(v)>;
    V out = std::move(v);  // NOLINT(bugprone-move-forwarding-reference): the buffers are taken over, lvalue or not
    out.clear();
    if (out.capacity() > max_entries) out = V();
    return out;
  };
  Buffers b;
  if (!log_.empty() || parked_) return b;  // changes still held: none of their room is free
  b.log = bounded(log_);
  b.dirty_nodes = bounded(dirty_nodes_.take_room());
  b.dirty_rels = bounded(dirty_rels_.take_room());
  b.touched = bounded(touched_);
  return b;
}

void TransactionState::clear() {
  // A record keeps its property list for its whole life: the spare slots a vector grows by are
  // given back once the transaction is over, rather than avoided by growing one slot at a time.
  for (int64_t id : dirty_nodes_.sorted())
    if (NodeRecord* n = g_.node(id); n && n->props.capacity() > n->props.size()) n->props.shrink_to_fit();
  for (int64_t id : dirty_rels_.sorted())
    if (RelRecord* r = g_.rel(id); r && r->props.capacity() > r->props.size()) r->props.shrink_to_fit();
  log_.clear();
  dirty_nodes_.clear();
  dirty_rels_.clear();
  touched_.clear();
  schema_dirty_ = false;
  parked_ = false;
  fresh_nodes_from_ = fresh_rels_from_ = kNone;
}

}  // namespace velmora::graphd::storage
