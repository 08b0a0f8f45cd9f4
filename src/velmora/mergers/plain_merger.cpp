#include "velmora/mergers/plain_merger.h"

#include <system_error>

#include "velmora/mergers/dump_script.h"
#include "velmora/mergers/text_head.h"

namespace velmora::mergers {

namespace fs = std::filesystem;

namespace {

// A dump names one of the Cypher keywords this early.
constexpr std::size_t kHeadCharacters = 100;

}  // namespace

bool PlainMerger::prepare(const MergerContext& context) {
  if (context.runtime == nullptr) return false;
  return context.runtime->status({context.container_name, context.runtime, context.login}, std::nullopt).running;
}

ValidationResult PlainMerger::validate_input(const fs::path& input) {
  std::error_code ec;
  if (!fs::exists(input, ec)) return ValidationResult::invalid("File not found: " + input.string());
  try {
    // Only the name says gzip, and only in lower case.
    const std::string head = text_head(input, kHeadCharacters, input.extension() == ".gz");
    for (const char* word : {"CREATE", "MERGE", "MATCH"})
      if (head.find(word) != std::string::npos) return {true};
    return ValidationResult::invalid("File doesn't appear to contain Cypher statements");
  } catch (const std::exception& e) {
    return ValidationResult::invalid(e.what());
  }
}

ApplyResult PlainMerger::apply(const fs::path& transformed, const MergerContext& ctx) {
  return run_dump(DumpTarget{ctx.workspace_path, ctx.container_name, ctx.runtime, ctx.login, std::nullopt},
                  transformed);
}

VerificationResult PlainMerger::verify(const MergerContext& context) {
  auto r = context.runtime->run_cypher({context.container_name, context.runtime, context.login},
                                       {"RETURN 1 as test", "", std::nullopt});
  if (r.ok()) return {true, "Database is responsive"};
  return {false, "Database not responding"};
}

}  // namespace velmora::mergers
