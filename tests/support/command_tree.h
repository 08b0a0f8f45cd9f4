// Runs a command object through a command tree of its own, as the program's root would, and hands
// back what it printed: for commands a module defines but the root attaches nowhere.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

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
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  TreeRun r;
  r.status = platform::cli::run(*root, std::move(args));
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

}  // namespace velmora::test
