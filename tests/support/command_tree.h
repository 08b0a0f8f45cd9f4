// Runs a command object through a command tree of its own, as the program's root would, on a
// console of its own, and hands back what it printed (colour removed): for commands a module
// defines but the root attaches nowhere. A question it asks is refused, as at a closed standard
// input.
#pragma once

#include <string>
#include <vector>

#include "platform/cli.h"

namespace velmora::test {

struct TreeRun {
  int status = -1;
  std::string out, err;
};

// `attach` adds the command under the root it is given.
template <typename Attach>
TreeRun run_in_tree(Attach attach, std::vector<std::string> args) {
  auto root = platform::cli::make_root("velmora", "Velmora", "0.0.0");
  attach(*root);
  platform::cli::Outcome outcome;
  platform::cli::OutcomeConsole console(outcome);
  TreeRun r;
  r.status = platform::cli::run(*root, std::move(args), console);
  r.out = outcome.out;
  r.err = outcome.err;
  return r;
}

}  // namespace velmora::test
