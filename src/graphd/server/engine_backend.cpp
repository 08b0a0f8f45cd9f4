#include "graphd/server/engine_backend.h"

#include "graphd/database.h"
#include "graphd/server/bolt_values.h"
#include "graphd/server/peer_text.h"
#include "graphd/tools/data_layout.h"

namespace velmora::graphd::server {

namespace bolt = platform::bolt;

struct Engine {
  std::unique_ptr<Database> db;
};

namespace {

bolt::Map summary_of(const Summary& s) {
  bolt::Map stats;
  auto add = [&](const char* key, std::int64_t n) {
    if (n != 0) stats.append(key, n);
  };
  const Counters& c = s.counters;
  add("nodes-created", c.nodes_created);
  add("nodes-deleted", c.nodes_deleted);
  add("relationships-created", c.relationships_created);
  add("relationships-deleted", c.relationships_deleted);
  add("properties-set", c.properties_set);
  add("labels-added", c.labels_added);
  add("labels-removed", c.labels_removed);
  add("indexes-added", c.indexes_added);
  add("indexes-removed", c.indexes_removed);
  add("constraints-added", c.constraints_added);
  add("constraints-removed", c.constraints_removed);
  bolt::Map meta{{"type", s.query_type.empty() ? std::string("r") : s.query_type}};
  if (!stats.empty()) {
    stats.append("contains-updates", true);
    meta.append("stats", std::move(stats));
  }
  return meta;
}

// Rows of a finished statement, turned into Bolt values as they are pulled.
class ResultCursor : public bolt::QueryCursor {
 public:
  explicit ResultCursor(Result r) : r_(std::move(r)) {}
  const std::vector<std::string>& keys() const override { return r_.columns; }
  bool next(bolt::List& row) override {
    if (i_ >= r_.rows.size()) return false;
    row.clear();
    row.reserve(r_.rows[i_].size());
    for (const Value& v : r_.rows[i_]) row.push_back(to_bolt(v));
    ++i_;
    return true;
  }
  bolt::Map finish() override { return summary_of(r_.summary); }

 private:
  Result r_;
  std::size_t i_ = 0;
};

// Engine errors reach the client as FAILUREs with the engine's status code.
template <typename F>
auto guarded(F&& f) {
  try {
    return f();
  } catch (const CypherError& e) {
    throw bolt::ServerFailure(e.code(), e.what());
  }
}

class EngineBackend : public bolt::QueryBackend {
 public:
  EngineBackend(std::shared_ptr<Engine> engine, Credentials credentials, std::shared_ptr<spdlog::logger> log,
                const ClientGone& client_gone)
      : engine_(std::move(engine)),
        credentials_(std::move(credentials)),
        log_(std::move(log)),
        client_gone_(client_gone) {}

  bool authenticate(const bolt::Map& token) override {
    if (credentials_.accepts(token)) return true;
    const bolt::Value* user = token.find("principal");
    log_->warn("authentication failed for user '{}'",
               peer_text(user && user->is<std::string>() ? user->as_string() : std::string()));
    return false;
  }

  std::unique_ptr<bolt::QueryCursor> run(const std::string& query, bolt::Map parameters, bool auto_commit) override {
    return guarded([&] {
      const Map params = parameters_from_bolt(parameters);
      parameters = bolt::Map();  // their engine copy is the statement's, counted by it
      if (auto_commit) return std::make_unique<ResultCursor>(engine_->db->run(query, params, &client_gone_));
      if (!tx_ || !tx_->is_open())
        throw bolt::ServerFailure(codes::kTransactionClosed, "The transaction has been closed.");
      return std::make_unique<ResultCursor>(tx_->run(query, params));
    });
  }

  void begin() override {
    guarded([&] {
      tx_ = engine_->db->begin(&client_gone_);
      return 0;
    });
  }

  void commit() override {
    guarded([&] {
      std::unique_ptr<Transaction> tx = std::move(tx_);
      if (!tx || !tx->is_open())
        throw bolt::ServerFailure(codes::kTransactionClosed, "The transaction has been closed.");
      tx->commit();
      return 0;
    });
  }

  void rollback() override {
    guarded([&] {
      std::unique_ptr<Transaction> tx = std::move(tx_);
      if (tx && tx->is_open()) tx->rollback();
      return 0;
    });
  }

  void reset() noexcept override {
    try {
      tx_.reset();  // rolls back what was not committed
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<Engine> engine_;
  Credentials credentials_;
  std::shared_ptr<spdlog::logger> log_;
  const ClientGone& client_gone_;
  std::unique_ptr<Transaction> tx_;
};

}  // namespace

std::shared_ptr<Engine> open_engine(const std::filesystem::path& data_dir, DatabaseOptions options) {
  options.import_directory = data_dir / tools::kImportDir;
  std::filesystem::create_directories(options.import_directory);
  auto engine = std::make_shared<Engine>();
  engine->db = Database::open(data_dir / tools::kStoreFile, options);
  return engine;
}

void shut_down(Engine& engine) { engine.db->shut_down(); }

std::unique_ptr<bolt::QueryBackend> make_backend(std::shared_ptr<Engine> engine, const Credentials& credentials,
                                                 std::shared_ptr<spdlog::logger> log, const ClientGone& client_gone) {
  return std::make_unique<EngineBackend>(std::move(engine), credentials, std::move(log), client_gone);
}

}  // namespace velmora::graphd::server
