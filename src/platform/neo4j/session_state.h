// The shared insides of sessions, transactions and results (not part of the driver's API).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/neo4j/connection.h"
#include "platform/neo4j/record.h"
#include "platform/neo4j/types.h"

namespace velmora::platform::neo4j {

// Where sessions get their connections: one server, or the members of a cluster.
class ConnectionSource {
 public:
  virtual ~ConnectionSource() = default;
  // A logged-in connection to a server that serves mode for the database (empty: the default).
  virtual std::unique_ptr<Connection> acquire(const std::string& database, AccessMode mode) = 0;
  virtual void release(std::unique_ptr<Connection> c) = 0;
  // The connection to address broke: that server is not used again until it is routed to anew.
  virtual void forget(const Address&) {}
  // The server at address refused a write because it no longer takes them.
  virtual void forget_writer(const Address&, const std::string& /*database*/) {}
  virtual void close() = 0;
  // The address the driver was created with.
  virtual const Address& address() const = 0;
};

// The connections to one server: idle ones are kept for reuse; a broken one is never put back.
class Pool : public ConnectionSource {
 public:
  Pool(Address address, AuthToken auth, ConnectionSettings settings, std::size_t max_idle)
      : address_(std::move(address)), auth_(std::move(auth)), settings_(std::move(settings)), max_idle_(max_idle) {}
  std::unique_ptr<Connection> acquire();
  std::unique_ptr<Connection> acquire(const std::string&, AccessMode) override { return acquire(); }
  void release(std::unique_ptr<Connection> c) override;
  void close() override;
  const Address& address() const override { return address_; }

 private:
  Address address_;
  AuthToken auth_;
  ConnectionSettings settings_;
  std::size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
  bool closed_ = false;
};

struct SessionState;

// The records of one query as they arrive, fetched batch by batch.
struct ResultStream {
  SessionState* session = nullptr;  // null once the server has sent the last record
  std::string query;
  std::shared_ptr<const std::vector<std::string>> keys;
  std::deque<Record> records;
  Map metadata;

  bool done() const { return session == nullptr; }
  // Reads one more batch; false when there was nothing more to read.
  bool fetch_more();
  void buffer_all();
  // Drops unread records; the server skips the rest.
  void discard_rest();

 private:
  void request(const bolt::Message& m);
  void read_batch();
};

struct SessionState {
  std::shared_ptr<ConnectionSource> pool;
  std::string database;
  AccessMode mode = AccessMode::kWrite;
  std::int64_t fetch_size = 1000;
  std::unique_ptr<Connection> conn;
  std::shared_ptr<ResultStream> open;
  bool closed = false;
  bool in_transaction = false;
  std::uint64_t transaction_serial = 0;

  Connection& connection();
  // Finishes the result still streaming, so the connection is free for the next request.
  void settle();
  // Hands the connection back when no transaction needs it.
  void release_if_idle();
  // Sends RUN and the first PULL; throws the server's error.
  std::shared_ptr<ResultStream> run(std::string query, Map parameters, Map extra);
  // Reads the summary of one request; on FAILURE recovers the connection and throws.
  Map expect_success();
  // A broken connection is dropped (its server forgotten) and a transaction on it is over.
  void drop_if_broken();
  // Reads the server's FAILURE of the current request, recovers the connection and throws it.
  [[noreturn]] void fail_with(const bolt::Message& m);
};

}  // namespace velmora::platform::neo4j
