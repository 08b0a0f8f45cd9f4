/*
 * Sends real requests over loopback to scripted fake servers and checks both sides: the Response
 * the client returns and the requests the server recorded. The tests share one contract: an HTTP
 * answer, even a 404, sets status and leaves error empty, while a transfer that fails or is cut
 * off gives status 0 with error text and does not throw. Downloads add a rule for the disk: dest
 * changes on success and otherwise stays as it was. Tests that need a server or a directory make
 * their own, and script a route before asking for it.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "support/env_guard.h"
#include "support/http_fake.h"
#include "support/redis_server.h"

namespace http = velmora::platform::http;
namespace fs = velmora::platform::fs;
using velmora::test::FakeReply;
using velmora::test::HttpFake;
using namespace std::chrono_literals;

namespace {

// Lists everything in dir, so a partial or temporary file beside dest is noticed as well; sorted
// because iteration order is unspecified.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HttpSend, RequestAndAnswerRoundTrip) {
  HttpFake fake;
  fake.reply("GET", "/v1/items", 200, R"({"n":1})", {{"X-Rate-Remaining", "41"}});
  // The space and & in q must be percent-encoded; a bare & would end the value at "a b" and start
  // another parameter.
  auto r = http::get(fake.base_url() + "/v1/items?" + http::build_query({{"q", "a b&c"}, {"limit", "5"}}),
                     {{"X-Custom", "yes"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.body, R"({"n":1})");
  // Header names match in any letter case, and an absent one converts to false.
  EXPECT_EQ(r.header("x-rate-remaining"), "41");
  EXPECT_EQ(r.header("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(r.header("X-Absent"));
  EXPECT_TRUE(r.error.empty());

  auto seen = fake.requests("GET", "/v1/items");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].param("q"), "a b&c");
  EXPECT_EQ(seen[0].param("limit"), "5");
  EXPECT_EQ(seen[0].header("x-custom"), "yes");

  fake.reply("POST", "/v1/chat", 201, "{}");
  r = http::post_json(fake.base_url() + "/v1/chat", R"({"msg":"hi"})", {{"Authorization", "Bearer t"}});
  EXPECT_EQ(r.status, 201);
  seen = fake.requests("POST", "/v1/chat");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"msg":"hi"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t");

  for (const std::string method : {"PUT", "PATCH", "DELETE"}) {
    fake.reply(method, "/thing", 204, "");
    http::Request req;
    req.method = method;
    req.url = fake.base_url() + "/thing";
    req.body = "payload";
    EXPECT_EQ(http::send(req).status, 204) << method;
    auto got = fake.requests(method, "/thing");
    ASSERT_EQ(got.size(), 1u) << method;
    EXPECT_EQ(got[0].body, "payload") << method;
  }

  // Non-2xx is an answer, not a transport error.
  r = http::get(fake.base_url() + "/unscripted");
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error.empty());
}

TEST(HttpSend, TransportErrorsComeBackByValueWithoutSecrets) {
  // Nothing is expected to listen on a port just found free, so connecting to it fails.
  const int closed_port = velmora::test::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x?api_key=TOPSECRET";
  http::Response r;
  EXPECT_NO_THROW(r = http::get(url, {{"Authorization", "Bearer TOPSECRET"}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
  // The key is in the URL and in a header, and the error text may quote neither.
  EXPECT_EQ(r.error.find("TOPSECRET"), std::string::npos) << r.error;

  // An empty string, text without a scheme, and the ftp and file schemes, which these HTTP calls
  // must not accept: each comes back as an error value.
  for (const std::string bad : {"", "not a url", "ftp://127.0.0.1/file?token=TOPSECRET", "file:///etc/passwd"}) {
    r = http::get(bad);
    EXPECT_EQ(r.status, 0) << bad;
    EXPECT_FALSE(r.error.empty()) << bad;
    EXPECT_EQ(r.error.find("TOPSECRET"), std::string::npos) << r.error;
  }
}

TEST(HttpSend, LoopbackIsNeverSentThroughAProxy) {
  HttpFake fake;
  fake.reply("GET", "/direct", 200, "direct");
  velmora::test::EnvGuard env;
  // The proxy variables point to a closed port, so a request that obeyed one would fail; a 200
  // shows the direct path was taken.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(velmora::test::free_port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    env.set(name, dead_proxy);
  auto r = http::get(fake.base_url() + "/direct");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "direct");
}

TEST(HttpSend, TimeoutEndsASlowAnswer) {
  HttpFake fake;
  FakeReply slow;
  slow.body = "late";
  slow.delay = 1000ms;
  fake.reply("GET", "/slow", slow);
  http::Request req;
  req.url = fake.base_url() + "/slow";
  req.timeout = 200ms;
  auto r = http::send(req);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
}

TEST(HttpSend, RedirectsFollowOnlyHttpAndStopAtTheLimit) {
  HttpFake fake;
  // X-Hop is on the redirect alone, so finding it in the result would mean the headers of two
  // answers were mixed.
  fake.reply("GET", "/old", 302, "", {{"Location", "/new"}, {"X-Hop", "first"}});
  fake.reply("GET", "/new", 200, "arrived");
  auto r = http::get(fake.base_url() + "/old");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "arrived");
  EXPECT_FALSE(r.header("X-Hop")) << "headers are those of the final answer";

  fake.reply("GET", "/old", 302, "", {{"Location", "/new"}});
  http::Request no_follow;
  no_follow.url = fake.base_url() + "/old";
  no_follow.follow_redirects = false;
  EXPECT_EQ(http::send(no_follow).status, 302);

  // The local file must not be opened: status 0 and no passwd text in the body.
  fake.reply("GET", "/to-file", 302, "", {{"Location", "file:///etc/passwd"}});
  r = http::get(fake.base_url() + "/to-file");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.body.find("root:"), std::string::npos);

  FakeReply loop;
  loop.status = 302;
  loop.headers = {{"Location", "/loop"}};
  fake.always("GET", "/loop", loop);
  http::Request looping;
  looping.url = fake.base_url() + "/loop";
  // Three redirects may be followed, so the server sees the first request plus three, 4 in all.
  // The next redirect ends the call with an error.
  looping.max_redirects = 3;
  r = http::send(looping);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(fake.requests("GET", "/loop").size(), 4u);
}

TEST(HttpSend, CheckedRedirectsStayAtTheirOriginAndNeverReachAnother) {
  HttpFake home;
  HttpFake other_port;
  // Two ways to differ from home: another port, and another loopback address. Both answer
  // unscripted paths with 200, so a redirect followed by mistake would be visible in the status
  // and in the final count.
  HttpFake other_host("127.0.0.2");
  other_port.set_default({200, "other origin"});
  other_host.set_default({200, "other origin"});
  struct Case {
    const char* name;
    std::string location;
    long status;  // of the answer the caller gets
  };
  // A refused redirect is handed back as the 302 itself, so 302 in this table means the request
  // stopped at home.
  const Case cases[] = {
      {"same origin, relative", "/next", 200},
      {"same origin, absolute", home.base_url() + "/next", 200},
      {"another port", other_port.base_url() + "/next", 302},
      {"another loopback host", other_host.base_url() + "/next", 302},
      {"plain http off loopback", "http://198.51.100.7/next", 302},
      {"https elsewhere", "https://198.51.100.7/next", 302},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home.reply("GET", "/start", 302, "", {{"Location", c.location}});
    home.reply("GET", "/next", 200, "arrived");
    http::Request request;
    request.url = home.base_url() + "/start";
    // Built from request.url, so the URL has to be set first.
    request.allow_redirect = http::only_to_origin_of(request.url);
    request.timeout = 5s;
    const http::Response r = http::send(request);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.redirect_refused, c.status == 302);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "arrived");
    }
    home.clear_requests();
  }
  EXPECT_EQ(other_port.count() + other_host.count(), 0u);

  // A POST answered 303 goes on as a GET without its body; 307 repeats it.
  home.reply("POST", "/form", 303, "", {{"Location", "/seen"}});
  home.reply("GET", "/seen", 200, "ok");
  home.reply("POST", "/again", 307, "", {{"Location", "/form2"}});
  home.reply("POST", "/form2", 200, "ok");
  for (const char* path : {"/form", "/again"}) {
    http::Request post;
    post.method = "POST";
    post.url = home.base_url() + path;
    post.body = "payload";
    post.allow_redirect = http::only_to_origin_of(post.url);
    EXPECT_EQ(http::send(post).body, "ok") << path;
  }
  EXPECT_EQ(home.requests("GET", "/seen").at(0).body, "");
  EXPECT_EQ(home.requests("POST", "/form2").at(0).body, "payload");
}

TEST(HttpSameOrigin, SchemeHostAndPortAsCurlReadsThem) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Host case and path do not matter, and a missing port means the default, 443 for https. A
  // longer host that merely starts with the other, or a name placed before @ as user info, makes
  // another origin. Text that is no URL matches nothing.
  const Case cases[] = {
      {"https://reg.example/x", "https://REG.example:443/y?z", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080", true},
      {"https://reg.example/x", "http://reg.example/x", false},
      {"https://reg.example/x", "https://reg.example:8443/x", false},
      {"https://reg.example/x", "https://reg.example.evil/x", false},
      {"https://reg.example/x", "https://reg.example@evil.example/x", false},
      {"http://127.0.0.1:80/", "http://127.0.0.2:80/", false},
      {"https://reg.example/x", "not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(http::same_origin(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(HttpLimits, AnAnswerPastItsLimitEndsTheTransferAndKeepsNothing) {
  HttpFake fake;
  fs::TempDir dir;
  const std::string big(300000, 'x');
  FakeReply sized{200, big, {{"Content-Type", "application/octet-stream"}}};
  FakeReply chunked = sized;
  chunked.framing = FakeReply::Framing::chunked;  // no Content-Length to refuse it up front
  FakeReply until_close = sized;
  until_close.framing = FakeReply::Framing::close;
  for (const auto& [name, reply] :
       {std::pair{"Content-Length", sized}, std::pair{"chunked", chunked}, std::pair{"until close", until_close}}) {
    SCOPED_TRACE(name);
    // Scripted with always because the route is asked up to four times per framing.
    fake.always("GET", "/big", reply);
    http::Request request;
    request.url = fake.base_url() + "/big";
    request.max_bytes = velmora::platform::Bound{100000, "limits.test_bytes"};
    http::Response r = http::send(request);
    EXPECT_TRUE(r.too_large);
    // The server did answer 200, but a result cut short must not look like one, so the status is
    // dropped.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "the answer holds more than 100000 bytes; the limit is set by limits.test_bytes");
    EXPECT_TRUE(r.body.empty());

    r = http::download(request, dir / "big.bin");
    EXPECT_TRUE(r.too_large);
    EXPECT_EQ(r.error, "the answer holds more than 100000 bytes; the limit is set by limits.test_bytes");
    // Neither dest nor a temp file may remain, even if part of the body was written before the
    // cut.
    EXPECT_TRUE(names_in(dir.get()).empty());

    // Exactly the limit is taken. (The fake ends a body told by the close only when its keep-alive
    // time has run out, so that framing is left out here.)
    if (reply.framing == FakeReply::Framing::close) continue;
    // The limit equals the size, 300000: only more than the limit is refused.
    request.max_bytes = velmora::platform::Bound{big.size(), ""};
    EXPECT_EQ(http::send(request).body, big);
    EXPECT_EQ(http::download(request, dir / "big.bin").status, 200);
    EXPECT_EQ(fs::read_file(dir / "big.bin"), big);
    // Must go, as the next round expects an empty directory.
    std::filesystem::remove(dir / "big.bin");
  }
}

// A server that declares more than it sends and then goes silent: the transfer ends at the stall
// limit, long before its time-out, and a download leaves nothing behind.
TEST(HttpLimits, AStalledTransferEndsAtItsStallLimitAndKeepsNothing) {
  HttpFake fake;
  fs::TempDir dir;
  FakeReply stalling{200, std::string(300000, 's'), {{"Content-Type", "application/octet-stream"}}};
  // Sends 20000 of the declared 300000 bytes, then nothing for 20 s.
  stalling.cut_after = 20000;
  stalling.stall = 20s;
  fake.always("GET", "/stalls", stalling);
  http::Request request;
  request.url = fake.base_url() + "/stalls";
  request.timeout = 60s;
  request.stall_seconds = velmora::platform::Bound{1, "limits.test_seconds"};
  const std::string error = "the transfer stalled for more than 1 seconds; the limit is set by limits.test_seconds";
  for (const bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "download" : "send");
    const auto began = std::chrono::steady_clock::now();
    const http::Response r = to_file ? http::download(request, dir / "got.bin") : http::send(request);
    // 10 s lies below both the fake's 20 s of silence and the 60 s time-out, so neither of those
    // can be what ended the transfer; that leaves the 1 s stall limit.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_TRUE(r.stalled);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, error);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(names_in(dir.get()).empty());
  }
  // An answer that keeps coming is no stall.
  fake.reply("GET", "/whole", 200, std::string(300000, 'w'));
  // The same request object, so the 1 s stall limit still applies.
  request.url = fake.base_url() + "/whole";
  const http::Response whole = http::send(request);
  EXPECT_EQ(whole.status, 200);
  EXPECT_FALSE(whole.stalled);
  EXPECT_EQ(whole.body.size(), 300000u);
}

TEST(HttpDownload, StreamsToDestOnlyOnSuccess) {
  HttpFake fake;
  fs::TempDir dir;
  std::string payload(20000, 'm');
  fake.reply("GET", "/model.bin", 200, payload, {{"Content-Type", "application/octet-stream"}});

  std::vector<std::uint64_t> blocks;
  std::int64_t total = 0;
  std::uint64_t block_size = 0;
  http::Request req;
  req.url = fake.base_url() + "/model.bin";
  // The callback gets the block number, the block size and the total; returning true lets the
  // transfer go on.
  auto r = http::download(req, dir / "model.bin", [&](std::uint64_t b, std::uint64_t bs, std::int64_t t) {
    blocks.push_back(b);
    block_size = bs;
    total = t;
    return true;
  });
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(fs::read_file(dir / "model.bin"), payload);
  EXPECT_EQ(total, 20000);
  ASSERT_FALSE(blocks.empty());
  // Numbers start at 0. The last one times the block size must reach 20000, so a partial final
  // block counts as a whole one.
  EXPECT_EQ(blocks.front(), 0u);
  EXPECT_GE(blocks.back() * block_size, payload.size());
  EXPECT_TRUE(std::is_sorted(blocks.begin(), blocks.end()));
  EXPECT_EQ(names_in(dir.get()), std::vector<std::string>{"model.bin"});
}

TEST(HttpDownload, CheckedRedirectsAskForEveryHopAndCarryNoCredentials) {
  HttpFake fake;
  fs::TempDir dir;
  fake.reply("GET", "/a", 302, "", {{"Location", "/b"}});
  // Relative to /b, so it resolves to /c; the callback must see it as a full URL.
  fake.reply("GET", "/b", 307, "", {{"Location", "c"}});
  fake.reply("GET", "/c", 200, "payload");
  std::vector<std::string> asked;
  http::Request req;
  req.url = fake.base_url() + "/a";
  req.headers = {{"Authorization", "Bearer secret"}, {"X-Trace", "1"}};
  req.allow_redirect = [&](const std::string& next) {
    asked.push_back(next);
    return true;
  };
  auto r = http::download(req, dir / "got");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(fs::read_file(dir / "got"), "payload");
  EXPECT_EQ(asked, (std::vector<std::string>{fake.base_url() + "/b", fake.base_url() + "/c"}));
  // The credential goes to the first URL and is dropped on each hop, although the origin stays the
  // same and the callback agreed. Other headers such as X-Trace travel on.
  EXPECT_TRUE(fake.requests("GET", "/a")[0].header("Authorization"));
  for (const char* hop : {"/b", "/c"}) {
    EXPECT_FALSE(fake.requests("GET", hop)[0].header("Authorization")) << hop;
    EXPECT_EQ(fake.requests("GET", hop)[0].header("X-Trace"), "1") << hop;
  }

  // A refused hop ends with the redirect answer and nothing at dest.
  fake.reply("GET", "/a", 302, "", {{"Location", "/c"}});
  req.allow_redirect = [](const std::string&) { return false; };
  r = http::download(req, dir / "refused");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.redirect_url, fake.base_url() + "/c");
  EXPECT_FALSE(std::filesystem::exists(dir / "refused"));
  // Still the one request from the first download: the refusal came before /c was asked again.
  EXPECT_EQ(fake.requests("GET", "/c").size(), 1u);
}

TEST(HttpDownload, FailuresLeaveNothingAndKeepAnOldFile) {
  HttpFake fake;
  fs::TempDir dir;
  fs::write_file_atomic(dir / "kept.bin", "old");

  fake.reply("GET", "/gone", 404, "not here");
  http::Request req;
  req.url = fake.base_url() + "/gone";
  auto r = http::download(req, dir / "kept.bin", {});
  EXPECT_EQ(r.status, 404);
  // The error page goes to the Response, so the caller can read it while dest keeps its old
  // content.
  EXPECT_EQ(r.body, "not here");
  EXPECT_EQ(fs::read_file(dir / "kept.bin"), "old");

  fake.reply("GET", "/big", 200, std::string(50000, 'z'));
  req.url = fake.base_url() + "/big";
  // Returning false stops the transfer, here at block 2; the data received so far must not stay as
  // new.bin.
  r = http::download(req, dir / "new.bin", [](std::uint64_t b, std::uint64_t, std::int64_t) { return b < 2; });
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());

  req.url = "http://127.0.0.1:" + std::to_string(velmora::test::free_port()) + "/x";
  r = http::download(req, dir / "new.bin", {});
  EXPECT_EQ(r.status, 0);

  r = http::download(req, dir / "no-such-dir" / "f.bin", {});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
  // Covers the failures above together: no new.bin, no created directory, no temp file.
  EXPECT_EQ(names_in(dir.get()), std::vector<std::string>{"kept.bin"});
}

TEST(HttpUpload, SendsTheFileAsTheBodyAndSaysWhenItCannotBeRead) {
  HttpFake fake;
  fs::TempDir dir;
  std::string payload(100000, 'u');
  payload += "end";
  fs::write_file_atomic(dir / "snapshot.vlmr", payload);
  fake.reply("PUT", "/put", 201, R"({"stored": true})");

  http::Request req;
  req.url = fake.base_url() + "/put";
  req.headers = {{"Content-Type", "application/json"}};
  // upload takes the body from the file, so this text must not be sent. It also sends PUT although
  // no method is set here.
  req.body = "ignored";
  auto r = http::upload(req, dir / "snapshot.vlmr");
  EXPECT_EQ(r.status, 201) << r.error;
  EXPECT_EQ(r.body, R"({"stored": true})");
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& got = seen[0];
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.body, payload);
  EXPECT_EQ(got.header("Content-Length"), std::to_string(payload.size()));
  EXPECT_EQ(got.header("Content-Type"), "application/json");

  auto missing = http::upload(req, dir / "absent.vlmr");
  EXPECT_EQ(missing.status, 0);
  EXPECT_NE(missing.error.find("cannot read"), std::string::npos) << missing.error;
  // Still one request: an unreadable file stops the call before the server is asked.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(HttpEncoding, UrlEncodeAndBuildQuery) {
  // Unreserved characters pass unchanged. A space becomes %20, not +, and a literal + becomes %2B,
  // so the two cannot be confused. Encoding works on bytes, so é with its two UTF-8 bytes gives
  // two escapes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a b", "a%20b"},
      {"a+b&c=d/e?f#g", "a%2Bb%26c%3Dd%2Fe%3Ff%23g"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::url_encode(in), out) << in;
  EXPECT_EQ(http::build_query({}), "");
  // Names are encoded like values, and pairs keep their order even when a name repeats.
  EXPECT_EQ(http::build_query({{"q", "graph db"}, {"max results", "10"}, {"q", "x"}}),
            "q=graph%20db&max%20results=10&q=x");
}

TEST(HttpAllowedBaseUrl, HttpsAnywhereHttpOnlyOnLoopback) {
  // The decision rests on the parsed host, not on how the text begins: a loopback name followed by
  // more labels, or placed before @ or after #, does not help. Addresses across the 127 block
  // count as loopback, and so does ::1 but not ::2. A URL without a scheme is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.example.org/v1", true},
      {"HTTPS://API.EXAMPLE.ORG", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.8.7/x", true},
      {"http://localhost:11434", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:9000/", true},
      {"http://example.org", false},
      {"http://128.0.0.1", false},
      {"http://10.0.0.1", false},
      {"http://127.0.0.1.evil.com", false},
      {"http://localhost.evil.com", false},
      {"http://127.0.0.1@evil.com/", false},
      {"http://evil.com#@127.0.0.1", false},
      {"http://[::2]", false},
      {"ftp://127.0.0.1", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"127.0.0.1:8080", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(http::allowed_base_url(url), ok) << url;
}

}  // namespace
