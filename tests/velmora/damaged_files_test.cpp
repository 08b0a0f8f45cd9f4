// Every file the commands read, damaged three ways, under the real `velmora` in a temporary HOME
// (its database a real velmora-graphd, its events a real Redis): each command that reads the file
// ends with an error or copes, none dies of a signal, none rewrites the damaged file.
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/yaml.h"
#include "support/env_guard.h"
#include "support/fake_programs.h"
#include "support/graphd_server.h"
#include "support/redis_server.h"
#include "support/temp_home.h"
#include "support/velmora_cli.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;

// Picks the bytes a damage writes: json has its own for the first two damages, while yaml and text
// share theirs.
enum class Format { yaml, json, text };

// The three damages of a file of a format: a document cut off inside a collection, a list where
// a mapping is expected, and bytes that are no text at all.
struct Damage {
  // Names the damage in the trace of a failing command.
  const char* kind;
  std::function<std::string(Format)> bytes;
};
// The binary string is built with an explicit length, 5 + 7 + 2 = 14 bytes, because it begins with
// a zero byte: built from the pointer alone it would be empty.
const Damage kDamages[] = {
    {"unclosed",
     [](Format f) {
       return f == Format::json ? std::string("{\"findings\": [{\"id\": 1,") : "database: {type: [local\n";
     }},
    {"list", [](Format f) { return f == Format::json ? std::string("[1, 2, 3]") : "- one\n- two\n"; }},
    {"binary", [](Format) { return std::string("\x00\xff\xfe\x01\x80garbage\x00\x9c", 14); }},
};

// Runs a program directly and returns the full process result, because the test needs to know of a
// signal or a timeout as well as the exit code. The limit of 60 seconds turns a command that hangs
// into a failure instead of blocking the suite.
proc::ProcessResult run(const std::vector<std::string>& argv, const std::string& input = "") {
  proc::ProcessSpec spec;
  spec.argv = argv;
  spec.stdin_data = input;
  spec.timeout = std::chrono::seconds(60);
  return proc::run(spec);
}

// The pieces join into one query, so the i bound by the first CREATE is the node the other two
// attach to. The id inv_a is the one that the commands and the inv() path use.
constexpr const char* kSeed =
    "CREATE (i:Investigation {id: 'inv_a', research_question: 'Why do corals bleach?', status: 'in_progress'})\n"
    "CREATE (i)-[:HAS_FINDING]->(:Finding {id: 'fnd_1', statement: 'Heat stress', confidence: 0.9})\n"
    "CREATE (i)-[:HAS_HYPOTHESIS]->(:Hypothesis {id: 'hyp_1', statement: 'Symbionts leave'})";

