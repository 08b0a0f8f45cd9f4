/*
 * Creates a workspace: a directory with its configuration, database settings, main agent folder
 * and subfolders, which then becomes the current workspace. init validates the name and place,
 * creates the directory and calls write_workspace, which settles the database first, then writes
 * the files and updates the global configuration last. A local database gets a compose file whose
 * host ports avoid those recorded by other workspaces. The graph password is chosen once per
 * process, so the compose file and the workspace configuration hold the same one. If any step
 * throws, the directory's contents are removed and the error passes on to the caller.
 */
#include "velmora/commands/init.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>

#include "platform/cli.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/yaml.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/core/workspace.h"
#include "velmora/utils/container_runtime.h"
#include "velmora/utils/docker.h"
#include "velmora/utils/setup.h"

namespace velmora::commands::init {

namespace cli = platform::cli;
namespace fs = std::filesystem;

namespace {

// The .env entry keeps the token file that write_workspace creates for a managed database out of
// Git.
const char* const GITIGNORE =
    "# Velmora workspace\n*.dump\n*.log\n__pycache__/\n*.pyc\n.env\nvenv/\ndata/\ndatabases/\n*.tar.gz\n*.zip\n"
    "tmp/\ntemp/";

// A new workspace's graph password: the user's own neo4j.password when they set one, else
// sixteen random bytes, one per process, so that the compose file and velmora.yaml written for
// the workspace agree. The built-in default is published: it would let every local process into
// every workspace's graph, so it is never written.
std::string graph_password(const config::Config& global) {
  // A function-local static is initialised once, from the `global` of the first call; later calls
  // return the same text whatever they pass. Drawing a new value on each call would put one
  // password in the compose file and another in velmora.yaml, and logins would fail.
  static const std::string password = [&] {
    Json own = global.get("neo4j.password");
    // A password equal to the built-in default counts as not set, so a random one replaces it even
    // if the user's configuration spells the default out.
    if (own.is_string() && !own.get<std::string>().empty() && own.get<std::string>() != config::kDefaultGraphPassword)
      return own.get<std::string>();
    return platform::digest::random_hex(16);
  }();
  return password;
}

// Host ports that other workspaces' configurations already claim.
std::set<int> ports_in_use(const fs::path& except) {
  // Bolt and HTTP ports share one set because their ranges overlap: offset 213 gives HTTP port
  // 7687, which is also the Bolt port of offset 0.
  std::set<int> used;
  std::error_code ec;
  if (!fs::is_directory(constants::WORKSPACES_DIR(), ec)) return used;
  for (const auto& entry : fs::directory_iterator(constants::WORKSPACES_DIR(), ec)) {
    // The workspace being written is left out, so that its own recorded ports do not count as
    // taken by another.
    if (!entry.is_directory(ec) || fs::equivalent(entry.path(), except, ec)) continue;
    auto file = core::workspace_config_file(entry.path());
    if (!fs::is_regular_file(file, ec)) continue;
    // A configuration that cannot be read or parsed claims no ports; one broken workspace does not
    // stop a new one from being created.
    try {
      Json cfg = platform::yaml::load_file(file);
      // The conditional yields a temporary, whose life the const reference extends to the end of
      // this iteration. A file without a "database" entry gives null here and is skipped.
      const Json& db = cfg.is_object() && cfg.contains("database") ? cfg["database"] : Json();
      if (!db.is_object()) continue;
      for (const char* key : {"bolt_port", "http_port"})
        if (db.contains(key) && db[key].is_number_integer()) used.insert(db[key].get<int>());
    } catch (const std::exception&) {
    }
  }
  return used;
}

// Creates one level only, so the parent must exist. A directory that is already there is accepted,
// because create_directory does not report that as an error.
void make_dir(const fs::path& p) {
  std::error_code ec;
  fs::create_directory(p, ec);
  if (ec) throw fs::filesystem_error("cannot create directory", p, ec);
}

// False for a path that does not exist or is not a directory; init refuses a directory only when
// this returns true.
bool is_nonempty_dir(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return false;
  return fs::directory_iterator(p, ec) != fs::directory_iterator();
}

// Repeats the question until the answer equals one of `choices` exactly, letter case included. The
// only other way out is an exception, such as the Abort that configure_database catches around its
// call.
std::string ask_choice(cli::Console& console, const std::string& text, const std::vector<std::string>& choices,
                       const std::string& dflt) {
  // With the text "Credential storage method" this becomes "Credential storage method
  // (environment, prompt)". The error message below reuses the bracketed part by skipping the text
  // and the one space after it.
  std::string shown = text + " (";
  for (size_t i = 0; i < choices.size(); ++i) shown += (i ? ", " : "") + choices[i];
  shown += ")";
  for (;;) {
    std::string answer = console.prompt(shown, dflt);
    for (const auto& c : choices)
      if (answer == c) return answer;
    // The question is asked again: the command goes on.
    console.echo(
        "Error: '" + answer + "' is not one of " + shown.substr(text.size() + 1) + ".",  // error-text: asks again
        true);
  }
}

}  // namespace

// Maps a directory name to 0 to 999, the same on each run and machine, which std::hash does not
// promise. MD5 serves here as a plain hash, not for secrecy. A digest starting with "ffff" gives
// 65535 % 1000 = 535, hence Bolt port 8222 and HTTP port 8009.
int port_offset(const std::string& dir_name) {
  std::string digest = platform::digest::md5_hex(dir_name);
  return static_cast<int>(std::stoul(digest.substr(0, 4), nullptr, 16) % 1000);
}

// Writes the Neo4j compose file and returns the host ports as Bolt, then HTTP. The directory's own
// name, not the name the user typed, determines the port offset and the container and volume
// names.
std::pair<int, int> create_docker_compose(cli::Console& console, const config::Config& global,
                                          const fs::path& workspace, bool expose_ports) {
  std::string dir = fs::absolute(workspace).lexically_normal().filename().string();
  // A path that ends in a slash has an empty filename after normalisation, so the name is taken
  // one level up: "/w/demo/" gives "demo".
  if (dir.empty()) dir = fs::absolute(workspace).lexically_normal().parent_path().filename().string();
  // Neo4j's standard ports, used as they are when `expose_ports` is false; no search for free
  // ports takes place then.
  int bolt_port = 7687, http_port = 7474;
  if (expose_ports) {
    // Two names can give one offset; two workspaces on one port would write into one graph, so
    // the next offset that no other workspace claims is taken.
    int offset = port_offset(dir);
    auto used = ports_in_use(workspace);
    // Remains the hashed offset if the search finds no free pair among all 1000.
    int chosen = offset;
    // Starts at the hashed offset and wraps round: from 998 it tries 998, 999, 0, 1 and so on.
    // Both ports of a candidate must be free. Only ports recorded by other workspaces count, not
    // whether something is listening on them now.
    for (int step = 0; step < 1000; ++step) {
      int candidate = (offset + step) % 1000;
      if (!used.count(7687 + candidate) && !used.count(7474 + candidate)) {
        chosen = candidate;
        break;
      }
    }
    if (chosen != offset)
      console.echo("Note: ports " + std::to_string(7687 + offset) + "/" + std::to_string(7474 + offset) +
                   " belong to another workspace; using " + std::to_string(7687 + chosen) + "/" +
                   std::to_string(7474 + chosen));
    bolt_port = 7687 + chosen;
    http_port = 7474 + chosen;
  }
  std::string pw = graph_password(global);
  // Used for the service's network, the entry under "networks" and its real name, which have to
  // match. Since the entry is marked external, Compose expects the network to exist already and
  // does not create it.
  const std::string network = utils::DOCKER_NETWORK;
  std::string text =
      "version: '3.8'\n"
      "\n"
      "services:\n"
      "  neo4j:\n"
      "    image: neo4j:5\n"
      "    container_name: " +
      core::database_container_name(dir) +
      "\n"
      "    ports:\n"
      // Published on the loopback interface only: the database is for this machine's user.
      "      - \"127.0.0.1:" +
      std::to_string(http_port) +
      ":7474\"  # HTTP/Browser port\n"
      "      - \"127.0.0.1:" +
      std::to_string(bolt_port) +
      ":7687\"  # Bolt port\n"
      "    environment:\n"
      // The user's own password may hold characters YAML gives a meaning to.
      "      " +
      platform::yaml::dump(Json::array({"NEO4J_AUTH=neo4j/" + pw})) +
      "      - NEO4J_dbms_connector_bolt_enabled=true\n"
      "      - NEO4J_dbms_connector_http_enabled=true\n"
      "      - NEO4J_dbms_default__listen__address=0.0.0.0\n"
      // commit, dump and merge call apoc.export.cypher.all and apoc.merge.relationship.
      "      - NEO4J_PLUGINS=[\"apoc\"]\n"
      "      - NEO4J_apoc_export_file_enabled=true\n"
      "    volumes:\n"
      "      - neo4j-data:/data\n"
      "      - neo4j-logs:/logs\n"
      "    networks:\n"
      "      - " +
      network +
      "\n"
      "\n"
      "networks:\n"
      "  " +
      network +
      ":\n"
      "    external: true\n"
      "    name: " +
      network +
      "\n"
      "\n"
      "volumes:\n"
      "  neo4j-data:\n"
      "    name: " +
      utils::database_volume_name(dir) +
      "\n"
      "  neo4j-logs:\n"
      "    name: " +
      utils::database_logs_volume_name(dir) + "\n";
  // It holds the database password.
  platform::fs::write_file_atomic(core::workspace_compose_file(workspace), text, 0600);
  // The caller records these in the workspace configuration, so the addresses that commands
  // connect to are the ones published here.
  return {bolt_port, http_port};
}

// Returns the "database" section for velmora.yaml. Only the local type with a workspace path
// writes a file, and only the external type asks questions. A type other than the three handled
// here yields a null value.
Json configure_database(cli::Console& console, const config::Config& global, const std::string& db_type,
                        const std::optional<std::string>& db_uri, const std::string& workspace_name,
                        const std::optional<fs::path>& workspace) {
  if (db_type == "local") {
    int bolt_port = 7687, http_port = 7474;
    // Without a workspace path no compose file is written and the standard ports are recorded.
    if (workspace) std::tie(bolt_port, http_port) = create_docker_compose(console, global, *workspace);
    Json db = Json::object();
    db["type"] = "local";
    db["container"] = core::database_container_name(workspace_name);
    db["bolt_port"] = bolt_port;
    db["http_port"] = http_port;
    // Used only to build the two URIs, so their form comes from the same type that describes a
    // workspace's database elsewhere.
    core::WorkspaceDatabase addresses;
    addresses.bolt_port = bolt_port;
    addresses.http_port = http_port;
    db["bolt_uri"] = addresses.bolt_uri();
    db["http_uri"] = addresses.http_uri();
    // Has to be the password that create_docker_compose put into NEO4J_AUTH; both come from
    // graph_password.
    db["auth"] = Json{{"method", "docker"}, {"username", "neo4j"}, {"password", graph_password(global)}};
    return db;
  }
  if (db_type == "managed") {
    // Nothing is contacted here. The section records the endpoint and a status saying that no
    // database has been provisioned yet.
    Json db = Json::object();
    db["type"] = "managed";
    db["workspace_id"] = workspace_name;
    db["status"] = "not_provisioned";
    db["api_endpoint"] = config::api_url(global) + "/v1";
    return db;
  }
  if (db_type == "external") {
    // Checked before the first question, so that nobody answers prompts for a command that is
    // bound to fail. An empty URI counts as missing.
    if (!db_uri || db_uri->empty()) throw cli::CommandError("External database requires --db-uri");
    std::string username;
    try {
      while (username.empty()) username = console.prompt("Database username");
      std::string method = ask_choice(console, "Credential storage method", {"environment", "prompt"}, "environment");
      // The password itself is neither asked for nor stored. The section holds the method and the
      // user name, and for "environment" also the name of the variable to read.
      Json auth = Json::object();
      auth["method"] = method;
      auth["username"] = username;
      if (method == "environment") {
        console.echo("Set NEO4J_PASSWORD environment variable before running commands");
        auth["password_env"] = "NEO4J_PASSWORD";
      }
      Json db = Json::object();
      db["type"] = "external";
      db["uri"] = *db_uri;
      db["auth"] = auth;
      return db;
    } catch (const cli::Abort&) {
      // Nobody answered (no terminal, an input that ended, Ctrl-C): say which answers creation
      // needs and how to give them.
      throw cli::CommandError(
          "An external database needs two answers, its user and where its password is kept, and they were not "
          "given. Answer them in a terminal, or on standard input: printf '<user>\\nenvironment\\n' | velmora init " +
          workspace_name + " --db-type external --db-uri <uri>");
    }
  }
  // Reached for an unrecognised type; nullptr becomes a JSON null, not an empty object.
  return nullptr;
}

// Returns the "main_agent" section and creates the agent's directory, which stays empty here. An
// empty `from_agent` is treated like an absent one and recorded as "scratch".
Json create_main_agent(const fs::path& workspace, const std::string& agent_name, const std::string& agent_type,
                       const std::optional<std::string>& from_agent) {
  Json record = Json::object();
  record["name"] = agent_name;
  record["type"] = agent_type;
  record["version"] = "0.1.0";
  record["created_from"] = from_agent && !from_agent->empty() ? *from_agent : "scratch";
  make_dir(core::agent_directory(workspace));
  return record;
}

// Stands in the .env file of a managed workspace until the user puts a real token there. The
// readable prefix marks it as something to replace.
std::string generate_placeholder_token() { return "YOUR_API_TOKEN_HERE_" + platform::digest::random_hex(8); }

// Makes `workspace` the current one. In an existing configuration only that key changes, so the
// user's registry and identity are kept; `registry` is written only when the file is being
// created, along with a blank user entry.
void update_global_config(const fs::path& workspace, const std::string& registry) {
  auto path = constants::CONFIG_FILE();
  Json data;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    data = config::read_config_mapping(path);
  } else {
    data = Json::object();
    data["user"] = Json{{"name", ""}, {"email", ""}};
    data["registry"] = registry;
  }
  data["current_workspace"] = workspace.string();
  config::write_config_mapping(path, data);
}

