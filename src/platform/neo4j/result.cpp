#include "platform/neo4j/result.h"

#include "platform/neo4j/session_state.h"

namespace velmora::platform::neo4j {

const std::vector<std::string>& Result::keys() const { return *stream_->keys; }

std::optional<Record> Result::next() {
  while (stream_->records.empty()) {
    if (!stream_->fetch_more()) return std::nullopt;
  }
  Record r = std::move(stream_->records.front());
  stream_->records.pop_front();
  return r;
}

std::optional<Record> Result::single() {
  std::optional<Record> first = next();
  stream_->discard_rest();
  return first;
}

std::vector<Record> Result::list() {
  std::vector<Record> out;
  while (std::optional<Record> r = next()) out.push_back(std::move(*r));
  return out;
}

ResultSummary Result::consume() {
  stream_->discard_rest();
  return ResultSummary::from_metadata(stream_->query, stream_->metadata);
}

}  // namespace velmora::platform::neo4j
