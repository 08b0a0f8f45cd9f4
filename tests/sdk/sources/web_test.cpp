/*
 * Fetches pages through WebSource from loopback servers and checks the result, the log and the
 * requests sent. A body is decoded by its character set, reduced to text if it is text/html and
 * extraction is on, and stored under the address as the caller gave it; the title is read
 * separately. Text and title each come from an HTML parser or from simpler patterns, chosen by
 * use_html_parser, and the tests compare the two. A failed fetch gives no result, one error line
 * and no cache entry. The cache lasts as long as its WebSource, so tests that fetch one address in
 * several ways build a new source each time.
 */
#include "velmora/sdk/sources/web.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/text.h"
#include "sdk/sources/sources_test_support.h"
#include "support/http_fake.h"

namespace velmora::sdk::sources {
namespace {

using testing::LogCapture;

constexpr const char* kLogger = "velmora.sdk.sources.web";
constexpr const char* kHtml = "text/html; charset=utf-8";

// A title padded with spaces and a script in the head; a nav, two paragraphs with line breaks
// between them and a footer in the body.
const char* kPage =
    "<!DOCTYPE html>\n<html><head><title>  A  </title><script>var menu = 1;</script></head>\n"
    "<body><nav>menu</nav><p>Hello</p><br><br><p>World</p><footer>f</footer><!-- note --></body></html>";

struct WebFixture : ::testing::Test {
  test::HttpFake fake;
  // The argument is the timeout in seconds. No fake clock is installed here, so timeouts run in
  // real time.
  WebSource source{2};
  LogCapture log{kLogger};

