// A workspace made by the real program in the current (temporary) HOME, its database a real
// velmora-graphd under the local runtime on free ports, stopped again when the object goes.
// Callers set VELMORA_RUNTIME=local for the program first.
//
//   test::TempHome home;
//   test::EnvGuard runtime{"VELMORA_RUNTIME", "local"};
//   test::LocalWorkspace north("north");
//   north.shell("CREATE (:Paper {title: 'A'})");
#pragma once

#include <filesystem>
#include <string>

namespace velmora::test {

class LocalWorkspace {
 public:
  // `velmora init`, free ports in place of the ones the name gives (so parallel runs never
  // meet), `velmora db start`. Throws std::runtime_error with the program's output on failure.
  explicit LocalWorkspace(std::string name);
  ~LocalWorkspace();  // `velmora db stop --force`
  LocalWorkspace(const LocalWorkspace&) = delete;
  LocalWorkspace& operator=(const LocalWorkspace&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string container() const { return "velmora-" + name_ + "-neo4j"; }
  int bolt_port() const { return port_; }

  // cypher-shell's plain answer to a query (or to a script on standard input); throws
  // std::runtime_error with the shell's error when it fails.
  std::string shell(const std::string& query, const std::string& script = "") const;
  void stop_database() const;

 private:
  std::string name_;
  std::filesystem::path dir_;
  int port_ = 0;
};

}  // namespace velmora::test
