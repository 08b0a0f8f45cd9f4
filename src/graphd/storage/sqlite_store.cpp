#include "graphd/storage/sqlite_store.h"

#include <sqlite3.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <iterator>
#include <random>
#include <string_view>
#include <tuple>
#include <vector>

#include "graphd/cypher_error.h"
#include "graphd/storage/stored_values.h"

namespace velmora::graphd::storage {

namespace {

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  std::string msg = what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  throw CypherError(codes::kStorageError, msg);
}

// The text of a property list is JSON, written here directly rather than through a JSON
// document: a commit writes the text of every record it touched, and building the document
// first cost as much as the rest of the commit. The checked reader reads it back
// (stored_values.h), as it reads what earlier versions wrote through nlohmann.

// Strings are stored only as valid UTF-8, which the reader insists on.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

using bytes::load;

// Whether no character needs an escape or the UTF-8 check (a control character, a quote, a
// backslash, or any byte past ASCII). Every byte is looked at in a word of eight or sixteen: a
// short string's in two loads that may overlap in its middle, the bytes no load fills being
// spaces, which are plain.
bool plain_ascii(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto special = [](uint64_t w) {
    const auto zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    return (w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh) | zero_byte(w ^ ('"' * kOnes)) |
           zero_byte(w ^ ('\\' * kOnes));
  };
  const size_t n = s.size();
  const char* p = s.data();
  constexpr uint64_t kSpaces = 0x20 * kOnes;
#if defined(__SSE2__)
  // Sixteen at a time: as signed bytes, those below a space are the control characters and
  // every byte past ASCII.
  auto special16 = [](__m128i v) {
    const __m128i below = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return _mm_movemask_epi8(_mm_or_si128(below, _mm_or_si128(quote, backslash))) != 0;
  };
  if (n >= 16) {
    for (size_t i = 0; i + 16 < n; i += 16)
      if (special16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))) return false;
    return !special16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
  }
  if (n >= 8)
    return !special16(
        _mm_set_epi64x(static_cast<int64_t>(load<uint64_t>(p + n - 8)), static_cast<int64_t>(load<uint64_t>(p))));
#else
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (special(load<uint64_t>(p + i))) return false;
    return !special(load<uint64_t>(p + n - 8));
  }
#endif
  if (n >= 4) return !special(load<uint32_t>(p) | uint64_t{load<uint32_t>(p + n - 4)} << 32);
  if (n >= 2) return !special(load<uint16_t>(p) | uint64_t{load<uint16_t>(p + n - 2)} << 16 | kSpaces << 32);
  return n == 0 || !special(uint64_t{static_cast<unsigned char>(p[0])} | kSpaces << 8);
}

template <typename Out>
void append_string(Out& out, std::string_view s) {
  // Printable ASCII, nearly every string stored, needs neither the check nor escapes: it is
  // copied in one piece.
  if (plain_ascii(s)) {
    out += '"';
    out.append(s);
    out += '"';
    return;
  }
  if (!valid_utf8(s)) throw CypherError(codes::kStorageError, "a string to be stored is not valid UTF-8");
  std::string quoted;
  append_quoted(quoted, s);  // the JSON form of a string
  out.append(quoted);
}

