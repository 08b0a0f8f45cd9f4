#include "graphd/executor/cancellation.h"

#include <string>

#include "graphd/cypher_error.h"

namespace velmora::graphd::exec {

void Cancellation::stop() const {
  if (s_.shutting_down && s_.shutting_down->load(std::memory_order_relaxed))
    throw CypherError(codes::kTerminated, "The statement was stopped: the database is shutting down.");
  if (s_.client_gone && s_.client_gone->load(std::memory_order_relaxed))
    throw CypherError(codes::kTerminated, "The statement was stopped: its client has gone away.");
  throw CypherError(codes::kTransactionTimedOut, "The transaction has not completed within its timeout of " +
                                                     std::to_string(s_.timeout.count()) +
                                                     " ms and has been rolled back.");
}

}  // namespace velmora::graphd::exec
