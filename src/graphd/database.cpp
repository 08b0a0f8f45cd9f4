#include "graphd/database.h"

#include <malloc.h>

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "graphd/binder/binder.h"
#include "graphd/common/temporal.h"
#include "graphd/executor/cancellation.h"
#include "graphd/executor/executor.h"
#include "graphd/executor/pattern_matcher.h"
#include "graphd/parser/parser.h"
#include "graphd/parser/statement_cache.h"
#include "graphd/storage/graph.h"
#include "graphd/storage/sqlite_store.h"
#include "graphd/storage/transaction_state.h"

namespace velmora::graphd {

using StatementPtr = StatementCache::StatementPtr;

// Distinct statement texts kept parsed and bound: the handful an application runs over and
// over fit many times, while memory stays bounded however many one-off texts come by.
constexpr size_t kStatementCacheSize = 1000;

// Entries of the undo log and of each id list whose room one writing transaction leaves to the
// next (under 2 MB in all): a batch of a few thousand changes reuses it instead of growing
// it anew, while a larger transaction's room goes back to the allocator.
constexpr size_t kKeptChangeEntries = size_t{1} << 14;

struct Database::State {
  DatabaseOptions options;
  storage::Graph graph;
  std::unique_ptr<storage::SqliteStore> store;  // null in memory
  std::string store_id;
  // Held by the one writing transaction, from its first write to its end.
  std::timed_mutex writer;
  // The graph: shared by reading statements; held alone by a writer's statements and commit,
  // and by a reader parking an idle writer's changes.
  std::shared_timed_mutex lock;
  // The changes of the writer that are in the graph now (not parked); guarded by `lock`.
  storage::TransactionState* unparked = nullptr;
  // The room the last writer's changes left; guarded by `writer`.
  storage::TransactionState::Buffers spare_changes;
  StatementCache statements{kStatementCacheSize};
  std::atomic<bool> shutting_down{false};

  StatementPtr prepare(std::string_view text) {
    if (auto st = statements.find(text)) return st;
    auto st = parse_statement(text);
    bind_statement(*st, text);
    StatementPtr shared(std::move(st));
    statements.insert(text, shared);
    return shared;
  }
};

namespace {

const char* query_type(ast::QueryType t) {
  switch (t) {
    case ast::QueryType::Read: return "r";
    case ast::QueryType::Write: return "w";
    case ast::QueryType::ReadWrite: return "rw";
    case ast::QueryType::Schema: return "s";
  }
  return "r";
}

size_t parameter_bytes(const Map& params, size_t cap) {
  size_t n = 0;
  for (const auto& [name, v] : params) {
    n += 96 + name.capacity() + exec::held_value_bytes(v, cap);
    if (n > cap) break;
  }
  return n;
}

// What a statement held past this much is given back to the system once its transaction ends,
// so that an idle server does not keep the peak of its largest statement.
constexpr size_t kTrimAfterBytes = size_t{64} << 20;

}  // namespace

struct Transaction::State {
  Database::State& db;
  bool open = true;
  bool writing = false;     // holds db.writer: this is the one transaction that writes
  bool exclusive = false;   // holds db.lock alone: its changes are in the graph, none may read
  bool autocommit = false;  // commits right after its one statement: keeps the graph meanwhile
  storage::TransactionState changes;
  exec::MemoryTracker memory;
  // The statement run last, with the ids of its names, kept for as long as the transaction
  // runs it again (a batch of one statement asks the cache once); holding the statement keeps
  // the names the ids are known by where they are.
  StatementPtr named;
  std::string named_text;
  exec::NameIds names;
  exec::KeptMatchers matchers;
  exec::Scratch exec_scratch;
  // What ends its statements while they run; the deadline is counted from the transaction's start.
  exec::Cancellation::Sources stops;

  State(Database::State& d, const ClientGone* client_gone)
      : db(d), changes(d.graph), memory(d.options.transaction_memory_max) {
    stops.client_gone = client_gone;
    stops.shutting_down = &d.shutting_down;
    stops.timeout = d.options.transaction_timeout;
    if (stops.timeout.count() > 0) stops.deadline = exec::Cancellation::Clock::now() + stops.timeout;
  }

  // The machine's memory (or the server's own limit) ran out before the transaction's limit:
  // the statement fails, the server goes on.
  [[noreturn]] void out_of_memory() const {
    throw CypherError(codes::kMemoryPoolOutOfMemory,
                      "The statement ran out of memory before the transaction's limit of " +
                          exec::bytes_text(memory.limit()) +
                          " was reached. db.memory.transaction.max threshold reached");
  }

