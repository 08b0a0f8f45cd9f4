// `velmora web --ws NAME`: serves the workspace's web dashboard and the HTTP API behind it on
// 127.0.0.1 (a free port), behind a token made for this launch; the address printed carries it.
#pragma once

#include <string>

namespace velmora::commands::web {

// The command's name, help and option, in one place: the root's command table declares `web` with
// them and loads this module when it runs.
inline constexpr const char* NAME = "web";
inline constexpr const char* HELP = "Open the web dashboard of a workspace";
inline constexpr const char* WS_OPTION = "--ws";
inline constexpr const char* WS_HELP = "Workspace name (default: the current workspace)";

// Serves until interrupted (Ctrl+C or SIGTERM). An unknown workspace or none at all gives an
// "Error: " line; a port that cannot be had ends in cli::CommandError.
void web(const std::string& workspace);

}  // namespace velmora::commands::web
