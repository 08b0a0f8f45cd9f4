// The `fork` command: copies an installed agent package under a new name and records, in the
// copy's manifest, the package it came from. No command line names it; it is this module's
// function alone.
#pragma once

#include <string>

#pragma GCC visibility push(default)

namespace velmora::commands::fork {

// Every failure ends in "Error: Failed to fork agent: {error}" on stderr; nothing is removed.
void fork(const std::string& source_agent, const std::string& name, bool empty);

}  // namespace velmora::commands::fork

#pragma GCC visibility pop
