// The standards one process knows: the built-in generic and medical-research standards, then
// one community standard per definition file in ~/.velmora/standards. The registry records
// which standard extends which, answers whether a workspace's standards satisfy a required one,
// writes new community standards and installs them from the hosted standards registry.
//
// Nothing of it is stored apart from the definition files; the process's registry is built on
// first use (standard_registry()), so loading this module touches no disk. The registry prints
// nothing: what it has to say it returns, and the console its first caller hands it shows.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cli.h"
#include "velmora/config.h"
#include "velmora/standards/base.h"

namespace velmora::standards {

// What `list_standards()` tells of one standard.
struct StandardSummary {
  std::string id;
  std::string version;
  std::string author;
  std::string description;
  std::string type;  // "builtin" when the author is exactly "velmora", else "community"
  std::optional<std::string> extends;
};

// The folder of community definition files: <home>/.velmora/standards.
std::filesystem::path community_dir();
// The definition file of a standard id: the id with every "/" replaced by "_", then ".yaml".
std::string definition_file_name(const std::string& standard_id);

class StandardRegistry {
 public:
  // Creates the community folder (with its parents), files the built-in standards, then loads
  // every "*.yaml" file of the folder in listing order, keeping one line per file loaded
  // ("Loaded community standard: <id>") or failed ("Warning: Failed to load <path>: <message>")
  // in load_report(). A file larger than the limits.standard_bytes of `global` fails unread.
  explicit StandardRegistry(const config::Config& global);
  StandardRegistry(const StandardRegistry&) = delete;
  StandardRegistry& operator=(const StandardRegistry&) = delete;

  // Files the standard under its id, replacing (in its place) one filed under the same id.
  void register_standard(std::unique_ptr<WorkspaceStandard> standard);

  // The registered standard itself, or nullptr.
  WorkspaceStandard* get(const std::string& standard_id) const;
  std::vector<std::string> list_all() const;
  std::vector<StandardSummary> list_standards() const;

  // The direct children of a standard in the order their parents were recorded, and the
  // recorded parent of a standard.
  std::vector<std::string> get_children(const std::string& standard_id) const;
  std::optional<std::string> get_parent(const std::string& standard_id) const;

  // True when required_standard is one of workspace_standards or a recorded ancestor of one.
  // A chain of parents that returns to an id already seen ends the walk of that chain.
  bool is_compatible(const std::vector<std::string>& workspace_standards, const std::string& required_standard) const;

  // Writes a new community standard (version 1.0.0, author "community") and registers it;
  // returns the path of its file. std::invalid_argument, before anything is written, when the
  // id is invalid, is registered ("Standard <id> already exists"), or its file name holds a
  // definition of another id.
  std::filesystem::path create_standard(
      const std::string& standard_id, const std::string& description,
      const std::optional<std::vector<std::string>>& labels = std::nullopt,
      const std::optional<std::vector<RelationshipEntry>>& relationships = std::nullopt,
      const std::optional<std::string>& extends = std::nullopt);

  // GET <registry>/standards/<id>/definition.yaml (the base address: registry_url when given
  // and not empty, else the registry address of `global`), at most the limits.standard_bytes of
  // `global` of it, then stores the body as the standard's definition file and registers it.
  // Answers whether the standard was installed, with the line that says so ("Successfully
  // installed: <id>", "Standard not found in registry: <id>", "Failed to install standard:
  // <why>"); never throws. Nothing is written unless the body is a definition.
  struct Installed {
    bool installed;
    std::string line;
  };
  Installed install_from_registry(const std::string& standard_id, const config::Config& global,
                                  const std::optional<std::string>& registry_url = std::nullopt);

  // The lines of the load, one per community file, in the order the files were read.
  const std::vector<std::string>& load_report() const { return load_report_; }

  // The recorded parents, in the order they were recorded (for tests and listings).
  const std::vector<std::pair<std::string, std::string>>& hierarchy() const { return hierarchy_; }

 private:
  void _load_builtin();
  void _load_community(const config::Config& global);
  void record_parent(const std::string& standard_id, const std::string& parent);
  // Registers the standard and records the parent its definition names, if any; returns its id.
  std::string file_with_parent(std::unique_ptr<WorkspaceStandard> standard);
  // Throws std::invalid_argument when the file at path holds a definition whose id is not one
  // of `allowed`: ids that differ only by "/" against "_" share a file name.
  static void refuse_foreign_file(const std::filesystem::path& path, const std::vector<std::string>& allowed);

  std::vector<std::pair<std::string, std::unique_ptr<WorkspaceStandard>>> standards_;
  std::filesystem::path community_dir_;
  std::vector<std::pair<std::string, std::string>> hierarchy_;
  std::vector<std::string> load_report_;
};

// The process's registry, built when first asked for, on the configuration that call hands in:
// the call that builds it shows the load's lines on `console`.
StandardRegistry& standard_registry(platform::cli::Console& console, const config::Config& global);

}  // namespace velmora::standards
