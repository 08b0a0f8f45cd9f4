// Writes the basic, refined, styled, guided and intelligent reports of a workspace as a caller does: each report
// module loaded at run time through the module loader. Usage: report_probe WORKSPACE OUT_DIR
#include <iostream>
#include <string>

#include "platform/cli.h"
#include "platform/module_loader.h"
#include "velmora/config.h"
#include "velmora/core/workspace.h"
#include "velmora/export/report_entry.h"

// Opens the workspace once and passes that same object to each report module in table order, so
// the reports are drawn from one configuration. An exception ends the loop: reports finished
// before it stay in OUT_DIR and later ones are not tried. The exit code is 0 when the loop
// completes, 1 after an exception and 2 for a wrong argument count.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: report_probe WORKSPACE OUT_DIR\n";
    return 2;
  }
  namespace loader = velmora::platform::module_loader;
  const std::string ws = argv[1], dir = argv[2];
  const std::pair<const char*, const char*> reports[] = {{"pdf_writer", "basic.pdf"},
                                                         {"refined_pdf", "refined.pdf"},
                                                         {"styled_pdf", "styled.pdf"},
                                                         {"guided_pdf", "guided.pdf"},
                                                         {"model_ensemble", "intelligent.pdf"}};
  try {
    const velmora::config::Config global;
    velmora::utils::MachineRuntimes runtimes(global);
    const auto workspace = velmora::core::Workspace::open(ws, global, runtimes);
    for (const auto& [module, file] : reports) {
      // For "pdf_writer" this asks module "export/pdf_writer" for
      // "velmora_export_pdf_writer_generate". The temporary string behind c_str() lives until the
      // full expression ends, which covers the lookup.
      auto* generate = loader::module_symbol<velmora::export_::ReportEntry>(
          std::string("export/") + module, ("velmora_export_" + std::string(module) + "_generate").c_str());
      // Declared inside the loop so that no module's result can carry over into the next line
      // printed.
      std::string written;
      generate(workspace, dir + "/" + file, velmora::platform::cli::process_console(), written);
      std::cout << module << ": " << written << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "report_probe: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
