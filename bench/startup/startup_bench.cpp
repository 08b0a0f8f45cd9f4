// Whole-process start of `velmora` on the path users take: the bench's workspace is made by
// `velmora init` under the local runtime, so its runtime is recorded and every command that logs
// in makes the listener check first.
//
// Two roads, each run of a command following a run of its anchor, so both see the same machine
// load, and a figure being the ratio of the command's median to the median of the anchor runs
// paired with it:
// - the graph server stopped: every leaf command of the command table, its `--help` and, for a
//   command that only reads (list, status, info, show, log, ...), a run on the workspace with
//   every required parameter given the workspace's name, against `git --version`. Targets:
//   `velmora --version` and `velmora --help` within 3x of git, every other run within 5x.
// - the graph server and velmora's Redis running: each reading run that connects to one of them
//   (it leaves a socket on their ports behind), against `redis-cli -a PASS PING` on a redis-server
//   of the bench's own, a client that connects, logs in and asks once. Target 2x.
//
// Run: build/bench/startup_bench [rounds] [filter]   (default 15 rounds; a filter keeps the runs
// whose command line contains it). Exit status 1 names the runs that missed their target, 2 a run
// that did not finish or a set-up step that failed.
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/yaml.h"
#include "velmora/command_core/table.h"

extern char** environ;

