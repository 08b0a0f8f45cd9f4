#include "velmora/sdk/dedup/vector_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/log.h"
#include "platform/text.h"
#include "velmora/errors.h"

namespace velmora::sdk::dedup {

namespace {

auto logger() { return platform::log::logger("velmora.sdk.dedup.vector_index"); }

constexpr const char* kIndexFile = "index.sqlite3";

class SqliteError : public VelmoraError {
 public:
  explicit SqliteError(const std::string& message) : VelmoraError(message, platform::ErrorKind::database) {}
};

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw SqliteError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement; every value is bound, none is spliced into the text.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db, "cannot prepare statement");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& text(int i, const std::string& v) {
    check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& blob(int i, const void* data, std::size_t size) {
    check(sqlite3_bind_blob(stmt_, i, size ? data : "", static_cast<int>(size), SQLITE_TRANSIENT));
    return *this;
  }
  // True while a row is there.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "vector index statement failed");
  }
  std::string column_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }
  std::vector<float> column_floats(int i) const {
    const void* p = sqlite3_column_blob(stmt_, i);
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
    std::vector<float> out(bytes / sizeof(float));
    if (p && !out.empty()) std::memcpy(out.data(), p, out.size() * sizeof(float));
    return out;
  }
  long long column_int(int i) const { return sqlite3_column_int64(stmt_, i); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, "cannot bind value");
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : "unknown error";
    sqlite3_free(err);
    throw SqliteError("vector index statement failed: " + message);
  }
}

// 1 - cosine similarity; a zero vector is at distance 1 from everything.
double cosine_distance(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size())
    throw std::invalid_argument("Embedding dimension " + std::to_string(a.size()) +
                                " does not match the stored dimension " + std::to_string(b.size()));
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return 1.0;
  return 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace

std::string collection_name(const std::string& node_type) {
  if (node_type == "finding" || node_type == "findings") return "findings";
  if (node_type == "hypothesis" || node_type == "hypotheses") return "hypotheses";
  if (node_type == "challenge" || node_type == "challenges") return "challenges";
  return node_type;
}

VectorIndex::VectorIndex(std::filesystem::path workspace_path_)
    : workspace_path(std::move(workspace_path_)), chromadb_path(workspace_path / ".chromadb") {}

VectorIndex::~VectorIndex() {
  if (_client) sqlite3_close_v2(_client);
}

sqlite3* VectorIndex::_get_client() {
  if (_client) return _client;
  std::filesystem::create_directories(chromadb_path);
  sqlite3* db = nullptr;
  const std::string file = (chromadb_path / kIndexFile).string();
  const int rc =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close_v2);
  if (rc != SQLITE_OK) fail(db, "cannot open vector index " + file);
  // Several processes of one workspace may share the file.
  sqlite3_busy_timeout(db, 5000);
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db,
       "CREATE TABLE IF NOT EXISTS collections (name TEXT PRIMARY KEY, metadata TEXT NOT NULL);"
       "CREATE TABLE IF NOT EXISTS records (collection TEXT NOT NULL, id TEXT NOT NULL, embedding BLOB NOT NULL,"
       " document TEXT NOT NULL, metadata TEXT NOT NULL, PRIMARY KEY (collection, id));");
  _client = guard.release();
  logger()->debug("ChromaDB initialized at {}", chromadb_path.string());
  return _client;
}

const std::string& VectorIndex::_get_collection(const std::string& node_type) {
  const std::string name = collection_name(node_type);
  auto it = _collections.find(name);
  if (it == _collections.end()) {
    sqlite3* db = _get_client();
    Statement(db, "INSERT OR IGNORE INTO collections (name, metadata) VALUES (?1, ?2)")
        .text(1, name)
        .text(2, R"({"hnsw:space":"cosine"})")
        .step();
    it = _collections.emplace(name, true).first;
  }
  return it->first;
}

bool VectorIndex::add(const std::string& node_type, const std::string& node_id, const std::string& statement,
                      const std::vector<float>& embedding, const std::optional<std::string>& investigation_id,
                      const std::optional<Json>& metadata) {
  try {
    const std::string& collection = _get_collection(node_type);
    Json meta = metadata && metadata->is_object() && !metadata->empty() ? *metadata : Json::object();
    if (investigation_id && !investigation_id->empty()) meta["investigation_id"] = *investigation_id;
    meta["statement_preview"] = platform::text::slice(statement, 0, 200);
    // A second add of the same id replaces the record.
    Statement(_client,
              "INSERT INTO records (collection, id, embedding, document, metadata) VALUES (?1, ?2, ?3, ?4, ?5) "
              "ON CONFLICT (collection, id) DO UPDATE SET embedding = excluded.embedding, "
              "document = excluded.document, metadata = excluded.metadata")
        .text(1, collection)
        .text(2, node_id)
        .blob(3, embedding.data(), embedding.size() * sizeof(float))
        .text(4, statement)
        .text(5, meta.dump(-1, ' ', false, Json::error_handler_t::replace))
        .step();
    logger()->debug("Added {} {} to vector index", node_type, node_id);
    return true;
  } catch (const std::exception& e) {
    logger()->error("Failed to add to vector index: {}", e.what());
    return false;
  }
}

