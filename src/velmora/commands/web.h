// `velmora web --ws NAME`: serves the workspace's web dashboard and the HTTP API behind it on
// 127.0.0.1 (a free port), behind a token made for this launch; the address printed carries it.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "platform/cli.h"
#include "platform/module_loader.h"

namespace velmora::commands::web {

// The command's name, help and options, in one place.
inline constexpr const char* NAME = "web";
inline constexpr const char* HELP = "Open the web dashboard of a workspace";
inline constexpr const char* WS_OPTION = "--ws";
inline constexpr const char* WS_HELP = "Workspace name (default: the current workspace)";

// Serves until interrupted (Ctrl+C or SIGTERM). An unknown workspace or none at all gives an
// "Error: " line; a port that cannot be had ends in cli::CommandError.
void web(const std::string& workspace);

// What the module exports for the command line, which loads it only when `web` runs (the HTTP
// server and its libraries stay out of every other command's start).
using RunEntry = void(const std::string& workspace);

// Adds the `web` command to root and returns it.
inline CLI::App* attach(CLI::App& root) {
  static std::string workspace;
  CLI::App* cmd = platform::cli::add_command(root, NAME, HELP);
  cmd->add_option(WS_OPTION, workspace, WS_HELP)->type_name("NAME");
  platform::cli::on_run(cmd, [] {
    RunEntry* run = nullptr;
    try {
      run = platform::module_loader::module_symbol<RunEntry>("commands/web", "velmora_commands_web_run");
    } catch (const std::exception& e) {
      throw platform::cli::CommandError(e.what());
    }
    run(workspace);
  });
  return cmd;
}

}  // namespace velmora::commands::web

extern "C" velmora::commands::web::RunEntry velmora_commands_web_run;
