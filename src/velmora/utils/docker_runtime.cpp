#include "velmora/utils/docker_runtime.h"

#include <system_error>

#include "platform/process.h"
#include "velmora/utils/runtime_internal.h"

namespace velmora::utils {

namespace fs = std::filesystem;
namespace proc = velmora::platform::process;
using detail::from_process;

namespace {

// The exporter's files in the image's import directory, and the scripts that remove and
// compress them there.
const std::string kExportScript = std::string(detail::kImportDir) + "/" + detail::kExportFileName;
const std::string kExportArchive = kExportScript + ".gz";
const std::string kCleanUpScript = "rm -f " + kExportScript + "*";
const std::string kCompressScript = "gzip -c " + kExportScript + " > " + kExportArchive;

// Where neo4j-admin dumps to and loads from inside the container: directories on the data
// volume, each holding "neo4j.dump" (Neo4j 5 names the file after the database).
const char* const kDumpDir = "/data/velmora-backup";
const char* const kLoadDir = "/data/velmora-restore";
const char* const kDumpFileName = "neo4j.dump";

// Runs a tool as its ExecSpec asks: fed its input, captured or not, within its time-out.
RuntimeResult run_as_exec(proc::ProcessSpec ps, const ExecSpec& spec) {
  ps.stdin_data = spec.stdin_data;
  ps.capture = spec.capture;
  ps.timeout = spec.timeout;
  return detail::from_process(proc::run(ps));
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

// cypher-shell as the system runs it: plain output, the login in its environment.
ExecSpec shell_spec(const DatabaseTarget& db, const CypherRun& run) {
  ExecSpec spec;
  spec.command = {"cypher-shell", "--format", "plain"};
  if (!run.query.empty()) spec.command.push_back(run.query);
  spec.secret_env = detail::shell_login_env(db.login);
  spec.stdin_data = run.script;
  spec.interactive = !run.script.empty();
  spec.timeout = run.timeout;
  return spec;
}

ExecSpec admin(std::vector<std::string> args) {
  ExecSpec spec;
  spec.command = {"neo4j-admin", "database"};
  spec.command.insert(spec.command.end(), args.begin(), args.end());
  return spec;
}

RuntimeResult run(std::vector<std::string> argv, Timeout timeout, std::optional<fs::path> cwd = std::nullopt,
                  bool capture = true) {
  proc::ProcessSpec ps;
  ps.argv = std::move(argv);
  ps.timeout = timeout;
  ps.cwd = std::move(cwd);
  ps.capture = capture;
  return from_process(proc::run(ps));
}

RuntimeResult compose(const ComposeTarget& t, std::vector<std::string> verb, Timeout timeout) {
  std::vector<std::string> argv{"docker-compose"};
  if (t.file) {
    argv.push_back("-f");
    argv.push_back(t.file->string());
  }
  argv.insert(argv.end(), verb.begin(), verb.end());
  return run(std::move(argv), timeout, t.project_dir);
}

}  // namespace

RuntimeResult DockerRuntime::ping(Timeout timeout) { return run({"docker", "ps"}, timeout); }

ContainerList DockerRuntime::list(const ContainerFilter& filter, Timeout timeout) {
  std::vector<std::string> argv{"docker", "ps"};
  if (filter.all) argv.push_back("-a");
  if (!filter.name.empty()) argv.insert(argv.end(), {"--filter", "name=" + filter.name});
  argv.insert(argv.end(), {"--format", "{{.Names}}\t{{.Status}}"});
  const RuntimeResult r = run(std::move(argv), timeout);
  ContainerList listed;
  listed.program_missing = r.not_found;
  listed.timed_out = r.timed_out;
  if (!r.ok()) {
    if (!r.not_found && !r.timed_out) listed.error = detail::step_error("Listing containers", r);
    return listed;
  }
  for (const auto& line : r.lines()) {
    const auto tab = line.find('\t');
    Container c{line.substr(0, tab), false, tab == std::string::npos ? "" : line.substr(tab + 1)};
    // Docker's name filter matches any part of a name: only the exact name is the one asked for.
    if (!filter.name.empty() && c.name != filter.name) continue;
    // `docker ps` without -a lists running containers only.
    c.running = !filter.all || c.status.rfind("Up", 0) == 0;
    listed.containers.push_back(std::move(c));
  }
  return listed;
}

bool DockerRuntime::ensure_network(const std::string& network, Timeout timeout) {
  const auto listed = [&] {
    const RuntimeResult r =
        run({"docker", "network", "ls", "--filter", "name=" + network, "--format", "{{.Name}}"}, timeout);
    if (!r.ok()) return false;
    for (const auto& name : r.lines())
      if (name == network) return true;
    return false;
  };
  if (listed()) return true;
  const RuntimeResult made = run({"docker", "network", "create", network}, timeout);
  if (made.timed_out || made.not_found) return false;
  return made.exit_code == 0 || listed();
}

RuntimeResult DockerRuntime::compose_up(const ComposeTarget& t, Timeout timeout) {
  return compose(t, {"up", "-d"}, timeout);
}

RuntimeResult DockerRuntime::compose_down(const ComposeTarget& t, Timeout timeout) {
  return compose(t, {"down"}, timeout);
}

RuntimeResult DockerRuntime::logs(const std::string& container, const LogsSpec& spec) {
  std::vector<std::string> argv{"docker", "logs", container};
  if (spec.tail) {
    argv.push_back("--tail");
    argv.push_back(std::to_string(*spec.tail));
  }
  if (spec.follow) argv.push_back("--follow");
  proc::ProcessSpec ps;
  ps.argv = std::move(argv);
  ps.timeout = spec.timeout;
  ps.capture = spec.capture;
  ps.cancel = spec.cancel;
  return from_process(proc::run(ps));
}

RuntimeResult DockerRuntime::exec(const std::string& container, const ExecSpec& raw) {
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
  if (!spec.secret_env.empty()) ps.env = detail::environment_with(spec.secret_env);
  return run_as_exec(std::move(ps), spec);
}

RuntimeResult DockerRuntime::run_offline(const std::string& container, const ExecSpec& spec) {
  proc::ProcessSpec inspect;
  inspect.argv = {"docker", "inspect", "--format", "{{.Config.Image}}", container};
  inspect.timeout = spec.timeout;
  RuntimeResult image = from_process(proc::run(inspect));
  if (!image.ok()) return image;
  proc::ProcessSpec ps;
  ps.argv = {"docker", "run", "--rm", "--volumes-from", container, detail::trimmed(image.out)};
  ps.argv.insert(ps.argv.end(), spec.command.begin(), spec.command.end());
  ps.capture = spec.capture;
  ps.timeout = spec.timeout;
  return from_process(proc::run(ps));
}

RuntimeResult DockerRuntime::stop(const std::string& c, Timeout timeout) { return run({"docker", "stop", c}, timeout); }

RuntimeResult DockerRuntime::restart(const std::string& c, Timeout timeout) {
  return run({"docker", "restart", c}, timeout);
}

RuntimeResult DockerRuntime::remove_database(const DatabaseTarget& db, Timeout timeout) {
  auto could_not_run = [](const RuntimeResult& r) { return r.not_found || r.timed_out; };
  RuntimeResult r = stop(db.container, timeout);
  if (could_not_run(r)) return r;
  r = run({"docker", "rm", db.container}, std::nullopt);
  if (could_not_run(r)) return r;
  return run({"docker", "volume", "rm", database_volume_name(db.workspace)}, std::nullopt);
}

RuntimeResult DockerRuntime::copy_to(const std::string& c, const fs::path& host, const std::string& cpath,
                                     bool capture) {
  return run({"docker", "cp", host.string(), c + ":" + cpath}, std::nullopt, std::nullopt, capture);
}

RuntimeResult DockerRuntime::copy_from(const std::string& c, const std::string& cpath, const fs::path& host,
                                       bool capture) {
  return run({"docker", "cp", c + ":" + cpath, host.string()}, std::nullopt, std::nullopt, capture);
}

RuntimeResult DockerRuntime::run_cypher(const DatabaseTarget& db, const CypherRun& run) {
  return exec(db.container, shell_spec(db, run));
}

CypherExportResult DockerRuntime::export_cypher(const DatabaseTarget& db, const CypherExport& request) {
  using Step = CypherExportResult::Step;
  const ExecSpec clean_up{{"bash", "-c", kCleanUpScript}};
  exec(db.container, clean_up);
  RuntimeResult r = run_cypher(db, {detail::export_statement(request.optimized), "", request.timeout});
  if (!r.ok()) return {Step::kExport, r.err};
  r = exec(db.container, ExecSpec{{"bash", "-c", kCompressScript}});
  if (!r.ok()) return {Step::kCompress, r.err};
  // Copied beside the target first: an interrupted copy never stands under the dump's name.
  fs::path part = request.output_file;
  part += ".part";
  r = copy_from(db.container, kExportArchive, part, true);
  std::error_code ec;
  if (!r.ok() || !fs::is_regular_file(part, ec)) {
    fs::remove(part, ec);
    return {Step::kCopy, r.err};
  }
  fs::rename(part, request.output_file, ec);
  if (ec) {
    fs::remove(part, ec);
    return {Step::kCopy, ec.message()};
  }
  exec(db.container, clean_up);
  return {};
}

std::optional<std::string> DockerRuntime::dump_store(const DatabaseTarget& db, const fs::path& target) {
  if (!status(db, std::nullopt).running) return "Database not running. Start with: velmora start " + db.workspace;
  return with_database_offline(db, [&]() -> std::optional<std::string> {
    auto dumped = run_offline(db.container, admin({"dump", std::string("--to-path=") + kDumpDir, "neo4j"}));
    if (!dumped.ok()) return detail::step_error("neo4j-admin database dump", dumped);
    return detail::write_beside(target, "Copying the dump out", [&](const fs::path& part) {
      return copy_from(db.container, std::string(kDumpDir) + "/" + kDumpFileName, part, true);
    });
  });
}

std::optional<std::string> DockerRuntime::load_store(const DatabaseTarget& db, const StoreLoad& load) {
  if (load.allow_unverified)
    return "--allow-unverified is not available with the Docker runtime: the image's neo4j-admin has no unverified "
           "load (the local runtime's graph server has)";
  auto copied = copy_to(db.container, load.source, std::string(kLoadDir) + "/" + kDumpFileName, true);
  if (!copied.ok()) return detail::step_error("Copying the dump in", copied);
  return with_database_offline(db, [&]() -> std::optional<std::string> {
    auto loaded = run_offline(
        db.container, admin({"load", std::string("--from-path=") + kLoadDir, "--overwrite-destination=true", "neo4j"}));
    if (!loaded.ok()) return detail::step_error("neo4j-admin database load", loaded);
    return std::nullopt;
  });
}

}  // namespace velmora::utils
