// The `fork` command: copies an installed agent package under a new name and records, in the
// copy's manifest, the package it came from. No command line names it; it is this module's
// function alone.
#pragma once

#include <string>

#include "platform/cli.h"

#pragma GCC visibility push(default)

namespace velmora::commands::fork {

// Every failure ends in "Error: Failed to fork agent: {error}" on stderr; nothing is removed.
// What it reports is printed on `console`.
void fork(platform::cli::Console& console, const std::string& source_agent, const std::string& name, bool empty);

// The command as the module defines it, `fork SOURCE_AGENT --name NAME [--empty]`, added under
// parent. The root group does not attach it.
CLI::App* fork_command(CLI::App& parent);

}  // namespace velmora::commands::fork

#pragma GCC visibility pop
