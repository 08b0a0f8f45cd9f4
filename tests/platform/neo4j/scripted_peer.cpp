#include "scripted_peer.h"

namespace velmora::platform::neo4j::test {

namespace {

class RowsCursor : public bolt::QueryCursor {
 public:
  explicit RowsCursor(Reply r) : r_(std::move(r)) {}
  const std::vector<std::string>& keys() const override { return r_.keys; }
  bool next(List& row) override {
    if (i_ >= r_.rows.size()) return false;
    row = r_.rows[i_++];
    return true;
  }
  Map finish() override { return r_.summary; }

 private:
  Reply r_;
  std::size_t i_ = 0;
};

}  // namespace

class ScriptedBackend : public bolt::QueryBackend {
 public:
  explicit ScriptedBackend(ScriptedPeer& peer) : peer_(peer) {}
  bool authenticate(const Map& token) override {
    std::string user = token.find("principal") ? token.at("principal").as_string() : "";
    {
      std::lock_guard lock(peer_.mu_);
      peer_.tokens_.push_back(token);
    }
    peer_.log("AUTH " + user);
    const Value* cred = token.find("credentials");
    return cred && *cred == Value(peer_.password_);
  }
  std::unique_ptr<bolt::QueryCursor> run(const std::string& q, Map params, bool) override {
    peer_.log("RUN " + q);
    Reply r = peer_.script_(q, params);
    if (!r.failure_code.empty()) throw bolt::ServerFailure(r.failure_code, r.failure_message);
    return std::make_unique<RowsCursor>(std::move(r));
  }
  void begin() override { peer_.log("BEGIN"); }
  void commit() override { peer_.log("COMMIT"); }
  void rollback() override { peer_.log("ROLLBACK"); }
  void reset() noexcept override {}

 private:
  ScriptedPeer& peer_;
};

ScriptedPeer::ScriptedPeer(Script script, std::vector<bolt::VersionRange> versions, std::string password)
    : script_(std::move(script)), password_(std::move(password)), listener_("127.0.0.1", 0) {
  if (!versions.empty()) settings_.versions = std::move(versions);
  acceptor_ = std::thread([this] {
    while (auto fd = listener_.accept()) {
      auto stream = std::make_shared<bolt::SocketStream>(*fd);
      std::lock_guard lock(mu_);
      if (stopped_) break;
      streams_.push_back(stream);
      workers_.emplace_back([this, stream, settings = settings_] {
        ScriptedBackend backend(*this);
        bolt::ServerSession(*stream, backend, settings).serve();
        stream->shutdown();
      });
    }
  });
}

ScriptedPeer::~ScriptedPeer() { stop(); }

void ScriptedPeer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  listener_.close();
  acceptor_.join();
  drop_connections();
  for (auto& w : workers_) w.join();
}

void ScriptedPeer::route_with(RouteScript route) {
  std::lock_guard lock(mu_);
  settings_.routing_table = [this, route = std::move(route)](const Map& context, const std::string& database) {
    {
      std::lock_guard lock(mu_);
      routing_contexts_.push_back(context);
    }
    log("ROUTE " + database);
    return route(database);
  };
}

std::vector<Map> ScriptedPeer::routing_contexts() const {
  std::lock_guard lock(mu_);
  return routing_contexts_;
}

void ScriptedPeer::drop_connections() {
  std::lock_guard lock(mu_);
  for (auto& s : streams_) s->shutdown();
}

void ScriptedPeer::log(std::string event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
}

std::vector<std::string> ScriptedPeer::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

int ScriptedPeer::connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(streams_.size());
}

std::vector<Map> ScriptedPeer::auth_tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

}  // namespace velmora::platform::neo4j::test
