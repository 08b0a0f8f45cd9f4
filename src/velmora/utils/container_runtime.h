// The container runtime: the one seam between the system and whatever runs its two service
// images. `docker` drives the Docker engine through the `docker` and `docker-compose` programs
// (docker_runtime.h); `local` runs the same services as plain processes on this machine (the
// graph server for `neo4j:5`, redis-server for `redis:7-alpine`), for machines without a Docker
// engine.
//
// Callers say what they want done to a workspace's database (the intents: run Cypher, export it
// as a Cypher dump, dump or load its store, stop or start it, ask its status) and each runtime
// does it its own way: Docker with the image's tools inside the container, the local runtime by
// calling velmora-graphd with argument lists. Services are started and stopped from their
// compose file in either runtime.
//
// How `local` stands in for the engine:
// - compose up reads the compose file; a `redis:*` service becomes `redis-server --port <host
//   port> --bind 127.0.0.1` with its files and pid file in <compose file's directory>/redis; a
//   `neo4j:*` service becomes `velmora-graphd serve --data <project>/graph --port <bolt host
//   port>`, its credentials from NEO4J_AUTH passed as VELMORA_GRAPHD_USER/_PASSWORD in the
//   environment, NEO4J_db_memory_transaction_max and NEO4J_server_memory_heap_max__size as its
//   --transaction-memory-max and --memory-max, pid file <project>/.graphd.pid, log <project>/logs/graphd.log. A record
//   per container under local_runtime_dir() (container_records.h) lets the listings, logs and the intents find them.
// - networks: everything shares the loopback interface; listing always finds the network.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::config {
class Config;
}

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
  const std::atomic<bool>* cancel = nullptr;  // ends a follower when it turns true
};

// Who the database shell signs in as. Both reach the shell through its environment only.
struct DatabaseLogin {
  std::string user = "neo4j";
  std::string password;
};

class ContainerRuntime;

// A workspace's database as the runtime reaches it: the container that runs it, the runtime, the
// shell's login and the workspace's name (for messages).
struct DatabaseTarget {
  std::string container;
  ContainerRuntime* runtime = nullptr;
  DatabaseLogin login = {};
  std::string workspace = {};
};

// The whole graph as a Cypher dump: written by apoc.export.cypher.all (cypher-shell format) into
// the database's import directory, gzip-compressed, and the archive put at output_file (beside it
// first, then renamed: an interrupted export never stands under its name).
struct CypherExport {
  std::filesystem::path output_file;
  bool optimized = true;  // UNWIND batches of 20 rows; false: a statement per node and relationship
  Timeout timeout;
};

struct CypherExportResult {
  // The step that failed: the export statement, the compression, or putting the archive in place.
  enum class Step { kNone, kExport, kCompress, kCopy };
  Step failed = Step::kNone;
  std::string error;  // what the failing step said
  bool ok() const { return failed == Step::kNone; }
};

// A store dump to load in place of the database's store.
struct StoreLoad {
  std::filesystem::path source;
  // Load a dump that carries no checksum (one made before dumps had one). Only the local
  // runtime's graph server can; the Docker runtime refuses to be asked.
  bool allow_unverified = false;
};

struct DatabaseStatus {
  bool program_missing = false;  // the runtime's program cannot be found or started
  bool running = false;          // the database's own container is listed as running (its exact name)
};

// One container as a runtime lists it.
struct Container {
  std::string name;
  bool running = false;
  // For people only, in the runtime's own words (Docker's "Up 3 minutes"); nothing decides on it.
  std::string status;
};

// Which containers a listing holds: the one named exactly, or every one when `name` is empty;
// only running ones unless `all`.
struct ContainerFilter {
  std::string name;
  bool all = false;
};

struct ContainerList {
  bool program_missing = false;  // the runtime's program cannot be found or started
  bool timed_out = false;
  std::string error;  // what a listing that failed otherwise said
  std::vector<Container> containers;

