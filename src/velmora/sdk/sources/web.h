// Single web pages as source results: a page is downloaded over HTTP or HTTPS, HTML is turned
// into readable text and its title found, and the result is kept in the source's cache under
// the address as given. There is no search service behind it: search is a placeholder that a
// subclass with a search API overrides.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "velmora/sdk/sources/base.h"

namespace velmora::sdk::sources {

class WebSource : public DataSource {
 public:
  static constexpr const char* SOURCE_NAME = "web";
  static constexpr const char* DEFAULT_USER_AGENT = "Velmora Research Agent/1.0";
  // Larger pages are refused rather than read (a page is held whole in memory).
  static constexpr std::size_t DEFAULT_MAX_BODY_BYTES = 10 * 1024 * 1024;

  // An empty or absent user_agent sends DEFAULT_USER_AGENT.
  explicit WebSource(double timeout = 30, std::optional<std::string> user_agent = std::nullopt);

  std::string source_name() const override { return SOURCE_NAME; }

  // Seconds for connecting and for the whole exchange of one request.
  double timeout;
  // Sent as the User-Agent of every request.
  std::string user_agent;
  std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;

  // Logs a warning that there is no web search and gives an empty list, whatever it is asked.
  std::vector<SourceResult> search(const std::string& query, std::optional<int> max_results = std::nullopt,
                                   const Options& options = Options::object()) override;
  // The page at an http or https address (option "extract_text", default true: readable text of
  // an HTML page instead of its markup), from the cache when it was fetched before; nullopt
  // after a logged failure.
  std::optional<SourceResult> fetch(const std::string& identifier, const Options& options = Options::object()) override;
  // fetch of each address in order, with the same options; failed addresses are left out.
  std::vector<SourceResult> fetch_multiple(const std::vector<std::string>& urls,
                                           const Options& options = Options::object());
  // The HTTP client is part of every installation.
  bool is_available() override { return true; }

  // The readable text of an HTML document: one line per non-empty text line, without the text
  // of script, style, nav, footer and header elements.
  virtual std::string _extract_text(const std::string& html);
  // The text of the first title element, or nullopt when there is none.
  virtual std::optional<std::string> _extract_title(const std::string& html);

  // Whether the HTML parser serves extraction; without it, pattern matching does (one line of
  // text, character references left as they are). Builds always have the parser.
  void use_html_parser(bool on) { html_parser_ = on; }

 private:
  bool html_parser_ = true;
};

}  // namespace velmora::sdk::sources
