// cypher-shell scripts: statements ended by ";" and the commands ":begin", ":commit" and
// ":rollback" on lines of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "graphd/database.h"

namespace velmora::graphd {

struct ScriptStep {
  enum Kind { Statement, Begin, Commit, Rollback } kind = Statement;
  std::string text;  // the statement without its ";"
  size_t line = 1;   // where it starts
};

// Splits on ";" outside quotes, back-quotes and comments. Throws CypherError on an unknown
// ":command" or an unterminated quote.
std::vector<ScriptStep> split_script(std::string_view script);

// Runs a script: statements outside :begin/:commit commit one by one. On an error the open
// transaction is rolled back and the error is thrown.
std::vector<Result> run_script(Database& db, std::string_view script);

}  // namespace velmora::graphd
