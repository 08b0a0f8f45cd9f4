/*
 * Checks the helpers that concrete sources share: result cache, scrubbed output, query and path
 * encoding, date, JSON and XML reading, and the HTTP base class. Pure helpers are called directly.
 * The HTTP tests go through PlainSource, whose search and fetch return nothing, so that what they
 * observe comes from HttpDataSource itself. Replies come from HttpFake, and request spacing is
 * measured on a FakeTime clock that records sleeps; only the slow reply uses a real delay.
 */
#include "velmora/sdk/sources/base.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <sstream>

#include "sdk/sources/sources_test_support.h"
#include "support/http_fake.h"

namespace velmora::sdk::sources {
namespace {

using testing::FakeTime;
using testing::settings;

SourceResult result_titled(const std::string& title) {
  return SourceResult{
      .title = title, .content = "c", .url = "u", .source = "s", .authors = {}, .date = {}, .metadata = {}};
}

class PlainSource : public HttpDataSource {
 public:
  // The default URL ends in a slash on purpose: base_url() is expected to return it without one.
  explicit PlainSource(const ServiceSettings& settings = {}, double spacing = 1.0)
      : HttpDataSource(settings, "VELMORA_TEST_PLAIN_URL", "https://plain.example.org/api/") {
    // An inherited member cannot be named in the initializer list, so the spacing is assigned in
    // the body, after the base class is built.
    rate_limit = spacing;
  }
  std::string source_name() const override { return "plain"; }
  std::vector<SourceResult> search(const std::string&, std::optional<int>, const Options&) override { return {}; }
  std::optional<SourceResult> fetch(const std::string&, const Options&) override { return std::nullopt; }
  // Gives the tests a single raw request, with no parsing between the outcome and the assertion.
  HttpOutcome get(const std::string& url) { return http_get(url, {{"User-Agent", SOURCES_USER_AGENT}}); }
};

TEST(SourceCache, KeysAreExactAndPerObject) {
  PlainSource a, b;
  EXPECT_FALSE(a.get_cached("x"));
  a.cache_result("x", result_titled("first"));
  // Storing under a key already in use replaces the earlier result. The empty string below is an
  // ordinary key and follows the same rule.
  a.cache_result("x", result_titled("second"));
  a.cache_result("", result_titled("empty 1"));
  a.cache_result("", result_titled("empty 2"));
  EXPECT_EQ(a.get_cached("x")->title, "second");
  EXPECT_EQ(a.get_cached("")->title, "empty 2");
  // Keys are neither case-folded nor trimmed, and the second object sees nothing stored through
  // the first.
  EXPECT_FALSE(a.get_cached("X"));
  EXPECT_FALSE(a.get_cached("x "));
  EXPECT_FALSE(b.get_cached("x"));
}

// A voice's line reaches its sink whole, with the key hidden and a reply's terminal escapes
// removed; without a sink it is dropped.
TEST(ServiceVoiceLines, ScrubbedLinesOnTheSinkAlone) {
  std::ostringstream terminal;
  // The last field is the sink. With nullptr the line printed next goes nowhere, and to() yields a
  // voice that keeps the key to hide but writes to the given stream.
  const ServiceVoice quiet{"Svc", "Service", "velmora.sdk.sources.test", std::string("KEY12345"), nullptr};
  quiet.print("[Svc ERROR] dropped");
  const ServiceVoice voice = quiet.to(&terminal);
  voice.print("[Svc ERROR] HTTP 401 - bad KEY12345 \x1b[31mred\x1b[0m");
  voice.print("[Svc ERROR] second");
  // The key becomes ***, both colour sequences vanish, and print ends each line with a newline.
  EXPECT_EQ(terminal.str(), "[Svc ERROR] HTTP 401 - bad *** red\n[Svc ERROR] second\n");
}

TEST(FormEncode, WritesPairsInOrderWithPlusForSpace) {
  // One value of each kind: an array repeats its name once per element, a number is written in
  // decimal, and an empty string still leaves its name and equals sign.
  QueryParams params = {{"term", "cancer [MeSH] a,b"}, {"retmax", 10}, {"ids", Json::array({"1", "2"})}, {"empty", ""},
                        {"mail", "a@b.org"},           {"uni", "é:/~"}};
  // The slash and tilde stay as they are, while é is encoded byte by byte from its UTF-8 form, C3
  // A9.
  EXPECT_EQ(form_encode(params),
            "term=cancer+%5BMeSH%5D+a%2Cb&retmax=10&ids=1&ids=2&empty=&mail=a%40b.org&uni=%C3%A9%3A%2F~");
  // An existing name is overwritten where it stands, so retmax stays at index 1; an unknown name
  // is appended at the end.
  set_param(params, "retmax", 5);
  set_param(params, "new", "n");
  EXPECT_EQ(params[1].second, 5);
  EXPECT_EQ(params.back().first, "new");
}

TEST(SafePath, EncodesSegmentsAndRefusesWhatWouldChangeTheResource) {
  // Slashes, colons and parentheses pass unchanged so that a DOI or a whole URL keeps its form.
  // Dots are fine inside a longer segment such as a.b..c.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"W2741809807", "W2741809807"},
      {"DOI:10.1234/abc(1)", "DOI:10.1234/abc(1)"},
      {"https://doi.org/10.1/x", "https://doi.org/10.1/x"},
      {"10.1002/<x>%", "10.1002/%3Cx%3E%25"},
      {"a.b..c", "a.b..c"},
  };
  for (const auto& [in, out] : kept) EXPECT_EQ(safe_path(in), out) << in;
  // A question mark or hash would start a query or fragment, and a dot segment would move to
  // another path. Dot segments are also recognised when percent-encoded once or twice, and
  // whitespace is refused rather than encoded.
  for (const char* bad : {"a?b", "a#b", "../x", "a/./b", "a/..", "%2e%2E/x", "%252e%252e", "a b", "a\nb", "a\tb"})
    EXPECT_THROW(safe_path(bad), UnsafeIdentifier) << bad;
  // With false as second argument the identifier must be a single segment, so the slash allowed by
  // default is refused.
  EXPECT_THROW(safe_path("a/b", false), UnsafeIdentifier);
}

TEST(DateTimeParse, StrictYearMonthDay) {
  struct Case {
    const char* text;
    std::optional<std::string> iso;
  };
  // One-digit months and days are accepted and padded on output, but the year needs four digits
  // and may not be 0000. The day must exist: 29 February passes for 2024, 30 February fails for
  // 2021.
  const std::vector<Case> cases = {
      {"2021-07-15", "2021-07-15T00:00:00"},
      {"2021-7-5", "2021-07-05T00:00:00"},
      {"2024-02-29", "2024-02-29T00:00:00"},
      {"2021-02-30", std::nullopt},
      {"2021-07", std::nullopt},
      {"2021-07-15T10:00:00", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"21-07-15", std::nullopt},
      {"2021-13-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<DateTime> d = DateTime::parse_ymd(c.text);
    // This must be an ASSERT: it guarantees that c.iso holds a value before it is dereferenced
    // below.
    ASSERT_EQ(d.has_value(), c.iso.has_value()) << c.text;
    if (d) {
      EXPECT_EQ(d->isoformat(), *c.iso) << c.text;
    }
  }
  DateTime zoned = *DateTime::from_ymd(2023, 1, 2);
  // The offset is in seconds, so -18000 prints as -05:00. Without an offset isoformat() adds no
  // suffix, as the cases above show.
  zoned.utc_offset = -5 * 3600;
  EXPECT_EQ(zoned.isoformat(), "2023-01-02T00:00:00-05:00");
}

TEST(ReplyFields, MissingNullAndFalseLike) {
  Json m = Json::parse(R"({"a": null, "b": 0, "c": "x", "d": [], "e": {}})");
  // get uses the default only when the key is absent, so a stored null comes back as null. get_or
  // also replaces null, 0, [] and {}.
  EXPECT_TRUE(get(m, "a", "dflt").is_null());
  EXPECT_EQ(get(m, "zz", "dflt"), "dflt");
  EXPECT_EQ(get_or(m, "a", "dflt"), "dflt");
  EXPECT_EQ(get_or(m, "b", "dflt"), "dflt");
  EXPECT_EQ(get_or(m, "c", "dflt"), "x");
  EXPECT_EQ(get_or(m, "d", "dflt"), "dflt");
  EXPECT_EQ(get_or(m, "e", "dflt"), "dflt");
  // Looking up a field in something that is not an object throws, so a reply of the wrong shape is
  // not mistaken for a missing field.
  EXPECT_THROW(get(Json::array(), "a"), std::runtime_error);
  EXPECT_THROW(get(Json(nullptr), "a"), std::runtime_error);
  EXPECT_FALSE(truthy(Json(0.0)));
  EXPECT_TRUE(truthy(Json(false) == Json(false)));
}

TEST(XmlReplies, ElementTextsAndDoctypeIgnored) {
  pugi::xml_document doc;
  std::string error;
  ASSERT_TRUE(parse_xml(doc,
                        "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY boom \"BOOM\">]>\n"
                        "<r><a>before<i>x</i>after</a><b><i>x</i>tail</b><c></c><d> </d><e>&boom;</e>"
                        "<f>1 &amp; <![CDATA[2]]></f></r>",
                        error))
      << error;
  pugi::xml_node r = doc.document_element();
  EXPECT_EQ(element_text(r.child("a")), "before");
  // element_text covers only what stands before the first child element. Here the element opens
  // with a child, so the later "tail" does not count and there is no value.
  EXPECT_EQ(element_text(r.child("b")), std::nullopt);
  EXPECT_EQ(element_text(r.child("c")), std::nullopt);
  EXPECT_EQ(element_text(r.child("d")), " ");
  EXPECT_EQ(element_text(r.child("e")), "&boom;");  // a declared entity is never expanded
  EXPECT_EQ(element_text(r.child("f")), "1 & 2");
  // The whole text reads through inline markup, nested or leading.
  EXPECT_EQ(element_full_text(r.child("a")), "beforexafter");
  EXPECT_EQ(element_full_text(r.child("b")), "xtail");
  EXPECT_EQ(element_full_text(r.child("c")), std::nullopt);
  EXPECT_EQ(element_full_text(r.child("f")), "1 & 2");
  // Parsing into doc again discards the earlier tree, so r must not be used from here on.
  ASSERT_TRUE(parse_xml(doc, "<t>H<sub>2</sub>O and <b><i>CO</i><sub>2</sub></b> levels<x/></t>", error));
  EXPECT_EQ(element_full_text(doc.document_element()), "H2O and CO2 levels");
  EXPECT_FALSE(parse_xml(doc, "<r><a></r>", error));
  EXPECT_FALSE(parse_xml(doc, "", error));
}

TEST(HttpSource, SettingsComeFromOptionEnvironmentOrPublicDefault) {
  EXPECT_EQ(PlainSource().base_url(), "https://plain.example.org/api");
  EXPECT_EQ(PlainSource().timeout(), 30.0);
  ::setenv("VELMORA_TEST_PLAIN_URL", "http://127.0.0.1:9/env", 1);
  // The environment wins over the built-in default, and the explicit setting on the next line wins
  // over the environment, which is still set at that point.
  EXPECT_EQ(PlainSource().base_url(), "http://127.0.0.1:9/env");
  EXPECT_EQ(PlainSource(settings("https://other.example/x", 2.5)).base_url(), "https://other.example/x");
  ::unsetenv("VELMORA_TEST_PLAIN_URL");
  EXPECT_EQ(PlainSource(settings(std::nullopt, 2.5)).timeout(), 2.5);
  // Plain http was accepted for the loopback address above but is refused for another host, as is
  // a scheme other than http or https. The constructor itself throws.
  EXPECT_THROW(PlainSource(settings("http://example.org/api")), std::invalid_argument);
  EXPECT_THROW(PlainSource(settings("file:///etc")), std::invalid_argument);
}

TEST(HttpSource, SpacingWaitsOnlyForWhatIsLeft) {
  PlainSource source({}, 0.34);
  FakeTime time;
  time.install(source);
  source._rate_limit_wait();  // first request of an object never waits
  // 0.1 s of the 0.34 s spacing has passed, so the next call sleeps the remaining 0.24 s. After
  // the later step of 0.5 s nothing is left to wait.
  time.now += 0.1;
  source._rate_limit_wait();
  time.now += 0.5;
  source._rate_limit_wait();
  ASSERT_EQ(time.sleeps.size(), 1u);
  EXPECT_NEAR(time.sleeps[0], 0.24, 1e-6);
  // The last call did not sleep, yet it still moved the stamp from which the next wait is counted.
  EXPECT_DOUBLE_EQ(source._last_request, time.now);
}

TEST(HttpSource, OutcomesAreClassified) {
  test::HttpFake fake;
  fake.reply("GET", "/ok", 200, "{\"a\": 1}");
  fake.reply("GET", "/busy", 429, "slow down");
  // FF FE is not valid UTF-8, which turns a reply with status 200 into a failed outcome.
  fake.reply("GET", "/bad", 200, std::string("\xff\xfe", 2));
  // The 1.5 s delay exceeds the 0.3 s timeout set below. A timeout counts as failed, not as
  // unreachable.
  fake.reply("GET", "/slow",
             test::FakeReply{.status = 200, .body = "{}", .headers = {}, .delay = std::chrono::milliseconds(1500)});
  PlainSource source(settings(fake.base_url(), 0.3));

  HttpOutcome ok = source.get(fake.base_url() + "/ok");
  EXPECT_EQ(ok.kind, HttpOutcome::Kind::ok);
  EXPECT_EQ(ok.body, "{\"a\": 1}");
  EXPECT_EQ(fake.requests()[0].header("User-Agent"), SOURCES_USER_AGENT);

  HttpOutcome busy = source.get(fake.base_url() + "/busy");
  EXPECT_EQ(busy.kind, HttpOutcome::Kind::http_error);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.reason, "Too Many Requests");

  EXPECT_EQ(source.get(fake.base_url() + "/bad").kind, HttpOutcome::Kind::failed);
  HttpOutcome slow = source.get(fake.base_url() + "/slow");
  EXPECT_EQ(slow.kind, HttpOutcome::Kind::failed) << slow.error;

  // No server is expected on port 1, so the connection is refused. The error text must not repeat
  // the key carried in the URL.
  HttpOutcome refused = source.get("http://127.0.0.1:1/x?api_key=SECRET");
  EXPECT_EQ(refused.kind, HttpOutcome::Kind::unreachable) << refused.error;
  EXPECT_EQ(refused.error.find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace velmora::sdk::sources
