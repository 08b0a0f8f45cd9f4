/*
 * Turns LocalContainer values into JSON files and back, with the container name as the base name
 * of the file. Reads go through container_record, which checks the name, then the file, then the
 * JSON; the listing calls it for each .json file it meets. to_dict and from_dict must agree on
 * their keys, or a field comes back as its default.
 */
#include "velmora/utils/container_records.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/fs.h"
#include "platform/json.h"
#include "velmora/utils/container_runtime.h"

namespace velmora::utils {

namespace fs = std::filesystem;

namespace {

fs::path record_path(const std::string& name) { return local_runtime_dir() / (name + ".json"); }

nlohmann::ordered_json to_dict(const LocalContainer& c) {
  return {{"name", c.name},
          {"image", c.image},
          {"program", c.program},
          {"service", c.service},
          {"compose_file", c.compose_file.string()},
          {"project_dir", c.project_dir.string()},
          {"pid_file", c.pid_file.string()},
          {"log_file", c.log_file.string()},
          {"data_dir", c.data_dir.string()},
          {"port", c.port}};
}

// A missing key gives an empty string, an empty path or port 0, while a value of the wrong type
// throws, which container_record turns into nullopt.
LocalContainer from_dict(const nlohmann::json& d) {
  LocalContainer c;
  c.name = d.value("name", "");
  c.image = d.value("image", "");
  c.program = d.value("program", "");
  c.service = d.value("service", "");
  c.compose_file = d.value("compose_file", "");
  c.project_dir = d.value("project_dir", "");
  c.pid_file = d.value("pid_file", "");
  c.log_file = d.value("log_file", "");
  c.data_dir = d.value("data_dir", "");
  c.port = d.value("port", 0);
  return c;
}

}  // namespace

bool container_name_is_safe(const std::string& name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  // Without a slash among the allowed characters, the name cannot lead out of the record
  // directory. The unsigned char matters because isalnum is undefined for negative values.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

std::optional<LocalContainer> container_record(const std::string& name) {
  if (!container_name_is_safe(name)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(record_path(name), ec)) return std::nullopt;
  try {
    return from_dict(platform::json::parse<nlohmann::json>(platform::fs::read_file(record_path(name))));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<LocalContainer> container_records() {
  std::vector<LocalContainer> out;
  std::error_code ec;
  // A directory that does not exist yet sets ec, so the loop is skipped and the list is empty.
  fs::directory_iterator it(local_runtime_dir(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    // The stem drops only the last extension, so a.b.json is looked up as a.b.
    if (auto c = container_record(it->path().stem().string())) out.push_back(std::move(*c));
  }
  return out;
}

void save_container_record(const LocalContainer& c) {
  platform::fs::ensure_dir(local_runtime_dir(), 0700);
  platform::fs::write_file_atomic(record_path(c.name), to_dict(c).dump(2) + "\n");
}

void remove_container_record(const std::string& name) {
  // The error code overload keeps this from throwing; a record that is already gone is no error.
  std::error_code ec;
  fs::remove(record_path(name), ec);
}

}  // namespace velmora::utils
