// A Cypher dump as the database mergers run it. A dump is code run into the database, so only the
// exporter's statement shapes are run, as the graph engine's own dump check reads them (see
// graphd/tools/dump_check.h). Those shapes only add: every node a dump makes carries the import
// label until one clean-up statement at the end takes it off, and nodes are found again by that
// label alone. So a dump that fails or is interrupted part-way is taken back by deleting what
// carries the label (and dropping its constraint), with the database running and every other
// client's writes kept; one whose program was killed outright is taken back by the next command
// that reaches the workspace's database, before anything else (utils/import_label.h). A dump is
// streamed, never held whole, and bounded in what it may expand to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graphd/tools/dump_check.h"
#include "velmora/mergers/base.h"
#include "velmora/utils/container_runtime.h"
#include "velmora/utils/export.h"

namespace velmora::mergers {

// What a stretch of a cypher-shell script is: Cypher outside any literal, a string literal
// ('...' or "...", backslash escapes), a quoted name (`...`), a comment (// to the line's end,
// /* ... */), or a shell command (a line that begins a statement with ":").
enum class ScriptPart { Code, String, QuotedName, Comment, ShellCommand };

struct ScriptPiece {
  ScriptPart part;
  std::size_t begin, end;  // byte offsets into the script
};

// The script cut into consecutive pieces that cover it whole; adjacent code is one piece.
std::vector<ScriptPiece> scan_script(std::string_view script);

// The expanded text of a dump file (gzip when its name ends in ".gz"), read a piece at a time
// and never past the limit: more throws, naming the limit and its setting.
std::unique_ptr<graphd::tools::DumpSource> open_dump(const std::filesystem::path& file, const DumpLimits& limits);

// What a dry run shows of a dump, counted as it streams past.
struct DumpSummary {
  std::size_t lines = 1;
  std::size_t creates = 0, merges = 0, matches = 0;  // occurrences of the words, anywhere
};

// What a whole dump holds, read once through the dump check before anything of it runs.
struct DumpContents {
  DumpSummary summary;
  bool statements = false;
  // The ids of the Investigation nodes it makes, each once, in the dump's order.
  std::vector<std::string> investigation_ids;
};
// Throws std::runtime_error at the first refusal: a statement of another shape, a limit passed,
// or a dump that makes anything but does not end with the exporter's closing block (the clean-up
// of its import label, then the drop of its constraint), as one cut short at a statement does.
DumpContents inspect_dump(const std::filesystem::path& file, const DumpLimits& limits);

// Why a dump script is not one the exporter writes, as the one refusal of the list; empty
// when all its statements are of the exporter's shapes.
std::vector<std::string> refused_statements(const std::string& script);

// Where a dump runs: the workspace (its lock and the mark of an apply in progress are kept below
// it), the database container,
// the runtime that reaches it and the shell's login.
struct DumpTarget {
  std::filesystem::path workspace_path;
  std::string container_name;
  utils::ContainerRuntime* runtime = nullptr;
  utils::DatabaseLogin login;
  DumpLimits limits{};  // as the maker's configuration sets them
};

// Runs a dump, refusing it unrun when a statement has another shape: every statement is read
// and checked first, then the dump is read again and run through the shell in runs of whole
// statements, so that neither pass holds it whole. A failure part-way, or SIGTERM, SIGHUP or
// SIGINT meanwhile (which end the shell), takes back what it wrote. One apply runs at a time in
// a workspace.
// The created counts are what the dump itself made, counted by its import label before the
// clean-up takes it off: nothing another client writes meanwhile is counted. A dump without
// statements succeeds without touching the database.
ApplyResult run_dump(const DumpTarget& target, const std::filesystem::path& dump);
// The same for a script already in memory (one a merger has rewritten).
ApplyResult run_dump(const DumpTarget& target, const std::string& script);

}  // namespace velmora::mergers
