// The records of one query, read in the order the server sends them.
#pragma once

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/neo4j/record.h"
#include "platform/neo4j/summary.h"

namespace velmora::platform::neo4j {

struct ResultStream;

class Result {
 public:
  explicit Result(std::shared_ptr<ResultStream> stream) : stream_(std::move(stream)) {}

  const std::vector<std::string>& keys() const;
  // The next record, or nothing once all were read. Throws the server's error if it fails late.
  std::optional<Record> next();
  // The first record, or nothing when the query returned no row; the rest is discarded.
  std::optional<Record> single();
  // The remaining records.
  std::vector<Record> list();
  // Discards what was not read and gives the server's summary.
  ResultSummary consume();

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Record;
    using difference_type = std::ptrdiff_t;
    using pointer = const Record*;
    using reference = const Record&;
    iterator() = default;
    explicit iterator(Result* r) : r_(r) { ++*this; }
    const Record& operator*() const { return *current_; }
    const Record* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = r_->next();
      if (!current_) r_ = nullptr;
      return *this;
    }
    bool operator==(const iterator& o) const { return r_ == o.r_; }

   private:
    Result* r_ = nullptr;
    std::optional<Record> current_;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  std::shared_ptr<ResultStream> stream_;
};

}  // namespace velmora::platform::neo4j