  bool ok() const { return !program_missing && !timed_out && error.empty(); }
  // Whether a container of exactly that name is listed as running.
  bool running(std::string_view name) const;
};

class ContainerRuntime {
 public:
  virtual ~ContainerRuntime() = default;

  // "docker" or "local".
  virtual std::string name() const = 0;

  // ---- services ----

  // Whether the engine answers at all (`docker ps`, output not read).
  virtual RuntimeResult ping(Timeout timeout) = 0;

  // The containers of that exact name (every container when the filter names none), stopped ones
  // too when `filter.all`.
  virtual ContainerList list(const ContainerFilter& filter, Timeout timeout) = 0;

  // Makes sure the shared network exists: true when it is there or was made. A creation that
  // fails counts only when the network is still missing, as another command may have made it
  // meanwhile. Locally every service shares the loopback interface, so there is nothing to make.
  virtual bool ensure_network(const std::string& network, Timeout timeout) = 0;

  // `docker-compose [-f <file>] up -d` / `down`, in the project directory when one is given.
  virtual RuntimeResult compose_up(const ComposeTarget& target, Timeout timeout) = 0;
  virtual RuntimeResult compose_down(const ComposeTarget& target, Timeout timeout) = 0;

  // `docker logs <container> [--tail N] [--follow]`.
  virtual RuntimeResult logs(const std::string& container, const LogsSpec& spec) = 0;

  // ---- intents on a workspace's database ----

  // The database shell (cypher-shell in the container; the graph server's own shell locally).
  virtual RuntimeResult run_cypher(const DatabaseTarget& db, const CypherRun& run) = 0;
  // The whole graph as a Cypher dump at request.output_file; the export files left in the
  // database's import directory are removed before and after.
  virtual CypherExportResult export_cypher(const DatabaseTarget& db, const CypherExport& request) = 0;
  // The whole store written to `target` (complete, or not at all), with the database offline
  // meanwhile and started again afterwards whatever happened. The error of the first step that
  // failed ("Database not running. Start with: velmora start <workspace>" when it is not), or
  // nullopt.
  virtual std::optional<std::string> dump_store(const DatabaseTarget& db, const std::filesystem::path& target) = 0;
  // The store replaced by the dump at load.source, offline as dump_store is; on any failure the
  // old store stays.
  virtual std::optional<std::string> load_store(const DatabaseTarget& db, const StoreLoad& load) = 0;
  // `docker stop` / `docker restart` of the database's container; locally its graph server.
  virtual RuntimeResult stop_database(const DatabaseTarget& db, Timeout timeout) = 0;
  virtual RuntimeResult start_database(const DatabaseTarget& db, Timeout timeout) = 0;
  // The database stopped (within `timeout`) and removed with everything the runtime keeps for it,
  // each step only when the one before could run (its program found, in time): Docker `docker
  // stop`, then `docker rm` and `docker volume rm velmora-<workspace>-data` without a time limit;
  // locally the workspace's servers stopped and their container records forgotten. The result of
  // the last step run.
  virtual RuntimeResult remove_database(const DatabaseTarget& db, Timeout timeout) = 0;
  // Whether the database runs, by its container's exact name.
  DatabaseStatus status(const DatabaseTarget& db, Timeout timeout);

 protected:
  // Runs `offline` with the database stopped, then starts it again: the error of the first step
  // that failed, or nullopt.
  std::optional<std::string> with_database_offline(const DatabaseTarget& db,
                                                   const std::function<std::optional<std::string>()>& offline);
};

// Builds the runtime of that name ("docker" or "local"); std::invalid_argument otherwise.
std::unique_ptr<ContainerRuntime> make_runtime(std::string_view name);

// The runtime setting: env VELMORA_RUNTIME, else `docker.runtime` of `global`, else "auto".
// Throws std::invalid_argument for a value other than "auto", "docker", "local".
std::string configured_runtime(const config::Config& global);

// Whether a Docker engine answers: `docker info` ends with status 0 within the time-out.
bool docker_engine_answers(std::chrono::milliseconds timeout);