  [[noreturn]] void lock_timeout(const std::string& what) const {
    throw CypherError(codes::kLockTimeout, what + " within " + std::to_string(db.options.lock_timeout.count()) + " ms");
  }

  void take_write_lock() {
    if (writing) return;
    if (!db.writer.try_lock_for(db.options.lock_timeout)) lock_timeout("Could not acquire the write lock");
    writing = true;
    changes.adopt_buffers(std::move(db.spare_changes));
    db.spare_changes = {};
  }

  // The graph alone, with this transaction's changes in it (put back if a reader parked them).
  void hold_graph(bool wait_as_long_as_it_takes = false) {
    if (exclusive) return;
    // The lock is free most of the time (a writer's statements follow one another): asked
    // first without a deadline, which would cost a read of the clock.
    if (wait_as_long_as_it_takes)
      db.lock.lock();
    else if (!db.lock.try_lock() && !db.lock.try_lock_for(db.options.lock_timeout))
      lock_timeout("Could not lock the graph");
    exclusive = true;
    changes.unpark();
    db.unparked = &changes;
  }

  void let_go_graph() {
    if (!exclusive) return;
    db.lock.unlock();
    exclusive = false;
  }

  void release() {
    if (writing) {
      if (db.unparked == &changes) db.unparked = nullptr;
      let_go_graph();
      db.spare_changes = changes.release_buffers(kKeptChangeEntries);
      db.writer.unlock();
      writing = false;
    }
    open = false;
    if (memory.peak() > kTrimAfterBytes) malloc_trim(0);
  }

  void abort() {
    if (writing) {
      // Readers end their statements soon; a rollback must not be refused for waiting on them.
      if (!exclusive) {
        db.lock.lock();
        exclusive = true;
      }
      if (!changes.parked()) changes.rollback();  // parked: the graph holds none of them
      changes.clear();
    }
    release();
  }

  // A reading statement: the graph shared, and no uncommitted change in it. An idle writer's
  // changes are parked (taken out, kept for it) so that readers never wait for its end.
  void read_lock(std::shared_lock<std::shared_timed_mutex>& lock) {
    for (;;) {
      if (!lock.try_lock_for(db.options.lock_timeout)) lock_timeout("Could not read: a write statement runs");
      if (!db.unparked) return;
      lock.unlock();
      std::unique_lock<std::shared_timed_mutex> alone(db.lock, std::defer_lock);
      if (!alone.try_lock_for(db.options.lock_timeout)) lock_timeout("Could not read: a write statement runs");
      if (db.unparked) {
        db.unparked->park();
        db.unparked = nullptr;
      }
    }
  }

  Result run(std::string_view text, const Map& params) {
    if (!open) throw CypherError("Neo.ClientError.Transaction.TransactionNotFound", "The transaction has been closed.");
    // Its time and its client count from its first byte: reading and binding a long text, and
    // the literals in it, stop as its execution does.
    exec::Cancellation cancel(stops);
    WalkScope walks(cancel);
    // The statement, when it is not the one run last (which is read through `named`, with no
    // count taken of it for each run).
    StatementPtr fresh;
    try {
      cancel.check();
      if (!named || text != named_text) fresh = db.prepare(text);
    } catch (const std::bad_alloc&) {
      abort();
      out_of_memory();
    } catch (...) {
      abort();
      throw;
    }
    bool writes = (fresh ? *fresh : *named).type != ast::QueryType::Read;
    Counters counters;
    std::shared_lock<std::shared_timed_mutex> shared(db.lock, std::defer_lock);
    const auto asked = exec::Cancellation::Clock::now();
    try {
      if (writes) take_write_lock();
      if (writing)
        hold_graph();
      else
        read_lock(shared);
    } catch (...) {
      abort();
      throw;
    }
    // An autocommit statement's wait for a lock is not counted against its time-out: the wait has
    // the lock time-out of its own, and a writer that waits behind a transaction being rolled
    // back for its time-out must not time out for that wait.
    if (autocommit && stops.timeout.count() > 0) {
      stops.deadline += exec::Cancellation::Clock::now() - asked;
      cancel = exec::Cancellation(stops);
    }
    // A reading statement outside a write transaction gets changes of its own, which stay empty.
    std::optional<storage::TransactionState> scratch;
    storage::TransactionState& tx = writing ? changes : scratch.emplace(db.graph);
    size_t savepoint = tx.savepoint();
    memory.reset();
    if (fresh && named != fresh) {
      names.clear();
      matchers.clear();
      named = std::move(fresh);
      if (!autocommit) named_text = text;  // an autocommit transaction runs nothing again
    }
    const ast::Statement& st = *named;
    exec::ExecContext ctx{
        tx,     db.graph, params,   std::nullopt, counters, db.store_id, text, db.options.import_directory,
        memory, names,    matchers, exec_scratch, cancel};
    Result res;
    auto fail = [&] {
      tx.rollback_to(savepoint);
      if (shared.owns_lock()) shared.unlock();
      abort();
    };
    try {
      // A statement that starts past its transaction's end (or after the shutdown) stops at once,
      // and one that ends past it is undone: work the loops did not tick may have run long.
      cancel.check();
      // The parameters are the statement's own: held while it runs.
      if (memory.limit()) memory.allocate(parameter_bytes(params, memory.limit()));
      res = exec::execute(st, ctx);
      cancel.check();
    } catch (const CypherError&) {
      fail();
      throw;
    } catch (const std::bad_alloc&) {
      fail();
      out_of_memory();
    } catch (const std::exception& e) {
      // A fault of the engine itself: still undo the statement and report it in Neo4j's terms.
      fail();
      throw CypherError(codes::kStorageError, std::string("internal error: ") + e.what());
    }
    if (scratch && !scratch->empty()) {
      scratch->rollback();
      if (shared.owns_lock()) shared.unlock();
      abort();
      throw CypherError(codes::kStorageError, "a read-only statement tried to change the graph");
    }
    if (!autocommit) let_go_graph();
    res.summary.counters = counters;
    res.summary.query_type = std::string(query_type(st.type));  // made whole: assigning costs more
    return res;
  }

