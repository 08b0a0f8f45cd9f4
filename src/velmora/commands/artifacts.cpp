// `velmora artifacts`: a workspace's PDF report, vector artifact and research-tree file in one
// export folder. Each writer is a module loaded when its step starts; a writer that cannot be
// loaded disables its own step only.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/module_loader.h"
#include "platform/text.h"
#include "platform/time.h"
#include "velmora/constants.h"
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

bool pdf_step(const std::string& workspace, const std::string& path) {
  try {
    ReportEntry* intelligent = writer("export/model_ensemble", "velmora_export_model_ensemble_generate");
    cli::echo("Generating PDF with AI enhancement...");
    std::string result;
    intelligent(workspace, path, result);
    cli::echo("✓ PDF: " + path);
    return true;
  } catch (...) {
    const auto e = std::current_exception();
    if (!unavailable(e)) {
      cli::echo("✗ PDF generation error: " + what(e), true);
      return false;
    }
    cli::echo("Note: Refined PDF not available: " + what(e), true);
  }
  try {
    ReportEntry* basic = writer("export/pdf_writer", "velmora_export_pdf_writer_generate");
    cli::echo("Generating PDF (basic mode)...");
    std::string result;
    basic(workspace, path, result);
    cli::echo("✓ PDF: " + path + " (basic version)");
    return true;
  } catch (...) {
    const auto e = std::current_exception();
    if (unavailable(e)) {
      cli::echo("⚠ PDF generation not available", true);
      cli::echo("  Rebuild velmora with its PDF report modules (export/pdf_writer) to write PDF reports");
    } else {
      cli::echo("✗ PDF generation error: " + what(e), true);
    }
    return false;
  }
}

// One of the two side files; `alone` when it is the only format asked for.
bool side_step(const std::string& workspace, const std::string& path, const char* kind, const char* module,
               const char* symbol, const char* progress, bool alone, const char* hint) {
  ReportEntry* entry = nullptr;
  try {
    entry = writer(module, symbol);
  } catch (...) {
    if (alone) {
      cli::echo(std::string("⚠ ") + kind + " generation not available", true);
      if (hint) cli::echo(std::string("  ") + hint);
    }
    return false;
  }
  try {
    cli::echo(progress);
    std::string result;
    entry(workspace, path, result);
    cli::echo(std::string("✓ ") + kind + ": " + path);
    return true;
  } catch (const std::exception& e) {
    cli::echo(std::string("✗ ") + kind + " generation error: " + e.what(), true);
    return false;
  }
}

}  // namespace

void artifacts(const std::string& workspace, const std::string& format, const std::optional<std::string>& output) {
  const auto ws_dir = core::find_workspace(workspace);
  if (!ws_dir) {
    cli::echo("Error: " + core::workspace_not_found_message(workspace), true);
    return;
  }
  fs::path folder;
  if (output) {
    folder = *output;
  } else {
    // Two runs in one second get two folders.
    const std::string stamp = platform::time::strftime(platform::time::now(), "%Y-%m-%d_%H%M%S");
    folder = *ws_dir / "exports" / stamp;
    for (int n = 2; fs::exists(fs::symlink_status(folder)); ++n)
      folder = *ws_dir / "exports" / (stamp + "-" + std::to_string(n));
  }
  try {
    platform::fs::ensure_dir(folder);
  } catch (const std::exception& e) {
    cli::echo(std::string("Error: cannot create the export folder: ") + e.what(), true);
    return;
  }
  cli::echo("Exporting to: " + folder.string());
  cli::echo();

  std::vector<std::string> exported;
  const bool all = format == "all";
  if (all || format == "pdf")
    if (pdf_step(workspace, (folder / "research.pdf").string())) exported.push_back("PDF");
  if (all || format == "rva")
    if (side_step(
            workspace, (folder / "research.rva").string(), "RVA", "export/vector_artifact",
            "velmora_export_vector_artifact_generate", "Generating RVA (vector embeddings)...", !all,
            "Rebuild velmora with its sentence-embedding module (export/vector_artifact) to write vector artifacts"))
      exported.push_back("RVA");
  if (all || format == "vlmr")
    if (side_step(workspace, (folder / "research.vlmr").string(), "VLMR", "export/vlmr_format",
                  "velmora_export_vlmr_format_generate", "Generating VLMR (visualization)...", !all, nullptr))
      exported.push_back("VLMR");

  cli::echo();
  if (exported.empty()) {
    cli::echo("No artifacts were exported", true);
    return;
  }
  cli::echo("Successfully exported: " + platform::text::join(exported, ", "));
  cli::echo("Location: " + folder.string());
  cli::echo();
  cli::echo("Generated files:");
  for (const auto& e : fs::directory_iterator(folder))
    if (fs::is_regular_file(e.symlink_status()))
      cli::echo("  " + e.path().filename().string() + ": " + size_text(e.file_size()));

  // Which local model polished the PDF; a refiner that cannot be had says nothing.
  if (std::find(exported.begin(), exported.end(), "PDF") == exported.end()) return;
  try {
    std::string mode;
    loader::module_symbol<void(std::string&)>("export/guided_pdf", "velmora_export_guided_pdf_refiner_mode")(mode);
    if (mode != "templates") {
      cli::echo();
      cli::echo("PDF enhanced with: " + mode);
    }
  } catch (...) {
  }
}

}  // namespace velmora::commands::artifacts

VELMORA_COMMAND(artifacts) {
  velmora::commands::artifacts::artifacts(args.text("workspace"), args.text("format"), args.non_empty("output"));
}