void append_int(TextBuffer& out, int64_t v) {
  char buf[24];
  out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

// The text std::to_chars gives a fraction of at most six decimals between 0.001 and 10^15 (a
// confidence of 0.85, a score of 12.5), found without its general algorithm, which costs as
// much as the rest of the record's text. The fewest decimals whose value rounds to `d` are its
// shortest text: with under 16 significant digits no other text of as many digits rounds to
// it, and in that range a fraction written out is never longer than in exponent form. Returns
// its length, or 0 for any other number.
size_t short_decimal(double d, char* out) {
  const double a = std::fabs(d);
  if (!(a >= 1e-3 && a < 1e15)) return 0;
  static constexpr double kScale[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
  static constexpr uint64_t kTens[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  for (int k = 1; k <= 6; ++k) {
    const double scaled = std::nearbyint(a * kScale[k]);
    if (!(scaled < 1e15)) return 0;
    // Both operands are exact, and the quotient is rounded once: it is what the text reads back as.
    if (scaled / kScale[k] != a) continue;
    const auto n = static_cast<uint64_t>(scaled);
    if (n % 10 == 0) return 0;  // a whole number: its text may be in exponent form
    char* p = out;
    if (d < 0) *p++ = '-';
    p = std::to_chars(p, p + 20, n / kTens[k]).ptr;
    *p++ = '.';
    uint64_t frac = n % kTens[k];
    for (int i = k - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    return static_cast<size_t>(p + k - out);
  }
  return 0;
}

void append_value(TextBuffer& out, const Value& v) {
  switch (v.type()) {
    case ValueType::Boolean: out += v.as_bool() ? "true" : "false"; return;
    case ValueType::Integer: append_int(out, v.as_int()); return;
    case ValueType::Float: {
      const double d = v.as_float();
      if (!std::isfinite(d)) {
        out += std::isnan(d) ? R"({"$float":"NaN"})" : d > 0 ? R"({"$float":"Infinity"})" : R"({"$float":"-Infinity"})";
        return;
      }
      char buf[32];
      if (const size_t n = short_decimal(d, buf)) {
        out.append(buf, n);
        return;
      }
      const size_t n = static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, d).ptr - buf);
      out.append(buf, n);
      // Shortest round-trip text; with neither a point nor an exponent it would read back as an integer.
      if (std::string_view(buf, n).find_first_of(".e") == std::string_view::npos) out += ".0";
      return;
    }
    case ValueType::String: append_string(out, v.as_string()); return;
    case ValueType::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (!first) out += ',';
        first = false;
        append_value(out, e);
      }
      out += ']';
      return;
    }
    case ValueType::Date:
      out += R"({"$date":)";
      append_int(out, v.as_date().days);
      out += '}';
      return;
    case ValueType::LocalDateTime:
      out += R"({"$localdatetime":[)";
      append_int(out, v.as_local_datetime().seconds);
      out += ',';
      append_int(out, v.as_local_datetime().nanos);
      out += "]}";
      return;
    case ValueType::DateTime: {
      const DateTime& d = v.as_datetime();
      out += R"({"$datetime":[)";
      append_int(out, d.seconds);
      out += ',';
      append_int(out, d.nanos);
      out += ',';
      append_int(out, d.offset_seconds);
      if (d.zone_id) {
        out += ',';
        append_string(out, *d.zone_id);
      }
      out += "]}";
      return;
    }
    default: out += "null"; return;  // properties hold no other types
  }
}

void append_labels(TextBuffer& out, const Graph& g, const LabelList& labels) {
  out += '[';
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ',';
    append_string(out, g.labels.name(labels[i]));
  }
  out += ']';
}

void bind_text(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

std::string new_store_id() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  uint64_t a = gen(), b = gen();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

}  // namespace

void RecordTexts::of(const Graph& g) {
  if (graph_ == &g) return;
  graph_ = &g;
  keys_.clear();
}

const std::string& RecordTexts::first_key(const Graph& g, uint32_t id) {
  if (keys_.size() <= id) keys_.resize(g.keys.size() > id ? g.keys.size() : id + 1);
  std::string& text = keys_[id];
  if (text.empty()) {
    append_string(text, g.keys.name(id));
    text += ':';
  }
  return text;
}

void RecordTexts::encode(TextBuffer& out, const Graph& g, const PropertyList& props) {
  out += '{';
  for (size_t i = 0; i < props.size(); ++i) {
    if (i) out += ',';
    out += key(g, props[i].first);
    append_value(out, props[i].second);
  }
  out += '}';
}

const std::vector<std::string>& store_schema_statements() {
  static const std::vector<std::string> statements = {
      "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS nodes(id INTEGER PRIMARY KEY, labels TEXT NOT NULL, props TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS relationships(id INTEGER PRIMARY KEY, type TEXT NOT NULL, start_id INTEGER NOT "
      "NULL, end_id INTEGER NOT NULL, props TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS schema_rules(name TEXT PRIMARY KEY, kind TEXT NOT NULL, label TEXT NOT NULL, "
      "property TEXT NOT NULL)",
  };
  return statements;
}

