// A session on the default database: queries one after another, each an auto-commit
// transaction unless run inside an explicit one. It takes a connection from the driver's pool
// when first used and gives it back when idle. Not for use from several threads at once.
#pragma once

#include <memory>
#include <string_view>

#include "platform/neo4j/result.h"
#include "platform/neo4j/transaction.h"
#include "platform/neo4j/types.h"

namespace velmora::platform::neo4j {

struct SessionState;

class Session {
 public:
  explicit Session(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept;
  ~Session();

  Result run(std::string_view query, Map parameters = {});
  Transaction begin_transaction();
  // Rolls back an open transaction, reads any unread result into memory and returns the
  // connection. Never throws.
  void close();

 private:
  std::shared_ptr<SessionState> state_;
};

}  // namespace velmora::platform::neo4j
