#include "velmora/core/agent_host.h"

#include "platform/yaml.h"
#include "velmora/constants.h"
#include "velmora/errors.h"

namespace velmora::core {

namespace fs = std::filesystem;

Agent::Agent(std::string name, std::optional<fs::path> path) : name_(std::move(name)) {
  if (path) {
    path_ = *path;
  } else {
    std::string dir = name_;
    for (char& c : dir)
      if (c == '/') c = '_';
    path_ = constants::AGENTS_DIR() / dir;
  }
  manifest_ = _load_manifest();
  std::string type_text = "custom";
  if (manifest_.is_object() && manifest_.contains("type")) {
    const Json& t = manifest_["type"];
    if (!t.is_string()) throw std::invalid_argument("'" + t.dump() + "' is not a valid AgentType");
    type_text = t.get<std::string>();
  }
  type_ = types::agent_type_from_value(type_text);
}

Json Agent::_load_manifest() const {
  fs::path file = path_ / "agent.yaml";
  std::error_code ec;
  if (!fs::exists(file, ec)) throw AgentNotFoundError("Agent " + name_ + " not found");
  return platform::yaml::load_file(file);
}

bool Agent::supports_interface(const std::string& interface_name) const {
  for (const auto& iface : types::get_required_interfaces(type_))
    if (iface.name == interface_name) return true;
  return false;
}

std::optional<std::vector<Json>> Agent::query(const std::string&) const {
  if (!supports_interface("IQueryable")) throw InvalidAgentError("Agent " + name_ + " doesn't support queries");
  return std::nullopt;
}

bool Agent::verify() const { return _verifier.verify_at_install(path_.string(), type_); }

Json Agent::info() const {
  Json out = Json::object();
  out["name"] = name_;
  out["type"] = std::string(types::agent_type_value(type_));
  out["version"] = manifest_.is_object() && manifest_.contains("version") ? manifest_["version"] : Json("unknown");
  Json interfaces = Json::array();
  for (const auto& iface : types::get_required_interfaces(type_)) interfaces.push_back(std::string(iface.name));
  out["interfaces"] = interfaces;
  out["path"] = path_.string();
  return out;
}

}  // namespace velmora::core
