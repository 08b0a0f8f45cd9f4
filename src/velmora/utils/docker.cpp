#include "velmora/utils/docker.h"

#include <chrono>

#include <cstdlib>

#include "platform/digest.h"
#include "platform/fs.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/utils/process_supervisor.h"
#include "velmora/utils/container_runtime.h"

namespace velmora::utils {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNotFound = "Docker or docker-compose not found";

// The global Redis's password: the global configuration's redis.password, made (sixteen random
// bytes) and kept there on first use. Without one, any local process could drive a run through
// its control channel.
std::string redis_password(const config::Config& global) {
  Json pw = global.get("redis.password", "");
  if (pw.is_string() && !pw.get<std::string>().empty()) return pw.get<std::string>();
  // Only the password joins the file: the defaults stay defaults.
  // A document that is not a mapping is refused, never replaced.
  Json data = config::read_config_mapping(global.config_path());
  if (!data.contains("redis") || !data["redis"].is_object()) data["redis"] = Json::object();
  std::string made = platform::digest::random_hex(16);
  data["redis"]["password"] = made;
  config::write_config_mapping(global.config_path(), data);
  return made;
}

// The host side of the published port is bound to the loopback interface, so other machines
// never reach it. Containers on the shared network reach it without the published port.
std::string port_mark(int redis_port) { return "\"127.0.0.1:" + std::to_string(redis_port) + ":6379\""; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The message for a program that could not be found: the engine's tools, or what the local
// runtime reports missing.
std::string not_found_message(const ContainerRuntime& rt, const RuntimeResult& r) {
  if (rt.name() == "docker") return kNotFound;
  auto msg = r.err;
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  return msg.empty() ? std::string(kNotFound) : msg;
}

// The global compose file: one fixed template in which only the host port varies.
std::string global_compose_text(int redis_port) {
  return "version: '3.8'\n"
         "\n"
         "services:\n"
         "  redis:\n"
         "    image: redis:7-alpine\n"
         "    container_name: velmora-redis-global\n"
         "    ports:\n"
         "      - " +
         port_mark(redis_port) +
         "\n"
         "    volumes:\n"
         "      - redis_data:/data\n"
         "    command: >\n"
         "      redis-server\n"
         "      --maxmemory 256mb\n"
         "      --maxmemory-policy allkeys-lru\n"
         "      --appendonly no\n"
         // Taken from the environment when the services start: the file never holds it.
         "      --requirepass ${" +
         std::string(kRedisPasswordVariable) +
         "}\n"
         "    restart: unless-stopped\n"
         "    networks:\n"
         "      - velmora-network\n"
         "\n"
         "networks:\n"
         "  velmora-network:\n"
         "    name: velmora-network\n"
         "\n"
         "volumes:\n"
         "  redis_data:\n"
         "    driver: local\n";
}

}  // namespace

fs::path create_global_docker_compose(const fs::path& velmora_home, int redis_port) {
  fs::path file = velmora_home / GLOBAL_COMPOSE_FILE;
  platform::fs::write_file_atomic(file, global_compose_text(redis_port));
  return file;
}

bool ensure_docker_network(ContainerRuntime& runtime) { return runtime.ensure_network(DOCKER_NETWORK, 10s); }

bool is_redis_running(ContainerRuntime& runtime) {
  return runtime.list({REDIS_CONTAINER, false}, 10s).running(REDIS_CONTAINER);
}

namespace {
// Held around every start and stop of the global Redis: two commands starting it at once would
// leave one server running that no pid file names.
fs::path redis_lock_file(const fs::path& velmora_home) { return velmora_home / ".redis.lock"; }
}  // namespace

ServiceResult start_global_services(ContainerRuntime& rt, const config::Config& global, const fs::path& velmora_home,
                                    int redis_port) {
  ExclusiveLock lock(redis_lock_file(velmora_home));
  fs::path file = velmora_home / GLOBAL_COMPOSE_FILE;
  if (!fs::exists(file)) {
    create_global_docker_compose(velmora_home, redis_port);
  } else if (auto text = platform::fs::read_file(file);
             !contains(text, port_mark(redis_port)) || !contains(text, "--requirepass")) {
    create_global_docker_compose(velmora_home, redis_port);
  }
  // The runtime hands its own environment to the services it starts.
  ::setenv(kRedisPasswordVariable, redis_password(global).c_str(), 1);
  if (!ensure_docker_network(rt)) return {false, "Failed to create Docker network"};

  auto r = rt.compose_up(ComposeTarget{file, std::nullopt}, 60s);
  if (r.not_found) return {false, not_found_message(rt, r)};
  if (r.timed_out) return {false, "Timeout starting services"};
  if (r.exit_code == 0) return {true, "Started global Redis service"};
  return {false, r.err, true};
}

ServiceResult stop_global_services(ContainerRuntime& rt, const fs::path& velmora_home) {
  fs::path file = velmora_home / GLOBAL_COMPOSE_FILE;
  if (!fs::exists(file)) return {true, "No global services running"};
  ExclusiveLock lock(redis_lock_file(velmora_home));
  auto r = rt.compose_down(ComposeTarget{file, std::nullopt}, 30s);
  if (r.not_found) return {false, not_found_message(rt, r)};
  if (r.timed_out) return {false, "Timeout stopping services"};
  if (r.exit_code == 0) return {true, "Stopped global services"};
  return {false, r.err, true};
}

std::string ServiceResult::quoted() const {
  return by_runtime ? "Error: " + message : message;  // error-text: quoted inside a caller's own line
}

ServicesStatus get_services_status(Runtimes& runtimes) {
  ServicesStatus status;
  auto& rt = runtimes.machine();
  // Available means an engine answers, whichever runtime serves Redis here.
  status.docker_available = runtimes.engine_answers(5s);
  auto ping = rt.ping(5s);
  if (ping.timed_out || ping.not_found) return status;
  const auto listed = rt.list({REDIS_CONTAINER, false}, 10s);
  if (listed.timed_out || listed.program_missing) return status;
  if (listed.running(REDIS_CONTAINER)) status.redis = "running";
  return status;
}

}  // namespace velmora::utils
