/*
 * Runs one Cypher query against a workspace's database and prints the rows as a single indented
 * JSON array. A chain of checks comes first: the workspace must be found and readable, its agent
 * manifest must list IQueryable, and its database settings must be present. A failed check leaves
 * through refuse, which throws, so the steps after it can rely on what was checked. A managed
 * database's .env is put into the process environment before the client is created, and that order
 * has to stay. Errors raised while connecting or querying are turned into the same kind of
 * refusal.
 */
#include "velmora/commands/query.h"

#include <cstdlib>
#include <filesystem>

#include "platform/cli.h"
#include "platform/dotenv.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/yaml.h"
#include "velmora/constants.h"
#include "velmora/core/command_context.h"
#include "velmora/core/database.h"
#include "velmora/core/workspace.h"

namespace velmora::commands::query {

namespace cli = platform::cli;
namespace fs = std::filesystem;

namespace {

// Tests presence and non-null only, so a number or an empty string also passes. The object test
// comes first because callers may hand in a null section.
bool has_text(const Json& section, const char* key) {
  return section.is_object() && section.contains(key) && !section[key].is_null();
}

// What an external database's settings lack before a connection can be tried, in words that
// name the setting; nullopt when nothing is missing.
std::optional<std::string> missing_external_setting(const Json& database) {
  if (!has_text(database, "uri")) return "The external database has no address: set database.uri in velmora.yaml";
  // An absent auth section becomes null, which has_text answers with false, so the missing user is
  // what gets reported.
  const Json auth = database.contains("auth") ? database["auth"] : Json();
  if (!has_text(auth, "username"))
    return "The external database has no user: set database.auth.username in velmora.yaml";
  // A password written in the settings wins: password_env is then not looked at, even if its
  // variable is unset.
  if (has_text(auth, "password")) return std::nullopt;
  if (auth.is_object() && auth.contains("password_env") && auth["password_env"].is_string()) {
    std::string var = auth["password_env"].get<std::string>();
    // Only an unset variable counts as missing; one set to an empty string passes here.
    if (std::getenv(var.c_str()) != nullptr) return std::nullopt;
    return "The external database's password is not set: set the environment variable " + var +
           " (named by database.auth.password_env in velmora.yaml)";
  }
  return "The external database has no password: set database.auth.password_env or database.auth.password in "
         "velmora.yaml";
}

// The query reports its refusals and then ends normally, with status 0.
[[noreturn]] void refuse(const std::string& message, std::string then = "") {
  throw cli::CommandError(message, std::move(then), 0);
}

// The workspace queried: the one --ws names, else the one in the current working directory (kept
// in `here`), refused when there is none or its velmora.yaml is missing or cannot be read.
const core::Workspace& queried_workspace(const core::CommandContext& ctx, std::optional<core::Workspace>& here) {
  // A name given with --ws must resolve to a workspace; it does not fall back to the current
  // directory.
  const bool named = !ctx.workspace_name().empty();
  if (named && !ctx.has_workspace()) refuse("Not in a Velmora workspace");
  const fs::path dir = named ? ctx.workspace_dir() : fs::current_path();
  std::error_code ec;
  // With the error_code overload a failed lookup does not throw; it reads as "not there" and gives
  // the same refusal.
  if (!fs::exists(core::workspace_config_file(dir), ec)) refuse("Not in a Velmora workspace");
  try {
    if (named) return ctx.workspace();
    // The returned reference points into here, so the caller's optional must outlive every use of
    // it. The named case returns the context's own workspace and leaves here empty.
    return here.emplace(core::Workspace::at(dir, ctx.global(), ctx.runtimes(),
                                            [&out = ctx.console()](const std::string& line) { out.echo(line, true); }));
  } catch (const std::exception& e) {
    refuse(e.what());
  }
}

}  // namespace

void query(const core::CommandContext& ctx, const std::string& cypher_query) {
  cli::Console& console = ctx.console();
  // Declared before the reference below because it may own the workspace that reference names.
  std::optional<core::Workspace> here;
  const core::Workspace& workspace_handle = queried_workspace(ctx, here);
  const fs::path dir = ctx.has_workspace() ? ctx.workspace_dir() : fs::current_path();
  std::error_code ec;
  const Json& config = workspace_handle.config().data;
  Json manifest;
  if (!config.contains("main_agent"))
    refuse("No main agent configured for this workspace", "Hint: Re-initialize workspace with 'velmora init'");
  fs::path manifest_file = core::agent_directory(dir) / "agent.yaml";
  if (!fs::exists(manifest_file, ec)) refuse("Main agent not found in workspace");
  try {
    manifest = platform::yaml::load_file(manifest_file);
    // An empty file or a list is treated as a manifest without entries, so it ends in the refusal
    // below with type "unknown".
    if (!manifest.is_object()) manifest = Json::object();
  } catch (const std::exception& e) {
    refuse(e.what());
  }
  // Entries that are not strings are kept in their JSON form, so the refusal can still show them.
  // They cannot match, since the test below wants exactly IQueryable.
  std::vector<std::string> interfaces;
  if (manifest.contains("interfaces") && manifest["interfaces"].is_array())
    for (const auto& i : manifest["interfaces"]) interfaces.push_back(i.is_string() ? i.get<std::string>() : i.dump());
  if (std::find(interfaces.begin(), interfaces.end(), "IQueryable") == interfaces.end()) {
    std::string type =
        manifest.contains("type") && manifest["type"].is_string() ? manifest["type"].get<std::string>() : "unknown";
    refuse("Main agent (type: " + type + ") doesn't support queries",
           "Supported interfaces: " + platform::text::join(interfaces, ", "));
  }
  if (!config.contains("database")) refuse("No database configured for this workspace");
  // Stays empty when the type is absent or not a string. An empty type matches none of the cases
  // below, so the connection is tried without preparation and a failure carries no hint.
  std::string type = config.at("database").is_object() && config.at("database").contains("type") &&
                             config.at("database")["type"].is_string()
                         ? config.at("database")["type"].get<std::string>()
                         : "";
  // Must run before the client is created below. Variables already set in the environment keep
  // their values over those in .env.
  if (type == "managed" && fs::exists(core::workspace_env_file(dir), ec)) {
    // A .env that cannot be read does not stop the query; the connection attempt then decides with
    // the environment as it is.
    try {
      for (const auto& [key, value] : platform::dotenv::read(core::workspace_env_file(dir)))
        if (std::getenv(key.c_str()) == nullptr) ::setenv(key.c_str(), value.c_str(), 0);
    } catch (const std::exception&) {
    }
  }
  // Checked ahead of the connection, so the user is told which setting is absent rather than only
  // that connecting failed.
  if (type == "external") {
    if (auto missing = missing_external_setting(config.at("database"))) refuse(*missing);
  }
  try {
    auto client = core::get_database_client(workspace_handle);
    if (!client->is_connected()) {
      // A database that answered, holding the login back, is running: the password is wrong.
      if (const std::string why = client->login_throttled(); !why.empty())
        refuse("Cannot connect to database: the login was throttled after repeated wrong passwords: " + why,
               "Hint: Check the database password in the workspace's settings");
      std::string hint;
      if (type == "local") hint = "Hint: Is Neo4j running? Try 'docker-compose up'";
      if (type == "managed") hint = "Hint: Check your API token in .env file";
      refuse("Cannot connect to database", hint);
    }
    // agent install records the agent as `source`, workspace creation as `name`: either names it,
    // so a workspace whose agent was installed can be queried.
    const Json& main_agent = config.at("main_agent");
    // With {"source": "x"} the key is "source" and the line printed is "Querying x...". With
    // neither key, or no object at all, the next line throws and the last handler turns that into
    // a refusal.
    const char* key = main_agent.is_object() && main_agent.contains("name") ? "name" : "source";
    if (!main_agent.is_object() || !main_agent.contains(key)) throw std::out_of_range("'name'");
    const Json& agent_name = main_agent[key];
    console.echo("Querying " + (agent_name.is_string() ? agent_name.get<std::string>() : agent_name.dump()) + "...");
    auto rows = client->query(cypher_query);
    // An empty result prints this sentence, not an empty JSON array.
    if (rows.empty()) {
      console.echo("No results");
      return;
    }
    Json all = Json::array();
    // Moves each row out, so rows must not be read after this loop.
    for (auto& r : rows) all.push_back(std::move(r));
    platform::json::DumpOptions o;
    o.indent = 2;
    console.echo(platform::json::dumps(all, o));
  } catch (const cli::CommandError&) {
    // Lets refusals made inside the try pass unchanged with their hint; the handler below would
    // keep only the message.
    throw;
  } catch (const std::exception& e) {
    refuse(e.what());
  }
}

}  // namespace velmora::commands::query

VELMORA_COMMAND(db_query) { velmora::commands::query::query(context, args.text("cypher_query")); }