// The interface names for an agent type; a type not listed gives an empty list, not an error.
std::vector<std::string> get_interfaces_for_type(const std::string& agent_type) {
  if (agent_type == "researcher") return {"IQueryable", "IResearchable", "IMergeable"};
  if (agent_type == "knowledge_base") return {"IQueryable"};
  if (agent_type == "analyzer") return {"IQueryable", "IResearchable"};
  return {};
}

// Writes a Python skeleton as agent.py in `agent_dir`. Methods whose body is "pass" return None
// until someone fills them in. Types other than "researcher" and "knowledge_base", "analyzer"
// among them, get the general template, which describes itself as "custom".
void create_agent_boilerplate(const fs::path& agent_dir, const std::string& agent_type) {
  std::string text;
  if (agent_type == "researcher") {
    text =
        "class Agent:\n"
        "    \"\"\"Main agent for this workspace\"\"\"\n\n"
        "    def __init__(self):\n"
        "        self.name = \"workspace_agent\"\n"
        "        self.type = \"researcher\"\n\n"
        "    def query(self, cypher: str) -> list[dict]:\n        pass\n\n"
        "    def research(self, question: str) -> dict:\n        pass\n\n"
        "    def findings(self) -> list[dict]:\n        pass\n\n"
        "    def validate(self, finding: dict) -> float:\n        return 0.8\n\n"
        "    def merge(self, other_knowledge):\n        pass\n\n"
        "    def absorb(self, findings):\n        pass\n";
  } else if (agent_type == "knowledge_base") {
    text =
        "class Agent:\n"
        "    \"\"\"Knowledge base agent\"\"\"\n\n"
        "    def __init__(self):\n"
        "        self.name = \"workspace_agent\"\n"
        "        self.type = \"knowledge_base\"\n\n"
        "    def query(self, cypher: str) -> list[dict]:\n        pass\n\n"
        "    def schema(self) -> dict:\n"
        "        return {\"nodes\": [\"Study\", \"Finding\", \"Entity\"], \"relationships\": [\"SUPPORTS\", "
        "\"CONTRADICTS\"]}\n";
  } else {
    text =
        "class Agent:\n"
        "    \"\"\"Custom agent implementation\"\"\"\n\n"
        "    def __init__(self):\n"
        "        self.name = \"workspace_agent\"\n"
        "        self.type = \"custom\"\n\n"
        "    def info(self) -> dict:\n"
        "        return {\"name\": self.name, \"type\": self.type, \"capabilities\": []}\n";
  }
  platform::fs::write_file_atomic(agent_dir / "agent.py", text, 0644);
}

