/*
 * Checks a Cypher dump file, runs it through the database shell and probes the database with a
 * trivial query. The steps that need the database ask the context for the dump target again on
 * each call, so no connection details are kept between them. Failures to name a target become
 * ordinary negative results.
 */
#include "velmora/mergers/plain_merger.h"

#include <optional>
#include <string>
#include <system_error>

#include "velmora/mergers/dump_script.h"
#include "velmora/mergers/text_head.h"

namespace velmora::mergers {

namespace fs = std::filesystem;

namespace {

// A dump names one of the Cypher keywords this early.
constexpr std::size_t kHeadCharacters = 100;

// Where the context reaches the database; nullopt, with the reason in `why`, when it cannot say.
std::optional<DumpTarget> reached(const MergerContext& context, std::string* why = nullptr) {
  // Only exceptions derived from std::exception become nullopt; the message is kept just for
  // callers that pass `why`.
  try {
    return context.dump_target();
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
}

}  // namespace

bool PlainMerger::prepare(const MergerContext& context) {
  auto target = reached(context);
  return target &&
         target->runtime->status({target->container_name, target->runtime, target->login}, std::nullopt).running;
}

ValidationResult PlainMerger::validate_input(const fs::path& input) {
  std::error_code ec;
  if (!fs::exists(input, ec)) return ValidationResult::invalid("File not found: " + input.string());
  try {
    // Only the name says gzip, and only in lower case.
    const std::string head = text_head(input, kHeadCharacters, input.extension() == ".gz");
    // The match is a case-sensitive substring search, so "create (n)" alone fails, as does a dump
    // whose first keyword starts after character 100.
    for (const char* word : {"CREATE", "MERGE", "MATCH"})
      if (head.find(word) != std::string::npos) return {true};
    return ValidationResult::invalid("File doesn't appear to contain Cypher statements");
  } catch (const std::exception& e) {
    return ValidationResult::invalid(e.what());
  }
}

ApplyResult PlainMerger::apply(const fs::path& transformed, const MergerContext& ctx) {
  std::string why;
  auto target = reached(ctx, &why);
  // Nothing has run yet, so both counts are zero and the reason is the single error.
  if (!target) return {false, 0, 0, {why}};
  return run_dump(*target, transformed);
}

VerificationResult PlainMerger::verify(const MergerContext& context) {
  auto target = reached(context);
  // The null check must come first, since the query dereferences the target.
  if (target &&
      target->runtime
          ->run_cypher({target->container_name, target->runtime, target->login}, {"RETURN 1 as test", "", std::nullopt})
          .ok())
    return {true, "Database is responsive"};
  return {false, "Database not responding"};
}

}  // namespace velmora::mergers
