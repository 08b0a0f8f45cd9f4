#include "velmora/utils/export.h"

#include <sstream>

#include "platform/gzip.h"
#include "platform/text.h"

namespace velmora::utils {

namespace {

const char* const kStreamQuery =
    "CALL apoc.export.cypher.all(null, {\n"
    "  stream: true,\n"
    "  format: 'cypher-shell',\n"
    "  useOptimizations: {type: 'UNWIND_BATCH', unwindBatchSize: 20}\n"
    "})\n"
    "YIELD cypherStatements\n"
    "RETURN cypherStatements";
const char* const kFileQuery =
    "CALL apoc.export.cypher.all(\"/var/lib/neo4j/import/export.cypher\", {format:\"cypher-shell\", "
    "useOptimizations: {type: \"UNWIND_BATCH\", unwindBatchSize: 20}})";
const char* const kFileRetryQuery =
    "CALL apoc.export.cypher.all(\"/var/lib/neo4j/import/export.cypher\", {format:\"cypher-shell\"})";
const char* const kCleanUpScript = "rm -f /var/lib/neo4j/import/export.cypher*";
const char* const kCompressScript =
    "gzip -c /var/lib/neo4j/import/export.cypher > /var/lib/neo4j/import/export.cypher.gz";

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// One row of the stream as the shell prints it, back into script text: the quotes around the
// value go, and the shell's escapes of line feeds and quotes are undone.
std::string clean_row(const std::string& line) {
  std::string s = trim(line);
  if (!s.empty() && s.front() == '"') s.erase(0, 1);
  if (!s.empty() && s.back() == '"') s.pop_back();
  s = platform::text::replace_all(s, "\\n", "\n");
  return platform::text::replace_all(s, "\\\"", "\"");
}

}  // namespace

RuntimeResult run_cypher_shell(ContainerRuntime& rt, const std::string& container, const DatabaseLogin& login,
                               const std::string& query, const std::string& stdin_data) {
  return rt.run_cypher({container, &rt, login}, {query, stdin_data, std::nullopt});
}

std::optional<int64_t> plain_count(const RuntimeResult& r) {
  if (!r.ok()) return std::nullopt;
  auto lines = platform::text::split(trim(r.out), '\n');
  if (lines.size() < 2) return std::nullopt;
  const std::string last = trim(lines.back());
  if (last.empty() || last.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoll(last);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool DatabaseExporter::export_with_streaming(const std::string& container, const std::filesystem::path& output_file) {
  out_ << "Attempting streaming export to " << output_file.string() << "\n";
  try {
    RuntimeResult r = shell(container, kStreamQuery);
    std::string script;
    std::istringstream rows(r.out);
    bool past_header = false;
    for (std::string line; std::getline(rows, line);) {
      if (!past_header) {
        past_header = line.find("cypherStatements") != std::string::npos;
        continue;
      }
      std::string piece = clean_row(line);
      if (piece.empty()) continue;
      script += piece;
      if (script.back() != '\n') script += '\n';
    }
    platform::gzip::write_file(output_file, script);
    if (!r.ok())
      out_ << "Streaming failed: " << r.err << "\n";
    else
      out_ << "Streaming export successful\n";
  } catch (const std::exception& e) {
    out_ << "Export failed: " << e.what() << "\n";
  }
  return false;
}

void DatabaseExporter::clean_up(const std::string& container) {
  rt_.exec(container, ExecSpec{{"bash", "-c", kCleanUpScript}});
}

bool DatabaseExporter::export_with_file(const std::string& container, const std::filesystem::path& output_file) {
  out_ << "Attempting file export\n";
  try {
    clean_up(container);
    out_ << "Exporting to file...\n";
    RuntimeResult r = shell(container, kFileQuery);
    if (!r.ok()) {
      out_ << "Export failed: " << r.err << "\n"
           << "Retrying without optimizations...\n";
      r = shell(container, kFileRetryQuery);
      if (!r.ok()) {
        out_ << "Export still failed: " << r.err << "\n";
        return false;
      }
    }
    out_ << "Export successful, compressing...\n";
    r = rt_.exec(container, ExecSpec{{"bash", "-c", kCompressScript}});
    if (!r.ok()) {
      out_ << "Compression failed: " << r.err << "\n";
      return false;
    }
    // Copied beside the target first: an interrupted copy never stands under the dump's name.
    std::filesystem::path part = output_file;
    part += ".part";
    r = rt_.copy_from(container, kExportArchive, part, true);
    std::error_code ec;
    if (!r.ok() || !std::filesystem::is_regular_file(part, ec)) {
      std::filesystem::remove(part, ec);
      out_ << "Copy failed: " << r.err << "\n";
      return false;
    }
    std::filesystem::rename(part, output_file, ec);
    if (ec) {
      std::filesystem::remove(part, ec);
      out_ << "Copy failed: " << ec.message() << "\n";
      return false;
    }
    clean_up(container);
    out_ << "File export successful to " << output_file.string() << "\n";
    return true;
  } catch (const std::exception& e) {
    out_ << "File export failed: " << e.what() << "\n";
    return false;
  }
}

std::map<std::string, int64_t> DatabaseExporter::get_database_stats(const std::string& container) {
  try {
    RuntimeResult nodes = shell(container, "MATCH (n) RETURN count(n) as count");
    RuntimeResult rels = shell(container, "MATCH ()-[r]->() RETURN count(r) as count");
    return {{"nodes_total", plain_count(nodes).value_or(0)}, {"relationships_total", plain_count(rels).value_or(0)}};
  } catch (const std::exception& e) {
    out_ << "Warning: Could not get database stats: " << e.what() << "\n";
    return {{"nodes_total", 0}, {"relationships_total", 0}};
  }
}

}  // namespace velmora::utils
