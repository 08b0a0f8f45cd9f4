// The real velmora-graphd program on a free loopback port for one test, and runs of its
// shell and admin commands.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"

namespace velmora::graphd::test {

std::filesystem::path graphd_binary();

// The current environment with the given variables set (an empty value removes one).
std::map<std::string, std::string> environment_with(const std::map<std::string, std::string>& extra);

struct GraphdOptions {
  std::vector<std::string> serve_args;  // after `serve --data DIR --port P`
  int max_open_files = 0;               // the server's descriptor limit (ulimit -n); 0: inherited
  // The server's address space (ulimit -v), so that a statement the server fails to bound ends
  // in its own allocation failure rather than in the machine's; 0: inherited.
  std::size_t max_address_space_mib = 0;
  std::string scheme = "bolt";  // how uri() and the start-up probe reach it ("bolt+ssc" for TLS)
};

class GraphdProcess {
 public:
  // Starts `serve --data dir` on a free port with the password in the environment and waits
  // until it accepts Bolt logins; throws std::runtime_error when it does not come up.
  GraphdProcess(std::filesystem::path data_dir, std::string password, GraphdOptions options = {});
  ~GraphdProcess();  // SIGTERM, then SIGKILL if it lingers

  int port() const { return port_; }
  std::string uri() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and waits for the process to end; false when it had to be killed.
  bool stop();
  // What the server wrote to its standard error so far.
  std::string stderr_text() const;
  // What the server wrote to its log file in the data directory so far.
  std::string log_text() const;

 private:
  std::filesystem::path dir_;
  std::string password_;
  std::string scheme_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path stderr_file_;
};

// A loopback TCP connection to port (its socket) whose reads give up after ten seconds, so that a
// server that does not answer fails the test instead of hanging it.
int connect_loopback(int port);

// Runs the program with args, the given stdin and environment additions.
platform::process::ProcessResult run_graphd(const std::vector<std::string>& args,
                                            const std::map<std::string, std::string>& env = {},
                                            const std::string& stdin_text = "");

}  // namespace velmora::graphd::test
