#include "graphd/tools/dump_check.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "graphd/cypher_error.h"
#include "graphd/common/value_ops.h"
#include "graphd/lexer/lexer.h"
#include "graphd/parser/parser.h"
#include "graphd/tools/dump_shapes.h"

namespace velmora::graphd::tools {

namespace {

constexpr std::size_t kReadPiece = 64 << 10;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string excerpt(std::string_view text) {
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string one(text.substr(0, 80));
  std::replace(one.begin(), one.end(), '\n', ' ');
  return one + (text.size() > 80 ? "..." : "");
}

// An index or constraint the exporter declares, as it is run: one that the database holds already
// (the indexes its own investigation store makes, or a dump applied before) is then kept, not an
// error. Older exporters wrote these statements without IF NOT EXISTS.
std::string schema_if_not_exists(const ast::SchemaCommand& s) {
  const std::string head = "CREATE " + std::string(s.kind == ast::SchemaKind::CreateIndex ? "INDEX " : "CONSTRAINT ") +
                           (s.name.empty() ? "" : always_quote_name(s.name) + " ") +
                           "IF NOT EXISTS FOR (node:" + always_quote_name(s.label) + ") ";
  const std::string key = "node." + always_quote_name(s.property);
  return head + (s.kind == ast::SchemaKind::CreateIndex ? "ON (" + key + ")" : "REQUIRE (" + key + ") IS UNIQUE");
}

// Why the statement's text is not one of the exporter's statements; empty when it is. The text
// to run in its place, when it is not run as written, goes to `run_as`.
std::string statement_refusal(std::string_view text, DumpShapes& shapes, std::string& run_as) {
  const std::vector<Token> tokens = tokenize(text);
  // The lexer passes over comments; the exporter writes none, and a comment is where one
  // reader of a script and another may part ways.
  std::size_t at = 0;
  for (const Token& t : tokens) {
    if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                     text.begin() + static_cast<std::ptrdiff_t>(t.offset), blank))
      return "it holds a comment, which the dump exporter never writes";
    at = t.end_offset;
  }
  if (tokens.size() == 1) return "it is empty";
  std::unique_ptr<ast::Statement> st;
  try {
    st = parse_statement(text);
  } catch (const CypherError& e) {
    return std::string("it does not parse: ") + e.what();
  }
  std::string why = shapes.refusal(*st);
  if (!why.empty()) return why;
  const ast::SchemaKind kind = st->schema.kind;
  const Admitted& admitted = shapes.admitted();
  if ((kind == ast::SchemaKind::CreateIndex || kind == ast::SchemaKind::CreateConstraint) && !st->schema.if_not_exists)
    run_as = schema_if_not_exists(st->schema);
  // The statement is one CREATE or MERGE clause: what follows it is a clause of its own.
  else if (!admitted.whole_node.empty())
    run_as = std::string(text) + (admitted.merged ? " ON CREATE SET " : " SET ") +
             always_quote_name(admitted.whole_node) + ":`UNIQUE IMPORT LABEL`";
  return "";
}

class Reader final : public DumpReader {
 public:
  Reader(DumpSource& source, DumpReaderOptions options) : source_(source), options_(std::move(options)) {}

  std::optional<DumpItem> next() override {
    skip_blank();
    if (unread().empty()) {
      if (in_transaction_) refuse("the dump ends inside a transaction (:begin without :commit)");
      return std::nullopt;
    }
    DumpItem item;
    item.number = ++number_;
    item.line = line_;
    if (buf_[pos_] == ':') {
      item.kind = DumpItem::Kind::Command;
      item.text = command();
      check_command(item);
    } else {
      item.text = statement(item);
      std::string run_as;
      if (std::string why = statement_refusal(item.text, shapes_, run_as); !why.empty()) refuse(item, why);
      if (!run_as.empty()) item.text = std::move(run_as);
      item.clean_up = shapes_.admitted().clean_up;
      item.made = shapes_.take_made();
    }
    return item;
  }

 private:
  std::string_view unread() const { return std::string_view(buf_).substr(pos_); }

