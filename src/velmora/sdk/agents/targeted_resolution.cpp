/*
 * Tries to settle a research challenge in repeated, time-limited attempts, joining literature
 * search with a chain of model requests. One attempt runs in a fixed order: search queries, source
 * search, keyword screening, analysis of each remaining document, reasoning over earlier and new
 * findings, and a final synthesis that decides the outcome. Evidence, findings, solutions and
 * source references live outside the attempt loop, so a later attempt builds on what earlier ones
 * gathered, even those cut short. A Deadline is passed down through the steps and ends an attempt
 * by exception, which AttemptTimeout turns into a callback and a return value. Findings and
 * hypotheses are emitted as events as they appear and are added to the research context when there
 * is one.
 */
#include "velmora/sdk/agents/targeted_resolution.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <ostream>
#include <thread>
#include <typeinfo>

#include "platform/log.h"
#include "platform/text.h"
#include "velmora/sdk/agents/challenge.h"

#include "velmora/sdk/sources/arxiv.h"
#include "velmora/sdk/sources/biorxiv.h"
#include "velmora/sdk/sources/openalex.h"
#include "velmora/sdk/sources/perplexity.h"
#include "velmora/sdk/sources/pubmed.h"
#include "velmora/sdk/sources/semantic_scholar.h"
#include "velmora/sdk/sources/web.h"

