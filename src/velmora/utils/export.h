// The dump exporter: the whole graph of a workspace database written into a gzip-compressed
// cypher-shell script (the Cypher dump), as APOC's apoc.export.cypher.all writes it. It works
// only through the container runtime (`docker exec` of cypher-shell, bash and gzip in the
// container, `docker cp` out of it), prints its progress and failures on its output stream and
// answers with a result instead of raising.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include "velmora/utils/container_runtime.h"

namespace velmora::utils {

// The import directory of the database image and the exporter's fixed files in it.
inline constexpr const char* kExportScript = "/var/lib/neo4j/import/export.cypher";
inline constexpr const char* kExportArchive = "/var/lib/neo4j/import/export.cypher.gz";

// One cypher-shell run in `container`: `cypher-shell --format plain <query>`, the login in
// NEO4J_USERNAME / NEO4J_PASSWORD, `stdin_data` (a script) on its standard input when not empty.
RuntimeResult run_cypher_shell(ContainerRuntime& rt, const std::string& container, const DatabaseLogin& login,
                               const std::string& query, const std::string& stdin_data = "");

// The number in a one-column `--format plain` answer (a heading line, then the value); nullopt
// when the answer has no such last line.
std::optional<int64_t> plain_count(const RuntimeResult& r);

class DatabaseExporter {
 public:
  DatabaseExporter(ContainerRuntime& rt, DatabaseLogin login, std::ostream& out = std::cout)
      : rt_(rt), login_(std::move(login)), out_(out) {}

  // Streams the export through the shell into output_file. Always false: the stream's text is
  // the shell's rendering of the rows, so callers take the file export's archive as the dump.
  bool export_with_streaming(const std::string& container_name, const std::filesystem::path& output_file);
  // Has APOC write the script into the import directory, compresses it there and copies it out.
  // True when the dump now stands complete at output_file.
  bool export_with_file(const std::string& container_name, const std::filesystem::path& output_file);
  // {"nodes_total", "relationships_total"}; 0 where a count cannot be read.
  std::map<std::string, int64_t> get_database_stats(const std::string& container_name);

 private:
  RuntimeResult shell(const std::string& container, const std::string& query) {
    return run_cypher_shell(rt_, container, login_, query);
  }
  void clean_up(const std::string& container);

  ContainerRuntime& rt_;
  DatabaseLogin login_;
  std::ostream& out_;
};

}  // namespace velmora::utils
