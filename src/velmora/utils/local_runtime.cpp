// The local runtime: the services of a compose file as processes of this machine, and the
// intents on a workspace's database as calls of velmora-graphd with argument lists.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/fs.h"
#include "platform/gzip.h"
#include "platform/process.h"
#include "platform/redis.h"
#include "velmora/constants.h"
#include "velmora/utils/container_records.h"
#include "velmora/utils/process_supervisor.h"
#include "velmora/utils/runtime_internal.h"

namespace velmora::utils {

namespace fs = std::filesystem;
namespace proc = velmora::platform::process;
using namespace std::chrono_literals;
using detail::failure;
using detail::from_process;
using detail::success;

namespace {

constexpr const char* kRedisProgram = kLocalRedisProgram;
constexpr const char* kGraphdProgram = "velmora-graphd";
constexpr auto kStartWait = 15s;
constexpr auto kStopGrace = 10s;

// One service of a compose file, as far as the local runtime understands it.
struct ServiceDef {
  std::string service, image, container_name, command;
  std::vector<std::string> ports;
  std::map<std::string, std::string> environment;
};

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
    if (!container_name_is_safe(s.container_name))
      throw std::runtime_error("invalid container name '" + s.container_name + "'");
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

ServerIdentity identity(const LocalContainer& c) { return {c.program, c.data_dir, c.port}; }

// The container's server: the process its pid file names when that is the server, else the
// server found running with the container's identity (a pid file may have been overwritten).
std::optional<long> server_pid(const LocalContainer& c) {
  auto pid = read_pid(c.pid_file);
  if (pid && pid_is_server(*pid, identity(c))) return pid;
  return find_server(identity(c));
}

bool running(const LocalContainer& c) { return server_pid(c).has_value(); }

// Stops the container's server and removes its pid file. A pid file that names another process
// is stale: reported in `notes`, and that process is never signalled. Returns why the server
// still runs after it was ended (its pid file is then kept), or nullopt once it is gone.
std::optional<std::string> stop_container(const LocalContainer& c, std::string* notes = nullptr) {
  std::error_code ec;
  auto named = read_pid(c.pid_file);
  const ServerIdentity who = identity(c);
  if (fs::exists(c.pid_file, ec) && !(named && pid_is_server(*named, who)) && notes != nullptr)
    *notes += "Container " + c.name + ": stale pid file " + c.pid_file.string() + " removed (" +
              (named ? "pid " + std::to_string(*named) + " is not this server" : std::string("no pid in it")) + ")\n";
  if (auto pid = server_pid(c); pid && !end_server(*pid, who, kStopGrace))
    return c.program + " (pid " + std::to_string(*pid) + ") of " + c.name + " is still running after SIGKILL";
  // Asked again by who it is: a server of this container under another pid is not stopped either.
  if (auto pid = server_pid(c))
    return c.program + " (pid " + std::to_string(*pid) + ") of " + c.name + " is still running";
  fs::remove(c.pid_file, ec);
  return std::nullopt;
}

RuntimeResult not_found_graphd() {
  RuntimeResult r = failure("velmora-graphd not found (build it, or name it in VELMORA_GRAPHD)", 127);
  r.not_found = true;
  return r;
}

// The runtime's own words for a name it has no record of (it never passes for Docker).
RuntimeResult no_such_container(const std::string& name) {
  return failure("the local runtime has no container " + name);
}

std::optional<fs::path> compose_file(const ComposeTarget& t) {
  std::error_code ec;
  if (t.file) {
    fs::path f = t.file->is_relative() && t.project_dir ? *t.project_dir / *t.file : *t.file;
    if (fs::is_regular_file(f, ec)) return fs::absolute(f, ec);
    return std::nullopt;
  }
  if (!t.project_dir) return std::nullopt;
  for (const char* n : {constants::WORKSPACE_COMPOSE_FILE, "docker-compose.yaml", "compose.yml", "compose.yaml"})
    if (fs::is_regular_file(*t.project_dir / n, ec)) return fs::absolute(*t.project_dir / n, ec);
  return std::nullopt;
}

// The compose file of a target and its services, or the failure that says why there are none.
std::optional<RuntimeResult> read_compose(const ComposeTarget& t, std::optional<fs::path>& file,
                                          std::vector<ServiceDef>& services) {
  file = compose_file(t);
  if (!file) return failure("no configuration file provided: not found");
  try {
    services = parse_compose(*file);
  } catch (const std::exception& e) {
    return failure(std::string("invalid compose file: ") + e.what());
  }
  return std::nullopt;
}

// A value as redis-server reads it from its configuration file: in double quotes, inside which
// it decodes \\, \", \n, \r, \t, \b, \a and \xHH. Every byte beyond printable ASCII is written
// as \xHH, so that no value can end its line or its quotes.
std::string redis_quoted(const std::string& value) {
  std::string out = "\"";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    }
  }
  return out + "\"";
}