// The runtimes a program acts through: the machine's, and each workspace's by the name its
// velmora.yaml records. A command invocation holds one set (the command boundary makes it and its
// context hands it out), as does every other program that drives services; nothing below them
// picks a runtime of its own.
class Runtimes {
 public:
  Runtimes() = default;
  Runtimes(const Runtimes&) = delete;
  Runtimes& operator=(const Runtimes&) = delete;
  virtual ~Runtimes() = default;

  // The machine's runtime, settled on the first ask and kept.
  virtual ContainerRuntime& machine() = 0;
  // The runtime a workspace records ("docker", "local"); any other value, empty included, gives
  // machine().
  virtual ContainerRuntime& named(std::string_view name) = 0;
  // Whether a Docker engine answers: what the probe that settled an `auto` machine() found, when
  // one ran, else asked now.
  virtual bool engine_answers(std::chrono::milliseconds timeout) = 0;
};

// The machine's own runtimes, each built on its first ask. `setting` gives the runtime setting
// (configured_runtime) when machine() is first asked; "auto" is settled by asking the engine.
class MachineRuntimes final : public Runtimes {
 public:
  explicit MachineRuntimes(std::function<std::string()> setting);
  // The setting as `global` holds it (a copy is kept).
  explicit MachineRuntimes(const config::Config& global);
  ~MachineRuntimes() override;

  ContainerRuntime& machine() override;
  ContainerRuntime& named(std::string_view name) override;
  bool engine_answers(std::chrono::milliseconds timeout) override;

 private:
  ContainerRuntime& built(const std::string& name);

  std::mutex mutex_;
  std::function<std::string()> setting_;
  std::optional<std::string> machine_name_;
  std::optional<bool> probed_;  // what the probe that settled `auto` found
  std::map<std::string, std::unique_ptr<ContainerRuntime>, std::less<>> by_name_;
};

// One runtime for every name: how a test hands the commands a runtime that records what they ask
// of it. `only` must outlive it.
class SingleRuntime final : public Runtimes {
 public:
  explicit SingleRuntime(ContainerRuntime& only) : only_(&only) {}

  ContainerRuntime& machine() override { return *only_; }
  ContainerRuntime& named(std::string_view) override { return *only_; }
  bool engine_answers(std::chrono::milliseconds timeout) override { return docker_engine_answers(timeout); }

 private:
  ContainerRuntime* only_;
};

// ---- Details of the local runtime that other parts of the system rely on ----

// Where the local runtime keeps its record of each container it runs.
std::filesystem::path local_runtime_dir();  // VELMORA_HOME/runtime

// The graph server program: env VELMORA_GRAPHD, else velmora-graphd beside the running
// program, else on PATH; nullopt when none is found.
std::optional<std::filesystem::path> find_graphd();

// The Docker volumes of a workspace's database: its data, removed with the database, and its logs.
std::string database_volume_name(std::string_view workspace);       // velmora-<workspace>-data
std::string database_logs_volume_name(std::string_view workspace);  // velmora-<workspace>-logs

// The directory of a workspace in which the local runtime keeps its graph data.
inline constexpr const char* kLocalGraphDataDir = "graph";
// The workspace's file that names the pid of its graph server.
inline constexpr const char* kLocalGraphPidFile = ".graphd.pid";
// The directory of the product home from which the local runtime runs the global Redis, and its
// pid file there.
inline constexpr const char* kLocalRedisProgram = "redis-server";
inline constexpr const char* kLocalRedisDir = "redis";
inline constexpr const char* kLocalRedisPidFile = "redis.pid";
// The variables a Redis password travels in: the one the runtime hands the global Redis's
// services, and the one a user may set for every command. Only Redis is given them.
inline constexpr const char* kRedisPasswordVariable = "VELMORA_REDIS_PASSWORD";
inline constexpr const char* kUserRedisPasswordVariable = "REDIS_PASSWORD";

}  // namespace velmora::utils
