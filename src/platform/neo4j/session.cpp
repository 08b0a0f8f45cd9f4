#include "platform/neo4j/session.h"

#include "platform/neo4j/errors.h"
#include "platform/neo4j/session_state.h"

namespace velmora::platform::neo4j {

namespace {

Map database_extra(const SessionState& s) {
  Map extra;
  if (!s.database.empty()) extra.append("db", s.database);
  // Clusters send reads to followers only when told a transaction reads.
  if (s.mode == AccessMode::kRead) extra.append("mode", "r");
  return extra;
}

}  // namespace

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Session::~Session() { close(); }

Result Session::run(std::string_view query, Map parameters) {
  if (!state_) throw TransactionError("The session has been closed");
  if (state_->in_transaction)
    throw TransactionError("Explicitly opened transactions must be used for queries while they are open");
  return Result(state_->run(std::string(query), std::move(parameters), database_extra(*state_)));
}

Transaction Session::begin_transaction() {
  if (!state_) throw TransactionError("The session has been closed");
  SessionState& s = *state_;
  if (s.in_transaction) throw TransactionError("A transaction is already open in this session");
  s.settle();
  Connection& c = s.connection();
  try {
    c.send(bolt::begin(database_extra(s)));
    c.flush();
  } catch (const ServiceUnavailable&) {
    s.drop_if_broken();
    throw;
  }
  s.expect_success();
  s.in_transaction = true;
  return Transaction(state_, ++s.transaction_serial);
}

void Session::close() {
  if (!state_ || state_->closed) return;
  SessionState& s = *state_;
  try {
    if (s.in_transaction) {
      s.settle();
      if (s.in_transaction && s.conn) {
        s.conn->send(bolt::rollback());
        s.conn->flush();
        s.expect_success();
      }
    }
    s.settle();
  } catch (...) {
    // Closing must not throw: whatever failed has already marked the connection.
  }
  s.in_transaction = false;
  s.open.reset();
  if (s.conn) {
    s.drop_if_broken();
    s.release_if_idle();
  }
  s.closed = true;
}

}  // namespace velmora::platform::neo4j
