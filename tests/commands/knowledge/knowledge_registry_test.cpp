// push and fetch against the registry fake when things go wrong: error replies, bodies that are no
// JSON, a registry that is not there, addresses that must not get credentials, broken downloads
// and names that must not become paths. Every case writes nothing it should not.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "exchange_fixture.h"
#include "graphd_fixture.h"
#include "support/temp_home.h"
#include "velmora/commands/knowledge.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::FakeReply;

// Names the investigation as owner/repo/investigation, the form fetch, import and merge take. The
// three paths below are this name put under /knowledge, and the tests script and look up requests
// by these exact strings, so a change here has to be carried into all of them.
constexpr const char* kRepo = "alice/corals/inv_a";
constexpr const char* kLookup = "/knowledge/alice/corals/inv_a";
constexpr const char* kPrepare = "/knowledge/alice/corals/inv_a/commits/prepare";
constexpr const char* kConfirm = "/knowledge/alice/corals/inv_a/commits/confirm";
// A small snapshot that passes the format check and carries its own counts. Those counts are what
// fetch prints, so 1, 0 and 0 here reappear as "Findings: 1", "Hypotheses: 0" and "Challenges: 0"
// in the expected output. The tests also commit this same text and compare downloaded files with
// it byte for byte.
constexpr const char* kSnapshot = R"({"version": "3.0", "type": "investigation_snapshot",
  "investigation": {"id": "inv_a", "question": "Why?"},
  "findings": [{"id": "fnd_1", "statement": "Heat", "confidence": 0.9}], "hypotheses": [], "challenges": [],
  "edges": [], "statistics": {"findings_count": 1, "hypotheses_count": 0, "challenges_count": 0}})";

// A JSON object whose member "deep" holds arrays nested `depth` levels.
std::string nested_object(const std::string& members, std::size_t depth) {
  // The members text has to end in a comma, since "deep" follows it directly: with members "a": 1
  // plus a comma and depth 2 the result is {"a": 1, "deep": [[]]}. It is assembled as plain text,
  // so no JSON value of that depth is ever built on the test's side.
  return "{" + members + R"("deep": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// A refused connection: a loopback port that was just free.
std::string closed_port_url() {
  // The fake is started just to be given a port. Its address has to be copied before reset()
  // destroys it, and the reset has to come before the return, or a listener would still answer
  // there.
  auto fake = std::make_unique<test::HttpFake>();
  std::string url = fake->base_url();
  fake.reset();
  return url;
}

// Runs the real commands as one user against a live graph server and a registry fake. A test
// scripts single bad replies on the fake, runs a command through alice_, then compares exit status
// and output, the cache directory, the commit records and the requests the fake received.
class KnowledgeRegistry : public test::GraphdFixture {
 protected:
  void SetUp() override {
    GraphdFixture::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so it has to be checked
    // again here before the server's port is asked for.
    if (IsSkipped()) return;
    alice_.set_up(suite_->server().port(), "alice/corals", registry_.base_url());
  }
  // n commits of inv_a, one second apart in their timestamps, oldest first.
  std::vector<std::string> make_commits(int n) {
    // The hashes come back in the order of creation, so index 0 is the parent end of the chain and
    // the last index its newest commit. All of them hold the same snapshot and are told apart by
    // their messages "Step 0", "Step 1" and so on, which the push listing shows.
    std::vector<std::string> hashes;
    for (int i = 0; i < n; ++i) {
      // The snapshot is handed in as parsed JSON, so a test can have commits of inv_a without
      // first putting the investigation into the graph.
      hashes.push_back(commands::knowledge::create_commit(alice_.workspace(), "inv_a", "Step " + std::to_string(i),
                                                          "manual", "alice", platform::json::parse(kSnapshot)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return hashes;
  }
  // Asks for the commit's record again on each call, so it can be used before and after a push.
  // The comparison is with true itself: a null in that place counts as not pushed.
  bool pushed(const std::string& hash) { return alice_.meta("inv_a", hash)["pushed"] == true; }
  // An import beside inv_a and a merge into it both refuse the cache with `err`, writing nothing.
  void expect_import_and_merge_refused(const std::string& err, int nodes) {
    // The vector type is spelled out for each row because the loop cannot deduce an element type
    // from bare nested braces. The import uses --newid so that it does not depend on overwriting
    // the investigation that is already there.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"import", kRepo, "--ws", "lab", "--newid", "true"},
          std::vector<std::string>{"merge", kRepo, "--into", "inv_a", "--ws", "lab"}}) {
      SCOPED_TRACE(args[0]);
      CliRun r = alice_.run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, err);
    }
    // The caller counts the nodes before it tampers with the cache. One comparison after both
    // commands is enough, as a node added by either of them would raise the total.
    EXPECT_EQ(count("MATCH (n) RETURN count(n)"), nodes);
  }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. The environment guard needs the fake's address and alice_ needs the temporary home's
  // path, so both come after what they read from and are gone before it.
  test::TempHome home_;
  test::RegistryFake registry_;
  // Points fetch at the fake through the environment. A push reads the api_base of the workspace's
  // remote instead, which is why SetUp passes the same address to set_up as well.
  test::EnvGuard api_{"VELMORA_API_URL", registry_.base_url()};
  test::UserHome alice_{home_.path(), "alice", "tok-alice"};
};

// The exit status follows a pattern. A look-up that answers with a status other than 200, or with
// an object that cannot be used, prints an error and exits 0; a 200 whose body is not a JSON
// object ends the command with status 1.
TEST_F(KnowledgeRegistry, FetchReportsEachFailedLookupAndCachesNothing) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int exit_status;
    std::string err;
  };
  // Two forms of one message. A body that does not parse adds the parser's reason after a colon,
  // while [1, 2] parses well and is merely the wrong kind of value, so it gets the sentence
  // without a reason.
  const std::string lookup_error = "Error: The knowledge registry's look-up reply is not a JSON object\n";
  const std::string parse_error = "Error: The knowledge registry's look-up reply is not a JSON object: invalid JSON: ";
  // The 201 row carries a download address and still fails, which shows that 200 alone counts as
  // success. In the row with a path for a commit name, the name would become part of a cache
  // file's path and "../../evil" would climb out of the directory, so it is refused before the
  // download.
  const Case cases[] = {
      {"401", 401, R"({"detail": "Invalid token"})", 0, "Error: Could not fetch (status 401)\n"},
      {"403", 403, R"({"detail": "Forbidden"})", 0, "Error: No access to alice/corals/inv_a\n"},
      {"404", 404, R"({"detail": "Not found"})", 0, "Error: Investigation alice/corals/inv_a not found\n"},
      {"500", 500, "<html>oops</html>", 0, "Error: Could not fetch (status 500)\n"},
      {"201", 201, R"({"download_url": "x"})", 0, "Error: Could not fetch (status 201)\n"},
      {"not JSON", 200, "<html>maintenance</html>", 1,
       parse_error + "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: "
                     "'<'\n"},
      {"nested 300,000 deep", 200, nested_object(R"("download_url": "/storage/x.vlmr", )", 300000), 1,
       parse_error + "arrays and objects nest deeper than 512 levels\n"},
      {"JSON but no object", 200, "[1, 2]", 1, lookup_error},
      {"no download address", 200, R"({"commit_hash": "abc"})", 0, "Error: No download URL provided\n"},
      // A redirect is not followed: the token would travel with it.
      {"redirect", 302, "", 0, "Error: Could not fetch (status 302)\n"},
      {"commit name that is a path", 200, R"({"commit_hash": "../../evil", "download_url": "/storage/x.vlmr"})", 0,
       "Error: Invalid commit name from the registry: '../../evil'\n"},
      {"download address not https", 200, R"({"commit_hash": "abc", "download_url": "http://198.51.100.7/abc.vlmr"})",
       0, "Error: Refusing a download address that does not use https (http only on loopback)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake gathers requests across runs. Without clearing them the count of exactly one at the
    // end of the loop would hold for the first case and no other.
    registry_.http().clear_requests();
    // Every case sends the Location header, though it has a meaning for the 302 alone. Had fetch
    // gone after it, the fake would have seen a second request and the count below would be 2.
    registry_.http().reply("GET", kLookup, c.status, c.body,
                           {{"Location", registry_.base_url() + "/storage/elsewhere"}});
    CliRun r = alice_.run({"fetch", kRepo});
    EXPECT_EQ(r.status, c.exit_status);
    EXPECT_EQ(r.err, c.err);
    // Both lines are printed before the reply is judged, so they are the same in every case and
    // end the output: no "Downloading..." follows a failed look-up.
    EXPECT_EQ(r.out, "Fetching: alice/corals/inv_a@latest\nAPI: " + registry_.base_url() + "\n");
    // The cache directory is created even when the fetch fails, so the check is for an empty
    // directory and not for a missing one.
    EXPECT_TRUE(fs::is_directory(alice_.cache(kRepo)));
    EXPECT_TRUE(fs::is_empty(alice_.cache(kRepo)));
    EXPECT_EQ(registry_.http().count(), 1u);  // the look-up alone: no download, no redirect followed
  }
  test::expect_tokens_only_at_api(registry_.http(), {"tok-alice"});
}

