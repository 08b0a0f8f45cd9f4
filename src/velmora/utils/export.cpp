/*
 * Turns a workspace database into a dump, and reads counts out of shell answers. Streaming runs
 * one query, drops what precedes the rows, cleans each row and gzips the joined script itself; the
 * file export leaves export, compression and copying to the runtime and reads the failed step from
 * its result. Both send their queries through the same runtime and login, and both report standard
 * exceptions on the console instead of passing them on.
 */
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
    // The last character is paired with a NUL, so a lone backslash at the end matches neither
    // escape and is kept. For the input a\"b the backslash is dropped, the quote is written and
    // the index skips past it, giving a"b.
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

// Trimming first keeps the closing line break from making the last line empty. "count\n42\n" gives
// the lines "count" and "42", so the answer is 42; "42" alone has no heading line and gives
// nullopt.
std::optional<int64_t> plain_count(std::string_view answer) {
  auto lines = platform::text::split(trim(std::string(answer)), '\n');
  if (lines.size() < 2) return std::nullopt;
  const std::string last = trim(lines.back());
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so stoll cannot overflow here.
  // A sign also fails the digit test, so a negative number gives nullopt.
  if (last.empty() || last.size() > 18 || last.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(last);
}

std::optional<int64_t> plain_count(const RuntimeResult& r) {
  if (!r.ok()) return std::nullopt;
  return plain_count(r.out);
}

bool DatabaseExporter::export_with_streaming(const std::string& container, const std::filesystem::path& output_file) {
  console_.echo("Attempting streaming export to " + output_file.string());
  try {
    RuntimeResult r = shell(container, kStreamQuery);
    std::string script;
    std::istringstream rows(r.out);
    bool past_header = false;
    for (std::string line; std::getline(rows, line);) {
      // Everything up to and including the first line that names the column is skipped; without
      // such a line the script stays empty.
      if (!past_header) {
        past_header = line.find("cypherStatements") != std::string::npos;
        continue;
      }
      std::string piece = clean_row(line);
      if (piece.empty()) continue;
      script += piece;
      // piece is not empty here, so script has a last character to look at. The check ends each
      // row's text with a line break without doubling one it already brought.
      if (script.back() != '\n') script += '\n';
    }
    platform::gzip::write_file(output_file, script);
    if (!r.ok())
      console_.echo("Streaming failed: " + r.err);
    else
      console_.echo("Streaming export successful");
  } catch (const std::exception& e) {
    console_.echo(std::string("Export failed: ") + e.what());
  }
  return false;
}

bool DatabaseExporter::export_with_file(const std::string& container, const std::filesystem::path& output_file) {
  using Step = CypherExportResult::Step;
  console_.echo("Attempting file export");
  try {
    const DatabaseTarget db{container, &rt_, login_};
    console_.echo("Exporting to file...");
    CypherExportResult r = rt_.export_cypher(db, {output_file, true, std::nullopt});
    if (r.failed == Step::kExport) {
      console_.echo("Export failed: " + r.error);
      console_.echo("Retrying without optimizations...");
      // The second result replaces the first, so the compression and copy checks below judge
      // whichever attempt got past the export statement.
      r = rt_.export_cypher(db, {output_file, false, std::nullopt});
      if (r.failed == Step::kExport) {
        console_.echo("Export still failed: " + r.error);
        return false;
      }
    }
    // The runtime call has already returned by now: these messages and checks only report how far
    // it got.
    console_.echo("Export successful, compressing...");
    if (r.failed == Step::kCompress) {
      console_.echo("Compression failed: " + r.error);
      return false;
    }
    if (r.failed == Step::kCopy) {
      console_.echo("Copy failed: " + r.error);
      return false;
    }
    console_.echo("File export successful to " + output_file.string());
    return true;
  } catch (const std::exception& e) {
    console_.echo(std::string("File export failed: ") + e.what());
    return false;
  }
}

std::map<std::string, int64_t> DatabaseExporter::get_database_stats(const std::string& container) {
  try {
    RuntimeResult nodes = shell(container, "MATCH (n) RETURN count(n) as count");
    RuntimeResult rels = shell(container, "MATCH ()-[r]->() RETURN count(r) as count");
    // A failed or unreadable count becomes 0 on its own, without spoiling the other one, so a 0
    // here does not prove an empty graph.
    return {{"nodes_total", plain_count(nodes).value_or(0)}, {"relationships_total", plain_count(rels).value_or(0)}};
  } catch (const std::exception& e) {
    console_.echo(std::string("Warning: Could not get database stats: ") + e.what());
    return {{"nodes_total", 0}, {"relationships_total", 0}};
  }
}

}  // namespace velmora::utils
