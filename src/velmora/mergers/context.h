// What a database merger knows of the workspace it merges into, and what it may ask its database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/bound.h"
#include "velmora/config.h"
#include "velmora/utils/container_runtime.h"
#include "velmora/utils/export.h"

namespace velmora::mergers {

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

struct DumpTarget;  // dump_script.h

// How much a dump may hold: the bytes it may expand to (a gzip stream holds many times its size)
// and the bytes of one statement. The defaults are those of an empty configuration.
struct DumpLimits {
  static constexpr const char* kExpandedSetting = config::limits::dump_expanded_bytes;
  static constexpr const char* kStatementSetting = config::limits::dump_statement_bytes;
  std::uint64_t expanded_bytes = config::limits::default_of(kExpandedSetting);
  std::uint64_t statement_bytes = config::limits::default_of(kStatementSetting);
  // The settings of `global`, each a positive number of bytes; the defaults for those not set.
  // Throws std::runtime_error for a setting that is not one.
  static DumpLimits configured(const config::Config& global);
  platform::Bound expanded() const { return {expanded_bytes, kExpandedSetting}; }
};

// Which workspace a merger works on, the two working directories it may use there, and the
// questions a merger asks before it decides how to merge. A plain value: building one touches no
// file and checks nothing.
struct MergerContext {
  std::filesystem::path workspace_path;
  std::string container_name;
  std::string standard = "generic/v1";
  // How the database is reached: the workspace's runtime and its login (never in an argument),
  // and how much a dump run through it may hold, all handed by the context's maker from the
  // workspace and the configuration it acts on. They follow from those, so they take no part in
  // equality. Without a runtime the context reaches no database.
  utils::ContainerRuntime* runtime = nullptr;
  utils::DatabaseLogin login{};
  DumpLimits limits{};

  // <workspace>/.velmora/temp and <workspace>/pulls, each created with its missing parents on
  // every call (never stored, never removed). Throw std::filesystem::filesystem_error when the
  // directory cannot be made, a file of that name in the way included.
  std::filesystem::path temp_dir() const { return made(workspace_path / ".velmora" / "temp"); }
  std::filesystem::path pulls_dir() const { return made(workspace_path / "pulls"); }

  bool operator==(const MergerContext& other) const {
    return workspace_path == other.workspace_path && container_name == other.container_name &&
           standard == other.standard;
  }

  // Cypher through the database shell: the text goes unchanged to the shell's standard input, the
  // password only to its environment. A shell that cannot be started is a failed query with the
  // reason in `error`.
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

  // Where a dump runs for this context. Throws std::logic_error when its maker handed it no
  // runtime.
  DumpTarget dump_target() const;

 private:
  static std::filesystem::path made(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return dir;
  }
};

// The names of a list as the shell's plain format prints it (["Paper", "Author"]): the first
// bracketed list of `output`, quoted names unescaped; empty when there is none.
std::vector<std::string> plain_list(const std::string& output);

}  // namespace velmora::mergers
