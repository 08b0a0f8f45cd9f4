// The container runtime: the one seam between the system and whatever runs its two service
// images. `docker` drives the Docker engine through the `docker` and `docker-compose` programs;
// `local` runs the same services as plain processes on this machine (the graph server for
// `neo4j:5`, redis-server for `redis:7-alpine`), for machines without a Docker engine.
//
// Every operation answers with a RuntimeResult shaped like the outcome of the Docker command it
// stands for (exit status, captured output, time-out, program not found), so callers keep the
// same tests whichever runtime answers.
//
// How `local` stands in for the engine:
// - compose up reads the compose file; a `redis:*` service becomes `redis-server --port <host
//   port> --bind 127.0.0.1` with its files and pid file in <compose file's directory>/redis; a
//   `neo4j:*` service becomes `velmora-graphd serve --data <project>/graph --port <bolt host
//   port>`, its credentials from NEO4J_AUTH passed as VELMORA_GRAPHD_USER/_PASSWORD in the
//   environment, pid file <project>/.graphd.pid, log <project>/logs/graphd.log. A record per
//   container under local_runtime_dir() lets ps, exec, logs, stop and restart find them.
// - exec: `cypher-shell ARGS` runs `velmora-graphd shell -a bolt://127.0.0.1:<port> ARGS`;
//   `neo4j-admin database dump|load` runs `velmora-graphd admin dump|load --data <dir> ...`
//   with /data/... and /var/lib/neo4j/import/... mapped into the data directory (Neo4j 5's
//   --to-path/--from-path name a directory holding <database>.dump); `neo4j stop` stops the
//   server; the exporter's two `bash -c` scripts (`rm -f <import file>*`, `gzip -c <a> > <b>`)
//   run on the mapped files. Other tools answer with exit status 126.
// - networks: everything shares the loopback interface; listing always finds the network.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::utils {

using Timeout = std::optional<std::chrono::milliseconds>;

struct RuntimeResult {
  int exit_code = -1;
  bool timed_out = false;
  bool not_found = false;  // the program behind the operation cannot be found or started
  std::string out, err;

  bool ok() const { return exit_code == 0 && !timed_out && !not_found; }
  // The non-empty lines of `out`, without surrounding white space.
  std::vector<std::string> lines() const;
};

// Which compose project an up or down acts on: an explicit compose file (`-f <file>`), or the
// compose file found in a project directory that is the working directory. At least one is set.
struct ComposeTarget {
  std::optional<std::filesystem::path> file;
  std::optional<std::filesystem::path> project_dir;
};

// A tool run inside a container (`docker exec`).
struct ExecSpec {
  std::vector<std::string> command;  // the tool and its arguments: {"cypher-shell", "--format", ...}
  // Values handed to the tool through its environment, never its arguments (passwords:
  // NEO4J_USERNAME / NEO4J_PASSWORD for cypher-shell).
  std::map<std::string, std::string> secret_env = {};
  std::string stdin_data = {};  // fed to the tool's standard input (docker exec -i)
  bool interactive = false;     // attach our standard input even when stdin_data is empty
  bool capture = true;          // false: the tool writes straight to our terminal
  Timeout timeout = {};
};

// One run of the database shell against a workspace database: `--format plain`, the login in the
// shell's environment only, `query` as its argument when not empty, `script` on its standard input.
struct CypherRun {
  std::string query;
  std::string script;
  Timeout timeout;
};

struct LogsSpec {
  std::optional<int> tail;  // last N lines
  bool follow = false;
  bool capture = false;  // false: straight to the terminal
  Timeout timeout;
};

// Who the database shell signs in as. Both reach the shell through its environment only.
struct DatabaseLogin {
  std::string user = "neo4j";
  std::string password;
};

class ContainerRuntime;

// A workspace's database as the runtime reaches it: the container that runs it, the runtime and
// the shell's login.
struct DatabaseTarget {
  std::string container;
  ContainerRuntime* runtime = nullptr;
  DatabaseLogin login;
};

class ContainerRuntime {
 public:
  virtual ~ContainerRuntime() = default;

  // "docker" or "local".
  virtual std::string name() const = 0;

  // Whether the engine answers at all (`docker ps`, output not read).
  virtual RuntimeResult ping(Timeout timeout) = 0;