namespace {

// Everything a failed init wrote in its directory is removed: the directory was empty or absent
// when init began, so all it holds is init's own, and a half-made workspace would look usable.
void clear_directory(const fs::path& dir) {
  std::error_code ec;
  // The paths are collected before anything is deleted, because it is unspecified whether a
  // directory iterator notices entries removed while it runs. Errors go into `ec`, so a file that
  // cannot be deleted does not replace the exception that init is about to rethrow. The directory
  // itself is kept; init decides what happens to it.
  std::vector<fs::path> written;
  for (const auto& entry : fs::directory_iterator(dir, ec)) written.push_back(entry.path());
  for (const auto& path : written) fs::remove_all(path, ec);
}

// The workspace's files: its database settings (which may ask questions), its agent, velmora.yaml,
// its folders and the global configuration's record of it.
void write_workspace(const core::CommandContext& ctx, const fs::path& dir, const std::string& name,
                     const std::string& db_type, const std::optional<std::string>& db_uri,
                     const std::string& agent_type, const std::optional<std::string>& from_agent) {
  cli::Console& console = ctx.console();
  // Taken before the global configuration is written below, which makes ctx.global() stale.
  const config::Config& global = ctx.global();
  // Held as a string of its own, since it is needed for the settings below and again when the
  // global configuration is updated.
  const std::string registry = config::registry_url(global);
  // Comes first because it can ask questions and fail on missing answers, before the agent folder
  // and the configuration exist.
  Json database = configure_database(console, global, db_type, db_uri, name, dir);
  Json main_agent = create_main_agent(dir, "workspace/" + name, agent_type, from_agent);

  // The content of velmora.yaml. Both the database section and the main agent record must be
  // complete by now, as they are copied in here.
  Json cfg = Json::object();
  cfg["version"] = "1.0";
  cfg["name"] = name;
  cfg["workspace"] = dir.string();
  cfg["main_agent"] = main_agent;
  cfg["tool_agents"] = Json::array();
  cfg["database"] = database;
  cfg["settings"] = Json{{"registry", registry}};
  // Where this workspace's database lives (a Docker volume or a local directory): every later
  // command uses the recorded runtime, so the data is never looked for in the wrong place.
  if (db_type == "local") cfg["runtime"] = ctx.runtime().name();
  // It holds the database password.
  core::write_workspace_config(dir, cfg);

  // make_dir throws on failure, which sends init into its cleanup instead of leaving a workspace
  // with folders missing.
  for (const char* sub : {"subagents", "research", "artifacts"}) make_dir(dir / sub);

  // Only a managed database needs an API token, so other types get no environment file. Mode 0600
  // keeps the token the user will enter there readable by the owner alone.
  if (db_type == "managed") {
    platform::fs::write_file_atomic(core::workspace_env_file(dir),
                                    "# Velmora Environment Variables\nVELMORA_API_TOKEN=" +
                                        generate_placeholder_token() + "\nVELMORA_WORKSPACE_ID=" + name + "\n",
                                    0600);
    console.echo("  Note: Update .env with your API token");
  }
  platform::fs::write_file_atomic(dir / ".gitignore", GITIGNORE, 0644);
  // Done after all the workspace's files are written: if an earlier step fails, the global
  // configuration still names the previous workspace and not one that has been removed.
  update_global_config(dir, registry);
  // Tells the context that the file behind ctx.global() has changed. The reference `global` must
  // not be used from here on.
  ctx.global_written();
}

// The commands find a workspace by its directory's name under WORKSPACES_DIR (the current one
// too): a directory elsewhere would be announced and made current, then found by none of them.
// Refused before anything is created.
void require_findable(const fs::path& dir) {
  std::error_code ec;
  // weakly_canonical resolves symbolic links and "..", and accepts a last part that does not exist
  // yet, as for a workspace about to be made. Two spellings of one directory therefore compare
  // equal.
  const fs::path home = fs::weakly_canonical(constants::WORKSPACES_DIR(), ec);
  const fs::path parent = fs::weakly_canonical(dir.parent_path(), ec);
  // Only a direct child of the workspaces directory passes: with a home of /h/ws, /h/ws/demo is
  // accepted, while /h/ws/a/demo and /tmp/demo are refused.
  if (!ec && parent == home && core::valid_workspace_name(dir.filename().string())) return;
  throw cli::CommandError("--here would make the workspace in " + dir.string() +
                          ", where no command finds it: workspaces live in " + home.string() +
                          ". Run init without --here (or with --here from " + home.string() + ")");
}

}  // namespace