// Follows one version from the command line to the disk: the version asked for appears in the
// look-up's query, the commit the registry names becomes the file name, and the record beside the
// snapshot keeps both the name and what the registry said.
TEST_F(KnowledgeRegistry, FetchAsksForTheVersionGivenAndNamesTheCachedFilesAfterTheLookup) {
  registry_.publish(kRepo, "c1", kSnapshot);
  // Published last, so it is what "latest" resolves to. Its statistics are a list instead of a
  // mapping, so the expected output of the first case has no "Contents" block, and its name is all
  // digits, which YAML would read as a number if it were written without quotes.
  registry_.publish(kRepo, "12345678",
                    R"({"version": "3.0", "type": "investigation_snapshot", "statistics": [1, 2]})");  // the latest
  const std::string base = registry_.base_url();
  const std::string hints =
      "\nTo import as new investigation:\n  velmora import alice/corals/inv_a --ws <workspace>\n"
      "\nTo merge into existing investigation:\n"
      "  velmora merge alice/corals/inv_a --into <inv_id> --ws <workspace>\n";
  const auto downloaded = [&](const std::string& name) {
    return "\n✓ Downloaded to: " + (alice_.cache(kRepo) / (name + ".vlmr")).string() + "\n";
  };
  const std::string c1_contents = "\nContents:\n  Findings: 1\n  Hypotheses: 0\n  Challenges: 0\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string lookup_reply;  // scripted look-up body; the registry's own answer when empty
    std::string version;       // asked for
    std::string file;          // the commit name of the cached files
    std::string out;
  };
  // In the last row the reply names no commit, so the files take the name of the version asked
  // for, "latest". The first row shows that a trailing colon with nothing after it is the same as
  // giving no version.
  const Case cases[] = {
      {"colon without reference",
       {"fetch", std::string(kRepo) + ":"},
       "",
       "latest",
       "12345678",
       "Fetching: alice/corals/inv_a@latest\nAPI: " + base + "\nDownloading...\n" + downloaded("12345678") + hints},
      {"--commit",
       {"fetch", kRepo, "--commit", "c1"},
       "",
       "c1",
       "c1",
       "Fetching: alice/corals/inv_a@c1\nAPI: " + base + "\nDownloading...\n" + downloaded("c1") + c1_contents + hints},
      {"look-up without commit hash",
       {"fetch", kRepo},
       R"({"download_url": ")" + base + registry_.download_path("c1") + R"("})",
       "latest",
       "latest",
       "Fetching: alice/corals/inv_a@latest\nAPI: " + base + "\nDownloading...\n" + downloaded("latest") + c1_contents +
           hints},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_.http().clear_requests();
    if (!c.lookup_reply.empty()) registry_.http().reply("GET", kLookup, 200, c.lookup_reply);
    CliRun r = alice_.run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(registry_.http().requests("GET", kLookup).at(0).param("version"), c.version);
    const fs::path meta_file = alice_.cache(kRepo) / (c.file + ".meta");
    const Json meta = platform::yaml::load_file(meta_file);
    std::vector<std::string> keys;
    for (const auto& [k, _] : meta.items()) keys.push_back(k);
    // The whole list of keys is compared, so a key that is added to the record or dropped from it
    // fails here, not just a wrong value.
    EXPECT_EQ(keys, (std::vector<std::string>{"commit", "commit_hash", "fetched_at", "size", "source", "tree_hash"}));
    EXPECT_EQ(meta["commit"], c.file);  // a text even where it reads like a number
    // The two fields differ on purpose: "commit" has the name the files were given, while
    // "commit_hash" has what the registry itself named and is null when it named nothing.
    EXPECT_EQ(meta["commit_hash"], c.lookup_reply.empty() ? Json(c.file) : Json(nullptr));
    EXPECT_EQ(meta["source"], kRepo);
    EXPECT_EQ(meta["size"], fs::file_size(alice_.cache(kRepo) / (c.file + ".vlmr")));
  }

  // Fetching a commit again downloads and records it anew.
  const fs::path c1 = alice_.cache(kRepo) / "c1.vlmr";
  const Json before = platform::yaml::load_file(alice_.cache(kRepo) / "c1.meta");
  // The text is not even JSON. A fetch that was content with finding c1.vlmr in place would leave
  // it there, and the comparison with the published snapshot would fail.
  platform::fs::write_file_atomic(c1, "stale");
  ASSERT_EQ(alice_.run({"fetch", std::string(kRepo) + ":c1"}).status, 0);
  EXPECT_EQ(platform::fs::read_file(c1), kSnapshot);
  EXPECT_NE(platform::yaml::load_file(alice_.cache(kRepo) / "c1.meta")["fetched_at"], before["fetched_at"]);
  test::expect_tokens_only_at_api(registry_.http(), {"tok-alice"});
}

