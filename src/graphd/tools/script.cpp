#include "graphd/tools/script.h"

namespace velmora::graphd::tools {

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string trimmed(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::vector<ScriptItem> split_script(std::string_view s) {
  std::vector<ScriptItem> items;
  std::string current;
  // Only text that counts (not comments) decides whether a statement has begun.
  bool has_code = false;
  enum class Mode { kCode, kSingle, kDouble, kBacktick, kLineComment, kBlockComment } mode = Mode::kCode;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    switch (mode) {
      case Mode::kCode:
        if (c == ':' && !has_code) {
          // A command runs to the end of its line.
          const std::size_t eol = s.find('\n', i);
          const std::string_view line = s.substr(i, eol == std::string_view::npos ? s.npos : eol - i);
          items.push_back({ScriptItem::Kind::kCommand, trimmed(line)});
          current.clear();
          if (eol == std::string_view::npos) return items;
          i = eol;
          continue;
        }
        if (c == ';') {
          if (has_code) items.push_back({ScriptItem::Kind::kStatement, trimmed(current)});
          current.clear();
          has_code = false;
          continue;
        }
        if (c == '/' && next == '/') {
          mode = Mode::kLineComment;
          ++i;
          continue;
        }
        if (c == '/' && next == '*') {
          mode = Mode::kBlockComment;
          ++i;
          continue;
        }
        if (c == '\'')
          mode = Mode::kSingle;
        else if (c == '"')
          mode = Mode::kDouble;
        else if (c == '`')
          mode = Mode::kBacktick;
        if (!blank(std::string_view(&c, 1))) has_code = true;
        current += c;
        break;
      case Mode::kSingle:
      case Mode::kDouble:
        current += c;
        if (c == '\\' && i + 1 < s.size()) {
          current += s[++i];
        } else if (c == (mode == Mode::kSingle ? '\'' : '"')) {
          mode = Mode::kCode;
        }
        break;
      case Mode::kBacktick:
        current += c;
        if (c == '`') {
          if (next == '`')
            current += s[++i];  // a doubled back-quote stays inside the name
          else
            mode = Mode::kCode;
        }
        break;
      case Mode::kLineComment:
        if (c == '\n') {
          mode = Mode::kCode;
          current += c;
        }
        break;
      case Mode::kBlockComment:
        if (c == '*' && next == '/') {
          mode = Mode::kCode;
          current += ' ';
          ++i;
        }
        break;
    }
  }
  if (has_code) items.push_back({ScriptItem::Kind::kStatement, trimmed(current)});
  return items;
}

}  // namespace velmora::graphd::tools
