#include "velmora/commands/query.h"

#include <cstdlib>
#include <filesystem>

#include "platform/cli.h"
#include "platform/dotenv.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/yaml.h"
#include "velmora/constants.h"
#include "velmora/core/database.h"

namespace velmora::commands::query {

namespace cli = platform::cli;
namespace fs = std::filesystem;

void query(const std::string& cypher_query, const std::optional<std::string>& workspace) {
  fs::path dir = workspace && !workspace->empty() ? constants::WORKSPACES_DIR() / *workspace : fs::current_path();
  std::error_code ec;
  if (!fs::exists(dir / "velmora.yaml", ec)) {
    cli::echo("Error: Not in a Velmora workspace", true);
    return;
  }
  Json config, manifest;
  try {
    config = platform::yaml::load_file(dir / "velmora.yaml");
    if (!config.is_object()) throw std::runtime_error("velmora.yaml does not hold a mapping");
  } catch (const std::exception& e) {
    cli::echo(std::string("Error: ") + e.what(), true);
    return;
  }
  if (!config.contains("main_agent")) {
    cli::echo("Error: No main agent configured for this workspace", true);
    cli::echo("Hint: Re-initialize workspace with 'velmora init'");
    return;
  }
  fs::path manifest_file = dir / "agent" / "agent.yaml";
  if (!fs::exists(manifest_file, ec)) {
    cli::echo("Error: Main agent not found in workspace", true);
    return;
  }
  try {
    manifest = platform::yaml::load_file(manifest_file);
    if (!manifest.is_object()) manifest = Json::object();
  } catch (const std::exception& e) {
    cli::echo(std::string("Error: ") + e.what(), true);
    return;
  }
  std::vector<std::string> interfaces;
  if (manifest.contains("interfaces") && manifest["interfaces"].is_array())
    for (const auto& i : manifest["interfaces"]) interfaces.push_back(i.is_string() ? i.get<std::string>() : i.dump());
  if (std::find(interfaces.begin(), interfaces.end(), "IQueryable") == interfaces.end()) {
    std::string type = manifest.contains("type") && manifest["type"].is_string() ? manifest["type"].get<std::string>() : "unknown";
    cli::echo("Error: Main agent (type: " + type + ") doesn't support queries", true);
    cli::echo("Supported interfaces: " + platform::text::join(interfaces, ", "));
    return;
  }
  if (!config.contains("database")) {
    cli::echo("Error: No database configured for this workspace", true);
    return;
  }
  std::string type = config["database"].is_object() && config["database"].contains("type") && config["database"]["type"].is_string()
                         ? config["database"]["type"].get<std::string>()
                         : "";
  if (type == "managed" && fs::exists(dir / ".env", ec)) {
    try {
      for (const auto& [key, value] : platform::dotenv::read(dir / ".env"))
        if (std::getenv(key.c_str()) == nullptr) ::setenv(key.c_str(), value.c_str(), 0);
    } catch (const std::exception&) {
    }
  }
  try {
    auto client = core::get_database_client(config);
    if (!client->is_connected()) {
      cli::echo("Error: Cannot connect to database", true);
      if (type == "local") cli::echo("Hint: Is Neo4j running? Try 'docker-compose up'");
      if (type == "managed") cli::echo("Hint: Check your API token in .env file");
      return;
    }
    // agent install records the agent as `source`, workspace creation as `name`: either names it,
    // so a workspace whose agent was installed can be queried.
    const Json& main_agent = config["main_agent"];
    const char* key = main_agent.is_object() && main_agent.contains("name") ? "name" : "source";
    if (!main_agent.is_object() || !main_agent.contains(key)) throw std::out_of_range("'name'");
    const Json& agent_name = main_agent[key];
    cli::echo("Querying " + (agent_name.is_string() ? agent_name.get<std::string>() : agent_name.dump()) + "...");
    auto rows = client->query(cypher_query);
    if (rows.empty()) {
      cli::echo("No results");
      return;
    }
    Json all = Json::array();
    for (auto& r : rows) all.push_back(std::move(r));
    platform::json::DumpOptions o;
    o.indent = 2;
    cli::echo(platform::json::dumps(all, o));
  } catch (const std::exception& e) {
    cli::echo(std::string("Error: ") + e.what(), true);
  }
}

}  // namespace velmora::commands::query
