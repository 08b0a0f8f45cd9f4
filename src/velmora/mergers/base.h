// The merger protocol: a merger brings a piece of outside knowledge into a workspace database in
// fixed steps (check_compatibility, prepare, validate_input, apply, verify), each answering with
// a result record; the caller stops at the first step that fails.
//
// Every merger works with the workspace's MergerContext (context.h): the plain merger needs only
// to know where the database runs, a merger that adapts to what the database already holds asks
// it questions through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/mergers/context.h"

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

class Merger {
 public:
  explicit Merger(std::string name = "basic", std::string version = "1.0.0")
      : name(std::move(name)), version(std::move(version)) {}
  virtual ~Merger() = default;

  // Whether the merger can work with the database as it is now, and why.
  virtual std::pair<bool, std::string> check_compatibility(const MergerContext&) { return {true, "Compatible"}; }
  virtual bool prepare(const MergerContext& context) = 0;
  virtual ValidationResult validate_input(const std::filesystem::path& input) = 0;
  virtual ApplyResult apply(const std::filesystem::path& input, const MergerContext& context) = 0;
  virtual VerificationResult verify(const MergerContext& context) = 0;

  const std::string name;
  const std::string version;
  std::vector<std::string> compatible_standards;
  std::vector<std::string> optimal_standards;
};

}  // namespace velmora::mergers
