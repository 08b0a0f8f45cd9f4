// `velmora-graphd shell`: runs Cypher against a graph server the way cypher-shell does for
// this system. One statement from the command line, or a script from standard input with
// ":begin" / ":commit" / ":rollback" lines; results in the plain format (a header line of
// column names, then one line per row, values separated by ", "). Stops at the first error,
// which goes to standard error; the exit status is then 1, and exactly the script's
// transactions before the failing one are committed. Consecutive script transactions go to the
// server several to one server transaction, so that a long script waits for few synced commits.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace velmora::graphd::tools {

struct ShellOptions {
  std::string address = "neo4j://localhost:7687";
  std::string user = "neo4j";
  std::string password;
  std::optional<std::string> query;  // absent: read the script from standard input
};

// The options from the environment as cypher-shell reads it: NEO4J_ADDRESS (or NEO4J_URI),
// NEO4J_USERNAME and NEO4J_PASSWORD. Command-line options are applied over these.
ShellOptions shell_options_from_environment();

int run_shell(const ShellOptions& options, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace velmora::graphd::tools
