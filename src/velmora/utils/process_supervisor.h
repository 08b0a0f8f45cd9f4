// The process supervisor of the local runtime: servers started as detached processes with a pid
// file, found again by who they are (program, directory, port) rather than by what a pid file
// says, and ended without ever signalling a stranger under a recycled pid. Also who listens on a
// loopback port, and the lock that keeps two starts or stops of one service apart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace velmora::utils {

// True when `pid` is above 1 and names a live process whose program (the first word of its
// command line, without directories) is `program`.
bool pid_runs_program(long pid, std::string_view program);

// Who a pid file must name for it to be ours: the program, the directory it runs in (the local
// runtime starts each server in its data directory) and, when set, the port it serves.
struct ServerIdentity {
  std::string program;
  std::filesystem::path directory;
  std::optional<int> port;
};

// True when `pid` runs identity.program in identity.directory (and serves identity.port): another
// workspace's server or a second Redis under a recycled pid file is not ours.
bool pid_is_server(long pid, const ServerIdentity& identity);

// The live process that is that server, found by its identity whatever its pid file says.
std::optional<long> find_server(const ServerIdentity& identity);

// The number on the first line of a pid file; nullopt when there is none.
std::optional<long> read_pid(const std::filesystem::path& pid_file);

// SIGTERM, a bounded wait, then SIGKILL, each only while the pid is still that server. True once
// the process is gone; false when it still runs after SIGKILL and a further wait.
bool end_server(long pid, const ServerIdentity& who, std::chrono::milliseconds grace);

// Ends the process of a pid file that runs `program`: SIGTERM, a bounded wait, then SIGKILL;
// the pid file is removed. A pid file that names no such process is only removed.
// Returns true when a process was signalled.
bool stop_pid_file(const std::filesystem::path& pid_file, std::string_view program,
                   std::chrono::milliseconds grace = std::chrono::milliseconds(10000));

// A server started by start_server: its pid, or why it is not serving.
struct ServerStart {
  std::optional<pid_t> pid;  // set when the server answers on its port
  bool timed_out = false;    // it ran, but its port never answered in time (it was ended)
  std::string error;         // empty on success
};

// Spawns `spec` detached, writes its pid to `pid_file`, and waits until `port` answers on the
// loopback address, the process ends, or `deadline` passes (the server is then ended). The pid
// file is removed when the server does not come up.
ServerStart start_server(const platform::process::ProcessSpec& spec, const std::filesystem::path& pid_file,
                         const ServerIdentity& identity, std::chrono::steady_clock::time_point deadline);

// True when something accepts a TCP connection on 127.0.0.1:port.
bool port_answers(int port);

// Who listens for TCP connections to the loopback address at a port (127.0.0.1 or ::1: a client
// that resolves "localhost" may take either), judged against the server that should: nobody, that
// server alone, or a stranger. The server is the live process its pid file names when that is the
// server, else the one found by its identity; it must hold every listening socket.
struct PortListener {
  enum class Holder { nobody, server, stranger };
  Holder holder = Holder::nobody;
  std::optional<long> stranger_pid;  // when this process may see the stranger's process
};
PortListener port_listener(int port, const ServerIdentity& server, const std::filesystem::path& pid_file);

// True when anything listens for TCP connections to the loopback address at the port.
bool loopback_port_taken(int port);

// An exclusive lock on a file (flock), created owner-only when missing, held until destruction.
// Commands that start or stop a service hold one so that two of them never race.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::filesystem::path& file);
  ~ExclusiveLock();
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace velmora::utils
