#include "platform/neo4j/driver.h"

#include <stdexcept>

#include "platform/neo4j/session_state.h"

namespace velmora::platform::neo4j {

namespace {

Address parse_uri(std::string_view uri) {
  const std::size_t sep = uri.find("://");
  if (sep == std::string_view::npos) throw std::invalid_argument("Invalid address: " + std::string(uri));
  const std::string_view scheme = uri.substr(0, sep);
  if (scheme != "bolt" && scheme != "neo4j")
    throw std::invalid_argument("Unsupported URI scheme: " + std::string(scheme));
  std::string_view rest = uri.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  Address a;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("Invalid address: " + std::string(uri));
    a.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() == ':') port = rest.substr(1);
  } else {
    const std::size_t colon = rest.rfind(':');
    a.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (a.host.empty()) a.host = "localhost";
  if (!port.empty()) {
    unsigned long p = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9' || p > 65535) throw std::invalid_argument("Invalid port in " + std::string(uri));
      p = p * 10 + static_cast<unsigned long>(ch - '0');
    }
    if (p == 0 || p > 65535) throw std::invalid_argument("Invalid port in " + std::string(uri));
    a.port = static_cast<std::uint16_t>(p);
  }
  return a;
}

}  // namespace

AuthToken basic_auth(std::string user, std::string password) {
  return AuthToken{"basic", std::move(user), std::move(password)};
}

Driver::Driver(std::string_view uri, AuthToken auth, DriverConfig config)
    : config_(std::move(config)) {
  ConnectionSettings settings{config_.user_agent, config_.connect_timeout};
  pool_ = std::make_shared<Pool>(parse_uri(uri), std::move(auth), settings, config_.max_idle_connections);
}

Driver::~Driver() {
  if (pool_) pool_->close();
}

Driver::Driver(Driver&&) noexcept = default;

Driver& Driver::operator=(Driver&& other) noexcept {
  if (this != &other) {
    if (pool_) pool_->close();
    pool_ = std::move(other.pool_);
    config_ = std::move(other.config_);
  }
  return *this;
}

Session Driver::session() {
  auto state = std::make_shared<SessionState>();
  state->pool = pool_;
  state->database = config_.database;
  state->fetch_size = config_.fetch_size;
  return Session(std::move(state));
}

void Driver::verify_connectivity() { pool_->release(pool_->acquire()); }

void Driver::close() { pool_->close(); }

const Address& Driver::address() const { return pool_->address(); }

}  // namespace velmora::platform::neo4j
