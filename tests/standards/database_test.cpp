// A standard's access to a workspace database and the generic standard's check of it: through
// the Docker runtime against a fake `docker`, and through the local runtime against a real
// velmora-graphd.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/fake_programs.h"
#include "support/temp_home.h"
#include "live_workspace.h"
#include "velmora/config.h"
#include "velmora/core/workspace.h"
#include "velmora/standards/generic.h"
#include "velmora/utils/container_runtime.h"

namespace velmora::standards {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

void write(const fs::path& p, const std::string& text) {
  // Parent folders are made first, since opening a stream does not create them.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
}

// Inside single quotes the shell expands nothing, so brackets, double quotes and newlines pass
// unchanged. A single quote has to close the string, be escaped and open it again: it's becomes
// 'it'\''s'.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What the fake database shell answers to one of the check's three queries.
struct Answer {
  std::string out;
  int status = 0;
};

// The defaults describe a healthy database: three nodes, no labels, and no node without an id. A
// case overrides just the answer it is about.
struct ShellScript {
  Answer count{"count\n3\n"};
  Answer labels{"labels\n[]\n"};
  Answer without_id{"count\n0\n"};
};

class DockerShell : public testing::Test {
 protected:
  void SetUp() override {
    env_.set("VELMORA_RUNTIME", "docker");
    // The optional delays construction until the variable is set; a plain member would be built
    // before SetUp runs.
    runtimes_.emplace(config::Config());
    write(
        home_ / ".velmora" / "workspaces" / "demo" / "velmora.yaml",
        "name: demo\ndatabase:\n  type: local\n  auth:\n    method: docker\n    username: neo4j\n    password: pw-demo\n");
  }
  // Members are destroyed in reverse order of declaration, so without this the runtimes would
  // outlive the home, the environment guard and the fakes declared after them.
  void TearDown() override { runtimes_.reset(); }

  // The workspace's database as a command opens it, login included.
  utils::DatabaseTarget demo() { return core::Workspace::open("demo", config::Config(), *runtimes_).target(); }
  std::optional<utils::MachineRuntimes> runtimes_;

  // A `docker` whose `exec` reads the statement from standard input, notes the password it was
  // given in its environment, and answers by the statement.
  void script(const ShellScript& s) {
    // Builds one arm of a shell case statement. The text is printed with '%s', so nothing in it is
    // read as a format and no newline is added.
    auto branch = [](const char* pattern, const Answer& a) {
      return std::string("  ") + pattern + ") printf '%s' " + sh_quote(a.out) + "; exit " + std::to_string(a.status) +
             ";;\n";
    };
    // The shell takes the first arm that matches, so the catch-all for the count query must stay
    // last; placed earlier it would answer the other two as well.
    fakes_.add_script("docker", "q=$(cat)\nprintf '%s' \"$NEO4J_PASSWORD\" > " +
                                    sh_quote((home_ / "password").string()) + "\ncase \"$q\" in\n" +
                                    branch("*'IS NULL'*", s.without_id) + branch("*db.labels*", s.labels) +
                                    branch("*", s.count) + "esac\n");
  }

  test::TempHome home_;
  test::EnvGuard env_;
  test::FakePrograms fakes_;
};

TEST_F(DockerShell, TheStatementGoesInOnStandardInputAndThePasswordInTheEnvironment) {
  script({});
  auto [ok, out] = GenericStandardV1().execute_cypher(demo(), "MATCH (n) RETURN count(n) as count");
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, "count\n3\n");
  // Fatal, because the next line indexes the first call.
  ASSERT_EQ(fakes_.calls("docker").size(), 1u);
  // Given -e with a name and no value, docker copies the variable from its own environment, so the
  // password does not show in the argument list. The -i keeps standard input open for the
  // statement.
  EXPECT_EQ(fakes_.calls("docker")[0], (Strings{"exec", "-i", "-e", "NEO4J_PASSWORD", "-e", "NEO4J_USERNAME",
                                                "velmora-demo-neo4j", "cypher-shell", "--format", "plain"}));
  EXPECT_EQ(platform::fs::read_file(home_ / "password"), "pw-demo");
}

