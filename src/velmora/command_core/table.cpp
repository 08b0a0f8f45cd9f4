/*
 * Declares the program's command line as data: a command pairs its help and parameters with an
 * entry naming the module and the function that serve it, and acts_on adds the rule by which its
 * workspace is found and refused. The helpers at the top make the rules and the shared parameters,
 * the group functions assemble commands from them, and build_table joins the groups once into the
 * table that command_table() hands out. The root then mounts the entries in table order and passes
 * those it builds in full through with_web_address, which gives back the entry itself or a kept
 * copy with the address written into its help.
 */
#include "velmora/command_core/table.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "platform/text.h"
#include "velmora/commands/install.h"
#include "velmora/commands/web.h"
#include "velmora/core/command_context.h"

namespace velmora::command_core {

namespace {

using namespace platform::cli;
using core::acts_on;
using core::WorkspaceUse;

// The module of the root's own commands (start, stop, research, use, ...): loaded when one runs.
const char* const ROOT = "commands/root";
// The root's commands that only read (current, db status), in a module that links no init,
// Docker or investigation code.
const char* const ROOT_READS = "commands/root_reads";
// Workspace creation (init, ws create), apart from the commands that run a workspace.
const char* const INIT = "commands/init";
// The workspace commands sit in three modules along what they load: the listing and settings
// commands read files alone, the investigation commands talk to the graph, and knowledge moves
// whole databases, merges them and reaches the hosted service.
const char* const WORKSPACE = "commands/workspace";
// Two groups lead here: `workspace investigation` with the workspace as first argument, and the
// `inv` shortcut with --ws. Both name the same functions, so a parameter renamed in one of those
// functions has to be followed in both declarations.
const char* const INVESTIGATIONS = "commands/workspace_investigations";
// The db group's backup, applybackup and listbackups are served from this module too, beside the
// `workspace knowledge` commands, so a change of this path moves commands of both groups.
const char* const WORKSPACE_KNOWLEDGE = "commands/workspace_knowledge";

// The workspace named by --ws, refused with status 0 when it is not found, as by most commands.
WorkspaceUse on_ws() { return {.param = "ws"}; }
// The same, refused with status 1.
WorkspaceUse on_ws_failing() { return {.param = "ws", .status = 1}; }
// The workspace named by --ws, else the current one; `when_none` when neither names one.
WorkspaceUse on_ws_or_current(std::string when_none) {
  // The text is told when --ws is left out and no current workspace is set. A name that is given
  // but not found is a different refusal and does not use it.
  return {.param = "ws", .or_current = true, .when_none = std::move(when_none)};
}
// Shared by research and stop-research so that both give the same advice. The start and stop
// commands take the workspace as an argument, not through --ws, and therefore carry texts of their
// own.
const char* const NO_WORKSPACE = "No workspace specified. Use --ws or 'velmora use <name>'";

// The option may be left out, so a command that uses it needs a rule with or_current, and a
// when_none text for the case that no current workspace exists either. The rules refer to this
// parameter as "ws", the long option's name without its dashes; renaming the option would break
// the rules that say .param = "ws" and the rename lists that start from "ws".
Param ws_option(const char* help = "Target workspace") { return option("--ws,-w", help); }
// Parsing itself insists on a value here, so the rules paired with this parameter, such as
// on_ws(), have no current workspace to fall back on and carry no when_none text. Commands that
// should work on the current workspace take ws_option() instead.
Param required_ws() { return required_option("--ws,-w", "Target workspace"); }
// The commands that load a store dump in place of the database's store.
Param allow_unverified() {
  // Three commands take this flag: `workspace knowledge import`, `workspace knowledge restore` and
  // `db applybackup`. Being a flag it is off unless typed, so loading a dump without a checksum
  // has to be asked for on the command line each time.
  return flag("--allow-unverified", "Load a store dump that carries no checksum (made before dumps had one)");
}

// Common to `init` and `ws create`, so that both accept the same description of a new workspace.
// Each call returns a fresh vector: build_table appends two more options to its own copy for
// `init`, and `ws create` does not gain them.
std::vector<Param> creation_params() {
  // A choice gives the values it accepts and then the one used when the option is left out: a bare
  // `velmora init lab` asks for a "local" database and a "researcher" agent. Nothing declared here
  // ties --db-uri to the type "external", so any such check belongs to the function that creates
  // the workspace.
  return {argument("name"), choice("--db-type", {"local", "managed", "external"}, "local"),
          option("--db-uri", "External database URI"),
          choice("--agent-type", {"researcher", "knowledge_base", "analyzer", "custom"}, "researcher")};
}

// The workspace the commands of the workspace group name by their first argument, refused with
// status 0 when it is not found (status 1 for the knowledge commands that fail on it).
WorkspaceUse on_name(const char* param = "workspace_name") { return {.param = param}; }
// `workspace knowledge status` and `workspace knowledge backup` use this one. The exit status is
// the whole difference from on_name(): a script that backs up a misspelt workspace sees a failure,
// where most commands of the group print the error and end with 0.
WorkspaceUse on_name_failing() { return {.param = "workspace_name", .status = 1}; }
// The same for a command that refuses other things first, or words a missing workspace its own way.
WorkspaceUse on_name_deferred(int status, const char* param = "workspace_name") {
  // With deferred set, the workspace is not refused ahead of the command; its function meets the
  // missing one at the point where it wants to tell it. The status is still declared here: 0 for
  // the two config commands, 1 for knowledge commit, import and restore. A function put under this
  // rule must be ready to run with a workspace that does not exist.
  return {.param = param, .deferred = true, .status = status};
}
// The named workspace, else the current one; one without its velmora.yaml is not found.
WorkspaceUse named_or_current(const char* param) {
  // Serves the two info commands, `workspace info [name]` and `ws info --ws name`. The caller
  // passes the parameter's name because the first calls it "name" and the second "ws"; a name that
  // matches no parameter of the command would leave the rule without a value to look at.
  return {.param = param, .or_current = true, .when_none = "No current workspace set", .configured = true};
}
// The workspace a command deletes: its entry must be a directory itself.
WorkspaceUse removed_workspace() { return {.param = "name", .own_directory = true}; }

// The functions named here are also reached from the shortcuts ws, remote and inv, which map their
// own parameter names onto the ones declared in this group. An argument's name is thus part of the
// contract with its function: were "workspace_name" changed for `remote add`, the pair {"ws",
// "workspace_name"} in remote_group would have to change with it, and so would the rule's param.
Command workspace_group() {
  // acts_on returns the entry with the workspace rule attached. on_name() without an argument
  // looks at "workspace_name", so in `workspace remote add lab origin <url>` it is "lab" that gets
  // checked, while "name" is the remote's own name.
  const Entry remote_add = acts_on(on_name(), {WORKSPACE, "workspace_remote_add"});
  // The rules differ on purpose between neighbours. `info` without a name falls back to the
  // current workspace, while `status` has only may_omit, so leaving the name out is no error and
  // its function deals with the absence. Among the knowledge commands, pull, list and apply end
  // with status 0 on a missing workspace and the other five with 1. Copying an entry from the line
  // above can therefore change the exit status a script sees.
  return group(
      "workspace", "Manage Velmora workspaces",
      {command("list", "List all workspaces", {}, {WORKSPACE, "workspace_list"}),
       command("remove", "Remove a workspace", {argument("name")},
               acts_on(removed_workspace(), {WORKSPACE, "workspace_remove"})),
       command("info", "Show workspace database connection details", {argument("name", false)},
               acts_on(named_or_current("name"), {WORKSPACE, "workspace_info"})),
       command("status", "Show workspace status", {argument("name", false)},
               acts_on({.param = "name", .may_omit = true}, {WORKSPACE, "workspace_status"})),
       command("config", "Set workspace configuration values", {argument("name"), argument("key"), argument("value")},
               acts_on(on_name_deferred(0, "name"), {WORKSPACE, "workspace_config"})),
       command("setport", "Set the service port for a workspace", {argument("name"), integer_argument("port")},
               acts_on(on_name("name"), {WORKSPACE, "workspace_setport"})),
       command("env", "Edit workspace environment variables (creates if not exists)", {argument("workspace")},
               acts_on(on_name("workspace"), {WORKSPACE, "workspace_env"})),
       group("remote", "Manage workspace remotes (like git remote)",
             {command("add",
                      "Add a remote to the workspace.\n\nThis is a local operation - no authentication required.\n"
                      "Write permissions are verified at push time.\n\nExamples:\n"
                      "    velmora workspace remote add my-research origin {VELMORA_WEB_URL}/tovan1/main-repo\n"
                      "    velmora workspace remote add my-research backup {VELMORA_WEB_URL}/tovan1/backup",
                      {argument("workspace_name"), argument("name"), argument("url")}, remote_add),
              command("list",
                      "List remotes for a workspace.\n\nExamples:\n"
                      "    velmora workspace remote list my-research\n"
                      "    velmora workspace remote list my-research -v",
                      {argument("workspace_name"), flag("-v,--verbose", "Show full URLs")},
                      acts_on(on_name(), {WORKSPACE, "workspace_remote_list"})),
              command("remove",
                      "Remove a remote from the workspace.\n\nExamples:\n"
                      "    velmora workspace remote remove my-research backup",
                      {argument("workspace_name"), argument("name")},
                      acts_on(on_name(), {WORKSPACE, "workspace_remote_remove"})),
              command("rename",
                      "Rename a remote.\n\nExamples:\n"
                      "    velmora workspace remote rename my-research origin upstream",
                      {argument("workspace_name"), argument("old_name"), argument("new_name")},
                      acts_on(on_name(), {WORKSPACE, "workspace_remote_rename"})),
              command("set-url",
                      "Change the URL for a remote.\n\nExamples:\n"
                      "    velmora workspace remote set-url my-research origin {VELMORA_WEB_URL}/newuser/repo",
                      {argument("workspace_name"), argument("name"), argument("url")},
                      acts_on(on_name(), {WORKSPACE, "workspace_remote_set_url"}))}),
       group("knowledge", "Manage workspace knowledge graphs",
             {command("commit", "Create a local commit (doesn't upload to backend)",
                      {argument("workspace_name"), required_option("--message,-m", "Commit message")},
                      acts_on(on_name_deferred(1), {WORKSPACE_KNOWLEDGE, "workspace_knowledge_commit"})),
              command("pull",
                      "Pull knowledge from backend (downloads commit file)\n\nExamples:\n"
                      "    velmora workspace knowledge pull my-workspace brenlow/metabolism\n"
                      "    velmora workspace knowledge pull my-workspace brenlow/metabolism:latest\n"
                      "    velmora workspace knowledge pull my-workspace brenlow/metabolism:abc123",
                      {argument("workspace_name"), argument("source")},
                      acts_on(on_name(), {WORKSPACE_KNOWLEDGE, "knowledge_pull"})),
              command("list", "List pulled knowledge files", {argument("workspace_name")},
                      acts_on(on_name(), {WORKSPACE_KNOWLEDGE, "knowledge_list"})),
              command("apply",
                      "Apply pulled knowledge to database\n\nSource can be:\n- Short hash: dff479eb\n"
                      "- Full hash: dff479eb3ed5a6f12f54cbace773b305b385a8717b683705021e5468fe12d3b4",
                      {argument("workspace_name"), argument("source"), option("--merger", "Specific merger to use"),
                       flag("--dry-run", "Preview what would be applied"), flag("--yes,-y", "Apply without asking")},
                      acts_on(on_name(), {WORKSPACE_KNOWLEDGE, "knowledge_apply"})),
              command("import", "Import dump file into Neo4j database",
                      {argument("workspace_name"), argument("source"), flag("--overwrite", "Overwrite existing data"),
                       allow_unverified()},
                      acts_on(on_name_deferred(1), {WORKSPACE_KNOWLEDGE, "workspace_knowledge_import"})),
              command("status", "Show knowledge status", {argument("workspace_name")},
                      acts_on(on_name_failing(), {WORKSPACE_KNOWLEDGE, "workspace_knowledge_status"})),
              command("backup", "Backup current database state",
                      {argument("workspace_name"), option("--name", "Backup name (default: timestamp)")},
                      acts_on(on_name_failing(), {WORKSPACE_KNOWLEDGE, "knowledge_backup"})),
              command("restore", "Restore from backup",
                      {argument("workspace_name"), argument("backup_name"), allow_unverified()},
                      acts_on(on_name_deferred(1), {WORKSPACE_KNOWLEDGE, "workspace_knowledge_restore"}))}),
       group("investigation", "Manage research investigations",
             {command("create",
                      "Create a new research investigation\n\nExamples:\n"
                      "    velmora workspace investigation create my-workspace \"How do mRNA vaccines trigger immune "
                      "response?\"\n"
                      "    velmora workspace investigation create my-workspace \"What causes protein misfolding in "
                      "Alzheimer's?\"",
                      {argument("workspace_name"), argument("research_question"),
                       option("--metadata,-m", "JSON metadata for the investigation")},
                      acts_on(on_name(), {INVESTIGATIONS, "investigation_create"})),
              command("list", "List all investigations in a workspace",
                      {argument("workspace_name"), flag("--detailed,-d", "Show detailed information"),
                       choice("--format", {"table", "json"}, "table")},
                      acts_on(on_name(), {INVESTIGATIONS, "investigation_list"})),
              command("status", "Show detailed investigation status",
                      {argument("workspace_name"), argument("investigation_id")},
                      acts_on(on_name(), {INVESTIGATIONS, "investigation_status"})),
              command("update", "Update investigation status",
                      {argument("workspace_name"), argument("investigation_id"),
                       choice("--status", {"in_progress", "paused", "completed", "archived"})},
                      acts_on(on_name(), {INVESTIGATIONS, "investigation_update"}))})});
}

// No entry here carries a workspace rule, so these commands run without any workspace being named.
// The tokens are deliberately absent from the parameters: a value typed as an argument ends up in
// the shell's history and can be seen in the process list. A new command that needs a secret
// should likewise declare only the name it is stored under.
Command auth_group() {
  const char* const AUTH = "commands/auth";
  return group(
      "auth", "Manage authentication for Velmora and GitHub",
      {command("login",
               "Sign in to the Velmora service.\n\n"
               "The access token is asked for without echo; it is never taken from the command line.",
               {option("--user,-u", "Account name")}, {AUTH, "auth_login"}),
       command("addkey",
               "Store a GitHub access token under a key name.\n\n"
               "The token is asked for without echo. The first key becomes the current one.",
               {argument("name")}, {AUTH, "auth_addkey"}),
       command("usekey", "Make a stored GitHub key the current one.", {argument("name")}, {AUTH, "auth_usekey"}),
       command("listkeys", "List the stored GitHub keys (never their tokens).", {}, {AUTH, "auth_listkeys"})});
}

// Three of the commands live in one module; `install` is served by another, whose header also
// supplies the workspace rule through target_workspace(), so that rule is changed there and not in
// this table.
Command agent_group() {
  const char* const AGENT = "commands/agent";
  // The --type values of `init` are a list apart from the --agent-type values in creation_params:
  // "basic" is accepted only here, "knowledge_base" and "custom" only there. A new kind of agent
  // has to be considered in both. The rule of `init` also carries a follow-up hint in .then, with
  // {name} marking where the workspace's name belongs.
  return group("agent",
               "Manage workspace agents\n\n"
               "Each workspace has one main agent that processes research,\n"
               "manages knowledge, and provides an API for interaction.\n\n"
               "To start/stop agents, use workspace-level commands:\n"
               "    velmora start my-workspace      # Start DB + agent\n"
               "    velmora stop my-workspace       # Stop DB + agent\n\n"
               "Examples:\n"
               "    velmora agent init my-workspace\n"
               "    velmora agent status my-workspace\n"
               "    velmora agent logs my-workspace -f",
               {command("status",
                        "Check agent status\n\nShows whether the agent process is running.\n\nExamples:\n"
                        "    velmora agent status my-workspace",
                        {argument("workspace_name")}, acts_on(on_name(), {AGENT, "agent_status"})),
                command("logs",
                        "View agent logs\n\nShows the agent's log output.\n\nExamples:\n"
                        "    velmora agent logs my-workspace                # Last 50 lines\n"
                        "    velmora agent logs my-workspace -n 100         # Last 100 lines\n"
                        "    velmora agent logs my-workspace --follow       # Follow output\n"
                        "    velmora agent logs my-workspace -f             # Short form",
                        {argument("workspace_name"), integer_option("--lines,-n", "Number of lines to show", 50),
                         flag("--follow,-f", "Follow log output")},
                        acts_on(on_name(), {AGENT, "agent_logs"})),
                command("init",
                        "Initialize agent.py for a workspace\n\n"
                        "Creates a new agent.py file with boilerplate code based on the agent type.\n\n"
                        "Examples:\n    velmora agent init my-workspace\n"
                        "    velmora agent init my-workspace --type researcher\n"
                        "    velmora agent init my-workspace --type analyzer",
                        {argument("workspace_name"), choice("--type", {"researcher", "analyzer", "basic"}, "researcher",
                                                            "Type of agent to create")},
                        acts_on({.param = "workspace_name", .then = "Create it first: velmora init {name}"},
                                {AGENT, "agent_init"})),
                command("install",
                        "Install agent as main agent for workspace\n\n"
                        "By default, installs the agent's tracked branch from the registry.\n"
                        "Use --branch to install a specific branch, tag, or commit.\n\nExamples:\n"
                        "    velmora agent install velmora/orvane --ws my-workspace\n"
                        "    velmora agent install velmora/orvane --ws my-workspace --branch develop\n"
                        "    velmora agent install ./my-agent --ws my-workspace",
                        {argument("agent_source"), required_ws(),
                         option("--branch,-b", "Branch/tag/commit to install (default: agent's tracked branch)"),
                         option("--key,-k", "Specific auth key for private repos")},
                        acts_on(commands::install::target_workspace(), {"commands/install", "agent_install"}))});
}

// Examples in the events group's layout: a comment line above each command line.
std::string with_examples(const std::string& first_line,
                          const std::vector<std::pair<std::string, std::string>>& examples) {
  // The heading ends its own line, and each example below starts with a line break, which puts a
  // blank line before the first example and between any two.
  std::string text = first_line + "\n\nExamples:\n";
  // For the pair {"# Show", "velmora x"} this appends a line break, the indented comment, and the
  // indented command with a line break of its own. The four blanks match the examples typed out by
  // hand in the other groups.
  for (const auto& [comment, command] : examples) text += "\n    " + comment + "\n    " + command + "\n";
  // Drops the line break after the last command, so the help does not end in an empty line. The
  // text is never empty at this point, since the heading was put in first; with no examples it is
  // the heading's own line break that goes.
  text.pop_back();
  return text;
}

// These entries have no acts_on, so the workspace is passed on as typed and a missing one is for
// the events functions to handle. Note that -f differs by command: in `show` it means --follow, in
// `clear` it means --force and skips the confirmation before the history is cleared.
Command events_group() {
  const char* const EVENTS = "commands/events";
  return group("events", "View and monitor agent events",
               {command("show",
                        with_examples("View events from workspace.",
                                      {{"# Show last 100 events", "velmora events show my-workspace"},
                                       {"# Follow real-time events", "velmora events show my-workspace -f"},
                                       {"# Show last 50 events", "velmora events show my-workspace -n 50"},
                                       {"# Filter by event type", "velmora events show my-workspace -t discovery"}}),
                        {argument("workspace"), flag("--follow,-f", "Follow real-time events (like tail -f)"),
                         integer_option("--limit,-n", "Number of recent events to show", 100),
                         option("--type,-t", "Filter by event type (discovery, challenge, progress, etc.)", "TEXT")},
                        {EVENTS, "events_show"}),
                command("stats",
                        with_examples("Show statistics for workspace.",
                                      {{"# Show statistics", "velmora events stats my-workspace"},
                                       {"# Output as JSON", "velmora events stats my-workspace --json"}}),
                        {argument("workspace"), flag("--json", "Output as JSON")}, {EVENTS, "events_stats"}),
                command("clear",
                        with_examples("Clear event history for workspace.",
                                      {{"# Clear events with confirmation", "velmora events clear my-workspace"},
                                       {"# Clear without confirmation", "velmora events clear my-workspace -f"}}),
                        {argument("workspace"), flag("--force,-f", "Skip confirmation")}, {EVENTS, "events_clear"})});
}

// Standards are not tied to a workspace; only `validate` names one. Its rule is deferred with no
// status given, so the function itself tells a missing workspace and the default status applies.
Command standards_group() {
  const char* const STANDARDS = "commands/standards";
  // One declaration serves create, show, edit and install, where the identifier is required.
  // `validate` declares its own with false, because leaving it out there selects the other mode,
  // in which the workspace is analyzed and compatible standards are suggested.
  const Param standard_id = argument("standard_id");
  return group(
      "standards", "Manage community standards",
      {command("list", "List available standards", {choice("--type", {"all", "builtin", "community"}, "all")},
               {STANDARDS, "standards_list"}),
       command("create",
               "Create a new community standard\n\nExamples:\n"
               "    # Simple labels and relationships\n"
               "    velmora standards create my-org/genomics \\\n"
               "        --description \"Genomics research\" \\\n"
               "        --labels \"Gene,Variant,Phenotype\" \\\n"
               "        --relationships \"Gene-HAS_VARIANT->Variant,Variant-CAUSES->Phenotype\"\n\n"
               "    # Extending another standard\n"
               "    velmora standards create my-org/clinical-genomics \\\n"
               "        --description \"Clinical genomics\" \\\n"
               "        --extends medical-research/v1 \\\n"
               "        --labels \"Gene,Variant\" \\\n"
               "        --relationships \"Patient-HAS_VARIANT->Variant\"",
               {standard_id, required_option("--description", "Standard description"),
                option("--labels", "Comma-separated node labels"),
                option("--relationships", "Relationships in format: From-TYPE->To,From2-TYPE2->To2"),
                option("--extends", "Parent standard to extend")},
               {STANDARDS, "standards_create"}),
       command("show", "Show details of a standard",
               {standard_id, choice("--format", {"text", "yaml", "docs"}, "text")}, {STANDARDS, "standards_show"}),
       command("edit", "Edit a community standard YAML file", {standard_id}, {STANDARDS, "standards_edit"}),
       command("validate",
               "Check what standards a workspace could follow\n\n"
               "Without standard_id: Analyzes workspace and suggests compatible standards\n"
               "With standard_id: Checks specific standard compatibility",
               {argument("workspace_name"), argument("standard_id", false)},
               acts_on({.param = "workspace_name", .deferred = true}, {STANDARDS, "standards_validate"})),
       command("install",
               "Install a community standard from registry\n\nExample:\n"
               "    velmora standards install brenlow/medical-genomics",
               {standard_id, option("--registry", "Registry URL")}, {STANDARDS, "standards_install"})});
}

// ---- clusters and the global services ----

Command cluster_group() {
  const char* const CLUSTER = "commands/cluster";
  // Only `add` has a workspace rule, as it is the one command that names a single workspace. For
  // start and stop the workspaces come from the cluster, so the table has nothing to check
  // beforehand, and an unknown cluster name is likewise left to the functions. --force also means
  // different things in the two: start despite port conflicts, or stop without being asked.
  return group(
      "cluster", "Manage agent clusters",
      {command("create", "Create a new cluster", {argument("name")}, {CLUSTER, "cluster_create"}),
       // A missing cluster is told before a missing workspace.
       command("add", "Add workspace to cluster", {argument("cluster_name"), argument("workspace_name")},
               acts_on({.param = "workspace_name", .deferred = true}, {CLUSTER, "cluster_add"})),
       command("list", "List all clusters", {}, {CLUSTER, "cluster_list"}),
       command("info", "Show cluster details", {argument("name")}, {CLUSTER, "cluster_info"}),
       command("start", "Start all workspaces in a cluster",
               {argument("cluster_name"), flag("--skip-running", "Skip already running workspaces"),
                flag("--force", "Start even if port conflicts exist")},
               {CLUSTER, "cluster_start"}),
       command("stop", "Stop workspaces in a cluster",
               {argument("cluster_name"), flag("--exclusive-only", "Only stop workspaces not in other clusters"),
                flag("--force", "Stop without confirmation prompts")},
               {CLUSTER, "cluster_stop"})});
}

// None of these commands names a workspace, because the Redis service is shared by all of them;
// `stop` therefore reaches well beyond this group and ends running workspaces first. As in the
// events group, -f changes its meaning: --force in `stop`, --follow in `logs`.
Command services_group() {
  const char* const SERVICES = "commands/services";
  return group(
      "services", "Manage global Velmora services (Redis for events)",
      {command("start",
               "Start global Velmora services.\n\nStarts:\n- Redis (for real-time event streaming and monitoring)\n\n"
               "The Redis service is shared across all workspaces for centralized\n"
               "event aggregation and real-time monitoring.\n\nExamples:\n"
               "    velmora services start           # Use default port (6379)\n"
               "    velmora services start --redis 6380  # Use custom port",
               {integer_option("--redis", "Redis port (default: 6379 or from config)", 6379)},
               {SERVICES, "services_start"}),
       command("stop",
               "Stop global Velmora services (Redis).\n\n"
               "This will automatically stop all running workspaces first, then stop Redis.\n\nExamples:\n"
               "    velmora services stop         # Ask for confirmation, stop all\n"
               "    velmora services stop --force # Skip confirmation",
               {flag("--force,-f", "Skip confirmation and stop everything")}, {SERVICES, "services_stop"}),
       command("status",
               "Check status of global Velmora services.\n\nShows:\n- Docker availability\n- Redis running status\n\n"
               "Example:\n    velmora services status",
               {}, {SERVICES, "services_status"}),
       command("restart",
               "Restart global Velmora services.\n\nStops and starts the global Redis service.\n\n"
               "Example:\n    velmora services restart",
               {}, {SERVICES, "services_restart"}),
       command("logs",
               "Show logs from global Redis service.\n\nExample:\n"
               "    velmora services logs           # Show last 100 lines\n"
               "    velmora services logs -f        # Follow logs\n"
               "    velmora services logs -n 50     # Show last 50 lines",
               {flag("--follow,-f", "Follow log output"), integer_option("--tail,-n", "Number of lines to show", 100)},
               {SERVICES, "services_logs"})});
}

Command ws_group() {
  // A rename pair gives the command's own parameter first and the function's parameter second. `ws
  // config key value --ws lab` thus calls workspace_config with name = "lab", just as `workspace
  // config lab key value` does.
  const std::vector<std::pair<std::string, std::string>> ws_is_name = {{"ws", "name"}};
  // Passed on unchanged, so `ws create` offers the four shared parameters and neither --here nor
  // --from-agent. Its function is ws_create, not the init function, although both sit in the same
  // module.
  std::vector<Param> create = creation_params();
  // Where an entry renames a parameter, its workspace rule uses the name after renaming: `env`
  // declares the argument "name", renames it to "workspace", and its rule is on_name("workspace").
  // `info` needs no pair, since ws_info is a function of its own that is given "ws". `setdefault`
  // is the root's `use` under another name, so the two cannot drift apart in what they do.
  return group("ws",
               "Workspace management (shortcut for 'workspace')\n\nExamples:\n"
               "    velmora ws create my-workspace\n    velmora ws list\n"
               "    velmora ws info --ws my-workspace",
               {command("create",
                        "Create a new workspace\n\nExamples:\n    velmora ws create my-workspace\n"
                        "    velmora ws create research-project --db-type local",
                        create, {INIT, "ws_create"}),
                command("list", "List all workspaces", {}, {WORKSPACE, "workspace_list"}),
                command("info", "Show workspace details", {option("--ws,-w", "Workspace name")},
                        acts_on(named_or_current("ws"), {WORKSPACE, "ws_info"})),
                command("remove", "Delete a workspace", {argument("name")},
                        acts_on(removed_workspace(), {WORKSPACE, "workspace_remove"})),
                command("config", "Set config value",
                        {argument("key"), argument("value"), required_option("--ws,-w", "Workspace name")},
                        acts_on(on_name_deferred(0, "name"), {WORKSPACE, "workspace_config", ws_is_name})),
                command("env", "Edit .env file", {argument("name")},
                        acts_on(on_name("workspace"), {WORKSPACE, "workspace_env", {{"name", "workspace"}}})),
                command("setdefault",
                        "Set default workspace (skip --ws flag)\n\nExamples:\n    velmora ws setdefault my-workspace",
                        {argument("name")}, acts_on(on_name(), {ROOT, "use", {{"name", "workspace_name"}}}))});
}

// Its examples show the web address where kWebAddress stands: with_web_address fills it in.
Command remote_group() {
  // Held as a std::string so that + can join it with the literals on either side; two bare
  // literals cannot be added in C++. The marker itself goes into the table, which lets the table
  // be built without reading any configuration.
  const std::string web = kWebAddress;
  // Each of the five commands needs this pair: they take the workspace through --ws, while the
  // functions they share with `workspace remote` expect it as workspace_name. The rule is
  // accordingly on_name() and not on_ws(), because it looks at the name after renaming.
  const std::vector<std::pair<std::string, std::string>> ws_is_workspace = {{"ws", "workspace_name"}};
  // A new example that shows an address must put the marker in the help of a group or command. The
  // text of a parameter is not searched or filled in, so a marker placed there would reach the
  // user as it stands.
  return group(
      "remote",
      "Manage workspace remotes (like git remote).\n\n"
      "Remotes define where you can push investigations.\n\nExamples:\n"
      "    velmora remote add origin " +
          web +
          "/user/repo --ws my-workspace\n"
          "    velmora remote list --ws my-workspace\n"
          "    velmora remote remove backup --ws my-workspace",
      {command("add",
               "Add a remote to the workspace.\n\nExamples:\n    velmora remote add origin " + web +
                   "/user/repo --ws my-workspace\n    velmora remote add backup " + web +
                   "/user/backup --ws my-workspace",
               {argument("name"), argument("url"), required_ws()},
               acts_on(on_name(), {WORKSPACE, "workspace_remote_add", ws_is_workspace})),
       command("list",
               "List remotes for a workspace.\n\nExamples:\n"
               "    velmora remote list --ws my-workspace\n    velmora remote list --ws my-workspace -v",
               {required_ws(), flag("-v,--verbose", "Show full URLs")},
               acts_on(on_name(), {WORKSPACE, "workspace_remote_list", ws_is_workspace})),
       command("remove",
               "Remove a remote from the workspace.\n\nExamples:\n    velmora remote remove backup --ws my-workspace",
               {argument("name"), required_ws()},
               acts_on(on_name(), {WORKSPACE, "workspace_remote_remove", ws_is_workspace})),
       command("rename", "Rename a remote.\n\nExamples:\n    velmora remote rename origin upstream --ws my-workspace",
               {argument("old_name"), argument("new_name"), required_ws()},
               acts_on(on_name(), {WORKSPACE, "workspace_remote_rename", ws_is_workspace})),
       command("set-url",
               "Change the URL for a remote.\n\nExamples:\n    velmora remote set-url origin " + web +
                   "/newuser/repo --ws my-workspace",
               {argument("name"), argument("url"), required_ws()},
               acts_on(on_name(), {WORKSPACE, "workspace_remote_set_url", ws_is_workspace}))});
}

Command inv_group() {
  // `create` does not use this list but spells out its own, as it has a second parameter to map:
  // the shortcut's "question" is the function's "research_question".
  const std::vector<std::pair<std::string, std::string>> ws_is_workspace = {{"ws", "workspace_name"}};
  // `list` takes no --format, yet the function behind it expects one, so its entry supplies the
  // fixed value "table" after the renames. Dropping that value would leave the function without a
  // parameter it is otherwise always given. `rename` is the exception in this group: it runs a
  // function of the root's module that takes "ws" under that name, hence on_ws() and no rename
  // list.
  return group(
      "inv",
      "Investigation management (shortcut)\n\nExamples:\n"
      "    velmora inv create \"Research question\" --ws my-workspace\n"
      "    velmora inv list --ws my-workspace\n"
      "    velmora inv status my-study --ws my-workspace",
      {command("create",
               "Create a new investigation\n\nExamples:\n"
               "    velmora inv create \"How do T-cells target tumors?\" --ws my-workspace",
               {argument("question"), required_ws(), option("--metadata,-m", "JSON metadata")},
               acts_on(on_name(), {INVESTIGATIONS,
                                   "investigation_create",
                                   {{"ws", "workspace_name"}, {"question", "research_question"}}})),
       // The shortcut always shows the table form.
       command("list", "List all investigations\n\nExamples:\n    velmora inv list --ws my-workspace",
               {required_ws(), flag("--detailed,-d", "Show detailed info")},
               acts_on(on_name(), {INVESTIGATIONS, "investigation_list", ws_is_workspace, {{"format", "table"}}})),
       command("status", "Show investigation status\n\nExamples:\n    velmora inv status inv_abc123 --ws my-workspace",
               {argument("investigation_id"), required_ws()},
               acts_on(on_name(), {INVESTIGATIONS, "investigation_status", ws_is_workspace})),
       command("update",
               "Update investigation settings\n\nExamples:\n"
               "    velmora inv update inv_abc123 --ws my-workspace --status completed",
               {argument("investigation_id"), required_ws(),
                choice("--status", {"in_progress", "paused", "completed", "archived"})},
               acts_on(on_name(), {INVESTIGATIONS, "investigation_update", ws_is_workspace})),
       command("rename",
               "Rename an investigation\n\nExamples:\n    velmora inv rename inv_abc123 my-study --ws my-workspace",
               {argument("investigation_id"), argument("new_name"), required_ws()},
               acts_on(on_ws(), {ROOT, "inv_rename"}))});
}

// Knowledge versioning of single investigations (module commands/knowledge, its read-only status
// and log in commands/knowledge_reports): the commands in the order the root attaches them; `db`
// below is the group this module's backup commands join.
std::vector<Command> knowledge_commands() {
  const char* const KNOWLEDGE = "commands/knowledge";
  const char* const KNOWLEDGE_REPORTS = "commands/knowledge_reports";
  // Eight of the nine act on the workspace in --ws; `fetch` has no rule because it only fills the
  // local cache. --newid and --force of `import` are boolean options and want a value, as in
  // `--newid true`, unlike a flag such as --imports. `push` declares --remote as a choice with no
  // listed values: that form is used for its default, "origin", and other names such as "backup"
  // are meant to be accepted.
  return {
      command("commit",
              "Create a manual commit of an investigation's current state.\n\nExamples:\n"
              "    velmora commit inv_abc123 --ws my-workspace -m \"Analyzed VEGF pathway interactions\"",
              {argument("investigation"), required_ws(), required_option("-m", "Commit message")},
              acts_on(on_ws(), {KNOWLEDGE, "knowledge_commit"})),
      command("status",
              "Show investigation status and optionally import history.\n\nExamples:\n"
              "    velmora status inv_abc123 --ws my-workspace\n"
              "    velmora status inv_abc123 --ws my-workspace --imports",
              {argument("investigation"), required_ws(), flag("--imports", "Show import history")},
              acts_on(on_ws(), {KNOWLEDGE_REPORTS, "knowledge_status"})),
      command(
          "log",
          "Show the commit history for an investigation.\n\nExamples:\n    velmora log inv_abc123 --ws my-workspace",
          {argument("investigation"), required_ws()}, acts_on(on_ws(), {KNOWLEDGE_REPORTS, "knowledge_log"})),
      command("export",
              "Export an investigation to a local file.\n\nExamples:\n"
              "    velmora export inv_abc123 --ws my-workspace\n"
              "    velmora export inv_abc123 --ws my-workspace --format tavik -o ./export.tavik",
              {argument("investigation"), required_option("--ws,-w", "Source workspace"),
               choice("--format", {"vlmr", "tavik", "json"}, "vlmr", "Export format"),
               option("--output,-o", "Output file path")},
              acts_on(on_ws(), {KNOWLEDGE, "knowledge_export"})),
      command("restore",
              "Restore an investigation to a specific commit state.\n\n"
              "This will DELETE all current data for the investigation and reimport\n"
              "from the specified commit's .vlmr snapshot.\n\n"
              "WARNING: This action cannot be undone. All changes after the specified\n"
              "commit will be lost.\n\nExamples:\n"
              "    velmora restore abc123 --inv inv_xyz --ws my-workspace\n\n"
              "To see available commits:\n    velmora log inv_xyz --ws my-workspace",
              {argument("commit_hash"), required_option("--inv,-i", "Investigation ID to restore"), required_ws()},
              acts_on(on_ws(), {KNOWLEDGE, "knowledge_restore"})),
      command("push",
              "Push investigation commits to a remote.\n\nYou can only push to repos you own.\n\nExamples:\n"
              "    velmora push inv_abc123 --ws my-workspace\n"
              "    velmora push inv_abc123 --ws my-workspace --remote backup",
              {argument("investigation"), required_option("--ws,-w", "Source workspace"),
               choice("--remote,-r", {}, "origin", "Remote to push to (default: origin)")},
              acts_on(on_ws(), {KNOWLEDGE, "knowledge_push"})),
      command("fetch",
              "Download a remote investigation to local cache.\n\nSOURCE format: owner/repo/investigation\n\n"
              "Examples:\n"
              "    velmora fetch quennet/cancer-research/inv_tcell\n"
              "    velmora fetch quennet/cancer-research/inv_tcell --commit 0bb17b8\n"
              "    velmora fetch quennet/cancer-research/inv_tcell:0bb17b8",
              {argument("source"), option("--commit,-c", "Specific commit hash to fetch (default: latest)")},
              {KNOWLEDGE, "knowledge_fetch"}),
      command("import",
              "Create a NEW local investigation from a remote source.\n\n"
              "By default, preserves the original investigation ID for traceability.\n"
              "Use --newid true to generate a fresh ID (fork/derive behavior).\n"
              "Use --as to set a custom display name (independent of ID).\n\n"
              "SOURCE format: owner/repo/investigation\n\nExamples:\n"
              "    # Preserve original ID (default)\n"
              "    velmora import quennet/cancer-research/inv_tcell --ws my-workspace\n\n"
              "    # Preserve ID, set custom name\n"
              "    velmora import quennet/cancer-research/inv_tcell --ws my-workspace --as \"T-Cell Study\"\n\n"
              "    # Generate new ID (fork), set custom name\n"
              "    velmora import quennet/cancer-research/inv_tcell --ws my-workspace --newid true --as \"My Fork\"\n\n"
              "    # Generate new ID (fork), no custom name\n"
              "    velmora import quennet/cancer-research/inv_tcell --ws my-workspace --newid true",
              {argument("source"), required_ws(), option("--as", "Custom display name for the investigation"),
               boolean_option("--newid", "Generate a new ID instead of preserving the source ID (fork behavior)"),
               boolean_option("--force", "Overwrite existing investigation (use with caution)")},
              acts_on(on_ws(), {KNOWLEDGE, "knowledge_import"})),
      command("merge",
              "Integrate content from a remote investigation INTO an existing local investigation.\n\n"
              "ALL merges go through the pluggable KnowledgeCombiner system.\nBuilt-in mergers:\n"
              "  - basic (default): Deduplicates by ID and statement\n"
              "  - additive: Adds everything, minimal deduplication\n"
              "  - strict: Only high-confidence items\n\n"
              "NEVER overwrites the target investigation's research question.\n\n"
              "SOURCE format: owner/repo/investigation\n\nExamples:\n"
              "    velmora merge quennet/cancer-research/inv_tcell --into inv_abc123 --ws my-workspace\n"
              "    velmora merge quennet/research/tcell --into inv_abc --ws my-ws --merger strict",
              {argument("source"), required_option("--into", "Target investigation ID"), required_ws(),
               option("--merger", "Merger to use: basic, additive, strict")},
              acts_on(on_ws(), {KNOWLEDGE, "knowledge_merge"})),
  };
}

Command db_group() {
  // Covers a command whose only parameter is the required --ws and whose function is in the root's
  // module. `stop` has an additional flag and `status` is served by the reading module, so both
  // are written out in full below.
  auto db_command = [](const char* name, const char* help) {
    // The function's name is made from the command's: "start" gives "db_start". Renaming the
    // command through this helper therefore changes the function looked up as well. The
    // std::string is needed because "db_" and name are both character pointers, which cannot be
    // added.
    return command(name, help, {required_ws()}, acts_on(on_ws(), {ROOT, std::string("db_") + name}));
  };
  // The exit status on a missing workspace splits this group: start, stop and status end with 0,
  // the three backup commands with 1. Those three share a module with `workspace knowledge` and
  // not with start and stop.
  return group(
      "db",
      "Database-level backup and restore operations.\n\n"
      "These commands operate on the entire Neo4j database, not individual investigations.\n"
      "For investigation-level restore, use: velmora restore <commit> --inv <inv>",
      {command("query",
               "Run Cypher query\n\nExamples:\n    velmora db query \"MATCH (n) RETURN n LIMIT 5\" --ws my-workspace",
               {argument("cypher_query"), required_ws()},
               // An empty --ws queries the workspace in the current directory; any name that names
               // no workspace is told in the query's own words.
               acts_on({.param = "ws", .may_omit = true, .deferred = true}, {"commands/query", "db_query"})),
       db_command("start", "Start workspace database\n\nExamples:\n    velmora db start --ws my-workspace"),
       command("stop", "Stop workspace database\n\nExamples:\n    velmora db stop --ws my-workspace",
               {required_ws(), flag("--force", "Stop even while the workspace's research agent runs")},
               acts_on(on_ws(), {ROOT, "db_stop"})),
       command("status", "Check database status\n\nExamples:\n    velmora db status --ws my-workspace", {required_ws()},
               acts_on(on_ws(), {ROOT_READS, "db_status"})),
       command("backup",
               "Backup entire database state.\n\nExamples:\n    velmora db backup --ws my-workspace\n"
               "    velmora db backup --ws my-workspace --name before-migration",
               {required_ws(), option("--name", "Backup name (default: timestamp)")},
               acts_on(on_ws_failing(), {WORKSPACE_KNOWLEDGE, "db_backup"})),
       command("applybackup",
               "Apply a backup to restore the entire database.\n\n"
               "WARNING: This overwrites ALL data in the database, not just one investigation.\n\n"
               "Examples:\n    velmora db applybackup 20240120_103045 --ws my-workspace",
               {argument("backup_name"), required_ws(), allow_unverified()},
               acts_on(on_ws_failing(), {WORKSPACE_KNOWLEDGE, "db_applybackup"})),
       command("listbackups",
               "List available database backups.\n\nExamples:\n    velmora db listbackups --ws my-workspace",
               {required_ws()}, acts_on(on_ws_failing(), {WORKSPACE_KNOWLEDGE, "db_listbackups"}))});
}

// The artefact exports: the Tavik artefact folder and a workspace's artifact set.
Command tavik_group() {
  const char* const TAVIK = "commands/tavik";
  // Only `export` works on a workspace; `info` and `verify` take the path of an artefact folder
  // and need none. The option's long form is --workspace here, so the rule's param is "workspace"
  // although the short form is the usual -w. Both refusals are put off: none_deferred covers the
  // case that no workspace is named, deferred the case that the named one is not found.
  return group(
      "tavik",
      "Tavik Protocol integration commands.\n\nCreate and manage Tavik Artefacts for Tavik Protocol proposals.\n\n"
      "Examples:\n    velmora tavik export <investigation_id>\n"
      "    velmora tavik export <investigation_id> --contributor \"researcher1\"\n"
      "    velmora tavik verify ./my-research.tavik",
      {command("export",
               "Export an investigation as a Tavik Artefact (.tavik folder).\n\n"
               "Creates a Tavik Artefact folder containing:\n- manifest.json: Artefact metadata and checksums\n"
               "- research.vlmr: Full inquiry graph (v2 format)\n- sources/refs.json: Citation references\n"
               "- experiments/protocols.json: Proposed experiment protocols\n"
               "- signatures/: Blockchain-style signatures\n\n"
               "Artefacts are saved to <workspace>/exports/ by default with timestamped names\n"
               "to support multiple exports of the same investigation.\n\nExamples:\n"
               "    velmora tavik export da090f01\n    velmora tavik export da090f01 -w my-workspace\n"
               "    velmora tavik export da090f01 --output /absolute/path/to/exports\n"
               "    velmora tavik export da090f01 --contributor \"quennet\" --address \"0x...\"",
               {argument("investigation_id"), option("--workspace,-w", "Workspace to use (default: current workspace)"),
                option("--output,-o", "Output directory as absolute path (default: <workspace>/exports/)"),
                option("--name,-n", "Artefact name (default: research-<id>-<timestamp>.tavik)"),
                option("--contributor,-c", "Contributor ID for attribution"),
                option("--address,-a", "QVZ wallet address for rewards"),
                flag("--include-pdf", "Include PDF summary (requires the PDF report modules)"),
                flag("--overwrite", "Replace the export's files in an existing artefact folder (other files stay)")},
               // A missing or unknown workspace is told after the export's heading.
               acts_on({.param = "workspace",
                        .or_current = true,
                        .when_none = "No workspace specified. Use -w <workspace> or set current workspace with "
                                     "'velmora use <workspace>'",
                        .none_deferred = true,
                        .deferred = true},
                       {TAVIK, "tavik_export"})),
       command("info",
               "Show information about a Tavik Artefact.\n\nExamples:\n    velmora tavik info ./my-research.tavik",
               {argument("artefact_path")}, {TAVIK, "tavik_info"}),
       command("verify",
               "Verify the integrity of a Tavik Artefact.\n\nChecks:\n- All required files present\n"
               "- Checksums match\n- Merkle root is valid\n- Signature format is correct\n\n"
               "Examples:\n    velmora tavik verify ./my-research.tavik",
               {argument("artefact_path")}, {TAVIK, "tavik_verify"})});
}

Command artifacts_command() {
  // The workspace is required and there is no fallback to the current one. With configured set, a
  // directory that lacks its velmora.yaml is refused as not found before the export starts.
  // Leaving out --format exports "all".
  return command("artifacts",
                 "Export research artifacts from workspace\n\nExamples:\n"
                 "    velmora artifacts my-workspace --format pdf\n    velmora artifacts my-workspace --format all\n"
                 "    velmora artifacts my-workspace --output ./reports",
                 {argument("workspace"), choice("--format", {"pdf", "rva", "vlmr", "all"}, "all", "Export format"),
                  option("--output,-o", "Custom output directory"),
                  flag("--overwrite", "Write into an existing output directory (only the export's own files change)")},
                 acts_on({.param = "workspace", .configured = true}, {"commands/artifacts", "artifacts"}));
}

std::vector<Command> build_table() {
  // Starts from the shared four parameters, to which the next two lines add what only `init`
  // offers. Both additions are made before the table is written, since the list is copied into the
  // command there.
  std::vector<Param> init = creation_params();
  init.push_back(flag("--here", "Create workspace in current directory"));
  init.push_back(option("--from-agent", "Base this workspace on existing agent"));
  // The root mounts the commands in the order they stand here. It picks the one to build in full
  // by comparing the first word typed with these names, so names at this level must differ from
  // each other; names inside a group may repeat, as `status` does. The name "stop-research" is
  // also spelled out in stray_argument_check, which looks for a bare workspace name before
  // parsing: renaming the command here alone would switch that hint off.
  std::vector<Command> table = {
      command("quickstart", "Show quickstart commands to get researching fast", {}, {ROOT, "quickstart"}),
      command("init", "Initialize a new workspace", init, {INIT, "init"}),
      command("use", "Set current workspace", {argument("workspace_name")}, acts_on(on_name(), {ROOT, "use"})),
      command("current", "Show current workspace", {}, {ROOT_READS, "current"}),
      workspace_group(),
      cluster_group(),
      auth_group(),
      agent_group(),
      command(commands::web::NAME, commands::web::HELP,
              {option(commands::web::WS_OPTION, commands::web::WS_HELP, "NAME")},
              acts_on({.param = "ws", .or_current = true, .when_none = commands::web::NO_WORKSPACE},
                      {"commands/web", "web"})),
      events_group(),
      services_group(),
      standards_group(),
      ws_group(),
      command("start",
              "Start workspace infrastructure.\n\nStarts all services required for the workspace to operate.\n"
              "To run research, use 'velmora research' after starting.\n\nCurrent infrastructure services:\n"
              "- Neo4j (graph database for knowledge storage)\n- Redis (event system and caching)\n\n"
              "Future services may include: vector databases, Meilisearch, etc.\n\nExamples:\n"
              "    velmora start my-workspace\n    velmora research \"Your investigation question\" --ws my-workspace",
              {argument("workspace", false)},
              acts_on({.param = "workspace",
                       .or_current = true,
                       .when_none = "No workspace specified. Use 'velmora use <name>' or provide workspace name"},
                      {ROOT, "start"})),
      command(
          "stop",
          "Stop workspace infrastructure.\n\nStops all services for this workspace. Global services (like Redis) "
          "are only\n"
          "stopped if no other workspaces are still running.\n\n"
          "To stop research without stopping infrastructure, use 'velmora stop-research'.\n\n"
          "Current infrastructure services:\n- Neo4j (graph database for knowledge storage)\n"
          "- Redis (event system and caching) - stopped only if last workspace\n\n"
          "Future services may include: vector databases, Meilisearch, etc.\n\nExamples:\n"
          "    velmora stop my-workspace\n    velmora stop-research --ws my-workspace",
          {argument("workspace", false)},
          acts_on({.param = "workspace", .or_current = true, .when_none = "No workspace specified"}, {ROOT, "stop"})),
      command("shutdown",
              "Shutdown all Velmora services.\n\nGracefully shuts down everything in the correct order:\n"
              "1. All running research agents\n2. All workspace databases (Neo4j)\n3. Global services (Redis)\n\n"
              "Future services (vector DBs, Meilisearch, etc.) will also be stopped here.\n\nExamples:\n"
              "    velmora shutdown                    # Stop everything immediately\n"
              "    velmora shutdown --confirm true     # Ask for confirmation first",
              {boolean_option("--confirm", "Ask for confirmation before stopping")}, {ROOT, "shutdown"}),
      command("research",
              "Start new research or resume an existing investigation.\n\n"
              "This command starts the infrastructure if needed, then runs the research agent.\n\nExamples:\n"
              "    velmora research \"How do mRNA vaccines work?\" --ws my-workspace\n"
              "    velmora research -i inv_abc123 --ws my-workspace",
              {argument("question", false), ws_option(), option("--investigation,-i", "Investigation ID to resume")},
              // A missing workspace is told after a missing question.
              acts_on({.param = "ws", .or_current = true, .when_none = NO_WORKSPACE, .deferred = true},
                      {ROOT, "research"})),
      command("stop-research",
              "Stop running research.\n\nThis stops the research agent. The database remains running.\n\nExamples:\n"
              "    velmora stop-research --ws my-workspace",
              {ws_option()}, acts_on(on_ws_or_current(NO_WORKSPACE), {ROOT, "stop_research"})),
  };
  // These commands join the root directly and not as a group, which is why they are spliced in one
  // by one: the user types `velmora commit`, with no group name before it. Their names share one
  // level with the commands above and the groups below, so a new one must not clash with either.
  std::vector<Command> knowledge = knowledge_commands();
  table.insert(table.end(), knowledge.begin(), knowledge.end());
  table.push_back(db_group());
  table.push_back(remote_group());
  table.push_back(inv_group());
  table.push_back(tavik_group());
  table.push_back(artifacts_command());
  return table;
}

}  // namespace

// Gives out a reference to the single table, which stays valid until the process ends its static
// objects. with_web_address relies on this when it returns an entry unchanged. The reference is
// const because every tree built in the process reads the same table; a caller that needs a
// variation has to copy the entry.
const std::vector<platform::cli::Command>& command_table() {
  // Built on the first call and not at program start, so a process that never asks for commands
  // does not pay for it. C++ guarantees that one thread does the building while others wait, and
  // that a build that throws is tried again on the next call.
  static const std::vector<platform::cli::Command> table = build_table();
  return table;
}

namespace {

// Tells whether filling in would change anything, so that a command without the marker costs
// neither a copy nor a look at the configuration. It searches the same texts that filled_in
// rewrites, the help of a command and of those nested in it; the two must keep covering the same
// texts, or a marker could go unnoticed and be shown.
bool help_shows_web_address(const Command& declared) {
  if (declared.help.find(kWebAddress) != std::string::npos) return true;
  // Goes down through nested groups and stops at the first hit. For the root's `remote` group the
  // line above has already answered, as its own help holds the marker. A command without
  // subcommands has an empty list, for which any_of gives false, and this ends the recursion.
  return std::any_of(declared.commands.begin(), declared.commands.end(), help_shows_web_address);
}

// Takes the command by value and works on that copy, so the shared table keeps its markers and can
// be filled in again with another address.
Command filled_in(Command declared, const std::string& web) {
  declared.help = platform::text::replace_all(declared.help, kWebAddress, web);
  // Each subcommand is moved into the call and its filled form is assigned back to the same place,
  // which keeps the order and avoids copying every subtree again at each level. Help without the
  // marker, such as that of `remote list`, comes back unchanged.
  for (Command& c : declared.commands) c = filled_in(std::move(c), web);
  return declared;
}

}  // namespace

// Expects an entry of the table's top level, as build_cli passes it, because the copies are kept
// under the command's bare name. The group nested in `workspace` is also called "remote": handed
// in by itself, it could be answered with the copy made for the root's `remote`. The result refers
// either to the given command or to a kept copy, so the caller must not pass a temporary and hold
// on to the result.
const Command& with_web_address(const Command& declared, const std::function<std::string()>& web) {
  // Returning here also leaves web() uncalled. In build_cli that function reads the global
  // configuration, so most commands are built without touching it for the sake of their help.
  if (!help_shows_web_address(declared)) return declared;
  // One copy for each address a process meets (one, outside tests), kept as long as the table.
  static std::mutex mutex;
  // A std::map leaves its elements where they are when others are added, and nothing is erased
  // from this one, so references returned earlier stay valid. A container that moves its elements
  // as it grows would leave trees already built with dangling commands.
  static std::map<std::pair<std::string, std::string>, Command> filled;
  // Asked for on every call, even when a copy exists, because the address is part of the key:
  // after a change of configuration within one process, an older copy would show the wrong
  // address. It runs before the lock is taken, so reading the configuration does not hold up other
  // threads, and an exception from it leaves the map as it was.
  const std::string address = web();
  // Held through both the lookup and the insertion. Without it two threads could miss the same key
  // and change the map at once. Reading the returned command needs no lock, since a copy is not
  // altered after it is stored.
  const std::lock_guard<std::mutex> lock(mutex);
  auto key = std::make_pair(declared.name, address);
  auto it = filled.find(key);
  // The key is moved only after the lookup has finished with it, and only when there was no match.
  // The filled copy is complete before it enters the map, so an exception while making it leaves
  // no half-filled entry for a later call to find.
  if (it == filled.end()) it = filled.emplace(std::move(key), filled_in(declared, address)).first;
  return it->second;
}

}  // namespace velmora::command_core
