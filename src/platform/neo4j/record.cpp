#include "platform/neo4j/record.h"

namespace velmora::platform::neo4j {

const Value* Record::find(std::string_view key) const {
  const auto& k = *keys_;
  for (std::size_t i = 0; i < k.size() && i < values_.size(); ++i)
    if (k[i] == key) return &values_[i];
  return nullptr;
}

const Value& Record::operator[](std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw std::out_of_range("no column '" + std::string(key) + "' in record");
}

Value Record::get(std::string_view key, Value fallback) const {
  if (const Value* v = find(key)) return *v;
  return fallback;
}

Map Record::data() const {
  Map m;
  m.reserve(values_.size());
  for (std::size_t i = 0; i < keys_->size() && i < values_.size(); ++i) m.append((*keys_)[i], values_[i]);
  return m;
}

}  // namespace velmora::platform::neo4j
