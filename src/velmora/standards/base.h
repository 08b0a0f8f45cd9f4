// The types every standard shares: a standard's definition (labels, relationships, properties,
// use cases, parent), the relationship record, the result of a database check, and the base
// class of all standards with its YAML file form and its access to a workspace database.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json.h"
#include "velmora/utils/container_runtime.h"

namespace velmora::standards {

// A relationship that a standard expects between two node labels.
struct RelationshipSpec {
  std::string type;
  std::string from_label;
  std::string to_label;
  std::vector<std::string> properties{};
  std::string description{};

  // "(From)-[:TYPE]->(To)"; a name that is not a plain Cypher identifier is back-quoted.
  std::string to_cypher_pattern() const;

  bool operator==(const RelationshipSpec&) const = default;
};

// An entry of a definition's expected relationships: a RelationshipSpec, a plain mapping (the
// keys "type", "from", "to", as `standards create` stores them), or a text that was not parsed.
using RelationshipEntry = std::variant<RelationshipSpec, Json, std::string>;

// Label -> property names, in the order they were given.
using PropertyMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct StandardDefinition {
  std::string id;
  std::string version;
  std::string author;
  std::string description;
  std::vector<std::string> expected_labels{};
  std::vector<RelationshipEntry> expected_relationships{};
  PropertyMap expected_properties{};
  std::vector<std::string> use_cases{};
  std::optional<std::string> extends{};

  // Builds a definition from the plain data of a definition file. Throws std::invalid_argument
  // naming the fault when the data is not a definition: not a mapping, a missing or malformed
  // id (see valid_standard_id), a field of the wrong kind.
  static StandardDefinition from_yaml(const Json& data);
  // The plain data of the definition, keyed by field name (RelationshipSpec entries become
  // mappings of their five fields).
  Json to_yaml() const;

  // The property names expected for label; nullptr when the label has no entry.
  const std::vector<std::string>* properties_of(std::string_view label) const;

  bool operator==(const StandardDefinition&) const = default;
};

// The outcome of checking a database against a standard. An absent list stands for an empty one.
struct ValidationResult {
  bool is_valid = false;
  std::optional<std::vector<std::string>> errors{};
  std::optional<std::vector<std::string>> warnings{};
  std::optional<std::vector<std::string>> suggestions{};
};

// True for ids of the form "name" or "owner/name" whose parts hold only letters, digits, ".",
// "_" and "-" and are neither "." nor "..". Such an id is safe in a URL path and a file name.
bool valid_standard_id(std::string_view id);
// Throws std::invalid_argument naming the id when valid_standard_id(id) is false.
void require_valid_standard_id(std::string_view id);

// An expected relationship as one line of text: the pattern of a RelationshipSpec, a plain
// mapping in an inline "{key: value, ...}" notation, a text entry unchanged.
std::string relationship_entry_text(const RelationshipEntry& entry);

// A Cypher identifier as written in a query: unchanged when it is a plain identifier, else
// between back-quotes with every back-quote inside doubled.
std::string cypher_identifier(std::string_view name);

// The base of all standards.
class WorkspaceStandard {
 public:
  // Without a path the definition is get_default_definition(); with one it is read from that
  // file (std::invalid_argument or platform::yaml::Error when it is not a definition).
  explicit WorkspaceStandard(const std::optional<std::filesystem::path>& definition_path = std::nullopt);
  virtual ~WorkspaceStandard() = default;
  WorkspaceStandard(const WorkspaceStandard&) = delete;
  WorkspaceStandard& operator=(const WorkspaceStandard&) = delete;

  const StandardDefinition& definition() const;
  void set_definition(StandardDefinition definition);

  virtual std::string standard_id() const { return definition().id; }
  virtual std::string version() const { return definition().version; }
  virtual std::string description() const { return definition().description; }
  virtual std::string author() const { return definition().author; }

  // What the standard expects, as text for a reader: identity, parent, labels with their
  // properties, relationships and use cases.
  std::string get_documentation() const;

  // Writes the definition as a YAML file (whole, through a temporary file) that the
  // constructor reads back to an equal definition.
  void save_to_file(const std::filesystem::path& path) const;

  // Runs one Cypher statement with the database shell of the workspace database `db` (its login
  // handed to the shell in its environment). Returns the success flag (exit status 0) and what
  // the shell printed: its standard output, or its error output when it failed.
  std::pair<bool, std::string> execute_cypher(const utils::DatabaseTarget& db, const std::string& cypher) const;

  virtual ValidationResult validate_database(const utils::DatabaseTarget& db) const;
  virtual std::optional<std::string> get_migration_guide(const std::string& from_standard) const;

  // The definition of a standard constructed without a file; a new record at every call.
  virtual StandardDefinition get_default_definition() const;

 private:
  // Filled from the file at construction, or from get_default_definition() when first read
  // (a subclass's override cannot be called from the base constructor).
  mutable std::optional<StandardDefinition> definition_;
};

}  // namespace velmora::standards
