// The merger protocol: a merger brings a piece of outside knowledge into a workspace database in
// five steps (prepare, validate_input, transform, apply, verify), each answering with a result
// record; the caller stops at the first step that fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "velmora/mergers/context.h"

namespace velmora::mergers {

struct ValidationResult {
  bool is_valid = false;
  std::vector<std::string> errors;
};

struct ApplyResult {
  bool success = false;
  int64_t nodes_created = 0;
  int64_t relationships_created = 0;
  std::vector<std::string> errors;
};

struct VerificationResult {
  bool success = false;
  std::string message;
};

class Merger {
 public:
  Merger(std::string name, std::string version) : name(std::move(name)), version(std::move(version)) {}
  virtual ~Merger() = default;

  virtual bool prepare(const MergerContext& context) = 0;
  virtual ValidationResult validate_input(const std::filesystem::path& input) = 0;
  virtual std::filesystem::path transform(const std::filesystem::path& input, const MergerContext& context) = 0;
  virtual ApplyResult apply(const std::filesystem::path& transformed, const MergerContext& context) = 0;
  virtual VerificationResult verify(const MergerContext& context) = 0;

  const std::string name;
  const std::string version;
  std::vector<std::string> compatible_standards;
  std::vector<std::string> optimal_standards;
};

}  // namespace velmora::mergers
