// The Docker runtime: the engine's own programs (`docker`, `docker-compose`) with argument lists.
// The intents become the database image's tools run in the workspace's container (cypher-shell,
// neo4j-admin, bash and gzip) and `docker cp` in and out of it; those tool runs are this
// runtime's own operations, below.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "velmora/utils/container_runtime.h"

namespace velmora::utils {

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

class DockerRuntime final : public ContainerRuntime {
 public:
  std::string name() const override { return "docker"; }

  RuntimeResult ping(Timeout timeout) override;
  ContainerList list(const ContainerFilter& filter, Timeout timeout) override;
  bool ensure_network(const std::string& network, Timeout timeout) override;
  RuntimeResult compose_up(const ComposeTarget& target, Timeout timeout) override;
  RuntimeResult compose_down(const ComposeTarget& target, Timeout timeout) override;
  RuntimeResult logs(const std::string& container, const LogsSpec& spec) override;

  RuntimeResult run_cypher(const DatabaseTarget& db, const CypherRun& run) override;
  CypherExportResult export_cypher(const DatabaseTarget& db, const CypherExport& request) override;
  std::optional<std::string> dump_store(const DatabaseTarget& db, const std::filesystem::path& target) override;
  // Refuses load.allow_unverified: the image's neo4j-admin has no such check to leave out.
  std::optional<std::string> load_store(const DatabaseTarget& db, const StoreLoad& load) override;
  RuntimeResult stop_database(const DatabaseTarget& db, Timeout timeout) override {
    return stop(db.container, timeout);
  }
  RuntimeResult start_database(const DatabaseTarget& db, Timeout timeout) override {
    return restart(db.container, timeout);
  }
  RuntimeResult remove_database(const DatabaseTarget& db, Timeout timeout) override;

  // `docker exec [-i] [-e NAME...] <container> <command...>`. A password given to cypher-shell
  // on its command line (-p, --password) is moved into its environment, where every local user
  // cannot read it.
  RuntimeResult exec(const std::string& container, const ExecSpec& spec);
  // A tool that needs the database offline (neo4j-admin database dump|load) run on the volumes of
  // `container` while that container is stopped: `docker run --rm --volumes-from <container>
  // <its image> <command...>`.
  RuntimeResult run_offline(const std::string& container, const ExecSpec& spec);
  // `docker stop <container>` and `docker restart <container>`.
  RuntimeResult stop(const std::string& container, Timeout timeout);
  RuntimeResult restart(const std::string& container, Timeout timeout);
  // `docker cp <host> <container>:<path>` and `docker cp <container>:<path> <host>`.
  RuntimeResult copy_to(const std::string& container, const std::filesystem::path& host_path,
                        const std::string& container_path, bool capture);
  RuntimeResult copy_from(const std::string& container, const std::string& container_path,
                          const std::filesystem::path& host_path, bool capture);
};

}  // namespace velmora::utils
