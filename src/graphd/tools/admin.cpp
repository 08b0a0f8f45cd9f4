#include "graphd/tools/admin.h"

#include "graphd/database.h"
#include "graphd/storage/sqlite_store.h"
#include "graphd/storage/stored_values.h"
#include "graphd/tools/data_layout.h"
#include "platform/digest.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::graphd::tools {

namespace fs = std::filesystem;

namespace {

bool server_running(const fs::path& data_dir) {
  std::ifstream in(data_dir / kPidFile);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

constexpr const char* kChecksumTable = "dump_checksum";
// How a load names content that passes as a dump but holds what no store does.
constexpr const char* kDamaged = "the store dump is damaged: ";

// What a dump holds beside a store: the checksum of its content.
const std::vector<std::string>& dump_extra_schema() {
  static const std::vector<std::string> extra = {std::string("CREATE TABLE ") + kChecksumTable +
                                                 "(sha256 TEXT NOT NULL)"};
  return extra;
}

// The store's tables, in the order their rows are summed.
const std::vector<std::string>& store_tables() {
  static const std::vector<std::string> tables = [] {
    std::vector<std::string> out;
    for (const auto& o : storage::schema_made_by())
      if (o.type == "table") out.push_back(o.name);
    return out;
  }();
  return tables;
}

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    ok_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) == SQLITE_OK;
  }
  ~Statement() { sqlite3_finalize(st_); }
  bool ok() const { return ok_; }
  bool row() { return ok_ && sqlite3_step(st_) == SQLITE_ROW; }
  sqlite3_stmt* get() const { return st_; }
  std::string text(int i) const {
    const unsigned char* t = sqlite3_column_text(st_, i);
    return t ? reinterpret_cast<const char*>(t) : "";
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  bool ok_ = false;
};

// A dump holds exactly the objects the engine makes in a store, and its checksum table when it
// has one: a trigger, view, index or table of any other kind would come along into the store
// and run there. Gives what is wrong, empty when nothing is; sets `checksummed`.
std::string schema_error(sqlite3* db, bool& checksummed) {
  const std::vector<storage::SchemaObject> store = storage::schema_made_by();
  const std::vector<storage::SchemaObject> dump = storage::schema_made_by(dump_extra_schema());
  const std::vector<storage::SchemaObject> found = storage::schema_objects(db);
  auto named = [](const std::vector<storage::SchemaObject>& in, const storage::SchemaObject& o) {
    return std::any_of(in.begin(), in.end(), [&](const auto& x) { return x.type == o.type && x.name == o.name; });
  };
  for (const auto& o : found) {
    if (std::binary_search(dump.begin(), dump.end(), o)) continue;
    if (named(dump, o)) return "its " + o.describe() + " is not the one a velmora-graphd store has";
    return "it holds " + o.describe() + ", which a velmora-graphd store does not have";
  }
  for (const auto& o : store)
    if (!std::binary_search(found.begin(), found.end(), o)) return "its " + o.describe() + " is missing";
  checksummed = found.size() > store.size();
  return "";
}

// SHA-256 of every row of the store's tables, in key order, each value with its type and length.
std::string content_checksum(sqlite3* db) {
  platform::digest::Sha256 sum;
  for (const std::string& table : store_tables()) {
    sum.update(table);
    Statement st(db, "SELECT * FROM " + table + " ORDER BY 1");
    while (st.row()) {
      int n = sqlite3_column_count(st.get());
      for (int i = 0; i < n; ++i) {
        int type = sqlite3_column_type(st.get(), i);
        const void* data = type == SQLITE_BLOB ? sqlite3_column_blob(st.get(), i) : sqlite3_column_text(st.get(), i);
        int64_t len = data ? sqlite3_column_bytes(st.get(), i) : 0;
        char head[9];
        head[0] = static_cast<char>(type);
        for (int k = 0; k < 8; ++k) head[k + 1] = static_cast<char>((len >> (8 * k)) & 0xff);
        sum.update(std::string_view(head, sizeof head));
        if (len > 0) sum.update(std::string_view(static_cast<const char*>(data), static_cast<size_t>(len)));
      }
    }
  }
  return sum.hex_digest();
}

// The engine keeps a slot for every id up to the highest a store holds or has handed out, and
// reads the whole store on open. A store stays inside this bound unless over a million ids, and
// more than three quarters of all it handed out, were those of records since deleted; beyond it
// the loaded store would make every start of the server hold slots for ids that no record has.
int64_t id_limit(int64_t rows) { return 4 * rows + (int64_t{1} << 20); }

