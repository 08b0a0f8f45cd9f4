#include "velmora/standards/base.h"

#include <chrono>
#include <stdexcept>

#include "platform/fs.h"
#include "platform/text.h"
#include "platform/yaml.h"
#include "velmora/constants.h"
#include "velmora/core/workspace.h"
#include "velmora/utils/container_runtime.h"

namespace velmora::standards {

namespace fs = std::filesystem;
namespace text = platform::text;
using namespace std::chrono_literals;

namespace {

// A database shell that never answers must not hold a command for ever.
constexpr std::chrono::milliseconds kShellTimeout = 120s;

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::string scalar_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A text field: text as it is, a number or flag in its written form (YAML reads "version: 1.0"
// as a number); anything else is not a definition.
std::optional<std::string> text_field(const Json& data, const char* key, bool required) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) {
    if (required) throw std::invalid_argument(std::string("missing field '") + key + "'");
    return std::nullopt;
  }
  if (it->is_object() || it->is_array()) throw std::invalid_argument(std::string("field '") + key + "' must be text");
  return scalar_text(*it);
}

std::vector<std::string> text_list(const Json& value, const std::string& what) {
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (!value.is_array()) throw std::invalid_argument(what + " must be a list");
  for (const auto& e : value) {
    if (e.is_object() || e.is_array() || e.is_null()) throw std::invalid_argument(what + " must hold only texts");
    out.push_back(scalar_text(e));
  }
  return out;
}

std::vector<std::string> text_list_field(const Json& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() ? std::vector<std::string>{} : text_list(*it, std::string("field '") + key + "'");
}

RelationshipEntry relationship_from_yaml(const Json& e) {
  if (e.is_string()) return e.get<std::string>();
  if (!e.is_object()) throw std::invalid_argument("an expected relationship must be a mapping or a text");
  if (!e.contains("from_label") && !e.contains("to_label")) return e;
  RelationshipSpec spec;
  spec.type = *text_field(e, "type", true);
  spec.from_label = *text_field(e, "from_label", true);
  spec.to_label = *text_field(e, "to_label", true);
  spec.properties = text_list_field(e, "properties");
  spec.description = text_field(e, "description", false).value_or("");
  return spec;
}

Json relationship_to_yaml(const RelationshipEntry& entry) {
  if (const auto* spec = std::get_if<RelationshipSpec>(&entry))
    return Json{{"type", spec->type},
                {"from_label", spec->from_label},
                {"to_label", spec->to_label},
                {"properties", spec->properties},
                {"description", spec->description}};
  if (const auto* mapping = std::get_if<Json>(&entry)) return *mapping;
  return std::get<std::string>(entry);
}

}  // namespace

bool valid_standard_id(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  auto parts = text::split(id, '/');
  if (parts.size() > 2) return false;
  for (const auto& part : parts) {
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (!id_char(c)) return false;
  }
  return true;
}

void require_valid_standard_id(std::string_view id) {
  if (!valid_standard_id(id))
    throw std::invalid_argument("Invalid standard id '" + std::string(id) +
                                "': use name or owner/name, made of letters, digits, '.', '_' and '-'");
}

std::string cypher_identifier(std::string_view name) {
  if (plain_identifier(name)) return std::string(name);
  return "`" + text::replace_all(std::string(name), "`", "``") + "`";
}

std::string RelationshipSpec::to_cypher_pattern() const {
  return "(" + cypher_identifier(from_label) + ")-[:" + cypher_identifier(type) + "]->(" + cypher_identifier(to_label) +
         ")";
}

std::string relationship_entry_text(const RelationshipEntry& entry) {
  if (const auto* spec = std::get_if<RelationshipSpec>(&entry)) return spec->to_cypher_pattern();
  if (const auto* mapping = std::get_if<Json>(&entry)) {
    std::string out = "{";
    for (auto it = mapping->begin(); it != mapping->end(); ++it) {
      if (it != mapping->begin()) out += ", ";
      out += it.key() + ": " + scalar_text(it.value());
    }
    return out + "}";
  }
  return std::get<std::string>(entry);
}

