#include "platform/neo4j/transaction.h"

#include "platform/neo4j/errors.h"
#include "platform/neo4j/session_state.h"

namespace velmora::platform::neo4j {

bool Transaction::is_open() const {
  return state_ && !state_->closed && state_->in_transaction && state_->transaction_serial == serial_;
}

void Transaction::check_open() const {
  if (!is_open()) throw TransactionError("Transaction closed");
}

Result Transaction::run(std::string_view query, Map parameters) {
  check_open();
  return Result(state_->run(std::string(query), std::move(parameters), {}));
}

void Transaction::finish(bool commit) {
  check_open();
  SessionState& s = *state_;
  s.settle();
  if (!s.in_transaction) throw TransactionError("Transaction closed");  // a late failure ended it
  try {
    s.conn->send(commit ? bolt::commit() : bolt::rollback());
    s.conn->flush();
  } catch (const ServiceUnavailable&) {
    s.drop_if_broken();
    throw;
  }
  s.expect_success();
  s.in_transaction = false;
  s.release_if_idle();
}

void Transaction::commit() { finish(true); }
void Transaction::rollback() { finish(false); }

Transaction::~Transaction() {
  if (!is_open()) return;
  try {
    finish(false);
  } catch (...) {
    // Leaving the scope must not throw; a connection that failed here is already dropped.
  }
}

}  // namespace velmora::platform::neo4j
