// The global services (one Redis server shared by every workspace). Nothing here prints or asks: each function reports
// through its result. The work goes through the container runtime its caller names (container_runtime.h): the Docker
// engine, or local processes when there is none. (The module keeps the name of the engine it was first written for;
// nothing in it is Docker's alone.)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/constants.h"
namespace velmora::config {
class Config;
}

namespace velmora::utils {

class ContainerRuntime;
class Runtimes;

inline constexpr const char* GLOBAL_COMPOSE_FILE = "docker-compose.global.yml";
inline constexpr const char* REDIS_CONTAINER = "velmora-redis-global";
inline constexpr const char* DOCKER_NETWORK = "velmora-network";

// Whether a start or stop of the global services worked, and what to say of it: the outcome, or
// why it failed. by_runtime marks a failure the container runtime itself reported: message is
// then the runtime's own words, which the commands quote as the error they are.
struct ServiceResult {
  bool ok = false;
  std::string message;
  bool by_runtime = false;  // message holds the runtime's own words for a failure
  bool operator==(const ServiceResult&) const = default;
  // The message as the commands quote it inside their own ✗ or warning lines: a failure in the
  // runtime's words stands as "Error: <words>".
  std::string quoted() const;
};

struct ServicesStatus {
  std::string redis = "not running";  // "running" or "not running"
  bool docker_available = true;
};

// Writes <velmora_home>/docker-compose.global.yml whole for redis_port and returns its path.
// Errors while writing are thrown.
std::filesystem::path create_global_docker_compose(const std::filesystem::path& velmora_home,
                                                   int redis_port = constants::DEFAULT_REDIS_PORT);

// Makes sure the shared network exists. False when it cannot be listed or made.
bool ensure_docker_network(ContainerRuntime& runtime);

// True when the global Redis container is listed as running.
bool is_redis_running(ContainerRuntime& runtime);

// The global Redis started through `runtime`, with the password of `global` (redis.password). A
// configuration that holds none is given one, written to its file: the caller reads the file
// again afterwards.
ServiceResult start_global_services(ContainerRuntime& runtime, const config::Config& global,
                                    const std::filesystem::path& velmora_home,
                                    int redis_port = constants::DEFAULT_REDIS_PORT);
ServiceResult stop_global_services(ContainerRuntime& runtime, const std::filesystem::path& velmora_home);

// The global Redis as the machine's runtime lists it, and whether an engine answers.
ServicesStatus get_services_status(Runtimes& runtimes);

}  // namespace velmora::utils
