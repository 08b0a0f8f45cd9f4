// `velmora workspace knowledge pull` and `list` through the real program in a temporary HOME,
// against a loopback stand-in for the hosted service: the three requests, where the token goes,
// the ref records, and every failure leaving nothing under a final name.

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/gzip.h"
#include "platform/yaml.h"
#include "support/env_guard.h"
#include "support/http_fake.h"
#include "support/temp_home.h"
#include "support/velmora_cli.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::CliRun;
using test::FakeReply;
using test::velmora_run;

// Messages show its first eight characters, dff479eb, while object files and request paths carry
// it whole.
const std::string HASH = "dff479eb3ed5a6f12f54cbace773b305b385a8717b683705021e5468fe12d3b4";
const std::string TOKEN = "tok-4471";
// Asked first when the source names no commit or names latest; its reply gives the commit whose
// DOWNLOAD path is asked next.
const std::string LATEST = "/knowledge/knowledge/brenlow/metabolism";
// Must stay below HASH: objects at namespace scope in one file are initialised in the order of
// their definitions.
const std::string DOWNLOAD = "/knowledge/agents/brenlow/metabolism/commits/" + HASH + "/download";

// The exporter's last block, which ends every whole dump that makes anything.
const char* const kClosingBlock =
    ":begin\nMATCH (n:`UNIQUE IMPORT LABEL`)  WITH n LIMIT 20000 REMOVE n:`UNIQUE IMPORT LABEL` REMOVE n.`UNIQUE "
    "IMPORT ID`;\n:commit\n:begin\nDROP CONSTRAINT UNIQUE_IMPORT_NAME;\n:commit\n";

// The names a folder holds, hidden ones included, in the order the directory listing yields them.
std::vector<std::string> listed_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms make a missing folder yield an empty list where the plain ones would
  // throw. Tests can thus list refs before a pull has made it, but an empty list does not prove
  // that the folder exists.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

// The same names, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out = listed_in(dir);
  // The directory order is up to the file system, so a fixed expectation needs sorted names.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own HOME with a workspace called lab, a stored token and a fake service that
// VELMORA_API_URL points to. A test scripts the replies, runs the program with pull() and then
// inspects the output, the files and the requests received.
class PullTest : public testing::Test {
 protected:
  void SetUp() override {
    // Also creates .velmora itself, without which auth.yaml below could not be opened.
    fs::create_directories(ws());
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before a test starts the program.
    std::ofstream(home_ / ".velmora" / "auth.yaml")
        << "auth:\n  velmora_user: quennet\n  keys:\n    velmora: " << TOKEN << "\n";
  }
  fs::path ws() const { return home_ / ".velmora" / "workspaces" / "lab"; }
  // Only composes the path. Tests that place objects or records by hand must create the folders
  // themselves.
  fs::path objects() const { return ws() / "pulls" / "objects"; }
  fs::path refs() const { return ws() / "pulls" / "refs"; }
  // input goes to the program for its question about an object already there; tests that expect
  // the question pass "y\n" or "n\n".
  CliRun pull(const std::string& source, const std::string& input = "") {
    return velmora_run({"workspace", "knowledge", "pull", "lab", source}, input);
  }
  // The service's answers for the commit HASH: its download address, then the object itself.
  void serve(const std::string& body, const std::string& extra_keys = "") {
    // extra_keys is raw JSON placed right after the download_url value, so it has to begin with a
    // comma, as the text from digest_key() does.
    service_.reply("GET", DOWNLOAD, 200,
                   R"({"download_url": ")" + service_.base_url() + "/objects/" + HASH + R"(")" + extra_keys + "}");
    service_.reply("GET", "/objects/" + HASH, 200, body, {{"Content-Type", "application/gzip"}});
  }
  // A pulled object holding a whole dump whose only statement is `statement`, named as a pull of
  // its full hash names it; gives the name.
  std::string object_named_by_digest(const std::string& statement) const {
    fs::create_directories(objects());
    // Written under a provisional name because the final one is the digest of the compressed
    // bytes, known only once they exist. The closing block makes the single statement a whole
    // dump.
    platform::gzip::write_file(objects() / ".staged", statement + kClosingBlock);
    std::string name = platform::digest::sha256_hex(platform::fs::read_file(objects() / ".staged"));
    fs::rename(objects() / ".staged", objects() / (name + ".cypher.gz"));
    return name;
  }
  // The digest covers the text given here, not what is served, so a test can pass a different text
  // to get a well-formed digest that does not fit the object.
  std::string digest_key(const std::string& body) const {
    return R"(, "sha256": ")" + platform::digest::sha256_hex(body) + R"(")";
  }

