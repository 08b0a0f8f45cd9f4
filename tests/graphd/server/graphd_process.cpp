/*
 * Runs the velmora-graphd binary for tests, either as a background server or as a single command
 * whose result is returned. The constructor picks a port, spawns the server and polls its pid
 * file, then logs in over Bolt, so a constructed object has already answered a client. From then
 * on the pid drives shutdown, and the data directory and stderr path let a test read what the
 * server wrote. Both ways of running build the child's environment from the test's own plus
 * overrides.
 */
#include "graphd_process.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "platform/neo4j/driver.h"
#include "support/build_paths.h"
#include "support/redis_server.h"

extern char** environ;

namespace velmora::graphd::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path graphd_binary() { return velmora::test::build_dir() / "bin" / "velmora-graphd"; }

// Entries in extra win over inherited ones, and an empty value removes the variable instead of
// setting it to nothing.
std::map<std::string, std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    // Only the first '=' splits, so "A=b=c" gives A the value "b=c".
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) {
    if (v.empty())
      env.erase(k);
    else
      env[k] = v;
  }
  return env;
}

namespace {

// The pid the server wrote once it was listening, or 0.
long pid_in_file(const fs::path& dir) {
  std::ifstream in(dir / "velmora-graphd.pid");
  // Stays 0 when the file is missing or still empty, which matches no spawned server.
  long pid = 0;
  in >> pid;
  return pid;
}

}  // namespace

GraphdProcess::GraphdProcess(fs::path data_dir, std::string password, GraphdOptions options)
    : dir_(std::move(data_dir)), password_(std::move(password)), scheme_(options.scheme) {
  // A free port can be taken by someone else before the server binds it; the server then
  // exits and another port is tried. The pid file tells that the listener is ours.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = velmora::test::free_port();
    platform::process::ProcessSpec spec;
    spec.argv = {graphd_binary().string(), "serve", "--data", dir_.string(), "--port", std::to_string(port_)};
    spec.argv.insert(spec.argv.end(), options.serve_args.begin(), options.serve_args.end());
    // The shell sets the limits, then becomes the server.
    std::string limits;
    if (options.max_open_files > 0) limits += "ulimit -n " + std::to_string(options.max_open_files) + " && ";
      // AddressSanitizer reserves terabytes of shadow memory up front: under it the server runs with
      // the transaction limit alone.
#if !defined(__SANITIZE_ADDRESS__)
    if (options.max_address_space_mib > 0)
      limits += "ulimit -v " + std::to_string(options.max_address_space_mib * 1024) + " && ";
#endif
    // "sh" fills $0, so "$@" begins at the binary. exec keeps the shell's pid, which the
    // comparison with the pid file relies on. With max_open_files 64 the script is: ulimit -n 64
    // && exec "$@"; if a limit cannot be set, the server never starts.
    if (!limits.empty()) spec.argv.insert(spec.argv.begin(), {"/bin/sh", "-c", limits + "exec \"$@\"", "sh"});
    spec.env = environment_with({{"VELMORA_GRAPHD_PASSWORD", password_}});
    stderr_file_ = dir_.parent_path() / ("graphd-" + std::to_string(port_) + ".err");
    spec.stderr_file = stderr_file_;
    pid_ = platform::process::spawn_detached(spec);
    // Waits about 4 seconds (400 × 10 ms), less if the process exits early. Comparing pids keeps a
    // file left by an earlier run in the same directory from counting as ready.
    for (int i = 0; i < 400 && platform::process::pid_alive(pid_); ++i) {
      if (pid_in_file(dir_) == pid_) {
        platform::neo4j::Driver probe(uri(), platform::neo4j::basic_auth("neo4j", password_));
        probe.verify_connectivity();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    stop();
  }
  throw std::runtime_error("velmora-graphd did not start in " + dir_.string());
}

// Returns false only when SIGTERM had no effect within about 4 seconds and SIGKILL was sent.
// Resetting pid_ makes a repeated call, such as the destructor's, a no-op; the guard also matters
// because kill() treats 0 and negative pids as process groups.
bool GraphdProcess::stop() {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 400; ++i) {
    if (!platform::process::pid_alive(pid_)) {
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  pid_ = -1;
  return false;
}

GraphdProcess::~GraphdProcess() { stop(); }

std::string GraphdProcess::stderr_text() const {
  std::ifstream in(stderr_file_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string GraphdProcess::log_text() const {
  std::ifstream in(dir_ / "velmora-graphd.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The caller owns the returned descriptor and must close it. A receive that gets no data fails
// after 10 seconds instead of blocking the test forever.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot make a socket");
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  return fd;
}

platform::process::ProcessResult run_graphd(const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& env,
                                            const std::string& stdin_text) {
  platform::process::ProcessSpec spec;
  spec.argv = {graphd_binary().string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = environment_with(env);
  spec.stdin_data = stdin_text;
  spec.timeout = std::chrono::milliseconds(30000);
  return platform::process::run(spec);
}

}  // namespace velmora::graphd::test
