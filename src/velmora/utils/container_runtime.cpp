#include "velmora/utils/container_runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/fs.h"
#include "platform/gzip.h"
#include "platform/process.h"
#include "velmora/config.h"
#include "velmora/constants.h"

extern char** environ;

namespace velmora::utils {

namespace fs = std::filesystem;
namespace proc = velmora::platform::process;
using namespace std::chrono_literals;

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

namespace {

RuntimeResult from_process(const proc::ProcessResult& r) {
  RuntimeResult out;
  out.exit_code = r.exit_code;
  out.timed_out = r.timed_out;
  out.not_found = r.not_found;
  out.out = r.out;
  out.err = r.err;
  return out;
}

RuntimeResult failure(std::string err, int code = 1) {
  RuntimeResult r;
  r.exit_code = code;
  if (!err.empty() && err.back() != '\n') err.push_back('\n');
  r.err = std::move(err);
  return r;
}

RuntimeResult success(std::string out = "") {
  RuntimeResult r;
  r.exit_code = 0;
  r.out = std::move(out);
  return r;
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  return env;
}

// This process's environment with the secrets set in it, for a tool that reads them there.
std::map<std::string, std::string> environment_with(const std::map<std::string, std::string>& secrets) {
  auto env = current_environment();
  for (const auto& [k, v] : secrets) env[k] = v;
  return env;
}

// Runs a tool as its ExecSpec asks: fed its input, captured or not, within its time-out.
RuntimeResult run_as_exec(proc::ProcessSpec ps, const ExecSpec& spec) {
  ps.stdin_data = spec.stdin_data;
  ps.capture = spec.capture;
  ps.timeout = spec.timeout;
  return from_process(proc::run(ps));
}

// A password given to cypher-shell on its command line would be readable by every local user;
// it is moved into the tool's environment, where cypher-shell looks for it as well.
ExecSpec without_password_argument(ExecSpec spec) {
  if (spec.command.empty() || spec.command[0] != "cypher-shell") return spec;
  std::vector<std::string> kept{spec.command[0]};
  for (size_t i = 1; i < spec.command.size(); ++i) {
    const std::string& a = spec.command[i];
    if ((a == "-p" || a == "--password") && i + 1 < spec.command.size()) {
      spec.secret_env["NEO4J_PASSWORD"] = spec.command[++i];
    } else if (a.rfind("--password=", 0) == 0) {
      spec.secret_env["NEO4J_PASSWORD"] = a.substr(11);
    } else {
      kept.push_back(a);
    }
  }
  spec.command = std::move(kept);
  return spec;
}

std::string trimmed(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// cypher-shell as the system runs it: plain output, the login in its environment.
ExecSpec shell_spec(const DatabaseTarget& db, const CypherRun& run) {
  ExecSpec spec;
  spec.command = {"cypher-shell", "--format", "plain"};
  if (!run.query.empty()) spec.command.push_back(run.query);
  spec.secret_env = {{"NEO4J_USERNAME", db.login.user}, {"NEO4J_PASSWORD", db.login.password}};
  spec.stdin_data = run.script;
  spec.interactive = !run.script.empty();
  spec.timeout = run.timeout;
  return spec;
}

// ------------------------------------------------------------------------------------------
// docker: the engine's own command-line programs

class DockerRuntime final : public ContainerRuntime {
 public:
  std::string name() const override { return "docker"; }

  RuntimeResult ping(Timeout timeout) override { return run({"docker", "ps"}, timeout); }

  RuntimeResult ps_names(const std::string& f, bool all, Timeout timeout) override {
    return run(ps_argv(f, all, "{{.Names}}"), timeout);
  }
  RuntimeResult ps_status(const std::string& f, bool all, Timeout timeout) override {
    return run(ps_argv(f, all, "{{.Status}}"), timeout);
  }
  RuntimeResult running_containers(Timeout timeout) override {
    return run({"docker", "ps", "--format", "{{.Names}}"}, timeout);
  }

  RuntimeResult network_list(const std::string& n, Timeout timeout) override {
    return run({"docker", "network", "ls", "--filter", "name=" + n, "--format", "{{.Name}}"}, timeout);
  }
  RuntimeResult network_create(const std::string& n, Timeout timeout) override {
    return run({"docker", "network", "create", n}, timeout);
  }

  RuntimeResult compose_up(const ComposeTarget& t, Timeout timeout) override {
    return compose(t, {"up", "-d"}, timeout);
  }
  RuntimeResult compose_down(const ComposeTarget& t, Timeout timeout) override { return compose(t, {"down"}, timeout); }

  RuntimeResult exec(const std::string& container, const ExecSpec& raw) override {
    ExecSpec spec = without_password_argument(raw);
    proc::ProcessSpec ps;
    ps.argv = {"docker", "exec"};
    if (spec.interactive || !spec.stdin_data.empty()) ps.argv.push_back("-i");
    // `-e NAME` without a value: docker takes the value from its own environment, so the secret
    // never appears in any argument list.
    for (const auto& [k, v] : spec.secret_env) {
      ps.argv.push_back("-e");
      ps.argv.push_back(k);
    }
    ps.argv.push_back(container);
    ps.argv.insert(ps.argv.end(), spec.command.begin(), spec.command.end());
    if (!spec.secret_env.empty()) ps.env = environment_with(spec.secret_env);
    return run_as_exec(std::move(ps), spec);
  }

  RuntimeResult run_cypher(const DatabaseTarget& db, const CypherRun& run) override {
    return exec(db.container, shell_spec(db, run));
  }

  RuntimeResult run_offline(const std::string& container, const ExecSpec& spec) override {
    proc::ProcessSpec inspect;
    inspect.argv = {"docker", "inspect", "--format", "{{.Config.Image}}", container};
    inspect.timeout = spec.timeout;
    RuntimeResult image = from_process(proc::run(inspect));
    if (!image.ok()) return image;
    proc::ProcessSpec ps;
    ps.argv = {"docker", "run", "--rm", "--volumes-from", container, trimmed(image.out)};
    ps.argv.insert(ps.argv.end(), spec.command.begin(), spec.command.end());
    ps.capture = spec.capture;
    ps.timeout = spec.timeout;
    return from_process(proc::run(ps));
  }

  RuntimeResult logs(const std::string& container, const LogsSpec& spec) override {
    std::vector<std::string> argv{"docker", "logs", container};
    if (spec.tail) {
      argv.push_back("--tail");
      argv.push_back(std::to_string(*spec.tail));
    }
    if (spec.follow) argv.push_back("--follow");
    return run(std::move(argv), spec.timeout, std::nullopt, spec.capture);
  }

  RuntimeResult stop(const std::string& c, Timeout timeout) override { return run({"docker", "stop", c}, timeout); }
  RuntimeResult restart(const std::string& c, Timeout timeout) override {
    return run({"docker", "restart", c}, timeout);
  }

  RuntimeResult copy_to(const std::string& c, const fs::path& host, const std::string& cpath, bool capture) override {
    return run({"docker", "cp", host.string(), c + ":" + cpath}, std::nullopt, std::nullopt, capture);
  }
  RuntimeResult copy_from(const std::string& c, const std::string& cpath, const fs::path& host, bool capture) override {
    return run({"docker", "cp", c + ":" + cpath, host.string()}, std::nullopt, std::nullopt, capture);
  }

 private:
  static std::vector<std::string> ps_argv(const std::string& f, bool all, const char* format) {
    std::vector<std::string> argv{"docker", "ps"};
    if (all) argv.push_back("-a");
    argv.insert(argv.end(), {"--filter", "name=" + f, "--format", format});
    return argv;
  }

  static RuntimeResult compose(const ComposeTarget& t, std::vector<std::string> verb, Timeout timeout) {
    std::vector<std::string> argv{"docker-compose"};
    if (t.file) {
      argv.push_back("-f");
      argv.push_back(t.file->string());
    }
    argv.insert(argv.end(), verb.begin(), verb.end());
    return run(std::move(argv), timeout, t.project_dir);
  }

  static RuntimeResult run(std::vector<std::string> argv, Timeout timeout, std::optional<fs::path> cwd = std::nullopt,
                           bool capture = true) {
    proc::ProcessSpec ps;
    ps.argv = std::move(argv);
    ps.timeout = timeout;
    ps.cwd = std::move(cwd);
    ps.capture = capture;
    return from_process(proc::run(ps));
  }
};

// ------------------------------------------------------------------------------------------
// local: the services as processes of this machine

constexpr const char* kRedisProgram = "redis-server";
constexpr const char* kGraphdProgram = "velmora-graphd";
constexpr auto kStartWait = 15s;
constexpr auto kStopGrace = 10s;

// What the local runtime remembers of one container it started: enough to find, stop and
// restart its process. Secrets are not kept here; a restart reads them from the compose file.
struct LocalContainer {
  std::string name, image, program, service;
  fs::path compose_file, project_dir, pid_file, log_file, data_dir;
  int port = 0;

  nlohmann::ordered_json to_dict() const {
    return {{"name", name},
            {"image", image},
            {"program", program},
            {"service", service},
            {"compose_file", compose_file.string()},
            {"project_dir", project_dir.string()},
            {"pid_file", pid_file.string()},
            {"log_file", log_file.string()},
            {"data_dir", data_dir.string()},
            {"port", port}};
  }
  static LocalContainer from_dict(const nlohmann::json& d) {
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
};

// One service of a compose file, as far as the local runtime understands it.
struct ServiceDef {
  std::string service, image, container_name, command;
  std::vector<std::string> ports;
  std::map<std::string, std::string> environment;
};

bool name_is_safe(const std::string& name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

std::vector<ServiceDef> parse_compose(const fs::path& file) {
  YAML::Node root = YAML::LoadFile(file.string());
  YAML::Node services = root["services"];
  if (!services || !services.IsMap()) throw std::runtime_error("no services in " + file.string());
  std::string project = file.parent_path().filename().string();
  std::vector<ServiceDef> out;
  for (const auto& kv : services) {
    ServiceDef s;
    s.service = kv.first.as<std::string>();
    const YAML::Node& n = kv.second;
    if (!n.IsMap()) throw std::runtime_error("service " + s.service + " is not a mapping");
    if (n["image"]) s.image = n["image"].as<std::string>();
    s.container_name = n["container_name"] ? n["container_name"].as<std::string>() : project + "-" + s.service + "-1";
    if (const auto& p = n["ports"]; p && p.IsSequence())
      for (const auto& e : p) s.ports.push_back(e.as<std::string>());
    if (const auto& env = n["environment"]; env) {
      if (env.IsSequence()) {
        for (const auto& e : env) {
          auto text = e.as<std::string>();
          auto eq = text.find('=');
          if (eq != std::string::npos) s.environment[text.substr(0, eq)] = text.substr(eq + 1);
        }
      } else if (env.IsMap()) {
        for (const auto& e : env) s.environment[e.first.as<std::string>()] = e.second.as<std::string>("");
      }
    }
    if (const auto& c = n["command"]; c) {
      if (c.IsSequence()) {
        for (const auto& e : c) s.command += e.as<std::string>() + " ";
      } else {
        s.command = c.as<std::string>();
      }
    }
    if (!name_is_safe(s.container_name)) throw std::runtime_error("invalid container name '" + s.container_name + "'");
    out.push_back(std::move(s));
  }
  return out;
}

// The host port that a service publishes for container port `inner` ("H:C", "IP:H:C").
std::optional<int> host_port(const ServiceDef& s, int inner) {
  for (const auto& spec : s.ports) {
    std::vector<std::string> parts;
    std::stringstream ss(spec);
    std::string part;
    while (std::getline(ss, part, ':')) parts.push_back(part);
    if (parts.size() < 2) continue;
    std::string c = parts.back();
    if (auto slash = c.find('/'); slash != std::string::npos) c = c.substr(0, slash);
    try {
      if (std::stoi(c) != inner) continue;
      int h = std::stoi(parts[parts.size() - 2]);
      if (h > 0 && h < 65536) return h;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

bool port_answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::optional<long> read_pid(const fs::path& pid_file) {
  std::ifstream in(pid_file);
  long pid = 0;
  if (!(in >> pid)) return std::nullopt;
  return pid;
}

// A compose value with ${NAME} references replaced from the environment, as compose does.
std::string expanded(const std::string& value, const std::map<std::string, std::string>& env) {
  std::string out;
  for (size_t i = 0; i < value.size();) {
    const size_t close = value.find('}', i);
    if (value.compare(i, 2, "${") == 0 && close != std::string::npos) {
      auto it = env.find(value.substr(i + 2, close - i - 2));
      if (it != env.end()) out += it->second;
      i = close + 1;
    } else {
      out += value[i++];
    }
  }
  return out;
}

std::string last_lines(const fs::path& file, size_t n) {
  std::ifstream in(file);
  std::vector<std::string> all;
  std::string line;
  while (std::getline(in, line)) all.push_back(line);
  std::string out;
  for (size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

// SIGTERM, a bounded wait, then SIGKILL, each only while the pid is still that server.
void end_server(long pid, const ServerIdentity& who, std::chrono::milliseconds grace);

class LocalRuntime final : public ContainerRuntime {
 public:
  std::string name() const override { return "local"; }

  RuntimeResult ping(Timeout) override { return success(); }

  RuntimeResult ps_names(const std::string& f, bool all, Timeout) override {
    std::string out;
    for (const auto& c : records())
      if (c.name.find(f) != std::string::npos && (all || running(c))) out += c.name + "\n";
    return success(out);
  }

  RuntimeResult ps_status(const std::string& f, bool all, Timeout) override {
    std::string out;
    for (const auto& c : records()) {
      if (c.name.find(f) == std::string::npos) continue;
      if (auto pid = server_pid(c))
        out += "Up (local process " + std::to_string(*pid) + ")\n";
      else if (all)
        out += "Exited (local process)\n";
    }
    return success(out);
  }

  RuntimeResult running_containers(Timeout) override {
    std::string out;
    for (const auto& c : records())
      if (running(c)) out += c.name + "\n";
    return success(out);
  }

  // Local services share the loopback interface; there is no network to make.
  RuntimeResult network_list(const std::string& n, Timeout) override { return success(n + "\n"); }
  RuntimeResult network_create(const std::string&, Timeout) override { return success(); }

  RuntimeResult compose_up(const ComposeTarget& t, Timeout timeout) override {
    auto file = compose_file(t);
    if (!file) return failure("no configuration file provided: not found");
    std::vector<ServiceDef> services;
    try {
      services = parse_compose(*file);
    } catch (const std::exception& e) {
      return failure(std::string("invalid compose file: ") + e.what());
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(kStartWait));
    RuntimeResult all = success();
    for (const auto& s : services) {
      RuntimeResult r = start_service(*file, s, deadline);
      if (r.timed_out || r.not_found || r.exit_code != 0) return r;
      all.err += r.err;
    }
    return all;
  }

  RuntimeResult compose_down(const ComposeTarget& t, Timeout) override {
    auto file = compose_file(t);
    if (!file) return failure("no configuration file provided: not found");
    std::vector<ServiceDef> services;
    try {
      services = parse_compose(*file);
    } catch (const std::exception& e) {
      return failure(std::string("invalid compose file: ") + e.what());
    }
    RuntimeResult r = success();
    for (const auto& s : services) {
      auto c = record(s.container_name);
      if (!c) continue;
      stop_container(*c, &r.err);
      std::error_code ec;
      fs::remove(record_path(c->name), ec);
      r.err += "Container " + c->name + " Removed\n";
    }
    return r;
  }

  RuntimeResult exec(const std::string& container, const ExecSpec& raw) override {
    ExecSpec spec = without_password_argument(raw);
    if (spec.command.empty()) return failure("exec needs a command");
    auto c = record(container);
    if (!c) return failure("Error: No such container: " + container);
    const std::string& tool = spec.command[0];
    if (c->program != kGraphdProgram) return failure(tool + ": not available in the local runtime", 126);

    if (tool == "neo4j" && spec.command.size() == 2 && spec.command[1] == "stop") {
      stop_container(*c);
      return success();
    }
    auto bin = find_graphd();
    if (!bin) return not_found_graphd();

    proc::ProcessSpec ps;
    // The graph server's shell reads its credentials where cypher-shell does.
    auto env = environment_with(spec.secret_env);

    if (tool == "cypher-shell") {
      if (!running(*c)) return failure("Error: container " + container + " is not running");
      ps.argv = {bin->string(), "shell", "-a", "bolt://127.0.0.1:" + std::to_string(c->port)};
      ps.argv.insert(ps.argv.end(), spec.command.begin() + 1, spec.command.end());
    } else if (tool == "neo4j-admin") {
      auto argv = admin_argv(*c, *bin, spec.command);
      if (!argv) return failure("neo4j-admin: this form is not available in the local runtime", 126);
      ps.argv = std::move(*argv);
    } else if (tool == "bash" && spec.command.size() == 3 && spec.command[1] == "-c") {
      return import_file_script(*c, spec.command[2]);
    } else {
      return failure(tool + ": not available in the local runtime", 126);
    }
    ps.env = std::move(env);
    return run_as_exec(std::move(ps), spec);
  }

  RuntimeResult run_cypher(const DatabaseTarget& db, const CypherRun& run) override {
    auto c = record(db.container);
    if (!c) return failure("Error: No such container: " + db.container);
    if (c->program != kGraphdProgram) return failure("cypher-shell: not available in the local runtime", 126);
    auto bin = find_graphd();
    if (!bin) return not_found_graphd();
    if (!running(*c)) return failure("Error: container " + db.container + " is not running");
    const ExecSpec spec = shell_spec(db, run);
    proc::ProcessSpec ps;
    ps.argv = {bin->string(), "shell", "-a", "bolt://127.0.0.1:" + std::to_string(c->port)};
    ps.argv.insert(ps.argv.end(), spec.command.begin() + 1, spec.command.end());
    ps.env = environment_with(spec.secret_env);
    return run_as_exec(std::move(ps), spec);
  }

  // The graph server reads its store only while it runs, so a stopped one leaves nothing to do
  // beyond what exec does.
  RuntimeResult run_offline(const std::string& container, const ExecSpec& spec) override {
    if (spec.command.empty() || spec.command[0] != "neo4j-admin")
      return failure("only neo4j-admin runs offline in the local runtime", 126);
    return exec(container, spec);
  }

  RuntimeResult logs(const std::string& container, const LogsSpec& spec) override {
    auto c = record(container);
    if (!c) return failure("Error: No such container: " + container);
    proc::ProcessSpec ps;
    ps.argv = {"tail", "-n", spec.tail ? std::to_string(*spec.tail) : std::string("+1")};
    if (spec.follow) ps.argv.push_back("-f");
    ps.argv.push_back(c->log_file.string());
    ps.capture = spec.capture;
    ps.timeout = spec.timeout;
    return from_process(proc::run(ps));
  }

  RuntimeResult stop(const std::string& container, Timeout) override {
    auto c = record(container);
    if (!c) return failure("Error: No such container: " + container);
    stop_container(*c);
    return success(container + "\n");
  }

  RuntimeResult restart(const std::string& container, Timeout timeout) override {
    auto c = record(container);
    if (!c) return failure("Error: No such container: " + container);
    stop_container(*c);
    std::vector<ServiceDef> services;
    try {
      services = parse_compose(c->compose_file);
    } catch (const std::exception& e) {
      return failure(std::string("cannot restart ") + container + ": " + e.what());
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(kStartWait));
    for (const auto& s : services)
      if (s.container_name == container) {
        RuntimeResult r = start_service(c->compose_file, s, deadline);
        if (r.ok()) r.out = container + "\n";
        return r;
      }
    return failure("cannot restart " + container + ": it is no longer in " + c->compose_file.string());
  }

  RuntimeResult copy_to(const std::string& container, const fs::path& host, const std::string& cpath, bool) override {
    auto c = record(container);
    if (!c) return failure("Error: No such container: " + container);
    auto target = map_path(*c, cpath);
    if (!target) return failure("Error: path " + cpath + " is not available in the local runtime");
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    fs::copy_file(host, *target, fs::copy_options::overwrite_existing, ec);
    if (ec) return failure("Error: cannot copy " + host.string() + ": " + ec.message());
    return success();
  }

  RuntimeResult copy_from(const std::string& container, const std::string& cpath, const fs::path& host, bool) override {
    auto c = record(container);
    if (!c) return failure("Error: No such container: " + container);
    auto source = map_path(*c, cpath);
    if (!source) return failure("Error: path " + cpath + " is not available in the local runtime");
    fs::path dest = host;
    std::error_code ec;
    if (fs::is_directory(dest, ec)) dest /= source->filename();
    fs::copy_file(*source, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return failure("Error: cannot copy " + cpath + ": " + ec.message());
    return success();
  }

 private:
  static std::optional<fs::path> compose_file(const ComposeTarget& t) {
    std::error_code ec;
    if (t.file) {
      fs::path f = t.file->is_relative() && t.project_dir ? *t.project_dir / *t.file : *t.file;
      if (fs::is_regular_file(f, ec)) return fs::absolute(f, ec);
      return std::nullopt;
    }
    if (!t.project_dir) return std::nullopt;
    for (const char* n : {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"})
      if (fs::is_regular_file(*t.project_dir / n, ec)) return fs::absolute(*t.project_dir / n, ec);
    return std::nullopt;
  }

  static fs::path record_path(const std::string& name) { return local_runtime_dir() / (name + ".json"); }

  static std::optional<LocalContainer> record(const std::string& name) {
    if (!name_is_safe(name)) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(record_path(name), ec)) return std::nullopt;
    try {
      return LocalContainer::from_dict(nlohmann::json::parse(platform::fs::read_file(record_path(name))));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  static std::vector<LocalContainer> records() {
    std::vector<LocalContainer> out;
    std::error_code ec;
    fs::directory_iterator it(local_runtime_dir(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".json") continue;
      if (auto c = record(it->path().stem().string())) out.push_back(std::move(*c));
    }
    return out;
  }

  static ServerIdentity identity(const LocalContainer& c) { return {c.program, c.data_dir, c.port}; }

  // The container's server: the process its pid file names when that is the server, else the
  // server found running with the container's identity (a pid file may have been overwritten).
  static std::optional<long> server_pid(const LocalContainer& c) {
    auto pid = read_pid(c.pid_file);
    if (pid && pid_is_server(*pid, identity(c))) return pid;
    return find_server(identity(c));
  }

  static bool running(const LocalContainer& c) { return server_pid(c).has_value(); }

  // Stops the container's server and removes its pid file. A pid file that names another process
  // is stale: reported in `notes`, and that process is never signalled.
  static void stop_container(const LocalContainer& c, std::string* notes = nullptr) {
    std::error_code ec;
    auto named = read_pid(c.pid_file);
    const ServerIdentity who = identity(c);
    if (fs::exists(c.pid_file, ec) && !(named && pid_is_server(*named, who)) && notes != nullptr)
      *notes += "Container " + c.name + ": stale pid file " + c.pid_file.string() + " removed (" +
                (named ? "pid " + std::to_string(*named) + " is not this server" : std::string("no pid in it")) + ")\n";
    if (auto pid = server_pid(c)) end_server(*pid, who, kStopGrace);
    fs::remove(c.pid_file, ec);
  }

  static RuntimeResult not_found_graphd() {
    RuntimeResult r = failure("velmora-graphd not found (build it, or name it in VELMORA_GRAPHD)", 127);
    r.not_found = true;
    return r;
  }

  // Container paths of the neo4j image that the system uses, mapped onto the graph's data
  // directory; anything else has no local counterpart.
  static std::optional<fs::path> map_path(const LocalContainer& c, const std::string& cpath) {
    fs::path p(cpath);
    for (const auto& part : p)
      if (part == "..") return std::nullopt;
    auto under = [&](const std::string& prefix, const fs::path& base) -> std::optional<fs::path> {
      if (cpath.rfind(prefix, 0) != 0 || cpath.size() == prefix.size()) return std::nullopt;
      return base / cpath.substr(prefix.size());
    };
    if (auto m = under("/var/lib/neo4j/import/", c.data_dir / "import")) return m;
    if (auto m = under("/data/", c.data_dir)) return m;
    return std::nullopt;
  }

  // neo4j-admin database dump --to=<path> [<db>] / load --from=<path> [--database=<db>] [--overwrite]
  // become `admin dump --data <dir> --to <file>` / `admin load --data <dir> --from <file>
  // [--overwrite-destination]`.
  static std::optional<std::vector<std::string>> admin_argv(const LocalContainer& c, const fs::path& bin,
                                                            const std::vector<std::string>& cmd) {
    if (cmd.size() < 3 || cmd[1] != "database" || (cmd[2] != "dump" && cmd[2] != "load")) return std::nullopt;
    const bool dump = cmd[2] == "dump";
    std::vector<std::string> argv{bin.string(), "admin", cmd[2], "--data", c.data_dir.string()};
    bool have_path = false;
    for (size_t i = 3; i < cmd.size(); ++i) {
      const std::string& a = cmd[i];
      const std::string key = dump ? "--to=" : "--from=";
      const std::string dir_key = dump ? "--to-path=" : "--from-path=";
      if (a.rfind(dir_key, 0) == 0) {
        auto dir = map_path(c, a.substr(dir_key.size()));
        if (!dir) return std::nullopt;
        std::error_code ec;
        if (dump) fs::create_directories(*dir, ec);
        argv.push_back(dump ? "--to" : "--from");
        argv.push_back((*dir / (database_argument(cmd) + ".dump")).string());
        have_path = true;
      } else if (a.rfind(key, 0) == 0) {
        auto host = map_path(c, a.substr(key.size()));
        if (!host) return std::nullopt;
        argv.push_back(dump ? "--to" : "--from");
        argv.push_back(host->string());
        have_path = true;
      } else if (!dump &&
                 (a == "--overwrite" || a == "--overwrite-destination" || a == "--overwrite-destination=true")) {
        argv.push_back("--overwrite-destination");
      }
      // The database name (positional or --database=) has no meaning for the graph server:
      // it holds one database.
    }
    if (!have_path) return std::nullopt;
    return argv;
  }

  // The database a neo4j-admin command names: its last positional argument, or --database=.
  static std::string database_argument(const std::vector<std::string>& cmd) {
    std::string db = "neo4j";
    for (size_t i = 3; i < cmd.size(); ++i) {
      if (cmd[i].rfind("--database=", 0) == 0)
        db = cmd[i].substr(11);
      else if (cmd[i].rfind("-", 0) != 0)
        db = cmd[i];
    }
    return db;
  }

  // The two scripts the dump exporter runs in the database image, on the mapped files:
  // `rm -f <file>*` and `gzip -c <file> > <file>`. Any other script has no local counterpart.
  static RuntimeResult import_file_script(const LocalContainer& c, const std::string& script) {
    static const std::regex remove_re(R"(rm -f (/\S+)\*)");
    static const std::regex gzip_re(R"(gzip -c (/\S+) > (/\S+))");
    std::smatch m;
    try {
      if (std::regex_match(script, m, remove_re)) {
        auto pattern = map_path(c, m[1]);
        if (!pattern) return failure("Error: path " + m[1].str() + " is not available in the local runtime");
        std::error_code ec;
        const std::string stem = pattern->filename().string();
        fs::directory_iterator it(pattern->parent_path(), ec), end;
        for (; !ec && it != end; it.increment(ec))
          if (it->path().filename().string().rfind(stem, 0) == 0) fs::remove(it->path(), ec);
        return success();
      }
      if (std::regex_match(script, m, gzip_re)) {
        auto from = map_path(c, m[1]);
        auto to = map_path(c, m[2]);
        if (!from || !to) return failure("Error: path is not available in the local runtime");
        std::error_code ec;
        if (!fs::is_regular_file(*from, ec)) return failure("gzip: " + m[1].str() + ": No such file or directory", 1);
        platform::gzip::write_file(*to, platform::fs::read_file(*from));
        return success();
      }
    } catch (const std::exception& e) {
      return failure(std::string("bash: ") + e.what(), 1);
    }
    return failure("bash: this script is not available in the local runtime", 126);
  }

  static RuntimeResult start_service(const fs::path& file, const ServiceDef& s,
                                     std::chrono::steady_clock::time_point deadline) {
    LocalContainer c;
    c.name = s.container_name;
    c.image = s.image;
    c.service = s.service;
    c.compose_file = file;
    c.project_dir = file.parent_path();

    proc::ProcessSpec ps;
    auto env = current_environment();
    if (s.image.rfind("redis:", 0) == 0) {
      auto port = host_port(s, 6379);
      if (!port) return failure("service " + s.service + ": no host port published for 6379");
      c.program = kRedisProgram;
      c.port = *port;
      c.data_dir = c.project_dir / "redis";
      c.pid_file = c.data_dir / "redis.pid";
      c.log_file = c.data_dir / "redis.log";
      ps.argv = {kRedisProgram};
      auto words = split_words(s.command);
      if (!words.empty() && words[0] == "redis-server") words.erase(words.begin());
      // A password goes to the server in an owner-only configuration file, never on its command
      // line, where every local user could read it.
      if (auto pw = std::find(words.begin(), words.end(), "--requirepass");
          pw != words.end() && pw + 1 != words.end()) {
        const std::string password = expanded(*(pw + 1), env);
        words.erase(pw, pw + 2);
        platform::fs::ensure_dir(c.data_dir, 0700);
        const fs::path conf = c.data_dir / "redis.conf";
        platform::fs::write_file_atomic(conf, "requirepass \"" + password + "\"\n", 0600);
        ps.argv.push_back(conf.string());
      }
      ps.argv.insert(ps.argv.end(), words.begin(), words.end());
      // Last, so they win over anything the command line above says.
      ps.argv.insert(ps.argv.end(), {"--port", std::to_string(c.port), "--bind", "127.0.0.1", "--protected-mode", "yes",
                                     "--daemonize", "no", "--dir", c.data_dir.string()});
      if (!proc::which(kRedisProgram)) {
        RuntimeResult r = failure("redis-server not found (install the redis-server package)", 127);
        r.not_found = true;
        return r;
      }
    } else if (s.image.rfind("neo4j:", 0) == 0) {
      auto port = host_port(s, 7687);
      if (!port) return failure("service " + s.service + ": no host port published for 7687");
      auto bin = find_graphd();
      if (!bin) return not_found_graphd();
      c.program = kGraphdProgram;
      c.port = *port;
      c.data_dir = c.project_dir / kLocalGraphDataDir;
      c.pid_file = c.project_dir / ".graphd.pid";
      c.log_file = c.project_dir / "logs" / "graphd.log";
      ps.argv = {bin->string(), "serve", "--data", c.data_dir.string(), "--port", std::to_string(c.port)};
      if (auto it = s.environment.find("NEO4J_AUTH"); it != s.environment.end() && it->second != "none") {
        auto slash = it->second.find('/');
        if (slash != std::string::npos) {
          env["VELMORA_GRAPHD_USER"] = it->second.substr(0, slash);
          env["VELMORA_GRAPHD_PASSWORD"] = it->second.substr(slash + 1);
        }
      }
    } else {
      return failure("image " + s.image + " of service " + s.service + " is not available in the local runtime");
    }

    // Already up with the same port: nothing to do, as with an unchanged container. Up on
    // another port: replaced, as compose recreates a container whose ports changed.
    if (auto old = record(c.name); old && running(*old)) {
      if (old->port == c.port && old->program == c.program) {
        RuntimeResult r = success();
        r.err = "Container " + c.name + " Running\n";
        return r;
      }
      stop_container(*old);
    }
    if (port_answers(c.port))
      return failure("cannot start " + c.name + ": port 127.0.0.1:" + std::to_string(c.port) + " is already in use");

    platform::fs::ensure_dir(local_runtime_dir(), 0700);
    platform::fs::ensure_dir(c.data_dir, 0700);
    platform::fs::ensure_dir(c.log_file.parent_path(), 0755);
    ps.env = std::move(env);
    ps.stdout_file = c.log_file;
    ps.merge_stderr = true;
    ps.cwd = c.data_dir;
    pid_t pid = proc::spawn_detached(ps);
    platform::fs::write_file_atomic(c.pid_file, std::to_string(pid) + "\n");
    platform::fs::write_file_atomic(record_path(c.name), c.to_dict().dump(2) + "\n");

    // Like compose, report once the service is there: the port answers, or the process died.
    while (true) {
      if (!proc::pid_alive(pid)) {
        std::error_code ec;
        fs::remove(c.pid_file, ec);
        return failure("cannot start " + c.name + ": the process ended\n" + last_lines(c.log_file, 10));
      }
      if (port_answers(c.port)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        end_server(pid, identity(c), 2s);
        std::error_code ec;
        fs::remove(c.pid_file, ec);
        RuntimeResult r = failure("cannot start " + c.name + ": port " + std::to_string(c.port) + " never answered");
        r.timed_out = true;
        return r;
      }
      std::this_thread::sleep_for(50ms);
    }
    RuntimeResult r = success();
    r.err = "Container " + c.name + " Started\n";
    return r;
  }
};

std::mutex& runtime_mutex() {
  static std::mutex m;
  return m;
}

std::unique_ptr<ContainerRuntime>& runtime_slot() {
  static std::unique_ptr<ContainerRuntime> slot;
  return slot;
}

std::string validated(std::string v, const std::string& where) {
  for (auto& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  v = trimmed(v);
  if (v == "auto" || v == "docker" || v == "local") return v;
  throw std::invalid_argument("Unknown container runtime '" + v + "' in " + where +
                              " (expected auto, docker or local)");
}

}  // namespace

std::unique_ptr<ContainerRuntime> make_runtime(std::string_view name) {
  if (name == "docker") return std::make_unique<DockerRuntime>();
  if (name == "local") return std::make_unique<LocalRuntime>();
  throw std::invalid_argument("Unknown container runtime '" + std::string(name) + "' (expected docker or local)");
}

std::string configured_runtime() {
  if (const char* v = std::getenv("VELMORA_RUNTIME"); v != nullptr && *v != '\0')
    return validated(v, "VELMORA_RUNTIME");
  auto value = config::Config().get("docker.runtime", "auto");
  if (!value.is_string()) throw std::invalid_argument("docker.runtime must be one of auto, docker, local");
  return validated(value.get<std::string>(), "docker.runtime");
}

std::string resolve_runtime() {
  std::string wanted = configured_runtime();
  if (wanted != "auto") return wanted;
  proc::ProcessSpec ps;
  ps.argv = {"docker", "info"};
  ps.timeout = 3s;
  auto r = proc::run(ps);
  return r.exit_code == 0 && !r.timed_out && !r.not_found ? "docker" : "local";
}

ContainerRuntime& runtime() {
  std::lock_guard lock(runtime_mutex());
  auto& slot = runtime_slot();
  if (!slot) slot = make_runtime(resolve_runtime());
  return *slot;
}

void reset_runtime() {
  std::lock_guard lock(runtime_mutex());
  runtime_slot().reset();
}

ContainerRuntime& runtime_named(std::string_view name) {
  if (name != "docker" && name != "local") return runtime();
  static std::map<std::string, std::unique_ptr<ContainerRuntime>, std::less<>> by_name;
  std::lock_guard lock(runtime_mutex());
  auto& slot = by_name[std::string(name)];
  if (!slot) slot = make_runtime(name);
  return *slot;
}

fs::path local_runtime_dir() { return constants::VELMORA_HOME() / "runtime"; }

std::optional<fs::path> find_graphd() {
  if (const char* v = std::getenv("VELMORA_GRAPHD"); v != nullptr && *v != '\0') {
    if (auto p = proc::find_program(v)) return p;
    return std::nullopt;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / kGraphdProgram;
    if (::access(beside.c_str(), X_OK) == 0 && fs::is_regular_file(beside, ec)) return beside;
  }
  return proc::find_program(kGraphdProgram);
}

bool pid_runs_program(long pid, std::string_view program) {
  if (pid <= 1 || pid == static_cast<long>(::getpid())) return false;
  if (!proc::pid_alive(static_cast<pid_t>(pid))) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  if (!in || !std::getline(in, first, '\0')) return false;
  // A server may rewrite its title ("redis-server 127.0.0.1:6379"): the program is the first word.
  first = first.substr(0, first.find(' '));
  return fs::path(first).filename() == program;
}

namespace {

// SIGTERM, a bounded wait, then SIGKILL, each only while `ours` still holds for the pid: it may
// have ended and been reused meanwhile.
template <typename Ours>
bool end_process(long pid, Ours ours, std::chrono::milliseconds grace) {
  if (!ours(pid)) return false;
  const auto p = static_cast<pid_t>(pid);
  const bool signalled = ::kill(p, SIGTERM) == 0;
  const auto until = std::chrono::steady_clock::now() + grace;
  while (proc::pid_alive(p) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  if (ours(pid)) {
    ::kill(p, SIGKILL);
    for (int i = 0; i < 100 && proc::pid_alive(p); ++i) std::this_thread::sleep_for(20ms);
  }
  return signalled;
}

}  // namespace

namespace {
void end_server(long pid, const ServerIdentity& who, std::chrono::milliseconds grace) {
  end_process(
      pid, [&](long p) { return pid_is_server(p, who); }, grace);
}
}  // namespace

bool stop_pid_file(const fs::path& pid_file, std::string_view program, std::chrono::milliseconds grace) {
  std::error_code ec;
  auto pid = read_pid(pid_file);
  bool signalled = pid && end_process(
                              *pid, [&](long p) { return pid_runs_program(p, program); }, grace);
  fs::remove(pid_file, ec);
  return signalled;
}

bool pid_is_server(long pid, const ServerIdentity& identity) {
  if (!pid_runs_program(pid, identity.program)) return false;
  const fs::path proc_dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  const fs::path cwd = fs::read_symlink(proc_dir / "cwd", ec);
  if (ec) return false;
  const fs::path wanted = fs::weakly_canonical(identity.directory, ec);
  if (ec || cwd != wanted) return false;
  if (!identity.port) return true;
  // The port as an argument ("--port N") or in a title the server gave itself ("host:N").
  std::ifstream in(proc_dir / "cmdline", std::ios::binary);
  std::vector<std::string> words;
  for (std::string arg; std::getline(in, arg, '\0');)
    for (auto& w : split_words(arg)) words.push_back(w);
  const std::string port = std::to_string(*identity.port);
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--port" && i + 1 < words.size() && words[i + 1] == port) return true;
    const auto colon = words[i].rfind(':');
    if (colon != std::string::npos && words[i].substr(colon + 1) == port) return true;
  }
  return false;
}

std::optional<long> find_server(const ServerIdentity& identity) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    if (pid_is_server(pid, identity)) return pid;
  }
  return std::nullopt;
}

namespace {

// The inodes of the sockets that listen on `port` at an address that takes connections to
// 127.0.0.1, read from the kernel's tables (/proc/net/tcp, /proc/net/tcp6).
std::vector<std::string> listening_inodes(int port) {
  static const char* const kLoopbackOrAny[] = {"0100007F", "00000000", "00000000000000000000000000000000",
                                               "0000000000000000FFFF00000100007F"};
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", static_cast<unsigned>(port));
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      const auto f = split_words(line);
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      if (f.size() < 10 || f[3] != "0A") continue;
      const auto colon = f[1].find(':');
      if (colon == std::string::npos || f[1].substr(colon + 1) != port_hex) continue;
      const std::string address = f[1].substr(0, colon);
      if (std::find(std::begin(kLoopbackOrAny), std::end(kLoopbackOrAny), address) != std::end(kLoopbackOrAny))
        inodes.push_back(f[9]);
    }
  }
  return inodes;
}

// The process among those this one may see that holds one of the sockets.
std::optional<long> socket_holder(const std::vector<std::string>& inodes) {
  std::vector<std::string> wanted;
  for (const auto& i : inodes) wanted.push_back("socket:[" + i + "]");
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd->path(), link_ec).string();
      if (!link_ec && std::find(wanted.begin(), wanted.end(), target) != wanted.end()) return std::stol(name);
    }
  }
  return std::nullopt;
}

}  // namespace

PortListener port_listener(int port) {
  PortListener l;
  const auto inodes = listening_inodes(port);
  l.listening = !inodes.empty();
  if (l.listening) l.pid = socket_holder(inodes);
  return l;
}

ExclusiveLock::ExclusiveLock(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open the lock " + file.string());
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), "cannot lock " + file.string());
  }
}

ExclusiveLock::~ExclusiveLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velmora::utils