namespace velmora::sdk::agents {

namespace ptext = velmora::platform::text;
using structures::Finding;
using structures::FindingFields;
using structures::Hypothesis;
using structures::HypothesisFields;
using structures::NodeStatus;

namespace {

// Names the logger and is also handed to confidence_of wherever a confidence is read from a model
// reply.
constexpr const char* MODULE_PATH = "velmora.sdk.agents.targeted_resolution";

std::shared_ptr<velmora::platform::log::Logger> logger() { return platform::log::logger(MODULE_PATH); }

constexpr const char* SYSTEM_PROMPT =
    "You are an expert research problem solver. Your role is to deeply analyze\n"
    "challenges and synthesize solutions using scientific evidence. Be rigorous - only claim\n"
    "resolution when there is strong supporting evidence. Cite sources and be specific.";

// Counts reply entries looked at, not queries kept: an entry dropped as empty still uses up one of
// the three places.
constexpr std::size_t MAX_QUERIES = 3;
// Limit on the text kept per document. It is lower than ANALYSIS_CONTENT_CHARS, so for documents
// built by source_document this is the cut that decides how much text the analysis prompt
// receives.
constexpr std::size_t DOCUMENT_CONTENT_CHARS = 2500;
constexpr std::size_t DOCUMENT_AUTHORS = 5;
// The relevance screen looks at this much of the content's beginning, besides the whole title; a
// term that first appears later in the text does not count.
constexpr std::size_t RELEVANCE_CONTENT_CHARS = 500;
constexpr std::size_t KEY_TERMS_TESTED = 5;
constexpr std::size_t ANALYSIS_CONTENT_CHARS = 3000;
// How many of the caller's findings open the evidence list, taken from the front of the list in
// the order given.
constexpr std::size_t SEEDED_FINDINGS = 5;
// Limits only the Finding records made from one document in one attempt. Further statements of
// that document still reach the evidence list as text.
constexpr std::size_t RECORDS_PER_DOCUMENT = 2;
// Measured in code points, with the limit itself accepted: a statement of 49 is too short, one of
// 50 passes.
constexpr std::size_t SPECIFIC_FINDING_CHARS = 50;
// The document-wide confidence from which Finding records are made; 0.6 itself is enough. Below it
// the statements serve as evidence text only.
constexpr double RECORD_CONFIDENCE = 0.6;

// Each word here has five letters or more, because _is_source_relevant has already dropped shorter
// ones by length. Adding a word of four letters or fewer would change nothing.
const std::vector<std::string> STOP_WORDS = {"which", "where", "would", "could", "should", "about", "between"};
// Compared as substrings of lower-cased text, so entries must be in lower case. A match may end
// inside a longer word: "may be" also rejects a statement containing "may become".
const std::vector<std::string> VAGUE_PHRASES = {"more research", "may be",        "could be",   "might be",
                                                "is needed",     "further study", "potentially"};

bool truthy(const Json& value) { return !is_empty_value(value); }

// The member when present and true, else nullptr.
const Json* given(const Json& map, std::string_view key) {
  const Json* v = member(map, key);
  return v && truthy(*v) ? v : nullptr;
}

// The member as text when present and true, else `fallback`.
std::string given_text(const Json& map, std::string_view key, std::string fallback = "") {
  const Json* v = given(map, key);
  return v ? value_text(*v) : std::move(fallback);
}

// The member as text when present (whatever its value), else `fallback`.
std::string present_text(const Json& map, std::string_view key, std::string fallback) {
  const Json* v = member(map, key);
  return v ? value_text(*v) : std::move(fallback);
}

// A member that should be a list; anything else reads as an empty one.
const Json& list_of(const Json& map, std::string_view key) {
  // Static because the function returns a reference, which must stay valid after the call. On the
  // other path the reference points into `map`, so the map has to outlive its use; callers pass
  // named objects rather than temporaries.
  static const Json empty = Json::array();
  const Json* v = member(map, key);
  return v && v->is_array() ? *v : empty;
}

int size_of(std::size_t n) { return static_cast<int>(n); }
int list_size(const Json& map, std::string_view key) { return size_of(list_of(map, key).size()); }

// Linear search by ==, used to keep findings, solutions and source references free of exact
// duplicates while preserving the order of first appearance. Texts that differ in a single
// character count as different.
template <class T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Gives prompts a goal even without a context. A context whose goal is empty yields the empty
// text, not the fallback.
std::string research_goal(const ResearchContext* context) {
  return context ? context->global_goal : std::string("General research");
}

// The shape in which an existing finding appears in prompts; the confidence goes first so the
// model can weigh the statement.
std::string finding_line(const structures::Finding& f) {
  return "- [" + whole_percent(f.confidence) + "] " + f.statement;
}

// Source error texts travel into events (and so to Redis) and logs: keys in request addresses
// must not travel with them.
std::string error_text(const std::exception& error) { return platform::log::redact(error.what()); }

// Python's str.split(): runs of white space separate, none at either end.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    // Only these six ASCII characters separate words. Bytes of a multi-byte UTF-8 character never
    // equal any of them, so such characters are not split.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) words.push_back(std::move(word));
      // The push above moved the text out, which leaves the string in an unspecified state;
      // clear() makes it a defined empty word before the next characters are added.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Builds the JSON form in which a search hit travels through screening, analysis and record
// making. The key names are a contract with given_text, present_text and source_metadata, which
// look them up by name, so a renamed key would silently turn into a fallback value there.
Json source_document(const std::string& source_name, const sources::SourceResult& item, const std::string& query) {
  Json doc = Json::object();
  doc["source"] = source_name;
  // A missing title is stored as null, so the key is present either way. Readers that test for
  // presence and readers that test for a true value therefore treat it differently.
  doc["title"] = item.title ? Json(*item.title) : Json(nullptr);
  doc["content"] = first_chars(item.content.value_or(""), DOCUMENT_CONTENT_CHARS);
  doc["url"] = item.url;
  Json authors = Json::array();
  for (std::size_t i = 0; i < item.authors.size() && i < DOCUMENT_AUTHORS; ++i) {
    authors.push_back(item.authors[i]);
  }
  doc["authors"] = authors;
  doc["metadata"] = item.metadata;
  doc["query"] = query;
  return doc;
}

// The statement of one extracted finding, in either of the forms a model sends.
std::string finding_statement(const Json& f) {
  // For an object only "statement" counts; without one the result is empty text, which the callers
  // treat as no finding.
  if (f.is_object()) return given_text(f, "statement");
  return truthy(f) ? value_text(f) : std::string();
}

// Decides whether a statement is concrete enough to become a Finding record. It applies the length
// test first and the phrase test after it, and one vague phrase anywhere rejects the statement,
// however precise the rest is.
bool is_specific_finding(const Json& f) {
  const std::string statement = finding_statement(f);
  // Code points rather than bytes, so Greek letters or accents do not make a short statement look
  // long enough.
  if (ptext::code_points(statement) < SPECIFIC_FINDING_CHARS) return false;
  const std::string lowered = ptext::lower(statement);
  for (const auto& phrase : VAGUE_PHRASES) {
    if (lowered.find(phrase) != std::string::npos) return false;
  }
  return true;
}

// The one entry of a finding record's sources: where the finding came from.
Json source_metadata(const Json& doc) {
  Json out = Json::object();
  out["source_type"] = present_text(doc, "source", "unknown");
  // The document is const and cannot gain a missing key through operator[], hence the member()
  // test before each access.
  out["title"] = member(doc, "title") ? doc["title"] : Json("");
  out["url"] = member(doc, "url") ? doc["url"] : Json("");
  out["authors"] = member(doc, "authors") ? doc["authors"] : Json::array();
  const Json* metadata = member(doc, "metadata");
  // Bibliographic keys are copied only when they hold a true value, so their absence in the result
  // means the source did not supply them.
  if (metadata && metadata->is_object() && !metadata->empty()) {
    if (const Json* v = given(*metadata, "journal")) out["journal"] = *v;
    // Written after "journal" and to the same key, so when both are given the value of
    // "journal_ref" is the one that stays.
    if (const Json* v = given(*metadata, "journal_ref")) out["journal"] = *v;
    for (const char* key : {"pmid", "doi", "arxiv_id"}) {
      if (const Json* v = given(*metadata, key)) out[key] = *v;
    }
    if (const Json* v = given(*metadata, "year")) out["year"] = *v;
  }
  return out;
}

// Turns one extracted finding and its document into a Finding tied to the challenge. Confidence
// comes from the caller because the model rates the document's analysis as a whole, not the single
// statement. A finding sent as plain text gets the title as evidence and the category "discovery";
// an object can fill in the richer fields.
FindingPtr finding_record(const Json& f, const Json& doc, double confidence, const std::string& challenge_id) {
  const std::string title = present_text(doc, "title", "");
  FindingFields fields{
      .statement = f.is_object() ? present_text(f, "statement", "") : value_text(f),
      .confidence = confidence,
      .evidence = title,
      .source = present_text(doc, "url", ""),
      .sources = {source_metadata(doc)},
      .parent_id = challenge_id,
      .parent_type = "challenge",
  };
  fields.category = "discovery";
  if (f.is_object()) {
    fields.explanation = optional_text(f, "explanation");
    fields.reasoning = optional_text(f, "reasoning");
    fields.tags = tags_of(f, "tags");
    // The model's own citation takes precedence; a missing or empty one falls back to the document
    // title rather than erasing it.
    fields.evidence = given_text(f, "evidence", title);
    fields.source_context = optional_text(f, "source_context");
    if (auto category = optional_text(f, "category")) fields.category = *category;
  }
  // Shared ownership, since the caller puts the same record into an event and into the research
  // context.
  return std::make_shared<Finding>(std::move(fields));
}

// Builds a Hypothesis from one object of the reasoning reply. The caller must have checked that
// "hypothesis" is present, because it is read below without a test. The attempt number and a
// verification flag go into the metadata, so a reader can tell that this is derived and not yet
// confirmed.
HypothesisPtr hypothesis_record(const Json& raw, const structures::Challenge& challenge, int attempt) {
  std::vector<std::string> basis;
  for (const Json& item : list_of(raw, "evidence_basis")) basis.push_back(value_text(item));
  // The first n entries of the evidence basis, or fewer when the basis is shorter: with two
  // entries both first(3) and first(5) return the two. The rationale quotes up to three, the tags
  // take up to five.
  auto first = [&](std::size_t n) {
    return std::vector<std::string>(basis.begin(), basis.begin() + std::min(n, basis.size()));
  };
  Json metadata = Json::object();
  metadata["source"] = "targeted_resolution_agent";
  metadata["challenge_id"] = challenge.id;
  metadata["attempt"] = attempt;
  metadata["needs_verification"] = true;
  // A missing flag reads the same as false, so the hypothesis is called theoretical unless the
  // model said it can be tested.
  const Json* testable = member(raw, "testable");
  return std::make_shared<Hypothesis>(HypothesisFields{
      .statement = value_text(raw["hypothesis"]),
      .rationale = "Evidence basis: " + ptext::join(first(3), ", "),
      .test = testable && truthy(*testable) ? "Requires experimental validation" : "Theoretical hypothesis",
      .confidence = confidence_of(raw, "confidence", 0.5, MODULE_PATH),
      .parent_id = challenge.id,
      .parent_type = "challenge",
      .metadata = metadata,
      .reasoning = "Derived during targeted resolution of challenge: " + first_chars(challenge.statement, 100),
      .tags = first(5),
      .category = "exploratory",
  });
}

// The last n entries of a list, in their order.
template <class T>
std::vector<T> last(const std::vector<T>& list, std::size_t n) {
  // The min keeps the start inside the list. With 20 entries and n = 15 copying begins at the
  // sixth; with 4 entries and n = 15 all four are copied.
  return std::vector<T>(list.end() - std::min(n, list.size()), list.end());
}

// An empty list becomes a phrase, so the section of the prompt reads as having no entries instead
// of standing blank.
std::string bullet_lines(const std::vector<std::string>& items) {
  if (items.empty()) return "None yet";
  std::vector<std::string> lines;
  for (const auto& item : items) lines.push_back("- " + item);
  return ptext::join(lines, "\n");
}

// ---- prompts that are not class templates ---------------------------------------------------

std::string context_insights_prompt(const std::string& statement, const std::string& findings) {
  // The model is asked for a bare JSON array of strings, which _extract_context_insights reads
  // with extract_list; a change to this format has to be matched there.
  return "SCIENTIFIC EXTRACTION: Identify which existing findings DIRECTLY address this "
         "challenge.\n\n"
         "CHALLENGE: " +
         statement +
         "\n\n"
         "EXISTING VERIFIED FINDINGS:\n" +
         findings +
         "\n\n"
         "STRICT RULES - You are a rigorous scientist:\n"
         "1. ONLY extract findings that EXPLICITLY contain information about this challenge\n"
         "2. DO NOT infer, deduce, or speculate - only extract what is STATED\n"
         "3. Each extracted insight MUST quote or reference the specific finding it comes from\n"
         "4. If a finding is only tangentially related, DO NOT include it\n"
         "5. Quality over quantity - only include findings with DIRECT relevance\n\n"
         "FORMAT each insight as: \"[From finding: X] The relevant information is: Y\"\n\n"
         "Return as JSON array of strings. Return EMPTY ARRAY if no findings directly address "
         "this challenge.\n"
         "Do NOT invent connections that aren't explicitly stated.\n"
         "[\"[From finding: ...] specific relevant data...\", ...]\n";
}

// Put together by concatenation, so braces in the JSON sample are written once. The class
// templates double theirs because a single brace marks a placeholder in fill_template. The keys
// "insights" and "solutions" of the reply are read in resolve_with_focus.
std::string cross_reference_prompt(const std::string& statement, const std::string& documents,
                                   const std::string& findings, const std::string& goal) {
  return "SCIENTIFIC CROSS-REFERENCE: Match external sources with existing findings.\n\n"
         "CHALLENGE TO RESOLVE: " +
         statement +
         "\n\n"
         "EXTERNAL SOURCES:\n" +
         documents +
         "\n\n"
         "EXISTING VERIFIED FINDINGS:\n" +
         findings +
         "\n\n"
         "RESEARCH GOAL: " +
         goal +
         "\n\n"
         "YOU ARE A RIGOROUS SCIENTIST. Follow these strict rules:\n\n"
         "1. ONLY report information that is EXPLICITLY STATED in sources or findings\n"
         "2. When sources and findings mention the SAME topic, note the overlap - but do NOT "
         "invent connections\n"
         "3. DO NOT speculate, infer, or deduce anything not explicitly written\n"
         "4. Every insight MUST cite its source: \"[Source: X] states Y\" or \"[Finding: X] "
         "states Y\"\n"
         "5. If sources contradict findings, report both sides without resolving\n"
         "6. Solutions must come DIRECTLY from sources - do not invent solutions\n\n"
         "WHAT TO EXTRACT:\n"
         "- Direct quotes or data that address the challenge\n"
         "- Overlapping information (same topic mentioned in multiple sources)\n"
         "- Contradictions between sources (report both, don't resolve)\n\n"
         "DO NOT:\n"
         "- Infer or deduce anything\n"
         "- Create \"new insights\" not in the data\n"
         "- Propose solutions not explicitly suggested in sources\n\n"
         "Output JSON:\n"
         "{\n"
         "    \"insights\": [\"[Source: X] explicitly states: ...\", \"[Finding: Y] directly "
         "addresses: ...\", ...],\n"
         "    \"solutions\": [\"[Source: X] proposes: ...\", ...],\n"
         "    \"overlaps\": [\"Both source X and finding Y mention: ...\", ...],\n"
         "    \"contradictions\": [\"Source X says A, but finding Y says B\", ...],\n"
         "    \"confidence\": 0.0-1.0\n"
         "}\n\n"
         "Return empty arrays if no DIRECT matches found. Do not fabricate.\n";
}

// Asks for interpretation where the extraction prompts forbid it, which is why the findings are
// presented as fixed facts and the reply has separate sections. _intelligent_reasoning looks those
// sections up by the key names in the sample, so prompt and parser have to change together.
std::string reasoning_prompt(const std::string& statement, const std::string& verified, const std::string& goal) {
  return "You are a world-class scientist with deep expertise. You have been given VERIFIED "
         "FINDINGS from trusted sources.\n\n"
         "CHALLENGE TO ANALYZE: " +
         statement +
         "\n\n"
         "VERIFIED FINDINGS (extracted directly from sources - these are facts):\n" +
         verified +
         "\n\n"
         "RESEARCH GOAL: " +
         goal +
         "\n\n"
         "YOUR TASK: Use your full intelligence to analyze these verified findings.\n\n"
         "As a top scientist, you should:\n\n"
         "1. PATTERN ANALYSIS: What patterns do you see across the verified findings?\n"
         "   - Are there consistent themes?\n"
         "   - Do multiple findings point to the same conclusion?\n"
         "   - Are there correlations or relationships?\n\n"
         "2. LOGICAL CONNECTIONS: What connections can you make between findings?\n"
         "   - How do findings A and B relate to each other?\n"
         "   - What does finding X imply when combined with finding Y?\n"
         "   - What logical chain of reasoning emerges?\n\n"
         "3. HYPOTHESES: Based on the patterns and connections, what hypotheses can you "
         "propose?\n"
         "   - What would a scientist hypothesize given this data?\n"
         "   - What testable predictions follow from the findings?\n"
         "   - What mechanisms might explain the observed patterns?\n\n"
         "4. GAPS & NEXT STEPS: What's missing and what should we investigate next?\n"
         "   - What questions remain unanswered?\n"
         "   - What additional evidence would strengthen or refute the hypotheses?\n"
         "   - What specific searches would help?\n\n"
         "5. SYNTHESIS: Can we resolve the challenge based on this analysis?\n"
         "   - What's the most likely answer given all evidence?\n"
         "   - How confident should we be?\n"
         "   - What caveats apply?\n\n"
         "OUTPUT FORMAT - Categorize everything clearly:\n\n"
         "{\n"
         "    \"patterns\": [\n"
         "        {\"pattern\": \"description of pattern\", \"supporting_findings\": [\"finding "
         "1\", \"finding 2\"], \"confidence\": 0.0-1.0}\n"
         "    ],\n"
         "    \"connections\": [\n"
         "        {\"connection\": \"A relates to B because...\", \"findings_linked\": [\"A\", "
         "\"B\"], \"reasoning\": \"explanation\"}\n"
         "    ],\n"
         "    \"hypotheses\": [\n"
         "        {\"hypothesis\": \"Based on X and Y, we hypothesize Z\", \"evidence_basis\": "
         "[\"X\", \"Y\"], \"testable\": true|false, \"confidence\": 0.0-1.0}\n"
         "    ],\n"
         "    \"gaps\": [\"gap 1\", \"gap 2\"],\n"
         "    \"suggested_queries\": [\"specific search query 1\", \"query 2\"],\n"
         "    \"synthesis\": {\n"
         "        \"can_resolve\": true|false,\n"
         "        \"proposed_answer\": \"If resolvable, the answer based on evidence is...\",\n"
         "        \"confidence\": 0.0-1.0,\n"
         "        \"caveats\": [\"caveat 1\", \"caveat 2\"]\n"
         "    }\n"
         "}\n\n"
         "IMPORTANT RULES:\n"
         "- Your reasoning is valuable - use your full intelligence\n"
         "- But clearly distinguish: VERIFIED (from findings) vs REASONED (your analysis)\n"
         "- Hypotheses should be grounded in the verified findings, not invented from nothing\n"
         "- Be honest about confidence levels\n"
         "- If findings are insufficient, say so clearly\n";
}

// ---- the real sources ------------------------------------------------------------------------

SourcePtr make_real_source(const std::string& key, const std::optional<std::string>& api_key) {
  // The keys must match those that the constructor passes to add() and the list in source_keys().
  // Only the first three sources take the API key; for the others it is ignored.
  if (key == "pubmed") return std::make_shared<sources::PubMedSource>(api_key);
  if (key == "perplexity") return std::make_shared<sources::PerplexitySource>(api_key);
  if (key == "semantic_scholar") return std::make_shared<sources::SemanticScholarSource>(api_key);
  if (key == "openalex") return std::make_shared<sources::OpenAlexSource>();
  if (key == "biorxiv") return std::make_shared<sources::BioRxivSource>();
  if (key == "medrxiv") return std::make_shared<sources::MedRxivSource>();
  if (key == "arxiv") return std::make_shared<sources::ArXivSource>();
  // Pages are fetched with a request time-out of 30 seconds.
  if (key == "web") return std::make_shared<sources::WebSource>(30.0);
  // Reached by a misspelt or newly added key. The exception leaves through the factory and the
  // constructor, so the agent is not created with a source silently absent.
  throw std::invalid_argument("Unknown source key: " + key);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Time

void AgentClock::sleep_for(Seconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

// Fixes the end point once, at construction, so time spent in any step counts against the same
// limit. Only a pointer to the clock is kept, so the clock must outlive the deadline. The cast is
// needed because fractional seconds do not convert implicitly to the integer ticks of
// steady_clock.
Deadline::Deadline(const AgentClock& clock, double seconds)
    : clock_(&clock),
      at_(clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(AgentClock::Seconds(seconds))) {
}

// A default-made deadline has no clock and so never expires. Reaching the end point exactly
// already counts as expired.
bool Deadline::expired() const { return clock_ && clock_->now() >= at_; }

// The limit is cooperative: nothing interrupts running work, so an attempt can end only where this
// or another deadline call is made. A new long step needs its own check.
void Deadline::check() const {
  if (expired()) throw TimeoutException();
}

// Empty means no limit at all, while zero means the time is used up; callers have to tell the two
// apart. The result is never negative, so it can be passed straight to a wait.
std::optional<AgentClock::Seconds> Deadline::remaining() const {
  if (!clock_) return std::nullopt;
  auto left = std::chrono::duration_cast<AgentClock::Seconds>(at_ - clock_->now());
  return left.count() > 0 ? left : AgentClock::Seconds(0);
}

// Pauses no longer than the attempt has left. With 0.2 seconds remaining and 0.5 wanted it sleeps
// 0.2 and throws, instead of spending the full pause on an attempt that is over.
void Deadline::sleep(AgentClock& clock, double seconds) const {
  AgentClock::Seconds wanted(seconds);
  if (auto left = remaining(); left && *left < wanted) {
    clock.sleep_for(*left);
    throw TimeoutException();
  }
  clock.sleep_for(wanted);
  // Covers a sleep that overran and the case where the remaining time equals the wanted time,
  // which takes this path and has expired by now.
  check();
}

// Without a given clock a real AgentClock is made. The clock is held by shared pointer, which
// keeps it alive for the Deadline that run() creates on it.
AttemptTimeout::AttemptTimeout(int seconds_, OnTimeout on_timeout_, std::shared_ptr<AgentClock> clock)
    : seconds(seconds_),
      on_timeout(std::move(on_timeout_)),
      clock_(clock ? std::move(clock) : std::make_shared<AgentClock>()) {}

// Runs the body under one limit and returns true when the limit ended it, false when it finished.
// Zero or negative seconds select the deadline without a limit. Exceptions other than the limit's
// own pass through to the caller.
bool AttemptTimeout::run(const std::function<void(const Deadline&)>& body) {
  const Deadline deadline = seconds > 0 ? Deadline(*clock_, seconds) : Deadline();
  try {
    body(deadline);
  } catch (const TimeoutException& error) {
    // A catch by reference also takes derived classes, so the dynamic type is compared: only a
    // plain TimeoutException stands for this limit, and a more specific one is passed on as an
    // error.
    if (typeid(error) != typeid(TimeoutException)) throw;
    // The callback is optional, and calling an empty std::function would throw.
    if (on_timeout) on_timeout(error.what());
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Sources

const std::vector<std::string>& source_keys() {
  // The same order as in the constructor, which is the order in which the sources are searched.
  static const std::vector<std::string> keys = {
      "pubmed", "perplexity", "semantic_scholar", "openalex", "biorxiv", "medrxiv", "arxiv", "web"};
  return keys;
}

SourceFactory default_source_factory() { return {make_real_source}; }

// ---------------------------------------------------------------------------------------------
// Prompt templates

const std::string_view TargetedResolutionAgent::search_query_prompt = R"TEMPLATE(
Generate 3 SHORT search queries to find scientific information about this challenge.

CHALLENGE: {challenge_statement}
TYPE: {challenge_type}

RULES:
1. Maximum 8 words per query
2. Use simple keywords only
3. NO parentheses, NO "e.g.", NO long lists
4. NO special characters except spaces
5. Focus on 2-3 core concepts per query

BAD (too long/complex):
- "Systematic review of AAV serotypes (e.g., AAV2, AAV6) for transduction efficiency in human hematopoietic stem cells with immunogenicity data"

GOOD (short, simple):
- "AAV gene therapy efficiency review"
- "lipid nanoparticle mRNA delivery"
- "CRISPR in vivo safety trials"

Output JSON array:
["query 1", "query 2", "query 3"]
)TEMPLATE";

// Asks one document for findings, solutions and a single confidence for the whole. The per-finding
// fields are those that finding_record copies into a Finding, under the same names;
// "relevant_findings", "proposed_solutions" and "confidence" are read by the attempt loop.
const std::string_view TargetedResolutionAgent::source_analysis_prompt = R"TEMPLATE(
SCIENTIFIC EXTRACTION: Extract ONLY what is EXPLICITLY STATED in this source.

CHALLENGE: {challenge_statement}

SOURCE CONTENT:
{source_content}

YOU ARE A RIGOROUS SCIENTIST. STRICT RULES:
1. ONLY extract information that is EXPLICITLY WRITTEN in the source above
2. DO NOT infer, deduce, speculate, or add any information not in the text
3. DO NOT generalize beyond what the source specifically states
4. Each finding MUST be a direct quote or close paraphrase with citation
5. If the source doesn't contain relevant data, return EMPTY ARRAYS
6. A finding is a specific fact or discovery FROM THE SOURCE CONTENT above. Do NOT create findings that restate the research question or challenge - those are objectives, not discoveries.

For each finding, provide ENRICHED DATA for medical/scientific research:
- statement: Concise factual assertion (1-2 sentences)
- explanation: Detailed context explaining WHY this matters, significance, implications (2-4 sentences)
- reasoning: Step-by-step chain showing HOW you extracted this from the source
- tags: Key scientific concepts/terms in this finding (3-7 tags)
- evidence: Direct citation (author, year, publication)
- source_context: Where in source this was found (section, methodology mentioned)
- category: Type of finding (quantitative_data, mechanism, correlation, clinical_observation, methodology, safety_data)

BAD FINDING (too vague):
- "Tattoo ink can contain harmful substances"

GOOD ENRICHED FINDING:
{{
    "statement": "Carbon black nanoparticles detected in sentinel lymph nodes of 67% of tattooed subjects (n=42)",
    "explanation": "This finding demonstrates that tattoo ink particles can migrate from the dermis to regional lymph nodes. The 67% detection rate is clinically significant as it suggests systemic distribution is common, not rare. Carbon black is the most common black pigment in tattoo inks, and lymph node accumulation raises questions about long-term immunological effects.",
    "reasoning": "1. Source explicitly states 'We detected carbon black particles in lymph node biopsies' → 2. Sample size n=42 mentioned in Methods section → 3. Results section reports '28 of 42 subjects (67%) showed positive signal' → 4. Discussion confirms particles identified as carbon black via spectroscopy",
    "tags": ["carbon black", "lymph node", "nanoparticle migration", "tattoo ink", "bioaccumulation"],
    "evidence": "Quenholt et al. 2017, Scientific Reports",
    "source_context": "Results section, Fig. 2; Methodology: synchrotron X-ray fluorescence on human lymph node samples",
    "category": "quantitative_data"
}}

Output as JSON:
{{
    "relevant_findings": [
        {{
            "statement": "concise assertion",
            "explanation": "detailed context and significance",
            "reasoning": "step-by-step extraction chain",
            "tags": ["tag1", "tag2", ...],
            "evidence": "citation",
            "source_context": "where in source",
            "category": "finding_type"
        }},
        ...
    ],
    "proposed_solutions": ["[Source proposes:] solution mentioned in text...", ...],
    "key_evidence": ["[Source reports:] evidence with numbers...", ...],
    "limitations": ["[Source notes:] limitation mentioned...", ...],
    "confidence": 0.0-1.0
}}

CRITICAL: Return EMPTY ARRAYS if source doesn't contain specific data for this challenge.
DO NOT FABRICATE. If it's not in the source, don't include it.
)TEMPLATE";

// The 0.7 in the text is a fixed instruction to the model, whereas acceptance is tested against
// min_confidence in resolve_with_focus. Changing that setting does not change this wording, so the
// two need to be kept in step by hand.
const std::string_view TargetedResolutionAgent::resolution_synthesis_prompt = R"TEMPLATE(
SCIENTIFIC SYNTHESIS: Assess if the challenge can be resolved based ONLY on provided evidence.

CHALLENGE: {challenge_statement}
TYPE: {challenge_type}

ACCUMULATED EVIDENCE (verified from sources):
{accumulated_evidence}

KEY FINDINGS (from verified sources):
{key_findings}

PROPOSED SOLUTIONS (from sources, not invented):
{proposed_solutions}

EXISTING HYPOTHESES (testable predictions - resolution may support/contradict):
{existing_hypotheses}

RESEARCH CONTEXT:
{research_context}

PREVIOUS ATTEMPTS: {attempt_number}/{max_attempts}

YOU ARE A RIGOROUS SCIENTIST. Follow these rules:

1. ONLY use evidence and findings listed above - DO NOT add new information
2. The solution MUST be supported by the evidence provided
3. DO NOT invent steps or solutions not mentioned in sources
4. If evidence is insufficient, mark resolved=false honestly
5. Be CONSERVATIVE with confidence - require strong, explicit evidence
6. Note if this resolution SUPPORTS or CONTRADICTS any existing hypotheses

ASSESSMENT QUESTIONS:
1. Does the evidence DIRECTLY and EXPLICITLY answer the challenge?
2. Is the evidence strong enough (multiple sources, concrete data)?
3. Are there significant gaps that prevent resolution?
4. Does the resolution provide evidence for or against any hypotheses?

CONFIDENCE GUIDELINES:
- 0.8-1.0: Multiple sources with consistent, specific data directly answering the challenge
- 0.6-0.8: Some direct evidence but gaps remain
- 0.4-0.6: Partial evidence, significant gaps
- 0.0-0.4: Insufficient evidence to resolve

Output as JSON:
{{
    "resolved": true|false,
    "solution": "Solution based ONLY on evidence above, citing sources...",
    "confidence": 0.0-1.0,
    "supporting_evidence": ["evidence 1 from source X", ...],
    "sources_used": ["source 1", "source 2", ...],
    "remaining_gaps": ["gap 1", ...],
    "next_search_queries": ["query if more research needed", ...],
    "hypothesis_implications": ["Supports HYPOTHESIS: X because...", "Contradicts HYPOTHESIS: Y because..."]
}}

CRITICAL: Only mark resolved=true if confidence >= 0.7 with EXPLICIT evidence from sources.
DO NOT invent solutions. If evidence is insufficient, say so.
)TEMPLATE";

// ---------------------------------------------------------------------------------------------
// Construction

TargetedResolutionAgent::TargetedResolutionAgent(LLMBackendPtr llm_, TargetedResolutionSettings settings,
                                                 OnEvent on_event_, SourceFactory factory,
                                                 std::shared_ptr<AgentClock> clock)
    : BaseSwarmAgent(std::move(llm_), std::move(on_event_)),
      max_attempts(settings.max_attempts),
      min_confidence(settings.min_confidence),
      attempt_timeout(settings.attempt_timeout),
      max_results_per_source(settings.max_results_per_source),
      use_pubmed(settings.use_pubmed),
      use_perplexity(settings.use_perplexity),
      use_semantic_scholar(settings.use_semantic_scholar),
      use_openalex(settings.use_openalex),
      use_biorxiv(settings.use_biorxiv),
      use_medrxiv(settings.use_medrxiv),
      use_arxiv(settings.use_arxiv),
      use_web(settings.use_web),
      terminal(settings.terminal),
      clock_(clock ? std::move(clock) : std::make_shared<AgentClock>()) {
  // Makes, configures and stores one source. The order of these calls matters later: sources are
  // searched in stored order under a common document limit, so earlier ones have first claim on
  // the places.
  auto add = [&](const std::string& key, const std::optional<std::string>& api_key) {
    SourcePtr source = factory.make(key, api_key);
    // A factory that returns null stops construction here, so the search loop can dereference each
    // stored source without a test.
    if (!source) throw std::runtime_error("No source could be made for " + key);
    source->set_terminal(terminal);
    sources.emplace_back(key, std::move(source));
  };
  if (use_pubmed) add("pubmed", settings.pubmed_api_key);
  if (use_perplexity) {
    // The key from the settings wins; an absent or empty one falls back to the environment. If
    // neither gives a non-empty key, this source is left out with a warning and the agent works
    // with the rest, unlike the other keyed sources, which are added with whatever key they have.
    std::optional<std::string> key = settings.perplexity_api_key;
    if (!key || key->empty()) {
      const char* env = std::getenv("PERPLEXITY_API_KEY");
      // getenv returns null for an unset variable, and a std::string must not be built from null.
      key = env ? std::optional<std::string>(env) : std::nullopt;
    }
    if (key && !key->empty()) {
      add("perplexity", key);
    } else {
      logger()->warn(
          "Perplexity enabled but no API key found. Set PERPLEXITY_API_KEY or pass "
          "perplexity_api_key.");
    }
  }
  if (use_semantic_scholar) add("semantic_scholar", settings.semantic_scholar_api_key);
  if (use_openalex) add("openalex", std::nullopt);
  if (use_biorxiv) add("biorxiv", std::nullopt);
  if (use_medrxiv) add("medrxiv", std::nullopt);
  if (use_arxiv) add("arxiv", std::nullopt);
  if (use_web) add("web", std::nullopt);

  std::vector<std::string> quoted;
  for (const auto& [key, source] : sources) quoted.push_back("'" + key + "'");
  logger()->info("TargetedResolutionAgent initialized with sources: [{}]", ptext::join(quoted, ", "));
}

std::string TargetedResolutionAgent::_get_default_system_prompt() const { return SYSTEM_PROMPT; }

// The single way from this class to the model: each prompt passes through here and so obeys the
// attempt's limit. The first check avoids spending a request on an attempt that has already run
// out.
std::string TargetedResolutionAgent::ask(const std::string& prompt, const Deadline& deadline) {
  deadline.check();
  std::string reply = llm_generate(prompt);
  // The request itself is bounded by the backend's own request time-out; a reply that arrives
  // after the limit belongs to an attempt that is already over.
  deadline.check();
  return reply;
}

// ---------------------------------------------------------------------------------------------
// Queries and source search

std::vector<std::string> TargetedResolutionAgent::_generate_search_queries(const Challenge& challenge, ResearchContext*,
                                                                           const Deadline& deadline) {
  // The reply is expected to be a JSON array. Should no usable query remain, the search that
  // follows has nothing to loop over and the attempt goes on without documents.
  Json items = extract_list(ask(fill_template(search_query_prompt, {{"challenge_statement", challenge.statement},
                                                                    {"challenge_type", challenge.challenge_type}}),
                                deadline));
  std::vector<std::string> queries;
  for (std::size_t i = 0; i < items.size() && i < MAX_QUERIES; ++i) {
    if (truthy(items[i])) queries.push_back(value_text(items[i]));
  }
  return queries;
}

std::vector<Json> TargetedResolutionAgent::_search_source_with_timeout(const std::string& source_name,
                                                                       sources::DataSource& source,
                                                                       const std::string& query, double timeout,
                                                                       const Deadline& deadline) {
  // Copied into the worker by value, while source and query are captured by reference. Those
  // references hold because this function does not return before the worker has finished.
  const int wanted = max_results_per_source;
  // One worker for this one search; leaving waits for it, so a slow search still holds the
  // attempt and no two searches ever run at once.
  auto search = std::async(std::launch::async, [&source, &query, wanted] { return source.search(query, wanted); });
  // The wait is the shorter of the source's limit and what the attempt has left, and the flag
  // remembers which one it was. With a 60-second source limit, 20 seconds left means waiting 20
  // and ending the attempt on expiry; 100 seconds left means waiting 60 and losing only this one
  // search.
  AgentClock::Seconds wait(timeout);
  bool deadline_first = false;
  if (auto left = deadline.remaining(); left && *left < wait) {
    wait = *left;
    deadline_first = true;
  }
  // Either limit leads here. The terminal message is kept for a slow source, since running out of
  // attempt time says nothing about that source in particular.
  if (search.wait_for(wait) != std::future_status::ready) {
    const std::string limit = value_text(Json(timeout));
    if (!deadline_first && terminal != nullptr) {
      *terminal << "[TargetedResolution ERROR] " << source_name << " TIMED OUT after " << limit << "s" << std::endl;
    }
    // Waits for the worker before throwing. What it finally delivers, a result or an exception, is
    // dropped, because get() is not called on this path.
    search.wait();
    if (deadline_first) throw TimeoutException();
    throw SourceTimeoutError(source_name + " search timed out after " + limit + "s");
  }
  // Rethrows here whatever the search threw in its thread, so the caller's handlers see it like an
  // ordinary failure.
  std::vector<sources::SourceResult> items = search.get();
  // A result that arrives just as the attempt expires is discarded along with the attempt.
  deadline.check();
  std::vector<Json> documents;
  for (const auto& item : items) documents.push_back(source_document(source_name, item, query));
  return documents;
}

// Goes through the queries and, for each, through the sources in stored order until the total is
// reached. A source that fails or is too slow costs only its own results, while the end of the
// attempt abandons the whole search, including documents already collected.
std::vector<Json> TargetedResolutionAgent::_search_sources(const std::vector<std::string>& queries,
                                                           int max_total_results, double rate_limit_seconds,
                                                           double timeout_per_source, const Deadline& deadline) {
  // A negative limit becomes zero before the cast; converted directly it would wrap to a huge
  // unsigned number and remove the limit.
  const std::size_t max_total = static_cast<std::size_t>(std::max(0, max_total_results));
  std::vector<Json> documents;
  std::vector<std::string> keys;
  for (const auto& [key, source] : sources) keys.push_back(key);
  Json key_list = Json::array();
  for (const auto& key : keys) key_list.push_back(key);
  emit("Searching " + std::to_string(keys.size()) + " sources: " + ptext::join(keys, ", "), "sources_initialized",
       {{"sources", key_list}});

  for (std::size_t qi = 0; qi < queries.size(); ++qi) {
    const std::string& query = queries[qi];
    // Tested again for each query because the inner loop leaves only the current query when the
    // limit is reached. This outer test ends the search and announces why.
    if (documents.size() >= max_total) {
      emit("Reached max results (" + std::to_string(max_total_results) + "), stopping search", "info");
      break;
    }
    // Adds to the pause after each source, so when a query has run through its sources the next
    // one starts after two pauses: 0.5 + 0.5 = 1 second at the rate the attempt loop uses.
    if (qi > 0 && rate_limit_seconds > 0) deadline.sleep(*clock_, rate_limit_seconds);
    for (const auto& [name, source] : sources) {
      if (documents.size() >= max_total) break;
      deadline.check();
      try {
        emit("Searching " + name + ": " + first_chars(query, 50) + "...", "source_search",
             {{"source", name}, {"query", query}});
        std::vector<Json> found = _search_source_with_timeout(name, *source, query, timeout_per_source, deadline);
        int appended = 0;
        for (auto& doc : found) {
          // Takes only what still fits. With 12 documents held, a limit of 15 and 5 hits, three
          // are kept, and the event below reports 3 rather than 5.
          if (documents.size() >= max_total) break;
          documents.push_back(std::move(doc));
          ++appended;
        }
        emit("Found " + std::to_string(appended) + " papers from " + name, "sources_found",
             {{"count", appended}, {"source", name}});
      } catch (const TimeoutException&) {
        // Passed on so the end of the attempt reaches AttemptTimeout::run instead of being
        // reported as the failure of one source while the loop carries on.
        throw;
      } catch (const SourceTimeoutError& error) {
        const std::string text = error_text(error);
        if (terminal != nullptr)
          *terminal << "[TargetedResolution ERROR] " << name << " timeout: " << text << std::endl;
        emit(name + " timed out", "source_error", {{"source", name}, {"error", text}});
        logger()->warn("{} search timed out: {}", name, text);
      } catch (const std::exception& error) {
        // Redaction works on the whole text before it is shortened for the event; cutting first
        // could leave part of a key that the redaction no longer recognises.
        const std::string text = error_text(error);
        emit(name + " search failed: " + first_chars(text, 50), "source_error",
             {{"source", name}, {"error", first_chars(text, 100)}});
        logger()->warn("{} search failed: {}", name, text);
      }
      // Also reached after a failed search, so a failing source does not cause a quicker run of
      // requests. This pause stands outside the try block, and a timeout in it ends the attempt
      // directly.
      if (rate_limit_seconds > 0) deadline.sleep(*clock_, rate_limit_seconds);
    }
  }
  emit("Total: " + std::to_string(documents.size()) + " documents from " + std::to_string(sources.size()) + " sources",
       "sources_found", {{"count", size_of(documents.size())}});
  return documents;
}

// ---------------------------------------------------------------------------------------------
// Screening and analysis

bool TargetedResolutionAgent::_is_source_relevant(const Json& source, const Challenge& challenge) const {
  // A keyword screen that costs no model request, placed before the analysis, which costs one per
  // document. Both sides are lower-cased, and one matching term is enough.
  const std::string title = ptext::lower(given_text(source, "title"));
  const std::string content = ptext::lower(first_chars(given_text(source, "content"), RELEVANCE_CONTENT_CHARS));
  std::vector<std::string> terms;
  for (auto& word : split_words(ptext::lower(challenge.statement))) {
    // Keeps words of five code points or more that are not stop words. From "Which AAV vectors
    // reach human stem cells" the terms are vectors, reach, human and cells: "aav" and "stem" are
    // too short and "which" is a stop word.
    if (ptext::code_points(word) > 4 && !contains(STOP_WORDS, word)) terms.push_back(word);
  }
  // Only the first five terms in statement order are tried, so the opening of a challenge decides
  // what passes. Matching is by substring: the term "human" also finds "humanized".
  for (std::size_t i = 0; i < terms.size() && i < KEY_TERMS_TESTED; ++i) {
    if (title.find(terms[i]) != std::string::npos || content.find(terms[i]) != std::string::npos) {
      return true;
    }
  }
  // Also the result for a statement that yields no terms, in which case no document passes the
  // screen.
  return false;
}

Json TargetedResolutionAgent::_analyze_source(const Json& source, const Challenge& challenge,
                                              const Deadline& deadline) {
  // The prompt gets "Unknown" for a missing or empty title, so the model has a title line in any
  // case.
  const std::string title = given_text(source, "title", "Unknown");
  const std::string content = first_chars(given_text(source, "content"), ANALYSIS_CONTENT_CHARS);
  Json analysis = extract_dict(
      ask(fill_template(source_analysis_prompt, {{"challenge_statement", challenge.statement},
                                                 {"source_content", "Title: " + title + "\n\n" + content}}),
          deadline));
  // Set after the reply is parsed, so these two values come from the document even if the model
  // sent keys of the same name.
  analysis["source_title"] = member(source, "title") ? source["title"] : Json("Unknown");
  analysis["source_url"] = member(source, "url") ? source["url"] : Json("");
  return analysis;
}

// ---------------------------------------------------------------------------------------------
// Reasoning

std::vector<std::string> TargetedResolutionAgent::_extract_context_insights(
    const Challenge& challenge, const std::vector<FindingPtr>& existing_findings, const Deadline& deadline) {
  std::vector<std::string> insights;
  // Without findings there is nothing to extract from, so the model request is saved.
  if (existing_findings.empty()) return insights;
  std::vector<std::string> lines;
  // The first ten findings in list order, without regard to confidence; this bounds the prompt
  // however large the buffer grows.
  for (std::size_t i = 0; i < existing_findings.size() && i < 10; ++i) {
    lines.push_back(finding_line(*existing_findings[i]));
  }
  Json items = extract_list(ask(context_insights_prompt(challenge.statement, ptext::join(lines, "\n")), deadline));
  for (const Json& item : items) {
    if (truthy(item)) insights.push_back(value_text(item));
  }
  return insights;
}

Json TargetedResolutionAgent::_combined_reasoning(const Challenge& challenge, const std::vector<Json>& sources_found,
                                                  const std::vector<FindingPtr>& existing_findings,
                                                  ResearchContext* context, const Deadline& deadline) {
  std::string documents = "No external sources available";
  if (!sources_found.empty()) {
    std::vector<std::string> lines;
    // Five documents of 200 characters each: this step looks for agreement across sources, while
    // the closer reading has been done by _analyze_source.
    for (std::size_t i = 0; i < sources_found.size() && i < 5; ++i) {
      const Json& doc = sources_found[i];
      lines.push_back("- " + given_text(doc, "title", "Unknown") + ": " + first_chars(given_text(doc, "content"), 200) +
                      "...");
    }
    documents = ptext::join(lines, "\n");
  }
  std::string findings = "No prior findings available";
  if (!existing_findings.empty()) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < existing_findings.size() && i < 8; ++i) {
      lines.push_back(finding_line(*existing_findings[i]));
    }
    findings = ptext::join(lines, "\n");
  }
  return extract_dict(
      ask(cross_reference_prompt(challenge.statement, documents, findings, first_chars(research_goal(context), 200)),
          deadline));
}

Json TargetedResolutionAgent::_intelligent_reasoning(const Challenge& challenge,
                                                     const std::vector<std::string>& verified_findings,
                                                     ResearchContext* context, const Deadline& deadline) {
  // Set here because bullet_lines has a different phrase for an empty list; with findings present
  // the bullet form is used.
  std::string verified = "No verified findings yet";
  if (!verified_findings.empty()) verified = bullet_lines(verified_findings);
  Json reply = extract_dict(
      ask(reasoning_prompt(challenge.statement, verified, first_chars(research_goal(context), 300)), deadline));

  // Patterns and connections are flattened into tagged text lines, which can join the evidence
  // list directly. The tags keep the model's reasoning distinguishable from extracted statements
  // in the later synthesis prompt.
  Json reasoned = Json::array();
  for (const Json& p : list_of(reply, "patterns")) {
    // The model may send entries in another shape; those without a usable "pattern" are dropped
    // one by one instead of failing the whole reply.
    if (!p.is_object() || !given(p, "pattern")) continue;
    reasoned.push_back("[PATTERN] " + value_text(p["pattern"]) +
                       " (confidence: " + whole_percent(confidence_of(p, "confidence", 0.5, MODULE_PATH)) + ")");
  }
  for (const Json& c : list_of(reply, "connections")) {
    if (!c.is_object() || !given(c, "connection")) continue;
    reasoned.push_back("[CONNECTION] " + value_text(c["connection"]));
  }
  Json hypotheses = Json::array();
  for (const Json& h : list_of(reply, "hypotheses")) {
    // Objects and plain strings are both accepted as hypotheses, the latter without a confidence.
    // Strings appear in this text list only; Hypothesis records are made from objects alone, in
    // resolve_with_focus.
    if (h.is_object() && given(h, "hypothesis")) {
      hypotheses.push_back("[HYPOTHESIS " + whole_percent(confidence_of(h, "confidence", 0.5, MODULE_PATH)) + "] " +
                           value_text(h["hypothesis"]));
    } else if (h.is_string()) {
      hypotheses.push_back("[HYPOTHESIS] " + h.get<std::string>());
    }
  }
  // Passes a present member on unchanged, whatever its type, and uses the fallback only when the
  // key is missing. Readers of the result therefore use list_of and list_size, which treat a wrong
  // type as an empty list.
  auto or_default = [&](const char* key, Json fallback) {
    if (const Json* v = member(reply, key)) return *v;
    return fallback;
  };
  const Json synthesis = or_default("synthesis", Json::object());
  auto from_synthesis = [&](const char* key, Json fallback) {
    if (const Json* v = member(synthesis, key)) return *v;
    return fallback;
  };
  Json result = Json::object();
  result["reasoned_insights"] = reasoned;
  result["hypotheses"] = hypotheses;
  // The untouched entries, kept beside the text lines because Hypothesis records need the evidence
  // basis and the testable flag, which the text form loses.
  result["hypotheses_raw"] = or_default("hypotheses", Json::array());
  result["gaps"] = or_default("gaps", Json::array());
  result["suggested_queries"] = or_default("suggested_queries", Json::array());
  result["synthesis"] = synthesis;
  // Set in every case, since the caller reads this key and "confidence" from a const object
  // without testing for them. There they are only reported in an event; whether the challenge is
  // resolved depends on _synthesize_resolution.
  result["can_resolve"] = from_synthesis("can_resolve", false);
  result["proposed_answer"] = from_synthesis("proposed_answer", "");
  result["confidence"] = from_synthesis("confidence", 0.0);
  return result;
}

Json TargetedResolutionAgent::_synthesize_resolution(const Challenge& challenge,
                                                     const std::vector<std::string>& accumulated_evidence,
                                                     const std::vector<std::string>& key_findings,
                                                     const std::vector<Json>& proposed_solutions,
                                                     ResearchContext* context, int attempt, const Deadline& deadline) {
  // The newest 15 lines. With 25 lines collected these are the 11th to the 25th, so the seeded
  // findings at the front are the first to drop out, while the reasoning lines just added are at
  // the end.
  std::string evidence = ptext::join(last(accumulated_evidence, 15), "\n");
  // Joining an empty list gives empty text, which would leave the section of the prompt blank.
  if (evidence.empty()) evidence = "None yet";
  std::vector<std::string> solutions;
  // Solutions are JSON values as the model sent them and become text only here; the five most
  // recent are used.
  for (const Json& s : last(proposed_solutions, 5)) solutions.push_back(value_text(s));

  Json resolution = extract_dict(
      ask(fill_template(resolution_synthesis_prompt, {{"challenge_statement", challenge.statement},
                                                      {"challenge_type", challenge.challenge_type},
                                                      {"accumulated_evidence", evidence},
                                                      {"key_findings", bullet_lines(last(key_findings, 10))},
                                                      {"proposed_solutions", bullet_lines(solutions)},
                                                      {"existing_hypotheses", hypotheses_listing(context)},
                                                      {"research_context", first_chars(research_goal(context), 300)},
                                                      {"attempt_number", attempt},
                                                      {"max_attempts", max_attempts}}),
          deadline));
  // Read by type: the attempt loop compares the confidence and records the resolution on the
  // challenge, which takes only a number.
  settle_reply(resolution, {
                               {"resolved", ReplyKind::flag, false},
                               {"solution", ReplyKind::text, nullptr},
                               {"confidence", ReplyKind::number, 0.0},
                               {"supporting_evidence", ReplyKind::list, Json::array()},
                               {"sources_used", ReplyKind::list, Json::array()},
                               {"remaining_gaps", ReplyKind::list, Json::array()},
                               {"next_search_queries", ReplyKind::list, Json::array()},
                           });
  return resolution;
}

// ---------------------------------------------------------------------------------------------
// The attempt loop

AgentOutput TargetedResolutionAgent::process(const std::string& text, ResearchContext* context) {
  // A copy, so the list stays fixed while the run hands new findings to the same context. Without
  // a context the run starts with no prior findings.
  std::vector<FindingPtr> existing;
  if (context) existing = context->findings_buffer;
  return resolve_with_focus(std::make_shared<Challenge>(text), context, existing);
}

// Repeats the whole search and reasoning sequence until a synthesis is accepted or the attempts
// are used up. The challenge must not be null. It is changed only on success; otherwise it keeps
// its status, and what was gathered is returned in the result.
Json TargetedResolutionAgent::resolve_with_focus(const ChallengePtr& challenge_ptr, ResearchContext* context,
                                                 const std::vector<FindingPtr>& existing_findings) {
  Challenge& challenge = *challenge_ptr;
  emit("Starting targeted resolution: " + first_chars(challenge.statement, 60) + "...", "focus_resolution_started",
       {{"challenge_id", challenge.id}, {"max_attempts", max_attempts}});

  // These lists are declared outside the loop on purpose: each attempt adds to them, so a
  // timed-out attempt still leaves its findings for the next synthesis.
  std::vector<std::string> accumulated_evidence;
  std::vector<std::string> all_findings;
  std::vector<Json> all_solutions;
  std::vector<std::string> sources_used;
  // Holds the latest synthesis that completed, and stays empty until there is one.
  std::optional<Json> resolution;
  // The seeds enter the evidence but not all_findings, so if a source later states the same thing
  // it is still taken up as a finding with its own source tag.
  for (std::size_t i = 0; i < existing_findings.size() && i < SEEDED_FINDINGS; ++i) {
    accumulated_evidence.push_back("[Existing] " + existing_findings[i]->statement);
  }
  // Text and evidence line are added together or not at all. The first origin wins: a sentence
  // seen in pubmed and repeated by the combined analysis keeps only its "[pubmed]" line.
  auto add_finding_text = [&](const std::string& text, const std::string& evidence_line) {
    if (contains(all_findings, text)) return;
    all_findings.push_back(text);
    accumulated_evidence.push_back(evidence_line);
  };
  // Compared as whole JSON values, so a solution repeated word for word in a later attempt is not
  // listed again.
  auto add_solution = [&](const Json& solution) {
    if (!contains(all_solutions, solution)) all_solutions.push_back(solution);
  };
  // Returns the confidence as JSON, ready for events and results, and 0 as long as no synthesis
  // has completed.
  auto confidence_value = [](const std::optional<Json>& res) -> Json {
    if (!res) return 0;
    const Json* v = member(*res, "confidence");
    return v ? *v : Json(0);
  };

  // Numbered from 1 because the number is shown in events and in the prompt. With a maximum of
  // zero or less the body does not run and the unresolved result below is returned.
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    emit("Resolution attempt " + std::to_string(attempt) + "/" + std::to_string(max_attempts), "resolution_attempt",
         {{"attempt", attempt}, {"max_attempts", max_attempts}, {"challenge_id", challenge.id}});
    // Reset for each attempt. The callback sets it from inside run(), and the test after the scope
    // uses it to skip the outcome of an attempt that did not finish.
    bool attempt_timed_out = false;
    auto on_attempt_timeout = [&](const std::string&) {
      attempt_timed_out = true;
      emit("Attempt " + std::to_string(attempt) + " timed out after " + std::to_string(attempt_timeout) +
               "s - moving to next",
           "attempt_timeout", {{"attempt", attempt}, {"timeout_seconds", attempt_timeout}});
    };

    // A new scope per attempt, so each one gets the full time and not what its predecessor left
    // over.
    AttemptTimeout scope(attempt_timeout, on_attempt_timeout, clock_);
    scope.run([&](const Deadline& deadline) {
      // ---- source phases
      emit("Generating search queries for challenge...", "generating_queries", {{"attempt", attempt}});
      const std::vector<std::string> queries = _generate_search_queries(challenge, context, deadline);
      std::vector<std::string> preview;
      for (std::size_t i = 0; i < queries.size() && i < 2; ++i) {
        preview.push_back(first_chars(queries[i], 30));
      }
      emit("Generated " + std::to_string(queries.size()) + " queries: " + ptext::join(preview, ", ") + "...",
           "queries_generated", {{"count", size_of(queries.size())}});

      // At most 15 documents in total, 0.5 seconds between requests and 60 seconds for a single
      // source search, all within the attempt's own limit.
      const std::vector<Json> documents = _search_sources(queries, 15, 0.5, 60.0, deadline);
      std::vector<Json> relevant_sources;
      for (const Json& doc : documents) {
        if (_is_source_relevant(doc, challenge)) relevant_sources.push_back(doc);
      }
      // Cannot go below zero, because the relevant documents are a subset of those found.
      const std::size_t skipped = documents.size() - relevant_sources.size();
      if (skipped > 0) {
        emit("Filtered " + std::to_string(skipped) + " irrelevant sources, analyzing " +
                 std::to_string(relevant_sources.size()) + " relevant ones",
             "sources_filtered", {{"relevant", size_of(relevant_sources.size())}, {"skipped", size_of(skipped)}});
      }

      // One model request per document, made in turn; work done for earlier documents remains in
      // the outer lists if the limit strikes midway.
      for (std::size_t i = 0; i < relevant_sources.size(); ++i) {
        deadline.check();
        const Json& doc = relevant_sources[i];
        const std::string display_title = given_text(doc, "title", "Unknown");
        emit("Analyzing source " + std::to_string(i + 1) + "/" + std::to_string(relevant_sources.size()) + ": " +
                 first_chars(display_title, 50) + "...",
             "analyzing_source",
             {{"source_index", size_of(i + 1)},
              {"total_sources", size_of(relevant_sources.size())},
              {"source_title", display_title}});
        const Json analysis = _analyze_source(doc, challenge, deadline);
        const std::string source_name = present_text(doc, "source", "unknown");

        // Statements become evidence whatever the document's confidence; the confidence and
        // specificity tests below govern only the Finding records.
        for (const Json& item : list_of(analysis, "relevant_findings")) {
          if (!truthy(item)) continue;
          const std::string statement = item.is_object() ? given_text(item, "statement") : value_text(item);
          if (!statement.empty()) add_finding_text(statement, "[" + source_name + "] " + statement);
        }
        for (const Json& solution : list_of(analysis, "proposed_solutions")) {
          if (truthy(solution)) add_solution(solution);
        }
        const std::string reference = present_text(doc, "title", "Unknown") + " (" + present_text(doc, "url", "") + ")";
        // Recorded even when the analysis found nothing useful, so this is a list of the sources
        // consulted. The test keeps a document that turns up again in a later attempt from being
        // listed twice.
        if (!contains(sources_used, reference)) sources_used.push_back(reference);

        // A confidence the model wrote as a word counts as none rather than ending the run.
        const double confidence = confidence_of(analysis, "confidence", 0.0, MODULE_PATH);
        std::vector<Json> specific;
        for (const Json& item : list_of(analysis, "relevant_findings")) {
          if (is_specific_finding(item)) specific.push_back(item);
        }
        // Both conditions are needed. A document rated 0.55 yields no record however precise its
        // statements are, and one rated 0.9 yields none if each statement is short or vague.
        if (confidence < RECORD_CONFIDENCE || specific.empty()) continue;
        for (std::size_t k = 0; k < specific.size() && k < RECORDS_PER_DOCUMENT; ++k) {
          FindingPtr record = finding_record(specific[k], doc, confidence, challenge.id);
          emit("Finding for challenge: " + first_chars(record->statement, 60) + "...", "finding_created",
               {{"finding", record},
                {"source", source_name},
                {"parent_challenge_id", challenge.id},
                {"has_explanation", record->explanation && !record->explanation->empty()},
                {"tags_count", size_of(record->tags.size())}});
          // Without a context the event above is the only way the record leaves this method.
          if (context) context->add_finding(record);
        }
      }

      // ---- reasoning phases
      deadline.check();
      // This phase has nothing to work on without prior findings. Its insights join all_findings
      // and so count as verified in the reasoning step that follows.
      if (!existing_findings.empty()) {
        emit("Context analysis: extracting insights from " + std::to_string(existing_findings.size()) +
                 " existing findings",
             "context_analysis_started", {{"count", size_of(existing_findings.size())}});
        const auto insights = _extract_context_insights(challenge, existing_findings, deadline);
        for (const auto& insight : insights) add_finding_text(insight, "[context] " + insight);
        emit("Context analysis: found " + std::to_string(insights.size()) + " relevant insights",
             "context_analysis_complete", {{"insights_count", size_of(insights.size())}});
      }
      // Skipped when there is nothing on either side to compare, which saves a request.
      if (!relevant_sources.empty() || !existing_findings.empty()) {
        emit("Combined analysis: reasoning across sources and context", "combined_analysis_started");
        const Json combined = _combined_reasoning(challenge, relevant_sources, existing_findings, context, deadline);
        for (const Json& item : list_of(combined, "insights")) {
          const std::string text = value_text(item);
          add_finding_text(text, "[combined] " + text);
        }
        for (const Json& solution : list_of(combined, "solutions")) add_solution(solution);
        emit("Combined analysis: " + std::to_string(list_size(combined, "insights")) + " insights, " +
                 std::to_string(list_size(combined, "solutions")) + " solutions",
             "combined_analysis_complete",
             {{"insights_count", list_size(combined, "insights")},
              {"solutions_count", list_size(combined, "solutions")}});
      }

      emit("Intelligent reasoning: analyzing " + std::to_string(all_findings.size()) + " verified findings",
           "intelligent_reasoning_started", {{"findings_count", size_of(all_findings.size())}});
      // Receives the findings of all attempts so far, and runs even when there are none, with a
      // phrase in their place.
      const Json reasoning = _intelligent_reasoning(challenge, all_findings, context, deadline);
      for (const Json& insight : list_of(reasoning, "reasoned_insights")) {
        // Added to the evidence but deliberately kept apart from all_findings: that list is shown
        // to the model as verified, and its own reasoning must not return there as fact in the
        // next attempt.
        accumulated_evidence.push_back(value_text(insight));
      }
      emit("Intelligent reasoning: " + std::to_string(list_size(reasoning, "reasoned_insights")) +
               " patterns/connections, " + std::to_string(list_size(reasoning, "hypotheses")) + " hypotheses, " +
               std::to_string(list_size(reasoning, "gaps")) + " gaps",
           "intelligent_reasoning_complete",
           {{"insights_count", list_size(reasoning, "reasoned_insights")},
            {"hypotheses_count", list_size(reasoning, "hypotheses")},
            {"gaps_count", list_size(reasoning, "gaps")},
            {"can_resolve", reasoning["can_resolve"]},
            {"confidence", reasoning["confidence"]}});

      for (const Json& raw : list_of(reasoning, "hypotheses_raw")) {
        deadline.check();
        // Fulfils the precondition of hypothesis_record, which reads "hypothesis" without testing
        // for it.
        if (!raw.is_object() || !given(raw, "hypothesis")) continue;
        HypothesisPtr hypothesis = hypothesis_record(raw, challenge, attempt);
        emit("Hypothesis from resolution: " + first_chars(hypothesis->statement, 80) + "...", "hypothesis_created",
             {{"hypothesis", hypothesis},
              {"confidence", hypothesis->confidence},
              {"parent_challenge_id", challenge.id},
              {"needs_verification", true}});
        if (context) context->add_hypothesis(hypothesis);
      }

      emit("Final synthesis from " + std::to_string(all_findings.size()) + " findings and " +
               std::to_string(all_solutions.size()) + " solutions...",
           "synthesizing_resolution",
           {{"findings_count", size_of(all_findings.size())},
            {"solutions_count", size_of(all_solutions.size())},
            {"attempt", attempt}});
      // The assignment happens only when the synthesis returns. If the limit strikes during the
      // request, the result of an earlier attempt stays in place.
      resolution = _synthesize_resolution(challenge, accumulated_evidence, all_findings, all_solutions, context,
                                          attempt, deadline);
    });

    // The stored resolution may then belong to an earlier attempt that has already been judged and
    // found insufficient, so it is not judged again under this attempt's number.
    if (attempt_timed_out) continue;

    // ---- outcome
    const Json confidence = confidence_value(resolution);
    const double confidence_number = to_number(confidence).value_or(0.0);
    const Json* resolved = resolution ? member(*resolution, "resolved") : nullptr;
    // The model's verdict and the configured bar must both hold. With a bar of 0.7, a claimed
    // resolution at 0.65 leads to another attempt, and so does a confidence of 0.9 without the
    // claim.
    if (resolved && truthy(*resolved) && confidence_number >= min_confidence) {
      // Emitted before the challenge is changed, so at that moment it still has its old status;
      // the resolution travels beside it in the event.
      emit("RESOLVED: " + first_chars(challenge.statement, 60) + "...", "challenge_resolved",
           {{"challenge_id", challenge.id},
            {"challenge", challenge_ptr},
            {"resolution", *resolution},
            {"confidence", confidence},
            {"attempts", attempt},
            {"sources_count", size_of(sources_used.size())}});
      // The status, the challenge's own record and the context's record are updated together, so
      // that all three agree when the method returns.
      challenge.status = NodeStatus::RESOLVED;
      challenge.add_resolution_attempt(*resolution);
      if (context) context->record_resolution(challenge.id, *resolution);

      Json result = Json::object();
      result["resolved"] = true;
      result["challenge_id"] = challenge.id;
      result["challenge"] = challenge.statement;
      result["solution"] = member(*resolution, "solution") ? (*resolution)["solution"] : Json("");
      result["confidence"] = confidence;
      result["supporting_evidence"] =
          member(*resolution, "supporting_evidence") ? (*resolution)["supporting_evidence"] : Json::array();
      result["sources"] = sources_used;
      result["attempts"] = attempt;
      result["remaining_gaps"] =
          member(*resolution, "remaining_gaps") ? (*resolution)["remaining_gaps"] : Json::array();
      return result;
    }
    // Announces an attempt that finished but fell short; one that timed out has its own event and
    // does not come here.
    emit("Attempt " + std::to_string(attempt) + " incomplete - confidence: " + whole_percent(confidence_number),
         "resolution_attempt_incomplete", {{"attempt", attempt}, {"confidence", confidence}});
  }

