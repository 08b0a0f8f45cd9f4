/*
 * Chooses the container runtime for this machine and holds helpers for running and reporting
 * container commands. The choice starts from VELMORA_RUNTIME or the docker.runtime setting, passes
 * a check of the name, and reaches MachineRuntimes, which resolves auto by asking Docker and keeps
 * that answer and the runtimes it built under one mutex. The detail helpers turn process results
 * into RuntimeResult and failed steps into messages, which with_database_offline returns from its
 * stop, work and start sequence.
 */
#include "velmora/utils/container_runtime.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/process.h"
#include "platform/text.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/utils/docker_runtime.h"
#include "velmora/utils/runtime_internal.h"

extern char** environ;

namespace velmora::utils {

namespace fs = std::filesystem;
namespace proc = velmora::platform::process;
using namespace std::chrono_literals;

// Trims each line and drops blank ones, so "  a b \r\n\n" gives the single entry "a b"; spaces
// inside a line stay.
std::vector<std::string> RuntimeResult::lines() const {
  std::vector<std::string> out_lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    auto e = line.find_last_not_of(" \t\r");
    out_lines.push_back(line.substr(b, e - b + 1));
  }
  return out_lines;
}

namespace detail {

RuntimeResult from_process(const proc::ProcessResult& r) {
  RuntimeResult out;
  out.exit_code = r.exit_code;
  out.timed_out = r.timed_out;
  out.not_found = r.not_found;
  out.out = r.out;
  out.err = r.err;
  return out;
}

RuntimeResult failure(std::string err, int code) {
  RuntimeResult r;
  r.exit_code = code;
  // Error text ends in a newline as a program's own output would; empty text stays empty.
  if (!err.empty() && err.back() != '\n') err.push_back('\n');
  r.err = std::move(err);
  return r;
}

RuntimeResult success(std::string out) {
  RuntimeResult r;
  r.exit_code = 0;
  r.out = std::move(out);
  return r;
}

namespace {

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  // environ itself can be null, for instance after clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first equals sign, so A=b=c gives A the value b=c.
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  return env;
}

}  // namespace

// The given values win over inherited variables of the same name. The result is a new map, and
// this process's own environment is left unchanged.
std::map<std::string, std::string> environment_with(const std::map<std::string, std::string>& secrets) {
  auto env = current_environment();
  for (const auto& [k, v] : secrets) env[k] = v;
  return env;
}

std::map<std::string, std::string> shell_login_env(const DatabaseLogin& login) {
  return {{"NEO4J_USERNAME", login.user}, {"NEO4J_PASSWORD", login.password}};
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

std::string trimmed(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string export_statement(bool optimized) {
  // The options are Cypher map text placed inside the call; the optimized form differs only in
  // asking for UNWIND batches of 20.
  const std::string options =
      optimized ? "{format:\"cypher-shell\", useOptimizations: {type: \"UNWIND_BATCH\", unwindBatchSize: 20}}"
                : "{format:\"cypher-shell\"}";
  return std::string("CALL apoc.export.cypher.all(\"") + kImportDir + "/" + kExportFileName + "\", " + options + ")";
}

// Standard output is used only when standard error is empty. With step "Stopping the database" and
// the error "no such container\n", the message is "Stopping the database failed: no such
// container".
std::string step_error(const std::string& step, const RuntimeResult& r) {
  std::string detail = platform::text::strip(r.err.empty() ? r.out : r.err);
  if (r.not_found) detail = "the container program cannot be started";
  return step + " failed" + (detail.empty() ? "" : ": " + detail);
}

bool settle(const fs::path& part, const fs::path& target) {
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) fs::remove(part, ec);
  return !ec;
}

std::optional<std::string> write_beside(const fs::path& target, const std::string& step,
                                        const std::function<RuntimeResult(const fs::path& part)>& write) {
  fs::path part = target;
  // The suffix is appended to the whole file name, so dump.cypher becomes dump.cypher.part in the
  // same directory, and the later rename stays within one file system.
  part += ".part";
  const RuntimeResult r = write(part);
  std::error_code ec;
  // A command that reports success but leaves no regular file counts as failed too, and a partial
  // file is removed before the error is returned.
  if (!r.ok() || !fs::is_regular_file(part, ec)) {
    fs::remove(part, ec);
    return step_error(step, r);
  }
  if (!settle(part, target)) return "cannot write " + target.string();
  return std::nullopt;
}

}  // namespace detail

bool ContainerList::running(std::string_view name) const {
  for (const auto& c : containers)
    if (c.name == name && c.running) return true;
  return false;
}

DatabaseStatus ContainerRuntime::status(const DatabaseTarget& db, Timeout timeout) {
  const ContainerList listed = list({db.container, false}, timeout);
  // A listing that failed reports the database as not running, so callers need the first field to
  // tell a missing program apart.
  return {listed.program_missing, listed.ok() && listed.running(db.container)};
}

