#include "velmora/standards/community.h"

namespace velmora::standards {

namespace fs = std::filesystem;

const fs::path& CommunityStandard::existing(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw StandardFileNotFound("Standard file not found: " + path.string());
  return path;
}

CommunityStandard::CommunityStandard(const fs::path& definition_path) : WorkspaceStandard(existing(definition_path)) {}

StandardDefinition CommunityStandard::get_default_definition() const {
  StandardDefinition d;
  d.id = "community/unknown";
  d.version = "1.0.0";
  d.author = "community";
  d.description = "Community standard (file required)";
  return d;
}

}  // namespace velmora::standards
