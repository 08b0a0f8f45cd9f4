#include "velmora/mergers/dump_script.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/fs.h"
#include "platform/gzip.h"
#include "platform/module_loader.h"
#include "platform/process.h"
#include "velmora/mergers/dump_nodes.h"
#include "velmora/types/graph_vocabulary.h"
#include "velmora/utils/import_label.h"
#include "velmora/utils/process_supervisor.h"

namespace velmora::mergers {

namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

utils::RuntimeResult shell(const DumpTarget& t, const std::string& query, const std::string& script = "") {
  return t.runtime->run_cypher({t.container_name, t.runtime, t.login}, {query, script, std::nullopt});
}

std::optional<int64_t> count(const DumpTarget& t, const std::string& query) {
  return utils::plain_count(shell(t, query));
}

}  // namespace

std::vector<ScriptPiece> scan_script(std::string_view s) {
  std::vector<ScriptPiece> out;
  auto add = [&](ScriptPart part, size_t b, size_t e) {
    if (part == ScriptPart::Code && !out.empty() && out.back().part == ScriptPart::Code && out.back().end == b)
      out.back().end = e;
    else
      out.push_back({part, b, e});
  };
  auto line_end = [&](size_t from) {
    const size_t e = s.find('\n', from);
    return e == std::string_view::npos ? s.size() : e;
  };
  bool at_statement_start = true;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    size_t e = i + 1;
    if (at_statement_start && c == ':') {
      e = line_end(i);
      add(ScriptPart::ShellCommand, i, e);
    } else if (c == '\'' || c == '"' || c == '`') {
      while (e < s.size() && s[e] != c) e += (s[e] == '\\' && c != '`') ? 2 : 1;
      e = std::min(e + 1, s.size());
      add(c == '`' ? ScriptPart::QuotedName : ScriptPart::String, i, e);
      at_statement_start = false;
    } else if (c == '/' && next == '/') {
      e = line_end(i);
      add(ScriptPart::Comment, i, e);
    } else if (c == '/' && next == '*') {
      const size_t close = s.find("*/", i + 2);
      e = close == std::string_view::npos ? s.size() : close + 2;
      add(ScriptPart::Comment, i, e);
    } else {
      add(ScriptPart::Code, i, e);
      if (c == ';')
        at_statement_start = true;
      else if (!is_space(c))
        at_statement_start = false;
    }
    i = e;
  }
  return out;
}

namespace {

constexpr std::size_t kPiece = 1 << 16;

// Reads a gzip file, never past the limit.
class GzipSource final : public graphd::tools::DumpSource {
 public:
  GzipSource(const fs::path& file, std::uint64_t limit) : reader_(file, {limit, DumpLimits::kExpandedSetting}) {}
  std::size_t read(char* buf, std::size_t n) override { return reader_.read(buf, std::min(n, kPiece)); }

 private:
  platform::gzip::BoundedReader reader_;
};

// A plain file or a text in memory, under the same limit.
class PlainSource final : public graphd::tools::DumpSource {
 public:
  PlainSource(std::unique_ptr<std::istream> in, std::uint64_t limit) : in_(std::move(in)), limit_(limit) {}
  std::size_t read(char* buf, std::size_t n) override {
    in_->read(buf, static_cast<std::streamsize>(std::min(n, kPiece)));
    const auto got = static_cast<std::size_t>(in_->gcount());
    if (got == 0 && in_->bad()) throw std::runtime_error("cannot read the dump");
    read_ += got;
    if (read_ > limit_) platform::exceeded("the dump expands to", {limit_, DumpLimits::kExpandedSetting}, "bytes");
    return got;
  }

