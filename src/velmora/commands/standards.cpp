/*
 * Implements the handlers that list, print, create, edit, check and install standards, followed by
 * the command-table entries that call them. A handler takes the console from its context, obtains
 * the registry from standard_registry, and prints what the registry returns. Lookups give a
 * pointer that is null for an unknown id; showing, editing or validating such an id ends in
 * refuse, which throws, so the code after the check can dereference the pointer. The two option
 * parsers turn comma-separated text into the lists that create_standard hands to the registry.
 */
#include "velmora/commands/standards.h"

#include <cstdlib>
#include <memory>

#include "platform/cli.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/yaml.h"
#include "velmora/config.h"
#include "velmora/core/workspace.h"
#include "velmora/standards/registry.h"
#include "velmora/utils/container_runtime.h"
#include "velmora/core/command_context.h"

namespace velmora::commands::standards {

namespace cli = platform::cli;
namespace text = platform::text;
namespace fs = std::filesystem;
using velmora::standards::RelationshipEntry;
using velmora::standards::RelationshipSpec;
using velmora::standards::standard_registry;
using namespace std::chrono_literals;

namespace {

// Handed to the container status query in validate_against_standard, which has to finish before
// that command prints anything about standards.
constexpr auto kDockerTimeout = 30s;

// The standards commands report their refusals and then end normally, with status 0.
[[noreturn]] void refuse(const std::string& message, std::string then = "") {
  // `then` carries the text that follows the message, such as the list of known ids in
  // show_standard or the install hint in validate_against_standard. The throw is what lets callers
  // use a bare `if (s == nullptr) refuse(...)` with no else branch.
  throw cli::CommandError(message, std::move(then), 0);
}

// Absent and empty text count as the same thing, so an option given as "" behaves as if it were
// left out. Callers dereference the optional only after this has returned true.
bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// Only the description line depends on with_author: list_standards asks for the author on
// community entries and leaves it off built-in ones.
void print_summary_entry(cli::Console& console, const velmora::standards::StandardSummary& s, bool with_author) {
  console.echo("  " + s.id + " (v" + s.version + ")");
  console.echo(with_author ? "    by " + s.author + ": " + s.description : "    " + s.description);
  if (has_text(s.extends)) console.echo("    Extends: " + *s.extends);
}

// Optional sections appear only when they have content. Each section heading brings its own
// leading newline, so a skipped section leaves no stray blank line.
void print_text_form(cli::Console& console, const std::string& standard_id,
                     const velmora::standards::WorkspaceStandard& s) {
  const auto& d = s.definition();
  console.echo("Standard: " + standard_id);
  console.echo("Version: " + s.version());
  console.echo("Author: " + s.author());
  console.echo("Description: " + s.description());
  if (has_text(d.extends)) console.echo("Extends: " + *d.extends);
  if (!d.expected_labels.empty()) {
    console.echo("\nExpected Node Labels:");
    for (const auto& label : d.expected_labels) {
      console.echo("  " + label);
      // A null result and an empty property list are treated alike: the label has been printed
      // already and just gets no Properties line.
      if (const auto* props = d.properties_of(label); props && !props->empty())
        console.echo("    Properties: " + text::join(*props, ", "));
    }
  }
  if (!d.expected_relationships.empty()) {
    console.echo("\nExpected Relationships:");
    for (const auto& entry : d.expected_relationships) {
      // An entry is a variant, and only a RelationshipSpec has a pattern, a description and
      // properties. get_if gives null for the other forms, the mapping or plain text that
      // parse_relationships builds, and these are printed as one bullet line instead.
      const auto* spec = std::get_if<RelationshipSpec>(&entry);
      if (spec == nullptr) {
        console.echo("  - " + velmora::standards::relationship_entry_text(entry));
        continue;
      }
      console.echo("  " + spec->to_cypher_pattern());
      if (!spec->description.empty()) console.echo("    " + spec->description);
      if (!spec->properties.empty()) console.echo("    Properties: " + text::join(spec->properties, ", "));
    }
  }
  if (!d.use_cases.empty()) {
    console.echo("\nUse Cases:");
    for (const auto& use_case : d.use_cases) console.echo("  - " + use_case);
  }
}

// The standards a workspace declares in its velmora.yaml: `standards` when it is a non-empty
// list (or one id), else `standard`, else generic/v1.
std::vector<std::string> declared_standards(const Json& config) {
  // An element that is no string is turned into its JSON text, so a YAML entry 3 becomes the id
  // "3" instead of failing the conversion.
  auto as_text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  // An empty list, an empty string or a value of another type does not return here but falls
  // through to `standard`. With `standards: []` and `standard: a/v1`, the result is the single id
  // a/v1.
  if (auto it = config.find("standards"); it != config.end()) {
    if (it->is_array() && !it->empty()) {
      std::vector<std::string> ids;
      for (const auto& v : *it) ids.push_back(as_text(v));
      return ids;
    }
    if (it->is_string() && !it->get<std::string>().empty()) return {it->get<std::string>()};
  }
  // A null value, which YAML gives for a key with nothing after it, counts as absent and leads to
  // the default below.
  if (auto it = config.find("standard"); it != config.end() && !it->is_null()) return {as_text(*it)};
  return {"generic/v1"};
}

}  // namespace

// ---- list and show ------------------------------------------------------------------------

void list_standards(const core::CommandContext& ctx, const std::string& type) {
  cli::Console& console = ctx.console();
  auto summaries = standard_registry(console, ctx.global()).list_standards();
  // Tested before the type filter, so the message means that the registry itself is empty. When
  // standards exist but none has the requested type, nothing is printed.
  if (summaries.empty()) {
    console.echo("No standards found");
    return;
  }
  std::vector<velmora::standards::StandardSummary> builtin, community;
  // Entries are moved out of `summaries`, which must not be read after this loop. An entry whose
  // type is neither builtin nor community lands in no group, even when `type` is "all".
  for (auto& s : summaries) {
    if (type != "all" && s.type != type) continue;
    if (s.type == "builtin")
      builtin.push_back(std::move(s));
    else if (s.type == "community")
      community.push_back(std::move(s));
  }
  if (!builtin.empty()) {
    console.echo("Built-in Standards:");
    for (const auto& s : builtin) print_summary_entry(console, s, false);
  }
  if (!community.empty()) {
    console.echo("\nCommunity Standards:");
    for (const auto& s : community) print_summary_entry(console, s, true);
  }
}

void show_standard(const core::CommandContext& ctx, const std::string& standard_id, const std::string& format) {
  cli::Console& console = ctx.console();
  auto& registry = standard_registry(console, ctx.global());
  const auto* s = registry.get(standard_id);
  if (s == nullptr) {
    // The known ids are collected only on this failing path, one per line, as the second part of
    // the refusal.
    std::string available = "\nAvailable standards:";
    for (const auto& id : registry.list_all()) available += "\n  - " + id;
    refuse("Standard " + standard_id + " not found", available);
  }
  // Any format other than "yaml" and "docs" gets the text form. Sorting the keys makes the YAML
  // output independent of the order in which to_yaml fills them.
  if (format == "yaml") {
    console.echo(platform::yaml::dump(s->definition().to_yaml(), {.sort_keys = true}));
  } else if (format == "docs") {
    console.echo(s->get_documentation());
  } else {
    print_text_form(console, standard_id, *s);
  }
}

// ---- create -------------------------------------------------------------------------------

std::vector<std::string> parse_labels(const std::optional<std::string>& labels) {
  // "Person, Place,,Event" gives four labels: Person, Place, an empty one and Event. Absent or
  // empty option text returns an empty list before any splitting.
  std::vector<std::string> out;
  if (!has_text(labels)) return out;
  for (const auto& piece : text::split(*labels, ',')) out.push_back(text::strip(piece));
  return out;
}

// Traced for "Person-KNOWS->City": the piece contains "->", splitting at "-" gives "Person",
// "KNOWS" and ">City", and removing ">" from the last part leaves "City". The result is a mapping
// with type KNOWS, from Person and to City.
std::vector<RelationshipEntry> parse_relationships(const std::optional<std::string>& relationships) {
  std::vector<RelationshipEntry> out;
  if (!has_text(relationships)) return out;
  for (const auto& raw : text::split(*relationships, ',')) {
    std::string piece = text::strip(raw);
    if (piece.find("->") != std::string::npos) {
      auto parts = text::split(piece, '-');
      // Exactly three parts are needed to tell the ends from the type. "A->B" splits into two and
      // "A-IS-IN->B" into four, so both are kept whole as text.
      if (parts.size() == 3) {
        // The three keys are always written, and always as strings; create_standard relies on that
        // when it prints the entry.
        out.emplace_back(Json{{"type", parts[1]}, {"from", parts[0]}, {"to", text::replace_all(parts[2], ">", "")}});
        continue;
      }
    }
    out.emplace_back(piece);
  }
  return out;
}

void create_standard(const core::CommandContext& ctx, const std::string& standard_id, const std::string& description,
                     const std::optional<std::string>& labels, const std::optional<std::string>& relationships,
                     const std::optional<std::string>& extends) {
  cli::Console& console = ctx.console();
  std::vector<std::string> label_list = parse_labels(labels);
  std::vector<RelationshipEntry> relationship_list = parse_relationships(relationships);
  // std::invalid_argument, from the registry or from the printing below, becomes a refusal with
  // the exception's own text. Other exceptions pass through to the caller.
  try {
    fs::path path = standard_registry(console, ctx.global())
                        .create_standard(standard_id, description, label_list, relationship_list, extends);
    console.echo("✓ Created community standard: " + standard_id);
    console.echo("  File: " + path.string());
    console.echo("  Labels: " + (label_list.empty() ? std::string("None") : text::join(label_list, ", ")));
    if (!relationship_list.empty()) {
      console.echo("  Relationships:");
      for (const auto& entry : relationship_list) {
        // parse_relationships produces only mappings and strings, so the std::get in the else
        // branch finds a string; a RelationshipSpec in this list would make it throw. The example
        // above prints as (Person)-[:KNOWS]->(City).
        if (const auto* m = std::get_if<Json>(&entry)) {
          console.echo("    (" + (*m)["from"].get<std::string>() + ")-[:" + (*m)["type"].get<std::string>() + "]->(" +
                       (*m)["to"].get<std::string>() + ")");
        } else {
          console.echo("    " + std::get<std::string>(entry));
        }
      }
    }
    if (has_text(extends)) console.echo("  Extends: " + *extends);
    console.echo("\nTo use in workspace:");
    console.echo("  Add '" + standard_id + "' to the 'standards' list in the workspace's velmora.yaml");
  } catch (const std::invalid_argument& e) {
    refuse(e.what());
  }
}

// ---- edit, validate, install ---------------------------------------------------------------

void edit_standard(const core::CommandContext& ctx, const std::string& standard_id) {
  cli::Console& console = ctx.console();
  const auto* s = standard_registry(console, ctx.global()).get(standard_id);
  if (s == nullptr) refuse("Standard " + standard_id + " not found");
  // A built-in standard is recognised by its author alone. This branch returns instead of
  // refusing, because it prints advice over several lines.
  if (s->author() == "velmora") {
    console.echo("Cannot edit built-in standards", true);
    console.echo("You can create a new standard that extends this one:");
    console.echo("  velmora standards create my-org/custom --extends " + standard_id);
    return;
  }
  // The path is computed from the id, not taken from the registry entry, so the file has to be
  // checked separately. With the error_code overload, a file system error reads as "not there"
  // instead of throwing.
  fs::path path = velmora::standards::community_dir() / velmora::standards::definition_file_name(standard_id);
  std::error_code ec;
  if (!fs::exists(path, ec)) refuse("Standard file not found: " + path.string());
  const char* env_editor = std::getenv("EDITOR");
  // nano is used only when EDITOR is unset. A variable that is set but empty stays empty and is
  // reported below as an editor not found.
  std::string editor = env_editor != nullptr ? env_editor : "nano";
  console.echo("Opening " + path.string() + " in " + editor + "...");

  platform::process::ProcessResult r;
  // An empty name counts as not found without starting a process; otherwise run replaces the whole
  // result, this flag included.
  r.not_found = editor.empty();
  if (!r.not_found) {
    platform::process::ProcessSpec spec;
    spec.argv = {editor, path.string()};
    spec.capture = false;  // the editor owns the terminal until the user leaves it
    r = platform::process::run(spec);
  }
  // The command goes on after an editor that failed: the standard may have been changed.
  if (r.not_found)
    console.echo("Error: Editor '" + editor + "' not found. Set EDITOR environment variable.",  // error-text: goes on
                 true);
  else if (r.exit_code != 0)
    console.echo("Error: Editor exited with code " + std::to_string(r.exit_code), true);  // error-text: goes on
  console.echo("\nReload standards to see changes:");
  console.echo("  Restart your velmora session or reload the module");
}

// Both modes first require a running database. With an id the command then prints that standard's
// documentation; without one it lists the standards the workspace declares and how they extend
// each other. Neither mode compares the database's contents with a standard.
void validate_against_standard(const core::CommandContext& ctx, const std::optional<std::string>& standard_id) {
  cli::Console& console = ctx.console();
  auto& registry = standard_registry(console, ctx.global());
  // Only a plain name that names a workspace becomes a container name: a missing one is told
  // here, after the registry's own lines.
  static_cast<void>(ctx.workspace_dir());
  const std::string& workspace_name = ctx.workspace_name();
  const std::string container = core::database_container_name(workspace_name);
  // The database runs where the workspace records; a directory without a readable
  // configuration is asked of the machine's runtime and reported below.
  std::optional<core::WorkspaceConfig> config;
  // The failure is kept instead of thrown because the mode with an explicit id needs no
  // configuration. Only the mode that reads the declared standards turns it into a refusal.
  std::string config_error;
  try {
    config = ctx.workspace().config();
  } catch (const std::exception& e) {
    config_error = e.what();
  }
  auto& rt = ctx.runtimes().named(config ? config->runtime : "");
  const utils::DatabaseStatus status = rt.status({container, &rt, {}, workspace_name}, kDockerTimeout);
  // Must come before the test of `running`: without the program nothing could be asked, and advice
  // to start the database would mislead.
  if (status.program_missing) refuse("Cannot list the running databases: docker not found");
  if (!status.running) refuse("Database not running. Start with: velmora start " + workspace_name);

  if (has_text(standard_id)) {
    const auto* s = registry.get(*standard_id);
    if (s == nullptr)
      refuse("Standard " + *standard_id + " not found", "Install with: velmora standards install " + *standard_id);
    console.echo("Checking " + workspace_name + " against " + *standard_id + "...");
    console.echo("\n" + *standard_id + " expects:");
    console.echo(s->get_documentation());
    console.echo("\nNote: Standards are documentation only.");
    console.echo("Use mergers to actually validate and work with your data.");
    return;
  }

  // Everything below dereferences `config`, so this check has to stay ahead of it.
  if (!config) refuse("Cannot read the workspace configuration: " + config_error);
  auto declared = declared_standards(config->data);
  console.echo("Workspace declares standards: " + text::join(declared, ", "));
  for (const auto& id : declared) {
    // A declared id that the registry does not know still appears in the joined line above but
    // gets no "extends" line. Its children are looked up either way, since that query takes only
    // the id.
    if (const auto* s = registry.get(id); s != nullptr && has_text(s->definition().extends))
      console.echo("  " + id + " extends " + *s->definition().extends);
    if (auto children = registry.get_children(id); !children.empty())
      console.echo("  Standards that extend " + id + ": " + text::join(children, ", "));
  }
  console.echo("\nNote: Workspace can declare multiple standards.");
  console.echo("Mergers will check actual database structure when applying.");
}

void install_standard(const core::CommandContext& ctx, const std::string& standard_id,
                      const std::string& registry_url) {
  cli::Console& console = ctx.console();
  // Built before the first line, so that the registry's own lines (one per community file)
  // stand before the command's output, as in every other command.
  auto& registry = standard_registry(console, ctx.global());
  console.echo("Installing " + standard_id + " from " + registry_url + "...");
  // The outcome's line is printed on success and failure alike; `installed` alone decides how the
  // command goes on. A failed install returns normally and throws nothing.
  const auto outcome = registry.install_from_registry(standard_id, ctx.global(), registry_url);
  console.echo(outcome.line);
  if (!outcome.installed) {
    console.echo("Failed to install " + standard_id, true);
    console.echo("Check that the standard exists in the registry");
    return;
  }
  console.echo("✓ Installed " + standard_id);
  // Looked up again in the same registry, after the install. If the id is not found there, the
  // success line stands without details.
  if (const auto* s = registry.get(standard_id)) {
    console.echo("  Version: " + s->version());
    console.echo("  Author: " + s->author());
    console.echo("  Description: " + s->description());
    if (has_text(s->definition().extends)) console.echo("  Extends: " + *s->definition().extends);
  }
}

}  // namespace velmora::commands::standards

// ---- the module's entries of the command table ------------------------------------------------

namespace standards = velmora::commands::standards;

VELMORA_COMMAND(standards_list) { standards::list_standards(context, args.text("type")); }
VELMORA_COMMAND(standards_show) { standards::show_standard(context, args.text("standard_id"), args.text("format")); }
// The optional arguments go through given_text, so an option that was left out arrives as nullopt,
// not as some text.
VELMORA_COMMAND(standards_create) {
  standards::create_standard(context, args.text("standard_id"), args.text("description"), args.given_text("labels"),
                             args.given_text("relationships"), args.given_text("extends"));
}
VELMORA_COMMAND(standards_edit) { standards::edit_standard(context, args.text("standard_id")); }
// Leaving out the id selects the mode that lists the workspace's declared standards.
VELMORA_COMMAND(standards_validate) { standards::validate_against_standard(context, args.given_text("standard_id")); }
VELMORA_COMMAND(standards_install) {
  standards::install_standard(context, args.text("standard_id"),
                              args.given_text("registry").value_or(velmora::config::registry_url(context.global())));
}
