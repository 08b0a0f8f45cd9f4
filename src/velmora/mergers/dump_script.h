// A Cypher dump as the database mergers run it. A dump is code run into the database, so only the
// exporter's statement shapes are run (schema statements, UNWIND/CREATE/MERGE/MATCH ... SET,
// :begin/:commit, the clean-up), and the store is kept aside while it runs: a failure part-way
// puts it back, so no half-merged graph and no temporary import label or constraint stays behind.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// What in a dump script is not one of the exporter's statement shapes; empty when all are.
std::vector<std::string> refused_statements(const std::string& script);

// Where a dump runs: the workspace (the store is kept aside below it), the database container,
// the runtime that reaches it and the shell's login.
struct DumpTarget {
  std::filesystem::path workspace_path;
  std::string container_name;
  utils::ContainerRuntime* runtime = nullptr;
  utils::DatabaseLogin login;
};

// Runs the whole script in one shell run, refusing it unrun when a statement has another shape.
// The created counts are the graph's counts after less before. A script without statements
// succeeds without touching the database.
ApplyResult run_dump(const DumpTarget& target, const std::string& script);

}  // namespace velmora::mergers
