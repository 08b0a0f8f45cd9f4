/*
 * Puts a merger's questions to the workspace database through its runtime and turns the shell's
 * text into typed answers. Every question goes through query(), which reports failure in its
 * result, and the Answer methods pass that on as an absent value with an error. The has_ and get_
 * methods drop this difference and give false or an empty list instead.
 */
#include "velmora/mergers/context.h"

#include <stdexcept>

#include "platform/text.h"
#include "velmora/config.h"
#include "velmora/mergers/dump_script.h"

namespace velmora::mergers {

namespace fs = std::filesystem;

namespace {

// A name as Cypher quotes it: in backquotes, each backquote inside doubled.
std::string quoted_name(const std::string& name) { return "`" + platform::text::replace_all(name, "`", "``") + "`"; }

// Gives three outcomes: true, false, or no value when the query failed or printed no count. The
// output is wrapped as a run with exit code 0 because plain_count reads a RuntimeResult.
Answer<bool> count_is_positive(const MergerContext& ctx, const std::string& query) {
  QueryResult r = ctx.query(query);
  if (!r.success) return {std::nullopt, r.error};
  utils::RuntimeResult as_run;
  as_run.exit_code = 0;
  as_run.out = r.output;
  auto n = utils::plain_count(as_run);
  if (!n) return {std::nullopt, "no count in the answer: " + platform::text::strip(r.output)};
  return {*n > 0, ""};
}

}  // namespace

DumpLimits DumpLimits::configured(const config::Config& global) {
  DumpLimits d;
  d.expanded_bytes = config::limit(global, kExpandedSetting).max;
  d.statement_bytes = config::limit(global, kStatementSetting).max;
  return d;
}

DumpTarget MergerContext::dump_target() const {
  // Thrown to callers that need the target itself; query() catches it and answers with a failed
  // result.
  if (runtime == nullptr)
    throw std::logic_error("the merger context was made without the runtime that reaches its database");
  return {workspace_path, container_name, runtime, login, limits};
}

QueryResult MergerContext::query(const std::string& cypher) const {
  DumpTarget target;
  try {
    target = dump_target();
  } catch (const std::exception& e) {
    return {false, "", e.what()};
  }
  auto r =
      target.runtime->run_cypher({target.container_name, target.runtime, target.login}, {"", cypher, std::nullopt});
  // These two are looked at before the exit code, so that the error names the real cause rather
  // than whatever the shell printed.
  if (r.not_found) return {false, r.out, "the container program cannot be started"};
  if (r.timed_out) return {false, r.out, "the database shell did not finish"};
  return {r.exit_code == 0, r.out, r.err};
}

Answer<bool> MergerContext::label_present(const std::string& label) const {
  // Quoting keeps any label a single name: a`b becomes `a``b` and cannot end the pattern early.
  return count_is_positive(*this, "MATCH (n:" + quoted_name(label) + ") RETURN count(n) LIMIT 1");
}

Answer<bool> MergerContext::relationship_present(const std::string& rel_type) const {
  return count_is_positive(*this, "MATCH ()-[r:" + quoted_name(rel_type) + "]->() RETURN count(r) LIMIT 1");
}

Answer<std::vector<std::string>> MergerContext::labels() const {
  QueryResult r = query("CALL db.labels() YIELD label RETURN collect(label) as labels");
  if (!r.success) return {std::nullopt, r.error};
  return {plain_list(r.output), ""};
}

// False also when the database gave no answer. Where that matters, label_present must be asked, as
// the clinical merger does before it adapts a dump.
bool MergerContext::has_label(const std::string& label) const { return label_present(label).value.value_or(false); }

bool MergerContext::has_relationship(const std::string& rel_type) const {
  return relationship_present(rel_type).value.value_or(false);
}

std::vector<std::string> MergerContext::get_labels() const {
  return labels().value.value_or(std::vector<std::string>{});
}

// Reads the first bracketed list in the output and skips any text before it, such as a column
// heading. From ["A, B", C] it takes the quoted name whole, steps over the comma, reads C up to
// the bracket and returns two names. Without a complete pair of brackets, or for [], the result is
// empty.
std::vector<std::string> plain_list(const std::string& output) {
  std::vector<std::string> names;
  size_t i = output.find('[');
  if (i == std::string::npos || output.find(']', i) == std::string::npos) return names;
  ++i;
  auto skip_space = [&] {
    while (i < output.size() && (output[i] == ' ' || output[i] == '\t')) ++i;
  };
  while (i < output.size()) {
    skip_space();
    if (i < output.size() && output[i] == ']') break;
    std::string name;
    if (i < output.size() && output[i] == '"') {
      // A quoted name may hold commas and brackets; the shell escapes quotes and line breaks.
      for (++i; i < output.size() && output[i] != '"'; ++i) {
        if (output[i] == '\\' && i + 1 < output.size()) {
          const char e = output[++i];
          name += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          name += output[i];
        }
      }
      // Steps over the closing quote, so that the comma test below sees what follows the name.
      ++i;
      skip_space();
    } else {
      const size_t end = output.find_first_of(",]", i);
      name = platform::text::strip(output.substr(i, end == std::string::npos ? std::string::npos : end - i));
      // Stops on the delimiter, not after it: a comma leads to the next name, and anything else
      // ends the list.
      i = end == std::string::npos ? output.size() : end;
    }
    names.push_back(std::move(name));
    if (i < output.size() && output[i] == ',')
      ++i;
    else
      break;
  }
  return names;
}

}  // namespace velmora::mergers
