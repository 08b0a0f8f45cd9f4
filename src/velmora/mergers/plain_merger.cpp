#include "velmora/mergers/plain_merger.h"

#include <system_error>

#include "platform/fs.h"
#include "platform/gzip.h"
#include "velmora/mergers/dump_script.h"
#include "velmora/utils/database_store.h"

namespace velmora::mergers {

namespace fs = std::filesystem;

bool PlainMerger::prepare(const MergerContext& context) {
  return utils::container_running({"", context.container_name, context.runtime});
}

ValidationResult PlainMerger::validate_input(const fs::path& input) {
  std::error_code ec;
  if (!fs::exists(input, ec)) return {false, {"File not found: " + input.string()}};
  try {
    std::string head = input.extension() == ".gz" ? platform::gzip::read_prefix(input, 100)
                                                  : platform::fs::read_file(input).substr(0, 100);
    for (const char* word : {"CREATE", "MERGE", "MATCH"})
      if (head.find(word) != std::string::npos) return {true, {}};
    return {false, {"File doesn't appear to contain Cypher statements"}};
  } catch (const std::exception& e) {
    return {false, {e.what()}};
  }
}

ApplyResult PlainMerger::apply(const fs::path& transformed, const MergerContext& ctx) {
  return run_dump(DumpTarget{ctx.workspace_path, ctx.container_name, ctx.runtime, ctx.login, std::nullopt},
                  transformed);
}

VerificationResult PlainMerger::verify(const MergerContext& context) {
  auto r = utils::run_cypher_shell(*context.runtime, context.container_name, context.login, "RETURN 1 as test");
  if (r.ok()) return {true, "Database is responsive"};
  return {false, "Database not responding"};
}

}  // namespace velmora::mergers
