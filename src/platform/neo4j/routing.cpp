#include "platform/neo4j/routing.h"

#include <algorithm>
#include <stdexcept>

#include "platform/neo4j/errors.h"

namespace velmora::platform::neo4j {

namespace {

using Clock = std::chrono::steady_clock;

Address parse_member(const std::string& text) {
  Address a;
  try {
    a = Address::parse(text);
  } catch (const std::invalid_argument& e) {
    throw ServiceUnavailable(std::string("The routing table names a malformed address: ") + e.what());
  }
  if (a.host.empty()) throw ServiceUnavailable("The routing table names an address without a host: " + text);
  return a;
}

bool same(const Address& a, const Address& b) { return a.host == b.host && a.port == b.port; }

void remove(std::vector<Address>& v, const Address& a) {
  v.erase(std::remove_if(v.begin(), v.end(), [&](const Address& x) { return same(x, a); }), v.end());
}

const char* role_name(AccessMode mode) { return mode == AccessMode::kRead ? "read" : "write"; }

}  // namespace

RoutingTable RoutingTable::parse(const bolt::Map& rt, Clock::time_point now) {
  RoutingTable t;
  const bolt::Value* ttl = rt.find("ttl");
  const bolt::Value* servers = rt.find("servers");
  if (!ttl || !ttl->is<std::int64_t>() || !servers || !servers->is<bolt::List>())
    throw ServiceUnavailable("The routing table holds no time to live or no servers");
  // A time to live past any sensible one (or negative) is held to a day.
  const std::int64_t seconds = std::clamp<std::int64_t>(ttl->as_int(), 0, 86'400);
  t.expires = now + std::chrono::seconds(seconds);
  if (const bolt::Value* db = rt.find("db"); db && db->is<std::string>()) t.database = db->as_string();
  for (const bolt::Value& s : servers->as_list()) {
    if (!s.is<bolt::Map>()) continue;
    const bolt::Value* role = s.as_map().find("role");
    const bolt::Value* addresses = s.as_map().find("addresses");
    if (!role || !role->is<std::string>() || !addresses || !addresses->is<bolt::List>()) continue;
    std::vector<Address>* into = role->as_string() == "ROUTE"   ? &t.routers
                                 : role->as_string() == "READ"  ? &t.readers
                                 : role->as_string() == "WRITE" ? &t.writers
                                                                : nullptr;
    if (!into) continue;
    for (const bolt::Value& a : addresses->as_list())
      if (a.is<std::string>()) into->push_back(parse_member(a.as_string()));
  }
  return t;
}

bool RoutingTable::fresh(AccessMode mode, Clock::time_point now) const {
  return now < expires && !routers.empty() && !members(mode).empty();
}

void RoutingTable::forget(const Address& a) {
  // A router that cannot be reached is kept out of the next ROUTE too, as are readers and writers.
  remove(routers, a);
  remove(readers, a);
  remove(writers, a);
}

Router::Router(Address initial, bolt::Map routing_context, AuthToken auth, ConnectionSettings settings,
               std::size_t max_idle)
    : initial_(std::move(initial)),
      context_(std::move(routing_context)),
      auth_(std::move(auth)),
      settings_(std::move(settings)),
      max_idle_(max_idle) {
  // Servers advertise themselves under the address the client used to find them.
  context_.set("address", initial_.text());
}

std::shared_ptr<Pool> Router::pool_for(const Address& a) {
  std::lock_guard lock(mu_);
  if (closed_) throw ServiceUnavailable("The driver has been closed");
  std::shared_ptr<Pool>& p = pools_[a.text()];
  if (!p) p = std::make_shared<Pool>(a, auth_, settings_, max_idle_);
  return p;
}

RoutingTable Router::refresh(const std::string& database, std::vector<Address> routers) {
  if (std::none_of(routers.begin(), routers.end(), [&](const Address& r) { return same(r, initial_); }))
    routers.push_back(initial_);
  std::string reasons;
  for (const Address& r : routers) {
    try {
      const std::shared_ptr<Pool> pool = pool_for(r);
      std::unique_ptr<Connection> c = pool->acquire();
      bolt::Map rt;
      try {
        rt = c->route(context_, database);
      } catch (const Neo4jError&) {
        // The server's answer (no such database, say) holds for every router; the connection is sound.
        pool->release(std::move(c));
        throw;
      }
      pool->release(std::move(c));
      RoutingTable t = RoutingTable::parse(rt, Clock::now());
      // A table without routers or readers cannot serve; the next router may know better.
      if (t.routers.empty() || t.readers.empty()) {
        reasons += "\n  " + r.text() + ": its routing table has no " + (t.routers.empty() ? "routers" : "readers");
        continue;
      }
      return t;
    } catch (const ServiceUnavailable& e) {
      forget(r);
      reasons += "\n  " + r.text() + ": " + e.what();
    }
  }
  throw ServiceUnavailable("Unable to retrieve routing information for " +
                           (database.empty() ? std::string("the default database") : "database " + database) +
                           ": no router answered" + reasons);
}

RoutingTable Router::table(const std::string& database, AccessMode mode) {
  {
    std::lock_guard lock(mu_);
    auto it = tables_.find(database);
    if (it != tables_.end() && it->second.fresh(mode, Clock::now())) return it->second;
  }
  std::lock_guard refreshing(refresh_mu_);
  std::vector<Address> routers;
  {
    std::lock_guard lock(mu_);
    auto it = tables_.find(database);
    // Another session may have refreshed it while this one waited.
    if (it != tables_.end() && it->second.fresh(mode, Clock::now())) return it->second;
    if (it != tables_.end()) routers = it->second.routers;
  }
  RoutingTable t = refresh(database, std::move(routers));
  std::lock_guard lock(mu_);
  tables_[database] = t;
  return t;
}

std::unique_ptr<Connection> Router::acquire(const std::string& database, AccessMode mode) {
  std::string reasons;
  // A second round runs on a table asked for anew, when every member of the first was down.
  for (int round = 0; round < 2; ++round) {
    const RoutingTable t = table(database, mode);
    const std::vector<Address>& members = t.members(mode);
    std::size_t start;
    {
      std::lock_guard lock(mu_);
      start = next_++;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      const Address& a = members[(start + i) % members.size()];
      try {
        return pool_for(a)->acquire();
      } catch (const ServiceUnavailable& e) {
        forget(a);
        reasons += "\n  " + a.text() + ": " + e.what();
      }
    }
    std::lock_guard lock(mu_);
    if (auto it = tables_.find(database); it != tables_.end()) it->second.expires = Clock::time_point{};
  }
  throw ServiceUnavailable(std::string("No ") + role_name(mode) + " server of " +
                           (database.empty() ? std::string("the default database") : "database " + database) +
                           " answered" + reasons);
}

void Router::release(std::unique_ptr<Connection> c) {
  if (!c) return;
  std::shared_ptr<Pool> p;
  {
    std::lock_guard lock(mu_);
    auto it = pools_.find(c->address().text());
    if (it != pools_.end() && !closed_) p = it->second;
  }
  if (p)
    p->release(std::move(c));
  else
    c->close();
}

void Router::forget(const Address& a) {
  std::lock_guard lock(mu_);
  for (auto& [name, t] : tables_) t.forget(a);
}

void Router::forget_writer(const Address& a, const std::string& database) {
  std::lock_guard lock(mu_);
  if (auto it = tables_.find(database); it != tables_.end()) remove(it->second.writers, a);
}

void Router::close() {
  std::map<std::string, std::shared_ptr<Pool>> pools;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pools.swap(pools_);
    tables_.clear();
  }
  for (auto& [name, p] : pools) p->close();
}

}  // namespace velmora::platform::neo4j
