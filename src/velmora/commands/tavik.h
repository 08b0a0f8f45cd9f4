// The `tavik` command group: export an investigation as a Tavik artefact folder, summarise one
// (`info`) and check one (`verify`). info and verify read a folder on disk only, and only regular
// files inside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "velmora/config.h"
#include "velmora/core/command_context.h"

#pragma GCC visibility push(default)

namespace velmora::commands::tavik {

struct ExportOptions {
  std::string investigation_id;
  std::optional<std::string> output, name, contributor, address;
  bool include_pdf = false;
  // Replace the export's own files in an existing folder of the chosen name (other files stay).
  bool overwrite = false;
};

// Exports from the context's workspace (the one -w names, else the current one).
void export_tavik(const core::CommandContext& ctx, const ExportOptions& options);
// Both print on `console`, reading the folder's JSON files within the limit `global` sets.
void info_tavik(platform::cli::Console& console, const config::Config& global, const std::string& artefact_path);
void verify_tavik(platform::cli::Console& console, const config::Config& global, const std::string& artefact_path);

// The statistics block printed after an export; nothing when the folder has no manifest.
void show_artefact_stats(platform::cli::Console& console, const config::Config& global,
                         const std::filesystem::path& artefact_path);
// summary.pdf of the folder, from its snapshot. Throws with a message on failure.
void generate_tavik_pdf(const std::filesystem::path& artefact_path, const std::string& investigation_id);

// "12.3 KB" below 1024 KB, "1.50 MB" from there on.
std::string size_text(double bytes);
// The text with its control characters and the marks that reorder or hide text escaped
// (export_::tavik_format::printable), for printing what a received folder holds.
std::string printable(std::string_view text);

}  // namespace velmora::commands::tavik

#pragma GCC visibility pop
