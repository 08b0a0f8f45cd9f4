#include "velmora/utils/docker.h"

#include "velmora/core/workspace.h"

#include <chrono>

#include <cstdlib>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/yaml.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/utils/process_supervisor.h"
#include "velmora/utils/container_runtime.h"

namespace velmora::utils {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNotFound = "Docker or docker-compose not found";
constexpr const char* kPasswordVariable = "VELMORA_REDIS_PASSWORD";

// The global Redis's password: the global configuration's redis.password, made (sixteen random
// bytes) and kept there on first use. Without one, any local process could drive a run through
// its control channel.
std::string redis_password() {
  Json pw = config::Config().get("redis.password", "");
  if (pw.is_string() && !pw.get<std::string>().empty()) return pw.get<std::string>();
  // Only the password joins the file: the defaults stay defaults.
  const fs::path file = constants::CONFIG_FILE();
  Json data = fs::exists(file) ? platform::yaml::load_file(file) : Json::object();
  if (!data.is_object()) data = Json::object();
  if (!data.contains("redis") || !data["redis"].is_object()) data["redis"] = Json::object();
  std::string made = platform::digest::random_hex(16);
  data["redis"]["password"] = made;
  platform::fs::ensure_dir(file.parent_path(), 0700);
  platform::fs::write_file_atomic(file, platform::yaml::dump(data), 0600);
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
         std::string(kPasswordVariable) +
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

bool ensure_docker_network() {
  auto& rt = runtime();
  auto listed = rt.network_list(DOCKER_NETWORK, 10s);
  if (listed.timed_out || listed.not_found) return false;
  if (contains(listed.out, DOCKER_NETWORK)) return true;
  auto made = rt.network_create(DOCKER_NETWORK, 10s);
  if (made.timed_out || made.not_found) return false;
  if (made.exit_code == 0) return true;
  // A failed creation counts only when the network is still missing: another command may have
  // made it in the meantime.
  auto again = rt.network_list(DOCKER_NETWORK, 10s);
  return !again.timed_out && !again.not_found && contains(again.out, DOCKER_NETWORK);
}

bool is_redis_running() {
  auto r = runtime().ps_names(REDIS_CONTAINER, false, 10s);
  if (r.timed_out || r.not_found) return false;
  return contains(r.out, REDIS_CONTAINER);
}

namespace {
// Held around every start and stop of the global Redis: two commands starting it at once would
// leave one server running that no pid file names.
fs::path redis_lock_file(const fs::path& velmora_home) { return velmora_home / ".redis.lock"; }
}  // namespace

ServiceResult start_global_services(const fs::path& velmora_home, int redis_port) {
  ExclusiveLock lock(redis_lock_file(velmora_home));
  fs::path file = velmora_home / GLOBAL_COMPOSE_FILE;
  if (!fs::exists(file)) {
    create_global_docker_compose(velmora_home, redis_port);
  } else if (auto text = platform::fs::read_file(file);
             !contains(text, port_mark(redis_port)) || !contains(text, "--requirepass")) {
    create_global_docker_compose(velmora_home, redis_port);
  }
  // The runtime hands its own environment to the services it starts.
  ::setenv(kPasswordVariable, redis_password().c_str(), 1);
  if (!ensure_docker_network()) return {false, "Failed to create Docker network"};

  auto& rt = runtime();
  auto r = rt.compose_up(ComposeTarget{file, std::nullopt}, 60s);
  if (r.not_found) return {false, not_found_message(rt, r)};
  if (r.timed_out) return {false, "Timeout starting services"};
  if (r.exit_code == 0) return {true, "Started global Redis service"};
  return {false, "Error: " + r.err};
}

ServiceResult stop_global_services(const fs::path& velmora_home) {
  fs::path file = velmora_home / GLOBAL_COMPOSE_FILE;
  if (!fs::exists(file)) return {true, "No global services running"};
  ExclusiveLock lock(redis_lock_file(velmora_home));
  auto& rt = runtime();
  auto r = rt.compose_down(ComposeTarget{file, std::nullopt}, 30s);
  if (r.not_found) return {false, not_found_message(rt, r)};
  if (r.timed_out) return {false, "Timeout stopping services"};
  if (r.exit_code == 0) return {true, "Stopped global services"};
  return {false, "Error: " + r.err};
}

ServicesStatus get_services_status() {
  ServicesStatus status;
  // Available means an engine answers, whichever runtime serves Redis here.
  status.docker_available = docker_engine_answers(5s);
  auto& rt = runtime();
  auto ping = rt.ping(5s);
  if (ping.timed_out || ping.not_found) return status;
  auto listed = rt.ps_status(REDIS_CONTAINER, false, 10s);
  if (listed.timed_out || listed.not_found) return status;
  if (!listed.out.empty() && contains(listed.out, "Up")) status.redis = "running";
  return status;
}

std::vector<std::string> get_running_workspaces(const fs::path& workspaces_dir,
                                                const std::optional<std::string>& exclude) {
  std::vector<std::string> names;
  try {
    if (!fs::exists(workspaces_dir)) return names;
    for (const auto& entry : fs::directory_iterator(workspaces_dir)) {
      if (!entry.is_directory()) continue;
      if (!fs::exists(core::workspace_config_file(entry.path()))) continue;
      std::string name = entry.path().filename().string();
      if (exclude && !exclude->empty() && *exclude == name) continue;
      // Each workspace is asked of the runtime it records: a scan of local workspaces never
      // probes for a Docker engine. A runtime without its program, or one listing that hangs,
      // says nothing about the others: the scan goes on, so callers that decide on the list
      // (stop Redis or not) see every workspace that answered.
      const DatabaseTarget db = core::database_target(entry.path());
      if (db.runtime->status(db, 5s).running) names.push_back(name);
    }
  } catch (const std::exception&) {
    // The scan ends here; the names found so far are the answer.
  }
  return names;
}

}  // namespace velmora::utils
