/*
 * Answers prompts from fixed text, with no network or model call of its own. A prompt is offered
 * first to the taught handlers, then to the taught keywords, and last to the built-in replies,
 * which are picked by words in the lower-cased prompt; a chat history is cut down to its last user
 * message and takes the same path. The built-in replies are built once on first use and shared by
 * all instances. Taught replies belong to one instance and are tried in the order they were added,
 * so that order decides which one wins.
 */
#include "velmora/sdk/llm/mock.h"

#include <initializer_list>

namespace velmora::sdk::llm {

namespace {

// Assigns the members one by one, so a key given twice would keep its last value.
Json record(std::initializer_list<std::pair<const char*, Json>> members) {
  Json object = Json::object();
  for (const auto& [key, value] : members) object[key] = value;
  return object;
}

// The array is dumped to text with an indent of 2, so a caller has to parse it just as it would
// parse a model's reply.
std::string challenge_list() {
  auto row = [](const char* statement, const char* type, const char* priority, const char* parent) {
    return record({{"statement", statement}, {"type", type}, {"priority", priority}, {"parent_context", parent}});
  };
  Json list = Json::array();
  list.push_back(
      row("How to deliver therapeutic agents to target cells?", "technical", "high", "Gene therapy development"));
  list.push_back(row("What is the optimal dosing strategy?", "knowledge", "medium", "Clinical application"));
  list.push_back(row("How to minimize off-target effects?", "technical", "high", "Safety concerns"));
  return list.dump(2);
}

std::string sub_challenge_list() {
  auto row = [](const char* statement, const char* specificity) {
    return record({{"statement", statement}, {"specificity", specificity}});
  };
  Json list = Json::array();
  list.push_back(row("Which viral vector is most efficient for neural tissue?", "high"));
  list.push_back(row("What lipid nanoparticle formulation works best?", "high"));
  list.push_back(row("How to cross the blood-brain barrier?", "medium"));
  return list.dump(2);
}

// The values are constants and take nothing from the prompt: can_resolve is true and confidence is
// 0.75 for whatever question was asked.
std::string resolution_assessment() {
  return record({{"can_resolve", true},
                 {"confidence", 0.75},
                 {"solution",
                  "Based on the evidence, AAV9 appears to be the most promising vector for neural "
                  "delivery, with studies showing 40-60% transduction efficiency."},
                 {"missing_info", Json::array({"Long-term safety data", "Optimal dosing protocol"})},
                 {"partial_solution", "Consider combining with focused ultrasound for enhanced BBB crossing."}})
      .dump(2);
}

std::string finding_list() {
  auto row = [](const char* statement, double confidence, const char* evidence, const char* category) {
    return record(
        {{"statement", statement}, {"confidence", confidence}, {"evidence", evidence}, {"category", category}});
  };
  Json list = Json::array();
  list.push_back(row("AAV9 demonstrates superior neural tropism compared to other serotypes", 0.85,
                     "Multiple in vivo studies in mouse and primate models", "discovery"));
  list.push_back(row("Lipid nanoparticles can achieve 70% delivery efficiency in liver tissue", 0.9,
                     "Clinical trial data from mRNA vaccines", "fact"));
  list.push_back(row("CRISPR-Cas9 editing efficiency varies by cell type", 0.8,
                     "Comparative studies across tissue types", "fact"));
  return list.dump(2);
}

std::string hypothesis_list() {
  auto row = [](const char* statement, const char* rationale, const char* test) {
    return record({{"statement", statement}, {"rationale", rationale}, {"test", test}});
  };
  Json list = Json::array();
  list.push_back(row("Combining AAV9 with focused ultrasound will increase CNS delivery by 3-5x",
                     "Focused ultrasound temporarily opens BBB, allowing larger payloads",
                     "In vivo comparison study with and without ultrasound pretreatment"));
  list.push_back(row("Tissue-specific promoters will reduce off-target effects by >90%",
                     "Limiting expression to target tissue prevents systemic effects",
                     "Reporter gene expression analysis across multiple organs"));
  return list.dump(2);
}

// Json::array is spelled out even for the single contradiction, because a brace list with one
// value may be read as the value itself and not as a list.
std::string analysis() {
  return record(
             {{"assertions", Json::array({"The approach shows promise for treating genetic "
                                          "disorders",
                                          "Current delivery methods have significant "
                                          "limitations",
                                          "Safety profile needs further investigation"})},
              {"assumptions", Json::array({"Target cells are accessible to delivery vectors",
                                           "Immune response can be managed", "Long-term expression is achievable"})},
              {"connections", Json::array({"Delivery efficiency correlates with therapeutic outcome",
                                           "Vector choice affects immunogenicity"})},
              {"contradictions", Json::array({"Some studies report high efficiency while others show minimal effect"})},
              {"clarifications", Json::array({"Optimal dosing regimen unclear",
                                              "Patient population for initial trials not "
                                              "defined"})},
              {"quality", 0.72}})
      .dump(2);
}

std::string relevance_assessment() {
  return record({{"current_relevance", 0.85},
                 {"global_relevance", 0.78},
                 {"novelty", 0.65},
                 {"new_direction", "Consider exploring RNA-based approaches as alternative to DNA editing"}})
      .dump(2);
}

std::string quality_evaluation() {
  return record({{"completeness", 0.7},
                 {"accuracy", 0.85},
                 {"novelty", 0.6},
                 {"progress", 0.75},
                 {"quality_score", 0.725},
                 {"decision", "continue"},
                 {"ready_for_storage", true},
                 {"generate_hypothesis", true}})
      .dump(2);
}

// Plain text with Markdown marks, unlike the record and list replies, so a caller must not feed it
// to a JSON parser.
const char* const RESEARCH_ASSESSMENT =
    "## Research Assessment\n"
    "\n"
    "**Progress**: Solid foundation established with key challenges identified.\n"
    "\n"
    "**Critical Directions**:\n"
    "1. Focus on delivery mechanism optimization - this is the primary bottleneck\n"
    "2. Investigate combinatorial approaches (vector + physical enhancement)\n"
    "3. Develop tissue-specific targeting strategies\n"
    "\n"
    "**Recommended Approaches**:\n"
    "- Prioritize AAV9 for neural applications based on current evidence\n"
    "- Consider lipid nanoparticles for liver-targeted therapies\n"
    "- Explore focused ultrasound for BBB penetration\n"
    "\n"
    "**Key Hypotheses to Test**:\n"
    "- Enhanced delivery through physical barrier disruption\n"
    "- Reduced immunogenicity through capsid engineering\n"
    "- Improved specificity through novel promoter systems\n"
    "\n"
    "**Breakthrough Potential**:\n"
    "- Combination of optimized vector with physical delivery enhancement\n"
    "- Novel targeting ligands for cell-specific uptake";

// The last resort when no handler, taught keyword or built-in word matches; an empty prompt that
// nothing taught answers ends here too. It is plain text, not JSON.
const char* const DEFAULT_NOTICE =
    "Mock response for testing purposes.\n"
    "\n"
    "This is a placeholder response from the mock LLM backend.\n"
    "In production, this would be replaced with actual LLM output.\n"
    "\n"
    "To customize mock responses, use:\n"
    "- llm.add_response(\"keyword\", \"custom response\")\n"
    "- llm.add_handler([](const std::string& prompt) -> std::optional<std::string> { "
    "if (prompt.find(\"condition\") != std::string::npos) return \"response\"; "
    "return std::nullopt; })";

// Keeps the finished texts as members, so that _get_contextual_response can hand out references
// without building a reply again at each call.
struct CannedReplies {
  std::string challenges = challenge_list();
  std::string sub_challenges = sub_challenge_list();
  std::string resolution = resolution_assessment();
  std::string findings = finding_list();
  std::string hypotheses = hypothesis_list();
  std::string analysis_record = analysis();
  std::string relevance = relevance_assessment();
  std::string quality = quality_evaluation();
  std::string assessment = RESEARCH_ASSESSMENT;
  std::string notice = DEFAULT_NOTICE;
};

// The local static is built on the first call, once even if several threads arrive together, and
// lives until the program ends. References into it therefore stay valid for callers.
const CannedReplies& canned() {
  static const CannedReplies replies;
  return replies;
}

// A plain, case-sensitive substring test: "extract" is also found in "extraction", but not in
// "Extract". The text must be lower-cased beforehand.
bool has(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

LLMConfig default_mock_config() {
  LLMConfig config;
  config.provider = "mock";
  config.model = "mock-model";
  return config;
}

}  // namespace

MockLLMBackend::MockLLMBackend() : MockLLMBackend(default_mock_config()) {}

// The model name is set after the base has taken the config, so replies carry "mock-model"
// whatever model the config asked for. There is nothing to connect to, hence the backend counts as
// initialized at once.
MockLLMBackend::MockLLMBackend(LLMConfig cfg) : LLMBackend(std::move(cfg)) {
  model = "mock-model";
  _initialized = true;
}

// The key is lower-cased because generate() searches the lower-cased prompt. Teaching "Gene",
// "cell" and then "GENE" leaves two entries: the third call replaces the first reply, and "gene"
// is still tried before "cell". An empty keyword is found in every prompt, so it hides the entries
// after it and the built-in replies.
void MockLLMBackend::add_response(const std::string& keyword, const std::string& response) {
  std::string key = lower_text(keyword);
  for (auto& entry : _custom_responses) {
    if (entry.first == key) {
      entry.second = response;
      return;
    }
  }
  _custom_responses.emplace_back(std::move(key), response);
}

// The handler must be callable, since generate() calls it unchecked and an empty std::function
// throws std::bad_function_call.
void MockLLMBackend::add_handler(Handler handler) { _response_handlers.push_back(std::move(handler)); }

LLMResponse MockLLMBackend::generate(const std::string& prompt, const std::optional<std::string>&, std::optional<int>,
                                     std::optional<double>, const Options&) {
  std::string lowered = lower_text(prompt);
  // The first handler that returns a value wins, and an empty string counts as a value; only
  // nullopt passes the prompt on. What a handler throws reaches the caller.
  for (const auto& handler : _response_handlers) {
    if (auto reply = handler(prompt)) return LLMResponse{*reply, model, "mock"};
  }
  // The first match in order of teaching wins, even if a later keyword is longer or fits better.
  for (const auto& [keyword, reply] : _custom_responses) {
    if (lowered.find(keyword) != std::string::npos) return LLMResponse{reply, model, "mock"};
  }
  const std::string& content = _get_contextual_response(lowered);
  LLMResponse response{content, model, "mock"};
  // Only built-in replies get a count here, and it covers the reply's words without the prompt.
  // Taught replies leave tokens_used as LLMResponse starts it.
  response.tokens_used = count_words(content);
  return response;
}

LLMResponse MockLLMBackend::chat(const Messages& messages, const Options& options) {
  std::string prompt;
  // Walks from the newest message back and stops at the first user message, even if it has no
  // content; that case, like a history without a user message, gives an empty prompt. Content that
  // is present but not a string makes value() throw.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    auto role = it->find("role");
    if (role != it->end() && role->is_string() && role->get<std::string>() == "user") {
      prompt = it->value("content", std::string());
      break;
    }
  }
  // This class's generate() ignores these values, but a derived class that overrides generate()
  // receives them.
  BoundOptions bound = bind_generate_options(options);
  return generate(prompt, std::nullopt, bound.max_tokens, bound.temperature, bound.rest);
}

// The order of the tests is the rule, because a prompt may hold several of the words. "extract the
// challenges and their quality" stops at the first line and gives challenges, while "analyze this
// challenge" fails the first four tests and the hypothesis test and gives the analysis record.
// Moving a line changes which reply such prompts get.
const std::string& MockLLMBackend::_get_contextual_response(const std::string& p) {
  const CannedReplies& r = canned();
  if (has(p, "challenge") && has(p, "extract")) return r.challenges;
  if (has(p, "specify") && has(p, "challenge")) return r.sub_challenges;
  if (has(p, "resolution") || has(p, "resolve")) return r.resolution;
  // A prompt with "extract" gets here only without "challenge", since the first test has already
  // taken the two together.
  if (has(p, "finding") || has(p, "extract")) return r.findings;
  // The stem matches "hypothesis", "hypotheses" and "hypothesize" alike.
  if (has(p, "hypothes")) return r.hypotheses;
  if (has(p, "analyze") || has(p, "analysis")) return r.analysis_record;
  if (has(p, "compare") || has(p, "relevance")) return r.relevance;
  if (has(p, "evaluate") || has(p, "quality")) return r.quality;
  if (has(p, "strategic") || has(p, "direction")) return r.assessment;
  return r.notice;
}

}  // namespace velmora::sdk::llm

// C linkage keeps the function's name unmangled. Both pointers must be non-null, as they are read
// unchecked. The config is copied, so the caller keeps its own, and the caller also owns the
// returned object; null means that the class name is not the one built here.
extern "C" velmora::sdk::llm::LLMBackend* velmora_sdk_llm_mock_create_backend(const char* class_name,
                                                                              velmora::sdk::llm::LLMConfig* config) {
  if (std::string(class_name) != "MockLLMBackend") return nullptr;
  return new velmora::sdk::llm::MockLLMBackend(*config);
}