// The refusals for a bad name, an unfindable place or an occupied directory all come before the
// workspace directory is created, so they leave nothing to undo. From the try block on, a failure
// is rolled back.
void init(const core::CommandContext& ctx, const std::string& name, bool here, const std::string& db_type,
          const std::optional<std::string>& db_uri, const std::string& agent_type,
          const std::optional<std::string>& from_agent) {
  cli::Console& console = ctx.console();
  utils::ensure_directories();
  // "." means the current directory only together with `here`; otherwise it goes through the same
  // name check as any other name.
  bool current_dir = here && name == ".";
  if (!current_dir && !core::valid_workspace_name(name))
    throw cli::CommandError(core::invalid_workspace_name_message(name));
  fs::path dir = current_dir ? fs::current_path()
                 : here      ? fs::current_path() / name
                             : constants::WORKSPACES_DIR() / name;
  if (here) require_findable(dir);
  // The cleanup below depends on this check: it deletes all the directory contains, which is
  // acceptable only because the directory held nothing beforehand.
  if (is_nonempty_dir(dir)) throw DirectoryTaken(dir);
  std::error_code ec;
  // Must be determined before create_directories, after which the directory exists in either case.
  const bool made_here = !fs::exists(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) throw fs::filesystem_error("cannot create directory", dir, ec);

  try {
    write_workspace(ctx, dir, name, db_type, db_uri, agent_type, from_agent);
  } catch (...) {
    // A directory init made goes with its contents; one that was there (empty) stays as it was.
    clear_directory(dir);
    // Removes only the directory itself, now emptied; parent directories that create_directories
    // had to make stay. An error here is ignored, so the original exception is the one rethrown.
    if (made_here) fs::remove(dir, ec);
    throw;
  }

  console.echo("✓ Workspace '" + name + "' created");
  console.echo("");
  console.echo(cli::style("Next:", cli::Color::yellow) + " velmora ws env " + name);
  console.echo("");
  console.echo("Add one of these LLM API key:");
  const std::pair<const char*, const char*> keys[] = {
      {"GROQ_API_KEY", "https://console.groq.com/keys"},
      {"MISTRAL_API_KEY", "https://console.mistral.ai/api-keys"},
      {"OPENAI_API_KEY", "https://platform.openai.com/api-keys"},
      {"ANTHROPIC_API_KEY", "https://console.anthropic.com/settings/keys"},
  };
  for (const auto& [var, url] : keys) {
    std::string padded = var;
    // Pads the names to a common column: GROQ_API_KEY has 12 characters and gets 10 spaces. resize
    // would also cut, so a name added to the table must be shorter than 22 characters to keep a
    // gap before its address.
    padded.resize(22, ' ');
    console.echo("  " + padded + url);
  }
  console.echo("Or, to try it without a key, the mock backend: LLM_PROVIDER=mock in the workspace's .env");
  console.echo("");
  console.echo("Then install an agent: the bundled research agent of this repository,");
  console.echo("  velmora agent install ./agents/research --ws " + name);
  console.echo("or one from the registry: velmora agent install <account/agent> --ws " + name);
}

}  // namespace velmora::commands::init
