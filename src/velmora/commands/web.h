// `velmora web --ws NAME`: serves the workspace's web dashboard and the HTTP API behind it on
// 127.0.0.1 (a free port), behind a token made for this launch; the address printed carries it.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace velmora::commands::web {

// The command's name, help and options, in one place.
inline constexpr const char* NAME = "web";
inline constexpr const char* HELP = "Open the web dashboard of a workspace";
inline constexpr const char* WS_OPTION = "--ws";
inline constexpr const char* WS_HELP = "Workspace name (default: the current workspace)";

// Serves until interrupted (Ctrl+C or SIGTERM). An unknown workspace or none at all gives an
// "Error: " line; a port that cannot be had ends in cli::CommandError.
void web(const std::string& workspace);

// Adds the `web` command to root and returns it.
CLI::App* attach(CLI::App& root);

}  // namespace velmora::commands::web
