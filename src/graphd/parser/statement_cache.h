// The parsed and bound form of the statements a database was asked lately, by their exact text,
// so that a statement run many times is parsed and bound once. A bound statement reads nothing
// of the graph's schema (indexes and constraints are looked up as it runs), so an entry never
// goes stale; only texts that parse and bind are kept. At most `capacity` entries and
// `max_text_bytes` of their texts (a statement's tree grows with its text): the one asked
// longest ago makes room, and a text longer than a 64th of the bytes, a one-off (a script's
// literals, say) rather than a statement run over and over, is not kept. Safe to share between
// threads.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "graphd/parser/ast.h"

namespace velmora::graphd {

class StatementCache {
 public:
  using StatementPtr = std::shared_ptr<const ast::Statement>;

  static constexpr size_t kDefaultTextBytes = size_t{1} << 20;

  explicit StatementCache(size_t capacity, size_t max_text_bytes = kDefaultTextBytes)
      : capacity_(capacity == 0 ? 1 : capacity), max_text_bytes_(max_text_bytes) {}

  // The statement kept for `text`, or null.
  StatementPtr find(std::string_view text) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = index_.find(text);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->statement;
  }

  // Keeps `st` for `text` (a text another thread put meanwhile keeps its first statement).
  void insert(std::string_view text, StatementPtr st) {
    if (text.size() > max_text_bytes_ / 64) return;
    std::lock_guard<std::mutex> g(mutex_);
    if (index_.count(text)) return;
    order_.push_front(Entry{std::string(text), std::move(st)});
    index_.emplace(order_.front().text, order_.begin());
    text_bytes_ += text.size();
    while (order_.size() > capacity_ || text_bytes_ > max_text_bytes_) {
      text_bytes_ -= order_.back().text.size();
      index_.erase(order_.back().text);
      order_.pop_back();
    }
  }

  size_t size() const {
    std::lock_guard<std::mutex> g(mutex_);
    return order_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string text;
    StatementPtr statement;
  };
  using Order = std::list<Entry>;  // most recently asked first
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  const size_t capacity_, max_text_bytes_;
  mutable std::mutex mutex_;
  Order order_;
  size_t text_bytes_ = 0;
  // Keys view the texts of `order_`, whose nodes never move.
  std::unordered_map<std::string_view, Order::iterator, TextHash, std::equal_to<>> index_;
};

}  // namespace velmora::graphd
