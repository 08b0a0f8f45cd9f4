// One row of a result: values by column name or position, in the order the query returned them.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/neo4j/types.h"

namespace velmora::platform::neo4j {

class Record {
 public:
  Record(std::shared_ptr<const std::vector<std::string>> keys, List values)
      : keys_(std::move(keys)), values_(std::move(values)) {}

  const std::vector<std::string>& keys() const { return *keys_; }
  const List& values() const { return values_; }
  std::size_t size() const { return values_.size(); }

  // Throws std::out_of_range naming the column when there is none of that name.
  const Value& operator[](std::string_view key) const;
  const Value& operator[](std::size_t index) const { return values_.at(index); }
  // The value of the column, or nullptr.
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value of the column, or `fallback` when there is no such column.
  Value get(std::string_view key, Value fallback = Value()) const;
  // The row as a map from column to value, in column order.
  Map data() const;

 private:
  std::shared_ptr<const std::vector<std::string>> keys_;
  List values_;
};

}  // namespace velmora::platform::neo4j
