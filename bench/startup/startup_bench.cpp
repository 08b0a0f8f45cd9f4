// Whole-process start of `velmora`, interleaved with `git --version` in one run so that both see
// the same machine load: each round starts git, then each velmora command, and the figures are
// the medians over all rounds and their ratios to git's median.
//
// Targets: `velmora --version` and `velmora --help` within 3x of `git --version`, `velmora ws list`
// within 5x. Run: build/bench/startup_bench [rounds]   (default 41; exit status 1 when a target is
// missed).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Probe {
  std::string label;
  std::vector<std::string> argv;
  double target;  // ratio to git's median; 0 for git itself
  std::vector<double> ms;
};

// Milliseconds from spawn to exit; negative when the program did not end with status 0.
double run_once(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 41;
  if (rounds < 1) rounds = 1;

  // A HOME of its own with one workspace, so `ws list` has something to read.
  namespace fs = std::filesystem;
  fs::path home = fs::temp_directory_path() / ("velmora-startup-bench-" + std::to_string(getpid()));
  fs::create_directories(home / ".velmora" / "workspaces" / "demo");
  std::ofstream(home / ".velmora" / "workspaces" / "demo" / "velmora.yaml")
      << "name: demo\ndatabase:\n  type: local\n  bolt_port: 7687\n";
  setenv("HOME", home.c_str(), 1);
  setenv("VELMORA_RUNTIME", "local", 1);

  std::vector<Probe> probes = {
      {"git --version", {"git", "--version"}, 0, {}},
      {"velmora --version", {VELMORA_BIN, "--version"}, 3, {}},
      {"velmora --help", {VELMORA_BIN, "--help"}, 3, {}},
      {"velmora ws list", {VELMORA_BIN, "ws", "list"}, 5, {}},
  };
  for (auto& p : probes) run_once(p.argv);  // warm the page cache
  for (int r = 0; r < rounds; ++r) {
    for (auto& p : probes) {
      double ms = run_once(p.argv);
      if (ms < 0) {
        std::fprintf(stderr, "%s failed\n", p.label.c_str());
        fs::remove_all(home);
        return 2;
      }
      p.ms.push_back(ms);
    }
  }
  fs::remove_all(home);

  const double git = median(probes[0].ms);
  bool met = true;
  std::printf("%-20s %10s %8s %8s\n", "command", "median ms", "ratio", "target");
  for (const auto& p : probes) {
    double m = median(p.ms);
    double ratio = git > 0 ? m / git : 0;
    std::string verdict = p.target == 0 ? "" : ratio <= p.target ? "met" : "MISSED";
    if (p.target != 0 && ratio > p.target) met = false;
    std::printf("%-20s %10.2f %7.1fx %7s %s\n", p.label.c_str(), m, ratio,
                p.target == 0 ? "" : (std::to_string(static_cast<int>(p.target)) + "x").c_str(), verdict.c_str());
  }
  std::printf("(%d interleaved rounds)\n", rounds);
  return met ? 0 : 1;
}