std::vector<SchemaObject> schema_objects(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_master", -1, &st, nullptr) != SQLITE_OK)
    fail(db, "cannot read the schema of the graph store");
  auto text = [&](int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  std::vector<SchemaObject> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back({text(0), text(1), text(2), text(3)});
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) fail(db, "cannot read the schema of the graph store");
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<SchemaObject> schema_made_by(const std::vector<std::string>& extra) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    fail(nullptr, "cannot make the store's schema");
  }
  std::vector<std::string> statements = store_schema_statements();
  statements.insert(statements.end(), extra.begin(), extra.end());
  for (const std::string& sql : statements) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      const std::string why = sqlite3_errmsg(db);
      sqlite3_close(db);
      throw CypherError(codes::kStorageError, "cannot make the store's schema: " + why);
    }
  }
  std::vector<SchemaObject> out = schema_objects(db);
  sqlite3_close(db);
  return out;
}

void SqliteStore::refuse_foreign_schema(const std::filesystem::path& file) {
  static const std::vector<SchemaObject> own = schema_made_by();
  for (const SchemaObject& o : schema_objects(db_))
    if (!std::binary_search(own.begin(), own.end(), o))
      throw CypherError(codes::kStorageError, "the graph store " + file.string() + " holds " + o.describe() +
                                                  ", which is not one of a velmora-graphd store's own");
}

std::unique_ptr<SqliteStore> SqliteStore::open(const std::filesystem::path& file, bool fsync_each_commit) {
  std::unique_ptr<SqliteStore> s(new SqliteStore());
  if (sqlite3_open_v2(file.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK)
    fail(s->db_, "cannot open the graph store " + file.string());
  // The graph in memory is the only writer's copy: a second engine on the same file would
  // overwrite its changes. Holding the file's lock for as long as it is open prevents that.
  sqlite3_busy_timeout(s->db_, 200);
  try {
    s->exec("PRAGMA journal_mode=WAL");
    s->exec(fsync_each_commit ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    s->exec("PRAGMA locking_mode=EXCLUSIVE");
    s->exec("BEGIN IMMEDIATE");
    s->exec("COMMIT");
  } catch (const CypherError&) {
    if (sqlite3_errcode(s->db_) == SQLITE_BUSY || sqlite3_errcode(s->db_) == SQLITE_LOCKED)
      throw CypherError(codes::kStorageError, "the graph store " + file.string() + " is in use by another process");
    throw;
  }
  sqlite3_busy_timeout(s->db_, 5000);
  // Checkpoints flush to the disk; fewer of them keep small commits cheap.
  s->exec("PRAGMA wal_autocheckpoint=8192");
  // Before anything is written: a trigger or view planted in the file would run with the
  // engine's own writes.
  s->refuse_foreign_schema(file);
  for (const std::string& create : store_schema_statements()) s->exec(create.c_str());
  std::string put_nodes = "INSERT OR REPLACE INTO nodes(id, labels, props) VALUES(?, ?, ?)";
  for (size_t rank = 0; rank <= kPutRanks; ++rank) {
    if (rank) {
      for (size_t i = 0; i < (size_t{1} << (rank - 1)); ++i) put_nodes += ",(?, ?, ?)";
    }
    s->put_nodes_[rank] = s->prepare(put_nodes.c_str());
  }
  s->del_node_ = s->prepare("DELETE FROM nodes WHERE id = ?");
  s->put_rel_ =
      s->prepare("INSERT OR REPLACE INTO relationships(id, type, start_id, end_id, props) VALUES(?, ?, ?, ?, ?)");
  s->del_rel_ = s->prepare("DELETE FROM relationships WHERE id = ?");
  s->put_meta_ = s->prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
  s->begin_ = s->prepare("BEGIN IMMEDIATE");
  s->commit_ = s->prepare("COMMIT");
  return s;
}

SqliteStore::~SqliteStore() {
  for (auto* st : put_nodes_) sqlite3_finalize(st);
  for (auto* st : {del_node_, put_rel_, del_rel_, put_meta_, begin_, commit_}) sqlite3_finalize(st);
  if (db_) sqlite3_close(db_);
}

void SqliteStore::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw CypherError(codes::kStorageError, std::string("graph store: ") + msg);
  }
}

sqlite3_stmt* SqliteStore::prepare(const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) fail(db_, "graph store");
  return st;
}