// When the stop fails, neither the work nor the start is attempted. Once stopped, the database is
// started again even if the work returned an error, and that earlier error is the one reported
// when the start fails as well.
std::optional<std::string> ContainerRuntime::with_database_offline(
    const DatabaseTarget& db, const std::function<std::optional<std::string>()>& offline) {
  auto stopped = stop_database(db, std::nullopt);
  if (!stopped.ok()) return detail::step_error("Stopping the database", stopped);
  std::optional<std::string> error = offline();
  auto started = start_database(db, std::nullopt);
  if (!started.ok() && !error) error = detail::step_error("Starting the database again", started);
  return error;
}

namespace {

// Lower-cases and trims before comparing, so " Docker " is accepted as docker. The second argument
// names the source of the value for the error message.
std::string validated(std::string v, const std::string& where) {
  for (auto& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  v = detail::trimmed(v);
  if (v == "auto" || v == "docker" || v == "local") return v;
  throw std::invalid_argument("Unknown container runtime '" + v + "' in " + where +
                              " (expected auto, docker or local)");
}

}  // namespace

// Matches exact names only; auto is rejected here and has to be resolved first, as machine() does.
std::unique_ptr<ContainerRuntime> make_runtime(std::string_view name) {
  if (name == "docker") return std::make_unique<DockerRuntime>();
  if (name == "local") return detail::make_local_runtime();
  throw std::invalid_argument("Unknown container runtime '" + std::string(name) + "' (expected docker or local)");
}

std::string configured_runtime(const config::Config& global) {
  // The variable overrides the configuration, and an empty one counts as unset.
  if (const char* v = std::getenv("VELMORA_RUNTIME"); v != nullptr && *v != '\0')
    return validated(v, "VELMORA_RUNTIME");
  auto value = global.get("docker.runtime", "auto");
  if (!value.is_string()) throw std::invalid_argument("docker.runtime must be one of auto, docker, local");
  return validated(value.get<std::string>(), "docker.runtime");
}

bool docker_engine_answers(std::chrono::milliseconds timeout) {
  proc::ProcessSpec ps;
  ps.argv = {"docker", "info"};
  ps.timeout = timeout;
  auto r = proc::run(ps);
  // All three conditions are needed: the client was found, finished within the timeout and exited
  // with 0.
  return r.exit_code == 0 && !r.timed_out && !r.not_found;
}

MachineRuntimes::MachineRuntimes(std::function<std::string()> setting) : setting_(std::move(setting)) {}

MachineRuntimes::MachineRuntimes(const config::Config& global)
    : MachineRuntimes([global] { return configured_runtime(global); }) {}

MachineRuntimes::~MachineRuntimes() = default;

// Callers must hold mutex_. If make_runtime throws, the slot stays empty and the next call tries
// again.
ContainerRuntime& MachineRuntimes::built(const std::string& name) {
  auto& slot = by_name_[name];
  if (!slot) slot = make_runtime(name);
  return *slot;
}

ContainerRuntime& MachineRuntimes::machine() {
  std::lock_guard lock(mutex_);
  if (!machine_name_) {
    std::string wanted = setting_();
    // `docker info` takes tens of milliseconds: what it said is kept for engine_answers().
    if (wanted == "auto") {
      probed_ = docker_engine_answers(3s);
      wanted = *probed_ ? "docker" : "local";
    }
    // Stored only after the setting was read without an exception, so a bad setting is read again
    // on the next call. Once stored, the choice no longer changes.
    machine_name_ = wanted;
  }
  return built(*machine_name_);
}

ContainerRuntime& MachineRuntimes::named(std::string_view name) {
  // Any other name, auto and the empty one included, means the machine's own runtime. This comes
  // before the lock because machine() locks the same mutex.
  if (name != "docker" && name != "local") return machine();
  std::lock_guard lock(mutex_);
  return built(std::string(name));
}

bool MachineRuntimes::engine_answers(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    // Set only when machine() had to resolve auto; the kept answer is returned whatever the
    // timeout. Otherwise Docker is asked outside the lock, so a slow answer does not hold up other
    // callers.
    if (probed_) return *probed_;
  }
  return docker_engine_answers(timeout);
}

std::string database_volume_name(std::string_view workspace) { return "velmora-" + std::string(workspace) + "-data"; }

std::string database_logs_volume_name(std::string_view workspace) {
  return "velmora-" + std::string(workspace) + "-logs";
}

fs::path local_runtime_dir() { return constants::VELMORA_HOME() / "runtime"; }

std::optional<fs::path> find_graphd() {
  if (const char* v = std::getenv("VELMORA_GRAPHD"); v != nullptr && *v != '\0') {
    if (auto p = proc::find_program(v)) return p;
    // A variable that is set but leads to no program ends the search; there is no fallback to the
    // other places.
    return std::nullopt;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / "velmora-graphd";
    // access() also succeeds on a directory that can be searched, hence the second check for a
    // regular file.
    if (::access(beside.c_str(), X_OK) == 0 && fs::is_regular_file(beside, ec)) return beside;
  }
  return proc::find_program("velmora-graphd");
}

}  // namespace velmora::utils
