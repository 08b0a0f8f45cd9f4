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
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// One row of the stream as the shell prints it, back into script text: the quotes around the
// value go, and the shell's escapes of line feeds and quotes are undone (other backslashes stay).
// A whole graph's export can arrive as one row, so it is read once, front to back, into a text
// written once.
std::string clean_row(std::string_view line) {
  const auto b = line.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  std::string_view s = line.substr(b, line.find_last_not_of(" \t\r\n") - b + 1);
  if (!s.empty() && s.front() == '"') s.remove_prefix(1);
  if (!s.empty() && s.back() == '"') s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (s[i] == '\\' && (next == 'n' || next == '"')) {
      out += next == 'n' ? '\n' : '"';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<int64_t> plain_count(std::string_view answer) {
  auto lines = platform::text::split(trim(std::string(answer)), '\n');
  if (lines.size() < 2) return std::nullopt;
  const std::string last = trim(lines.back());
  if (last.empty() || last.size() > 18 || last.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(last);
}

std::optional<int64_t> plain_count(const RuntimeResult& r) {
  if (!r.ok()) return std::nullopt;
  return plain_count(r.out);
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

bool DatabaseExporter::export_with_file(const std::string& container, const std::filesystem::path& output_file) {
  using Step = CypherExportResult::Step;
  out_ << "Attempting file export\n";
  try {
    const DatabaseTarget db{container, &rt_, login_};
    out_ << "Exporting to file...\n";
    CypherExportResult r = rt_.export_cypher(db, {output_file, true, std::nullopt});
    if (r.failed == Step::kExport) {
      out_ << "Export failed: " << r.error << "\n"
           << "Retrying without optimizations...\n";
      r = rt_.export_cypher(db, {output_file, false, std::nullopt});
      if (r.failed == Step::kExport) {
        out_ << "Export still failed: " << r.error << "\n";
        return false;
      }
    }
    out_ << "Export successful, compressing...\n";
    if (r.failed == Step::kCompress) {
      out_ << "Compression failed: " << r.error << "\n";
      return false;
    }
    if (r.failed == Step::kCopy) {
      out_ << "Copy failed: " << r.error << "\n";
      return false;
    }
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