namespace {

// A text column of a row being loaded. NULL has no place in any of them: a store that holds one is
// damaged, and is said to be so instead of being read through a null pointer.
std::string_view column_text(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  if (t == nullptr) throw DamagedStore(std::string("a value is missing in column ") + sqlite3_column_name(st, i));
  return {reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, i))};
}

// A counter of the meta table, or the error that says the store is damaged.
int64_t meta_number(const std::string& key, const std::string& value) {
  try {
    size_t used = 0;
    int64_t n = std::stoll(value, &used);
    if (used == value.size() && n >= 0) return n;
  } catch (const std::exception&) {
  }
  throw DamagedStore(key + " is not a count");
}

// An id column: ids are never negative.
int64_t column_id(sqlite3_stmt* st, int i, const char* record) {
  const int64_t id = sqlite3_column_int64(st, i);
  if (sqlite3_column_type(st, i) != SQLITE_INTEGER || id < 0)
    throw DamagedStore(std::string(record) + " " + std::to_string(id) + " has no valid id");
  return id;
}

// Finalized on every way out: a damaged row throws mid-read, and a statement left open would keep
// the connection from closing.
using Statement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// A name of the graph (a label, type or key) as Cypher spells it: never empty.
std::string column_name(sqlite3_stmt* st, int i, const std::string& owner) {
  std::string name(column_text(st, i));
  if (name.empty()) throw DamagedStore(owner + ": its " + sqlite3_column_name(st, i) + " is empty");
  return name;
}

// Whether the engine could have made `r` beside the rules before it: it makes no rule equal to
// one it holds, and no index where a uniqueness rule already keeps one.
bool could_follow(const std::vector<SchemaRule>& rules, const SchemaRule& r) {
  return std::none_of(rules.begin(), rules.end(), [&](const SchemaRule& o) {
    return o.label == r.label && o.key == r.key && (o.unique == r.unique || o.unique);
  });
}

void load_rules(Graph& g, Statement st) {
  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    SchemaRule r;
    r.name = column_text(st.get(), 0);
    const std::string owner = "schema rule '" + r.name + "'";
    if (r.name.empty()) throw DamagedStore("a schema rule has no name");
    const std::string_view kind = column_text(st.get(), 1);
    if (kind != "UNIQUENESS" && kind != "RANGE") throw DamagedStore(owner + " is of no known kind");
    r.unique = kind == "UNIQUENESS";
    r.label = g.labels.intern(column_name(st.get(), 2, owner));
    r.key = g.keys.intern(column_name(st.get(), 3, owner));
    if (!could_follow(g.rules(), r))
      throw DamagedStore(owner + " repeats a rule on :" + g.labels.name(r.label) + "(" + g.keys.name(r.key) + ")");
    g.add_rule(std::move(r));
  }
}

// Every uniqueness rule holds over the nodes: the engine commits no statement that breaks one.
void check_uniqueness(const Graph& g) {
  for (const SchemaRule& r : g.rules()) {
    if (!r.unique) continue;
    const PropertyIndex* index = g.find_index(r.label, r.key);
    g.nodes_with_label(r.label).for_each([&](int64_t id) {
      const Value* v = find_property(g.node(id)->props, r.key);
      const IdList* same = v ? index->entries.find(*v) : nullptr;
      if (same && same->size() > 1)
        throw DamagedStore("nodes " + std::to_string(*same->begin()) + " and " +
                           std::to_string(*std::next(same->begin())) + " share :" + g.labels.name(r.label) + "(" +
                           g.keys.name(r.key) + ") = " + cypher_literal(*v) + ", against uniqueness rule '" + r.name +
                           "'");
    });
  }
}

void load_nodes(Graph& g, Statement st) {
  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    auto rec = std::make_unique<NodeRecord>();
    rec->id = column_id(st.get(), 0, "node");
    const RecordName owner{"node", rec->id};
    rec->labels = decode_labels(g, column_text(st.get(), 1), owner);
    rec->props = decode_properties(g, column_text(st.get(), 2), owner);
    g.insert_node(std::move(rec));
  }
}