std::vector<Json> VectorIndex::query_similar(const std::string& node_type, const std::vector<float>& embedding,
                                             double threshold, int limit,
                                             const std::optional<std::string>& investigation_id) {
  try {
    const std::string& collection = _get_collection(node_type);
    const bool filtered = investigation_id && !investigation_id->empty();
    Statement stmt(_client, filtered
                                ? "SELECT id, document, metadata, embedding FROM records WHERE collection = ?1 AND "
                                  "json_extract(metadata, '$.investigation_id') = ?2 ORDER BY rowid"
                                : "SELECT id, document, metadata, embedding FROM records WHERE collection = ?1 "
                                  "ORDER BY rowid");
    stmt.text(1, collection);
    if (filtered) stmt.text(2, *investigation_id);

    struct Match {
      std::string id, document, metadata;
      double distance;
    };
    std::vector<Match> matches;
    while (stmt.step()) {
      matches.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2),
                         cosine_distance(embedding, stmt.column_floats(3))});
    }
    // The `limit` nearest, nearest first; equal distances keep the order of insertion.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.distance < b.distance; });
    if (limit < 0) limit = 0;
    if (matches.size() > static_cast<std::size_t>(limit)) matches.resize(static_cast<std::size_t>(limit));

    std::vector<Json> results;
    for (const Match& m : matches) {
      const double similarity = 1.0 - m.distance;
      // The threshold is tested on the exact value, the rounding is for the answer only.
      if (similarity < threshold) continue;
      Json record = Json::object();
      record["id"] = m.id;
      record["statement"] = m.document;
      record["similarity"] = std::round(similarity * 10000.0) / 10000.0;
      auto meta = platform::json::try_parse(m.metadata);
      record["metadata"] = meta && meta->is_object() ? *meta : Json::object();
      results.push_back(std::move(record));
    }
    std::stable_sort(results.begin(), results.end(), [](const Json& a, const Json& b) {
      return a["similarity"].get<double>() > b["similarity"].get<double>();
    });
    return results;
  } catch (const std::exception& e) {
    logger()->error("Failed to query vector index: {}", e.what());
    return {};
  }
}

bool VectorIndex::delete_(const std::string& node_type, const std::string& node_id) {
  try {
    const std::string& collection = _get_collection(node_type);
    Statement(_client, "DELETE FROM records WHERE collection = ?1 AND id = ?2")
        .text(1, collection)
        .text(2, node_id)
        .step();
    logger()->debug("Deleted {} {} from vector index", node_type, node_id);
    return true;
  } catch (const std::exception& e) {
    logger()->error("Failed to delete from vector index: {}", e.what());
    return false;
  }
}

int VectorIndex::count(const std::string& node_type) {
  try {
    const std::string& collection = _get_collection(node_type);
    Statement stmt(_client, "SELECT count(*) FROM records WHERE collection = ?1");
    stmt.text(1, collection);
    return stmt.step() ? static_cast<int>(stmt.column_int(0)) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

namespace {

// Deletes the collection and its records; throws when there is no such collection.
void delete_collection(sqlite3* db, const std::string& name) {
  exec(db, "BEGIN IMMEDIATE");
  try {
    Statement del(db, "DELETE FROM collections WHERE name = ?1");
    del.text(1, name).step();
    if (sqlite3_changes(db) == 0) throw std::runtime_error("Collection " + name + " does not exist.");
    Statement(db, "DELETE FROM records WHERE collection = ?1").text(1, name).step();
    exec(db, "COMMIT");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::string reset_collection_name(const std::string& node_type) {
  if (node_type == "finding") return "findings";
  if (node_type == "hypothesis") return "hypotheses";
  if (node_type == "challenge") return "challenges";
  return node_type;
}

}  // namespace

void VectorIndex::reset(const std::optional<std::string>& node_type) {
  sqlite3* db = _get_client();
  if (node_type && !node_type->empty()) {
    const std::string name = reset_collection_name(*node_type);
    try {
      delete_collection(db, name);
      _collections.erase(name);
      logger()->info("Reset collection: {}", name);
    } catch (const std::exception&) {
    }
    return;
  }
  for (const char* name : {"findings", "hypotheses", "challenges"}) {
    try {
      delete_collection(db, name);
    } catch (const std::exception&) {
    }
  }
  _collections.clear();
  logger()->info("Reset all collections");
}

}  // namespace velmora::sdk::dedup
