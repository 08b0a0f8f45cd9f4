#include "graphd/tools/admin.h"

#include "graphd/tools/data_layout.h"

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

// Copies a whole SQLite database (WAL included) into dest with SQLite's online backup.
// Returns an error text, empty on success.
std::string copy_database(const fs::path& source, const fs::path& dest, bool check_source) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  std::string error;
  if (sqlite3_open_v2(source.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(src);
  } else if (check_source) {
    // A dump must be a sound database of ours before it may replace one.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(src, "PRAGMA quick_check", -1, &st, nullptr) != SQLITE_OK ||
        sqlite3_step(st) != SQLITE_ROW ||
        std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) != "ok") {
      error = "not a valid database dump";
    }
    sqlite3_finalize(st);
    if (error.empty()) {
      const char* sql = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('nodes', 'relationships', 'meta')";
      if (sqlite3_prepare_v2(src, sql, -1, &st, nullptr) != SQLITE_OK || sqlite3_step(st) != SQLITE_ROW ||
          sqlite3_column_int(st, 0) != 3)
        error = "not a velmora-graphd database dump";
      sqlite3_finalize(st);
    }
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
    }
  }
  if (src) sqlite3_close(src);
  if (dst) sqlite3_close(dst);
  return error;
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
  if (std::string e = copy_database(from, tmp, true); !e.empty()) {
    fs::remove(tmp, ec);
    err << "Load failed: " << e << '\n';
    return 1;
  }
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
