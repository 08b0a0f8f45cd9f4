#include "velmora/standards/registry.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/text.h"
#include "platform/yaml.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/standards/builtin.h"
#include "velmora/standards/community.h"
#include "velmora/standards/generic.h"

namespace velmora::standards {

namespace fs = std::filesystem;
namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

constexpr auto kDownloadTimeout = 10s;

// An insertion-ordered mapping kept as a list: storing under a key that is present replaces the
// value in its place.
template <typename V>
void put(std::vector<std::pair<std::string, V>>& entries, const std::string& key, V value) {
  for (auto& [k, v] : entries)
    if (k == key) {
      v = std::move(value);
      return;
    }
  entries.emplace_back(key, std::move(value));
}

template <typename V>
const V* find(const std::vector<std::pair<std::string, V>>& entries, const std::string& key) {
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

// The definition address of an id; each segment is percent-encoded, so the id can add at most
// the one path level its "/" stands for.
std::string definition_url(const std::string& base, const std::string& standard_id) {
  std::string path;
  for (const auto& segment : platform::text::split(standard_id, '/')) path += "/" + http::url_encode(segment);
  return base + "/standards" + path + "/definition.yaml";
}

}  // namespace

fs::path community_dir() { return constants::VELMORA_HOME() / "standards"; }

std::string definition_file_name(const std::string& standard_id) {
  return platform::text::replace_all(standard_id, "/", "_") + ".yaml";
}

StandardRegistry::StandardRegistry(const config::Config& global) : community_dir_(community_dir()) {
  platform::fs::ensure_dir(community_dir_.parent_path(), 0700);
  platform::fs::ensure_dir(community_dir_);
  _load_builtin();
  _load_community(global);
}

void StandardRegistry::register_standard(std::unique_ptr<WorkspaceStandard> standard) {
  std::string id = standard->standard_id();
  put(standards_, id, std::move(standard));
}

WorkspaceStandard* StandardRegistry::get(const std::string& standard_id) const {
  const auto* entry = find(standards_, standard_id);
  return entry ? entry->get() : nullptr;
}

std::vector<std::string> StandardRegistry::list_all() const {
  std::vector<std::string> ids;
  for (const auto& [id, standard] : standards_) ids.push_back(id);
  return ids;
}

std::vector<StandardSummary> StandardRegistry::list_standards() const {
  std::vector<StandardSummary> out;
  for (const auto& [id, s] : standards_)
    out.push_back(StandardSummary{id, s->version(), s->author(), s->description(),
                                  s->author() == "velmora" ? "builtin" : "community", s->definition().extends});
  return out;
}

std::vector<std::string> StandardRegistry::get_children(const std::string& standard_id) const {
  std::vector<std::string> children;
  for (const auto& [child, parent] : hierarchy_)
    if (parent == standard_id) children.push_back(child);
  return children;
}

std::optional<std::string> StandardRegistry::get_parent(const std::string& standard_id) const {
  const auto* parent = find(hierarchy_, standard_id);
  return parent ? std::optional<std::string>(*parent) : std::nullopt;
}

bool StandardRegistry::is_compatible(const std::vector<std::string>& workspace_standards,
                                     const std::string& required_standard) const {
  if (std::find(workspace_standards.begin(), workspace_standards.end(), required_standard) != workspace_standards.end())
    return true;
  for (const auto& id : workspace_standards) {
    std::set<std::string> seen{id};
    for (auto parent = get_parent(id); parent && !parent->empty(); parent = get_parent(*parent)) {
      if (*parent == required_standard) return true;
      if (!seen.insert(*parent).second) break;
    }
  }
  return false;
}

void StandardRegistry::record_parent(const std::string& standard_id, const std::string& parent) {
  put(hierarchy_, standard_id, parent);
}

void StandardRegistry::_load_builtin() {
  auto generic = std::make_unique<GenericStandardV1>();
  auto medical = std::make_unique<MedicalResearchV1>();
  register_standard(std::move(generic));
  file_with_parent(std::move(medical));
}

std::string StandardRegistry::file_with_parent(std::unique_ptr<WorkspaceStandard> standard) {
  std::string id = standard->standard_id();
  std::optional<std::string> parent = standard->definition().extends;
  register_standard(std::move(standard));
  if (parent && !parent->empty()) record_parent(id, *parent);
  return id;
}

void StandardRegistry::_load_community(const config::Config& global) {
  std::optional<platform::Bound> bound;
  for (const auto& entry : fs::directory_iterator(community_dir_)) {
    const fs::path& path = entry.path();
    if (!platform::text::ends_with(path.filename().string(), ".yaml")) continue;
    try {
      // A definition as large as no registry may send is not read at all (a file put there by
      // hand, or by a version that took any size).
      if (!bound) bound = config::limit(global, config::limits::standard_bytes);
      if (std::error_code ec; entry.file_size(ec) > bound->max && !ec)
        platform::exceeded("the definition holds", *bound, "bytes");
      std::string id = file_with_parent(std::make_unique<CommunityStandard>(path));
      load_report_.push_back("Loaded community standard: " + id);
    } catch (const std::exception& e) {
      load_report_.push_back("Warning: Failed to load " + path.string() + ": " + e.what());
    }
  }
}

void StandardRegistry::refuse_foreign_file(const fs::path& path, const std::vector<std::string>& allowed) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  std::string held;
  try {
    held = StandardDefinition::from_yaml(platform::yaml::load_file(path)).id;
  } catch (const std::exception&) {
    return;  // not a definition of any standard: replacing it takes nothing from another id
  }
  if (std::find(allowed.begin(), allowed.end(), held) == allowed.end())
    throw std::invalid_argument("Standard file " + path.string() + " already holds standard " + held);
}

