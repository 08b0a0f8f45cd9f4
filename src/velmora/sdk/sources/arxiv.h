// arXiv papers and preprints. The source drives an arXiv client through a small interface
// (arxiv::Client); the client that ships with the system reads the arXiv query API's Atom feed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/sdk/sources/base.h"
#include "velmora/errors.h"

namespace velmora::sdk::sources {

namespace arxiv {

enum class SortCriterion { Relevance, SubmittedDate, LastUpdatedDate };

// A query in the arXiv query syntax, or a list of identifiers to look up.
struct Search {
  std::string query;
  std::vector<std::string> id_list;
  std::optional<int> max_results;  // absent: every match
  SortCriterion sort_by = SortCriterion::Relevance;
};

struct Author {
  std::string name;
};

// One paper as the client reads it.
struct Result {
  std::string entry_id;  // the abstract page address, ending in the arXiv identifier
  std::string title;
  std::string summary;
  std::vector<Author> authors;
  std::optional<DateTime> published;  // UTC
  std::optional<DateTime> updated;
  std::vector<std::string> categories;
  std::optional<std::string> pdf_url;
  std::optional<std::string> primary_category;
  std::optional<std::string> comment;
  std::optional<std::string> journal_ref;
  std::optional<std::string> doi;
};

// The service or its reply failed; raised from results() at any point.
class ClientError : public VelmoraError {
 public:
  explicit ClientError(const std::string& message) : VelmoraError(message, platform::ErrorKind::connection) {}
};

// The client package cannot be loaded.
class ClientNotInstalled : public VelmoraError {
 public:
  explicit ClientNotInstalled(const std::string& message) : VelmoraError(message, platform::ErrorKind::unavailable) {}
};

class Client {
 public:
  virtual ~Client() = default;
  // Hands the matching records to visit one at a time, in the order of the criterion (latest
  // first for SubmittedDate), at most max_results; stops early when visit returns false.
  virtual void results(const Search& search, const std::function<bool(const Result&)>& visit) = 0;
};

// How the source gets its client: load() raises ClientNotInstalled when the package is absent.
class ClientPackage {
 public:
  virtual ~ClientPackage() = default;
  virtual void load() = 0;
  virtual std::unique_ptr<Client> make_client() = 0;
};

// The client over the arXiv query API. Results come in pages of page_size; pages are spaced
// page_delay seconds apart, as the service asks of its clients.
class AtomClient : public Client {
 public:
  // The query API's address; VELMORA_ARXIV_URL replaces it.
  static constexpr const char* PUBLIC_QUERY_URL = "https://export.arxiv.org/api/query";

  struct Settings {
    std::optional<std::string> query_url;
    std::optional<double> timeout;  // seconds; unset: VELMORA_SOURCES_TIMEOUT, else 30
    int page_size = 100;
    double page_delay = 3.0;
  };

  AtomClient();
  explicit AtomClient(Settings settings);

  void results(const Search& search, const std::function<bool(const Result&)>& visit) override;

  // Test seams: the clock that spaces pages and the sleep.
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }
  void set_sleeper(std::function<void(double)> sleeper) { sleeper_ = std::move(sleeper); }

 private:
  std::string query_url_;
  Settings settings_;
  double last_request_ = 0.0;
  std::function<double()> clock_;
  std::function<void(double)> sleeper_;
};

// Reads one page of the Atom feed: its records and the feed's total count. Raises ClientError
// for a reply that is not a feed or that reports an error.
std::vector<Result> parse_feed(const std::string& xml, long* total_results = nullptr);

// The package of the built-in client; it is always present.
std::shared_ptr<ClientPackage> builtin_package(AtomClient::Settings settings = {});

}  // namespace arxiv

// Usage:
//   ArXivSource source;
//   for (const SourceResult& paper : source.search("CRISPR gene therapy", 5)) {
//     std::cout << paper.title.value_or("") << "\n"
//               << platform::text::join(paper.authors, ", ") << "\n"
//               << platform::text::slice(paper.content.value_or(""), 0, 200) << "...\n";
//   }
//   std::optional<SourceResult> paper = source.fetch("2301.12345");
class ArXivSource : public DataSource {
 public:
  static constexpr const char* SOURCE_NAME = "arxiv";

  // package: where the client comes from; absent: the built-in client.
  explicit ArXivSource(std::shared_ptr<arxiv::ClientPackage> package = nullptr);

  std::string source_name() const override { return SOURCE_NAME; }

  // The client, made on first use and kept; nullptr (with a warning) when the package is absent.
  arxiv::Client* _get_client();
  bool is_available() override;

  // Option "sort_by": "relevance" (default), "submitted" or "updated"; any other word is relevance.
  std::vector<SourceResult> search(const std::string& query, std::optional<int> max_results = std::nullopt,
                                   const Options& options = Options::object()) override;
  // By arXiv identifier ("2301.12345", a version suffix kept; an old-style one with its archive,
  // "hep-ex/0307015v1") or an address ending in one.
  std::optional<SourceResult> fetch(const std::string& identifier, const Options& options = Options::object()) override;
  std::vector<SourceResult> search_by_category(const std::string& category,
                                               const std::optional<std::string>& query = std::nullopt,
                                               int max_results = 10);
  // The category's latest submissions first.
  std::vector<SourceResult> get_recent(const std::string& category, int max_results = 10);

 private:
  std::shared_ptr<arxiv::ClientPackage> package_;
  std::unique_ptr<arxiv::Client> _client;
};

}  // namespace velmora::sdk::sources