 private:
  std::unique_ptr<std::istream> in_;
  std::uint64_t limit_, read_ = 0;
};

// The reader of the graph engine's dump check, loaded only by the commands that run dumps.
std::unique_ptr<graphd::tools::DumpReader> dump_reader(graphd::tools::DumpSource& source, const DumpLimits& limits) {
  auto* open = platform::module_loader::module_symbol<graphd::tools::OpenDumpReader>("graphd/dump_check",
                                                                                     graphd::tools::kOpenDumpReader);
  return std::unique_ptr<graphd::tools::DumpReader>(
      open(source, {static_cast<std::size_t>(limits.statement_bytes), DumpLimits::kStatementSetting}));
}

using SourceOpener = std::function<std::unique_ptr<graphd::tools::DumpSource>()>;

// The dry run's counts, kept as the pieces of a dump pass by.
class SummaryCounter {
 public:
  void feed(std::string_view got) {
    // The words share no beginning with their own end, so occurrences found in a piece with the
    // last few bytes of the one before are each found once.
    const std::pair<std::string_view, std::size_t*> words[] = {
        {"CREATE", &s_.creates}, {"MERGE", &s_.merges}, {"MATCH", &s_.matches}};
    constexpr std::size_t kCarry = 5;
    s_.lines += static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n'));
    const std::size_t carried = window_.size();
    window_.append(got);
    for (const auto& [w, counter] : words)
      for (std::size_t at = window_.find(w); at != std::string::npos; at = window_.find(w, at + w.size()))
        if (at + w.size() > carried) ++*counter;
    window_.erase(0, window_.size() > kCarry ? window_.size() - kCarry : 0);
  }
  const DumpSummary& summary() const { return s_; }

 private:
  DumpSummary s_;
  std::string window_;
};

// A source that counts what it hands on.
class CountingSource final : public graphd::tools::DumpSource {
 public:
  CountingSource(graphd::tools::DumpSource& inner, SummaryCounter& counter) : inner_(inner), counter_(counter) {}
  std::size_t read(char* buf, std::size_t n) override {
    const std::size_t got = inner_.read(buf, n);
    counter_.feed(std::string_view(buf, got));
    return got;
  }

 private:
  graphd::tools::DumpSource& inner_;
  SummaryCounter& counter_;
};

// The first word of a checked statement, upper case.
std::string first_word(std::string_view text, std::size_t skip_words = 0) {
  std::size_t i = 0;
  for (std::size_t w = 0;; ++w) {
    while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t b = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    if (w == skip_words) {
      std::string out(text.substr(b, i - b));
      for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return out;
    }
  }
}

// Whether a dump ends as the exporter ends one that makes anything: the clean-up of the import
// label, then the drop of its constraint, with only shell commands after them. A dump that holds
// indexes alone (an empty graph's) has no such block.
class ClosingBlock {
 public:
  void see(const graphd::tools::DumpItem& item) {
    if (item.kind != graphd::tools::DumpItem::Kind::Statement) return;
    if (item.clean_up) {
      const bool drop = first_word(item.text) == "DROP";
      closed_ = drop && removed_;
      removed_ = !drop || removed_;
      return;
    }
    const bool index =
        first_word(item.text) == "CALL" || (first_word(item.text) == "CREATE" && first_word(item.text, 1) == "INDEX");
    makes_ = makes_ || !index;
    removed_ = closed_ = false;
  }
  bool whole() const { return !makes_ || closed_; }

 private:
  bool makes_ = false, removed_ = false, closed_ = false;
};

// Reads and checks every item, and when `whole` is asked for, that the dump ends as the exporter
// ends one. Throws at the first refusal.
DumpContents check_dump(const SourceOpener& open, const DumpLimits& limits, bool whole = true) {
  auto inner = open();
  SummaryCounter counter;
  CountingSource source(*inner, counter);
  auto reader = dump_reader(source, limits);
  DumpContents contents;
  ClosingBlock closing;
  std::set<std::string> seen;
  while (auto item = reader->next()) {
    closing.see(*item);
    if (item->kind != graphd::tools::DumpItem::Kind::Statement) continue;
    contents.statements = true;
    if (item->clean_up) continue;
    for (std::string& id : ids_of_nodes_made(*item, types::graph_vocabulary::kInvestigation))
      if (seen.insert(id).second) contents.investigation_ids.push_back(std::move(id));
  }
  if (whole && !closing.whole())
    throw std::runtime_error(
        "the dump is not whole: it does not end with the exporter's closing block (the clean-up of its import label "
        "and the drop of its constraint)");
  contents.summary = counter.summary();
  return contents;
}

// Every node a dump makes carries the import label until the clean-up at the end, which takes
// the label and its constraint away in one statement: a dump stopped before that is taken back
// whole by deleting what carries the label, and one stopped after it is done.
namespace queries = utils::import_queries;

// The signal that interrupted the run, or 0. While the dump runs, SIGTERM, SIGHUP and SIGINT end
// its shell and the run stops there, so that what it wrote can be taken back before the program
// ends; the shell itself ends with the program whatever ends it (SIGKILL included).
volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int sig) {
  interrupted = sig;
  platform::process::signal_waited_children(SIGTERM);
}

