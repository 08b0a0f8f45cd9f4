// The module of the read-only knowledge commands (`velmora status`, `velmora log`), which link no
// merger, life cycle or registry code, and of what every knowledge command shares: the one
// connection to the local database of the workspace behind --ws, the command boundary and small
// readers.
// The knowledge module (commands/knowledge) links it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/cli.h"
#include "platform/json.h"

#pragma GCC visibility push(default)

namespace velmora::platform::neo4j {
class Driver;
}
namespace velmora::core {
class CommandContext;
}

namespace velmora::commands::knowledge {

// A driver for the database of the context's workspace (local or elsewhere, Workspace::graph_driver)
// whose probe ("RETURN 1") answered. Without `required` every failure gives nullptr silently (a
// velmora.yaml that cannot be read excepted), its reason in *why_none when given; with it, a
// cli::CommandError says why.
std::unique_ptr<platform::neo4j::Driver> get_neo4j_driver(const core::CommandContext& ctx, bool required = false,
                                                          std::string* why_none = nullptr);

// check_investigation_id, reported as a command error (exit status 1) before anything is read
// or written.
void require_investigation_id(const std::string& inv_id);

// The integer under key as text, "0" when it is missing or no integer.
std::string count_text(const Json& mapping, const char* key);

// The value under key as a user reads it: text as it is, other values in their YAML/JSON form,
// `fallback` when the key is missing or null.
std::string text_or(const Json& mapping, const char* key, const std::string& fallback);

// Runs a command's body: an error that no step of it handles (a failing query, a file that cannot
// be written) ends the invocation with "Error: <what>" and status 1 instead of escaping the
// command tree.
template <typename Body>
void guarded(Body body) {
  try {
    body();
  } catch (const platform::cli::CommandError&) {
    throw;
  } catch (const platform::cli::UsageError&) {
    throw;
  } catch (const platform::cli::Abort&) {
    throw;
  } catch (const std::exception& e) {
    throw platform::cli::CommandError(e.what());
  }
}

// ---- commands ----

// Each acts on the context's workspace.
void status(const std::string& investigation, const core::CommandContext& ctx, bool show_imports);
void log(const std::string& investigation, const core::CommandContext& ctx);

}  // namespace velmora::commands::knowledge

#pragma GCC visibility pop
