// A workspace of the current HOME whose database is a real velmora-graphd behind the local
// runtime: velmora.yaml with the graph password, a compose file on a free loopback port, and
// the server started; stopped again when the object goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/redis_server.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/utils/container_runtime.h"

namespace velmora::test {

class LiveWorkspace {
 public:
  static std::filesystem::path graphd() { return build_dir() / "bin" / "velmora-graphd"; }
  static bool available() { return std::filesystem::exists(graphd()); }

  // The workspace directory gets `config` as its velmora.yaml when given (it must keep the
  // password), else a configuration with the password alone.
  explicit LiveWorkspace(const std::string& name, const std::string& config = "") : name_(name) {
    env_.set("VELMORA_GRAPHD", graphd().string());
    env_.set("VELMORA_RUNTIME", "local");
    runtimes_.emplace(config::Config());
    dir_ = constants::WORKSPACES_DIR() / name;
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "velmora.yaml")
        << (config.empty() ? "name: " + name + "\ndatabase:\n  auth:\n    password: " + kPassword + "\n" : config);
    std::ofstream(dir_ / "docker-compose.yml")
        << "services:\n  neo4j:\n    image: neo4j:5\n    container_name: " << container()
        << "\n    ports:\n      - \"127.0.0.1:" << free_port() << ":7687\"\n    environment:\n      - NEO4J_AUTH=neo4j/"
        << kPassword << "\n";
    up_ = runtime().compose_up(utils::ComposeTarget{std::nullopt, dir_}, std::chrono::seconds(30));
  }
  ~LiveWorkspace() { runtime().compose_down(utils::ComposeTarget{std::nullopt, dir_}, std::chrono::seconds(30)); }
  LiveWorkspace(const LiveWorkspace&) = delete;
  LiveWorkspace& operator=(const LiveWorkspace&) = delete;

  static constexpr const char* kPassword = "pw-live";
  // Whether the server came up, and what the runtime said when it did not.
  bool started() const { return up_.ok(); }
  std::string start_error() const { return up_.err; }
  std::string container() const { return "velmora-" + name_ + "-neo4j"; }
  const std::filesystem::path& dir() const { return dir_; }
  void stop() { runtime().stop_database({container(), &runtime(), {}, name_}, std::chrono::seconds(30)); }
  // The machine's runtimes under the local setting, which the workspace's database runs on.
  utils::Runtimes& runtimes() { return *runtimes_; }
  utils::ContainerRuntime& runtime() { return runtimes_->machine(); }

 private:
  EnvGuard env_;
  std::string name_;
  std::filesystem::path dir_;
  utils::RuntimeResult up_;
  std::optional<utils::MachineRuntimes> runtimes_;
};

}  // namespace velmora::test