// Builds a complete home once per test: servers first, then the environment that points commands
// at them, then the files, written largely by the real commands. The test body damages one file at
// a time and puts it back.
class DamagedFiles : public testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves the rest of SetUp undone, and the test body does not run. GoogleTest
    // still calls TearDown, which must therefore cope with a half-built fixture.
    if (!test::GraphdServer::available()) GTEST_SKIP() << "velmora-graphd has not been built";
    if (!test::test_redis_port() && !test::RedisServer::available()) GTEST_SKIP() << "no redis-server";
    graph_ = std::make_unique<test::GraphdSuite>("UTC");
    graph_->run(kSeed);
    // A Redis whose port is supplied to the tests is preferred, and redis_ then stays null;
    // otherwise the fixture starts its own server.
    if (auto port = test::test_redis_port()) {
      redis_port_ = *port;
    } else {
      redis_ = std::make_unique<test::RedisServer>();
      redis_port_ = redis_->port();
    }
    // The commands run as child processes and inherit these variables, so they must be set before
    // the first command starts.
    env_.set("REDIS_HOST", "127.0.0.1");
    env_.set("REDIS_PORT", std::to_string(redis_port_));
    // The program 'true' exits with 0 at once and touches nothing, so a command that opens an
    // editor neither waits for a user nor changes the file.
    env_.set("EDITOR", "true");
    env_.set("VISUAL", "true");
    // The hosted service is a closed loopback port: every request is refused at once.
    env_.set("VELMORA_API_URL", "http://127.0.0.1:1");
    env_.set("VELMORA_REGISTRY_URL", "http://127.0.0.1:1");
    // No Docker engine on this machine: the engine's answer when it is not running.
    fakes_.add("docker", "", 1, "Cannot connect to the Docker daemon\n");
    make_pristine_home();
  }
  void TearDown() override {
    // The port is still 0 when SetUp skipped before choosing a server. The keys are deleted
    // because a supplied Redis outlives the test and would keep the damaged records.
    if (redis_port_ != 0) redis({"DEL", "recent:lab", "stats:lab"});
  }

  fs::path velmora_home() const { return home_ / ".velmora"; }
  fs::path lab() const { return velmora_home() / "workspaces" / "lab"; }
  fs::path inv() const { return lab() / ".velmora" / "investigations" / "inv_a"; }

  // ASSERT_EQ leaves only this helper, so the caller carries on after a failed command. The
  // failure is fatal all the same, and GoogleTest does not run the test body after a fatal failure
  // in SetUp.
  void velmora_ok(const std::vector<std::string>& args, const std::string& input = "") {
    test::CliRun r = test::velmora_run(args, input);
    ASSERT_EQ(r.status, 0) << args[0] << ": " << r.out << r.err;
  }

  // One workspace "lab" on the test graph (signed in, a remote, a commit of inv_a, a manifest),
  // one workspace "cloud" with a managed database, a cluster, a community standard, events.
  void make_pristine_home() {
    velmora_ok({"init", "lab", "--db-type", "managed"});
    velmora_ok({"init", "cloud", "--db-type", "managed"});
    // Replaces the whole database section that init wrote, so that lab uses the test's own graph
    // server with its port and password. The workspace cloud stays managed.
    Json cfg = platform::yaml::load_file(lab() / "velmora.yaml");
    cfg["database"] = {{"type", "local"},
                       {"bolt_port", graph_->server().port()},
                       {"auth", {{"username", "neo4j"}, {"password", test::GraphdServer::kPassword}}}};
    platform::fs::write_file_atomic(lab() / "velmora.yaml", platform::yaml::dump(cfg), 0600);
    for (const char* ws : {"lab", "cloud"})
      std::ofstream(velmora_home() / "workspaces" / ws / "agent" / "agent.yaml")
          << "name: agent\ntype: researcher\ninterfaces: [IQueryable]\n";
    std::ofstream(velmora_home() / "auth.yaml") << "auth:\n  velmora_user: alice\n  keys:\n    velmora: tok\n";
    velmora_ok({"workspace", "remote", "add", "lab", "origin", "http://127.0.0.1:1/alice/lab"});
    velmora_ok({"commit", "inv_a", "--ws", "lab", "-m", "base"});
    // The commit id is taken from the name of its metadata file. One commit has been made at this
    // point, so there is one such file to find.
    for (const auto& e : fs::directory_iterator(inv() / "commits"))
      if (e.path().extension() == ".meta") commit_ = e.path().stem().string();
    // Later steps build file names from the id and pass its first 8 characters to restore; an
    // empty id would make them test the wrong paths.
    ASSERT_EQ(commit_.size(), 64u);
    fs::create_directories(lab() / "dumps");
    // The text is 6 bytes long, the same as the size given in the manifest below.
    std::ofstream(lab() / "dumps" / "lab.dump") << "a dump";
    std::ofstream(lab() / "knowledge_manifest.yaml") << "imported:\n- source: lab\n  size: 6\n";
    velmora_ok({"cluster", "create", "c1"});
    velmora_ok({"cluster", "add", "c1", "lab"});
    velmora_ok({"workspace", "setport", "cloud", "7787"});
    fs::create_directories(velmora_home() / "standards");
    std::ofstream(velmora_home() / "standards" / "acme_bio.yaml")
        << "id: acme/bio\nversion: 1.0.0\nauthor: acme\ndescription: Biology\n";
    // Seeds both records that the events target reads and damages: a list of recent events and a
    // hash of counts.
    redis({"RPUSH", "recent:lab", R"({"type": "discovery", "workspace": "lab", "data": {}})"});
    redis({"HSET", "stats:lab", "type_discovery", "1"});
  }

  std::string redis(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {"redis-cli", "-p", std::to_string(redis_port_), "--raw"};
    // With -x redis-cli takes its last argument from standard input. Damaged bytes have to go this
    // way, since a program argument cannot hold a zero byte.
    if (!input.empty()) argv.push_back("-x");
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  test::TempHome home_;
  test::EnvGuard env_;
  test::FakePrograms fakes_;
  std::unique_ptr<test::GraphdSuite> graph_;
  std::unique_ptr<test::RedisServer> redis_;
  int redis_port_ = 0;
  // Full id of the one commit of inv_a, 64 characters.
  std::string commit_;
};

