// The knowledge command table: every command of the module with its argument, options and help
// text, in the order the root attaches them, and the `db` group. A command whose body does not
// exist yet has no `run` and is not attached, so it is absent from --help rather than a stub.
#include <map>
#include <set>
#include <vector>

#include "platform/cli.h"
#include "velmora/commands/knowledge.h"

namespace velmora::commands::knowledge {

namespace cli = platform::cli;

namespace {

// What one invocation of a command was given, by parameter name.
struct Values {
  std::map<std::string, std::string> text;
  std::map<std::string, bool> flag;
  std::set<std::string> given;

  const std::string& operator[](const std::string& param) const { return text.at(param); }
  std::optional<std::string> optional(const std::string& param) const {
    if (!given.count(param)) return std::nullopt;
    return text.at(param);
  }
  bool on(const std::string& param) const { return flag.at(param); }
};

enum class Kind { text, boolean_value, flag, choice };

struct OptionSpec {
  const char* names;  // CLI11 form: "--ws,-w", "-m"
  const char* param;
  Kind kind = Kind::text;
  bool required = false;
  const char* help = "";
  const char* default_value = nullptr;
  std::vector<std::string> choices = {};
};

struct CommandSpec {
  const char* name;
  const char* help;
  const char* argument;  // the one positional argument's parameter name, or nullptr
  std::vector<OptionSpec> options;
  void (*run)(const Values&) = nullptr;
};

#define EXAMPLES "\n\nExamples:\n    "

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"fetch",
       "Download a remote investigation to local cache.\n\nSOURCE format: owner/repo/investigation" EXAMPLES
       "velmora fetch quennet/cancer-research/inv_tcell\n"
       "    velmora fetch quennet/cancer-research/inv_tcell --commit 0bb17b8\n"
       "    velmora fetch quennet/cancer-research/inv_tcell:0bb17b8",
       "source",
       {{"--commit,-c", "commit_ref", Kind::text, false, "Specific commit hash to fetch (default: latest)"}}},
      {"import",
       "Create a NEW local investigation from a remote source.\n\n"
       "By default, preserves the original investigation ID for traceability.\n"
       "Use --newid true to generate a fresh ID (fork/derive behavior).\n"
       "Use --as to set a custom display name (independent of ID).\n\n"
       "SOURCE format: owner/repo/investigation" EXAMPLES
       "# Preserve original ID (default)\n"
       "    velmora import quennet/cancer-research/inv_tcell --ws my-workspace\n\n"
       "    # Preserve ID, set custom name\n"
       "    velmora import quennet/cancer-research/inv_tcell --ws my-workspace --as \"T-Cell Study\"\n\n"
       "    # Generate new ID (fork), set custom name\n"
       "    velmora import quennet/cancer-research/inv_tcell --ws my-workspace --newid true --as \"My Fork\"\n\n"
       "    # Generate new ID (fork), no custom name\n"
       "    velmora import quennet/cancer-research/inv_tcell --ws my-workspace --newid true",
       "source",
       {{"--ws,-w", "ws", Kind::text, true, "Target workspace"},
        {"--as", "name", Kind::text, false, "Custom display name for the investigation"},
        {"--newid", "newid", Kind::boolean_value, false,
         "Generate a new ID instead of preserving the source ID (fork behavior)", "false"},
        {"--force", "force", Kind::boolean_value, false, "Overwrite existing investigation (use with caution)",
         "false"}}},
      {"merge",
       "Integrate content from a remote investigation INTO an existing local investigation.\n\n"
       "ALL merges go through the pluggable KnowledgeCombiner system.\n"
       "Built-in mergers:\n"
       "  - basic (default): Deduplicates by ID and statement\n"
       "  - additive: Adds everything, minimal deduplication\n"
       "  - strict: Only high-confidence items\n\n"
       "NEVER overwrites the target investigation's research question.\n\n"
       "SOURCE format: owner/repo/investigation" EXAMPLES
       "velmora merge quennet/cancer-research/inv_tcell --into inv_abc123 --ws my-workspace\n"
       "    velmora merge quennet/research/tcell --into inv_abc --ws my-ws --merger strict",
       "source",
       {{"--into", "into", Kind::text, true, "Target investigation ID"},
        {"--ws,-w", "ws", Kind::text, true, "Target workspace"},
        {"--merger", "merger_name", Kind::text, false, "Merger to use: basic, additive, strict", "basic"}}},
      {"commit",
       "Create a manual commit of an investigation's current state." EXAMPLES
       "velmora commit inv_abc123 --ws my-workspace -m \"Analyzed VEGF pathway interactions\"",
       "investigation",
       {{"--ws,-w", "ws", Kind::text, true, "Target workspace"},
        {"-m", "message", Kind::text, true, "Commit message"}},
       [](const Values& v) { commit(v["investigation"], v["ws"], v["message"]); }},
      {"push",
       "Push investigation commits to a remote.\n\nYou can only push to repos you own." EXAMPLES
       "velmora push inv_abc123 --ws my-workspace\n"
       "    velmora push inv_abc123 --ws my-workspace --remote backup",
       "investigation",
       {{"--ws,-w", "ws", Kind::text, true, "Source workspace"},
        {"--remote,-r", "remote", Kind::text, false, "Remote to push to (default: origin)", "origin"}}},
      {"status",
       "Show investigation status and optionally import history." EXAMPLES
       "velmora status inv_abc123 --ws my-workspace\n"
       "    velmora status inv_abc123 --ws my-workspace --imports",
       "investigation",
       {{"--ws,-w", "ws", Kind::text, true, "Target workspace"},
        {"--imports", "show_imports", Kind::flag, false, "Show import history"}},
       [](const Values& v) { status(v["investigation"], v["ws"], v.on("show_imports")); }},
      {"log",
       "Show the commit history for an investigation." EXAMPLES "velmora log inv_abc123 --ws my-workspace",
       "investigation",
       {{"--ws,-w", "ws", Kind::text, true, "Target workspace"}},
       [](const Values& v) { log(v["investigation"], v["ws"]); }},
      {"export",
       "Export an investigation to a local file." EXAMPLES
       "velmora export inv_abc123 --ws my-workspace\n"
       "    velmora export inv_abc123 --ws my-workspace --format tavik -o ./export.tavik",
       "investigation",
       {{"--ws,-w", "ws", Kind::text, true, "Source workspace"},
        {"--format", "fmt", Kind::choice, false, "Export format", "vlmr", {"vlmr", "tavik", "json"}},
        {"--output,-o", "output", Kind::text, false, "Output file path"}},
       [](const Values& v) { export_knowledge(v["investigation"], v["ws"], v["fmt"], v.optional("output")); }},
      {"restore",
       "Restore an investigation to a specific commit state.\n\n"
       "This will DELETE all current data for the investigation and reimport\n"
       "from the specified commit's .vlmr snapshot.\n\n"
       "WARNING: This action cannot be undone. All changes after the specified\n"
       "commit will be lost." EXAMPLES
       "velmora restore abc123 --inv inv_xyz --ws my-workspace\n\n"
       "To see available commits:\n"
       "    velmora log inv_xyz --ws my-workspace",
       "commit_hash",
       {{"--inv,-i", "inv", Kind::text, true, "Investigation ID to restore"},
        {"--ws,-w", "ws", Kind::text, true, "Target workspace"}},
       [](const Values& v) { restore(v["commit_hash"], v["inv"], v["ws"]); }},
  };
  return table;
}