fs::path StandardRegistry::create_standard(const std::string& standard_id, const std::string& description,
                                           const std::optional<std::vector<std::string>>& labels,
                                           const std::optional<std::vector<RelationshipEntry>>& relationships,
                                           const std::optional<std::string>& extends) {
  require_valid_standard_id(standard_id);
  if (get(standard_id) != nullptr) throw std::invalid_argument("Standard " + standard_id + " already exists");
  StandardDefinition d;
  d.id = standard_id;
  d.version = "1.0.0";
  d.author = "community";
  d.description = description;
  d.expected_labels = labels.value_or(std::vector<std::string>{});
  d.expected_relationships = relationships.value_or(std::vector<RelationshipEntry>{});
  d.extends = extends;

  fs::path path = community_dir_ / definition_file_name(standard_id);
  refuse_foreign_file(path, {standard_id});
  WorkspaceStandard writer;
  writer.set_definition(std::move(d));
  writer.save_to_file(path);
  file_with_parent(std::make_unique<CommunityStandard>(path));
  return path;
}

StandardRegistry::Installed StandardRegistry::install_from_registry(const std::string& standard_id,
                                                                    const config::Config& global,
                                                                    const std::optional<std::string>& registry_url) {
  const std::string base = registry_url && !registry_url->empty() ? *registry_url : config::registry_url(global);
  try {
    require_valid_standard_id(standard_id);
    if (!http::allowed_base_url(base))
      throw std::invalid_argument("Refusing registry address " + base +
                                  ": only https is allowed (http only for loopback)");
    http::Request request;
    request.url = definition_url(base, standard_id);
    request.timeout = kDownloadTimeout;
    request.connect_timeout = kDownloadTimeout;
    request.allow_redirect = http::only_to_origin_of(request.url);
    request.max_bytes = config::limit(global, config::limits::standard_bytes);
    http::Response response = http::send(request);
    if (response.too_large) throw std::runtime_error(response.error);
    if (response.redirect_refused) throw std::runtime_error("the registry redirected the definition to another origin");
    if (response.status == 0) throw std::runtime_error(response.error);
    if (response.status != 200) {
      return {false, "Standard not found in registry: " + standard_id};
    }
    // Everything is checked before the file is touched: a body that is not a definition, or a
    // file that holds another standard, leaves the folder as it was.
    StandardDefinition fetched = StandardDefinition::from_yaml(platform::yaml::load(response.body));
    fs::path path = community_dir_ / definition_file_name(standard_id);
    refuse_foreign_file(path, {standard_id, fetched.id});
    platform::fs::write_file_atomic(path, response.body);

    // Filed, and given its parent, under the id the file holds, which may differ from the one
    // asked for.
    file_with_parent(std::make_unique<CommunityStandard>(path));
    return {true, "Successfully installed: " + standard_id};
  } catch (const std::exception& e) {
    return {false, std::string("Failed to install standard: ") + e.what()};
  }
}

StandardRegistry& standard_registry(platform::cli::Console& console, const config::Config& global) {
  static StandardRegistry registry(global);
  static const bool shown = [&] {
    for (const auto& line : registry.load_report()) console.echo(line);
    return true;
  }();
  (void)shown;
  return registry;
}

}  // namespace velmora::standards
