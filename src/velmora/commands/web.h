// `velmora web --ws NAME`: serves the workspace's web dashboard and the HTTP API behind it on
// 127.0.0.1 (a free port), behind a token made for this launch; the address printed carries it.
#pragma once

#include <string>

namespace velmora::core {
class CommandContext;
}

namespace velmora::commands::web {

// The command's name, help and option, in one place: the root's command table declares `web` with
// them and loads this module when it runs.
inline constexpr const char* NAME = "web";
inline constexpr const char* HELP = "Open the web dashboard of a workspace";
inline constexpr const char* WS_OPTION = "--ws";
inline constexpr const char* WS_HELP = "Workspace name (default: the current workspace)";
// What it says when neither --ws nor the current workspace names one.
inline constexpr const char* NO_WORKSPACE = "No workspace given. Use --ws NAME or 'velmora use <workspace>'";

// Serves the context's workspace until interrupted (Ctrl+C or SIGTERM); a port that cannot be had
// ends in cli::CommandError.
void web(const core::CommandContext& ctx);

}  // namespace velmora::commands::web
