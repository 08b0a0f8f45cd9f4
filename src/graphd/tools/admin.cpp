#include "graphd/tools/admin.h"

#include "graphd/database.h"
#include "graphd/tools/data_layout.h"
#include "platform/digest.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <ostream>
#include <string>

namespace velmora::graphd::tools {

namespace fs = std::filesystem;

namespace {

bool server_running(const fs::path& data_dir) {
  std::ifstream in(data_dir / kPidFile);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The tables of a store and their columns (name, type, NOT NULL, primary key), as the engine
// makes them; a dump must have exactly these.
struct TableShape {
  const char* name;
  const char* columns;
};
constexpr TableShape kStoreTables[] = {
    {"meta", "key TEXT 0 1,value TEXT 1 0,"},
    {"nodes", "id INTEGER 0 1,labels TEXT 1 0,props TEXT 1 0,"},
    {"relationships", "id INTEGER 0 1,type TEXT 1 0,start_id INTEGER 1 0,end_id INTEGER 1 0,props TEXT 1 0,"},
    {"schema_rules", "name TEXT 0 1,kind TEXT 1 0,label TEXT 1 0,property TEXT 1 0,"},
};
constexpr const char* kChecksumTable = "dump_checksum";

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

std::string schema_error(sqlite3* db) {
  for (const auto& t : kStoreTables) {
    Statement st(db, std::string("PRAGMA table_info(") + t.name + ")");
    std::string shape;
    while (st.row())
      shape += st.text(1) + " " + st.text(2) + " " + st.text(3) + " " + (st.text(5) == "0" ? "0" : "1") + ",";
    if (shape != t.columns) return std::string("its table ") + t.name + " is not the one a velmora-graphd store has";
  }
  return "";
}

// SHA-256 of every row of the store's tables, in key order, each value with its type and length.
std::string content_checksum(sqlite3* db) {
  platform::digest::Sha256 sum;
  for (const auto& t : kStoreTables) {
    sum.update(t.name);
    Statement st(db, std::string("SELECT * FROM ") + t.name + " ORDER BY 1");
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

// A dump must be a sound database with a store's tables, and its content what was dumped.
std::string dump_error(sqlite3* src) {
  {
    Statement st(src, "PRAGMA quick_check");
    if (!st.row() || st.text(0) != "ok") return "not a valid database dump";
  }
  if (std::string e = schema_error(src); !e.empty()) return "not a velmora-graphd database dump: " + e;
  Statement has(
      src, std::string("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '") + kChecksumTable + "'");
  if (!has.row() || sqlite3_column_int(has.get(), 0) == 0) return "";  // a dump from before checksums
  Statement st(src, std::string("SELECT sha256 FROM ") + kChecksumTable);
  if (!st.row() || st.text(0) != content_checksum(src)) return "the dump's content does not match its checksum";
  return "";
}

// Copies a whole SQLite database (WAL included) into dest with SQLite's online backup.
// Returns an error text, empty on success.
std::string copy_database(const fs::path& source, const fs::path& dest, bool check_source) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  std::string error;
  if (sqlite3_open_v2(source.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(src);
  } else if (check_source) {
    error = dump_error(src);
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
      // A dump carries the checksum of its content; a store does not.
      std::string sql = check_source
                            ? std::string("DROP TABLE IF EXISTS ") + kChecksumTable
                            : std::string("CREATE TABLE ") + kChecksumTable + "(sha256 TEXT NOT NULL); INSERT INTO " +
                                  kChecksumTable + " VALUES('" + content_checksum(dst) + "')";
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
  } catch (const std::exception& e) {
    return std::string("the dump does not open as a graph: ") + e.what();
  }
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
  if (std::string e = copy_database(store, tmp, false); !e.empty()) {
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

int load_database(const fs::path& data_dir, const fs::path& from, bool overwrite, std::ostream& err) {
  if (!fs::exists(from)) {
    err << "Dump file not found: " << from.string() << '\n';
    return 1;
  }
  if (server_running(data_dir)) {
    err << "The database is in use. Stop the server of " << data_dir.string() << " and try again.\n";
    return 1;
  }
  const fs::path store = data_dir / kStoreFile;
  if (fs::exists(store) && !overwrite) {
    err << "Database already exists in " << data_dir.string() << "; use --overwrite-destination to replace it\n";
    return 1;
  }
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const fs::path tmp = store.string() + ".load";
  fs::remove(tmp, ec);
  std::string e = copy_database(from, tmp, true);
  if (e.empty()) e = open_error(tmp);
  if (!e.empty()) {
    for (const char* part : {"", "-wal", "-shm"}) fs::remove(tmp.string() + part, ec);
    err << "Load failed: " << e << '\n';
    return 1;
  }
  for (const char* part : {"-wal", "-shm"}) fs::remove(tmp.string() + part, ec);
  // The old store's journal files belong to the old contents.
  fs::remove(store.string() + "-wal", ec);
  fs::remove(store.string() + "-shm", ec);
  fs::rename(tmp, store, ec);
  if (ec) {
    fs::remove(tmp, ec);
    err << "Load failed: " << ec.message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace velmora::graphd::tools
