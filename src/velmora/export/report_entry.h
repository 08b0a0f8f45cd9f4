// How callers reach a report module that they load at run time (the PDF layer is heavy and
// optional): every report module exports one C symbol of this type, named
// velmora_export_<module>_generate, which writes the report of the workspace its caller resolved
// and sets `result` to the path written. Its progress lines go to the console its caller hands it
// (a command hands its own). Errors leave it as exceptions.
//
//   auto* generate = module_loader::module_symbol<export_::ReportEntry>(
//       "export/pdf_writer", "velmora_export_pdf_writer_generate");
#pragma once

#include <string>

namespace velmora::core {
class Workspace;
}
namespace velmora::platform::cli {
class Console;
}

namespace velmora::export_ {

using ReportEntry = void(const core::Workspace& workspace, const std::string& output_path,
                         platform::cli::Console& console, std::string& result);

// The local text refiner of the guided report module: refine_text(text, purpose) always returns a
// text (the unchanged one when it has nothing better). The module exports
//   extern "C" TextRefiner* velmora_export_guided_pdf_create_smart_llm(platform::cli::Console&);
// which makes one (the caller owns it; its notices go to the console) or throws.
class TextRefiner {
 public:
  virtual ~TextRefiner() = default;
  virtual std::string refine_text(const std::string& text, const std::string& purpose) = 0;
};
using CreateTextRefiner = TextRefiner*(platform::cli::Console& console);

}  // namespace velmora::export_