// Where damaged bytes go and how they are read back: a file, or a store's record.
struct Target {
  std::string name;
  Format format;
  std::function<std::string()> read;
  std::function<void(const std::string&)> write;
  // Argument lists without the program name, run in this order against each damage.
  std::vector<std::vector<std::string>> commands;
  std::string input = "";  // answers to the commands' questions
};

TEST_F(DamagedFiles, EveryCommandThatReadsADamagedFileEndsWithAnErrorOrCopesAndLeavesTheFileAlone) {
  // Makes the reader and writer of a plain file. Both lambdas hold their own copy of the path,
  // because they are called long after this one has returned.
  auto file = [](fs::path path) {
    return std::make_pair(std::function<std::string()>([path] {
                            std::error_code ec;
                            // A missing file reads as a marker text instead of throwing, so a
                            // command that deletes the damaged file is caught by the same
                            // comparison as one that rewrites it.
                            return fs::exists(path, ec) ? platform::fs::read_file(path) : std::string("<missing>");
                          }),
                          std::function<void(const std::string&)>([path](const std::string& bytes) {
                            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
                          }));
  };
  auto at = [&](std::string name, Format format, fs::path path, std::vector<std::vector<std::string>> commands,
                std::string input = "") {
    auto [read, write] = file(path);
    return Target{std::move(name), format, read, write, std::move(commands), std::move(input)};
  };
  const std::string meta = commit_ + ".meta";
  const std::string snapshot = commit_ + ".vlmr";
  const std::vector<std::string> commit = {"commit", "inv_a", "--ws", "lab", "-m", "again"};
  const std::vector<std::string> log = {"log", "inv_a", "--ws", "lab"};
  const std::vector<std::string> status = {"status", "inv_a", "--ws", "lab"};
  // Restore gets the first 8 of the id's 64 characters, so finding the commit involves looking
  // through the stored ones.
  const std::vector<std::string> restore = {"restore", commit_.substr(0, 8), "--inv", "inv_a", "--ws", "lab"};
  const std::vector<std::string> push = {"push", "inv_a", "--ws", "lab"};

  std::vector<Target> targets = {
      at("global configuration", Format::yaml, velmora_home() / "config.yaml",
         {{"ws", "list"}, {"use", "lab"}, {"current"}, {"services", "status"}, {"events", "show", "lab"}}),
      at("workspace configuration", Format::yaml, lab() / "velmora.yaml",
         {{"workspace", "status", "lab"},
          {"ws", "info", "--ws", "lab"},
          {"workspace", "info", "lab"},
          {"workspace", "setport", "lab", "7777"},
          {"workspace", "config", "lab", "standard", "generic/v1"},
          {"workspace", "remote", "add", "lab", "backup", "http://127.0.0.1:1/alice/b"},
          {"workspace", "remote", "list", "lab"},
          {"workspace", "knowledge", "commit", "lab", "-m", "x"},
          {"db", "status", "--ws", "lab"},
          {"db", "query", "RETURN 1", "--ws", "lab"},
          {"cluster", "add", "c1", "lab"},
          commit,
          log,
          push},
         "y\n"),
      at("auth.yaml", Format::yaml, velmora_home() / "auth.yaml",
         {{"auth", "listkeys"},
          {"auth", "login", "--user", "alice"},
          {"auth", "usekey", "other"},
          {"auth", "addkey", "other"},
          {"workspace", "knowledge", "pull", "lab", "alice/lab"},
          commit,
          push},
         "secret\n"),
      at(".env", Format::text, velmora_home() / "workspaces" / "cloud" / ".env",
         {{"db", "query", "RETURN 1", "--ws", "cloud"}, {"workspace", "env", "cloud"}}),
      at("agent.yaml", Format::yaml, lab() / "agent" / "agent.yaml",
         {{"db", "query", "RETURN 1", "--ws", "lab"}, {"workspace", "info", "lab"}, {"agent", "status", "lab"}}),
      at("HEAD", Format::text, inv() / "HEAD", {commit, log, status, restore, push, {"inv", "list", "--ws", "lab"}},
         "n\n"),
      at("commit metadata", Format::yaml, inv() / "commits" / meta, {commit, log, status, restore, push}, "n\n"),
      at("commit snapshot", Format::json, inv() / "commits" / snapshot, {log, status, restore, push}, "n\n"),
      at("knowledge manifest", Format::yaml, lab() / "knowledge_manifest.yaml",
         {{"workspace", "knowledge", "status", "lab"},
          {"workspace", "knowledge", "import", "lab", "lab", "--overwrite"}}),
      at("cluster file", Format::yaml, velmora_home() / "clusters" / "c1.yaml",
         {{"cluster", "list"}, {"cluster", "info", "c1"}, {"cluster", "add", "c1", "cloud"}, {"cluster", "stop", "c1"}},
         "n\n"),
      at("community standard", Format::yaml, velmora_home() / "standards" / "acme_bio.yaml",
         {{"standards", "list"}, {"standards", "show", "acme/bio"}, {"standards", "validate", "lab", "acme/bio"}}),
      Target{"events",
             Format::json,
             [this] {
               // The two replies are joined, so a change to either the list or the hash shows in
               // one comparison.
               return redis({"LRANGE", "recent:lab", "0", "-1"}) + redis({"HGETALL", "stats:lab"});
             },
             [this](const std::string& bytes) {
               // RPUSH appends, so without this deletion the sound event, or the previous damage,
               // would stay in the list beside the new bytes.
               redis({"DEL", "recent:lab", "stats:lab"});
               redis({"RPUSH", "recent:lab"}, bytes);
               redis({"HSET", "stats:lab", "type_discovery"}, bytes);
             },
             {{"events", "show", "lab"}, {"events", "stats", "lab"}, {"events", "stats", "lab", "--json"}}},
  };

  for (const Target& target : targets) {
    // Read when the target's turn comes, not at the start, so it includes what commands of earlier
    // targets have changed in this file.
    const std::string pristine = target.read();
    // Without this check a wrong path would go unnoticed: the test would create the file, and
    // commands that do not read it would pass.
    ASSERT_NE(pristine, "<missing>") << target.name;
    for (const Damage& damage : kDamages) {
      const std::string bytes = damage.bytes(target.format);
      target.write(bytes);
      // The baseline is read back instead of using the bytes just written, because the events
      // reader returns two Redis replies, with field names and line ends, and not the raw bytes.
      const std::string damaged = target.read();
      // The damage is written once for all the commands of the target; the check at the end of
      // each round shows whether the next command still meets the same bytes.
      for (const auto& args : target.commands) {
        std::vector<std::string> argv = {test::velmora_binary().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string line;
        for (const auto& a : args) line += " " + a;
        SCOPED_TRACE(target.name + ", " + damage.kind + ":" + line);
        auto r = run(argv, target.input);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.term_signal, 0) << r.err;
        // Codes from 128 up are refused because shells report a death by signal n as 128 + n, for
        // example 139 for signal 11. That covers a crash in a child whose status is passed on.
        EXPECT_TRUE(r.exit_code >= 0 && r.exit_code < 128) << r.exit_code << " " << r.err;
        // A usage error would mean the command line of the table is wrong, not that it coped.
        EXPECT_NE(r.exit_code, 2) << r.err;
        // This is how the GNU C++ library begins its report of an exception that nobody caught.
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
        EXPECT_EQ(target.read(), damaged) << "the damaged file was rewritten; " << r.out << r.err;
      }
    }
    // Only this target is put back, once its three damages are done, so that the next target is
    // tested with this one intact.
    target.write(pristine);
  }
}

}  // namespace
}  // namespace velmora
