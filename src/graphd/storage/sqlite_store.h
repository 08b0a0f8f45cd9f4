// The durable copy of the graph in SQLite (WAL). The whole graph is read on open; each commit
// writes the records a transaction touched in one SQLite transaction. Values are always bound.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "graphd/storage/graph.h"
#include "graphd/storage/transaction_state.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::graphd::storage {

// The stored text of each property key (quoted, with its colon) and of the last label list:
// names never change once interned, and a commit's records mostly share their keys and labels.
class RecordTexts {
 public:
  void of(const Graph& g);  // forgets them when the graph is another
  // Property lists as text, keeping integers, floats, temporals and lists apart. Throws
  // CypherError for a string that is not valid UTF-8.
  void encode(std::string& out, const Graph& g, const PropertyList& props);
  const std::string& label_list(const Graph& g, const std::vector<uint32_t>& ids);

 private:
  const std::string& key(const Graph& g, uint32_t id);
  const Graph* graph_ = nullptr;
  std::vector<std::string> keys_;  // by key id; empty until first written
  std::string labels_;
  std::vector<uint32_t> last_labels_;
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
  sqlite3_stmt* prepare(const char* sql);
  // Runs and resets a write; throws when it fails.
  void step(sqlite3_stmt* st);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_node_ = nullptr;
  sqlite3_stmt* del_node_ = nullptr;
  sqlite3_stmt* put_rel_ = nullptr;
  sqlite3_stmt* del_rel_ = nullptr;
  sqlite3_stmt* put_meta_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  int64_t saved_next_node_ = -1, saved_next_rel_ = -1;  // as last written to meta
  std::string props_text_;  // reused from record to record

  RecordTexts texts_;
};

// Property lists <-> text (see RecordTexts::encode).
void encode_properties(std::string& out, const Graph& g, const PropertyList& props);
std::string encode_properties(const Graph& g, const PropertyList& props);
PropertyList decode_properties(Graph& g, const std::string& text);

}  // namespace velmora::graphd::storage
