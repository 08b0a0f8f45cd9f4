/*
 * Sets up a workspace by running the program's own commands and then editing the two files that
 * `init` generates, so that the database listens on a port picked at run time. The edits must come
 * after `init` and before `db start`. The compose file and velmora.yaml have to agree on that
 * port, which port_ keeps for later queries. Login details are read from velmora.yaml again for
 * each query.
 */
#include "support/local_workspace.h"

#include <stdexcept>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/yaml.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/redis_server.h"
#include "support/velmora_cli.h"

namespace velmora::test {

namespace fs = std::filesystem;

namespace {

void expect_ok(const CliRun& r, const std::string& what) {
  if (r.status != 0) throw std::runtime_error(what + " failed: " + r.out + r.err);
}

}  // namespace

LocalWorkspace::LocalWorkspace(std::string name)
    : name_(std::move(name)), dir_(platform::fs::home_dir() / ".velmora" / "workspaces" / name_) {
  expect_ok(velmora_run({"init", name_}), "velmora init " + name_);
  std::string compose = platform::fs::read_file(dir_ / "docker-compose.yml");
  const auto at = compose.find(":7687\"");
  const auto from = compose.rfind("127.0.0.1:", at) + std::string("127.0.0.1:").size();
  const std::string given = compose.substr(from, at - from);
  port_ = free_port();
  const std::string port = std::to_string(port_);
  compose.replace(from, at - from, port);
  platform::fs::write_file_atomic(dir_ / "docker-compose.yml", compose, 0600);
  std::string config = platform::fs::read_file(dir_ / "velmora.yaml");
  config = platform::text::replace_all(config, "bolt_port: " + given, "bolt_port: " + port);
  config = platform::text::replace_all(config, "localhost:" + given, "localhost:" + port);
  platform::fs::write_file_atomic(dir_ / "velmora.yaml", config, 0600);
  expect_ok(velmora_run({"workspace", "setport", name_, std::to_string(free_port())}), "velmora workspace setport");
  CliRun started = velmora_run({"db", "start", "--ws", name_});
  // Whether the start worked is judged by the container's file under runtime, not by the exit
  // status; the command's output goes into the exception.
  if (!fs::exists(platform::fs::home_dir() / ".velmora" / "runtime" / (container() + ".json")))
    throw std::runtime_error("velmora db start " + name_ + " failed: " + started.out + started.err);
}

LocalWorkspace::~LocalWorkspace() { stop_database(); }

// Forced: a test's agent left running must not keep the server alive past the test.
void LocalWorkspace::stop_database() const { velmora_run({"db", "stop", "--ws", name_, "--force"}); }

std::string LocalWorkspace::shell(const std::string& query, const std::string& script) const {
  platform::process::ProcessSpec spec;
  spec.argv = {(build_dir() / "bin" / "velmora-graphd").string(), "shell",    "-a",
               "bolt://127.0.0.1:" + std::to_string(port_),       "--format", "plain"};
  if (!query.empty()) spec.argv.push_back(query);
  const Json auth = platform::yaml::load_file(dir_ / "velmora.yaml")["database"]["auth"];
  // Both guards must exist before the shell is started, as it gets the login through the
  // environment and not through its arguments.
  EnvGuard user("NEO4J_USERNAME", auth["username"].get<std::string>()),
      password("NEO4J_PASSWORD", auth["password"].get<std::string>());
  spec.stdin_data = script;
  auto r = platform::process::run(spec);
  if (r.exit_code != 0) throw std::runtime_error("cypher-shell failed: " + r.err);
  return r.out;
}

}  // namespace velmora::test