  // Container listings with Docker's name filter (a container matches when its name contains
  // `name_filter`): `docker ps [-a] --filter name=<f> --format {{.Names}}` and the same with
  // `{{.Status}}` (a status begins with "Up" while the container runs).
  virtual RuntimeResult ps_names(const std::string& name_filter, bool all, Timeout timeout) = 0;
  virtual RuntimeResult ps_status(const std::string& name_filter, bool all, Timeout timeout) = 0;
  // The names of all running containers, one a line (`docker ps --format {{.Names}}`).
  virtual RuntimeResult running_containers(Timeout timeout) = 0;

  // `docker network ls --filter name=<n> --format {{.Name}}` and `docker network create <n>`.
  virtual RuntimeResult network_list(const std::string& network, Timeout timeout) = 0;
  virtual RuntimeResult network_create(const std::string& network, Timeout timeout) = 0;

  // `docker-compose [-f <file>] up -d` / `down`, in the project directory when one is given.
  virtual RuntimeResult compose_up(const ComposeTarget& target, Timeout timeout) = 0;
  virtual RuntimeResult compose_down(const ComposeTarget& target, Timeout timeout) = 0;

  // `docker exec [-i] [-e NAME...] <container> <command...>`.
  virtual RuntimeResult exec(const std::string& container, const ExecSpec& spec) = 0;
  // A tool that needs the database offline (neo4j-admin database dump|load) run on the volumes of
  // `container` while that container is stopped: `docker run --rm --volumes-from <container>
  // <its image> <command...>`.
  virtual RuntimeResult run_offline(const std::string& container, const ExecSpec& spec) = 0;
  // The database shell (cypher-shell in the container; the graph server's own shell locally).
  virtual RuntimeResult run_cypher(const DatabaseTarget& db, const CypherRun& run) = 0;

  // `docker logs <container> [--tail N] [--follow]`.
  virtual RuntimeResult logs(const std::string& container, const LogsSpec& spec) = 0;
  // `docker stop <container>` and `docker restart <container>`.
  virtual RuntimeResult stop(const std::string& container, Timeout timeout) = 0;
  virtual RuntimeResult restart(const std::string& container, Timeout timeout) = 0;
  // `docker cp <host> <container>:<path>` and `docker cp <container>:<path> <host>`.
  virtual RuntimeResult copy_to(const std::string& container, const std::filesystem::path& host_path,
                                const std::string& container_path, bool capture) = 0;
  virtual RuntimeResult copy_from(const std::string& container, const std::string& container_path,
                                  const std::filesystem::path& host_path, bool capture) = 0;
};

// Builds the runtime of that name ("docker" or "local"); std::invalid_argument otherwise.
std::unique_ptr<ContainerRuntime> make_runtime(std::string_view name);

// The runtime setting: env VELMORA_RUNTIME, else the global configuration's `docker.runtime`,
// else "auto". Throws std::invalid_argument for a value other than "auto", "docker", "local".
std::string configured_runtime();

// The runtime to use: the configured one, with "auto" settled by probing the engine
// (`docker info` answering with status 0 within a short time-out means "docker", else "local").
std::string resolve_runtime();

// The process's runtime, resolved on first use and kept. reset_runtime() forgets it (tests,
// or a process that changed the setting); references taken before it are then invalid.
ContainerRuntime& runtime();
void reset_runtime();

// The runtime a workspace records in its velmora.yaml (`runtime`: "docker" or "local"), built
// once per name; any other value, empty included, gives the process's runtime().
ContainerRuntime& runtime_named(std::string_view name);

// ---- Details of the local runtime that other parts of the system rely on ----

// Where the local runtime keeps its record of each container it runs.
std::filesystem::path local_runtime_dir();  // VELMORA_HOME/runtime

// The graph server program: env VELMORA_GRAPHD, else velmora-graphd beside the running
// program, else on PATH; nullopt when none is found.
std::optional<std::filesystem::path> find_graphd();

// The directory of a workspace in which the local runtime keeps its graph data.
inline constexpr const char* kLocalGraphDataDir = "graph";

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

// Who listens for TCP connections to 127.0.0.1:port: whether anything does (a socket bound to
// that address or to every address), and the process holding that socket when this process may
// see it (nullopt for one of another user, or when no process holds it).
struct PortListener {
  bool listening = false;
  std::optional<long> pid;
};
PortListener port_listener(int port);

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

// Ends the process of a pid file that runs `program`: SIGTERM, a bounded wait, then SIGKILL;
// the pid file is removed. A pid file that names no such process is only removed.
// Returns true when a process was signalled.
bool stop_pid_file(const std::filesystem::path& pid_file, std::string_view program,
                   std::chrono::milliseconds grace = std::chrono::milliseconds(10000));

}  // namespace velmora::utils
