// The one connection to the database of the workspace behind --ws (local or elsewhere), and the shared readers.
#include <filesystem>

#include "platform/cli.h"
#include "platform/neo4j/driver.h"
#include "velmora/commands/knowledge_reports.h"
#include "velmora/core/finding_queries.h"
#include "velmora/core/command_context.h"
#include "velmora/core/workspace.h"
#include "velmora/knowledge_store/store.h"

namespace velmora::commands::knowledge {

namespace cli = platform::cli;
namespace fs = std::filesystem;
namespace neo4j = platform::neo4j;

// A driver is handed out only after the configuration file is found, it loads, its database is one
// reached over Bolt, and a probe has succeeded. Apart from a configuration that fails to load,
// every failure goes through `none`: it throws when `required` is set, and otherwise gives null,
// with the reason in `why_none` if the caller passed one.
std::unique_ptr<neo4j::Driver> get_neo4j_driver(const core::CommandContext& ctx, bool required, std::string* why_none) {
  // Why there is no driver: the required caller's error, the others' note.
  auto none = [&](const std::string& why) -> std::unique_ptr<neo4j::Driver> {
    if (required) throw cli::CommandError(why);
    if (why_none != nullptr) *why_none = why;
    return nullptr;
  };
  const fs::path config_path = core::workspace_config_file(ctx.workspace_dir());
  std::error_code ec;
  if (!fs::exists(config_path, ec)) return none("Workspace config not found: " + config_path.string());
  const core::Workspace* workspace = nullptr;
  try {
    workspace = &ctx.workspace();
  } catch (const std::exception& e) {
    // A damaged configuration is worth saying whatever the caller needs: it is not "no database".
    throw cli::CommandError("Cannot read workspace config " + config_path.string() + ": " + e.what());
  }
  if (!workspace->database().over_bolt()) return none("Workspace does not have a local database configured");
  const std::string& workspace_name = workspace->name();
  try {
    auto driver = workspace->graph_driver();
    // Probing inside the try means a database that does not answer is sorted and worded below, not
    // met by the caller's first query.
    core::finding_queries::probe(*driver);
    return driver;
  } catch (const std::exception& e) {
    const std::string message = e.what();
    const auto* driver_error = dynamic_cast<const neo4j::DriverError*>(&e);
    // Either sign is enough: the message text of any exception, or the type name of a driver
    // error. Other failures keep their own message.
    if (message.find("Connection refused") != std::string::npos ||
        (driver_error != nullptr && driver_error->type_name().find("ServiceUnavailable") != std::string_view::npos))
      return none(workspace->database().is_local()
                      ? "Database is not running. Start it with:\n\n  velmora db start --ws " + workspace_name
                      : "The workspace's database elsewhere (database.uri of its velmora.yaml) is not answering: " +
                            message);
    return none("Cannot connect to database: " + message);
  }
}

}  // namespace velmora::commands::knowledge

namespace velmora::commands::knowledge {

// Only InvalidName becomes a command error; any other exception passes through unchanged.
void require_investigation_id(const std::string& inv_id) {
  try {
    knowledge_store::check_investigation_id(inv_id);
  } catch (const knowledge_store::InvalidName& e) {
    throw cli::CommandError(e.what());
  }
}

// A count of 12 gives "12"; a missing key, null, "12" as text or 12.0 gives "0", so a malformed
// snapshot still prints.
std::string count_text(const Json& mapping, const char* key) {
  if (!mapping.is_object()) return "0";
  auto it = mapping.find(key);
  return it != mapping.end() && it->is_number_integer() ? it->dump() : "0";
}

std::string text_or(const Json& mapping, const char* key, const std::string& fallback) {
  if (!mapping.is_object()) return fallback;
  auto it = mapping.find(key);
  // Null counts as absent, but an empty string is returned as it is, not replaced by the fallback.
  if (it == mapping.end() || it->is_null()) return fallback;
  // Other values become their JSON text, so the number 7 gives "7".
  return it->is_string() ? it->get<std::string>() : platform::json::dumps(*it);
}

}  // namespace velmora::commands::knowledge