  // Reached whether the last attempt fell short or timed out. The challenge keeps its status, so
  // it can be tried again in a later call.
  emit("Max attempts reached for: " + first_chars(challenge.statement, 60) + "...", "resolution_max_attempts",
       {{"challenge_id", challenge.id}, {"attempts", max_attempts}});
  Json result = Json::object();
  result["resolved"] = false;
  result["challenge_id"] = challenge.id;
  result["challenge"] = challenge.statement;
  // The earliest proposal collected, not the best rated, or null when no source or analysis
  // proposed one.
  result["partial_solution"] = all_solutions.empty() ? Json(nullptr) : all_solutions.front();
  // From the last synthesis that completed, which may be older than the last attempt; 0 if none
  // completed.
  result["confidence"] = confidence_value(resolution);
  result["accumulated_evidence"] = accumulated_evidence;
  result["sources"] = sources_used;
  result["attempts"] = max_attempts;
  const Json* gaps = resolution ? member(*resolution, "remaining_gaps") : nullptr;
  result["remaining_gaps"] = gaps ? *gaps : Json::array();
  return result;
}

// ---------------------------------------------------------------------------------------------
// Batch

std::vector<Json> TargetedResolutionAgent::batch_resolve_focused(const std::vector<ChallengePtr>& challenges,
                                                                 ResearchContext* context,
                                                                 const std::vector<FindingPtr>& existing_findings,
                                                                 int max_challenges) {
  // Lower numbers come first. An unknown or empty priority ranks in the middle, together with
  // ordinary ones, rather than last.
  auto priority_key = [](const std::string& priority) {
    if (priority == "high") return 0;
    if (priority == "low") return 2;
    return 1;
  };
  std::vector<ChallengePtr> open;
  for (const auto& challenge : challenges) {
    if (challenge->status == NodeStatus::OPEN) open.push_back(challenge);
  }
  // Stable, so challenges of equal priority keep the caller's order: low, high A, medium, high B
  // becomes high A, high B, medium, low.
  std::stable_sort(open.begin(), open.end(), [&](const ChallengePtr& a, const ChallengePtr& b) {
    return priority_key(a->priority) < priority_key(b->priority);
  });
  // Applied after sorting, so the least urgent challenges are the ones left out. A negative
  // maximum counts as zero and leaves nothing to resolve.
  if (open.size() > static_cast<std::size_t>(std::max(0, max_challenges))) {
    open.resize(static_cast<std::size_t>(std::max(0, max_challenges)));
  }

  std::vector<Json> results;
  // Points to the caller's findings for the first challenge and, when there is a context, to the
  // refreshed copy afterwards. A later challenge can thus build on what earlier ones found;
  // without a context each one gets the same list.
  const std::vector<FindingPtr>* findings = &existing_findings;
  std::vector<FindingPtr> carried;
  const int total = size_of(open.size());
  for (int i = 0; i < total; ++i) {
    emit("Focus resolving challenge " + std::to_string(i + 1) + "/" + std::to_string(total), "batch_resolve_progress",
         {{"current", i + 1}, {"total", total}});
    results.push_back(resolve_with_focus(open[static_cast<std::size_t>(i)], context, *findings));
    if (context) {
      // Copied rather than referred to, because the next run adds findings to this context while
      // it is still reading its list. The buffer replaces the caller's list; the two are not
      // merged.
      carried = context->findings_buffer;
      findings = &carried;
    }
  }
  int resolved = 0;
  for (const auto& result : results) {
    const Json* flag = member(result, "resolved");
    if (flag && truthy(*flag)) ++resolved;
  }
  emit("Batch resolution complete: " + std::to_string(resolved) + "/" + std::to_string(results.size()) + " resolved",
       "batch_resolve_complete", {{"resolved", resolved}, {"total", size_of(results.size())}});
  // In the order in which the challenges were worked on, which can differ from the input; the
  // challenge_id in each result identifies it.
  return results;
}

}  // namespace velmora::sdk::agents