// With an empty cache, import does the fetching itself. A failed look-up therefore gives two
// messages, first the one from fetch and then import's own, and the command still exits 0.
TEST_F(KnowledgeRegistry, ImportWhoseFetchFailsWritesNothing) {
  registry_.http().reply("GET", kLookup, 404, R"({"detail": "Not found"})");
  CliRun r = alice_.run({"import", kRepo, "--ws", "lab"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Error: Investigation alice/corals/inv_a not found\nError: Could not fetch source\n");
  EXPECT_EQ(count("MATCH (n) RETURN count(n)"), 0);
  // The workspace's .velmora directory must not appear either: an import that took nothing in
  // leaves no trace of a commit store.
  EXPECT_FALSE(fs::exists(alice_.workspace() / ".velmora"));

  // No registry at all: the transport error ends the import before anything is written.
  test::EnvGuard gone("VELMORA_API_URL", closed_port_url());
  CliRun import_refused = alice_.run({"import", kRepo, "--ws", "lab"});
  EXPECT_EQ(import_refused.status, 1);
  // A search with rfind from position 0 can match at the very start alone, so this is a test of
  // the prefix. What follows the colon is the transport's wording and is left open, though it is
  // shown when the test fails.
  EXPECT_EQ(import_refused.err.rfind("Error: Could not reach the knowledge registry: ", 0), 0u) << import_refused.err;
  EXPECT_EQ(count("MATCH (n) RETURN count(n)"), 0);
  EXPECT_TRUE(alice_.cached(kRepo).empty());
}

TEST_F(KnowledgeRegistry, FetchStoresACompleteDownloadOnlyAndKeepsTheOlderSnapshotOtherwise) {
  registry_.publish(kRepo, "c1", kSnapshot);
  // Gives a version in two ways at once. The one after the colon wins, as the look-up's version
  // parameter below shows; "ignored" is never sent.
  CliRun first = alice_.run({"fetch", std::string(kRepo) + ":c1", "--commit", "ignored"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(registry_.http().requests("GET", kLookup).back().param("version"), "c1");
  EXPECT_NE(first.out.find("\nContents:\n  Findings: 1\n  Hypotheses: 0\n  Challenges: 0\n"), std::string::npos);
  ASSERT_EQ(alice_.cached(kRepo).size(), 1u);

  // A newer commit whose transfer breaks off, then one answered 206: neither lands in the cache.
  const std::string big = std::string(kSnapshot) + std::string(20000, ' ');
  // Blanks after the closing brace are still valid JSON, and the snapshot proper is a few hundred
  // bytes long. The first 9000 bytes thus hold all of it and would parse, so a broken transfer can
  // be recognised by its missing length alone, not by its content.
  registry_.publish(kRepo, "c2", big);
  FakeReply broken_off{200, big, {}, {}};
  broken_off.cut_after = 9000;
  registry_.http().reply("GET", registry_.download_path("c2"), broken_off);
  CliRun broken = alice_.run({"fetch", kRepo});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err.rfind("Error: Download failed: ", 0), 0u) << broken.err;
  // One that promises more than it sends and goes silent is given up at the stall limit.
  {
    const fs::path config = alice_.home / ".velmora" / "config.yaml";
    // Loads the settings already there and changes one of them, so that whatever else the user's
    // configuration holds stays in force for this run.
    Json settings = fs::exists(config) ? platform::yaml::load_file(config) : Json::object();
    settings["limits"]["stall_seconds"] = 2;
    platform::fs::write_file_atomic(config, platform::yaml::dump(settings), 0600);
    FakeReply stalling{200, big, {}, {}};
    stalling.cut_after = 9000;
    // The silence lasts 20 seconds against a limit of 2, so it is the client's limit that ends the
    // wait and not the fake closing the connection.
    stalling.stall = std::chrono::seconds(20);
    registry_.http().reply("GET", registry_.download_path("c2"), stalling);
    CliRun stalled = alice_.run({"fetch", kRepo});
    EXPECT_EQ(stalled.status, 1);
    EXPECT_EQ(stalled.err,
              "Error: Download failed: the transfer stalled for more than 2 seconds; the limit is set by "
              "limits.stall_seconds\n");
    // Takes the short limit out again, so that the fetches further down run under the same
    // settings as the ones before this block.
    settings["limits"].erase("stall_seconds");
    platform::fs::write_file_atomic(config, platform::yaml::dump(settings), 0600);
  }
  // The body is a complete, valid snapshot. It is turned away for its status: 206 announces a part
  // of something, so nothing is stored however good the bytes look.
  registry_.http().reply("GET", registry_.download_path("c2"), 206, kSnapshot);
  CliRun partial = alice_.run({"fetch", kRepo});
  EXPECT_EQ(partial.err, "Error downloading: 206\n");
  EXPECT_EQ(alice_.cached(kRepo), std::vector<fs::path>{alice_.cache(kRepo) / "c1.vlmr"});
  EXPECT_EQ(std::distance(fs::directory_iterator(alice_.cache(kRepo)), fs::directory_iterator()),
            2);  // c1.vlmr, c1.meta

  // Redirects of the download are followed while they stay at the origin the registry handed out.
  registry_.http().reply("GET", registry_.download_path("c2"), 302, "", {{"Location", "http://198.51.100.7/c2.vlmr"}});
  EXPECT_EQ(alice_.run({"fetch", kRepo}).err, "Error: Refusing a redirect of the download to another origin\n");
  // A relative Location is resolved against the download's own address, so it stays at the same
  // origin. The file is still stored as c2, because the name comes from the look-up and not from
  // the address that finally served the bytes.
  registry_.http().reply("GET", registry_.download_path("c2"), 307, "", {{"Location", "c1.vlmr"}});
  CliRun moved = alice_.run({"fetch", kRepo});
  EXPECT_EQ(moved.err, "");
  EXPECT_EQ(platform::fs::read_file(alice_.cache(kRepo) / "c2.vlmr"), kSnapshot);  // what c1's address serves
  fs::remove(alice_.cache(kRepo) / "c2.vlmr");

  // A snapshot without its counts is kept with the short summary.
  const std::string uncounted = R"({"version": "3.0", "type": "investigation_snapshot", "statistics": "n/a"})";
  registry_.http().reply("GET", registry_.download_path("c2"), 200, uncounted);
  CliRun odd = alice_.run({"fetch", kRepo});
  EXPECT_EQ(odd.status, 0) << odd.err;
  // The expected text runs straight from the "Downloaded to" line to the import hint. That join is
  // the check: a "Contents" block, even an empty one, would stand between them.
  EXPECT_NE(odd.out.find("Downloading...\n\n✓ Downloaded to: " + (alice_.cache(kRepo) / "c2.vlmr").string() +
                         "\n\nTo import as new investigation:\n"),
            std::string::npos)
      << odd.out;
  EXPECT_EQ(platform::yaml::load_file(alice_.cache(kRepo) / "c2.meta")["size"], uncounted.size());
  test::expect_tokens_only_at_api(registry_.http(), {"tok-alice"});
}

// A registry that sends just enough never to stall is given up at the download's deadline, and
// the next fetch removes what a killed one left in the cache.
TEST_F(KnowledgeRegistry, FetchEndsAtItsDeadlineAndClearsWhatAKilledFetchLeft) {
  platform::fs::write_file_atomic(alice_.home / ".velmora" / "config.yaml",
                                  "limits:\n  stall_seconds: 1\n  download_seconds: 2\n");
  const std::string big = std::string(kSnapshot) + std::string(40000, ' ');
  registry_.publish(kRepo, "c1", big);
  FakeReply trickling{200, big, {}, {}};
  // The pauses of 300 ms stay well under the stall limit of one second, so stalling cannot end
  // this transfer. Some 40,300 bytes in pieces of 1100 make about 37 pieces, or 11 seconds in all,
  // far past the deadline of 2 seconds.
  trickling.trickle = {1100, std::chrono::milliseconds(300)};
  registry_.http().reply("GET", registry_.download_path("c1"), trickling);
  const fs::path cache = alice_.cache(kRepo);
  fs::create_directories(cache);
  // Two of the names belong to c1 and one to c0, a commit this fetch does not ask for. All three
  // have to go, so the clearing covers the leftovers in the cache directory and not just those of
  // the commit being fetched.
  for (const char* left : {".c1.vlmr.fetching", "..c1.vlmr.fetching.part-Ab12Cd", "..c0.vlmr.fetching.part-x"})
    platform::fs::write_file_atomic(cache / left, "half a snapshot");
  const auto t0 = std::chrono::steady_clock::now();
  CliRun overdue = alice_.run({"fetch", kRepo});
  // The bound is wide enough for a slow machine, yet still below the roughly 11 seconds the full
  // transfer would need. A steady clock is used because it does not jump when the system time is
  // set.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(overdue.status, 1);
  EXPECT_EQ(overdue.err,
            "Error: Download failed: the transfer took more than 2 seconds; the limit is set by "
            "limits.download_seconds\n");
  // Holds although the fetch itself failed: the old leftovers are removed and its own partial
  // download is not left behind.
  EXPECT_TRUE(fs::is_empty(cache));

  // A download well inside the deadline is kept.
  registry_.http().reply("GET", registry_.download_path("c1"), 200, big);
  CliRun fetched = alice_.run({"fetch", kRepo});
  EXPECT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(alice_.cached(kRepo), std::vector<fs::path>{cache / "c1.vlmr"});
}

// Each case breaks one thing and expects an empty cache afterwards. A transfer that fails or
// passes a limit exits with 1; a complete download with the wrong content, or a refused redirect,
// prints its error and exits with 0.
TEST_F(KnowledgeRegistry, FetchKeepsOnlyADownloadThatParsesAsASnapshotWithinItsLimits) {
  platform::fs::write_file_atomic(alice_.home / ".velmora" / "config.yaml",
                                  "limits:\n  reply_bytes: 4096\n  download_bytes: 2097152\n");
  // Two more listeners, one that differs from the registry by its port and one by its host as
  // well. Both would answer if they were asked, so their request counts show whether a refused
  // redirect was followed.
  test::HttpFake other_port;
  test::HttpFake other_host("127.0.0.2");
  registry_.publish(kRepo, "c2", kSnapshot);
  const std::string download = registry_.download_path("c2");
  using Framing = FakeReply::Framing;
  // Builds a 200 reply whose body is sent in chunks or ended by closing the connection, so that no
  // length is announced up front. Without a cut the body goes out whole. These framings make the
  // client count the bytes as they arrive to keep to its limits.
  const auto framed = [](Framing framing, std::string body, std::optional<std::size_t> cut = std::nullopt) {
    FakeReply r{200, std::move(body)};
    r.framing = framing;
    r.cut_after = cut;
    return r;
  };
  // 3 MiB of blanks after a good snapshot, against a limit of 2 MiB. It would parse as a valid
  // snapshot, so nothing but the size can be the reason for refusing it. The look-up reply below
  // works the same way: 5000 letters of padding pass the 4096 bytes allowed, beside a usable
  // address.
  const std::string big = std::string(kSnapshot) + std::string(3u << 20, ' ');
  const std::string big_lookup = R"({"download_url": "/storage/c2.vlmr", "pad": ")" + std::string(5000, 'p') + "\"}";
  const std::string not_snapshot = "Error: The download is no snapshot: ";
  const std::string download_limit =
      "Error: Download failed: the answer holds more than 2097152 bytes (2 MiB); the limit is set by limits.download_bytes\n";
  const std::string reply_limit =
      "Error: Refusing the knowledge registry's reply: the answer holds more than 4096 bytes (4 KiB); the limit is set by limits.reply_bytes\n";
  const std::string elsewhere = "Error: Refusing a redirect of the download to another origin\n";
  struct Case {
    const char* name;
    std::string path;
    FakeReply reply;
    int exit_status;
    std::string err;  // the whole message, or its start when it ends in ": "
  };
  // The three cut cases differ in who notices. With chunks the closing chunk is missing, so the
  // transfer itself fails. When the end of the connection marks the end of the body, 100 bytes
  // look complete, and likewise 120 bytes sent with a matching length; there the JSON parser is
  // what finds the cut.
  const Case cases[] = {
      {"look-up past its limit", kLookup, {200, big_lookup}, 1, reply_limit},
      {"look-up past its limit in chunks", kLookup, framed(Framing::chunked, big_lookup), 1, reply_limit},
      {"look-up past its limit, no length", kLookup, framed(Framing::close, big_lookup), 1, reply_limit},
      {"snapshot nested 300,000 deep",
       download,
       {200, nested_object(R"("version": "3.0", )", 300000)},
       0,
       not_snapshot + "invalid JSON: arrays and objects nest deeper than 512 levels\n"},
      {"cut short as served",
       download,
       {200, std::string(kSnapshot).substr(0, 120)},
       0,
       not_snapshot + "invalid JSON: "},
      {"cut short in chunks", download, framed(Framing::chunked, kSnapshot, 100), 1, "Error: Download failed: "},
      {"cut short without length", download, framed(Framing::close, kSnapshot, 100), 0,
       not_snapshot + "invalid JSON: "},
      {"no object", download, {200, "[1, 2]"}, 0, not_snapshot + "it holds no JSON object\n"},
      {"empty object", download, {200, "{}"}, 0, not_snapshot + "it is not an investigation snapshot (version 3.0)\n"},
      {"a research tree",
       download,
       {200, R"({"version": "3.0", "type": "research_tree", "findings": []})"},
       0,
       not_snapshot + "it is not an investigation snapshot (version 3.0)\n"},
      {"an edge type that is no text",
       download,
       {200,
        R"({"version": "3.0", "type": "investigation_snapshot", "edges": [{"source": 1, "type": 2, "target": 3}]})"},
       0,
       not_snapshot + "an edge's type is not text\n"},
      {"past its limit", download, {200, big}, 1, download_limit},
      {"past its limit in chunks", download, framed(Framing::chunked, big), 1, download_limit},
      {"past its limit, no length", download, framed(Framing::close, big), 1, download_limit},
      {"redirect to another port", download, {302, "", {{"Location", other_port.base_url() + download}}}, 0, elsewhere},
      {"redirect to another host", download, {307, "", {{"Location", other_host.base_url() + download}}}, 0, elsewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A scripted reply stands in for one request, after which the fake answers from what was
    // published. The cases that script the download therefore still get a normal look-up first.
    registry_.http().reply("GET", c.path, c.reply);
    CliRun r = alice_.run({"fetch", kRepo});
    EXPECT_EQ(r.status, c.exit_status);
    // A message that ends in a parser's or the transport's own words is compared by its start. The
    // count of newlines then makes sure that those words did not spread the error over several
    // lines.
    if (c.err.ends_with(": ")) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(fs::is_empty(alice_.cache(kRepo)));  // no snapshot, no side file, no partial download
  }
  EXPECT_EQ(other_port.count() + other_host.count(), 0u);

  // The counterpart to the refusals: under the same limits and with no reply scripted, the
  // published snapshot is fetched and stored unchanged.
  CliRun good = alice_.run({"fetch", kRepo});
  ASSERT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(platform::fs::read_file(alice_.cache(kRepo) / "c2.vlmr"), kSnapshot);
}

TEST_F(KnowledgeRegistry, ImportAndMergeNameACachedFileThatHoldsNoSnapshot) {
  registry_.publish(kRepo, "c1", kSnapshot);
  // With nothing cached yet this import fetches c1 first, which supplies both the nodes counted
  // next and the good cache file that the planted one has to outrank.
  ASSERT_EQ(alice_.run({"import", kRepo, "--ws", "lab"}).status, 0);
  const int nodes = count("MATCH (n) RETURN count(n)");
  // Kept by a version that stored any download: newer than the good one, nested 300,000 deep.
  const fs::path planted = alice_.cache(kRepo) / "c9.vlmr";
  platform::fs::write_file_atomic(planted, nested_object(R"("version": "3.0", "findings": [], )", 300000));
  // Import and merge take the newest file in the cache by its write time. Setting the planted one
  // ten seconds later makes the choice certain; if both fell on the same tick, c1 could be taken
  // and the commands would go through.
  fs::last_write_time(planted, fs::last_write_time(alice_.cache(kRepo) / "c1.vlmr") + std::chrono::seconds(10));
  const std::string err = "Error: The cached snapshot " + planted.string() +
                          " is unreadable; delete it and fetch again: invalid JSON: arrays and objects nest deeper "
                          "than 512 levels\n";
  expect_import_and_merge_refused(err, nodes);
}

TEST_F(KnowledgeRegistry, ImportAndMergeRefuseACachedSnapshotChangedAfterItsFetch) {
  registry_.publish(kRepo, "c1", kSnapshot);
  ASSERT_EQ(alice_.run({"import", kRepo, "--ws", "lab"}).status, 0);
  const int nodes = count("MATCH (n) RETURN count(n)");
  const fs::path cached = alice_.cache(kRepo) / "c1.vlmr";
  // Still a snapshot by every rule of its format, and still valid JSON: only its hash tells.
  Json changed = platform::json::parse(platform::fs::read_file(cached));
  // Adds one well-formed finding and keeps the file's name, so the record written at the fetch
  // still stands beside it. The tree hash in that record belongs to the old content, and the
  // mismatch is what both commands report.
  changed["findings"].push_back(Json{{"id", "fnd_planted"}, {"statement", "planted"}});
  platform::fs::write_file_atomic(cached, changed.dump());
  const std::string err = "Error: The cached snapshot " + cached.string() +
                          " of commit c1 was changed after it was fetched: its tree hash is not the one recorded "
                          "then; delete it and fetch again\n";
  expect_import_and_merge_refused(err, nodes);
}

// Covers what can be decided from the arguments, the configuration and the credentials alone. The
// registry's request count is checked after all the cases, so a single request from any of them
// fails the test.
TEST_F(KnowledgeRegistry, RefusesBadNamesInsecureAddressesAndMissingCredentialsBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
    std::string api;            // VELMORA_API_URL for the run; the fake when empty
    const char* out = nullptr;  // the whole of stdout, where it matters
  };
  const char* example = "Example: velmora fetch quennet/cancer-research/inv_tcell\n";
  const char* bad_format = "Error: Invalid format. Use: owner/repo/investigation\n";
  // Errors go to stderr and the hints to stdout. Rows that leave out the last field get a null
  // pointer and their stdout is not compared; an empty api field keeps the fake's address.
  const Case cases[] = {
      {"two parts", {"fetch", "alice/corals"}, bad_format, "", example},
      {"four parts", {"fetch", "alice/corals/inv_a/extra"}, bad_format, "", example},
      // The text is split at its last colon: what stays before it is one part.
      {"colon in the owner", {"fetch", "alice:x/corals/inv_a"}, bad_format, "", example},
      {"dot-dot", {"fetch", "alice/../inv_a"}, "Error: Invalid name in source: '..'\n", ""},
      {"blank", {"fetch", "alice/co rals/inv_a"}, "Error: Invalid name in source: 'co rals'\n", ""},
      {"encoded slash", {"fetch", "alice/corals/inv%2Fa"}, "Error: Invalid name in source: 'inv%2Fa'\n", ""},
      {"fetch over http",
       {"fetch", kRepo},
       "Error: Refusing a registry address that does not use https (http only on loopback)\n",
       "http://198.51.100.7"},
      {"push over http",
       {"push", "inv_a", "--ws", "lab"},
       "Error: Refusing a registry address that does not use https (http only on loopback)\n",
       "http://198.51.100.7"},
      {"push of a path", {"push", "../inv_a", "--ws", "lab"}, "Error: Invalid investigation ID: '../inv_a'\n", ""},
      {"unknown remote",
       {"push", "inv_a", "--ws", "lab", "-r", "backup"},
       "Error: Remote 'backup' not found\n",
       "",
       "Available remotes: origin\n"},
  };
  // Gives inv_a a commit, so that a refused push cannot be explained by there being nothing to
  // send.
  make_commits(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.api.empty()) {
      // push takes a remote's own api_base; fetch the environment
      Json cfg = platform::yaml::load_file(alice_.workspace() / "velmora.yaml");
      cfg["remotes"]["origin"]["api_base"] = c.api;
      platform::fs::write_file_atomic(alice_.workspace() / "velmora.yaml", platform::yaml::dump(cfg), 0600);
    }
    // The guard lives for one round of the loop, so the address a case sets does not reach the
    // next one.
    test::EnvGuard env("VELMORA_API_URL", c.api.empty() ? registry_.base_url() : c.api);
    CliRun r = alice_.run(c.args);
    EXPECT_EQ(r.err, c.err);
    if (c.out != nullptr) {
      EXPECT_EQ(r.out, c.out);
    }
    // Writes the workspace's settings anew, since a case with its own address has replaced the
    // remote's api_base in the file.
    alice_.set_up(suite_->server().port(), "alice/corals", registry_.base_url());
  }
  EXPECT_EQ(registry_.http().count(), 0u);
  EXPECT_FALSE(fs::exists(home_ / ".velmora" / "cache"));

  // push needs the account name as well as the token; fetch the token alone.
  test::UserHome no_user{home_.path(), "", "tok-alice"};
  no_user.set_up(suite_->server().port(), "alice/corals", registry_.base_url());
  EXPECT_EQ(no_user.run({"push", "inv_a", "--ws", "lab"}).err, "Error: Not authenticated. Run: velmora auth login\n");
  EXPECT_EQ(registry_.http().count(), 0u);
  // "Not found" is the wanted answer here. Nothing was published, so this message means the
  // request went out and was answered, and that a token without an account name is enough for
  // fetch.
  EXPECT_EQ(no_user.run({"fetch", kRepo}).err, "Error: Investigation alice/corals/inv_a not found\n");
  test::UserHome no_token{home_.path(), "alice", ""};
  no_token.set_up(suite_->server().port(), "alice/corals", registry_.base_url());
  EXPECT_EQ(no_token.run({"fetch", kRepo}).err, "Error: Not authenticated. Run: velmora auth login\n");
  // The one request is the fetch made with a token. The fetch without one stopped before it
  // reached the registry.
  EXPECT_EQ(registry_.http().count(), 1u);
}

TEST_F(KnowledgeRegistry, PushReportsEachFailedReplyAndMarksNothing) {
  struct Case {
    const char* name;
    const char* path;  // which step answers badly
    int status;
    std::string body;
    int exit_status;
    std::string err;
  };
  const std::string html(500, 'h');
  // The details depend on the body. A "detail" that is text is printed as it is, one that is a
  // mapping is printed as JSON, an object without it is printed whole, and text that is not JSON
  // is cut to 200 characters, so 500 letters become 200. An empty body gives no such line. The 204
  // row shows that not every 2xx status is accepted.
  const Case cases[] = {
      {"prepare 401", kPrepare, 401, R"({"detail": "Invalid token"})", 0,
       "Error preparing: 401\n  Details: Invalid token\n"},
      {"prepare 403", kPrepare, 403, R"({"error": "not yours"})", 0,
       "Error preparing: 403\n  Details: {\"error\": \"not yours\"}\n"},
      {"prepare 404", kPrepare, 404, "", 0, "Error preparing: 404\n"},
      {"prepare 500", kPrepare, 500, html, 0, "Error preparing: 500\n  Details: " + html.substr(0, 200) + "\n"},
      {"prepare 204", kPrepare, 204, "", 0, "Error preparing: 204\n"},
      {"confirm 500", kConfirm, 500, R"({"detail": {"code": 7}})", 0,
       "Error confirming: 500\n  Details: {\"code\": 7}\n"},
  };
  const std::string hash = make_commits(1)[0];
  const std::string h8 = hash.substr(0, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_.http().reply("POST", c.path, c.status, c.body);
    CliRun r = alice_.run({"push", "inv_a", "--ws", "lab"});
    EXPECT_EQ(r.status, c.exit_status);
    // The closing message names the step that failed, and a failed prepare is reported as a failed
    // push. For the confirm case the earlier steps get the fake's normal answers, so the commit is
    // uploaded and still must not be marked.
    const std::string step = std::string(c.path) == kPrepare ? "push " : "confirm ";
    EXPECT_EQ(r.err, c.err + "✗ Failed to " + step + h8 + "\n\n✗ 1 of 1 commits not pushed: " + h8 + "\n");
    EXPECT_EQ(r.out.find("✓"), std::string::npos) << r.out;
    // Also what lets the cases share one commit: as it stays unmarked, the next push offers it
    // again.
    EXPECT_FALSE(pushed(hash));
  }
  // Replies the command cannot go on from end it with an error: nothing is marked.
  registry_.http().reply("POST", kPrepare, 200, "<html>not json</html>");
  CliRun not_json = alice_.run({"push", "inv_a", "--ws", "lab"});
  EXPECT_EQ(not_json.status, 1);
  EXPECT_EQ(not_json.err,
            "Error: The knowledge registry's prepare reply is not a JSON object: invalid JSON: parse error at line 1, "
            "column 1: syntax error while parsing value - invalid literal; last read: '<'\n");
  // The prepare step succeeds and hands out an address that is refused before the upload. Unlike
  // the unreadable reply above, this counts as a failed commit, with the usual summary of what was
  // not pushed.
  registry_.http().reply("POST", kPrepare, 201, R"({"upload_url": "http://198.51.100.7/put"})");
  EXPECT_EQ(alice_.run({"push", "inv_a", "--ws", "lab"}).err,
            "Error: Refusing an upload address that does not use https (http only on loopback)\n✗ Failed to upload " +
                h8 + "\n\n✗ 1 of 1 commits not pushed: " + h8 + "\n");
  test::EnvGuard env("VELMORA_API_URL", closed_port_url());
  Json cfg = platform::yaml::load_file(alice_.workspace() / "velmora.yaml");
  cfg["remotes"]["origin"].erase("api_base");  // the environment's address then
  platform::fs::write_file_atomic(alice_.workspace() / "velmora.yaml", platform::yaml::dump(cfg), 0600);
  CliRun refused = alice_.run({"push", "inv_a", "--ws", "lab"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("Error: Could not reach the knowledge registry: ", 0), 0u) << refused.err;
  EXPECT_FALSE(pushed(hash));
  // After all these attempts the registry has confirmed no commit, which agrees with the local
  // record still being unmarked.
  EXPECT_TRUE(registry_.confirmed(kRepo).empty());
  test::expect_tokens_only_at_api(registry_.http(), {"tok-alice"});
}

// A child is never published past a parent the registry did not confirm: the chain stops at the
// failure, says which commits are left, and the next push publishes them, oldest first.
TEST_F(KnowledgeRegistry, PushStopsAtTheFirstFailedCommitAndTheNextPushGoesOnInOrder) {
  // Three commits put the failure in the middle: one before it that has to be published and one
  // after it that must not be tried.
  const std::vector<std::string> hashes = make_commits(3);
  const std::string h1 = hashes[1].substr(0, 8), h2 = hashes[2].substr(0, 8);
  // The second commit's upload fails.
  registry_.http().reply("PUT", registry_.upload_path(hashes[1]), 500, "");
  CliRun r = alice_.run({"push", "inv_a", "--ws", "lab"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The count of 2 covers the failed commit and the child that was held back, listed oldest first.
  // The push still exits with 0, so the remaining commits are told by the output and not by the
  // status.
  EXPECT_EQ(r.err, "Error uploading: 500\n✗ Failed to upload " + h1 + "\n\n✗ 2 of 3 commits not pushed: " + h1 + ", " +
                       h2 + "\n");
  EXPECT_NE(r.out.find("\nUploading...\n✓ Pushed 1 of 3 commits\n\nPublished: alice/corals/inv_a\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(pushed(hashes[0]));
  EXPECT_FALSE(pushed(hashes[1]));
  EXPECT_FALSE(pushed(hashes[2]));
  EXPECT_EQ(registry_.confirmed(kRepo), (std::vector<std::string>{hashes[0]}));
  // The failed upload got no confirm request, the child not even a prepare.
  for (const auto& req : registry_.http().requests("POST", kConfirm))
    EXPECT_EQ(req.body.find(hashes[1]), std::string::npos);
  for (const std::string& body : registry_.prepared(kRepo)) EXPECT_EQ(body.find(hashes[2]), std::string::npos);

  // The next push starts again at the failed one, from its prepare step, parent before child.
  CliRun again = alice_.run({"push", "inv_a", "--ws", "lab"});
  // The scripted 500 was used up by the first push, so this upload gets the fake's normal answer.
  EXPECT_EQ(again.err, "");
  // The list starts at "Step 1". The first commit was marked as pushed in its record last time, so
  // it is neither listed nor sent again.
  EXPECT_NE(again.out.find("Commits to push:\n  " + h1 + ": \"Step 1\" (manual)\n  " + h2 +
                           ": \"Step 2\" (manual)\n\nUploading...\n✓ Pushed successfully\n"),
            std::string::npos)
      << again.out;
  // Compares order and number at once: parents come before children, and the first commit is not
  // confirmed a second time.
  EXPECT_EQ(registry_.confirmed(kRepo), hashes);
  // So the registry's newest is the investigation's newest.
  CliRun fetched = alice_.run({"fetch", kRepo});
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(alice_.cached(kRepo), std::vector<fs::path>{alice_.cache(kRepo) / (hashes[2] + ".vlmr")});
  test::expect_tokens_only_at_api(registry_.http(), {"tok-alice"});
}

// A snapshot file that does not parse is published with the defaults, a commit the registry wants
// no upload for is confirmed straight away; a missing snapshot file stops the chain like a failure.
TEST_F(KnowledgeRegistry, PushStopsAtASnapshotThatIsNotItsCommitOrIsMissing) {
  // Cut, changed after the commit (still a snapshot, one record more), or gone: what push would
  // send is not what the commit names, so nothing of it goes and the chain stops there.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string warning;
  };
  // The three kinds of damage are caught at different points: text that does not parse, a valid
  // snapshot whose tree hash no longer fits its record, and a file that is not there. The messages
  // differ, while the outcome checked below is the same.
  const std::vector<Case> cases = {
      {"cut", [](const fs::path& f) { platform::fs::write_file_atomic(f, "{broken"); }, "cannot be read"},
      {"changed",
       [](const fs::path& f) {
         Json s = platform::json::parse(platform::fs::read_file(f));
         s["findings"].push_back(Json{{"id", "fnd_planted"}, {"statement", "Planted"}});
         platform::fs::write_file_atomic(f, platform::json::dumps(s));
       },
       "does not match its commit record"},
      {"gone", [](const fs::path& f) { fs::remove(f); }, "Commit file missing for "},
  };
  registry_.http().reply("POST", kPrepare, 201, "{}");
  registry_.http().reply("POST", kConfirm, 200, "{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store. Otherwise the pushed marks and the damaged file of the
    // case before would change how many commits this push finds.
    fs::remove_all(alice_.inv_dir("inv_a"));
    const std::vector<std::string> hashes = make_commits(2);
    // Damages the newer commit and leaves its parent whole, so that a push which gave up
    // altogether could be told from one that stops at the right place.
    c.damage(alice_.commits("inv_a") / (hashes[1] + ".vlmr"));
    // The requests are not cleared between the cases, so the count before the push is kept and the
    // check below looks for exactly one more.
    const std::size_t prepared = registry_.http().requests("POST", kPrepare).size();
    CliRun r = alice_.run({"push", "inv_a", "--ws", "lab"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n✗ 1 of 2 commits not pushed: " + hashes[1].substr(0, 8) + "\n")) << r.err;
    EXPECT_NE(r.out.find("✓ Pushed 1 of 2 commits\n"), std::string::npos) << r.out;
    EXPECT_TRUE(pushed(hashes[0]));
    EXPECT_FALSE(pushed(hashes[1]));
    // Only the intact commit was announced to the registry.
    EXPECT_EQ(registry_.http().requests("POST", kPrepare).size(), prepared + 1);
  }
}

TEST_F(KnowledgeRegistry, PushNeedsARemoteAndCommits) {
  Json cfg = platform::yaml::load_file(alice_.workspace() / "velmora.yaml");
  // The parsed settings stay in cfg after they are written without their remotes, and the older
  // form of the entry is then added to the same value further down.
  cfg.erase("remotes");
  platform::fs::write_file_atomic(alice_.workspace() / "velmora.yaml", platform::yaml::dump(cfg), 0600);
  CliRun none = alice_.run({"push", "inv_a", "--ws", "lab"});
  EXPECT_EQ(none.err, "Error: No remotes configured\n");
  EXPECT_EQ(none.out, "Run: velmora workspace remote add lab origin <url>\n");

  // The older single remote entry serves as origin.
  cfg["remote"] = {{"agent", "alice/corals"}, {"api_base", registry_.base_url()}};
  platform::fs::write_file_atomic(alice_.workspace() / "velmora.yaml", platform::yaml::dump(cfg), 0600);
  CliRun no_commits = alice_.run({"push", "inv_a", "--ws", "lab"});
  // The remote is worked out and printed before the commits are looked for, so these lines prove
  // that the single entry was accepted under the name origin, even though the push ends with an
  // error.
  EXPECT_EQ(no_commits.out, "Pushing investigation: inv_a\nRemote 'origin': " + registry_.base_url() +
                                "/knowledge/alice/corals/inv_a\n");
  EXPECT_EQ(no_commits.err, "Error: No commits found for this investigation\n");
  // Looking for commits must not create the investigation's directory, and with nothing to send no
  // request is made.
  EXPECT_FALSE(fs::exists(alice_.inv_dir("inv_a")));
  EXPECT_EQ(registry_.http().count(), 0u);
}

}  // namespace
}  // namespace velmora