  // The declaration order matters: api_ takes its value from service_.base_url(), so service_ must
  // be constructed before it, and it is destroyed after api_.
  test::TempHome home_;
  test::HttpFake service_;
  test::EnvGuard api_{"VELMORA_API_URL", service_.base_url()};
};

TEST_F(PullTest, LatestResolvesTheCommitSendsTheTokenOnlyToTheApiAndRecordsThePull) {
  const std::string body(314573, 'x');  // 0.3 MB
  service_.reply("GET", LATEST, 200, R"({"commit_hash": ")" + HASH + R"(", "created": "2026-01-01"})");
  // With both storage_type and a fitting digest in the reply there is nothing to warn about, which
  // is why standard error must be empty below.
  serve(body, R"(, "storage_type": "dump")" + digest_key(body));

  CliRun r = pull("brenlow/metabolism");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Fetching latest commit from brenlow/metabolism...\n"
            "Latest commit: dff479eb\n"
            "Downloading brenlow/metabolism@dff479eb...\n"
            "✓ Downloaded brenlow/metabolism@dff479eb (0.3MB)\n"
            "\n"
            "To apply: velmora workspace knowledge apply lab dff479eb\n");
  EXPECT_EQ(r.err, "");
  // The body is a run of x characters and not gzip data, so this also shows that a pull stores the
  // bytes as they came, without unpacking them.
  EXPECT_EQ(platform::fs::read_file(objects() / (HASH + ".cypher.gz")), body);
  // Hidden names are listed too, so a temporary file left beside the object would fail this.
  EXPECT_EQ(names_in(objects()), std::vector<std::string>{HASH + ".cypher.gz"});

  const Json record = platform::yaml::load_file(refs() / "brenlow_metabolism_latest.yaml");
  EXPECT_EQ(record["commit_hash"], HASH);
  EXPECT_EQ(record["ref"], "latest");
  EXPECT_EQ(record["source"], "brenlow/metabolism");
  EXPECT_EQ(record["size"], 314573);
  EXPECT_EQ(record["storage_type"], "dump");
  // 19 is the length of a date and time down to seconds, as in 2026-03-04T05:06:07; a fraction or
  // zone may follow.
  EXPECT_EQ(record["pulled_at"].get<std::string>().size() >= 19, true);

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, LATEST);
  EXPECT_EQ(requests[1].path, DOWNLOAD);
  // The first two requests go to the API and carry the token. The third fetches the object and
  // must not, even though the fake serves both from one address.
  for (int i : {0, 1}) EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + TOKEN);
  EXPECT_EQ(requests[2].header("Authorization"), std::nullopt);
  for (const auto& q : requests) EXPECT_EQ(q.query, "");
}

