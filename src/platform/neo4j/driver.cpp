/*
 * Turns a URI into connection settings and a pool, and hands that pool to sessions. parse_uri
 * settles the address, TLS trust and routing context; the constructor then picks a Router for
 * neo4j schemes or a Pool for bolt ones, and later calls go through their common interface without
 * asking which it is. The pool is shared with each session's state, so it outlives the driver
 * while a session still holds it.
 */
#include "platform/neo4j/driver.h"

#include <stdexcept>

#include "platform/neo4j/routing.h"
#include "platform/neo4j/session_state.h"

namespace velmora::platform::neo4j {

namespace {

struct Uri {
  Address address;
  bool routing = false;
  std::optional<bolt::TlsTrust> tls;
  Map routing_context;
};

// "a=1&b=2" as a map of texts.
Map query_parameters(std::string_view query, std::string_view uri) {
  Map m;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // A parameter needs a name but may have an empty value: "region=" is accepted, "region" and
    // "=eu" are refused. Empty pairs, as in "a=1&&b=2", are skipped above.
    if (eq == std::string_view::npos || eq == 0)
      throw std::invalid_argument("Invalid routing context in " + std::string(uri) + ": " + std::string(pair));
    m.set(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
  }
  return m;
}

Uri parse_uri(std::string_view uri) {
  const std::size_t sep = uri.find("://");
  if (sep == std::string_view::npos) throw std::invalid_argument("Invalid address: " + std::string(uri));
  const std::string_view scheme = uri.substr(0, sep);
  Uri u;
  const std::size_t plus = scheme.find('+');
  const std::string_view base = scheme.substr(0, plus);
  // "neo4j+s" splits into "neo4j" and "s". The check below also looks at plus itself, so that
  // "bolt+" is refused instead of passing as plain "bolt".
  const std::string_view security = plus == std::string_view::npos ? std::string_view() : scheme.substr(plus + 1);
  if ((base != "bolt" && base != "neo4j") || (plus != std::string_view::npos && security != "s" && security != "ssc"))
    throw std::invalid_argument("Unsupported URI scheme: " + std::string(scheme) +
                                " (use bolt, bolt+s, bolt+ssc, neo4j, neo4j+s or neo4j+ssc)");
  u.routing = base == "neo4j";
  if (security == "s") u.tls = bolt::TlsTrust::kSystem;
  if (security == "ssc") u.tls = bolt::TlsTrust::kAnyCertificate;
  std::string_view rest = uri.substr(sep + 3);
  std::string_view query;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    query = query.substr(0, query.find('#'));
  }
  // Runs after the query has been taken out, as it cuts everything behind the host and port:
  // "db:7688/x?region=eu" leaves "db:7688".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  u.address = Address::parse(rest);
  if (u.address.host.empty()) u.address.host = "localhost";
  if (!query.empty()) {
    if (!u.routing)
      throw std::invalid_argument("Routing parameters are not supported with scheme " + std::string(scheme) + ": " +
                                  std::string(uri));
    u.routing_context = query_parameters(query, uri);
  }
  return u;
}

}  // namespace

AuthToken basic_auth(std::string user, std::string password) {
  return AuthToken{"basic", std::move(user), std::move(password)};
}

Driver::Driver(std::string_view uri, AuthToken auth, DriverConfig config) : config_(std::move(config)) {
  Uri u = parse_uri(uri);
  ConnectionSettings settings{config_.user_agent, config_.connect_timeout, nullptr, config_.io_timeout};
  if (u.tls) {
    // The TLS context is made here, once, and shared by the connections through settings, so a
    // trust problem shows when the driver is created rather than at the first query.
    try {
      settings.tls = tls_client().context(*u.tls);
    } catch (const bolt::TlsError& e) {
      throw SecurityError(e.what());
    }
  }
  routing_ = u.routing;
  encrypted_ = u.tls.has_value();
  if (u.routing)
    pool_ = std::make_shared<Router>(std::move(u.address), std::move(u.routing_context), std::move(auth), settings,
                                     config_.max_idle_connections);
  else
    pool_ = std::make_shared<Pool>(std::move(u.address), std::move(auth), settings, config_.max_idle_connections);
}

Driver::~Driver() {
  // A driver that was moved from has no pool.
  if (pool_) pool_->close();
}

Driver::Driver(Driver&&) noexcept = default;

Driver& Driver::operator=(Driver&& other) noexcept {
  if (this != &other) {
    // The pool being replaced is closed first, as the destructor would have done; sessions may
    // still hold it, so dropping the pointer alone might not end it.
    if (pool_) pool_->close();
    pool_ = std::move(other.pool_);
    config_ = std::move(other.config_);
    routing_ = other.routing_;
    encrypted_ = other.encrypted_;
  }
  return *this;
}

Session Driver::session(SessionConfig config) {
  auto state = std::make_shared<SessionState>();
  state->pool = pool_;
  // The session's own database wins even when it is set to an empty text; only an unset one falls
  // back to the driver's.
  state->database = config.database.value_or(config_.database);
  state->mode = config.access_mode;
  state->fetch_size = config_.fetch_size;
  return Session(std::move(state));
}

void Driver::verify_connectivity() { pool_->release(pool_->acquire(config_.database, AccessMode::kRead)); }

void Driver::close() { pool_->close(); }

const Address& Driver::address() const { return pool_->address(); }

}  // namespace velmora::platform::neo4j
