/*
 * Edits one workspace's settings: single keys of velmora.yaml, its service port together with the
 * cluster files that repeat it, and its .env file, which is opened in an editor. The two commands
 * that change velmora.yaml read the whole document, change it in memory and write it back last, so
 * a refusal before that write leaves the file as it was. A port is first compared with the members
 * of the cluster files, which serve as the shared record of ports in use. Refusals are thrown as
 * CommandError with status 0, and other standard exceptions are turned into the same form.
 */
#include "velmora/commands/workspace_settings.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/yaml.h"
#include "velmora/config.h"
#include "velmora/core/clusters.h"
#include "velmora/core/command_context.h"
#include "velmora/core/workspace.h"
#include "velmora/utils/setup.h"

namespace velmora::commands::workspace {

namespace cli = platform::cli;
namespace fs = std::filesystem;

namespace {

// Decides how config() turns the typed text into a JSON value. A key outside the table has no type
// and is stored as text once the user agrees.
enum class KeyType { integer, text, boolean };

struct KnownKey {
  const char* key;
  KeyType type;
};

// Dotted keys are matched whole, so "database.timeout" is known while "database" alone is not. The
// entry for "port" must stay an integer, since config() reads the converted value back as a number
// for the conflict check.
constexpr KnownKey KNOWN_KEYS[] = {
    {"port", KeyType::integer},
    {"author", KeyType::text},
    {"version", KeyType::text},
    {"database.timeout", KeyType::integer},
    {"database.max_connections", KeyType::integer},
    {"agent.timeout", KeyType::integer},
    {"debug", KeyType::boolean},
};

// The match is exact and case-sensitive. The pointer leads into the constant table, so it stays
// valid for the whole run; null means the key is unknown.
const KnownKey* known_key(const std::string& key) {
  for (const auto& k : KNOWN_KEYS)
    if (key == k.key) return &k;
  return nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Base-10 integer with an optional sign and blanks around it; nothing else.
std::optional<long long> parse_int(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && is_blank(text[b])) ++b;
  while (e > b && is_blank(text[e - 1])) --e;
  std::string s = text.substr(b, e - b);
  // Index of the first digit: for " -42 " the trimmed text is "-42" and i is 1; for "42" it is 0.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Catches empty or blank input as well as a sign with no digits after it.
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
  // otherwise reject a good number.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Text is returned without the quotes that dump() would put around it; numbers and other values
// keep their JSON form.
std::string shown(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// The cluster files, in the directory's own order; one that cannot be read ends the command.
std::vector<core::ClusterFile> read_clusters() { return core::cluster_files(); }

// A missing or null field gives an empty string, and a number gives its digits, so a member whose
// name was written as 123 still matches the workspace name "123".
std::string text_field(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Unlike member_port, this accepts only a real integer: a port held as the text "8080" gives
// nullopt, which setport relies on to rewrite it as a number.
std::optional<long long> int_field(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

// A member's port as a number, whether the cluster file holds it as an integer or as digits.
std::optional<long long> member_port(const Json& m) {
  auto it = m.find("port");
  if (it == m.end()) return std::nullopt;
  auto port = core::port_number(*it);
  return port ? std::optional<long long>(*port) : std::nullopt;
}

// Ends the command when another workspace in some cluster already uses the port.
void refuse_port_conflict(const std::string& name, long long port) {
  for (const auto& cluster : read_clusters()) {
    auto members = cluster.doc.find("members");
    if (members == cluster.doc.end() || !members->is_array()) continue;
    for (const auto& m : *members) {
      // The workspace's own entries are skipped in every cluster, so setting the port it already
      // has is no conflict.
      if (!m.is_object() || text_field(m, "name") == name) continue;
      // An empty optional never equals a number, so a member without a usable port cannot
      // conflict.
      if (member_port(m) == port)
        throw cli::CommandError("Port " + std::to_string(port) + " already used by " + text_field(m, "name") +
                                    " in cluster " + text_field(cluster.doc, "name"),
                                "", 0);
    }
  }
}

// Binds an IPv4 TCP socket to the wildcard address at port and closes it again.
bool port_free(int port) {
  // The answer is false for any failure, including a missing socket or a bind refused for lack of
  // rights, so the caller treats it as a reason to ask and not as proof that the port is taken.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port must already lie in 1 to 65535. The cast would turn 65536 into 0, for which the
  // system picks a free port itself, and the bind would then say nothing about the port asked for.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Sets the dotted key in doc; the command ends when a segment is not a mapping.
void set_dotted(Json& doc, const std::string& key, const Json& value) {
  // "database.timeout" becomes {"database", "timeout"}; a key without a dot gives one part, skips
  // the descent below and is set at the top level.
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = key.find('.', start)) != std::string::npos; start = dot + 1)
    parts.push_back(key.substr(start, dot - start));
  parts.push_back(key.substr(start));
  Json* node = &doc;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // A missing level is created as an empty mapping, so the path need not exist beforehand. An
    // existing value that is not a mapping is refused rather than replaced, since replacing it
    // would lose what it holds.
    if (!node->contains(parts[i])) (*node)[parts[i]] = Json::object();
    Json& child = (*node)[parts[i]];
    if (!child.is_object())
      throw cli::CommandError("Cannot set '" + key + "': '" + parts[i] + "' is not a mapping", "", 0);
    node = &child;
  }
  (*node)[parts.back()] = value;
}

const std::string SEPARATOR = "# " + std::string(77, '=');

// The active provider, model and key lines belong together; the keys of the other providers are
// commented out. Changing the default provider means changing all three.
std::string env_template() {
  std::string t;
  auto line = [&t](const std::string& s) { t += s + "\n"; };
  line("# Velmora Workspace Environment Variables");
  line("# To save, type commands in this order: Ctrl+O, Enter, Ctrl+X");
  line("");
  line(SEPARATOR);
  line("# LLM Configuration");
  line(SEPARATOR);
  line("# LLM_PROVIDER: groq, openai, claude, mistral, ollama, local");
  line("# LLM_MODEL: Optional - uses provider default if not set");
  line("LLM_PROVIDER=mistral");
  line("LLM_MODEL=mistral-large-latest");
  line("");
  line(SEPARATOR);
  line("# API Keys - set the key for your chosen provider");
  line(SEPARATOR);
  // Each key's console on a line of its own: a key typed after "KEY=" then never runs into it.
  line("# Mistral: https://console.mistral.ai/api-keys");
  line("MISTRAL_API_KEY=");
  line("# Groq: https://console.groq.com/keys");
  line("#GROQ_API_KEY=");
  line("# OpenAI: https://platform.openai.com/api-keys");
  line("#OPENAI_API_KEY=");
  line("# Anthropic: https://console.anthropic.com/settings/keys");
  line("#ANTHROPIC_API_KEY=");
  return t;
}

// Looks only at the top level of the agent directory for a regular .py file. A directory that is
// missing or cannot be opened counts as no agent.
bool has_installed_agent(const fs::path& ws) {
  std::error_code ec;
  fs::path agent = core::agent_directory(ws);
  if (!fs::is_directory(agent, ec)) return false;
  for (const auto& entry : fs::directory_iterator(agent, ec))
    if (entry.path().extension() == ".py" && entry.is_regular_file(ec)) return true;
  return false;
}

// The database's ports are served where its compose file was written with them at creation: a
// port set in velmora.yaml alone would send every client to a port nobody serves.
void refuse_served_port(const std::string& key, const std::string& name) {
  if (key != "database.bolt_port" && key != "database.http_port") return;
  throw cli::CommandError("'" + key +
                              "' cannot be set here: the workspace's database serves the port its "
                              "docker-compose.yml was created with, and its clients must find it there",
                          "The workspace's service port is set with: velmora workspace setport " + name + " <port>", 0);
}

}  // namespace

// Checks run from the cheapest to the most specific: reserved keys, the value's type, consent for
// an unknown key, and only then the workspace and its file. Nothing is written before all of them
// pass.
void config(const core::CommandContext& ctx, const std::string& key, const std::string& value) {
  cli::Console& console = ctx.console();
  try {
    refuse_served_port(key, ctx.workspace_name());
    utils::ensure_directories();
    Json converted;
    const KnownKey* known = known_key(key);
    if (known && known->type == KeyType::integer) {
      auto v = parse_int(value);
      if (!v) throw cli::CommandError(key + " expects int value", "", 0);
      converted = *v;
    } else if (known && known->type == KeyType::boolean) {
      // "TRUE", "Yes" and "1" all give true; any other text gives false without a refusal.
      std::string l = lower(value);
      converted = l == "true" || l == "1" || l == "yes";
    } else {
      // An unknown key keeps its value as text, so 5 is stored as the string "5" and not as a
      // number.
      if (!known) {
        console.echo("Warning: '" + key + "' is not a recognized configuration key");
        if (!console.confirm("Set anyway?")) return;
      }
      converted = value;
    }

    // The key and value are checked first: only then is a missing workspace told.
    const fs::path& dir = ctx.workspace_dir();
    const std::string& name = ctx.workspace_name();
    fs::path file = core::workspace_config_file(dir);
    std::error_code ec;
    if (!fs::exists(file, ec)) throw cli::CommandError("No velmora.yaml in workspace", "", 0);
    Json doc = core::read_workspace_config(dir);
    if (key == "port") refuse_port_conflict(name, converted.get<long long>());
    set_dotted(doc, key, converted);
    core::write_workspace_config(dir, doc, true);
    console.echo("✓ Set " + key + " to " + shown(converted) + " in workspace '" + name + "'");
  } catch (const cli::Abort&) {
    // Handlers are tried in order, so a cancelled prompt and a ready-made CommandError pass
    // through unchanged before the general handler below can wrap them.
    throw;
  } catch (const cli::CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw cli::CommandError(e.what(), "", 0);
  }
}

void setport(const core::CommandContext& ctx, int port) {
  cli::Console& console = ctx.console();
  try {
    utils::ensure_directories();
    const fs::path& dir = ctx.workspace_dir();
    const std::string& name = ctx.workspace_name();
    fs::path file = core::workspace_config_file(dir);
    std::error_code ec;
    if (!fs::exists(file, ec)) throw cli::CommandError("No configuration file in workspace '" + name + "'", "", 0);
    Json doc = core::read_workspace_config(dir);
    // Must come before port_free, whose cast to 16 bits needs a port in range.
    if (port < 1 || port > 65535)
      throw cli::CommandError("Port " + std::to_string(port) + " is not between 1 and 65535", "", 0);
    refuse_port_conflict(name, port);
    // Only a warning: the program holding the port may be this workspace's own service or one
    // about to be stopped, so the user decides.
    if (!port_free(port)) {
      console.echo("Warning: Port " + std::to_string(port) + " appears to be in use on this system", true);
      if (!console.confirm("Set it anyway?")) return;
    }

    // Read before the assignment below, which overwrites it.
    std::string old_port = doc.contains("port") ? shown(doc["port"]) : "Not set";
    doc["port"] = port;
    // velmora.yaml is written before the cluster files. If a later cluster write fails, running
    // the command again updates the members that still differ.
    core::write_workspace_config(dir, doc, true);
    console.echo("✓ Updated port for workspace '" + name + "'");
    console.echo("  Old port: " + old_port);
    console.echo("  New port: " + std::to_string(port));

    std::vector<std::string> updated;
    // Taken by reference because the members are changed in place and the same document is then
    // written back.
    for (auto& cluster : read_clusters()) {
      auto members = cluster.doc.find("members");
      if (members == cluster.doc.end() || !members->is_array()) continue;
      bool changed = false;
      for (auto& m : *members) {
        if (!m.is_object() || text_field(m, "name") != name) continue;
        // A port stored as text does not count as equal, so it is rewritten as an integer even
        // when its digits are the same.
        if (int_field(m, "port") == port) continue;
        m["port"] = port;
        changed = true;
      }
      // Cluster files without a changed member are not rewritten and not named in the summary.
      if (!changed) continue;
      core::write_cluster_file(cluster.path, cluster.doc, true);
      updated.push_back(text_field(cluster.doc, "name"));
    }
    if (!updated.empty()) {
      std::string joined;
      for (const auto& n : updated) joined += (joined.empty() ? "" : ", ") + n;
      console.echo("  Updated in clusters: " + joined);
    }
  } catch (const cli::Abort&) {
    throw;
  } catch (const cli::CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw cli::CommandError(e.what(), "", 0);
  }
}

void env(const core::CommandContext& ctx) {
  cli::Console& console = ctx.console();
  try {
    const fs::path& dir = ctx.workspace_dir();
    const std::string& workspace = ctx.workspace_name();
    fs::path file = core::workspace_env_file(dir);
    std::error_code ec;
    // The template is written only when no .env exists, so keys already entered are never
    // overwritten.
    if (!fs::exists(file, ec)) {
      platform::fs::write_file_atomic(file, env_template(), 0600);
      console.echo("✓ Created .env");
    }
    // Also narrows an existing .env to its owner, since it holds API keys. This form throws on
    // failure, so the editor is not started on a file whose mode could not be set.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    const char* e = std::getenv("EDITOR");
    const char* v = std::getenv("VISUAL");
    // EDITOR wins over VISUAL whenever it is set, even to nothing: with EDITOR="" and VISUAL=vim
    // the result is empty and nano is used.
    std::string editor = e ? e : v ? v : "";
    if (editor.empty()) editor = "nano";

    platform::process::ProcessSpec spec;
    spec.argv = {editor, file.string()};
    // An interactive editor needs the terminal itself, so its output is not captured.
    spec.capture = false;
    auto result = platform::process::run(spec);
    if (result.not_found) {
      console.echo("Editor '" + editor + "' not found", true);
      console.echo("Set EDITOR environment variable or edit manually: " + file.string());
      return;
    }
    // A non-zero exit gives no claim that anything was saved and no next step; the .env file stays
    // in place.
    if (result.exit_code != 0) {
      console.echo("Editor closed");
      return;
    }
    console.echo("✓ Environment variables saved");
    console.echo("");
    std::string next = cli::style("Next:", cli::Color::yellow);
    // The hint depends on what the workspace holds: with an agent installed the next step is a
    // question, otherwise it is installing one.
    if (has_installed_agent(dir)) {
      console.echo(next + " velmora research \"Your question\" --ws " + workspace);
    } else {
      console.echo(next + " velmora agent install <account/agent> --ws " + workspace);
      console.echo("      Example: velmora agent install velmora/orvane --ws " + workspace);
      console.echo("      Find agents at: " + config::web_url(ctx.global()) + "/agents");
      console.echo("      Or the bundled research agent: velmora agent install ./agents/research --ws " + workspace);
      console.echo("      (LLM_PROVIDER=mock in .env runs it on the mock backend, without a key)");
    }
  } catch (const cli::CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw cli::CommandError(e.what(), "", 0);
  }
}

}  // namespace velmora::commands::workspace

namespace ws = velmora::commands::workspace;

// The value is passed as text because its type depends on the key, while setport below takes its
// port as an integer from the argument parser.
VELMORA_COMMAND(workspace_config) { ws::config(context, args.text("key"), args.text("value")); }
VELMORA_COMMAND(workspace_setport) { ws::setport(context, args.integer("port")); }
VELMORA_COMMAND(workspace_env) { ws::env(context); }
