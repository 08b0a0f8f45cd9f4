// The durable copy of the graph in SQLite (WAL). The whole graph is read on open; each commit
// writes the records a transaction touched in one SQLite transaction. Values are always bound.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graphd/common/bytes.h"
#include "graphd/storage/graph.h"
#include "graphd/storage/transaction_state.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::graphd::storage {

// The texts of the rows a statement writes, appended one after another: the buffer keeps the
// size it once grew to, so that an append is one bounds check and a copy, with no fill and no
// capacity check per character.
class TextBuffer {
 public:
  void clear() { used_ = 0; }
  size_t size() const { return used_; }
  std::string_view view(size_t at, size_t n) const { return {buf_.data() + at, n}; }
  std::string_view view() const { return {buf_.data(), used_}; }
  // Inlined where the texts are built: a call through the library's symbol table for every
  // piece cost as much as the copying.
  [[gnu::always_inline]] void append(const char* p, size_t n) {
    if (buf_.size() - used_ < n) grow(n);
    char* to = buf_.data() + used_;
    // Most pieces (a key, a number, a short string) are a few bytes: copied in place, with two
    // loads and stores that overlap in the middle, instead of through a call to memcpy.
    if (n >= 8 && n <= 16) {
      copy_ends<uint64_t>(to, p, n);
    } else if (n >= 4 && n < 8) {
      copy_ends<uint32_t>(to, p, n);
    } else if (n >= 2 && n < 4) {
      copy_ends<uint16_t>(to, p, n);
    } else if (n == 1) {
      *to = *p;
    } else {
      std::memcpy(to, p, n);
    }
    used_ += n;
  }
  [[gnu::always_inline]] void append(std::string_view s) { append(s.data(), s.size()); }
  [[gnu::always_inline]] TextBuffer& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
  [[gnu::always_inline]] TextBuffer& operator+=(char c) {
    if (buf_.size() == used_) grow(1);
    buf_[used_++] = c;
    return *this;
  }

 private:
  // The first and the last sizeof(Word) bytes of n, which is at least that and at most twice it.
  template <typename Word>
  [[gnu::always_inline]] static void copy_ends(char* to, const char* from, size_t n) {
    const Word head = bytes::load<Word>(from), tail = bytes::load<Word>(from + n - sizeof(Word));
    bytes::store(to, head);
    bytes::store(to + n - sizeof(Word), tail);
  }
  void grow(size_t n) { buf_.resize(std::max(2 * buf_.size(), used_ + n + 4096)); }
  std::string buf_;
  size_t used_ = 0;
};

// The stored text of each property key (quoted, with its colon): names never change once
// interned, and a commit's records mostly share their keys.
class RecordTexts {
 public:
  void of(const Graph& g);  // forgets them when the graph is another
  // Property lists as text, keeping integers, floats, temporals and lists apart. Throws
  // CypherError for a string that is not valid UTF-8.
  void encode(TextBuffer& out, const Graph& g, const PropertyList& props);

 private:
  // Inline for a key written before, as nearly all are.
  const std::string& key(const Graph& g, uint32_t id) {
    return id < keys_.size() && !keys_[id].empty() ? keys_[id] : first_key(g, id);
  }
  const std::string& first_key(const Graph& g, uint32_t id);
  const Graph* graph_ = nullptr;
  std::vector<std::string> keys_;  // by key id; empty until first written
};

class SqliteStore {
 public:
  // Throws CypherError (Neo.DatabaseError...) when the file cannot be opened or is not ours.
  static std::unique_ptr<SqliteStore> open(const std::filesystem::path& file, bool fsync_each_commit);
  ~SqliteStore();
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Fills an empty graph; returns the store's identity (part of element ids).
  std::string load(Graph& g);
  // Writes the current state of every record the transaction touched. Throws on failure,
  // leaving the file as it was.
  void commit(const Graph& g, const TransactionState& changes);

 private:
  SqliteStore() = default;
  void exec(const char* sql);
  // Throws when the file holds a schema object the engine does not make.
  void refuse_foreign_schema(const std::filesystem::path& file);
  sqlite3_stmt* prepare(const char* sql);
  // Runs and resets a write; throws when it fails.
  void step(sqlite3_stmt* st);
  // Writes 2^rank nodes with one statement; those up to `end` come next.
  void put_nodes(const Graph& g, const NodeRecord* const* nodes, size_t rank, const NodeRecord* const* end);

  // Nodes are written up to 2^kPutRanks to a statement (the rest in fewer, by powers of two): a
  // row then costs SQLite about a quarter less than through a statement of its own, which went
  // into running and resetting it.
  static constexpr size_t kPutRanks = 5;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_nodes_[kPutRanks + 1] = {};  // by rank: 2^rank rows each
  sqlite3_stmt* del_node_ = nullptr;
  sqlite3_stmt* put_rel_ = nullptr;
  sqlite3_stmt* del_rel_ = nullptr;
  sqlite3_stmt* put_meta_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  int64_t saved_next_node_ = -1, saved_next_rel_ = -1;  // as last written to meta
  // The texts of the rows one statement writes, bound where they lie (reused from commit to commit).
  TextBuffer text_;
  std::vector<std::pair<size_t, size_t>> spans_;  // offset and length in text_: labels, props, ...
  std::vector<const NodeRecord*> pending_;        // the nodes a commit writes, ascending

  RecordTexts texts_;
};

// One object of an SQLite file's schema as sqlite_master lists it: a table, index, trigger or
// view, with the table it belongs to and the statement that made it (empty for the indexes
// SQLite makes itself for a primary key).
struct SchemaObject {
  std::string type, name, table, sql;
  auto operator<=>(const SchemaObject&) const = default;
  std::string describe() const { return type + " " + name; }
};

// The statements that make a store's tables, as SqliteStore::open runs them on a new file.
const std::vector<std::string>& store_schema_statements();
// The objects those statements make, found by running them on an empty database in memory
// together with `extra` (a file that holds a store and more, such as a dump). Sorted.
std::vector<SchemaObject> schema_made_by(const std::vector<std::string>& extra = {});
// The objects of an open SQLite file, sorted. Throws CypherError when the schema cannot be read.
std::vector<SchemaObject> schema_objects(sqlite3* db);

}  // namespace velmora::graphd::storage
