// The embedded graph engine: a Cypher database over an in-memory property graph whose durable
// copy is a SQLite file. This header is the whole of its public surface.
//
//   auto db = Database::open("graph.db");
//   auto r = db->run("MATCH (n:Finding {id: $id}) RETURN n.statement AS s", {{"id", "fnd_1"}});
//   auto tx = db->begin();
//   tx->run("CREATE (:Finding {id: 'fnd_2'})");
//   tx->commit();
//
// Every call may throw CypherError, whose code() is a Neo4j status code.
//
// Statements stop while they run when their transaction's time is up, their client has gone or
// the database shuts down; what a statement builds or holds counts against its transaction's
// memory limit.
//
// Threads: any number of statements may read at once; one transaction at a time writes, from
// its first writing statement until it commits or rolls back. Readers see the last committed
// state: they wait only while a statement or the commit of the writer runs, never for an idle
// writer, whose changes are set aside for them. Transactions must end before their Database
// is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "graphd/cypher_error.h"
#include "graphd/result.h"
#include "graphd/value.h"

namespace velmora::graphd {

struct DatabaseOptions {
  // On: a commit is on the disk when it returns (it survives power loss). Off: it is only in
  // SQLite's write-ahead log, and survives a crash of the process but maybe not of the machine.
  bool fsync_each_commit = true;
  // Where apoc.export.cypher.all may write files (relative names only). Empty: file export is off.
  std::filesystem::path import_directory;
  // How long a statement waits for the write lock (or, while a write statement runs, to read).
  std::chrono::milliseconds lock_timeout{10000};
  // What the statements of one transaction may hold at once (rows being sorted, grouped or
  // buffered, the result), in bytes; past it the statement fails with
  // Neo.TransientError.General.MemoryPoolOutOfMemoryError. 0: no limit.
  size_t transaction_memory_max = size_t{2} << 30;
  // How long a transaction may run, from begin() (or, for one statement on its own, from its
  // start): a statement still running then stops and fails with
  // Neo.ClientError.Transaction.TransactionTimedOut, rolling its transaction back. 0: no limit.
  std::chrono::milliseconds transaction_timeout{0};
};

// Raised by another thread once the client a statement runs for has gone away: the statement
// stops soon after with Neo.TransientError.Transaction.Terminated and its transaction is
// rolled back. It must outlive the statements (and transaction) given it.
using ClientGone = std::atomic<bool>;

class Database;

// An explicit transaction. A failing statement rolls the whole transaction back (as Neo4j
// does); the transaction is then closed. The destructor rolls back what was not committed.
class Transaction {
 public:
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Result run(std::string_view query, const Map& params = {});
  void commit();
  void rollback();
  bool is_open() const;

 private:
  friend class Database;
  struct State;
  explicit Transaction(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

class Database {
 public:
  // Opens (creating if needed) the SQLite file and loads the graph from it.
  static std::unique_ptr<Database> open(const std::filesystem::path& sqlite_file, DatabaseOptions options = {});
  // A database that lives only in memory (for tests).
  static std::unique_ptr<Database> open_in_memory(DatabaseOptions options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // One statement in its own transaction.
  Result run(std::string_view query, const Map& params = {}, const ClientGone* client_gone = nullptr);
  std::unique_ptr<Transaction> begin(const ClientGone* client_gone = nullptr);

  // For a shutdown: every running statement stops soon after (failing with
  // Neo.TransientError.Transaction.Terminated) and later ones fail at once. Commits go on, so
  // what was acknowledged stays; open transactions are rolled back as their owners end them.
  // Safe from any thread.
  void shut_down();

  struct State;

 private:
  explicit Database(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace velmora::graphd