class InterruptScope {
 public:
  InterruptScope() {
    interrupted = 0;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &action, &previous_[i]);
  }
  ~InterruptScope() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals = {SIGTERM, SIGHUP, SIGINT};
  std::array<struct sigaction, 3> previous_{};
};

std::string interruption() {
  const int sig = interrupted;
  return std::string("the apply was interrupted (") +
         (sig == SIGINT   ? "SIGINT"
          : sig == SIGHUP ? "SIGHUP"
                          : "SIGTERM") +
         ")";
}

// Runs the dump through the shell in runs of whole statements of about kRunBytes, its clean-up
// held back. A run that ends inside one of the dump's transactions commits it and the next one
// begins it again: the import label, not the transaction, is what undoes a failure. Gives the
// failure, if any.
std::string run_items(const DumpTarget& t, const SourceOpener& open, const DumpLimits& limits) {
  constexpr std::size_t kRunBytes = 8 << 20;
  auto source = open();
  auto reader = dump_reader(*source, limits);
  std::string script;
  bool in_transaction = false;
  auto flush = [&]() -> std::string {
    if (interrupted != 0) return interruption();
    if (script.empty() || script == ":begin\n") return "";
    if (in_transaction) script += ":commit\n";
    auto run = shell(t, "", script);
    script = in_transaction ? ":begin\n" : "";
    if (interrupted != 0) return interruption();
    if (!run.ok()) return run.err.empty() ? "cypher-shell failed" : run.err;
    return "";
  };
  while (auto item = reader->next()) {
    if (item->kind == graphd::tools::DumpItem::Kind::Command) {
      in_transaction = item->text == ":begin";
      script += item->text + "\n";
    } else if (!item->clean_up) {
      script += item->text + ";\n";
    }
    if (script.size() >= kRunBytes)
      if (std::string failure = flush(); !failure.empty()) return failure;
  }
  return flush();
}

// Takes back what a dump stopped part-way made (see utils/import_label.h). Gives the failure.
std::string take_back(const DumpTarget& t) {
  int64_t nodes = 0;
  return utils::take_back_import({t.container_name, t.runtime, t.login}, nodes);
}

// Every node the dump made carries the import label, and every relationship it made joins two of
// them (the dump check finds both ends by that label): counted so, nothing another client writes
// meanwhile is counted.
std::string count_made(const DumpTarget& t, ApplyResult& made) {
  const auto nodes = count(t, queries::kCountNodes);
  const auto rels = count(t, queries::kCountRelationships);
  if (!nodes || !rels) return interrupted != 0 ? interruption() : "cannot count what it made";
  made.nodes_created = *nodes;
  made.relationships_created = *rels;
  return "";
}

// The marker of an apply in progress: found at the start of another, the one before was
// interrupted where nobody could take it back (SIGKILL), and this one does so first.
struct ApplyMarker {
  fs::path file;
  explicit ApplyMarker(const fs::path& workspace) : file(utils::apply_marker_file(workspace)) {}
  bool present() const {
    std::error_code ec;
    return fs::exists(file, ec);
  }
  void set() const { platform::fs::write_file_atomic(file, std::to_string(::getpid()) + "\n", 0600); }
  void clear() const {
    std::error_code ec;
    fs::remove(file, ec);
  }
};

