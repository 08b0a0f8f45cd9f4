// Runs the real `velmora` program of the build, as a user would, and hands back what it did.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/build_paths.h"

namespace velmora::test {

struct CliRun {
  int status = -1;
  std::string out, err;
};

inline CliRun velmora_run(const std::vector<std::string>& args, const std::string& input = "",
                          const std::optional<std::filesystem::path>& cwd = std::nullopt,
                          std::chrono::seconds timeout = std::chrono::seconds(120)) {
  platform::process::ProcessSpec spec;
  spec.argv = {velmora_binary().string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdin_data = input;
  spec.cwd = cwd;
  spec.timeout = timeout;
  auto r = platform::process::run(spec);
  return {r.exit_code, r.out, r.err};
}

}  // namespace velmora::test
