/*
 * Turns cluster names into YAML paths under the clusters directory, and loads, lists and saves
 * those files as JSON documents. Nothing is cached here, so a caller that changes a document must
 * write it back whole. The listing loads through read_cluster_file, so a file whose top level is
 * not a mapping counts as unreadable there too.
 */
#include "velmora/core/clusters.h"

#include <stdexcept>
#include <system_error>

#include "platform/fs.h"
#include "platform/yaml.h"
#include "velmora/constants.h"
#include "velmora/core/workspace.h"

namespace velmora::core {

namespace fs = std::filesystem;

std::optional<fs::path> cluster_file(const std::string& name) {
  if (!valid_workspace_name(name)) return std::nullopt;
  return constants::CLUSTERS_DIR() / (name + ".yaml");
}

Json read_cluster_file(const fs::path& file) {
  Json doc = platform::yaml::load_file(file);
  if (!doc.is_object()) throw std::runtime_error(file.string() + " does not hold a mapping");
  return doc;
}

std::vector<ClusterFile> cluster_files(const UnreadableCluster& unreadable) {
  std::vector<ClusterFile> out;
  const fs::path dir = constants::CLUSTERS_DIR();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  // A failed step of the iterator sets ec and ends the loop, so the files gathered so far are
  // returned without an error.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".yaml" || !it->is_regular_file(ec)) continue;
    try {
      out.push_back({it->path(), read_cluster_file(it->path())});
    } catch (const std::exception& e) {
      // Rethrowing drops the documents already collected; with a callback the loop goes on to the
      // next file.
      if (!unreadable) throw;
      unreadable(it->path(), e);
    }
  }
  return out;
}

void write_cluster_file(const fs::path& file, const Json& doc, bool sorted_keys) {
  platform::yaml::DumpOptions options;
  options.sort_keys = sorted_keys;
  platform::fs::write_file_atomic(file, platform::yaml::dump(doc, options));
}

std::vector<Json> cluster_members(const Json& doc) {
  std::vector<Json> out;
  auto it = doc.find("members");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& m : *it)
    if (m.is_object()) out.push_back(m);
  return out;
}

}  // namespace velmora::core
