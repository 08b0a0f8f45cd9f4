/*
 * Signs a user in to the hosted service and keeps a set of named GitHub keys, one of them marked
 * as current. A command that changes something loads the store as one JSON document, edits it in
 * memory and hands the whole of it to save_config as its last step before reporting success, so a
 * refusal on the way saves nothing. Signing in is the one path that uses the network: the token
 * goes to the service first and into the store after the answer has named the same account.
 */
#include "velmora/commands/auth.h"

#include <initializer_list>
#include <regex>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/yaml.h"
#include "velmora/config.h"
#include "velmora/registry/key_store.h"
#include "velmora/core/command_context.h"

namespace velmora::commands::auth {

namespace cli = platform::cli;
namespace fs = std::filesystem;
using registry::key_store::load_config;
using registry::key_store::load_config_for_update;
using registry::key_store::save_config;

namespace {

// Returns a reference into `parent`, so what is written through it lands in the document that is
// saved later. A value of another type under `key` is replaced, not kept: with "keys" holding null
// or a text, child(auth, "keys") first makes it {} and the token is then set in that.
Json& child(Json& parent, const char* key) {
  if (!parent.contains(key) || !parent[key].is_object()) parent[key] = Json::object();
  return parent[key];
}

// regex_match needs the whole name to fit, which gives 1 to 64 characters with a letter or digit
// first: "work.laptop-2" passes, ".work" and an empty name do not.
bool valid_key_name(const std::string& name) {
  static const std::regex pattern("[A-Za-z0-9][A-Za-z0-9._-]{0,63}");
  return std::regex_match(name, pattern);
}

// Only the service's JSON answer naming the account proves a token: any other 2xx answer (an
// empty one, a captive portal's page) proves nothing.
std::pair<bool, std::string> account_check(const std::string& body, const std::string& user) {
  Json answer;
  try {
    answer = platform::json::parse(body);
  } catch (const platform::json::ParseError& e) {
    return {false, std::string("the service's answer is ") + e.what()};
  }
  const auto named = answer.find("username");  // end() for anything but an object
  // The end() test has to come first, since the later ones look through the iterator. An empty
  // name is refused here so that it cannot match an empty `user` below.
  if (named == answer.end() || !named->is_string() || named->get<std::string>().empty())
    return {false, "the service's answer names no account"};
  // The comparison is exact, so a difference in case alone counts as another account.
  if (named->get<std::string>() != user) return {false, "the token belongs to another account"};
  return {true, ""};
}

}  // namespace

// The checks run from the address to the transport, the status and at last the body, and the first
// that fails supplies the text that login puts after "Login failed: ".
std::pair<bool, std::string> verify_velmora_credentials(const config::Config& global, const std::string& user,
                                                        const std::string& token) {
  std::string base = config::api_url(global);
  // Tested before the request is built, so the token is not sent to an address that is refused.
  if (!platform::http::allowed_base_url(base)) return {false, "the API address must use https"};
  platform::http::Request req;
  req.url = base + "/auth/verify";
  req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  req.timeout = std::chrono::seconds(10);
  // Only the service's own answer proves the token: a redirect is an answer of its own, never
  // followed to whoever it names.
  req.follow_redirects = false;
  req.max_bytes = config::limit(global, config::limits::reply_bytes);
  auto r = platform::http::send(req);
  // Size and transport failures are told apart before the status is judged; status 0 here means
  // that no answer came.
  if (r.too_large) return {false, r.error};
  if (r.status == 0) return {false, "could not reach " + base + ": " + r.error};
  if (r.status == 401 || r.status == 403) return {false, "the token was refused"};
  // With redirects not followed, a 302 ends here as "the service answered 302".
  if (r.status < 200 || r.status >= 300) return {false, "the service answered " + std::to_string(r.status)};
  return account_check(r.body, user);
}

void login(cli::Console& console, const config::Config& global, const std::string& login_user) {
  Json store = load_config_for_update();
  std::string user = login_user.empty() ? console.prompt("Account name") : login_user;
  std::string token = console.prompt("Access token", std::nullopt, true);
  auto [ok, why] = verify_velmora_credentials(global, user, token);
  // The auth commands' refusals end them normally, with status 0.
  if (!ok) throw cli::CommandError("Login failed: " + why, "", 0);
  // Two entries below "auth" are set; others already stored there stay.
  Json& auth = child(store, "auth");
  auth["velmora_user"] = user;
  child(auth, "keys")["velmora"] = token;
  save_config(store);
  console.echo("✓ Logged in as " + user);
}

void addkey(cli::Console& console, const std::string& add_name) {
  // Checked before the prompt, so a bad name is refused before a token is typed.
  if (!valid_key_name(add_name))
    throw cli::CommandError("Invalid key name '" + add_name + "': use letters, digits, '.', '_' and '-'", "", 0);
  Json store = load_config_for_update();
  std::string token = console.prompt("GitHub token", std::nullopt, true);
  Json& keys = child(store, "github_keys");
  // Must be read before the assignment below, after which the name would be found in every case.
  bool replaced = keys.contains(add_name);
  keys[add_name] = token;
  // The first key added becomes the current one, and later ones leave the choice alone: after
  // adding "work" and then "home", "work" is still current.
  if (!store.contains("current_github_key") || !store["current_github_key"].is_string())
    store["current_github_key"] = add_name;
  save_config(store);
  console.echo(replaced ? "✓ Updated key '" + add_name + "'" : "✓ Added key '" + add_name + "'");
}

void usekey(cli::Console& console, const std::string& use_name) {
  Json store = load_config_for_update();
  // The type is tested before the lookup, so a damaged "github_keys" reads as a key that is not
  // found.
  if (!store.contains("github_keys") || !store["github_keys"].is_object() || !store["github_keys"].contains(use_name)) {
    throw cli::CommandError("Key '" + use_name + "' not found", "To list keys: velmora auth listkeys", 0);
  }
  // Stores the key's name, not a copy of its token, so replacing the token with addkey takes
  // effect without choosing the key again.
  store["current_github_key"] = use_name;
  save_config(store);
  console.echo("✓ Now using key '" + use_name + "'");
}

void listkeys(cli::Console& console) {
  Json store = load_config();
  std::string current = store.contains("current_github_key") && store["current_github_key"].is_string()
                            ? store["current_github_key"].get<std::string>()
                            : "";
  if (!store.contains("github_keys") || !store["github_keys"].is_object() || store["github_keys"].empty()) {
    console.echo("No keys stored");
    console.echo("To add a key: velmora auth addkey <name>");
    return;
  }
  // Prints names and the mark, not the values. When the current name matches no stored key, every
  // line gets the hollow mark.
  for (auto it = store["github_keys"].begin(); it != store["github_keys"].end(); ++it)
    console.echo((it.key() == current ? "● " : "○ ") + it.key() + (it.key() == current ? " (current)" : ""));
}

}  // namespace velmora::commands::auth

namespace auth = velmora::commands::auth;

VELMORA_COMMAND(auth_login) { auth::login(context.console(), context.global(), args.text("user")); }
VELMORA_COMMAND(auth_addkey) { auth::addkey(context.console(), args.text("name")); }
VELMORA_COMMAND(auth_usekey) { auth::usekey(context.console(), args.text("name")); }
VELMORA_COMMAND(auth_listkeys) { auth::listkeys(context.console()); }