  void commit() {
    if (!open) throw CypherError("Neo.ClientError.Transaction.TransactionNotFound", "The transaction has been closed.");
    if (writing) {
      try {
        // Past its time-out a transaction is rolled back, never committed (a shutdown lets
        // commits go on, so only the clock is asked).
        exec::Cancellation(exec::Cancellation::Sources{nullptr, nullptr, stops.deadline, stops.timeout}).check();
        hold_graph(true);
        if (db.store && (!changes.dirty_nodes().empty() || !changes.dirty_rels().empty() || changes.schema_dirty()))
          db.store->commit(db.graph, changes);
      } catch (...) {
        abort();
        throw;
      }
    }
    changes.clear();
    release();
  }
};

Transaction::Transaction(std::unique_ptr<State> s) : s_(std::move(s)) {}
Transaction::~Transaction() {
  if (s_ && s_->open) s_->abort();
}
Result Transaction::run(std::string_view query, const Map& params) { return s_->run(query, params); }
void Transaction::commit() { s_->commit(); }
void Transaction::rollback() {
  if (s_->open) s_->abort();
}
bool Transaction::is_open() const { return s_->open; }

Database::Database(std::unique_ptr<State> s) : s_(std::move(s)) {}
Database::~Database() = default;

std::unique_ptr<Database> Database::open(const std::filesystem::path& sqlite_file, DatabaseOptions options) {
  auto s = std::make_unique<State>();
  s->options = std::move(options);
  s->store = storage::SqliteStore::open(sqlite_file, s->options.fsync_each_commit);
  try {
    s->store_id = s->store->load(s->graph);
  } catch (const CypherError&) {
    throw;
  } catch (const std::exception& e) {
    throw CypherError(codes::kStorageError, "the graph store " + sqlite_file.string() + " is damaged: " + e.what());
  }
  return std::unique_ptr<Database>(new Database(std::move(s)));
}

std::unique_ptr<Database> Database::open_in_memory(DatabaseOptions options) {
  auto s = std::make_unique<State>();
  s->options = std::move(options);
  s->store_id = "in-memory";
  return std::unique_ptr<Database>(new Database(std::move(s)));
}

Result Database::run(std::string_view query, const Map& params, const ClientGone* client_gone) {
  auto state = std::make_unique<Transaction::State>(*s_, client_gone);
  state->autocommit = true;
  Transaction tx(std::move(state));
  Result r = tx.run(query, params);
  tx.commit();
  return r;
}

std::unique_ptr<Transaction> Database::begin(const ClientGone* client_gone) {
  return std::unique_ptr<Transaction>(new Transaction(std::make_unique<Transaction::State>(*s_, client_gone)));
}

void Database::shut_down() { s_->shutting_down.store(true, std::memory_order_relaxed); }

}  // namespace velmora::graphd