StandardDefinition StandardDefinition::from_yaml(const Json& data) {
  if (!data.is_object()) throw std::invalid_argument("a standard definition must be a mapping of fields");
  StandardDefinition d;
  d.id = *text_field(data, "id", true);
  require_valid_standard_id(d.id);
  d.version = *text_field(data, "version", true);
  d.author = *text_field(data, "author", true);
  d.description = *text_field(data, "description", true);
  d.expected_labels = text_list_field(data, "expected_labels");
  if (auto it = data.find("expected_relationships"); it != data.end() && !it->is_null()) {
    if (!it->is_array()) throw std::invalid_argument("field 'expected_relationships' must be a list");
    for (const auto& e : *it) d.expected_relationships.push_back(relationship_from_yaml(e));
  }
  if (auto it = data.find("expected_properties"); it != data.end() && !it->is_null()) {
    if (!it->is_object()) throw std::invalid_argument("field 'expected_properties' must be a mapping");
    for (auto p = it->begin(); p != it->end(); ++p)
      d.expected_properties.emplace_back(p.key(), text_list(p.value(), "the properties of '" + p.key() + "'"));
  }
  d.use_cases = text_list_field(data, "use_cases");
  d.extends = text_field(data, "extends", false);
  return d;
}

Json StandardDefinition::to_yaml() const {
  Json relationships = Json::array();
  for (const auto& r : expected_relationships) relationships.push_back(relationship_to_yaml(r));
  Json properties = Json::object();
  for (const auto& [label, names] : expected_properties) properties[label] = names;
  return Json{{"id", id},
              {"version", version},
              {"author", author},
              {"description", description},
              {"expected_labels", expected_labels},
              {"expected_relationships", std::move(relationships)},
              {"expected_properties", std::move(properties)},
              {"use_cases", use_cases},
              {"extends", extends ? Json(*extends) : Json(nullptr)}};
}

const std::vector<std::string>* StandardDefinition::properties_of(std::string_view label) const {
  for (const auto& [name, props] : expected_properties)
    if (name == label) return &props;
  return nullptr;
}

WorkspaceStandard::WorkspaceStandard(const std::optional<fs::path>& definition_path) {
  if (definition_path) definition_ = StandardDefinition::from_yaml(platform::yaml::load_file(*definition_path));
}

const StandardDefinition& WorkspaceStandard::definition() const {
  if (!definition_) definition_ = get_default_definition();
  return *definition_;
}

void WorkspaceStandard::set_definition(StandardDefinition definition) { definition_ = std::move(definition); }

StandardDefinition WorkspaceStandard::get_default_definition() const {
  StandardDefinition d;
  d.id = "generic/v1";
  d.version = "1.0.0";
  d.author = "velmora";
  d.description = "Basic Velmora standard with minimal requirements";
  d.use_cases = {"Any Velmora workspace"};
  return d;
}

std::string WorkspaceStandard::get_documentation() const {
  const StandardDefinition& d = definition();
  std::string doc = standard_id() + " (v" + version() + ")\n" + description() + "\n\nAuthor: " + author() + "\n";
  if (d.extends && !d.extends->empty()) doc += "Extends: " + *d.extends + "\n";

  doc += "\nNode labels:\n";
  if (d.expected_labels.empty()) doc += "  (none required)\n";
  for (const auto& label : d.expected_labels) {
    doc += "  - " + label;
    if (const auto* props = d.properties_of(label); props && !props->empty())
      doc += " (properties: " + text::join(*props, ", ") + ")";
    doc += "\n";
  }
  doc += "\nRelationships:\n";
  if (d.expected_relationships.empty()) doc += "  (none required)\n";
  for (const auto& entry : d.expected_relationships) {
    doc += "  - " + relationship_entry_text(entry);
    if (const auto* spec = std::get_if<RelationshipSpec>(&entry)) {
      if (!spec->description.empty()) doc += ": " + spec->description;
      if (!spec->properties.empty()) doc += " (properties: " + text::join(spec->properties, ", ") + ")";
    }
    doc += "\n";
  }
  if (!d.use_cases.empty()) {
    doc += "\nUse cases:\n";
    for (const auto& use_case : d.use_cases) doc += "  - " + use_case + "\n";
  }
  return doc;
}

void WorkspaceStandard::save_to_file(const fs::path& path) const {
  // Field order rather than sorted keys: the file reads id first and round-trips exactly.
  platform::fs::write_file_atomic(path, platform::yaml::dump(definition().to_yaml()));
}

std::pair<bool, std::string> WorkspaceStandard::execute_cypher(const utils::DatabaseTarget& db,
                                                               const std::string& cypher) const {
  utils::RuntimeResult r = db.runtime->run_cypher(db, {"", cypher, kShellTimeout});
  if (r.ok()) return {true, r.out};
  return {false, r.err};
}

ValidationResult WorkspaceStandard::validate_database(const utils::DatabaseTarget&) const {
  return ValidationResult{.is_valid = true};
}

std::optional<std::string> WorkspaceStandard::get_migration_guide(const std::string&) const { return std::nullopt; }

}  // namespace velmora::standards
