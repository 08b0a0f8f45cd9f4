// The summary PDF of a Tavik artefact (summary.pdf): the question, a statistics table, the five
// first findings and three first hypotheses of its snapshot. The module binds the PDF layer when
// it is loaded; the tavik command loads it only when the summary is asked for, so the rest of the
// command works without that layer.
#pragma once

#include <filesystem>
#include <string>

#include "platform/json.h"

namespace velmora::export_::tavik_summary {

// Writes the summary of an artefact snapshot (already checked to be one) to pdf_path. Throws with
// a message on failure.
void write_summary(const Json& snapshot, const std::filesystem::path& pdf_path, const std::string& investigation_id);

using WriteSummary = void(const Json& snapshot, const std::filesystem::path& pdf_path,
                          const std::string& investigation_id);

}  // namespace velmora::export_::tavik_summary

extern "C" velmora::export_::tavik_summary::WriteSummary velmora_export_tavik_summary_write;