// Nodes first: a relationship must run between two of them.
void load_relationships(Graph& g, Statement st) {
  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    auto rec = std::make_unique<RelRecord>();
    rec->id = column_id(st.get(), 0, "relationship");
    const RecordName owner{"relationship", rec->id};
    rec->type = g.types.intern(column_name(st.get(), 1, owner.text()));
    for (const int column : {2, 3}) {
      const int64_t end = sqlite3_column_int64(st.get(), column);
      if (sqlite3_column_type(st.get(), column) != SQLITE_INTEGER || !g.node(end))
        throw DamagedStore(owner.text() + " ends at node " + std::to_string(end) + ", which is not there");
    }
    rec->start = sqlite3_column_int64(st.get(), 2);
    rec->end = sqlite3_column_int64(st.get(), 3);
    rec->props = decode_properties(g, column_text(st.get(), 4), owner);
    g.insert_rel(std::move(rec));
  }
}

}  // namespace

std::string SqliteStore::load(Graph& g) {
  std::string store_id;
  int64_t next_node = 0, next_rel = 0;
  {
    Statement st(prepare("SELECT key, value FROM meta"), sqlite3_finalize);
    while (sqlite3_step(st.get()) == SQLITE_ROW) {
      std::string k(column_text(st.get(), 0));
      std::string v(column_text(st.get(), 1));
      if (k == "store_id")
        store_id = v;
      else if (k == "next_node_id")
        next_node = meta_number(k, v);
      else if (k == "next_rel_id")
        next_rel = meta_number(k, v);
    }
  }
  if (store_id.empty()) {
    store_id = new_store_id();
    sqlite3_reset(put_meta_);
    bind_text(put_meta_, 1, "store_id");
    bind_text(put_meta_, 2, store_id);
    if (sqlite3_step(put_meta_) != SQLITE_DONE) fail(db_, "graph store");
    sqlite3_reset(put_meta_);
  }
  load_rules(
      g, Statement(prepare("SELECT name, kind, label, property FROM schema_rules ORDER BY rowid"), sqlite3_finalize));
  load_nodes(g, Statement(prepare("SELECT id, labels, props FROM nodes ORDER BY id"), sqlite3_finalize));
  check_uniqueness(g);
  load_relationships(g, Statement(prepare("SELECT id, type, start_id, end_id, props FROM relationships ORDER BY id"),
                                  sqlite3_finalize));
  g.reserve_ids(next_node, next_rel);
  saved_next_node_ = next_node;
  saved_next_rel_ = next_rel;
  return store_id;
}

