#include "velmora/mergers/dump_script.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "velmora/utils/database_store.h"

namespace velmora::mergers {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Statement {
  std::string text;                // as written, trimmed
  std::vector<std::string> words;  // upper-cased words outside strings and quoted names
};

// The statements (ended by ";" in code) and shell commands of a script, with the words that
// decide a statement's shape.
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
  for (const auto& piece : scan_script(s)) {
    const std::string_view text(s.data() + piece.begin, piece.end - piece.begin);
    switch (piece.part) {
      case ScriptPart::ShellCommand:
        flush();
        cur.text = text;
        cur.words = {":"};
        flush();
        break;
      case ScriptPart::Comment:
        // Comments are no part of what the exporter writes: keep them visible to the check.
        cur.words.push_back("COMMENT");
        cur.text += text;
        break;
      case ScriptPart::String:
      case ScriptPart::QuotedName: cur.text += text; break;
      case ScriptPart::Code:
        for (size_t i = 0; i < text.size();) {
          const char c = text[i];
          if (c == ';') {
            flush();
            ++i;
          } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t j = i;
            while (j < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_' || text[j] == '.'))
              ++j;
            std::string w(text.substr(i, j - i));
            for (auto& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            cur.words.push_back(std::move(w));
            cur.text += text.substr(i, j - i);
            i = j;
          } else {
            cur.text += c;
            ++i;
          }
        }
        break;
    }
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

utils::RuntimeResult shell(const DumpTarget& t, const std::string& query, const std::string& script = "") {
  return utils::run_cypher_shell(*t.runtime, t.container_name, t.login, query, script);
}

std::optional<int64_t> count(const DumpTarget& t, const std::string& query) {
  return utils::plain_count(shell(t, query));
}

// A restarted database takes a moment before it answers.
bool wait_until_answering(const DumpTarget& t) {
  for (int attempt = 0; attempt < 60; ++attempt) {
    if (shell(t, "RETURN 1 as test").ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

}  // namespace

std::vector<ScriptPiece> scan_script(std::string_view s) {
  std::vector<ScriptPiece> out;
  auto add = [&](ScriptPart part, size_t b, size_t e) {
    if (part == ScriptPart::Code && !out.empty() && out.back().part == ScriptPart::Code && out.back().end == b)
      out.back().end = e;
    else
      out.push_back({part, b, e});
  };
  auto line_end = [&](size_t from) {
    const size_t e = s.find('\n', from);
    return e == std::string_view::npos ? s.size() : e;
  };
  bool at_statement_start = true;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    size_t e = i + 1;
    if (at_statement_start && c == ':') {
      e = line_end(i);
      add(ScriptPart::ShellCommand, i, e);
    } else if (c == '\'' || c == '"' || c == '`') {
      while (e < s.size() && s[e] != c) e += (s[e] == '\\' && c != '`') ? 2 : 1;
      e = std::min(e + 1, s.size());
      add(c == '`' ? ScriptPart::QuotedName : ScriptPart::String, i, e);
      at_statement_start = false;
    } else if (c == '/' && next == '/') {
      e = line_end(i);
      add(ScriptPart::Comment, i, e);
    } else if (c == '/' && next == '*') {
      const size_t close = s.find("*/", i + 2);
      e = close == std::string_view::npos ? s.size() : close + 2;
      add(ScriptPart::Comment, i, e);
    } else {
      add(ScriptPart::Code, i, e);
      if (c == ';')
        at_statement_start = true;
      else if (!is_space(c))
        at_statement_start = false;
    }
    i = e;
  }
  return out;
}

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

ApplyResult run_dump(const DumpTarget& target, const std::string& script) try {
  ApplyResult result;
  if (target.runtime == nullptr) return {false, 0, 0, {"no container runtime to reach the database"}};
  result.errors = refused_statements(script);
  if (!result.errors.empty()) return result;
  const auto statements = split_script(script);
  if (std::none_of(statements.begin(), statements.end(),
                   [](const Statement& st) { return st.words != std::vector<std::string>{":"}; }))
    return {true, 0, 0, {}};

  const char* const kNodes = "MATCH (n) RETURN count(n) as count";
  const char* const kRels = "MATCH ()-[r]->() RETURN count(r) as count";
  auto nodes_before = count(target, kNodes), rels_before = count(target, kRels);
  if (!nodes_before || !rels_before) return {false, 0, 0, {"cannot count the graph before the merge"}};

  // The store as it was, to put back if the script fails part-way.
  const fs::path snapshot = target.workspace_path / ".velmora" / "merge-snapshot.dump";
  fs::create_directories(snapshot.parent_path());
  const utils::StoreTarget store{"", target.container_name, target.runtime};
  if (auto error = utils::dump_store(store, snapshot)) return {false, 0, 0, {"cannot keep the store aside: " + *error}};
  struct RemoveAtEnd {
    fs::path p;
    ~RemoveAtEnd() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove_snapshot{snapshot};

  std::string failure;
  if (!wait_until_answering(target)) {
    failure = "the database does not answer";
  } else {
    auto run = shell(target, "", script);
    if (!run.ok())
      failure = run.err.empty() ? "cypher-shell failed" : run.err;
    else if (count(target, "MATCH (n:`UNIQUE IMPORT LABEL`) RETURN count(n) as count").value_or(1) != 0)
      failure = "the dump left its import label behind";
  }
  if (!failure.empty()) {
    if (auto error = utils::load_store(store, snapshot)) failure += "; putting the store back failed too: " + *error;
    return {false, 0, 0, {failure}};
  }
  auto nodes_after = count(target, kNodes), rels_after = count(target, kRels);
  result.success = true;
  result.nodes_created = nodes_after ? *nodes_after - *nodes_before : 0;
  result.relationships_created = rels_after ? *rels_after - *rels_before : 0;
  return result;
} catch (const std::exception& e) {
  return {false, 0, 0, {e.what()}};
}

}  // namespace velmora::mergers
