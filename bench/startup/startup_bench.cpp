// Whole-process start of `velmora`, every command against `git --version`: each run of a command
// follows a run of git, so both see the same machine load, and a command's figure is the ratio of
// its median to the median of the git runs paired with it.
//
// The commands come from the command table itself: every leaf command's cheapest runs are its
// `--help` and, for a command that only reads (list, status, info, show, log, ...), a run on the
// bench's one empty workspace with every required parameter given that workspace's name; `--help`
// needs no command module, the run loads the command's own. Targets: `velmora --version` and
// `velmora --help` within 3x of git, every other run within 5x.
//
// Run: build/bench/startup_bench [rounds] [filter]   (default 15 rounds; a filter keeps the runs
// whose command line contains it). Exit status 1 names the runs that missed their target, 2 a run
// that did not finish.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmora/command_core/table.h"

extern char** environ;

namespace {

namespace cli = velmora::platform::cli;
namespace fs = std::filesystem;

const char* const kWorkspace = "demo";
constexpr int kRunLimitMs = 10000;

// Leaf commands named so only read; they get a run on the empty workspace besides their --help.
const std::set<std::string>& reading_names() {
  static const std::set<std::string> names = {"list", "status",  "info",  "show",     "log",
                                              "logs", "current", "stats", "listkeys", "listbackups"};
  return names;
}

struct Probe {
  std::string label;  // the command line after "velmora"
  std::vector<std::string> argv;
  double target;
  std::vector<double> ms, git_ms;
  int status = 0;  // exit status of the first run
};

struct Run {
  double ms = -1;  // negative: did not end by itself within the limit, or could not start
  int status = 0;
};

// Spawns argv with stdin, stdout and stderr on /dev/null and waits for it, at most kRunLimitMs.
Run run_once(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Run run;
  if (rc != 0) return run;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd pfd{fd, POLLIN, 0};
  if (fd >= 0 && ::poll(&pfd, 1, kRunLimitMs) == 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (fd >= 0) ::close(fd);
  if (WIFEXITED(status)) {
    run.ms = ms;
    run.status = WEXITSTATUS(status);
  }
  return run;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(std::lround(q * static_cast<double>(v.size() - 1)))];
}

std::vector<std::string> velmora_argv(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {VELMORA_BIN};
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The run on the empty workspace: the path, then every required parameter given its name.
std::vector<std::string> workspace_run(const std::vector<std::string>& path, const cli::Command& leaf) {
  std::vector<std::string> words = path;
  for (const cli::Param& p : leaf.params) {
    if (!p.required) continue;
    if (!p.positional()) words.push_back("--" + p.key());
    words.push_back(kWorkspace);
  }
  return words;
}

void add_probe(std::vector<Probe>& probes, std::vector<std::string> words, double target) {
  probes.push_back({"velmora " + joined(words), velmora_argv(words), target, {}, {}, 0});
}

// Every leaf of the table below path, with an attached group's own --help (which loads its module).
void collect(const cli::Command& c, std::vector<std::string> path, std::vector<Probe>& probes) {
  path.push_back(c.name);
  if (c.group || c.attached) {
    if (c.attached) {
      auto help = path;
      help.push_back("--help");
      add_probe(probes, help, 5);
    }
    for (const cli::Command& sub : c.commands) collect(sub, path, probes);
    return;
  }
  auto help = path;
  help.push_back("--help");
  add_probe(probes, help, 5);
  if (reading_names().count(c.name)) add_probe(probes, workspace_run(path, c), 5);
}

// A loopback port nothing listens on right now, so the workspace's database is never someone else's.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) ::close(s);
  return port;
}

// A HOME of its own with one workspace that holds nothing yet.
fs::path make_home() {
  fs::path home = fs::temp_directory_path() / ("velmora-startup-bench-" + std::to_string(getpid()));
  fs::create_directories(home / ".velmora" / "workspaces" / kWorkspace);
  std::ofstream(home / ".velmora" / "workspaces" / kWorkspace / "velmora.yaml")
      << "name: " << kWorkspace << "\ndatabase:\n  type: local\n  bolt_port: " << free_port() << "\n";
  return home;
}

std::string ratio_text(double r) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1fx", r);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  if (rounds < 1) rounds = 1;
  const std::string filter = argc > 2 ? argv[2] : "";

  std::vector<Probe> probes;
  add_probe(probes, {"--version"}, 3);
  add_probe(probes, {"--help"}, 3);
  for (const cli::Command& c : velmora::command_core::command_table()) collect(c, {}, probes);
  if (!filter.empty()) std::erase_if(probes, [&](const Probe& p) { return p.label.find(filter) == std::string::npos; });

  const fs::path home = make_home();
  setenv("HOME", home.c_str(), 1);
  setenv("VELMORA_RUNTIME", "local", 1);
  const std::vector<std::string> git = {"git", "--version"};

  auto give_up = [&](const Probe& p) {
    std::fprintf(stderr, "%s did not finish within %d ms\n", p.label.c_str(), kRunLimitMs);
    fs::remove_all(home);
    return 2;
  };
  run_once(git);  // warm the page cache
  for (auto& p : probes) {
    Run warm = run_once(p.argv);
    if (warm.ms < 0) return give_up(p);
    p.status = warm.status;
  }
  for (int r = 0; r < rounds; ++r) {
    for (auto& p : probes) {
      Run g = run_once(git);
      Run v = run_once(p.argv);
      if (v.ms < 0) return give_up(p);
      if (g.ms < 0) continue;
      p.git_ms.push_back(g.ms);
      p.ms.push_back(v.ms);
    }
  }
  fs::remove_all(home);

  std::vector<std::string> missed;
  std::vector<double> all_git;
  std::printf("%-58s %6s %9s %8s %7s %13s %6s\n", "command", "exit", "median ms", "git ms", "ratio", "middle half",
              "target");
  for (const auto& p : probes) {
    const double m = quantile(p.ms, 0.5), g = quantile(p.git_ms, 0.5);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < p.ms.size(); ++i) ratios.push_back(p.ms[i] / p.git_ms[i]);
    all_git.insert(all_git.end(), p.git_ms.begin(), p.git_ms.end());
    const double ratio = g > 0 ? m / g : 0;
    const bool met = ratio <= p.target;
    if (!met) missed.push_back(p.label);
    std::printf("%-58s %6d %9.2f %8.2f %7s %6s-%-6s %5s %s\n", p.label.c_str(), p.status, m, g,
                ratio_text(ratio).c_str(), ratio_text(quantile(ratios, 0.25)).c_str(),
                ratio_text(quantile(ratios, 0.75)).c_str(), ratio_text(p.target).c_str(), met ? "met" : "MISSED");
  }
  std::printf("(%d interleaved rounds, %zu runs; git --version median %.2f ms, %.2f-%.2f ms middle half)\n", rounds,
              probes.size(), quantile(all_git, 0.5), quantile(all_git, 0.25), quantile(all_git, 0.75));
  for (const auto& label : missed) std::fprintf(stderr, "MISSED: %s\n", label.c_str());
  return missed.empty() ? 0 : 1;
}