TEST_F(DockerShell, GenericCheck) {
  struct Case {
    const char* name;
    ShellScript shell;
    bool valid;
    // An absent list is distinct from an empty one: {} in the table means that the field is not
    // set at all.
    std::optional<Strings> errors, warnings, suggestions;
    // The number of statements shows where the check stopped: 1 when the count fails, 2 when the
    // labels cannot be read, 3 when it ran through.
    size_t calls;
  };
  const Strings lack_id{"Some nodes lack 'id' property - recommended for all nodes"};
  const Strings add_id{"Consider adding unique 'id' properties to all nodes"};
  // Only reserved labels make a database invalid; nodes without an id just add a warning and a
  // suggestion. Matching is case-sensitive, so _velmorameta is not reported, and the labels found
  // keep their order. When the labels cannot be read, the id query is skipped: its prepared answer
  // of 10 leaves no warning and the result stays valid.
  const Case cases[] = {
      {"database does not answer", {.count = {"", 1}}, false, Strings{"Cannot connect to database"}, {}, {}, 1},
      {"empty database", {}, true, {}, {}, {}, 3},
      {"reserved labels",
       {.labels = {"labels\n[\"Paper\", \"_VelmoraMeta\", \"Author\", \"_VelmoraSystem\", \"_velmorameta\"]\n"}},
       false,
       Strings{"Reserved labels in use: ['_VelmoraMeta', '_VelmoraSystem']"},
       {},
       {},
       3},
      {"nodes without id", {.without_id = {"count\n10\n"}}, true, {}, lack_id, add_id, 3},
      {"both",
       {.labels = {"labels\n[\"_VelmoraInternal\"]\n"}, .without_id = {"count\n2\n"}},
       false,
       Strings{"Reserved labels in use: ['_VelmoraInternal']"},
       lack_id,
       add_id,
       3},
      {"label query fails", {.labels = {"", 1}, .without_id = {"count\n10\n"}}, true, {}, {}, {}, 2},
      {"label query prints nothing", {.labels = {""}, .without_id = {"count\n10\n"}}, true, {}, {}, {}, 2},
      {"id query fails", {.without_id = {"count\n10\n", 1}}, true, {}, {}, {}, 3},
  };
  for (const auto& c : cases) {
    script(c.shell);
    // Cleared for each case, or the counts would add up over the table.
    fakes_.clear_log("docker");
    ValidationResult r = GenericStandardV1().validate_database(demo());
    EXPECT_EQ(r.is_valid, c.valid) << c.name;
    EXPECT_EQ(r.errors, c.errors) << c.name;
    EXPECT_EQ(r.warnings, c.warnings) << c.name;
    EXPECT_EQ(r.suggestions, c.suggestions) << c.name;
    EXPECT_EQ(fakes_.calls("docker").size(), c.calls) << c.name;
  }
}

TEST_F(DockerShell, NoDockerProgramIsAFailedStatement) {
  env_.set("PATH", fakes_.bin_dir().string());  // an empty bin: no docker anywhere
  // A program that cannot be started comes back as a false result, not as an exception, so the
  // check can treat it like a database that does not answer.
  auto [ok, out] = GenericStandardV1().execute_cypher(demo(), "RETURN 1");
  EXPECT_FALSE(ok);
  EXPECT_FALSE(GenericStandardV1().validate_database(demo()).is_valid);
}

// ---- a real graph server behind the local runtime ----

class RealGraph : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the empty pointer and the unset
    // target are not used.
    if (!test::LiveWorkspace::available()) GTEST_SKIP() << "velmora-graphd is not built";
    ws_ = std::make_unique<test::LiveWorkspace>("demo");
    ASSERT_TRUE(ws_->started()) << ws_->start_error();
    target_ = core::Workspace::at(ws_->dir(), config::Config(), ws_->runtimes()).target();
  }
  // A failed assertion here ends only this helper; the calling test records the failure and goes
  // on.
  void run(const std::string& cypher) {
    auto [ok, out] = generic_.execute_cypher(target_, cypher);
    ASSERT_TRUE(ok) << out;
  }

  test::TempHome home_;
  std::unique_ptr<test::LiveWorkspace> ws_;
  GenericStandardV1 generic_;
  utils::DatabaseTarget target_;
};

// The steps build on one graph, so each result depends on the nodes created or deleted before it.
TEST_F(RealGraph, GenericCheckOfALiveGraph) {
  ValidationResult empty = generic_.validate_database(target_);
  EXPECT_TRUE(empty.is_valid);
  EXPECT_FALSE(empty.errors || empty.warnings || empty.suggestions);

  run("CREATE (:Paper {id: 'p1'}), (:Author {id: 'a1'})");
  auto [ok, labels] = generic_.execute_cypher(target_, "CALL db.labels() YIELD label RETURN collect(label) as labels");
  ASSERT_TRUE(ok);
  // The parser is tried on the real server's output, whose layout the fake only imitates.
  EXPECT_EQ(GenericStandardV1::_parse_labels(labels), (Strings{"Paper", "Author"})) << labels;
  EXPECT_TRUE(generic_.validate_database(target_).is_valid);

  run("CREATE (:_VelmoraMeta {id: 'm1'}), (:`_VelmoraSystem` {id: 's1'})");
  ValidationResult reserved = generic_.validate_database(target_);
  EXPECT_FALSE(reserved.is_valid);
  EXPECT_EQ(reserved.errors, (Strings{"Reserved labels in use: ['_VelmoraMeta', '_VelmoraSystem']"}));
  // The reserved nodes have ids, so the error stands alone until the next step adds a node without
  // one.
  EXPECT_FALSE(reserved.warnings);

  run("CREATE (:Note {text: 'no id'})");
  ValidationResult both = generic_.validate_database(target_);
  EXPECT_FALSE(both.is_valid);
  EXPECT_EQ(both.warnings, (Strings{"Some nodes lack 'id' property - recommended for all nodes"}));
  EXPECT_EQ(both.suggestions, (Strings{"Consider adding unique 'id' properties to all nodes"}));

  // Removing the nodes is enough to clear the error. The Note node stays, which leaves the warning
  // on a valid result.
  run("MATCH (n) WHERE n:_VelmoraMeta OR n:_VelmoraSystem DETACH DELETE n");
  ValidationResult lacking = generic_.validate_database(target_);
  EXPECT_TRUE(lacking.is_valid);
  EXPECT_FALSE(lacking.errors);
  EXPECT_TRUE(lacking.warnings);

  ws_->stop();
  // The target was taken while the server ran. Using it afterwards gives the connection error and
  // not a stale answer.
  ValidationResult stopped = generic_.validate_database(target_);
  EXPECT_FALSE(stopped.is_valid);
  EXPECT_EQ(stopped.errors, (Strings{"Cannot connect to database"}));
}

}  // namespace
}  // namespace velmora::standards
