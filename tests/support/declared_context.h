// A command's handler called by name in a test, handed the context the command boundary makes for
// it from the command's declaration in the program's command table: its workspace resolved, or
// refused, exactly as when the program runs it.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/cli.h"
#include "velmora/command_core/table.h"
#include "velmora/core/command_context.h"

namespace velmora::test {

// The declaration at `path` (its groups' names, then its own) in the program's command table.
inline const platform::cli::Command& declared_command(const std::vector<std::string>& path) {
  const std::vector<platform::cli::Command>* level = &command_core::command_table();
  const platform::cli::Command* found = nullptr;
  for (const std::string& name : path) {
    found = nullptr;
    for (const auto& c : *level)
      if (c.name == name) found = &c;
    if (found == nullptr) throw std::logic_error("the command table has no command '" + name + "'");
    level = &found->commands;
  }
  if (found == nullptr) throw std::logic_error("no command named");
  return *found;
}

// Calls `handler` with the context the boundary makes for the command at `path` given `texts`
// (keyed as its handler reads them, after the entry's renaming; each one counts as given on the
// command line), on `console`. What the boundary throws (the
// not-found line, the no-current-workspace line) ends it before the handler runs.
template <typename Handler>
void with_context(const std::vector<std::string>& path, std::map<std::string, std::string> texts,
                  platform::cli::Console& console, Handler&& handler) {
  platform::cli::Args args;
  for (const auto& given : texts) args.seen[given.first] = true;
  args.texts = std::move(texts);
  const auto context =
      core::build_command_context(declared_command(path).entry, args, console, std::make_shared<core::Invocation>());
  std::forward<Handler>(handler)(core::command_context(*context));
}

// The same on the process's own streams.
template <typename Handler>
void with_context(const std::vector<std::string>& path, std::map<std::string, std::string> texts, Handler&& handler) {
  with_context(path, std::move(texts), platform::cli::process_console(), std::forward<Handler>(handler));
}

}  // namespace velmora::test
