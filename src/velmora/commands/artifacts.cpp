// `velmora artifacts`: a workspace's PDF report, vector artifact and research-tree file in one
// export folder. Each writer is a module loaded when its step starts; a writer that cannot be
// loaded disables its own step only.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/module_loader.h"
#include "platform/text.h"
#include "platform/time.h"
#include "velmora/constants.h"
#include "velmora/core/command_context.h"
#include "velmora/core/workspace.h"
#include "velmora/export/report_entry.h"

namespace velmora::commands::artifacts {

namespace fs = std::filesystem;
namespace cli = platform::cli;
namespace loader = platform::module_loader;
using export_::ReportEntry;

namespace {

ReportEntry* writer(const char* module, const char* symbol) {
  return loader::module_symbol<ReportEntry>(module, symbol);
}

// The writer cannot be had at all: its module or its symbol is missing.
bool unavailable(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const loader::ModuleMissingError&) {
    return true;
  } catch (const loader::ModuleSymbolError&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string what(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string size_text(std::uintmax_t bytes) {
  return bytes < 1048576 ? platform::text::fixed(static_cast<double>(bytes) / 1024, 1) + " KB"
                         : platform::text::fixed(static_cast<double>(bytes) / 1048576, 1) + " MB";
}

// How a step ended: its file written, its writer not to be had, or its writer failed.
enum class Step { done, unavailable, failed };

Step pdf_step(cli::Console& console, const core::Workspace& workspace, const std::string& path) {
  try {
    ReportEntry* intelligent = writer("export/model_ensemble", "velmora_export_model_ensemble_generate");
    console.echo("Generating PDF with AI enhancement...");
    std::string result;
    intelligent(workspace, path, result);
    console.echo("✓ PDF: " + path);
    return Step::done;
  } catch (...) {
    const auto e = std::current_exception();
    if (!unavailable(e)) {
      console.echo("✗ PDF generation error: " + what(e), true);
      return Step::failed;
    }
    console.echo("Note: Refined PDF not available: " + what(e), true);
  }
  try {
    ReportEntry* basic = writer("export/pdf_writer", "velmora_export_pdf_writer_generate");
    console.echo("Generating PDF (basic mode)...");
    std::string result;
    basic(workspace, path, result);
    console.echo("✓ PDF: " + path + " (basic version)");
    return Step::done;
  } catch (...) {
    const auto e = std::current_exception();
    if (!unavailable(e)) {
      console.echo("✗ PDF generation error: " + what(e), true);
      return Step::failed;
    }
    console.echo("⚠ PDF generation not available", true);
    console.echo("  Rebuild velmora with its PDF report modules (export/pdf_writer) to write PDF reports");
    return Step::unavailable;
  }
}

// One of the two side files; `alone` when it is the only format asked for.
Step side_step(cli::Console& console, const core::Workspace& workspace, const std::string& path, const char* kind,
               const char* module, const char* symbol, const char* progress, bool alone, const char* hint) {
  ReportEntry* entry = nullptr;
  try {
    entry = writer(module, symbol);
  } catch (...) {
    if (alone) {
      console.echo(std::string("⚠ ") + kind + " generation not available", true);
      if (hint) console.echo(std::string("  ") + hint);
    }
    return Step::unavailable;
  }
  try {
    console.echo(progress);
    std::string result;
    entry(workspace, path, result);
    console.echo(std::string("✓ ") + kind + ": " + path);
    return Step::done;
  } catch (const std::exception& e) {
    console.echo(std::string("✗ ") + kind + " generation error: " + e.what(), true);
    return Step::failed;
  }
}

// Creates the folder and its missing parents; false when the folder itself was there already.
bool claim(const fs::path& folder) {
  if (folder.has_parent_path()) platform::fs::ensure_dir(folder.parent_path());
  std::error_code ec;
  if (fs::create_directory(folder, ec)) return true;
  if (ec && ec != std::errc::file_exists) throw fs::filesystem_error("cannot create", folder, ec);
  return false;
}

// The export folder, made by this run: a timestamped one under the workspace's exports (the
// next free suffix when another run made it first), or the one asked for, which may be there
// already only when the run was told to write into it. Nothing on the way is removed. Without
// one the command ends, with status 0.
fs::path export_folder(const fs::path& ws_dir, const std::optional<std::string>& output, bool overwrite) {
  if (output) {
    fs::path folder = *output;
    if (claim(folder)) return folder;
    // A link to a folder is that folder: the files are written through it.
    std::error_code ec;
    const bool directory = fs::is_directory(fs::status(folder, ec));
    if (overwrite && directory) return folder;
    throw cli::CommandError(directory ? "The output directory exists: " + folder.string() +
                                            " (use --overwrite to write the export's files into it)"
                                      : "The output path is not a directory: " + folder.string(),
                            "", 0);
  }
  const std::string stamp = platform::time::strftime(platform::time::now(), "%Y-%m-%d_%H%M%S");
  for (int n = 1; n < 1000; ++n) {
    fs::path folder = ws_dir / "exports" / (n == 1 ? stamp : stamp + "-" + std::to_string(n));
    if (claim(folder)) return folder;
  }
  throw cli::CommandError("No free export folder name after " + stamp, "", 0);
}

// The closing lines: what was exported, where, and the files this run wrote.
void summarise(cli::Console& console, const fs::path& folder, const std::vector<std::string>& exported,
               const std::vector<fs::path>& written) {
  if (exported.empty()) {
    console.echo("No artifacts were exported", true);
    return;
  }
  console.echo("Successfully exported: " + platform::text::join(exported, ", "));
  console.echo("Location: " + folder.string());
  console.echo();
  console.echo("Generated files:");
  for (const auto& file : written) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (!ec) console.echo("  " + file.filename().string() + ": " + size_text(size));
  }
}

}  // namespace

void artifacts(const core::CommandContext& ctx, const std::string& format, const std::optional<std::string>& output,
               bool overwrite) {
  // Read once: every writer reads this workspace, and none looks the name up again. (A workspace
  // without its velmora.yaml is no workspace: the boundary has told it.) One whose files cannot be
  // read is a failure.
  const core::Workspace& ws = ctx.workspace();
  cli::Console& console = ctx.console();
  fs::path folder;
  try {
    folder = export_folder(ws.directory(), output, overwrite);
  } catch (const cli::CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw cli::CommandError(std::string("cannot create the export folder: ") + e.what(), "", 0);
  }
  console.echo("Exporting to: " + folder.string());
  console.echo();

  std::vector<std::string> exported;
  std::vector<fs::path> written;  // only these are listed: the folder may hold the user's files
  bool failed = false;
  auto took = [&](Step step, const char* kind, const char* file) {
    if (step == Step::done) {
      exported.push_back(kind);
      written.push_back(folder / file);
    }
    failed = failed || step == Step::failed;
  };
  const bool all = format == "all";
  if (all || format == "pdf") took(pdf_step(console, ws, (folder / "research.pdf").string()), "PDF", "research.pdf");
  if (all || format == "rva")
    took(side_step(
             console, ws, (folder / "research.rva").string(), "RVA", "export/vector_artifact",
             "velmora_export_vector_artifact_generate", "Generating RVA (vector embeddings)...", !all,
             "Rebuild velmora with its sentence-embedding module (export/vector_artifact) to write vector artifacts"),
         "RVA", "research.rva");
  if (all || format == "vlmr")
    took(side_step(console, ws, (folder / "research.vlmr").string(), "VLMR", "export/vlmr_format",
                   "velmora_export_vlmr_format_generate", "Generating VLMR (visualization)...", !all, nullptr),
         "VLMR", "research.vlmr");

  console.echo();
  summarise(console, folder, exported, written);
  // A step that failed was reported by its own "✗" line; the status tells a script so.
  if (failed) throw cli::Exit{1};
}

}  // namespace velmora::commands::artifacts

VELMORA_COMMAND(artifacts) {
  velmora::commands::artifacts::artifacts(context, args.text("format"), args.non_empty("output"),
                                          args.flag("overwrite"));
}