// Runs the checked dump and finishes it with the clean-up, or takes it back. Gives the failure.
// What it made is counted by the import label before the clean-up takes it off.
std::string run_whole(const DumpTarget& target, const DumpLimits& limits, const SourceOpener& open,
                      const ApplyMarker& marker, ApplyResult& made) {
  marker.set();
  std::string failure;
  {
    const InterruptScope catching;
    try {
      failure = run_items(target, open, limits);
    } catch (const std::exception& e) {
      failure = e.what();  // the dump changed or broke between the check and the run
    }
    if (failure.empty()) failure = count_made(target, made);
    if (failure.empty() && !shell(target, queries::kCleanUp).ok())
      failure = interrupted != 0 ? interruption() : "the clean-up of its import label failed";
  }
  if (failure.empty()) {
    if (!shell(target, queries::kDropConstraint).ok()) return "cannot drop its import constraint";
    marker.clear();
    return "";
  }
  if (std::string undo = take_back(target); !undo.empty())
    return failure + "; taking back what it wrote failed too (" + undo +
           "): the next command that reaches the database does so first";
  marker.clear();
  return failure;
}

ApplyResult run_checked(const DumpTarget& target, const DumpLimits& limits, const SourceOpener& open) try {
  if (target.runtime == nullptr) return {false, 0, 0, {"no container runtime to reach the database"}};
  try {
    if (!check_dump(open, limits).statements) return {true, 0, 0, {}};
  } catch (const std::exception& e) {
    return {false, 0, 0, {e.what()}};
  }
  // One apply at a time in a workspace: each owns the nodes under the import label while it runs.
  fs::create_directories(target.workspace_path / ".velmora");
  const utils::ExclusiveLock one_apply(utils::apply_lock_file(target.workspace_path));
  const ApplyMarker marker(target.workspace_path);
  if (marker.present()) {
    if (std::string undo = take_back(target); !undo.empty())
      return {false, 0, 0, {"an apply interrupted before cannot be taken back: " + undo}};
    marker.clear();
  }

  if (count(target, queries::kCountNodes).value_or(1) != 0)
    return {false, 0, 0, {"the database holds nodes under the import label already"}};
  ApplyResult result;
  if (std::string failure = run_whole(target, limits, open, marker, result); !failure.empty())
    return {false, 0, 0, {failure}};
  result.success = true;
  return result;
} catch (const std::exception& e) {
  return {false, 0, 0, {e.what()}};
}

SourceOpener text_opener(const std::string& script, const DumpLimits& limits) {
  return [&script, limits] {
    return std::make_unique<PlainSource>(std::make_unique<std::istringstream>(script), limits.expanded_bytes);
  };
}

}  // namespace

std::unique_ptr<graphd::tools::DumpSource> open_dump(const fs::path& file, const DumpLimits& limits) {
  if (file.extension() == ".gz") return std::make_unique<GzipSource>(file, limits.expanded_bytes);
  auto in = std::make_unique<std::ifstream>(file, std::ios::binary);
  if (!*in) throw std::runtime_error("cannot open " + file.string());
  return std::make_unique<PlainSource>(std::move(in), limits.expanded_bytes);
}

DumpContents inspect_dump(const fs::path& file, const DumpLimits& limits) {
  return check_dump([&file, limits] { return open_dump(file, limits); }, limits);
}

std::vector<std::string> refused_statements(const std::string& script) {
  const DumpLimits limits;
  try {
    check_dump(text_opener(script, limits), limits, /*whole=*/false);
    return {};
  } catch (const std::exception& e) {
    return {e.what()};
  }
}

ApplyResult run_dump(const DumpTarget& target, const fs::path& dump) {
  const DumpLimits limits = target.limits;
  return run_checked(target, limits, [&dump, limits] { return open_dump(dump, limits); });
}

ApplyResult run_dump(const DumpTarget& target, const std::string& script) {
  return run_checked(target, target.limits, text_opener(script, target.limits));
}

}  // namespace velmora::mergers