// A redis service as redis-server's argument list; the password in an owner-only configuration
// file, never on its command line, where every local user could read it. `password` is set to
// it when the service asks for one.
std::optional<RuntimeResult> redis_command(const ServiceDef& s, LocalContainer& c, proc::ProcessSpec& ps,
                                           const std::map<std::string, std::string>& env,
                                           std::optional<std::string>& password) {
  auto port = host_port(s, 6379);
  if (!port) return failure("service " + s.service + ": no host port published for 6379");
  c.program = kRedisProgram;
  c.port = *port;
  c.data_dir = c.project_dir / kLocalRedisDir;
  c.pid_file = c.data_dir / kLocalRedisPidFile;
  c.log_file = c.data_dir / "redis.log";
  ps.argv = {kRedisProgram};
  auto words = detail::split_words(s.command);
  if (!words.empty() && words[0] == "redis-server") words.erase(words.begin());
  if (auto pw = std::find(words.begin(), words.end(), "--requirepass"); pw != words.end() && pw + 1 != words.end()) {
    password = expanded(*(pw + 1), env);
    words.erase(pw, pw + 2);
    platform::fs::ensure_dir(c.data_dir, 0700);
    const fs::path conf = c.data_dir / "redis.conf";
    platform::fs::write_file_atomic(conf, "requirepass " + redis_quoted(*password) + "\n", 0600);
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
  return std::nullopt;
}

// The environment of the graph server and its tools: this process's, with `secrets`, and without
// the Redis password, which the graph server never uses.
std::map<std::string, std::string> graph_environment(const std::map<std::string, std::string>& secrets) {
  auto env = detail::environment_with(secrets);
  env.erase(kRedisPasswordVariable);
  env.erase(kUserRedisPasswordVariable);
  return env;
}

// Why no client logs in to the Redis just started with its password, nullopt when one does: the
// server answering its port says nothing of the password it took from its configuration. A
// refusal is final; a connection that fails is tried again until the deadline.
std::optional<std::string> login_refusal(int port, const std::string& password,
                                         std::chrono::steady_clock::time_point deadline) {
  while (true) {
    try {
      platform::redis::Connection conn("127.0.0.1", port, 2s);
      const platform::redis::Reply auth = conn.command({"AUTH", password});
      if (auth.is_error()) return "it refuses its own password: " + auth.str;
      return std::nullopt;
    } catch (const platform::redis::RedisError& e) {
      if (std::chrono::steady_clock::now() >= deadline) return std::string(e.what());
    }
    std::this_thread::sleep_for(100ms);
  }
}

// A neo4j service as the graph server's argument list, its credentials from NEO4J_AUTH in its
// environment.
std::optional<RuntimeResult> graph_command(const ServiceDef& s, LocalContainer& c, proc::ProcessSpec& ps,
                                           std::map<std::string, std::string>& env) {
  auto port = host_port(s, 7687);
  if (!port) return failure("service " + s.service + ": no host port published for 7687");
  auto bin = find_graphd();
  if (!bin) return not_found_graphd();
  c.program = kGraphdProgram;
  c.port = *port;
  c.data_dir = c.project_dir / kLocalGraphDataDir;
  c.pid_file = c.project_dir / kLocalGraphPidFile;
  c.log_file = c.project_dir / "logs" / "graphd.log";
  ps.argv = {bin->string(), "serve", "--data", c.data_dir.string(), "--port", std::to_string(c.port)};
  // Its memory limits, by the names Neo4j reads them under; without them the server limits a
  // transaction, and itself as a whole, by its own defaults.
  for (const auto& [variable, option] : {std::pair{"NEO4J_db_memory_transaction_max", "--transaction-memory-max"},
                                         std::pair{"NEO4J_server_memory_heap_max__size", "--memory-max"}})
    if (auto it = s.environment.find(variable); it != s.environment.end()) {
      ps.argv.push_back(option);
      ps.argv.push_back(it->second);
    }
  if (auto it = s.environment.find("NEO4J_AUTH"); it != s.environment.end() && it->second != "none") {
    auto slash = it->second.find('/');
    if (slash != std::string::npos) {
      env["VELMORA_GRAPHD_USER"] = it->second.substr(0, slash);
      env["VELMORA_GRAPHD_PASSWORD"] = it->second.substr(slash + 1);
    }
  }
  return std::nullopt;
}

// The loopback address at which something already listens on `port`, as a refusal names it.
// Clients resolve "localhost" for either family, so a listener on ::1 alone takes the port too.
std::optional<std::string> taken_address(int port) {
  if (port_answers(port)) return "127.0.0.1:";
  if (loopback_port_taken(port)) return "[::1]:";
  return std::nullopt;
}

RuntimeResult start_service(const fs::path& file, const ServiceDef& s, std::chrono::steady_clock::time_point deadline) {
  LocalContainer c;
  c.name = s.container_name;
  c.image = s.image;
  c.service = s.service;
  c.compose_file = file;
  c.project_dir = file.parent_path();

  proc::ProcessSpec ps;
  const bool redis = s.image.rfind("redis:", 0) == 0;
  auto env = redis ? detail::environment_with({}) : graph_environment({});
  std::optional<RuntimeResult> refused;
  std::optional<std::string> password;
  if (redis)
    refused = redis_command(s, c, ps, env, password);
  else if (s.image.rfind("neo4j:", 0) == 0)
    refused = graph_command(s, c, ps, env);
  else
    refused = failure("image " + s.image + " of service " + s.service + " is not available in the local runtime");
  if (refused) return *refused;

  // Already up with the same port: nothing to do, as with an unchanged container. Up on
  // another port: replaced, as compose recreates a container whose ports changed.
  if (auto old = container_record(c.name); old && running(*old)) {
    if (old->port == c.port && old->program == c.program) {
      RuntimeResult r = success();
      r.err = "Container " + c.name + " Running\n";
      return r;
    }
    if (auto still = stop_container(*old)) return failure("cannot start " + c.name + ": " + *still);
  }
  if (auto taken = taken_address(c.port))
    return failure("cannot start " + c.name + ": port " + *taken + std::to_string(c.port) + " is already in use");

  platform::fs::ensure_dir(c.data_dir, 0700);
  platform::fs::ensure_dir(c.log_file.parent_path(), 0755);
  ps.env = std::move(env);
  ps.stdout_file = c.log_file;
  ps.merge_stderr = true;
  ps.cwd = c.data_dir;
  save_container_record(c);
  const ServerStart started = start_server(ps, c.pid_file, identity(c), deadline);
  if (!started.pid) {
    RuntimeResult r = failure("cannot start " + c.name + ": " + started.error +
                              (started.timed_out ? "" : "\n" + last_lines(c.log_file, 10)));
    r.timed_out = started.timed_out;
    return r;
  }
  if (password && !password->empty()) {  // an empty one asks for none
    if (auto refusal = login_refusal(c.port, *password, deadline)) {
      const auto still = stop_container(c);
      return failure("cannot start " + c.name + ": " + *refusal + (still ? "; " + *still : ""));
    }
  }
  RuntimeResult r = success();
  r.err = "Container " + c.name + " Started\n";
  return r;
}

// The graph server's container of a database, or the failure that says why there is none.
struct GraphContainer {
  std::optional<LocalContainer> container;
  std::optional<fs::path> graphd;
  RuntimeResult refusal;
};

GraphContainer graph_container(const std::string& name, const std::string& tool) {
  GraphContainer g;
  auto c = container_record(name);
  if (!c) {
    g.refusal = no_such_container(name);
  } else if (c->program != kGraphdProgram) {
    g.refusal = failure(tool + ": not available in the local runtime", 126);
  } else if (!(g.graphd = find_graphd())) {
    g.refusal = not_found_graphd();
  } else {
    g.container = std::move(c);
  }
  return g;
}

// velmora-graphd with these arguments after the program.
RuntimeResult run_graphd(const fs::path& graphd, std::vector<std::string> args, Timeout timeout,
                         const std::map<std::string, std::string>& secrets = {}, const std::string& input = "") {
  proc::ProcessSpec ps;
  ps.argv = {graphd.string()};
  ps.argv.insert(ps.argv.end(), args.begin(), args.end());
  ps.env = graph_environment(secrets);
  ps.stdin_data = input;
  ps.timeout = timeout;
  return from_process(proc::run(ps));
}

// The exporter's files in the local import directory: the script and anything beside it that
// begins with its name.
void remove_export_files(const fs::path& import_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(import_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(detail::kExportFileName, 0) == 0) fs::remove(it->path(), ec);
}

class LocalRuntime final : public ContainerRuntime {
 public:
  std::string name() const override { return "local"; }

  RuntimeResult ping(Timeout) override { return success(); }

  ContainerList list(const ContainerFilter& filter, Timeout) override {
    ContainerList listed;
    for (const auto& c : container_records()) {
      if (!filter.name.empty() && c.name != filter.name) continue;
      const auto pid = server_pid(c);
      if (!pid && !filter.all) continue;
      // The status line keeps the words `db status` and `ws list` have always shown.
      listed.containers.push_back({c.name, pid.has_value(),
                                   pid ? "Up (local process " + std::to_string(*pid) + ")" : "Exited (local process)"});
    }
    return listed;
  }

  // Local services share the loopback interface: there is no network to make.
  bool ensure_network(const std::string&, Timeout) override { return true; }

  RuntimeResult compose_up(const ComposeTarget& t, Timeout timeout) override {
    std::optional<fs::path> file;
    std::vector<ServiceDef> services;
    if (auto refused = read_compose(t, file, services)) return *refused;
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
    std::optional<fs::path> file;
    std::vector<ServiceDef> services;
    if (auto refused = read_compose(t, file, services)) return *refused;
    RuntimeResult r = success();
    for (const auto& s : services) {
      auto c = container_record(s.container_name);
      if (!c) continue;
      if (auto still = stop_container(*c, &r.err)) return failure(r.err + *still);
      remove_container_record(c->name);
      r.err += "Container " + c->name + " Removed\n";
    }
    return r;
  }

  RuntimeResult logs(const std::string& container, const LogsSpec& spec) override {
    auto c = container_record(container);
    if (!c) return no_such_container(container);
    proc::ProcessSpec ps;
    ps.argv = {"tail", "-n", spec.tail ? std::to_string(*spec.tail) : std::string("+1")};
    if (spec.follow) ps.argv.push_back("-f");
    ps.argv.push_back(c->log_file.string());
    ps.capture = spec.capture;
    ps.timeout = spec.timeout;
    ps.cancel = spec.cancel;
    return from_process(proc::run(ps));
  }

  // The graph server's shell, pointed at the database's port; the login in its environment, where
  // cypher-shell reads it too.
  RuntimeResult run_cypher(const DatabaseTarget& db, const CypherRun& run) override {
    GraphContainer g = graph_container(db.container, "cypher-shell");
    if (!g.container) return g.refusal;
    if (!running(*g.container)) return failure("the database in container " + db.container + " is not running");
    std::vector<std::string> args{"shell", "-a", "bolt://127.0.0.1:" + std::to_string(g.container->port), "--format",
                                  "plain"};
    if (!run.query.empty()) args.push_back(run.query);
    return run_graphd(*g.graphd, std::move(args), run.timeout, detail::shell_login_env(db.login), run.script);
  }

  CypherExportResult export_cypher(const DatabaseTarget& db, const CypherExport& request) override {
    using Step = CypherExportResult::Step;
    auto c = container_record(db.container);
    const fs::path import_dir = c ? c->data_dir / "import" : fs::path();
    if (c) remove_export_files(import_dir);
    RuntimeResult r = run_cypher(db, {detail::export_statement(request.optimized), "", request.timeout});
    if (!r.ok()) return {Step::kExport, r.err};
    const fs::path script = import_dir / detail::kExportFileName;
    fs::path part = request.output_file;
    part += ".part";
    std::error_code ec;
    if (!fs::is_regular_file(script, ec))
      return {Step::kCompress, std::string("gzip: ") + detail::kImportDir + "/" + detail::kExportFileName +
                                   ": No such file or directory\n"};
    try {
      platform::gzip::write_file(part, platform::fs::read_file(script));
    } catch (const std::exception& e) {
      fs::remove(part, ec);
      return {Step::kCompress, std::string("gzip: ") + e.what() + "\n"};
    }
    if (!detail::settle(part, request.output_file))
      return {Step::kCopy, "cannot write " + request.output_file.string()};
    remove_export_files(import_dir);
    return {};
  }

  // A store is dumped or loaded by the graph server that serves it: a stopped one has none.
  std::optional<std::string> not_running(const DatabaseTarget& db) {
    if (status(db, std::nullopt).running) return std::nullopt;
    return "Database not running. Start with: velmora start " + db.workspace;
  }

  std::optional<std::string> dump_store(const DatabaseTarget& db, const fs::path& target) override {
    if (auto stopped = not_running(db)) return stopped;
    GraphContainer g = graph_container(db.container, "neo4j-admin");
    if (!g.container) return detail::step_error("neo4j-admin database dump", g.refusal);
    return with_database_offline(db, [&]() -> std::optional<std::string> {
      return detail::write_beside(target, "neo4j-admin database dump", [&](const fs::path& part) {
        return run_graphd(*g.graphd, {"admin", "dump", "--data", g.container->data_dir.string(), "--to", part.string()},
                          std::nullopt);
      });
    });
  }

  std::optional<std::string> load_store(const DatabaseTarget& db, const StoreLoad& load) override {
    if (auto stopped = not_running(db)) return stopped;
    GraphContainer g = graph_container(db.container, "neo4j-admin");
    if (!g.container) return detail::step_error("Copying the dump in", g.refusal);
    std::vector<std::string> args{"admin",
                                  "load",
                                  "--data",
                                  g.container->data_dir.string(),
                                  "--from",
                                  load.source.string(),
                                  "--overwrite-destination"};
    if (load.allow_unverified) args.push_back("--allow-unverified");
    return with_database_offline(db, [&]() -> std::optional<std::string> {
      auto loaded = run_graphd(*g.graphd, args, std::nullopt);
      if (!loaded.ok()) return detail::step_error("neo4j-admin database load", loaded);
      return std::nullopt;
    });
  }

  RuntimeResult stop_database(const DatabaseTarget& db, Timeout) override {
    auto c = container_record(db.container);
    if (!c) return no_such_container(db.container);
    if (auto still = stop_container(*c)) return failure(*still);
    return success(db.container + "\n");
  }

  // The database's record and every other record of its project (the workspace directory).
  RuntimeResult remove_database(const DatabaseTarget& db, Timeout) override {
    auto c = container_record(db.container);
    RuntimeResult r = success();
    if (!c) return r;
    for (const auto& other : container_records()) {
      if (other.name != c->name && (c->project_dir.empty() || other.project_dir != c->project_dir)) continue;
      if (auto still = stop_container(other, &r.err)) return failure(r.err + *still);
      remove_container_record(other.name);
    }
    return r;
  }

  RuntimeResult start_database(const DatabaseTarget& db, Timeout timeout) override {
    auto c = container_record(db.container);
    if (!c) return no_such_container(db.container);
    if (auto still = stop_container(*c)) return failure("cannot restart " + db.container + ": " + *still);
    std::vector<ServiceDef> services;
    try {
      services = parse_compose(c->compose_file);
    } catch (const std::exception& e) {
      return failure(std::string("cannot restart ") + db.container + ": " + e.what());
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(kStartWait));
    for (const auto& s : services)
      if (s.container_name == db.container) {
        RuntimeResult r = start_service(c->compose_file, s, deadline);
        if (r.ok()) r.out = db.container + "\n";
        return r;
      }
    return failure("cannot restart " + db.container + ": it is no longer in " + c->compose_file.string());
  }
};

}  // namespace

std::unique_ptr<ContainerRuntime> detail::make_local_runtime() { return std::make_unique<LocalRuntime>(); }

}  // namespace velmora::utils
