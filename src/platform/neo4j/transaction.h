// An explicit transaction: its queries commit together or not at all. Left open, it is rolled
// back when it goes out of scope.
#pragma once

#include <memory>
#include <string_view>

#include "platform/neo4j/result.h"
#include "platform/neo4j/types.h"

namespace velmora::platform::neo4j {

struct SessionState;

class Transaction {
 public:
  Transaction(std::shared_ptr<SessionState> state, std::uint64_t serial) : state_(std::move(state)), serial_(serial) {}
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result run(std::string_view query, Map parameters = {});
  void commit();
  void rollback();
  // False once committed, rolled back, or ended by a failure.
  bool is_open() const;

 private:
  void check_open() const;
  void finish(bool commit);
  std::shared_ptr<SessionState> state_;
  std::uint64_t serial_;
};

}  // namespace velmora::platform::neo4j