namespace {

void bind_view(sqlite3_stmt* st, int i, std::string_view s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

}  // namespace

void SqliteStore::step(sqlite3_stmt* st) {
  if (sqlite3_step(st) == SQLITE_DONE) {
    sqlite3_reset(st);
    return;
  }
  const std::string msg = std::string("graph store write: ") + sqlite3_errmsg(db_);
  sqlite3_reset(st);
  throw CypherError(codes::kStorageError, msg);
}

void SqliteStore::put_nodes(const Graph& g, const NodeRecord* const* nodes, size_t rank, const NodeRecord* const* end) {
  const size_t count = size_t{1} << rank, ahead = static_cast<size_t>(end - nodes);
  sqlite3_stmt* st = put_nodes_[rank];
  // Every text first, then the bindings: the buffer may move while it grows.
  text_.clear();
  spans_.clear();
  const LabelList* last_labels = nullptr;
  for (size_t i = 0; i < count; ++i) {
    // The records were made a whole transaction ago and have mostly left the caches: each is
    // fetched some records ahead of its encoding, a level deeper at each step (the record, its
    // property list, the strings and lists the list points to, the items of those lists).
    if (i + 4 < ahead) __builtin_prefetch(nodes[i + 4]);
    if (i + 3 < ahead) {
      const PropertyList& p = nodes[i + 3]->props;
      for (size_t b = 0; b < p.size() * sizeof(p[0]); b += 64)
        __builtin_prefetch(reinterpret_cast<const char*>(p.data()) + b);
    }
    if (i + 2 < ahead)
      for (const auto& [k, v] : nodes[i + 2]->props) {
        if (v.is_string())
          __builtin_prefetch(v.as_string().data());
        else if (v.is_list())
          __builtin_prefetch(&v.as_list());
      }
    if (i + 1 < ahead)
      for (const auto& [k, v] : nodes[i + 1]->props)
        if (v.is_list()) __builtin_prefetch(v.as_list().data());
    const NodeRecord& n = *nodes[i];
    if (last_labels && *last_labels == n.labels) {
      spans_.push_back(spans_[spans_.size() - 2]);
    } else {
      const size_t at = text_.size();
      append_labels(text_, g, n.labels);
      spans_.emplace_back(at, text_.size() - at);
      last_labels = &n.labels;
    }
    const size_t at = text_.size();
    texts_.encode(text_, g, n.props);
    spans_.emplace_back(at, text_.size() - at);
  }
  for (size_t i = 0; i < count; ++i) {
    const int col = static_cast<int>(3 * i);
    sqlite3_bind_int64(st, col + 1, nodes[i]->id);
    for (int k = 0; k < 2; ++k) {
      const auto [at, size] = spans_[2 * i + static_cast<size_t>(k)];
      bind_view(st, col + 2 + k, text_.view(at, size));
    }
  }
  step(st);
}

void SqliteStore::commit(const Graph& g, const TransactionState& changes) {
  texts_.of(g);
  step(begin_);
  try {
    // The ids to hand out next are stored only when a record goes: otherwise the highest id
    // stored says enough (load takes the larger of the two), and leaving the meta row alone
    // spares most commits a write of its page.
    bool deleted = false;
    // Ids ascending, so that the writes walk each table's b-tree in order. Each id is written
    // once, so the rows may go in after the deletions.
    pending_.clear();
    for (int64_t id : changes.dirty_nodes().sorted()) {
      if (const NodeRecord* n = g.node(id)) {
        pending_.push_back(n);
      } else {
        sqlite3_bind_int64(del_node_, 1, id);
        step(del_node_);
        deleted = true;
      }
    }
    const NodeRecord* const* end = pending_.data() + pending_.size();
    for (size_t done = 0, rank = kPutRanks + 1; rank-- > 0;) {
      while (pending_.size() - done >= (size_t{1} << rank)) {
        put_nodes(g, pending_.data() + done, rank, end);
        done += size_t{1} << rank;
      }
    }
    for (int64_t id : changes.dirty_rels().sorted()) {
      if (const RelRecord* r = g.rel(id)) {
        text_.clear();
        texts_.encode(text_, g, r->props);
        sqlite3_bind_int64(put_rel_, 1, id);
        bind_view(put_rel_, 2, g.types.name(r->type));
        sqlite3_bind_int64(put_rel_, 3, r->start);
        sqlite3_bind_int64(put_rel_, 4, r->end);
        bind_view(put_rel_, 5, text_.view());
        step(put_rel_);
      } else {
        sqlite3_bind_int64(del_rel_, 1, id);
        step(del_rel_);
        deleted = true;
      }
    }
    if (changes.schema_dirty()) {
      exec("DELETE FROM schema_rules");
      sqlite3_stmt* st = prepare("INSERT INTO schema_rules(name, kind, label, property) VALUES(?, ?, ?, ?)");
      try {
        for (const auto& r : g.rules()) {
          bind_view(st, 1, r.name);
          bind_view(st, 2, r.unique ? "UNIQUENESS" : "RANGE");
          bind_view(st, 3, g.labels.name(r.label));
          bind_view(st, 4, g.keys.name(r.key));
          step(st);
        }
      } catch (...) {
        sqlite3_finalize(st);
        throw;
      }
      sqlite3_finalize(st);
    }
    if (deleted) {
      for (auto [key, value, saved] :
           {std::tuple<const char*, int64_t, int64_t>{"next_node_id", g.next_node_id(), saved_next_node_},
            std::tuple<const char*, int64_t, int64_t>{"next_rel_id", g.next_rel_id(), saved_next_rel_}}) {
        if (value <= saved) continue;
        const std::string text = std::to_string(value);
        bind_view(put_meta_, 1, key);
        bind_view(put_meta_, 2, text);
        step(put_meta_);
      }
    }
    step(commit_);
    if (deleted) {
      saved_next_node_ = std::max(saved_next_node_, g.next_node_id());
      saved_next_rel_ = std::max(saved_next_rel_, g.next_rel_id());
    }
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace velmora::graphd::storage