  // Reads until `want` bytes are unread or the source ends; false when nothing more came.
  bool fill(std::size_t want) {
    bool more = false;
    while (!ended_ && buf_.size() - pos_ < want) {
      if (pos_ > (1u << 20) && pos_ > buf_.size() / 2) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      const std::size_t old = buf_.size();
      const std::size_t piece = std::max(kReadPiece, want - (old - pos_));
      buf_.resize(old + piece);
      const std::size_t n = source_.read(buf_.data() + old, piece);
      buf_.resize(old + n);
      if (n == 0) ended_ = true;
      more = more || n > 0;
    }
    return more;
  }

  void consume(std::size_t n) {
    line_ += static_cast<std::size_t>(std::count(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                                 buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + n), '\n'));
    pos_ += n;
  }

  void skip_blank() {
    while (true) {
      std::size_t n = 0;
      while (pos_ + n < buf_.size() && blank(buf_[pos_ + n])) ++n;
      consume(n);
      if (pos_ < buf_.size() || !fill(1)) return;
    }
  }

  // A command runs to the end of its line.
  std::string command() {
    std::size_t eol;
    while ((eol = unread().find('\n')) == std::string_view::npos && !ended_) {
      too_long(unread().size());
      fill(unread().size() + kReadPiece);
    }
    const std::string_view line = unread().substr(0, eol);
    too_long(line.size());
    std::string text(line);
    while (!text.empty() && blank(text.back())) text.pop_back();
    consume(eol == std::string_view::npos ? line.size() : eol + 1);
    return text;
  }

  void check_command(const DumpItem& item) {
    if (item.text == ":begin" && !in_transaction_) {
      in_transaction_ = true;
    } else if (item.text == ":commit" && in_transaction_) {
      in_transaction_ = false;
    } else {
      refuse(item, "the only shell commands of a dump are :begin and :commit, in turn");
    }
  }

  // The statement at the start of what is unread, without its ";". Its text is looked at again
  // from its start whenever more has come than it had, so each byte is read a few times at most.
  std::string statement(const DumpItem& item) {
    while (true) {
      const std::string_view rest = unread();
      DumpItem shown = item;  // for a refusal: the statement as far as it goes
      shown.text = rest.substr(0, 100);
      StatementExtent extent;
      try {
        extent = statement_extent(rest);
      } catch (const CypherError& e) {
        refuse(shown, std::string("it cannot be read: ") + e.what());
      }
      if (extent.end == StatementExtent::End::Semicolon || ended_) {
        if (extent.end == StatementExtent::End::InsideToken)
          refuse(shown, "the dump ends inside a string, a back-quoted name or a comment");
        const bool ended_by_semicolon = extent.end == StatementExtent::End::Semicolon;
        const std::size_t length = extent.length - (ended_by_semicolon ? 1 : 0);
        too_long(length);
        std::string text(rest.substr(0, length));
        consume(extent.length);
        return text;
      }
      too_long(rest.size());
      fill(std::min(2 * rest.size(), options_.statement_limit + 1));
    }
  }

  void too_long(std::size_t size) const {
    if (size <= options_.statement_limit) return;
    refuse("statement " + std::to_string(number_) + " (line " + std::to_string(line_) +
           ") is longer than the limit of " + std::to_string(options_.statement_limit) + " bytes" +
           (options_.statement_limit_setting.empty() ? "" : " (setting " + options_.statement_limit_setting + ")"));
  }

  [[noreturn]] static void refuse(const std::string& why) { throw std::runtime_error("Refused dump: " + why); }
  [[noreturn]] static void refuse(const DumpItem& item, const std::string& why) {
    refuse((item.kind == DumpItem::Kind::Command ? "shell command " : "statement ") + std::to_string(item.number) +
           " (line " + std::to_string(item.line) + "): " + why + ": " + excerpt(item.text));
  }

  DumpSource& source_;
  const DumpReaderOptions options_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool ended_ = false;
  std::size_t line_ = 1, number_ = 0;
  bool in_transaction_ = false;
  DumpShapes shapes_;
};

}  // namespace

}  // namespace velmora::graphd::tools

velmora::graphd::tools::DumpReader* velmora_graphd_open_dump_reader(
    velmora::graphd::tools::DumpSource& source, const velmora::graphd::tools::DumpReaderOptions& options) {
  return new velmora::graphd::tools::Reader(source, options);
}
