// The `standards` commands through the real program in a temporary HOME: a loopback stand-in for
// the hosted standards registry, a fake editor, a fake `docker`, and a real velmora-graphd.
#include <gtest/gtest.h>

#include <fstream>

#include "live_workspace.h"
#include "platform/fs.h"
#include "platform/module_loader.h"
#include "support/env_guard.h"
#include "support/fake_programs.h"
#include "support/http_fake.h"
#include "support/temp_home.h"
#include "support/velmora_cli.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::velmora_run;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// Searching backwards from position 0 can only match at the very start, so a long output is not
// scanned for later occurrences.
bool starts(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Each test gets its own fixture, and so its own home and environment changes. Inside one test the
// runs share that home: a standard written by one command is loaded by the next, which then prints
// a "Loaded community standard" line first. The order of the runs in a test therefore matters.
class StandardsCommands : public testing::Test {
 protected:
  // Where create and install leave one YAML file per standard. The slash of an id becomes an
  // underscore in the file name, so my-org/genomics is kept in my-org_genomics.yaml. Asking for
  // the path does not create the folder.
  fs::path folder() const { return home_ / ".velmora" / "standards"; }
  test::TempHome home_;
  test::EnvGuard env_;
};

TEST_F(StandardsCommands, TheGroupListsItsSixCommands) {
  CliRun help = velmora_run({"standards", "--help"});
  EXPECT_EQ(help.status, 0);
  // The spaces on both sides tie each word to its column in the command table, so the same word
  // inside a description does not count.
  for (const char* line : {"  create  ", "  edit  ", "  install  ", "  list  ", "  show  ", "  validate  "})
    EXPECT_TRUE(contains(help.out, line)) << line << "\n" << help.out;
  EXPECT_TRUE(contains(velmora_run({"--help"}).out, "  standards")) << "not attached to the root";
  EXPECT_TRUE(contains(velmora_run({"standards", "install", "--help"}).out,
                       "  Example:\n      velmora standards install brenlow/medical-genomics\n"));
  // Asking for help loads no standard: the product home stays untouched.
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(StandardsCommands, LoadingTheModulePrintsNothingAndTouchesNoDisk) {
  // The module is loaded directly in the test process, so the capture has to begin before the load
  // and is ended by reading it back.
  testing::internal::CaptureStdout();
  platform::module_loader::load_module("commands/standards");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The check is on the whole product folder, which is stricter than looking for the standards
  // folder alone.
  EXPECT_FALSE(fs::exists(home_ / ".velmora"));
}

TEST_F(StandardsCommands, ListAndShow) {
  CliRun all = velmora_run({"standards", "list"});
  // Comparing the whole output fixes the order of the two groups and shows that the Extends line
  // appears only for a standard that has a parent.
  EXPECT_EQ(all.out,
            "Built-in Standards:\n"
            "  generic/v1 (v1.0.0)\n"
            "    Basic Velmora standard with minimal requirements\n"
            "\n"
            "Community Standards:\n"
            "  medical-research/v1 (v1.0.0)\n"
            "    by velmora-community: Structure for medical research workspaces\n"
            "    Extends: generic/v1\n");
  EXPECT_EQ(velmora_run({"standards", "list", "--type", "builtin"}).out,
            "Built-in Standards:\n  generic/v1 (v1.0.0)\n    Basic Velmora standard with minimal requirements\n");
  // The blank line between the groups belongs to the community heading: it is still there when
  // only that group is listed, and it is gone from the built-in listing above.
  EXPECT_TRUE(starts(velmora_run({"standards", "list", "--type", "community"}).out, "\nCommunity Standards:\n"));
  // The filter is case-sensitive, and a value outside its choices is a usage error with status 2.
  // An unknown standard id, further down, leaves the status at 0.
  EXPECT_EQ(velmora_run({"standards", "list", "--type", "Builtin"}).status, 2);

  CliRun text = velmora_run({"standards", "show", "medical-research/v1"});
  EXPECT_TRUE(starts(text.out,
                     "Standard: medical-research/v1\nVersion: 1.0.0\nAuthor: velmora-community\n"
                     "Description: Structure for medical research workspaces\nExtends: generic/v1\n"
                     "\nExpected Node Labels:\n  Paper\n    Properties: doi, title, year, journal\n"))
      << text.out;
  // The second relationship follows directly after the first one's description, so an empty
  // property list gets no line in the text format. The YAML below does write it, as "properties:
  // []".
  EXPECT_TRUE(contains(text.out,
                       "\nExpected Relationships:\n  (Author)-[:AUTHORED]->(Paper)\n    Author wrote the paper\n"
                       "  (Paper)-[:STUDIES]->(Disease)\n"));
  EXPECT_TRUE(contains(text.out,
                       "  (Paper)-[:REPORTS]->(Finding)\n    Paper reports a finding\n"
                       "    Properties: confidence_level\n"));
  EXPECT_TRUE(contains(text.out, "\nUse Cases:\n  - Medical literature analysis\n"));

  // Keys come out in alphabetical order at both levels, which is why the author leads and the id
  // follows "extends". List items start in the same column as the key that owns them.
  CliRun yaml = velmora_run({"standards", "show", "medical-research/v1", "--format", "yaml"});
  EXPECT_TRUE(starts(yaml.out,
                     "author: velmora-community\ndescription: Structure for medical research workspaces\n"
                     "expected_labels:\n- Paper\n"))
      << yaml.out;
  EXPECT_TRUE(contains(yaml.out,
                       "\nexpected_relationships:\n- description: Author wrote the paper\n  from_label: Author\n"
                       "  properties: []\n  to_label: Paper\n  type: AUTHORED\n"));
  EXPECT_TRUE(contains(yaml.out, "\nextends: generic/v1\nid: medical-research/v1\n"));

  CliRun docs = velmora_run({"standards", "show", "generic/v1", "--format", "docs"});
  EXPECT_TRUE(starts(docs.out, "generic/v1 (v1.0.0)\nBasic Velmora standard with minimal requirements\n"));

  // An unknown id, whatever the format: the error and the ids there are.
  for (const char* format : {"text", "yaml"}) {
    CliRun unknown = velmora_run({"standards", "show", "no/such", "--format", format});
    EXPECT_EQ(unknown.status, 0);
    EXPECT_EQ(unknown.err, "Error: Standard no/such not found\n");
    // The list of known ids goes to standard output while the error goes to standard error, so a
    // script reading only the output sees the ids without the reason.
    EXPECT_EQ(unknown.out, "\nAvailable standards:\n  - generic/v1\n  - medical-research/v1\n");
  }
  EXPECT_EQ(velmora_run({"standards", "show", "generic/v1", "--format", "json"}).status, 2);
}

TEST_F(StandardsCommands, CreateThenShow) {
  // The relationships mix well-formed entries with odd ones: no type, an empty type, inner spaces,
  // an empty entry and a second '>'. None of them is refused or warned about.
  CliRun created = velmora_run(
      {"standards", "create", "my-org/genomics", "--description", "Genomics research", "--labels",
       "Gene,Variant,Phenotype", "--relationships",
       "Gene-HAS_VARIANT->Variant,Variant-CAUSES->Phenotype,Gene->Variant,A-->B, Gene - HAS -> V ,,A-R->B>C",
       "--extends", "medical-research/v1"});
  EXPECT_EQ(created.err, "");
  // Each entry is trimmed as a whole before it is taken apart, but its parts are not: " Gene - HAS
  // -> V " gives "(Gene )-[: HAS ]->( V)". "A-->B" has an empty type between its two dashes, and
  // "A-R->B>C" loses every '>' and ends in BC. "Gene->Variant" has a single dash, so it is kept as
  // plain text, and the empty entry leaves a line of indentation only.
  EXPECT_EQ(created.out,
            "✓ Created community standard: my-org/genomics\n"
            "  File: " +
                (folder() / "my-org_genomics.yaml").string() +
                "\n"
                "  Labels: Gene, Variant, Phenotype\n"
                "  Relationships:\n"
                "    (Gene)-[:HAS_VARIANT]->(Variant)\n"
                "    (Variant)-[:CAUSES]->(Phenotype)\n"
                "    Gene->Variant\n"
                "    (A)-[:]->(B)\n"
                "    (Gene )-[: HAS ]->( V)\n"
                "    \n"
                "    (A)-[:R]->(BC)\n"
                "  Extends: medical-research/v1\n"
                "\nTo use in workspace:\n"
                "  Add 'my-org/genomics' to the 'standards' list in the workspace's velmora.yaml\n");

  CliRun again = velmora_run({"standards", "create", "my-org/genomics", "--description", "x"});
  EXPECT_EQ(again.status, 0);
  // The load message proves that the file written by the first run can be read back, and that
  // community standards are loaded before the command looks for a duplicate.
  EXPECT_EQ(again.out, "Loaded community standard: my-org/genomics\n");
  EXPECT_EQ(again.err, "Error: Standard my-org/genomics already exists\n");
  // Two different ids can lead to the same file name: my-org/genomics and my-org_genomics both map
  // to my-org_genomics.yaml. The second is refused and the message names the standard that holds
  // the file, so the first is not overwritten.
  EXPECT_EQ(velmora_run({"standards", "create", "my-org_genomics", "--description", "x"}).err,
            "Error: Standard file " + (folder() / "my-org_genomics.yaml").string() +
                " already holds standard my-org/genomics\n");
  // An id with parent-folder steps is rejected as an id, before it could become a path. Only the
  // start of the message is compared.
  EXPECT_TRUE(starts(velmora_run({"standards", "create", "x/../../y", "--description", "x"}).err,
                     "Error: Invalid standard id 'x/../../y'"));
  EXPECT_EQ(velmora_run({"standards", "create", "my-org/other"}).status, 2);  // --description is required

  // A trailing comma is not dropped: "Gene,Variant," makes three labels, the last one empty, which
  // shows as the ", " at the end of the printed line.
  CliRun bare =
      velmora_run({"standards", "create", "my-org/bare", "--description", "Bare", "--labels", "Gene,Variant,"});
  EXPECT_TRUE(contains(bare.out, "  Labels: Gene, Variant, \n\nTo use in workspace:\n")) << bare.out;
  // Sections without content are left out entirely. The load message for my-org/genomics is also
  // in this output, but it carries only the id and so cannot bring in either word.
  EXPECT_FALSE(contains(bare.out, "Relationships"));
  EXPECT_FALSE(contains(bare.out, "Extends"));

  CliRun shown = velmora_run({"standards", "show", "my-org/genomics"});
  // The load messages come first, so the text is searched for rather than expected at the start.
  // Version 1.0.0 and author "community" were not given to create; they are its defaults. A
  // created relationship is shown as its stored mapping, not with the arrows used for
  // medical-research/v1.
  EXPECT_TRUE(contains(shown.out,
                       "Standard: my-org/genomics\nVersion: 1.0.0\nAuthor: community\n"
                       "Description: Genomics research\nExtends: medical-research/v1\n"
                       "\nExpected Node Labels:\n  Gene\n  Variant\n  Phenotype\n"
                       "\nExpected Relationships:\n  - {type: HAS_VARIANT, from: Gene, to: Variant}\n"))
      << shown.out;
  // An entry that could not be taken apart was stored as a plain string, and is shown as one.
  EXPECT_TRUE(contains(shown.out, "  - Gene->Variant\n"));
  EXPECT_FALSE(contains(shown.out, "Use Cases"));

  CliRun listed = velmora_run({"standards", "list", "--type", "community"});
  // The two files may be loaded in either order, so both listings are accepted.
  EXPECT_TRUE(contains(listed.out,
                       "  my-org/genomics (v1.0.0)\n    by community: Genomics research\n"
                       "    Extends: medical-research/v1\n  my-org/bare (v1.0.0)\n    by community: Bare\n") ||
              contains(listed.out, "  my-org/bare (v1.0.0)\n    by community: Bare\n  my-org/genomics (v1.0.0)\n"))
      << listed.out;
}

TEST_F(StandardsCommands, Edit) {
  test::FakePrograms fakes;
  // The script appends a line to the file named by its first argument, which proves that it ran on
  // the right file. The line is a YAML comment, so later runs still load the standard. Its exit
  // status comes from a variable, so a failing editor needs no second script.
  fakes.add_script("fake-editor", "printf '# edited\\n' >> \"$1\"\nexit ${FAKE_EDITOR_STATUS:-0}");
  const std::string editor = (fakes.bin_dir() / "fake-editor").string();
  env_.set("EDITOR", editor);
  // The leading newline makes a blank line after "Opening ... in ...", and every later comparison
  // relies on it.
  const std::string reload =
      "\nReload standards to see changes:\n  Restart your velmora session or reload the module\n";

  CliRun unknown = velmora_run({"standards", "edit", "no/such"});
  EXPECT_EQ(unknown.err, "Error: Standard no/such not found\n");
  EXPECT_EQ(unknown.out, "");
  CliRun builtin = velmora_run({"standards", "edit", "generic/v1"});
  EXPECT_EQ(builtin.err, "Cannot edit built-in standards\n");
  EXPECT_EQ(builtin.out,
            "You can create a new standard that extends this one:\n"
            "  velmora standards create my-org/custom --extends generic/v1\n");
  // Its author is not "velmora", so it is not refused; it has no file of its own.
  EXPECT_EQ(velmora_run({"standards", "edit", "medical-research/v1"}).err,
            "Error: Standard file not found: " + (folder() / "medical-research_v1.yaml").string() + "\n");
  // All three refusals must happen before an editor is started. This has to be checked ahead of
  // the first successful edit, which adds a call to the log.
  EXPECT_TRUE(fakes.calls("fake-editor").empty());

  // A fatal assertion, because everything below edits this file.
  ASSERT_EQ(velmora_run({"standards", "create", "my-org/genomics", "--description", "G"}).status, 0);
  const fs::path file = folder() / "my-org_genomics.yaml";
  CliRun edited = velmora_run({"standards", "edit", "my-org/genomics"});
  EXPECT_EQ(edited.out, "Loaded community standard: my-org/genomics\nOpening " + file.string() + " in " + editor +
                            "...\n" + reload);
  EXPECT_EQ(edited.err, "");
  // One call with one argument: the editor receives the full path and nothing else.
  EXPECT_EQ(fakes.calls("fake-editor"), (std::vector<std::vector<std::string>>{{file.string()}}));
  EXPECT_TRUE(contains(platform::fs::read_file(file), "# edited\n"));

  env_.set("FAKE_EDITOR_STATUS", "2");
  CliRun failed = velmora_run({"standards", "edit", "my-org/genomics"});
  // The editor's own exit code is passed on in the message. The reload hint is still printed,
  // since a failing editor may already have changed the file.
  EXPECT_EQ(failed.err, "Error: Editor exited with code 2\n");
  EXPECT_TRUE(contains(failed.out, "..." + std::string("\n") + reload));

  env_.set("EDITOR", "no-such-editor-anywhere");
  CliRun missing = velmora_run({"standards", "edit", "my-org/genomics"});
  EXPECT_EQ(missing.err, "Error: Editor 'no-such-editor-anywhere' not found. Set EDITOR environment variable.\n");
  // The "Opening" line is printed before the start is attempted, so it appears even when the
  // program does not exist.
  EXPECT_TRUE(contains(missing.out, " in no-such-editor-anywhere...\n" + reload));

  env_.unset("EDITOR");
  // With EDITOR unset the command falls back to nano. The search path is narrowed to the fakes and
  // the system folders, and the case is checked only where nano is absent, since an installed one
  // would really be started.
  test::EnvGuard path("PATH", fakes.bin_dir().string() + ":/usr/bin:/bin");
  if (!platform::process::which("nano")) {
    EXPECT_EQ(velmora_run({"standards", "edit", "my-org/genomics"}).err,
              "Error: Editor 'nano' not found. Set EDITOR environment variable.\n");
  }
}

TEST_F(StandardsCommands, InstallFromTheRegistry) {
  test::HttpFake registry;
  // The address is built from the id: brenlow/medical-genomics is fetched from
  // /standards/brenlow/medical-genomics/definition.yaml below the registry's base address.
  registry.reply("GET", "/standards/brenlow/medical-genomics/definition.yaml", 200,
                 "id: brenlow/medical-genomics\nversion: 2.1.0\nauthor: brenlow\ndescription: Genomics for medicine\n"
                 "extends: medical-research/v1\n");
  CliRun ok = velmora_run({"standards", "install", "brenlow/medical-genomics", "--registry", registry.base_url()});
  EXPECT_EQ(ok.out, "Installing brenlow/medical-genomics from " + registry.base_url() +
                        "...\n"
                        "Successfully installed: brenlow/medical-genomics\n"
                        "✓ Installed brenlow/medical-genomics\n"
                        "  Version: 2.1.0\n  Author: brenlow\n  Description: Genomics for medicine\n"
                        "  Extends: medical-research/v1\n");
  EXPECT_TRUE(fs::exists(folder() / "brenlow_medical-genomics.yaml"));

  // Without --registry (or with an empty one) the configured registry answers.
  env_.set("VELMORA_REGISTRY_URL", registry.base_url());
  CliRun missing = velmora_run({"standards", "install", "brenlow/nothing", "--registry", ""});
  // The "from" text repeats the option as given, so an empty --registry prints nothing there
  // although the configured registry is the one asked. The request count below confirms where the
  // question went.
  EXPECT_EQ(missing.out,
            "Loaded community standard: brenlow/medical-genomics\n"
            "Installing brenlow/nothing from ...\n"
            "Standard not found in registry: brenlow/nothing\n"
            "Check that the standard exists in the registry\n");
  // A failed install is reported on standard error only as a summary; the reason is on standard
  // output, and the status stays 0.
  EXPECT_EQ(missing.err, "Failed to install brenlow/nothing\n");
  EXPECT_EQ(missing.status, 0);
  // Exactly one request: a missing standard is not asked for again.
  EXPECT_EQ(registry.requests("GET", "/standards/brenlow/nothing/definition.yaml").size(), 1u);

  // The served definition carries another id than the one requested.
  registry.reply("GET", "/standards/asked/definition.yaml", 200,
                 "id: other/id\nversion: '1'\nauthor: a\ndescription: d\n");
  CliRun other = velmora_run({"standards", "install", "asked"});
  // With --registry left out altogether the configured address is printed, unlike with an empty
  // one. The success lines name the id that was asked for, but the details that normally follow
  // are absent.
  EXPECT_TRUE(contains(other.out, "Installing asked from " + registry.base_url() +
                                      "...\nSuccessfully installed: asked\n✓ Installed asked\n"));
  EXPECT_FALSE(contains(other.out, "  Version: "));

  CliRun unsafe = velmora_run({"standards", "install", "../../x"});
  EXPECT_TRUE(contains(unsafe.out, "Failed to install standard: Invalid standard id '../../x'"));
  EXPECT_EQ(unsafe.err, "Failed to install ../../x\n");
}

// validate: the workspace and its running database are checked; the database's content is not.
using Validate = StandardsCommands;

// The alias reuses the fixture unchanged and only gives these tests a suite name of their own.
TEST_F(Validate, WorkspaceAndDatabaseMustBeThere) {
  env_.set("VELMORA_RUNTIME", "local");
  EXPECT_EQ(velmora_run({"standards", "validate", "nope"}).err, "Error: Workspace 'nope' not found\n");
  // The folder really exists next to "workspaces", so the error can only come from the check of
  // the name and not from a missing directory.
  fs::create_directories(home_ / ".velmora" / "outside");
  EXPECT_EQ(
      velmora_run({"standards", "validate", "../outside"}).err,
      "Error: Invalid workspace name '../outside': use letters, digits, '.', '_' and '-', starting with a letter or digit\n");
  // An empty folder is already a workspace: without a velmora.yaml the command still gets as far
  // as asking for the database.
  fs::create_directories(home_ / ".velmora" / "workspaces" / "idle");
  CliRun stopped = velmora_run({"standards", "validate", "idle"});
  EXPECT_EQ(stopped.err, "Error: Database not running. Start with: velmora start idle\n");
  EXPECT_EQ(stopped.out, "");
}

TEST_F(Validate, ARunningDatabaseThroughDocker) {
  test::FakePrograms fakes;
  // The longer name is printed first, so the command has to go on past a near match to find the
  // exact one. The fake prints no status column, and a bare name is still accepted.
  fakes.add("docker", "velmora-demo-neo4j-old\nvelmora-demo-neo4j\n");
  env_.set("VELMORA_RUNTIME", "docker");
  fs::create_directories(home_ / ".velmora" / "workspaces" / "demo");
  // The configuration names no standard, which makes generic/v1 the declared one.
  std::ofstream(home_ / ".velmora" / "workspaces" / "demo" / "velmora.yaml") << "name: demo\n";
  CliRun r = velmora_run({"standards", "validate", "demo"});
  EXPECT_TRUE(contains(r.out, "Workspace declares standards: generic/v1\n")) << r.out << r.err;
  EXPECT_EQ(fakes.calls("docker"), (std::vector<std::vector<std::string>>{{"ps", "--filter", "name=velmora-demo-neo4j",
                                                                           "--format", "{{.Names}}\t{{.Status}}"}}));
  // Docker's filter matches parts of names: another container whose name holds this one's is
  // not this database.
  fakes.add("docker", "velmora-demo-neo4j-old\n");
  EXPECT_EQ(velmora_run({"standards", "validate", "demo"}).err,
            "Error: Database not running. Start with: velmora start demo\n");
}

TEST_F(Validate, DeclaredStandardsOfARunningWorkspace) {
  if (!test::LiveWorkspace::available()) GTEST_SKIP() << "velmora-graphd is not built";
  // Every configuration written below repeats the password, because each case replaces the whole
  // file while the server keeps running with it.
  const std::string auth = "database:\n  auth:\n    password: " + std::string(test::LiveWorkspace::kPassword) + "\n";
  test::LiveWorkspace ws("demo", "name: demo\n" + auth);
  ASSERT_TRUE(ws.started()) << ws.start_error();
  const std::string notes =
      "\nNote: Workspace can declare multiple standards.\n"
      "Mergers will check actual database structure when applying.\n";
  struct Case {
    const char* config;
    std::string out;
  };
  // An absent declaration means generic/v1, which lists its extensions instead of a parent. An
  // empty "standards" list falls back to the single "standard" key, while a filled list wins over
  // it: the third case no longer mentions generic/v1 as declared. The unknown id is named in the
  // summary but gets no line of its own and no error.
  const Case cases[] = {
      {"",
       "Workspace declares standards: generic/v1\n  Standards that extend generic/v1: medical-research/v1\n" + notes},
      {"standards: []\nstandard: medical-research/v1\n",
       "Workspace declares standards: medical-research/v1\n  medical-research/v1 extends generic/v1\n" + notes},
      {"standard: generic/v1\nstandards: [medical-research/v1, unknown/one]\n",
       "Workspace declares standards: medical-research/v1, unknown/one\n  medical-research/v1 extends generic/v1\n" +
           notes},
  };
  for (const auto& c : cases) {
    // Opening the stream truncates the old file, and the temporary is closed at the end of this
    // statement, so the text is on disk before the program reads it.
    std::ofstream(ws.dir() / "velmora.yaml") << "name: demo\n" << auth << c.config;
    CliRun r = velmora_run({"standards", "validate", "demo"});
    EXPECT_EQ(r.out, c.out) << c.config << r.err;
    EXPECT_EQ(velmora_run({"standards", "validate", "demo", ""}).out, c.out) << "an empty id is no id";
  }

  // With an id given, the command prints what that standard expects instead of what the workspace
  // declares, and closes with a different note.
  CliRun given = velmora_run({"standards", "validate", "demo", "medical-research/v1"});
  EXPECT_TRUE(starts(given.out,
                     "Checking demo against medical-research/v1...\n\nmedical-research/v1 expects:\n"
                     "medical-research/v1 (v1.0.0)\n"))
      << given.out;
  EXPECT_TRUE(contains(given.out,
                       "\nNote: Standards are documentation only.\n"
                       "Use mergers to actually validate and work with your data.\n"));
  EXPECT_FALSE(contains(given.out, "declares"));
  CliRun unknown = velmora_run({"standards", "validate", "demo", "no/such"});
  EXPECT_EQ(unknown.err, "Error: Standard no/such not found\n");
  // The install hint goes to standard output, apart from the error itself.
  EXPECT_EQ(unknown.out, "Install with: velmora standards install no/such\n");

  // The configuration is unchanged from the runs above, so only the stopped server can explain the
  // new answer.
  ws.stop();
  EXPECT_EQ(velmora_run({"standards", "validate", "demo"}).err,
            "Error: Database not running. Start with: velmora start demo\n");
}

// The database is asked of the runtime the workspace records, whatever the machine's is.
TEST_F(Validate, AsksTheRuntimeTheWorkspaceRecords) {
  if (!test::LiveWorkspace::available()) GTEST_SKIP() << "velmora-graphd is not built";
  const std::string auth = "database:\n  auth:\n    password: " + std::string(test::LiveWorkspace::kPassword) + "\n";
  test::LiveWorkspace ws("demo", "name: demo\nruntime: local\n" + auth);
  ASSERT_TRUE(ws.started()) << ws.start_error();
  // Docker answers on this machine, and runs no database of the workspace.
  test::FakePrograms fakes;
  // This docker succeeds but prints no container. Asking it would give "Database not running", so
  // a good answer below can only come from the local runtime.
  fakes.add("docker");
  env_.set("VELMORA_RUNTIME", "docker");
  CliRun local = velmora_run({"standards", "validate", "demo"});
  EXPECT_TRUE(contains(local.out, "Workspace declares standards: generic/v1\n")) << local.out << local.err;
  EXPECT_TRUE(fakes.calls("docker").empty());

  // Both settings are now reversed while the local server keeps running. The workspace is still
  // reported as not running, because its record sends the question to docker.
  std::ofstream(ws.dir() / "velmora.yaml") << "name: demo\nruntime: docker\n" << auth;
  env_.set("VELMORA_RUNTIME", "local");
  CliRun docker = velmora_run({"standards", "validate", "demo"});
  EXPECT_EQ(docker.err, "Error: Database not running. Start with: velmora start demo\n");
  // The log was empty after the first run, so this single call belongs to the second.
  EXPECT_EQ(fakes.calls("docker"), (std::vector<std::vector<std::string>>{{"ps", "--filter", "name=velmora-demo-neo4j",
                                                                           "--format", "{{.Names}}\t{{.Status}}"}}));
}

}  // namespace
}  // namespace velmora
