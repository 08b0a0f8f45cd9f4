// Runs the real `velmora` program of the build, as a user would, and hands back what it did.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// The processes whose parent is pid, from each of its threads' /proc children lists.
inline std::vector<pid_t> child_processes(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    for (pid_t child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

// The real program started in the background (its output to `output`), for the tests that signal
// it; the caller ends it.
inline pid_t velmora_spawn(const std::vector<std::string>& args, const std::filesystem::path& output) {
  platform::process::ProcessSpec spec;
  spec.argv = {velmora_binary().string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdout_file = output;
  spec.merge_stderr = true;
  return platform::process::spawn_detached(spec);
}

}  // namespace velmora::test
