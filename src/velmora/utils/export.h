// The dump exporter: the whole graph of a workspace database written into a gzip-compressed
// cypher-shell script (the Cypher dump), as APOC's apoc.export.cypher.all writes it. It works
// only through the container runtime's intents (run_cypher, export_cypher), prints its progress
// and failures on the console its caller hands it and answers with a result instead of raising.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/cli.h"
#include "velmora/utils/container_runtime.h"

namespace velmora::utils {

// The number in a one-column `--format plain` answer: a heading line, then the value on the last
// line, digits only and at most 18 of them; nullopt for any other answer, and for a failed run.
std::optional<int64_t> plain_count(std::string_view answer);
std::optional<int64_t> plain_count(const RuntimeResult& r);

class DatabaseExporter {
 public:
  DatabaseExporter(ContainerRuntime& rt, DatabaseLogin login, platform::cli::Console& console)
      : rt_(rt), login_(std::move(login)), console_(console) {}

  // Streams the export through the shell into output_file. Always false: the stream's text is
  // the shell's rendering of the rows, so callers take the file export's archive as the dump.
  bool export_with_streaming(const std::string& container_name, const std::filesystem::path& output_file);
  // The runtime's Cypher export, retried once without the UNWIND batches when the export
  // statement fails. True when the dump now stands complete at output_file.
  bool export_with_file(const std::string& container_name, const std::filesystem::path& output_file);
  // {"nodes_total", "relationships_total"}; 0 where a count cannot be read.
  std::map<std::string, int64_t> get_database_stats(const std::string& container_name);

 private:
  RuntimeResult shell(const std::string& container, const std::string& query) {
    return rt_.run_cypher({container, &rt_, login_}, {query, "", std::nullopt});
  }
  ContainerRuntime& rt_;
  DatabaseLogin login_;
  platform::cli::Console& console_;
};

}  // namespace velmora::utils