const char* const kDbHelp =
    "Database-level backup and restore operations.\n\n"
    "These commands operate on the entire Neo4j database, not individual investigations.\n"
    "For investigation-level restore, use: velmora restore <commit> --inv <inv>";

const std::vector<CommandSpec>& db_table() {
  static const std::vector<CommandSpec> table = {
      {"backup",
       "Backup entire database state." EXAMPLES
       "velmora db backup --ws my-workspace\n    velmora db backup --ws my-workspace --name before-migration",
       nullptr,
       {{"--ws,-w", "ws", Kind::text, true, "Target workspace"},
        {"--name", "name", Kind::text, false, "Backup name (default: timestamp)"}}},
      {"applybackup",
       "Apply a backup to restore the entire database.\n\n"
       "WARNING: This overwrites ALL data in the database, not just one investigation." EXAMPLES
       "velmora db applybackup 20240120_103045 --ws my-workspace",
       "backup_name",
       {{"--ws,-w", "ws", Kind::text, true, "Target workspace"}}},
      {"listbackups",
       "List available database backups." EXAMPLES "velmora db listbackups --ws my-workspace",
       nullptr,
       {{"--ws,-w", "ws", Kind::text, true, "Target workspace"}}},
  };
  return table;
}

#undef EXAMPLES

// Errors that no step of a command handles (a failing query, a file that cannot be written) end
// the invocation with "Error: <what>" and status 1 instead of escaping the command tree.
void run_guarded(const CommandSpec& spec, const Values& values) {
  try {
    spec.run(values);
  } catch (const cli::CommandError&) {
    throw;
  } catch (const cli::UsageError&) {
    throw;
  } catch (const cli::Abort&) {
    throw;
  } catch (const std::exception& e) {
    throw cli::CommandError(e.what());
  }
}

void attach_command(CLI::App& parent, const CommandSpec& spec) {
  if (spec.run == nullptr) return;
  auto values = std::make_shared<Values>();
  CLI::App* cmd = cli::add_command(parent, spec.name, spec.help);
  if (spec.argument != nullptr) cmd->add_option(spec.argument, values->text[spec.argument])->required();
  for (const OptionSpec& o : spec.options) {
    CLI::Option* opt = nullptr;
    switch (o.kind) {
      case Kind::flag:
        opt = cmd->add_flag(o.names, values->flag[o.param], o.help);
        break;
      case Kind::boolean_value: {
        // A value word (`--newid true`), not a bare flag.
        values->flag[o.param] = false;
        opt = cmd->add_option(o.names, values->flag[o.param], o.help)->type_name("BOOLEAN");
        break;
      }
      case Kind::text:
      case Kind::choice: {
        std::string& target = values->text[o.param];
        if (o.default_value != nullptr) target = o.default_value;
        opt = cmd->add_option(o.names, target, o.help);
        if (o.kind == Kind::choice) {
          std::string shown;
          for (const auto& c : o.choices) shown += (shown.empty() ? "[" : "|") + c;
          opt->check(CLI::IsMember(o.choices))->type_name(shown + "]");
        }
        break;
      }
    }
    if (o.required) opt->required();
  }
  cli::on_run(cmd, [cmd, values, &spec] {
    for (const OptionSpec& o : spec.options)
      if (cmd->count(std::string(o.names).substr(0, std::string(o.names).find(','))) > 0) values->given.insert(o.param);
    run_guarded(spec, *values);
  });
}

}  // namespace

CLI::App* attach(CLI::App& root) {
  for (const CommandSpec& spec : command_table()) attach_command(root, spec);
  CLI::App* db = cli::add_group(root, "db", kDbHelp);
  for (const CommandSpec& spec : db_table()) attach_command(*db, spec);
  return db;
}

}  // namespace velmora::commands::knowledge
