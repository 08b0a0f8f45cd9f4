#include "velmora/types/verifier.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "velmora/constants.h"

namespace velmora::types {

namespace fs = std::filesystem;

namespace {

const std::map<std::string_view, std::vector<std::string>>& OPERATIONS() {
  static const std::map<std::string_view, std::vector<std::string>> ops = {
      {IQueryable.name, {"query", "schema"}},
      {IResearchable.name, {"research", "validate"}},
      {IMergeable.name, {"merge", "resolve_conflicts"}},
  };
  return ops;
}

std::string entry_script_text(const fs::path& dir) {
  for (const char* name : {constants::AGENT_ENTRY_SCRIPT, "agent.py"}) {
    std::ifstream in(dir / name);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }
  }
  return "";
}

}  // namespace

std::vector<std::string> InterfaceVerifier::missing_operations(const std::string& package_dir, AgentType type) const {
  std::vector<std::string> missing;
  std::string text = entry_script_text(package_dir);
  for (const auto& iface : get_required_interfaces(type)) {
    for (const auto& op : OPERATIONS().at(iface.name)) {
      // A method (or async method) of that name defined anywhere in the entry script.
      std::regex def("(^|\\n)[ \\t]*(async[ \\t]+)?def[ \\t]+" + op + "[ \\t]*\\(");
      if (!std::regex_search(text, def)) missing.push_back(std::string(iface.name) + "." + op);
    }
  }
  return missing;
}

bool InterfaceVerifier::verify_at_install(const std::string& package_dir, AgentType type) const {
  std::error_code ec;
  fs::path dir(package_dir);
  if (!fs::is_regular_file(dir / "agent.yaml", ec)) return false;
  if (!fs::is_regular_file(dir / constants::AGENT_ENTRY_SCRIPT, ec) && !fs::is_regular_file(dir / "agent.py", ec))
    return false;
  return missing_operations(package_dir, type).empty();
}

}  // namespace velmora::types
