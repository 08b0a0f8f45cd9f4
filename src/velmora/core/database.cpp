/*
 * Runs Cypher for a workspace and returns each result row as JSON, either over a Neo4j driver
 * session or through an HTTP API. get_database_client picks the client from the workspace's
 * database settings and checks the keys it needs before building one. The driver path converts
 * values through row_value, with relationships in a column of their own going through
 * relationship_triple; the HTTP path passes on the rows as the service sent them.
 */
#include "velmora/core/database.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/http.h"
#include "platform/neo4j/errors.h"
#include "platform/neo4j/value_json.h"

namespace velmora::core {

namespace neo4j = platform::neo4j;
using platform::neo4j::to_json;

// Reduces a driver value to plain JSON by recursion. A node keeps only its properties, so its
// labels and id are lost. A relationship nested in a list or map falls through to to_json, because
// the triple form is built only by query for a whole column.
Json row_value(const neo4j::Value& value) {
  if (const auto* node = value.get_if<neo4j::Node>()) return to_json(node->properties);
  if (const auto* list = value.get_if<neo4j::List>()) {
    Json out = Json::array();
    for (const auto& e : *list) out.push_back(row_value(e));
    return out;
  }
  if (const auto* map = value.get_if<neo4j::Map>()) {
    Json out = Json::object();
    for (const auto& [k, v] : *map) out[k] = row_value(v);
    return out;
  }
  // A path becomes a flat array alternating node properties and relationship types: two nodes
  // joined by KNOWS give [{a}, "KNOWS", {b}]. Relationship i - 1 is the one leading to node i,
  // hence none before the first.
  if (const auto* path = value.get_if<neo4j::Path>()) {
    Json out = Json::array();
    for (size_t i = 0; i < path->nodes.size(); ++i) {
      if (i > 0 && i - 1 < path->relationships.size()) out.push_back(path->relationships[i - 1].type);
      out.push_back(to_json(path->nodes[i].properties));
    }
    return out;
  }
  return to_json(value);
}

namespace {

// The relationship triple needs both end nodes, which a bare relationship value does not carry:
// a statement returning one is answered with its start and end properties looked up by id.
Json relationship_triple(neo4j::Session& session, const neo4j::Relationship& r) {
  auto result =
      session.run("MATCH (s)-[r]->(e) WHERE id(r) = $id RETURN s, type(r) AS t, e", {{"id", neo4j::Value(r.id)}});
  auto rows = result.list();
  Json triple = Json::array();
  // No match, for instance when the relationship has since been deleted, still gives a triple,
  // with empty objects for the ends.
  if (rows.empty()) return Json::array({Json::object(), r.type, Json::object()});
  triple.push_back(row_value(rows.front()["s"]));
  triple.push_back(r.type);
  triple.push_back(row_value(rows.front()["e"]));
  return triple;
}

// Tests presence only, so a key holding null passes. The returned reference points into map, which
// must outlive it.
const Json& require(const Json& map, const char* key) {
  if (!map.is_object() || !map.contains(key)) throw std::out_of_range(std::string("'") + key + "'");
  return map[key];
}

// A non-string scalar is written as its JSON text, so 12 becomes "12".
std::string text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

std::vector<Json> LocalDatabaseClient::query(const std::string& cypher) {
  auto session = driver_->session();
  std::vector<Json> rows;
  // list() takes in all the records first, since relationship_triple runs further statements on
  // this same session inside the loop.
  auto records = session.run(cypher).list();
  for (const auto& record : records) {
    Json row = Json::object();
    for (size_t i = 0; i < record.size(); ++i) {
      const auto& v = record[i];
      if (const auto* rel = v.get_if<neo4j::Relationship>())
        row[record.keys()[i]] = relationship_triple(session, *rel);
      else
        row[record.keys()[i]] = row_value(v);
    }
    rows.push_back(std::move(row));
  }
  session.close();
  return rows;
}

// Each probe clears throttled_ first, so the text kept there belongs to the latest call. Every
// failure gives false; only the server's authentication rate limit also leaves its message.
bool LocalDatabaseClient::is_connected() {
  throttled_.clear();
  try {
    auto session = driver_->session();
    session.run("RETURN 1").consume();
    session.close();
    return true;
  } catch (const neo4j::AuthError& e) {
    if (e.code() == "Neo.ClientError.Security.AuthenticationRateLimit") throttled_ = e.message();
    return false;
  } catch (...) {
    return false;
  }
}

ManagedDatabaseClient::ManagedDatabaseClient(std::string workspace_id, std::string api_endpoint)
    : workspace_id_(std::move(workspace_id)), api_endpoint_(std::move(api_endpoint)) {
  const char* token = std::getenv("VELMORA_API_TOKEN");
  if (token == nullptr || *token == '\0') throw std::invalid_argument("VELMORA_API_TOKEN not set in environment");
  token_ = token;
  // The bearer token must not travel in clear to a remote host.
  if (!platform::http::allowed_base_url(api_endpoint_))
    throw std::invalid_argument("the managed-database API address must use https: " + api_endpoint_);
}

std::vector<Json> ManagedDatabaseClient::query(const std::string& cypher) {
  platform::http::Request req;
  req.method = "POST";
  req.url = api_endpoint_ + "/query";
  req.headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
  Json body = Json::object();
  body["workspace_id"] = workspace_id_;
  body["query"] = cypher;
  req.body = body.dump();
  req.timeout = std::chrono::seconds(30);
  auto r = platform::http::send(req);
  // Status 0 means no HTTP response came back, so the transport error is reported instead.
  if (r.status == 0) throw std::runtime_error(r.error);
  if (r.status >= 400 && r.status <= 599)
    throw std::runtime_error(std::to_string(r.status) + " error for url: " + req.url);
  Json parsed = platform::json::parse(r.body);
  if (!parsed.is_object() || !parsed.contains("results")) throw std::runtime_error("the reply holds no results");
  const Json& results = parsed["results"];
  // A single value that is not an array is returned as one row.
  if (!results.is_array()) return {results};
  return std::vector<Json>(results.begin(), results.end());
}

bool ManagedDatabaseClient::is_connected() {
  platform::http::Request req;
  req.url = api_endpoint_ + "/workspace/" + workspace_id_ + "/status";
  req.headers = {{"Authorization", "Bearer " + token_}};
  req.timeout = std::chrono::seconds(5);
  return platform::http::send(req).status == 200;
}

std::unique_ptr<DatabaseClient> get_database_client(const Workspace& workspace) {
  const Json& config = workspace.config().data;
  const Json& db = require(config, "database");
  std::string type = text(require(db, "type"));
  if (type == "local" || type == "external") {
    // Workspace creation writes bolt_port (local) and password_env (external) rather than uri and
    // password: the handle reaches a local database at its bolt_port and takes an external one's
    // password from the variable password_env names. What it cannot do without is required here.
    const Json& auth = require(db, "auth");
    if (type == "external") require(db, "uri");
    require(auth, "username");
    // The variable counts as soon as it exists, even with empty text; only when it is unset must
    // the settings hold a password.
    const bool password_in_environment = auth.contains("password_env") && auth["password_env"].is_string() &&
                                         std::getenv(auth["password_env"].get<std::string>().c_str()) != nullptr;
    if (!password_in_environment) require(auth, "password");
    return std::make_unique<LocalDatabaseClient>(workspace.connect());
  }
  if (type == "managed")
    return std::make_unique<ManagedDatabaseClient>(text(require(db, "workspace_id")),
                                                   text(require(db, "api_endpoint")));
  throw std::invalid_argument("Unknown database type: " + type);
}

}  // namespace velmora::core
