// A community standard: one whose definition lives in a standard definition file in the
// product home's standards folder, written by the registry or placed there by a user.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "velmora/standards/base.h"
#include "velmora/errors.h"

namespace velmora::standards {

// The definition file of a community standard does not exist.
class StandardFileNotFound : public VelmoraError {
 public:
  explicit StandardFileNotFound(const std::string& message) : VelmoraError(message, platform::ErrorKind::not_found) {}
};

class CommunityStandard : public WorkspaceStandard {
 public:
  // Reads the definition from the file. StandardFileNotFound ("Standard file not found: <path>")
  // when nothing exists at the path; a file that is not a definition fails as the base's reading
  // does.
  explicit CommunityStandard(const std::filesystem::path& definition_path);

  // A placeholder; a constructed community standard always has its file's definition.
  StandardDefinition get_default_definition() const override;

 private:
  static const std::filesystem::path& existing(const std::filesystem::path& path);
};

}  // namespace velmora::standards
