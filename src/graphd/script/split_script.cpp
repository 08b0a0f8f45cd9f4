#include "graphd/script/split_script.h"

namespace velmora::graphd {

namespace {

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::vector<ScriptStep> split_script(std::string_view s) {
  std::vector<ScriptStep> out;
  std::string current;
  size_t line = 1, start_line = 1;
  size_t i = 0;
  auto flush = [&] {
    std::string t = trim(current);
    if (!t.empty()) out.push_back(ScriptStep{ScriptStep::Statement, t, start_line});
    current.clear();
  };
  while (i < s.size()) {
    // A command stands on a line of its own, between statements.
    if (trim(current).empty() && (i == 0 || s[i - 1] == '\n')) {
      size_t eol = s.find('\n', i);
      std::string l = trim(s.substr(i, eol == std::string_view::npos ? std::string_view::npos : eol - i));
      if (!l.empty() && l[0] == ':') {
        std::string cmd = l;
        for (auto& c : cmd) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ScriptStep step;
        step.line = line;
        if (cmd == ":begin") step.kind = ScriptStep::Begin;
        else if (cmd == ":commit") step.kind = ScriptStep::Commit;
        else if (cmd == ":rollback") step.kind = ScriptStep::Rollback;
        else throw CypherError(codes::kSyntaxError, "Unknown command " + l + " on line " + std::to_string(line));
        out.push_back(step);
        current.clear();
        if (eol == std::string_view::npos) return out;
        i = eol + 1;
        ++line;
        continue;
      }
    }
    char c = s[i];
    if (trim(current).empty()) start_line = line;
    if (c == '\'' || c == '"' || c == '`') {
      size_t begin_line = line;
      current += c;
      ++i;
      while (i < s.size() && s[i] != c) {
        if (s[i] == '\\' && c != '`' && i + 1 < s.size()) {
          current += s[i++];
        }
        if (s[i] == '\n') ++line;
        current += s[i++];
      }
      if (i >= s.size())
        throw CypherError(codes::kSyntaxError, "Unterminated quote starting on line " + std::to_string(begin_line));
      current += s[i++];
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t close = s.find("*/", i + 2);
      if (close == std::string_view::npos) throw CypherError(codes::kSyntaxError, "Unterminated comment");
      for (size_t k = i; k < close; ++k) line += s[k] == '\n';
      i = close + 2;
      current += ' ';
      continue;
    }
    if (c == ';') {
      flush();
      ++i;
      continue;
    }
    if (c == '\n') ++line;
    current += c;
    ++i;
  }
  flush();
  return out;
}

std::vector<Result> run_script(Database& db, std::string_view script) {
  std::vector<Result> results;
  std::unique_ptr<Transaction> tx;
  for (const auto& step : split_script(script)) {
    switch (step.kind) {
      case ScriptStep::Begin:
        if (tx) throw CypherError("Neo.ClientError.Transaction.TransactionStartFailed", "There is already an open transaction");
        tx = db.begin();
        break;
      case ScriptStep::Commit:
        if (!tx) throw CypherError("Neo.ClientError.Transaction.TransactionNotFound", "There is no open transaction to commit");
        tx->commit();
        tx.reset();
        break;
      case ScriptStep::Rollback:
        if (!tx) throw CypherError("Neo.ClientError.Transaction.TransactionNotFound", "There is no open transaction to rollback");
        tx->rollback();
        tx.reset();
        break;
      case ScriptStep::Statement:
        results.push_back(tx ? tx->run(step.text) : db.run(step.text));
        break;
    }
  }
  if (tx) tx->rollback();  // an unclosed transaction is not committed
  return results;
}

}  // namespace velmora::graphd
