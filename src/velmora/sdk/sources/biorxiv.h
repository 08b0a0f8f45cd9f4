// Preprints of bioRxiv and medRxiv through their shared details API. The API has no text
// search: a search lists the preprints posted in a recent window and keeps those whose title and
// abstract hold every query word. Results carry is_preprint in their metadata.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velmora/sdk/sources/base.h"

namespace velmora::sdk::sources {

class BioRxivSource : public HttpDataSource {
 public:
  static constexpr const char* SOURCE_NAME = "biorxiv";
  // The details API serves both servers; VELMORA_BIORXIV_API replaces it.
  static constexpr const char* PUBLIC_API = "https://api.biorxiv.org";

  // server is "biorxiv" or "medrxiv"; any other name is refused with std::invalid_argument, since
  // it becomes a segment of every request path.
  explicit BioRxivSource(std::string server = "biorxiv", double rate_limit = 1.0, const ServiceSettings& settings = {});

  std::string source_name() const override { return SOURCE_NAME; }

  std::string server;

  // "https://www.<server>.org/content/": a preprint's page is this followed by its DOI.
  std::string preprint_page_prefix() const;

  // Waits for the spacing, sends one GET to <api>/<endpoint> and gives the decoded reply, or
  // nullopt after a failure that it has printed and logged.
  std::optional<Json> _make_request(const std::string& endpoint);

  // Option "days" (default 90): the window searched. Looks at 5 x max_results preprints.
  std::vector<SourceResult> search(const std::string& query, std::optional<int> max_results = std::nullopt,
                                   const Options& options = Options::object()) override;
  // The preprints posted in the last days days, optionally of one subject category:
  //   bioRxiv: animal-behavior, biochemistry, bioinformatics, biophysics, cancer-biology,
  //     cell-biology, developmental-biology, ecology, evolutionary-biology, genetics, genomics,
  //     immunology, microbiology, molecular-biology, neuroscience, paleontology, pathology,
  //     pharmacology, physiology, plant-biology, scientific-communication, synthetic-biology,
  //     systems-biology, zoology.
  //   medRxiv: addiction-medicine, allergy-and-immunology, cardiovascular-medicine, dentistry,
  //     dermatology, emergency-medicine, endocrinology, epidemiology, gastroenterology,
  //     genetic-and-genomic-medicine, geriatric-medicine, health-economics, health-informatics,
  //     health-policy, health-systems, hematology, hiv-aids, infectious-diseases, intensive-care,
  //     medical-education, medical-ethics, nephrology, neurology, nursing, nutrition,
  //     obstetrics-gynecology, occupational-environmental-health, oncology, ophthalmology,
  //     orthopedics, otolaryngology, pain-medicine, palliative-medicine, pathology, pediatrics,
  //     pharmacology, primary-care, psychiatry, public-health, radiology, rehabilitation-medicine,
  //     respiratory-medicine, rheumatology, sexual-health, sports-medicine, surgery, toxicology,
  //     transplantation, urology.
  // A reply of an unexpected shape raises std::runtime_error (also from search).
  std::vector<SourceResult> get_recent(int days = 30, int max_results = 100,
                                       const std::optional<std::string>& category = std::nullopt);
  std::vector<SourceResult> get_by_category(const std::string& category, int days = 30, int max_results = 50);

  // By DOI, bare or after "doi:" or the DOI resolver's address.
  std::optional<SourceResult> fetch(const std::string& identifier, const Options& options = Options::object()) override;

  // One record of a reply's collection, or nullopt (logged) when it cannot be mapped.
  std::optional<SourceResult> _parse_paper(const Json& paper) const;
};

// medRxiv, the medical sibling: the same API and behaviour, its own server and source name.
class MedRxivSource : public BioRxivSource {
 public:
  static constexpr const char* SOURCE_NAME = "medrxiv";

  explicit MedRxivSource(double rate_limit = 1.0, const ServiceSettings& settings = {});

  std::string source_name() const override { return SOURCE_NAME; }
};

}  // namespace velmora::sdk::sources