  std::string url(const std::string& path) const { return fake.base_url() + path; }
  // Includes the port, because the fallback title is compared with this text.
  std::string host() const { return "127.0.0.1:" + std::to_string(fake.port()); }
  // The reply stands for any number of requests, so a repeated fetch would succeed with or without
  // a cache; tests of the cache therefore look at the request count.
  void serve(const std::string& path, const std::string& body, const std::string& type = kHtml, int status = 200) {
    fake.always("GET", path, test::FakeReply{status, body, {{"Content-Type", type}}, {}});
  }
};

TEST_F(WebFixture, FetchBuildsOneResultFromThePage) {
  serve("/page", kPage);
  std::optional<SourceResult> r = source.fetch(url("/page"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "A");
  // The title's text is part of the content, while the script, nav, footer and comment are left
  // out and the two line breaks leave no blank lines.
  EXPECT_EQ(r->content, "A\nHello\nWorld");
  EXPECT_EQ(r->url, url("/page"));
  EXPECT_EQ(r->source, "web");
  EXPECT_TRUE(r->authors.empty());
  ASSERT_TRUE(r->date);
  // The page states no date, yet one is set, and it carries no UTC offset.
  EXPECT_FALSE(r->date->utc_offset);
  // The length is that of the extracted text, not of the page: 1 + 1 + 5 + 1 + 5 = 13 for "A",
  // "Hello" and "World" with two line breaks.
  EXPECT_EQ(r->metadata.dump(), R"({"status_code":200,"content_type":"text/html; charset=utf-8","content_length":13})");
  ASSERT_EQ(fake.count(), 1u);
  EXPECT_EQ(fake.requests()[0].header("User-Agent"), "Velmora Research Agent/1.0");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(WebFixture, ExtractionPathsAndTheExtractSwitch) {
  struct Case {
    bool parser;
    bool extract;
    std::string content;
  };
  // The pattern path removes scripts and tags but keeps the words of nav and footer, all on one
  // line. With extraction off the parser setting makes no difference to the content, and the title
  // is still found.
  const Case cases[] = {
      {true, true, "A\nHello\nWorld"},
      {false, true, "A menu Hello World f"},
      {true, false, kPage},
      {false, false, kPage},
  };
  serve("/page", kPage);
  for (const Case& c : cases) {
    // Options are no part of the cache key, so a shared source would answer the later cases with
    // the content of the first.
    WebSource s(2);
    s.use_html_parser(c.parser);
    std::optional<SourceResult> r = s.fetch(url("/page"), Options{{"extract_text", c.extract}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, c.content) << c.parser << c.extract;
    EXPECT_EQ(r->title, "A");
    EXPECT_EQ(r->metadata["content_length"], platform::text::code_points(c.content));
  }
}

TEST_F(WebFixture, ParserTextFollowsUnicodeSpaceAndLineBreaks) {
  // No-break spaces trim, the line and paragraph separators and a form feed split lines,
  // character references decode, and template content counts as text.
  const std::string html =
      "<p>\xC2\xA0 caf&eacute; \xE2\x80\xA8 second\xE2\x80\xA9third\fend \xC2\xA0</p><p>&amp;&lt;</p>"
      "<header>skip</header><style>p{}</style><template>tpl</template>";
  // The first paragraph becomes four lines, one for each separator inside it, and the texts of
  // header and style are dropped.
  EXPECT_EQ(source._extract_text(html), "caf\xC3\xA9\nsecond\nthird\nend\n&<\ntpl");
  source.use_html_parser(false);
  // The pattern path leaves character references as written, keeps the header's text and turns
  // each run of white space into one space.
  EXPECT_EQ(source._extract_text(html), "caf&eacute; second third end &amp;&lt; skip tpl");
  // Tags match in either case and with attributes. A style block vanishes without a trace, joining
  // a and b, while another tag such as br leaves a space.
  EXPECT_EQ(source._extract_text("<SCRIPT type=x>\nalert(1)\n</Script>a<STYLE>x</STYLE>b<br>c"), "ab c");
}

TEST_F(WebFixture, TitlesOfBothPaths) {
  struct Case {
    // In both expectations, no value means that no title was found, and an empty string means one
    // was found with nothing in it.
    std::string html;
    std::optional<std::string> parser;
    std::optional<std::string> pattern;
  };
  // The pattern needs at least one character between the tags and stops at the next angle bracket,
  // so an empty title and "a<b" give it nothing, where the parser gives "" and "a<b". Only the
  // parser decodes &amp;.
  const Case cases[] = {
      {"<title> Tom &amp; Jerry </title>", "Tom & Jerry", "Tom &amp; Jerry"},
      {"<p>no title</p>", std::nullopt, std::nullopt},
      {"<title></title>", "", std::nullopt},
      {"<title>   </title>", "", ""},
      {"<TITLE lang=en>Upper</TITLE>", "Upper", "Upper"},
      {"<title>a<b</title>", "a<b", std::nullopt},
      {"<body><title>late</title><title>second</title></body>", "late", "late"},
  };
  for (const Case& c : cases) {
    source.use_html_parser(true);
    EXPECT_EQ(source._extract_title(c.html), c.parser) << c.html;
    source.use_html_parser(false);
    EXPECT_EQ(source._extract_title(c.html), c.pattern) << c.html;
  }
}

TEST_F(WebFixture, TitleFallsBackToTheNetworkLocation) {
  // The title holds only spaces and a no-break space; it trims to nothing and counts as missing.
  serve("/empty-title", "<html><head><title> \xC2\xA0 </title></head><body>x</body></html>");
  serve("/data", R"({"a": 1})", "application/json");
  serve("/text", "plain words", "text/plain; charset=utf-8");
  serve("/xhtml", "<html><title>X</title><p>x</p></html>", "application/xhtml+xml");
  // The type is compared with case, so this page comes back with its tags although its title could
  // still be read.
  serve("/upper", "<title>U</title><p>u</p>", "TEXT/HTML");

  EXPECT_EQ(source.fetch(url("/empty-title"))->title, host());
  std::optional<SourceResult> data = source.fetch(url("/data"));
  EXPECT_EQ(data->title, host());
  EXPECT_EQ(data->content, R"({"a": 1})");
  EXPECT_EQ(source.fetch(url("/text"))->content, "plain words");
  // Only the exact "text/html" selects extraction; the title is read all the same.
  std::optional<SourceResult> xhtml = source.fetch(url("/xhtml"));
  EXPECT_EQ(xhtml->content, "<html><title>X</title><p>x</p></html>");
  EXPECT_EQ(xhtml->title, "X");
  EXPECT_EQ(source.fetch(url("/upper"))->content, "<title>U</title><p>u</p>");
  // User name and password are no part of the fallback title.
  std::string with_user = "http://reader:pw@" + host() + "/data";
  EXPECT_EQ(source.fetch(with_user)->title, host());
}

// A page whose elements are all dropped is still a successful fetch: the result exists, with empty
// content and a length of 0.
TEST_F(WebFixture, EmptyPageGivesEmptyContent) {
  serve("/blank", "<html><head><script>x()</script></head><body><nav>n</nav></body></html>");
  std::optional<SourceResult> r = source.fetch(url("/blank"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "");
  EXPECT_EQ(r->metadata["content_length"], 0);
  EXPECT_EQ(r->title, host());
}

TEST_F(WebFixture, CacheAnswersRepeatsButNotFailures) {
  // The queued 503 is used up by the first request; the standing reply takes over after it.
  fake.reply("GET", "/flaky", 503, "busy");
  serve("/flaky", kPage);

  EXPECT_FALSE(source.fetch(url("/flaky")));
  std::optional<SourceResult> first = source.fetch(url("/flaky"));
  ASSERT_TRUE(first);
  // Asks for the raw page but gets the stored text, because a cache hit ignores the options. The
  // equal date below shows that it is the stored result and not a new one.
  std::optional<SourceResult> again = source.fetch(url("/flaky"), Options{{"extract_text", false}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->content, first->content);
  EXPECT_EQ(again->date, first->date);
  // The failed fetch and the first good one make two requests: the failure was not remembered, and
  // the third call sent nothing.
  EXPECT_EQ(fake.count(), 2u);
  // The key is the address as given: another spelling is another entry.
  ASSERT_TRUE(source.fetch(url("/flaky?")));
  EXPECT_EQ(fake.count(), 3u);
}

TEST_F(WebFixture, FailuresAreLoggedAndGiveNothing) {
  fake.always("GET", "/slow", test::FakeReply{200, "late", {{"Content-Type", kHtml}}, std::chrono::milliseconds(700)});
  serve("/gone", "missing", kHtml, 404);
  serve("/broken", "oops", kHtml, 500);
  serve("/odd-charset", "x", "text/html; charset=no-such-charset");
  // The timeout of 0.2 seconds is well under the 700 ms delay of /slow, while the other paths
  // answer at once.
  WebSource quick(0.2);

  struct Case {
    std::string path;
    std::string reason;
  };
  // The missing first letter in "imed out" lets the text match with a capital or a small t.
  const Case cases[] = {
      {"/gone", "HTTP 404: Not Found"},
      {"/broken", "HTTP 500: Internal Server Error"},
      {"/odd-charset", "unknown character set 'no-such-charset'"},
      {"/slow", "imed out"},
  };
  for (const Case& c : cases) {
    LogCapture lines(kLogger);
    EXPECT_FALSE(quick.fetch(url(c.path))) << c.path;
    ASSERT_EQ(lines.lines().size(), 1u) << c.path;
    const std::string line = lines.lines()[0];
    // The line has to begin with the address that was fetched; the reason may stand anywhere after
    // it.
    EXPECT_EQ(line.rfind("error Web fetch error for " + url(c.path) + ": ", 0), 0u) << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_FALSE(quick.get_cached(url(c.path)));
  }
  LogCapture refused(kLogger);
  // Nothing is expected to listen on port 1, so this is a failure to connect, with no HTTP status
  // involved.
  EXPECT_FALSE(source.fetch("http://127.0.0.1:1/x"));
  EXPECT_EQ(refused.lines().size(), 1u);
}

TEST_F(WebFixture, OnlyHttpAndHttpsOnEveryHop) {
  fake.always("GET", "/to-file", test::FakeReply{302, "", {{"Location", "file:///etc/passwd"}}, {}});
  fake.always("GET", "/to-ftp", test::FakeReply{301, "", {{"Location", "ftp://127.0.0.1/x"}}, {}});
  fake.always("GET", "/loop", test::FakeReply{302, "", {{"Location", "/loop"}}, {}});
  // These addresses are refused by their scheme before any connection, which the request count of
  // 0 confirms.
  for (const std::string& address : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"),
                                     std::string("gopher://127.0.0.1/"), std::string("no address")}) {
    LogCapture lines(kLogger);
    EXPECT_FALSE(source.fetch(address)) << address;
    ASSERT_EQ(lines.lines().size(), 1u);
    EXPECT_NE(lines.text().find("only http and https addresses are fetched"), std::string::npos) << lines.text();
  }
  EXPECT_EQ(fake.count(), 0u);
  // The first two reach the server, and it is the redirect target that is turned down. /loop
  // points to itself, so it ends only because redirects are not followed without limit.
  for (const char* path : {"/to-file", "/to-ftp", "/loop"}) {
    LogCapture lines(kLogger);
    EXPECT_FALSE(source.fetch(url(path))) << path;
    EXPECT_EQ(lines.lines().size(), 1u) << path;
  }
}

// Title, content and status 200 come from the page at the end of the redirect, while the url and
// the cache key stay with the address that was asked for.
TEST_F(WebFixture, RedirectKeepsTheRequestedAddress) {
  fake.always("GET", "/old", test::FakeReply{301, "", {{"Location", "/new"}}, {}});
  serve("/new", "<title>New</title><p>moved here</p>");
  std::optional<SourceResult> r = source.fetch(url("/old"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, url("/old"));
  EXPECT_EQ(r->title, "New");
  EXPECT_EQ(r->content, "New\nmoved here");
  EXPECT_EQ(r->metadata["status_code"], 200);
  EXPECT_TRUE(source.get_cached(url("/old")));
}

TEST_F(WebFixture, OversizedPageIsRefused) {
  // Lowered so that a small page can cross it: /big has 60007 bytes and /small has 107. A page
  // over the limit is refused whole, not cut short.
  source.max_body_bytes = 20000;
  serve("/big", "<p>" + std::string(60000, 'x') + "</p>");
  serve("/small", "<p>" + std::string(100, 'x') + "</p>");
  EXPECT_FALSE(source.fetch(url("/big")));
  EXPECT_NE(log.text().find("the page is larger than 20000 bytes"), std::string::npos) << log.text();
  EXPECT_TRUE(source.fetch(url("/small")));
}

TEST_F(WebFixture, PagesNestedTooDeeplyAreRefusedBeforeParsing) {
  // Parsing time grows with the square of the depth; many siblings that close themselves
  // (paragraphs, list items) are no depth at all.
  std::string deep, flat;
  // 5000 open div elements pass the limit of 4096. The flat page opens more elements than that,
  // but each li closes the one before it, so it stays shallow.
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  for (int i = 0; i < 5000; ++i) flat += "<li><p>item<br>";
  serve("/deep", deep + "x");
  serve("/flat", "<ul>" + flat + "</ul>");
  EXPECT_FALSE(source.fetch(url("/deep")));
  EXPECT_NE(log.text().find("nests elements more than 4096 levels deep"), std::string::npos) << log.text();
  std::optional<SourceResult> r = source.fetch(url("/flat"));
  ASSERT_TRUE(r);
  // Each item gives four letters and a line break, except that the last has no break: 5000 * 5 - 1
  // = 24999.
  EXPECT_EQ(r->metadata["content_length"], 5000 * 5 - 1);
}

TEST_F(WebFixture, CredentialsInTheAddressAreNotLogged) {
  serve("/private", "no", kHtml, 403);
  const std::string address = "http://alice:s3cret-pass@" + host() + "/private";
  EXPECT_FALSE(source.fetch(address));
  // The expected line is built from the plain address, so it matches only if user name and
  // password are gone and the rest is unchanged.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"error Web fetch error for " + url("/private") + ": HTTP 403: Forbidden"});
}

TEST_F(WebFixture, BodiesAreDecodedByTheirDeclaredCharset) {
  serve("/latin", "<p>caf\xE9</p>", "text/html; charset=ISO-8859-1");
  serve("/quoted", "<p>caf\xE9</p>", "text/html; charset=\"windows-1252\"");
  // Without a declared character set the byte E9 alone is not valid UTF-8 and is read as Latin
  // text, while the next body is valid UTF-8 and is read as such.
  serve("/undeclared-latin", "caf\xE9", "text/plain");
  serve("/undeclared-utf8", "caf\xC3\xA9", "text/plain");
  // The literal is split because a hex escape takes every hex digit after it, and the b would
  // become part of it. Since UTF-8 is declared here, the stray byte becomes U+FFFD and no other
  // character set is tried.
  serve("/bad-utf8",
        "<p>a\xFF"
        "b</p>",
        kHtml);
  EXPECT_EQ(source.fetch(url("/latin"))->content, "caf\xC3\xA9");
  EXPECT_EQ(source.fetch(url("/quoted"))->content, "caf\xC3\xA9");
  EXPECT_EQ(source.fetch(url("/undeclared-latin"))->content, "caf\xC3\xA9");
  std::optional<SourceResult> utf8 = source.fetch(url("/undeclared-utf8"));
  EXPECT_EQ(utf8->content, "caf\xC3\xA9");
  // Four characters from five bytes; read as Latin-1 the same body would have counted 5.
  EXPECT_EQ(utf8->metadata["content_length"], 4);
  EXPECT_EQ(source.fetch(url("/bad-utf8"))->content,
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(WebFixture, PagesDeclaringTheirCharsetInAMetaTagAreDecodedInIt) {
  // As pages are served: a header without charset, the charset in the page's head.
  struct Case {
    std::string path, body, type, content;
  };
  // A character set in the header wins over the meta tag, and an unknown name in the tag is passed
  // over. The last tag stands behind 1100 bytes of padding and has no effect: in koi8-r the byte
  // E9 would have given a Cyrillic letter. In the first case byte 96 is an en dash in
  // windows-1252.
  const std::vector<Case> cases = {
      {"/meta",
       "<html><head><meta charset=\"windows-1252\"></head><body>1990\x96"
       "2000</body></html>",
       "text/html",
       "1990\xE2\x80\x93"
       "2000"},
      {"/http-equiv",
       "<HTML><HEAD><META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=Windows-1252\"></HEAD>"
       "<BODY>\x93quoted\x94</BODY></HTML>",
       "text/html", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {"/unquoted", "<meta charset=iso-8859-15><p>\xA4</p>", "text/html", "\xE2\x82\xAC"},
      {"/unknown-meta", "<meta charset=\"no-such-charset\"><p>caf\xC3\xA9</p>", "text/html", "caf\xC3\xA9"},
      {"/header-wins", "<meta charset=\"windows-1252\"><p>caf\xC3\xA9</p>", "text/html; charset=utf-8", "caf\xC3\xA9"},
      {"/late-meta", "<p>caf\xE9</p><!--" + std::string(1100, 'x') + "--><meta charset=\"koi8-r\">", "text/html",
       "caf\xC3\xA9"},
  };
  for (const Case& c : cases) serve(c.path, c.body, c.type);
  for (const Case& c : cases) {
    std::optional<SourceResult> page = source.fetch(url(c.path));
    ASSERT_TRUE(page) << c.path;
    EXPECT_EQ(page->content, c.content) << c.path;
  }
}

TEST_F(WebFixture, UserAgentIsTheGivenOneOrTheDefault) {
  serve("/ua", "x", "text/plain");
  // An empty agent string counts as none given, so the default is sent.
  WebSource empty(2, std::string());
  WebSource custom(2, std::string("probe/2"));
  ASSERT_TRUE(empty.fetch(url("/ua")));
  ASSERT_TRUE(custom.fetch(url("/ua")));
  // Both sources ask for the same address, and each sends its own request because caches are not
  // shared between sources.
  ASSERT_EQ(fake.count(), 2u);
  EXPECT_EQ(fake.requests()[0].header("User-Agent"), "Velmora Research Agent/1.0");
  EXPECT_EQ(fake.requests()[1].header("User-Agent"), "probe/2");
}

TEST_F(WebFixture, FetchMultipleKeepsOrderAndSkipsFailures) {
  serve("/a", "<title>A</title>");
  serve("/bad", "", kHtml, 404);
  EXPECT_TRUE(source.fetch_multiple({}).empty());
  EXPECT_EQ(fake.count(), 0u);
  std::vector<SourceResult> results =
      source.fetch_multiple({url("/a"), url("/bad"), url("/a")}, Options{{"extract_text", false}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].content, "<title>A</title>");
  EXPECT_EQ(results[1].content, "<title>A</title>");
  EXPECT_EQ(fake.requests("GET", "/a").size(), 1u);
}

// Each call logs one warning and returns nothing, even for an empty query and a limit of 0, and no
// request is sent.
TEST_F(WebFixture, SearchIsAPlaceholder) {
  EXPECT_TRUE(source.search("anything").empty());
  EXPECT_TRUE(source.search("", 0, Options{{"x", 1}}).empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>(2,
                                                  "warning Web search not implemented. Override WebSource.search() "
                                                  "or use a specific search API."));
  EXPECT_EQ(fake.count(), 0u);
  EXPECT_TRUE(source.is_available());
}

// Answers one connection with a fixed response; for replies the shared fake cannot give (it
// always names a Content-Type).
class OneShotServer {
 public:
  explicit OneShotServer(std::string response) : response_(std::move(response)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves port 0, which lets the system pick a free port; getsockname then
    // reads back which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
    // Starts after listen has succeeded, so a client may connect before accept is reached and
    // simply waits in the queue.
    thread_ = std::thread([this] {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      char buffer[4096];
      std::string request;
      // Reads up to the blank line that ends the request headers before answering, since closing a
      // socket with unread input can reset the connection and lose the response. A client that
      // stops early ends the loop as well.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      (void)!::send(conn, response_.data(), response_.size(), MSG_NOSIGNAL);
      ::close(conn);
    });
  }
  // On Linux the shutdown wakes an accept that is still waiting, so the join returns even if no
  // client ever came. The descriptor is closed only after the thread has finished using it.
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::string response_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// With no declared type the body is kept as it came, although the title is still read from it, and
// the metadata holds null, not an empty string.
TEST(WebSource, ResponseWithoutContentTypeIsNotExtracted) {
  const std::string body = "<title>T</title><p>p</p>";
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body);
  WebSource source(2);
  std::optional<SourceResult> r = source.fetch(server.url("/bare"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, body);
  EXPECT_EQ(r->title, "T");
  EXPECT_TRUE(r->metadata["content_type"].is_null());
}

}  // namespace
}  // namespace velmora::sdk::sources
