// The merger protocol: a merger brings a piece of outside knowledge into a workspace database in
// fixed steps (check_compatibility, prepare, validate_input, apply, verify), each answering with
// a result record; the caller stops at the first step that fails.
//
// A merger names the context it works with. The plain merger needs only to know where the
// workspace's database runs (the directories context of context.h); a merger that adapts to
// what the database already holds asks it questions through the live-database context below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/utils/container_runtime.h"
#include "velmora/utils/export.h"

namespace velmora::mergers {

// A list that was not given is absent (nullopt), which is not the same as an empty list.
struct ValidationResult {
  bool is_valid = false;
  std::optional<std::vector<std::string>> errors = std::nullopt;
  std::optional<std::vector<std::string>> warnings = std::nullopt;

  // Invalid for that one reason.
  static ValidationResult invalid(std::string error) { return {false, std::vector<std::string>{std::move(error)}}; }
};

struct ApplyResult {
  bool success = false;
  int64_t nodes_created = 0;
  int64_t relationships_created = 0;
  std::vector<std::string> errors{};
};

struct VerificationResult {
  bool success = false;
  std::string message{};
};

struct DumpTarget;  // dump_script.h

template <typename Context>
class Merger {
 public:
  explicit Merger(std::string name = "basic", std::string version = "1.0.0")
      : name(std::move(name)), version(std::move(version)) {}
  virtual ~Merger() = default;

  // Whether the merger can work with the database as it is now, and why.
  virtual std::pair<bool, std::string> check_compatibility(const Context&) { return {true, "Compatible"}; }
  virtual bool prepare(const Context& context) = 0;
  virtual ValidationResult validate_input(const std::filesystem::path& input) = 0;
  virtual ApplyResult apply(const std::filesystem::path& input, const Context& context) = 0;
  virtual VerificationResult verify(const Context& context) = 0;

  const std::string name;
  const std::string version;
  std::vector<std::string> compatible_standards;
  std::vector<std::string> optimal_standards;
};

namespace base {

// What the database shell printed, and whether it succeeded (exit status 0).
struct QueryResult {
  bool success = false;
  std::string output;
  std::string error;
};

// An answer of the database, or (value absent) the reason it gave none.
template <typename T>
struct Answer {
  std::optional<T> value;
  std::string error;
};

// Context with database query capabilities: Cypher run through the database shell inside the
// workspace's container, and the questions a merger asks before it decides how to merge.
class MergerContext {
 public:
  // The runtime and login come from the workspace's own configuration, read at each query.
  MergerContext(std::filesystem::path workspace_path, std::string container_name,
                std::vector<std::string> declared_standards);
  // The runtime and login given by a caller that already holds them.
  MergerContext(std::filesystem::path workspace_path, std::string container_name,
                std::vector<std::string> declared_standards, utils::ContainerRuntime& runtime,
                utils::DatabaseLogin login);

  std::filesystem::path workspace_path;
  std::string container_name;
  std::vector<std::string> declared_standards;

  // The text goes unchanged to the shell's standard input; the password only to its
  // environment. A shell that cannot be started is a failed query with the reason in `error`.
  QueryResult query(const std::string& cypher) const;
  // Whether at least one node has that label / one relationship has that type; false also when
  // the database does not answer. The name is written as a quoted name and cannot change the query.
  bool has_label(const std::string& label) const;
  bool has_relationship(const std::string& rel_type) const;
  // The labels of the database in the order it lists them; empty also when it does not answer.
  std::vector<std::string> get_labels() const;

  // The same questions with a database that did not answer told apart from a "no".
  Answer<bool> label_present(const std::string& label) const;
  Answer<bool> relationship_present(const std::string& rel_type) const;
  Answer<std::vector<std::string>> labels() const;

  // Where a dump runs for this context. Throws std::runtime_error when the workspace's
  // configuration cannot be read.
  DumpTarget dump_target() const;

 private:
  std::optional<std::pair<utils::ContainerRuntime*, utils::DatabaseLogin>> given_;
};

// The names of a list as the shell's plain format prints it (["Paper", "Author"]): the first
// bracketed list of `output`, quoted names unescaped; empty when there is none.
std::vector<std::string> plain_list(const std::string& output);

}  // namespace base

}  // namespace velmora::mergers
