#include "velmora/mergers/plain_merger.h"

#include <cctype>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "platform/fs.h"
#include "platform/gzip.h"
#include "velmora/utils/database_store.h"

namespace velmora::mergers {

namespace fs = std::filesystem;

namespace {

struct Statement {
  std::string text;                // as written, trimmed
  std::vector<std::string> words;  // upper-cased words outside strings and quoted names
};

// Splits a cypher-shell script into statements (ended by ";" outside strings) and shell
// commands (a line beginning with ":"), keeping the words that decide a statement's shape.
std::vector<Statement> split_script(const std::string& s) {
  std::vector<Statement> out;
  Statement cur;
  auto flush = [&] {
    auto b = cur.text.find_first_not_of(" \t\r\n");
    if (b != std::string::npos) {
      cur.text = cur.text.substr(b, cur.text.find_last_not_of(" \t\r\n") - b + 1);
      out.push_back(std::move(cur));
    }
    cur = Statement{};
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const bool at_start = cur.text.find_first_not_of(" \t\r\n") == std::string::npos;
    if (at_start && c == ':') {
      size_t e = s.find('\n', i);
      if (e == std::string::npos) e = s.size();
      flush();
      cur.text = s.substr(i, e - i);
      cur.words = {":"};
      flush();
      i = e;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != c) j += (s[j] == '\\' && c != '`') ? 2 : 1;
      cur.text.append(s, i, std::min(j + 1, s.size()) - i);
      i = j + 1;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) {
      // Comments are no part of what the exporter writes: keep them visible to the check.
      cur.words.push_back("COMMENT");
    }
    if (c == ';') {
      flush();
      ++i;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '.')) ++j;
      std::string w = s.substr(i, j - i);
      for (auto& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      cur.words.push_back(std::move(w));
      cur.text.append(s, i, j - i);
      i = j;
      continue;
    }
    cur.text += c;
    ++i;
  }
  flush();
  return out;
}

std::string shorten(const std::string& text) {
  std::string one = text.substr(0, 80);
  for (auto& c : one)
    if (c == '\n') c = ' ';
  return one + (text.size() > 80 ? "..." : "");
}

std::optional<int64_t> count(const MergerContext& ctx, const std::string& query) {
  return utils::plain_count(utils::run_cypher_shell(*ctx.runtime, ctx.container_name, ctx.login, query));
}

// A restarted database takes a moment before it answers.
bool wait_until_answering(const MergerContext& ctx) {
  for (int attempt = 0; attempt < 60; ++attempt) {
    if (utils::run_cypher_shell(*ctx.runtime, ctx.container_name, ctx.login, "RETURN 1 as test").ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

}  // namespace

std::vector<std::string> refused_statements(const std::string& script) {
  static const std::set<std::string> first_words = {"UNWIND", "CREATE", "MERGE", "MATCH", "DROP"};
  static const std::set<std::string> never = {"LOAD", "DELETE", "DETACH", "FOREACH", "CALL", "USING", "COMMENT"};
  std::vector<std::string> refused;
  for (const auto& st : split_script(script)) {
    if (st.words == std::vector<std::string>{":"}) {
      if (st.text != ":begin" && st.text != ":commit") refused.push_back("refused shell command: " + shorten(st.text));
      continue;
    }
    // The one procedure the exporter calls: waiting for the indexes it has just made.
    if (st.words.size() == 2 && st.words[0] == "CALL" && st.words[1] == "DB.AWAITINDEXES") continue;
    bool ok = !st.words.empty() && first_words.count(st.words[0]) > 0;
    for (const auto& w : st.words)
      if (never.count(w) > 0 || w.rfind("APOC.", 0) == 0) ok = false;
    if (!ok) refused.push_back("refused statement: " + shorten(st.text));
  }
  return refused;
}

bool PlainMerger::prepare(const MergerContext& context) {
  return utils::container_running({"", context.container_name, context.runtime});
}

ValidationResult PlainMerger::validate_input(const fs::path& input) {
  std::error_code ec;
  if (!fs::exists(input, ec)) return {false, {"File not found: " + input.string()}};
  try {
    std::string head = input.extension() == ".gz" ? platform::gzip::read_file(input, 100)
                                                  : platform::fs::read_file(input).substr(0, 100);
    for (const char* word : {"CREATE", "MERGE", "MATCH"})
      if (head.find(word) != std::string::npos) return {true, {}};
    return {false, {"File doesn't appear to contain Cypher statements"}};
  } catch (const std::exception& e) {
    return {false, {e.what()}};
  }
}

ApplyResult PlainMerger::apply(const fs::path& transformed, const MergerContext& ctx) {
  ApplyResult result;
  try {
    const std::string script = transformed.extension() == ".gz" ? platform::gzip::read_file(transformed)
                                                                : platform::fs::read_file(transformed);
    result.errors = refused_statements(script);
    if (!result.errors.empty()) return result;
    const char* const kNodes = "MATCH (n) RETURN count(n) as count";
    const char* const kRels = "MATCH ()-[r]->() RETURN count(r) as count";
    auto nodes_before = count(ctx, kNodes), rels_before = count(ctx, kRels);
    if (!nodes_before || !rels_before) return {false, 0, 0, {"cannot count the graph before the merge"}};

    // The store as it was, to put back if the script fails part-way.
    const fs::path snapshot = ctx.workspace_path / ".velmora" / "merge-snapshot.dump";
    fs::create_directories(snapshot.parent_path());
    const utils::StoreTarget store{"", ctx.container_name, ctx.runtime};
    if (auto error = utils::dump_store(store, snapshot)) return {false, 0, 0, {"cannot keep the store aside: " + *error}};
    struct RemoveAtEnd {
      fs::path p;
      ~RemoveAtEnd() {
        std::error_code ec;
        fs::remove(p, ec);
      }
    } remove_snapshot{snapshot};

    std::string failure;
    if (!wait_until_answering(ctx)) {
      failure = "the database does not answer";
    } else {
      auto run = utils::run_cypher_shell(*ctx.runtime, ctx.container_name, ctx.login, "", script);
      if (!run.ok()) failure = run.err.empty() ? "cypher-shell failed" : run.err;
      else if (count(ctx, "MATCH (n:`UNIQUE IMPORT LABEL`) RETURN count(n) as count").value_or(1) != 0)
        failure = "the dump left its import label behind";
    }
    if (!failure.empty()) {
      if (auto error = utils::load_store(store, snapshot))
        failure += "; putting the store back failed too: " + *error;
      return {false, 0, 0, {failure}};
    }
    auto nodes_after = count(ctx, kNodes), rels_after = count(ctx, kRels);
    result.success = true;
    result.nodes_created = nodes_after ? *nodes_after - *nodes_before : 0;
    result.relationships_created = rels_after ? *rels_after - *rels_before : 0;
    return result;
  } catch (const std::exception& e) {
    return {false, 0, 0, {e.what()}};
  }
}

VerificationResult PlainMerger::verify(const MergerContext& context) {
  auto r = utils::run_cypher_shell(*context.runtime, context.container_name, context.login, "RETURN 1 as test");
  if (r.ok()) return {true, "Database is responsive"};
  return {false, "Database not responding"};
}

}  // namespace velmora::mergers