struct IdSpace {
  const char* table;
  const char* counter;  // the meta key of the next id to hand out
  const char* record;
};
constexpr IdSpace kNodeIds{"nodes", "next_node_id", "node"};
constexpr IdSpace kRelIds{"relationships", "next_rel_id", "relationship"};

// Whether the ids of a table's rows, or the counter the meta table keeps for it, reach beyond
// the bound of the rows it holds.
bool sparse(sqlite3* db, const IdSpace& space) {
  Statement rows(db, std::string("SELECT count(*), coalesce(max(id) + 1, 0) FROM ") + space.table);
  Statement meta(db, std::string("SELECT CAST(value AS INTEGER) FROM meta WHERE key = '") + space.counter + "'");
  if (!rows.row()) return false;
  const int64_t count = sqlite3_column_int64(rows.get(), 0);
  int64_t used = sqlite3_column_int64(rows.get(), 1);
  if (meta.row()) used = std::max<int64_t>(used, sqlite3_column_int64(meta.get(), 0));
  return used > id_limit(count);
}

// A relationship whose end is no node, named as the engine names it when it reads the store.
std::string dangling_error(sqlite3* db) {
  Statement st(db,
               "SELECT id, CASE WHEN start_id IN (SELECT id FROM nodes) THEN end_id ELSE start_id END FROM "
               "relationships WHERE start_id NOT IN (SELECT id FROM nodes) OR end_id NOT IN (SELECT id FROM "
               "nodes) ORDER BY id LIMIT 1");
  if (!st.row()) return "";
  return std::string(kDamaged) + "relationship " + st.text(0) + " ends at node " + st.text(1) + ", which is not there";
}

// Gives the records of a sparse id space the ids 0, 1, ... in the order they had, relationships
// following their nodes, and hands out ids from there on: what the store holds and how it is
// linked stay as they were, and the engine's slots are sized by its rows. Ids move through
// negative ones, so that no two rows hold one id on the way.
std::string renumber(sqlite3* db, const IdSpace& space) {
  const std::string t = space.table;
  std::string sql =
      "CREATE TEMP TABLE renumbered(old INTEGER PRIMARY KEY, new INTEGER NOT NULL); "
      "INSERT INTO renumbered SELECT id, row_number() OVER (ORDER BY id) - 1 FROM " +
      t + "; ";
  if (&space == &kNodeIds)
    for (const char* end : {"start_id", "end_id"})
      sql +=
          std::string("UPDATE relationships SET ") + end + " = (SELECT new FROM renumbered WHERE old = " + end + "); ";
  sql += "UPDATE " + t + " SET id = -1 - (SELECT new FROM renumbered WHERE old = " + t + ".id); UPDATE " + t +
         " SET id = -1 - id; INSERT OR REPLACE INTO meta VALUES('" + space.counter + "', (SELECT count(*) FROM " + t +
         ")); DROP TABLE renumbered;";
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return "";
  std::string e = std::string("cannot renumber the ") + space.record + " ids: " + (msg ? msg : "");
  sqlite3_free(msg);
  return e;
}

// A dump must be a sound database of exactly a store's schema, and its content what was
// dumped. One without a checksum (from before checksums, or with its table dropped) cannot show
// that, and is loaded only when the caller says it may be unverified.
std::string dump_error(sqlite3* src, bool allow_unverified) {
  {
    Statement st(src, "PRAGMA quick_check");
    if (!st.row() || st.text(0) != "ok") return "not a valid database dump";
  }
  bool checksummed = false;
  try {
    if (std::string e = schema_error(src, checksummed); !e.empty()) return "not a velmora-graphd database dump: " + e;
  } catch (const std::exception& e) {
    return std::string("not a valid database dump: ") + e.what();
  }
  if (!checksummed) {
    if (allow_unverified) return "";
    return "the dump carries no checksum, so its content cannot be verified; load it with --allow-unverified only "
           "if you trust where it came from";
  }
  Statement st(src, std::string("SELECT sha256 FROM ") + kChecksumTable);
  if (!st.row() || st.text(0) != content_checksum(src)) return "the dump's content does not match its checksum";
  return "";
}

// What is checked of a dump before the engine reads it, and its ids made ones the engine holds
// in the room of its rows.
std::string load_error(sqlite3* src, bool allow_unverified) {
  if (std::string e = dump_error(src, allow_unverified); !e.empty()) return e;
  if (sparse(src, kNodeIds)) {
    if (std::string e = dangling_error(src); !e.empty()) return e;
    if (std::string e = renumber(src, kNodeIds); !e.empty()) return e;
  }
  if (sparse(src, kRelIds)) return renumber(src, kRelIds);
  return "";
}

// A file from outside is read with SQLite's defences up: its schema may not call functions
// with side effects, nor be changed behind SQLite's back.
void harden(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
}

