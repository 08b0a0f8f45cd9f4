#include "graphd/server/graph_server.h"

#include <openssl/crypto.h>

namespace velmora::graphd::server {

namespace bolt = platform::bolt;

namespace {
// Larger requests are refused before they are held in memory whole.
constexpr std::size_t kMaxMessageBytes = 256u << 20;
}  // namespace

bool Credentials::accepts(const bolt::Map& token) const {
  auto text = [&](std::string_view key) -> const std::string* {
    const bolt::Value* v = token.find(key);
    return v ? v->get_if<std::string>() : nullptr;
  };
  const std::string* scheme = text("scheme");
  const std::string* principal = text("principal");
  const std::string* credentials = text("credentials");
  if (!scheme || *scheme != "basic" || !principal || !credentials) return false;
  const bool user_ok = *principal == user;
  const bool password_ok = credentials->size() == password.size() &&
                           CRYPTO_memcmp(credentials->data(), password.data(), password.size()) == 0;
  return user_ok && password_ok;
}

GraphServer::GraphServer(const std::string& listen, std::uint16_t port, BackendFactory factory,
                         std::shared_ptr<spdlog::logger> log)
    : listener_(listen, port), factory_(std::move(factory)), log_(std::move(log)) {}

GraphServer::~GraphServer() { stop(); }

void GraphServer::reap_finished() {
  std::list<Connection> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (it->finished) done.splice(done.end(), connections_, it);
      it = next;
    }
  }
  for (Connection& c : done) c.thread.join();
}

void GraphServer::run() {
  while (auto fd = listener_.accept()) {
    reap_finished();
    auto stream = std::make_shared<bolt::SocketStream>(*fd);
    std::lock_guard lock(mu_);
    if (stopping_) break;
    const std::string id = "bolt-" + std::to_string(next_id_++);
    connections_.push_back(Connection{stream, {}, false});
    Connection& c = connections_.back();
    c.thread = std::thread([this, stream, id, &c] {
      try {
        std::unique_ptr<bolt::QueryBackend> backend = factory_();
        bolt::ServerSettings settings;
        settings.connection_id = id;
        settings.max_message_bytes = kMaxMessageBytes;
        bolt::ServerSession session(*stream, *backend, settings);
        session.serve();
      } catch (const std::exception& e) {
        log_->error("connection {} ended: {}", id, e.what());
      }
      stream->shutdown();
      std::lock_guard lock(mu_);
      c.finished = true;
    });
  }
  stop();
}

void GraphServer::stop() {
  std::list<Connection> all;
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      listener_.close();
    }
    for (Connection& c : connections_) c.stream->shutdown();
    all.splice(all.end(), connections_);
  }
  for (Connection& c : all)
    if (c.thread.joinable()) c.thread.join();
}

}  // namespace velmora::graphd::server
