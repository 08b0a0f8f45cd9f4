#include "core/graphd_server.h"

namespace velmora::core::testing {

namespace neo4j = platform::neo4j;

neo4j::Driver GraphdServer::driver(const std::string& password) const {
  return neo4j::Driver(uri(), neo4j::basic_auth(kUser, password));
}

std::vector<neo4j::Record> GraphdServer::run(const std::string& query, neo4j::Map params) const {
  auto d = driver();
  auto session = d.session();
  return session.run(query, std::move(params)).list();
}

void GraphdServer::clear() const { run("MATCH (n) DETACH DELETE n"); }

}  // namespace velmora::core::testing