namespace {

namespace cli = velmora::platform::cli;
namespace fs = std::filesystem;

const char* const kWorkspace = "demo";
constexpr int kRunLimitMs = 10000;

// Leaf commands named so only read; they get a run on the workspace besides their --help.
const std::set<std::string>& reading_names() {
  static const std::set<std::string> names = {"list", "status",  "info",  "show",     "log",
                                              "logs", "current", "stats", "listkeys", "listbackups"};
  return names;
}

struct Probe {
  std::string label;  // the command line after "velmora"
  std::vector<std::string> argv;
  double target;
  bool reads = false;  // a run on the workspace rather than a --help
  std::vector<double> ms, anchor_ms;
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

// The run on the workspace: the path, then every required parameter given its name.
std::vector<std::string> workspace_run(const std::vector<std::string>& path, const cli::Command& leaf) {
  std::vector<std::string> words = path;
  for (const cli::Param& p : leaf.params) {
    if (!p.required) continue;
    if (!p.positional()) words.push_back("--" + p.key());
    words.push_back(kWorkspace);
  }
  return words;
}

void add_probe(std::vector<Probe>& probes, std::vector<std::string> words, double target, bool reads = false) {
  probes.push_back({"velmora " + joined(words), velmora_argv(words), target, reads, {}, {}, 0});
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
  if (reading_names().count(c.name)) add_probe(probes, workspace_run(path, c), 5, true);
}

// A loopback port nothing listens on right now, so no server of the bench is someone else's.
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

// The set-up's failures end the bench with status 2.
struct SetupFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void must_run(const std::vector<std::string>& words) {
  const Run r = run_once(velmora_argv(words));
  if (r.ms < 0 || r.status != 0)
    throw SetupFailed("velmora " + joined(words) + " failed (status " + std::to_string(r.status) + ")");
}

// The ports the bench's velmora uses: its Redis's, and the workspace's database's.
struct Ports {
  int redis = 0, bolt = 0;
};

// The workspace as `velmora init` makes it under the local runtime, moved to free ports (the ones
// its name gives may be taken on a shared machine) in its velmora.yaml and compose file alike.
Ports make_workspace(const fs::path& home) {
  namespace text = velmora::platform::text;
  Ports ports{free_port(), free_port()};
  fs::create_directories(home / ".velmora");
  std::ofstream(home / ".velmora" / "config.yaml") << "redis:\n  port: " << ports.redis << "\n";
  must_run({"init", kWorkspace});
  const fs::path ws = home / ".velmora" / "workspaces" / kWorkspace;
  velmora::Json cfg = velmora::platform::yaml::load_file(ws / "velmora.yaml");
  if (cfg.value("runtime", "") != "local") throw SetupFailed("velmora init recorded no local runtime");
  const int old_bolt = cfg["database"]["bolt_port"], old_http = cfg["database"]["http_port"];
  const int http = free_port();
  cfg["database"]["bolt_port"] = ports.bolt;
  cfg["database"]["http_port"] = http;
  velmora::platform::fs::write_file_atomic(ws / "velmora.yaml", velmora::platform::yaml::dump(cfg), 0600);
  std::string compose = velmora::platform::fs::read_file(ws / "docker-compose.yml");
  auto published = [](int host, int inner) { return ":" + std::to_string(host) + ":" + std::to_string(inner); };
  compose = text::replace_all(compose, published(old_bolt, 7687), published(ports.bolt, 7687));
  compose = text::replace_all(compose, published(old_http, 7474), published(http, 7474));
  velmora::platform::fs::write_file_atomic(ws / "docker-compose.yml", compose, 0600);
  return ports;
}

// A redis-server of the bench's own, asking for a password, and the client run measured against
// it: redis-cli connecting, logging in and asking once.
class AnchorRedis {
 public:
  explicit AnchorRedis(const fs::path& dir) : port_(free_port()) {
    fs::create_directories(dir);
    velmora::platform::process::ProcessSpec spec;
    spec.argv = {"redis-server", "--port",    std::to_string(port_),
                 "--bind",       "127.0.0.1", "--requirepass",
                 kPassword,      "--save",    "",
                 "--dir",        dir.string()};
    spec.cwd = dir;
    pid_ = velmora::platform::process::spawn_detached(spec);
    for (int i = 0; i < 100; ++i) {
      const Run r = run_once(client());
      if (r.ms >= 0 && r.status == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    throw SetupFailed("the bench's redis-server never answered on port " + std::to_string(port_));
  }
  ~AnchorRedis() { ::kill(pid_, SIGKILL); }
  AnchorRedis(const AnchorRedis&) = delete;
  AnchorRedis& operator=(const AnchorRedis&) = delete;

  std::vector<std::string> client() const {
    return {"redis-cli", "-p", std::to_string(port_), "-a", kPassword, "--no-auth-warning", "PING"};
  }

 private:
  static constexpr const char* kPassword = "bench-password";
  int port_;
  pid_t pid_ = 0;
};

// The TCP sockets, other than listeners, with either end on one of the ports: a connection made
// leaves one behind for a while (TIME_WAIT), so a run that connected adds to the count.
std::size_t sockets_at(const std::vector<int>& ports) {
  std::size_t count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state) || state == "0A") continue;
      auto port_of = [](const std::string& end) { return std::stoi(end.substr(end.find(':') + 1), nullptr, 16); };
      const int a = port_of(local), b = port_of(remote);
      if (std::find(ports.begin(), ports.end(), a) != ports.end() ||
          std::find(ports.begin(), ports.end(), b) != ports.end())
        ++count;
    }
  }
  return count;
}

// One road's rounds: each run of a probe after a run of the anchor.
void measure(std::vector<Probe>& probes, const std::vector<std::string>& anchor, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    for (auto& p : probes) {
      const Run a = run_once(anchor);
      const Run v = run_once(p.argv);
      if (v.ms < 0) throw SetupFailed(p.label + " did not finish within " + std::to_string(kRunLimitMs) + " ms");
      if (a.ms < 0) continue;
      p.anchor_ms.push_back(a.ms);
      p.ms.push_back(v.ms);
    }
  }
}

void warm(std::vector<Probe>& probes) {
  for (auto& p : probes) {
    const Run w = run_once(p.argv);
    if (w.ms < 0) throw SetupFailed(p.label + " did not finish within " + std::to_string(kRunLimitMs) + " ms");
    p.status = w.status;
  }
}

std::string ratio_text(double r) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1fx", r);
  return buf;
}

