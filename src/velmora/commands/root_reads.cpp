// The root's commands that only read a file or ask the runtime (current, db status): a module of
// their own, which links no init, Docker, investigation or logging code, so they start as cheaply
// as the listings. commands/root links it for echo_browser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/cli.h"
#include "platform/neo4j/driver.h"
#include "platform/text.h"
#include "velmora/commands/root_internal.h"
#include "velmora/constants.h"
#include "velmora/core/finding_queries.h"
#include "velmora/core/workspace.h"
#include "velmora/core/command_context.h"

namespace velmora::commands::root {

namespace cli = platform::cli;
namespace fs = std::filesystem;

namespace {

// True when something accepts a TCP connection on the loopback port within a fifth of a second.
bool port_answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    ok = ::poll(&p, 1, 200) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

// The Browser address only where something answers on it. The local runtime's graph server
// speaks Bolt alone, so there the line says what it offers instead.
void echo_browser(cli::Console& console, utils::ContainerRuntime& rt, const WorkspaceDatabase& db) {
  if (port_answers(db.http_port))
    console.echo("  Neo4j Browser: " + db.http_uri());
  else if (rt.name() == "local")
    console.echo("  Neo4j Browser: none (the local runtime serves Bolt only; query with 'velmora db query')");
}

void current(const CommandContext& ctx) {
  cli::Console& console = ctx.console();
  auto path = constants::CONFIG_FILE();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    console.echo("No configuration found");
    console.echo("Initialize a workspace with 'velmora init <name>'");
    return;
  }
  // The root has read the file already, so it is known to be readable here.
  auto stored = core::current_workspace_path(ctx.global());
  if (!stored) {
    console.echo("No workspace set");
    console.echo("Use 'velmora use <workspace>' to set one");
    return;
  }
  const std::string value = stored->string();
  console.echo("Current workspace: " + core::current_workspace_name(ctx.global()).value_or(""));
  console.echo("Path: " + value);
  if (!std::filesystem::exists(value, ec)) {
    console.echo("Warning: This workspace no longer exists", true);
    console.echo("Use 'velmora use <workspace>' to set a different one");
  }
}

namespace {

// A database elsewhere has no container here: the server itself is asked. False for any other
// workspace (and for one whose velmora.yaml cannot be read), which the runtime is asked about.
bool echo_external_status(const CommandContext& ctx) {
  std::error_code ec;
  if (!fs::exists(core::workspace_config_file(ctx.workspace_dir()), ec)) return false;
  const core::Workspace* workspace = nullptr;
  try {
    workspace = &ctx.workspace();
  } catch (const std::exception&) {
    return false;
  }
  if (workspace->database().type != "external") return false;
  const std::string where = "external (database.uri of velmora.yaml)";
  try {
    platform::neo4j::DriverConfig config;
    config.connect_timeout = std::chrono::seconds(5);
    auto driver = workspace->connect(config);
    core::finding_queries::probe(*driver);
    ctx.console().echo("Database: Up, " + where);
  } catch (const std::exception& e) {
    ctx.console().echo("Database: Not answering, " + where + ": " + e.what());
  }
  return true;
}

}  // namespace

void db_status(const CommandContext& ctx) {
  cli::Console& console = ctx.console();
  const fs::path& ws = ctx.workspace_dir();
  std::error_code ec;
  if (echo_external_status(ctx)) return;
  auto& rt = ctx.workspace_runtime();
  const std::string container = ctx.database_target().container;
  const auto listed = rt.list({container, true}, std::nullopt);
  const std::string status = listed.containers.empty() ? "" : listed.containers.front().status;
  console.echo("Database: " + (status.empty() ? std::string("Not created") : status));
  if (listed.running(container) && fs::exists(core::workspace_config_file(ws), ec)) {
    WorkspaceDatabase db;
    try {
      db = ctx.workspace().database();
    } catch (const std::exception&) {
    }
    console.echo("\nConnection:");
    echo_browser(console, rt, db);
    console.echo("  Bolt: " + db.bolt_uri());
  }
}

}  // namespace velmora::commands::root

VELMORA_COMMAND(current) { velmora::commands::root::current(context); }
VELMORA_COMMAND(db_status) { velmora::commands::root::db_status(context); }