// Copies a whole SQLite database (WAL included) into dest with SQLite's online backup.
// Returns an error text, empty on success.
// check_source: the source is a dump from outside, checked before the copy becomes a store.
std::string copy_database(const fs::path& source, const fs::path& dest, bool check_source, bool allow_unverified) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  std::string error;
  if (sqlite3_open_v2(source.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(src);
  }
  if (error.empty()) {
    if (sqlite3_open(dest.c_str(), &dst) != SQLITE_OK) {
      error = sqlite3_errmsg(dst);
    } else {
      sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
      if (!b) {
        error = sqlite3_errmsg(dst);
      } else {
        const int rc = sqlite3_backup_step(b, -1);
        sqlite3_backup_finish(b);
        if (rc != SQLITE_DONE) error = sqlite3_errmsg(dst);
      }
      // The copy is a single file: no WAL beside it.
      if (error.empty()) sqlite3_exec(dst, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
      // A dump is checked in the copy, which nothing else writes: what is checked is what loads.
      if (error.empty() && check_source) {
        harden(dst);
        error = load_error(dst, allow_unverified);
      }
      // A dump carries the checksum of its content; a store does not.
      std::string sql = check_source ? std::string("DROP TABLE IF EXISTS ") + kChecksumTable
                                     : dump_extra_schema()[0] + "; INSERT INTO " + kChecksumTable + " VALUES('" +
                                           content_checksum(dst) + "')";
      if (error.empty() && sqlite3_exec(dst, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        error = sqlite3_errmsg(dst);
    }
  }
  if (src) sqlite3_close(src);
  if (dst) sqlite3_close(dst);
  return error;
}

// The engine reads the whole store on open: a store it cannot read fails here, not in the server.
std::string open_error(const fs::path& store) {
  try {
    Database::open(store);
    return "";
  } catch (const storage::DamagedStore& e) {
    return std::string(kDamaged) + e.detail();
  } catch (const std::exception& e) {
    return std::string("the dump does not open as a graph: ") + e.what();
  }
}

// A load's copy of the dump and SQLite's files beside it.
void remove_load_files(const fs::path& tmp) {
  std::error_code ec;
  for (const char* part : {"", "-wal", "-shm", "-journal"}) fs::remove(tmp.string() + part, ec);
}

}  // namespace

int dump_database(const fs::path& data_dir, const fs::path& to, std::ostream& err) {
  const fs::path store = data_dir / kStoreFile;
  if (!fs::exists(store)) {
    err << "Database not found in " << data_dir.string() << '\n';
    return 1;
  }
  if (server_running(data_dir)) {
    err << "The database is in use. Stop the server of " << data_dir.string() << " and try again.\n";
    return 1;
  }
  std::error_code ec;
  if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
  const fs::path tmp = to.string() + ".tmp";
  fs::remove(tmp, ec);
  if (std::string e = copy_database(store, tmp, false, false); !e.empty()) {
    fs::remove(tmp, ec);
    err << "Dump failed: " << e << '\n';
    return 1;
  }
  fs::rename(tmp, to, ec);
  if (ec) {
    fs::remove(tmp, ec);
    err << "Dump failed: cannot write " << to.string() << '\n';
    return 1;
  }
  return 0;
}

int load_database(const fs::path& data_dir, const fs::path& from, const LoadOptions& options, std::ostream& err) {
  if (!fs::exists(from)) {
    err << "Dump file not found: " << from.string() << '\n';
    return 1;
  }
  if (server_running(data_dir)) {
    err << "The database is in use. Stop the server of " << data_dir.string() << " and try again.\n";
    return 1;
  }
  const fs::path store = data_dir / kStoreFile;
  if (fs::exists(store) && !options.overwrite) {
    err << "Database already exists in " << data_dir.string() << "; use --overwrite-destination to replace it\n";
    return 1;
  }
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const fs::path tmp = store.string() + ".load";
  remove_load_files(tmp);  // left by a load that was killed
  std::string e = copy_database(from, tmp, true, options.allow_unverified);
  if (e.empty()) e = open_error(tmp);
  if (!e.empty()) {
    remove_load_files(tmp);
    err << "Load failed: " << e << '\n';
    return 1;
  }
  for (const char* part : {"-wal", "-shm"}) fs::remove(tmp.string() + part, ec);
  // The old store's journal files belong to the old contents.
  fs::remove(store.string() + "-wal", ec);
  fs::remove(store.string() + "-shm", ec);
  fs::rename(tmp, store, ec);
  if (ec) {
    remove_load_files(tmp);
    err << "Load failed: " << ec.message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace velmora::graphd::tools
