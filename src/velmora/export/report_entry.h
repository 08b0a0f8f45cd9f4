// How callers reach a report module that they load at run time (the PDF layer is heavy and
// optional): every report module exports one C symbol of this type, named
// velmora_export_<module>_generate, which writes the report of the workspace its caller resolved
// and sets `result` to the path written. Errors leave it as exceptions.
//
//   auto* generate = module_loader::module_symbol<export_::ReportEntry>(
//       "export/pdf_writer", "velmora_export_pdf_writer_generate");
#pragma once

#include <string>

namespace velmora::core {
class Workspace;
}

namespace velmora::export_ {

using ReportEntry = void(const core::Workspace& workspace, const std::string& output_path, std::string& result);

// The local text refiner of the guided report module: refine_text(text, purpose) always returns a
// text (the unchanged one when it has nothing better). The module exports
//   extern "C" TextRefiner* velmora_export_guided_pdf_create_smart_llm();
// which makes one (the caller owns it) or throws.
class TextRefiner {
 public:
  virtual ~TextRefiner() = default;
  virtual std::string refine_text(const std::string& text, const std::string& purpose) = 0;
};
using CreateTextRefiner = TextRefiner*();

}  // namespace velmora::export_
