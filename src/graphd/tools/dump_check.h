// Reading a Cypher dump from outside as the engine reads Cypher: cut into statements and shell
// commands with the engine's lexer, each statement parsed with its parser and held to the
// exact shapes the dump exporter (apoc.export.cypher.all, cypher-shell form) writes, checked on
// the syntax tree. Anything else, a comment included, is refused by its number and line. The one
// constraint a dump may declare is its own on the import label and id (see dump_shapes.h).
//
// The door is one function, loaded at run time by the few commands that run dumps, so that no
// other command loads the engine:
//
//   auto* open = module_symbol<tools::OpenDumpReader>("graphd/dump_check", tools::kOpenDumpReader);
//   std::unique_ptr<tools::DumpReader> reader(open(source, options));
//   while (auto item = reader->next()) ...  // throws std::runtime_error at the first refusal
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace velmora::graphd::tools {

// The bytes of a dump, a piece at a time. The source bounds what it hands out (a gzip stream,
// its expanded size) and throws std::runtime_error past that bound or when it cannot read.
class DumpSource {
 public:
  virtual ~DumpSource() = default;
  // Up to n bytes into buf; 0 at the end.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
};

// The nodes one statement makes (the rows of an UNWIND ... CREATE/MERGE, or one node), as the
// parser read them.
struct DumpNodes {
  std::vector<std::string> labels;  // those every one of them carries once the statement ran
  std::vector<std::string> ids;     // the `id` of each that has one, in order: a string as it is, a number as its text
};

struct DumpItem {
  enum class Kind { Statement, Command };
  Kind kind = Kind::Statement;
  // A statement without its ";", or a shell command (":begin", ":commit"). An index or constraint
  // is given with IF NOT EXISTS, so one the database holds already is kept rather than refused.
  std::string text;
  // The import label's clean-up: the runner holds it back and does it itself, whole, last (see
  // Admitted in dump_shapes.h). A node the dump makes whole is given with that label too.
  bool clean_up = false;
  DumpNodes made;
  std::size_t number = 0;  // statements and commands counted together from 1
  std::size_t line = 0;    // the line it begins on
};

struct DumpReaderOptions {
  std::size_t statement_limit = 64u << 20;  // bytes of one statement
  std::string statement_limit_setting;      // named when a statement is longer
};

class DumpReader {
 public:
  virtual ~DumpReader() = default;
  // The next item, checked; nullopt after the last. Throws std::runtime_error naming the item
  // and why when it is not of the exporter's shapes or cannot be read.
  virtual std::optional<DumpItem> next() = 0;
};

using OpenDumpReader = DumpReader*(DumpSource& source, const DumpReaderOptions& options);
inline constexpr const char* kOpenDumpReader = "velmora_graphd_open_dump_reader";

}  // namespace velmora::graphd::tools

// The reader of `source` (which must outlive it); the caller owns it.
extern "C" velmora::graphd::tools::DumpReader* velmora_graphd_open_dump_reader(
    velmora::graphd::tools::DumpSource& source, const velmora::graphd::tools::DumpReaderOptions& options);

#pragma GCC visibility pop