// Prints a road's table; returns the labels of the runs that missed their target.
std::vector<std::string> report(const std::string& title, const std::vector<Probe>& probes, const char* anchor,
                                int rounds) {
  std::vector<std::string> missed;
  std::vector<double> all_anchor;
  std::printf("\n%s\n%-58s %6s %9s %9s %7s %13s %6s\n", title.c_str(), "command", "exit", "median ms", "anchor ms",
              "ratio", "middle half", "target");
  for (const auto& p : probes) {
    const double m = quantile(p.ms, 0.5), g = quantile(p.anchor_ms, 0.5);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < p.ms.size(); ++i) ratios.push_back(p.ms[i] / p.anchor_ms[i]);
    all_anchor.insert(all_anchor.end(), p.anchor_ms.begin(), p.anchor_ms.end());
    const double ratio = g > 0 ? m / g : 0;
    const bool met = ratio <= p.target;
    if (!met) missed.push_back(p.label + " (" + title + ")");
    std::printf("%-58s %6d %9.2f %9.2f %7s %6s-%-6s %5s %s\n", p.label.c_str(), p.status, m, g,
                ratio_text(ratio).c_str(), ratio_text(quantile(ratios, 0.25)).c_str(),
                ratio_text(quantile(ratios, 0.75)).c_str(), ratio_text(p.target).c_str(), met ? "met" : "MISSED");
  }
  std::printf("(%d interleaved rounds, %zu runs; %s median %.2f ms, %.2f-%.2f ms middle half)\n", rounds, probes.size(),
              anchor, quantile(all_anchor, 0.5), quantile(all_anchor, 0.25), quantile(all_anchor, 0.75));
  return missed;
}

// The reading runs that connect to the running servers, each with the target of that road.
std::vector<Probe> connecting_runs(const std::vector<Probe>& probes, const Ports& ports) {
  std::vector<Probe> out;
  for (const auto& p : probes) {
    if (!p.reads) continue;
    const std::size_t before = sockets_at({ports.redis, ports.bolt});
    const Run w = run_once(p.argv);
    if (w.ms < 0) throw SetupFailed(p.label + " did not finish within " + std::to_string(kRunLimitMs) + " ms");
    if (sockets_at({ports.redis, ports.bolt}) <= before) continue;
    Probe q = p;
    q.target = 2;
    q.status = w.status;
    q.ms.clear();
    q.anchor_ms.clear();
    out.push_back(std::move(q));
  }
  return out;
}

int bench(const fs::path& home, int rounds, const std::string& filter) {
  std::vector<Probe> probes;
  add_probe(probes, {"--version"}, 3);
  add_probe(probes, {"--help"}, 3);
  for (const cli::Command& c : velmora::command_core::command_table()) collect(c, {}, probes);
  if (!filter.empty()) std::erase_if(probes, [&](const Probe& p) { return p.label.find(filter) == std::string::npos; });

  setenv("HOME", home.c_str(), 1);
  setenv("VELMORA_RUNTIME", "local", 1);
  unsetenv("REDIS_PORT");
  unsetenv("REDIS_HOST");
  const Ports ports = make_workspace(home);
  const std::vector<std::string> git = {"git", "--version"};
  run_once(git);  // warm the page cache
  warm(probes);
  measure(probes, git, rounds);

  AnchorRedis anchor(home / "anchor-redis");
  must_run({"start", kWorkspace});
  std::vector<Probe> connecting = connecting_runs(probes, ports);
  measure(connecting, anchor.client(), rounds);
  run_once(velmora_argv({"shutdown"}));

  std::vector<std::string> missed =
      report("graph server stopped, against git --version", probes, "git --version", rounds);
  const auto running = report("graph server and Redis running, the runs that connect, against redis-cli PING",
                              connecting, "redis-cli -a PASS PING", rounds);
  missed.insert(missed.end(), running.begin(), running.end());
  std::fflush(stdout);
  for (const auto& label : missed) std::fprintf(stderr, "MISSED: %s\n", label.c_str());
  return missed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  if (rounds < 1) rounds = 1;
  const std::string filter = argc > 2 ? argv[2] : "";
  const fs::path home = fs::temp_directory_path() / ("velmora-startup-bench-" + std::to_string(getpid()));
  int status = 2;
  try {
    status = bench(home, rounds, filter);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    setenv("HOME", home.c_str(), 1);
    run_once(velmora_argv({"shutdown"}));
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return status;
}