// How SOURCE selects the requests and the record, and what a reply without storage_type or
// digest gives.
TEST_F(PullTest, SourceFormsPickRequestsAndRecordNames) {
  struct Case {
    std::string source;
    std::string latest_path;    // request 1, empty when none is made
    std::string account_agent;  // in request 2's path
    std::string hash;
    std::string record;
    std::string ref;
  };
  // The first colon parts agent from commit, so a/b:c:d asks for commit c:d of a/b. Only the
  // lower-case latest is resolved by a request; LATEST is taken as a commit name. The record name
  // joins the parts with underscores: a/b/c without a commit gives a_b_c_latest.yaml.
  const std::vector<Case> cases = {
      {"brenlow/metabolism:abc123", "", "brenlow/metabolism", "abc123", "brenlow_metabolism_abc123.yaml", "abc123"},
      {"brenlow/metabolism:latest", LATEST, "brenlow/metabolism", HASH, "brenlow_metabolism_latest.yaml", "latest"},
      {"brenlow/metabolism:LATEST", "", "brenlow/metabolism", "LATEST", "brenlow_metabolism_LATEST.yaml", "LATEST"},
      {"a/b:c:d", "", "a/b", "c:d", "a_b_c:d.yaml", "c:d"},
      {"a/b/c", "/knowledge/knowledge/a/b/c", "a/b/c", HASH, "a_b_c_latest.yaml", "latest"},
      {"a/b c", "/knowledge/knowledge/a/b c", "a/b c", HASH, "a_b c_latest.yaml", "latest"},
      // Read back as text, not as a number.
      {"brenlow/metabolism:20260101", "", "brenlow/metabolism", "20260101", "brenlow_metabolism_20260101.yaml",
       "20260101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // The fake is shared by the cases, so its log is emptied to leave just this case's requests
    // for the comparison of paths.
    service_.clear_requests();
    if (!c.latest_path.empty()) service_.reply("GET", c.latest_path, 200, R"({"commit_hash": ")" + c.hash + R"("})");
    const std::string download = "/knowledge/agents/" + c.account_agent + "/commits/" + c.hash + "/download";
    service_.reply("GET", download, 200, R"({"download_url": ")" + service_.base_url() + "/o/" + c.hash + R"("})");
    service_.reply("GET", "/o/" + c.hash, 200, "dump of " + c.hash);

    // Three cases resolve to HASH, so from the second of them on the object is already there and
    // the program asks before downloading again; the answer is supplied in advance.
    CliRun r = pull(c.source, "y\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The warning shortens the hash to eight characters. Shorter ones such as abc123 appear whole,
    // because substr stops at the end of the text.
    EXPECT_EQ(r.err, "Warning: The service gave no sha256 digest for " + c.hash.substr(0, 8) +
                         "; the download is not verified\n");
    std::vector<std::string> paths;
    for (const auto& q : service_.requests()) paths.push_back(q.path);
    std::vector<std::string> want = {download, "/o/" + c.hash};
    // The latest request comes before the other two, so its path is put in front; a source with an
    // explicit commit leaves just the two.
    if (!c.latest_path.empty()) want.insert(want.begin(), c.latest_path);
    EXPECT_EQ(paths, want);
    EXPECT_EQ(platform::fs::read_file(objects() / (c.hash + ".cypher.gz")), "dump of " + c.hash);
    const Json record = platform::yaml::load_file(refs() / c.record);
    EXPECT_EQ(record["commit_hash"], c.hash);
    EXPECT_EQ(record["ref"], c.ref);
    EXPECT_EQ(record["storage_type"], "snapshot");
    // A date-time text is quoted, so that every YAML reader gets text back.
    EXPECT_NE(platform::fs::read_file(refs() / c.record).find("\npulled_at: '"), std::string::npos);
  }
}

// Every refusal and failure: its one error line, nothing in objects (not even a partial file under
// another name) and no ref record. The command's own error lines end it with status 0; what it
// cannot handle (a reply it cannot read, a broken or unverified transfer, an address it will not
// use) ends it with a failure.
TEST_F(PullTest, FailuresAreReportedAndLeaveNoObjectAndNoRecord) {
  const std::string body = "CREATE (:Paper);\n";
  // A second server on another loopback address, the target of the redirect case. Its request
  // count is checked once, after the loop, and so covers the whole table.
  test::HttpFake elsewhere("127.0.0.2");
  // The limits are lowered so that small bodies can pass them: the 5000-character hash exceeds
  // 4096 and the 140000-byte object exceeds 131072.
  std::ofstream(home_ / ".velmora" / "config.yaml") << "limits:\n  reply_bytes: 4096\n  download_bytes: 131072\n";
  const std::string object_url = service_.base_url() + "/objects/" + HASH;
  struct Case {
    std::string name;
    std::string source;
    // Run inside the loop just before the pull, so that each case sets its replies after the
    // request log was cleared.
    std::function<void()> script;
    std::string err;  // whole standard error, or its beginning when it ends with "..."
    int status = 0;
    // Paths that must receive no request, which shows that the program stopped before that step
    // and not merely that it reported an error.
    std::vector<std::string> must_not_reach = {};
    std::string out_ends = "";  // the end of standard output
  };
  const std::vector<Case> cases = {
      {"no-slash", "metabolism", [] {}, "Error: Invalid format. Use: account/agent or account/agent:commit\n"},
      {"dot-dot-agent", "brenlow/..:abc", [] {},
       "Error: Invalid source brenlow/..:abc: account, agent and commit must be plain names (no '.', '..' or empty parts)\n"},
      {"dot-dot-ref", "brenlow/metabolism:..", [] {},
       "Error: Invalid source brenlow/metabolism:..: account, agent and commit must be plain names (no '.', '..' or empty parts)\n"},
      {"empty-account", "/metabolism", [] {},
       "Error: Invalid source /metabolism: account, agent and commit must be plain names (no '.', '..' or empty parts)\n"},
      {"403", "brenlow/metabolism", [&] { service_.reply("GET", LATEST, 403, "{}"); },
       "Error: No access to brenlow/metabolism\n"},
      {"404-latest", "brenlow/metabolism", [&] { service_.reply("GET", LATEST, 404, "{}"); },
       "Error: Agent brenlow/metabolism not found or has no commits\n"},
      {"500-latest", "brenlow/metabolism", [&] { service_.reply("GET", LATEST, 500, "oops"); },
       "Error: Could not fetch latest commit (status 500)\n"},
      {"redirect-keeps-token",
       "brenlow/metabolism",
       [&] {
         // The API's redirect is reported as a status and not followed, so the request with the
         // token is not repeated at the new address.
         service_.reply("GET", LATEST, 302, "", {{"Location", service_.base_url() + "/elsewhere"}});
       },
       "Error: Could not fetch latest commit (status 302)\n",
       0,
       {"/elsewhere"}},
      {"not-json", "brenlow/metabolism", [&] { service_.reply("GET", LATEST, 200, "<html>maintenance</html>"); },
       "Error: The service's reply is not a JSON object\n", 1},
      {"no-commit-hash", "brenlow/metabolism", [&] { service_.reply("GET", LATEST, 200, R"({"hash": "x"})"); },
       "Error: The service's reply has no commit_hash\n", 1},
      {"hash-with-path",
       "brenlow/metabolism",
       [&] { service_.reply("GET", LATEST, 200, R"({"commit_hash": "../../x"})"); },
       "Error: Refusing commit hash '../../x' from the service: it must be a plain name\n",
       0,
       {},
       "Latest commit: ../../x\n"},
      {"404-commit", "brenlow/metabolism:" + HASH, [&] { service_.reply("GET", DOWNLOAD, 404, "{}"); },
       "Error: Commit " + HASH + " not found\n"},
      {"500-commit", "brenlow/metabolism:" + HASH, [&] { service_.reply("GET", DOWNLOAD, 500, "database down"); },
       "Error getting download URL: 500\nDetails: database down\n"},
      {"no-download-url", "brenlow/metabolism:" + HASH, [&] { service_.reply("GET", DOWNLOAD, 200, "{}"); },
       "Error: The service's reply has no download_url\n", 1},
      {"plain-http-download", "brenlow/metabolism:" + HASH,
       [&] { service_.reply("GET", DOWNLOAD, 200, R"({"download_url": "http://example.com/o"})"); },
       "Error: Refusing the download address: it must use https\n", 1},
      {"404-object", "brenlow/metabolism:" + HASH,
       [&] {
         // The address is handed out normally and the object itself is missing, so the error must
         // come from the second step and have its own wording.
         service_.reply("GET", DOWNLOAD, 200, R"({"download_url": ")" + object_url + R"("})");
         service_.reply("GET", "/objects/" + HASH, 404, "gone");
       },
       "Error downloading: 404\n"},
      {"truncated", "brenlow/metabolism:" + HASH,
       [&] {
         service_.reply("GET", DOWNLOAD, 200, R"({"download_url": ")" + object_url + R"("})");
         FakeReply cut;
         // 100000 bytes stay below the 131072 allowed above, so the transfer fails for being cut
         // after 4000 and not for its size.
         cut.body = std::string(100000, 'z');
         cut.cut_after = 4000;
         service_.reply("GET", "/objects/" + HASH, cut);
       },
       "Error: The download broke off: ...", 1},
      {"digest-mismatch", "brenlow/metabolism:" + HASH, [&] { serve(body, digest_key("something else")); },
       "Error: The download of dff479eb does not match the sha256 digest the service gave; nothing was kept\n", 1},
      {"redirect-to-another-host", "brenlow/metabolism:" + HASH,
       [&] {
         service_.reply("GET", DOWNLOAD, 200, R"({"download_url": ")" + object_url + R"("})");
         // Differs from the object's own address in its host, so following it would leave the
         // origin that the service named.
         service_.reply("GET", "/objects/" + HASH, 302, "", {{"Location", elsewhere.base_url() + "/o"}});
       },
       "Error: Refusing a redirect of the download to another origin\n", 1},
      {"object-past-its-limit", "brenlow/metabolism:" + HASH, [&] { serve(std::string(140000, 'z')); },
       "Error: Refusing the download: the answer holds more than 131072 bytes (128 KiB); the limit is set by limits.download_bytes\n",
       1},
      {"reply-past-its-limit", "brenlow/metabolism",
       [&] { service_.reply("GET", LATEST, 200, R"({"commit_hash": ")" + std::string(5000, 'a') + R"("})"); },
       "Error: Refusing the service's reply: the answer holds more than 4096 bytes (4 KiB); the limit is set by limits.reply_bytes\n",
       1},
      {"reply-nested-deep", "brenlow/metabolism",
       [&] {
         // The brackets balance and the text is about 2030 bytes, below the 4096 limit. What gets
         // it refused is therefore its depth of 1000 nested arrays, reported like any other
         // unreadable reply.
         service_.reply("GET", LATEST, 200,
                        R"({"commit_hash": "x", "d": )" + std::string(1000, '[') + std::string(1000, ']') + "}");
       },
       "Error: The service's reply is not a JSON object\n", 1},
      {"malformed-digest",
       "brenlow/metabolism:" + HASH,
       [&] { serve(body, R"(, "sha256": "abc")"); },
       "Error: The service's reply has a malformed sha256 digest\n",
       1,
       {"/objects/" + HASH}},
  };
  // The cases share one HOME, so the checks for empty folders at the end of each pass also keep
  // one case from leaving files to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_requests();
    c.script();
    CliRun r = pull(c.source);
    EXPECT_EQ(r.status, c.status);
    // A trailing "..." is cut off and the rest must open the error text; rfind with position 0
    // matches only at the start. This serves the truncated case, where the reason for the break
    // follows.
    if (c.err.size() > 3 && c.err.compare(c.err.size() - 3, 3, "...") == 0)
      EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
    // The check mark opens the success line, so it must not be printed before a transfer has been
    // accepted.
    EXPECT_EQ(r.out.find("✓"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.out_ends)) << r.out;
    // The folder must exist even after a source refused for its format. It is checked apart from
    // the listing, which would be empty for a missing folder too.
    EXPECT_TRUE(fs::is_directory(objects()));
    EXPECT_EQ(names_in(objects()), std::vector<std::string>{});
    EXPECT_EQ(names_in(refs()), std::vector<std::string>{});
    // For the malformed digest this proves that the digest's form is examined before the object is
    // requested.
    for (const auto& path : c.must_not_reach) EXPECT_TRUE(service_.requests("GET", path).empty()) << path;
  }
  EXPECT_EQ(elsewhere.count(), 0u);
}

TEST_F(PullTest, NothingIsAskedOfTheServiceWithoutATokenOrOverPlainHttp) {
  CliRun plain;
  {
    // The guard lives in an inner block so that the pulls further down use the fixture's service
    // again.
    test::EnvGuard remote("VELMORA_API_URL", "http://api.example.com");
    plain = pull("brenlow/metabolism");
  }
  EXPECT_EQ(plain.err, "Error: Refusing to send the token to http://api.example.com: the API address must use https\n");
  // Rewrites the file with the user but no keys, so it is the missing token, not a missing file or
  // user, that stops the pull.
  std::ofstream(home_ / ".velmora" / "auth.yaml") << "auth:\n  velmora_user: quennet\n";
  // The second source would be refused as an invalid name if a token were there, as the
  // dot-dot-ref case shows. Getting the same message for both fixes the order: the token is looked
  // for before the source is examined.
  for (const std::string source : {"brenlow/metabolism", "brenlow/metabolism:.."}) {
    CliRun anonymous = pull(source);
    EXPECT_EQ(anonymous.err, "Error: Not authenticated. Run: velmora auth login\n") << source;
    EXPECT_EQ(anonymous.status, 0);
  }
  // Covers the three pulls above; none of them may send even one request to the service.
  EXPECT_EQ(service_.count(), 0u);
}

TEST_F(PullTest, ARefusedConnectionIsAFailure) {
  std::string closed;
  {
    // Started only to obtain an address that was just in use; once the block ends nothing listens
    // there and a connection is refused.
    test::HttpFake gone;
    closed = gone.base_url();
  }
  test::EnvGuard api("VELMORA_API_URL", closed);
  CliRun r = pull("brenlow/metabolism");
  EXPECT_EQ(r.status, 1);
  // Only the beginning is compared, since the reason that follows depends on the system and the
  // transport.
  EXPECT_EQ(r.err.rfind("Error: Could not reach the service: ", 0), 0u) << r.err;
  EXPECT_EQ(names_in(refs()), std::vector<std::string>{});
}

TEST_F(PullTest, AnObjectAlreadyThereIsReplacedOnlyByAConfirmedCompleteDownload) {
  fs::create_directories(objects());
  // Placed without a ref record, so the question asked below must rest on the object file alone.
  platform::fs::write_file_atomic(objects() / (HASH + ".cypher.gz"), "old bytes");
  const std::string source = "brenlow/metabolism:" + HASH;

  CliRun declined = pull(source, "n\n");
  EXPECT_EQ(declined.status, 0);
  // The question ends without a line break and the typed answer is not echoed, so the next message
  // follows on the same line.
  EXPECT_EQ(declined.out, "Already have commit: dff479eb\nRe-download? [y/N]: Commit already exists locally\n");
  // The source names the commit in full, so the local file can be found and the question settled
  // without a request.
  EXPECT_EQ(service_.count(), 0u);

  service_.reply("GET", DOWNLOAD, 200, R"({"download_url": ")" + service_.base_url() + "/objects/" + HASH + R"("})");
  FakeReply cut;
  // Promises 50000 bytes and breaks off after 1000. The old object must survive this, so a
  // download may not touch the final name until it is complete.
  cut.body = std::string(50000, 'n');
  cut.cut_after = 1000;
  service_.reply("GET", "/objects/" + HASH, cut);
  CliRun broken = pull(source, "y\n");
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(platform::fs::read_file(objects() / (HASH + ".cypher.gz")), "old bytes");

  // Scripts both paths anew, so the intact object with its fitting digest replaces the cut reply
  // from the step before.
  serve("new bytes", digest_key("new bytes"));
  CliRun confirmed = pull(source, "y\n");
  ASSERT_EQ(confirmed.status, 0) << confirmed.err;
  EXPECT_EQ(platform::fs::read_file(objects() / (HASH + ".cypher.gz")), "new bytes");
  // The broken attempt must not have left a partial file beside the object either.
  EXPECT_EQ(names_in(objects()), std::vector<std::string>{HASH + ".cypher.gz"});
  // The ref in the record's name is the whole hash as given in the source, not the eight
  // characters shown in messages.
  EXPECT_EQ(names_in(refs()), std::vector<std::string>{"brenlow_metabolism_" + HASH + ".yaml"});
}

// A server that promises more than it sends and then goes silent is given up after the stall
// limit, not after the download's time-out of hours, and nothing of the transfer is kept.
TEST_F(PullTest, AStalledTransferEndsAtTheStallLimitAndLeavesNothing) {
  std::ofstream(home_ / ".velmora" / "config.yaml") << "limits:\n  stall_seconds: 2\n";
  const std::string object_url = service_.base_url() + "/objects/" + HASH;
  FakeReply stalling;
  // Used as a pattern by both cases: each copies it and adds a body longer than 50000 bytes, so
  // that the silence falls inside the transfer.
  stalling.cut_after = 50000;
  // Longer than the 12 seconds allowed below, so a program that waited for the server to finish
  // would fail the time check, while one that gives up after 2 seconds has ample room.
  stalling.stall = std::chrono::seconds(20);
  struct Case {
    const char* name;
    std::string source;
    std::function<void()> script;
    std::string err;
  };
  // Both cases share this reason; only the words before it tell whether the object or the API's
  // reply was being read.
  const std::string stalled =
      "the transfer stalled for more than 2 seconds; the limit is set by limits.stall_seconds\n";
  const Case cases[] = {
      {"the object", "brenlow/metabolism:" + HASH,
       [&] {
         service_.reply("GET", DOWNLOAD, 200, R"({"download_url": ")" + object_url + R"("})");
         FakeReply object = stalling;
         object.body = std::string(200000, 'z');
         service_.reply("GET", "/objects/" + HASH, object);
       },
       "Error: The download broke off: " + stalled},
      {"the service's reply", "brenlow/metabolism",
       [&] {
         FakeReply reply = stalling;
         // The padding carries the reply past the 50000 bytes that are sent. The commit_hash lies
         // within the part received, yet the program must not act on an incomplete reply.
         reply.body = R"({"commit_hash": ")" + HASH + R"(", "pad": ")" + std::string(100000, 'p') + R"("})";
         service_.reply("GET", LATEST, reply);
       },
       "Error: Could not reach the service: " + stalled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    const auto began = std::chrono::steady_clock::now();
    CliRun r = pull(c.source);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(12));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(listed_in(objects()), std::vector<std::string>{});
    EXPECT_EQ(listed_in(refs()), std::vector<std::string>{});
  }
}

TEST_F(PullTest, PullingLatestAgainKeepsBothObjectsAndOneRecord) {
  // Begins with 0 and HASH with d, so it comes first in the sorted listing below.
  const std::string newer = "0123456789abcdef";
  for (const std::string& hash : {HASH, newer}) {
    service_.reply("GET", LATEST, 200, R"({"commit_hash": ")" + hash + R"("})");
    const std::string download = "/knowledge/agents/brenlow/metabolism/commits/" + hash + "/download";
    service_.reply("GET", download, 200, R"({"download_url": ")" + service_.base_url() + "/o/" + hash + R"("})");
    service_.reply("GET", "/o/" + hash, 200, "dump " + hash);
    // No input is needed, because the second pull resolves to a different hash and finds no object
    // of that name.
    ASSERT_EQ(pull("brenlow/metabolism").status, 0);
  }
  // The outer parentheses are needed because the macro would take the comma between the two names
  // for one between its own arguments.
  EXPECT_EQ(names_in(objects()), (std::vector<std::string>{newer + ".cypher.gz", HASH + ".cypher.gz"}));
  EXPECT_EQ(names_in(refs()), std::vector<std::string>{"brenlow_metabolism_latest.yaml"});
  // The record is named by its ref, latest, so the second pull overwrites it and it points to the
  // newer commit; the older object stays without a record.
  EXPECT_EQ(platform::yaml::load_file(refs() / "brenlow_metabolism_latest.yaml")["commit_hash"], newer);
  CliRun list = velmora_run({"workspace", "knowledge", "list", "lab"});
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 3) << list.out;  // header, dashes, one row
}

// ---- list ----

TEST_F(PullTest, ListShowsEachRecordWithTheSizeOfItsObject) {
  // Asked before and after the folders are made: missing folders and empty ones must give the same
  // message.
  EXPECT_EQ(velmora_run({"workspace", "knowledge", "list", "lab"}).out, "No pulled knowledge found\n");
  fs::create_directories(refs());
  fs::create_directories(objects());
  EXPECT_EQ(velmora_run({"workspace", "knowledge", "list", "lab"}).out, "No pulled knowledge found\n");

  // The record written next claims a size of 1, but the row must show 0.3MB, so the list measures
  // the object file and does not trust the record.
  platform::fs::write_file_atomic(objects() / (HASH + ".cypher.gz"), std::string(314573, 'x'));
  std::ofstream(refs() / "a_latest.yaml") << "commit_hash: " << HASH
                                          << "\npulled_at: '2026-03-04T05:06:07.123456'\nref: latest\n"
                                             "size: 1\nsource: brenlow/metabolism\nstorage_type: snapshot\n";
  // Written by hand: no object, no ref, applied.
  std::ofstream(refs() / "b_gone.yaml") << "applied: true\ncommit_hash: '12345678901'\nsource: kell/aging\n";
  // Has no .yaml ending and must be passed over; read as a record, it would be refused like the
  // list in the malformed-record test.
  std::ofstream(refs() / "notes.txt") << "not a record";

  // Rows come in the order the directory listing yields the records.
  const std::map<std::string, std::string> row = {
      {"a_latest.yaml", "brenlow/metabolism  latest   dff479eb  0.3MB   ○ pulled   2026-03-04\n"},
      {"b_gone.yaml", "kell/aging          unknown  12345678  0.0MB   ✓ applied\n"}};
  std::string rows;
  for (const auto& name : listed_in(refs()))
    if (row.count(name)) rows += row.at(name);
  CliRun r = velmora_run({"workspace", "knowledge", "list", "lab"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Source              Ref      Commit    Size    Status     Pulled\n"
            "------------------  -------  --------  ------  ---------  ----------\n" +
                rows);
}

TEST_F(PullTest, ListKeepsTheDirectoryListingOrder) {
  fs::create_directories(refs());
  std::string want;
  // Created out of alphabetical order, so that output sorted by name can differ from the
  // directory's order and be noticed.
  for (const std::string name : {"zeta", "alpha", "mid", "beta", "omega", "kappa"})
    std::ofstream(refs() / (name + ".yaml")) << "commit_hash: " << name << "\nsource: x/" << name << "\n";
  // Drops the five characters of .yaml: zeta.yaml becomes zeta, and the expected source is x/zeta.
  for (const auto& file : listed_in(refs())) want += "x/" + file.substr(0, file.size() - 5) + "\n";
  CliRun r = velmora_run({"workspace", "knowledge", "list", "lab"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string sources;
  std::istringstream lines(r.out);
  std::string line;
  for (int n = 0; std::getline(lines, line); ++n)
    if (n >= 2) sources += line.substr(0, line.find(' ')) + "\n";
  EXPECT_EQ(sources, want);
}

TEST_F(PullTest, ListRefusesAMalformedRecordBeforeAnyRow) {
  fs::create_directories(refs());
  // A valid record next to the malformed one: since nothing may be printed, the records must all
  // be checked before the table is begun, whichever the directory yields first.
  std::ofstream(refs() / "a.yaml") << "commit_hash: abc\nsource: x/y\n";
  std::ofstream(refs() / "b.yaml") << "- just\n- a list\n";
  CliRun r = velmora_run({"workspace", "knowledge", "list", "lab"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Ref record b.yaml is not a mapping with commit_hash and source\n");
  // An unknown workspace is one of the command's own errors and ends with status 0, unlike the
  // unreadable record above.
  CliRun missing = velmora_run({"workspace", "knowledge", "list", "nowhere"});
  EXPECT_EQ(missing.err, "Error: Workspace 'nowhere' not found\n");
  EXPECT_EQ(missing.status, 0);
}

// ---- apply's choice of a pulled object ----

// SOURCE is matched against the beginning of an object's name without ".gz"; a dry run shows the
// object chosen without touching any database.
TEST_F(PullTest, ApplyChoosesThePulledObjectWhoseNameBeginsWithSource) {
  // Apply is given a workspace with a configuration file; the pull and list tests in this fixture
  // run without one.
  std::ofstream(ws() / "velmora.yaml") << "name: lab\n";
  // The two statements differ only in their label, which is enough to give the objects different
  // digests and so different names.
  const std::string full = object_named_by_digest("CREATE (:A:`UNIQUE IMPORT LABEL` {`UNIQUE IMPORT ID`: 0});\n");
  // An object pulled under a short hash is named by it.
  const std::string other = object_named_by_digest("CREATE (:B:`UNIQUE IMPORT LABEL` {`UNIQUE IMPORT ID`: 0});\n");
  const std::string short_name = other.substr(0, 6);
  fs::rename(objects() / (other + ".cypher.gz"), objects() / (short_name + ".cypher.gz"));
  std::string available = "\nAvailable commits:\n";
  // The eight characters are taken from the file name, not from the hash. For the object renamed
  // to six characters they run into the extension, giving those six followed by ".c".
  for (const auto& name : listed_in(objects())) available += "  - " + name.substr(0, 8) + "\n";

  struct Case {
    std::string source;
    std::string object;  // the object applied; empty when none is
    std::string err = "";
  };
  // Names are matched with .gz removed, so the full hash plus .cypher still fits, while adding
  // .cypher.gz is longer than the name and finds nothing. LATEST has no special meaning to apply.
  // The three-character case holds only while the two digests differ within their first three
  // characters.
  const std::vector<Case> cases = {
      {full.substr(0, 8), full + ".cypher.gz"},
      {full, full + ".cypher.gz"},
      {full + ".cypher", full + ".cypher.gz"},
      {short_name.substr(0, 3), short_name + ".cypher.gz"},
      {full + ".cypher.gz", "", "Error: Commit " + full + ".cypher.gz not found\n"},
      {"LATEST", "", "Error: Commit LATEST not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    CliRun r = velmora_run({"workspace", "knowledge", "apply", "lab", c.source, "--dry-run"});
    // A commit that is not found is also reported with status 0, so only the texts tell the cases
    // apart.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
    if (c.object.empty()) {
      // When nothing matches, the error goes to standard error and the list of objects to standard
      // output, in directory order.
      EXPECT_EQ(r.out, available);
    } else {
      // Compares only the opening of the output, up to the chosen file; what the dry run prints
      // after that is left open.
      EXPECT_EQ(r.out.rfind("Applying commit " + c.object.substr(0, 8) +
                                "...\nNote: Custom mergers not yet implemented, using PlainMerger\n\n"
                                "=== DRY RUN MODE ===\nFile: " +
                                c.object + "\n",
                            0),
                0u)
          << r.out;
    }
  }

  // An empty SOURCE begins every name: it is ambiguous with two objects and takes the only one.
  CliRun both = velmora_run({"workspace", "knowledge", "apply", "lab", "", "--dry-run"});
  EXPECT_EQ(both.status, 0);
  EXPECT_NE(both.err.find("is ambiguous"), std::string::npos) << both.err;
  EXPECT_EQ(both.out, "");
  // Leaves the object with the full digest as its name, so the same call must now choose it
  // without an error.
  fs::remove(objects() / (short_name + ".cypher.gz"));
  CliRun only = velmora_run({"workspace", "knowledge", "apply", "lab", "", "--dry-run"});
  EXPECT_EQ(only.err, "");
  EXPECT_NE(only.out.find("File: " + full + ".cypher.gz\n"), std::string::npos) << only.out;

  // The commit is one that exists in lab, so the unknown workspace is the sole cause of the error.
  CliRun missing = velmora_run({"workspace", "knowledge", "apply", "nowhere", full.substr(0, 8), "--dry-run"});
  EXPECT_EQ(missing.err, "Error: Workspace 'nowhere' not found\n");
  EXPECT_EQ(missing.status, 0);
}

}  // namespace
}  // namespace velmora
