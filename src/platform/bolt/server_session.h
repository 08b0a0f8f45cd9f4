// The server's side of one Bolt connection: handshake, login, and the request state machine
// (ready, streaming, in a transaction, failed). What a query means is left to a QueryBackend,
// so this file knows nothing of Cypher or storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bolt/byte_stream.h"
#include "platform/bolt/chunking.h"
#include "platform/bolt/handshake.h"
#include "platform/bolt/message.h"
#include "platform/error.h"

namespace velmora::platform::bolt {

// A failure to report to the client as FAILURE with a Neo4j status code.
class ServerFailure : public platform::Error {
 public:
  ServerFailure(std::string code, const std::string& message)
      : platform::Error(platform::ErrorKind::database, message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// The rows of one statement as the client pulls them.
class QueryCursor {
 public:
  virtual ~QueryCursor() = default;
  virtual const std::vector<std::string>& keys() const = 0;
  // The next row into row; false when there is none.
  virtual bool next(List& row) = 0;
  // Called once when the client has all rows or discarded the rest: the summary metadata
  // (such as "stats" and "type"). An auto-commit statement commits here; may throw
  // ServerFailure.
  virtual Map finish() = 0;
};

// One connection's view of the database. Methods may throw ServerFailure.
class QueryBackend {
 public:
  virtual ~QueryBackend() = default;
  virtual bool authenticate(const Map& auth_token) = 0;
  // The parameters are the backend's: it may let them go once it has read them.
  virtual std::unique_ptr<QueryCursor> run(const std::string& query, Map parameters, bool auto_commit) = 0;
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  // Ends whatever is open (a transaction is rolled back); never throws.
  virtual void reset() noexcept = 0;
};

struct ServerSettings {
  std::string agent = "Neo4j/5.26.0";
  std::string connection_id;
  std::vector<VersionRange> versions{supported_ranges().begin(), supported_ranges().end()};
  std::size_t max_message_bytes = 0;  // 0: no limit
  // The most memory the values of one message may take once read (a RUN's parameters): a
  // message past it is answered with Neo4j's memory-limit failure before it is read whole, and
  // the connection goes on (0: no limit).
  std::size_t max_decoded_bytes = 0;
  // Until the client has logged in: the largest message it may send, and how long it has to
  // log in from connecting before the connection is closed (0: no limit).
  std::size_t max_unauthenticated_message_bytes = 0;
  std::chrono::milliseconds authentication_timeout{0};
  // An explicit transaction open longer than this is rolled back (0: never). It is ended while
  // the server waits for the client; a statement already running is not interrupted.
  std::chrono::milliseconds transaction_timeout{0};
  // Set when the connection cannot be served: HELLO is answered with this failure.
  std::optional<ServerFailure> refusal;
  // ROUTE is answered as a single server answers it: this server routes, reads and writes, at
  // the address the client says it used (the routing context's "address"), else at this one.
  std::string advertised_address;
  std::chrono::seconds routing_ttl{300};
  // Set: the table ROUTE answers (the "rt" map) for a routing context and a database name
  // (empty: the default), instead of the single-server one.
  std::function<Map(const Map& routing_context, const std::string& database)> routing_table;
};

class ServerSession {
 public:
  ServerSession(ByteStream& stream, QueryBackend& backend, ServerSettings settings);

  // Runs the connection until GOODBYE, the end of the stream, a refused login or a broken
  // pipe. Returns normally in each case; never throws.
  void serve() noexcept;
  // The version agreed in the handshake (valid once serve has started).
  Version version() const { return version_; }

 private:
  enum class State { kAuthentication, kReady, kStreaming, kTxReady, kTxStreaming, kFailed, kDefunct };

  bool handshake(MessageReader& reader);
  // The limits of the current state: what the client may send and until when it may wait.
  void apply_limits(MessageReader& reader) const;
  void handle(Message& m);
  void hello(const Message& m);
  void logon(const Map& auth);
  // Asks the backend; on a refusal answers the client and ends the connection.
  bool authenticate(const Map& token);
  void expire_transaction();
  void run(Message& m);
  void stream(const Message& m, bool discard);
  void route(const Message& m);
  void begin();
  void finish_transaction(bool commit);
  void reset();
  void fail(const std::string& code, const std::string& message);
  void invalid(const Message& m);
  void reply(const Message& m);
  void flush();

  struct OpenStatement {
    std::int64_t qid;
    std::unique_ptr<QueryCursor> cursor;
    std::optional<List> ahead;  // read to learn that more rows exist, not yet sent
  };
  bool next_row(OpenStatement& st, List& row);

  ByteStream& stream_;
  QueryBackend& backend_;
  ServerSettings settings_;
  Version version_;
  PackOptions options_;
  State state_ = State::kAuthentication;
  bool hello_done_ = false;
  bool authenticated_ = false;
  std::optional<ByteStream::Deadline> login_deadline_, tx_deadline_;
  bool tx_expired_ = false;  // rolled back on its time-out; the client has not heard yet
  std::vector<OpenStatement> open_;
  std::int64_t next_qid_ = 0;
  std::string out_;
};

}  // namespace velmora::platform::bolt
