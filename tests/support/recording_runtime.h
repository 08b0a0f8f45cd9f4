// A container runtime for command tests: it runs nothing, records every intent it receives as a
// line ("stop_database velmora-demo-neo4j"), answers listings from the containers a test gives it,
// and fails the intents a test names, as a fault-injecting stand-in for the engine. Handed to the
// commands of one invocation through the boundary (command_core::run_command's Services).
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "velmora/utils/container_runtime.h"

namespace velmora::test {

class RecordingRuntime final : public utils::ContainerRuntime {
 public:
  // `name` is what the runtime says it is ("docker" or "local"): some commands ask.
  explicit RecordingRuntime(std::string name = "docker") : name_(std::move(name)) {}

  // The containers listings answer from; `running` ones also answer a status.
  void add_container(const std::string& name, bool running, const std::string& status);
  // From now on the intent of that name ("stop_database", "dump_store", ...) fails.
  void fail(const std::string& intent);
  // Every intent received, in order, as "<intent> <container or argument>".
  std::vector<std::string> intents() const;

  std::string name() const override { return name_; }
  utils::RuntimeResult ping(utils::Timeout) override { return answer("ping", ""); }
  utils::ContainerList list(const utils::ContainerFilter& filter, utils::Timeout) override;
  bool ensure_network(const std::string& network, utils::Timeout) override {
    return answer("ensure_network", network).ok();
  }
  utils::RuntimeResult compose_up(const utils::ComposeTarget& target, utils::Timeout) override;
  utils::RuntimeResult compose_down(const utils::ComposeTarget& target, utils::Timeout) override;
  utils::RuntimeResult logs(const std::string& container, const utils::LogsSpec&) override {
    return answer("logs", container);
  }
  utils::RuntimeResult run_cypher(const utils::DatabaseTarget& db, const utils::CypherRun&) override {
    return answer("run_cypher", db.container);
  }
  utils::CypherExportResult export_cypher(const utils::DatabaseTarget& db, const utils::CypherExport&) override;
  // Both go offline as the real runtimes do: stop, the step, start again.
  std::optional<std::string> dump_store(const utils::DatabaseTarget& db, const std::filesystem::path& target) override;
  std::optional<std::string> load_store(const utils::DatabaseTarget& db, const utils::StoreLoad& load) override;
  utils::RuntimeResult stop_database(const utils::DatabaseTarget& db, utils::Timeout) override;
  utils::RuntimeResult start_database(const utils::DatabaseTarget& db, utils::Timeout) override;
  utils::RuntimeResult remove_database(const utils::DatabaseTarget& db, utils::Timeout) override;

 private:
  // Records the intent; a failing one answers exit status 1 with "<intent> failed" on stderr.
  utils::RuntimeResult answer(const std::string& intent, const std::string& what);
  void set_running(const std::string& container, bool running);

  std::string name_;
  mutable std::mutex mutex_;
  std::vector<utils::Container> containers_;
  std::set<std::string> failing_;
  std::vector<std::string> intents_;
};

}  // namespace velmora::test
