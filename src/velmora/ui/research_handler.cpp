/*
 * Builds one handler from a run recorder and a progress reporter and passes each call to one of
 * them. An event enters at the reporter, which shows it and then calls the recorder through the
 * chain function set in the constructor. Saves, counts and restored state go straight to the
 * recorder, so the reporter shows nothing for them. Ending or pausing a run touches both: the
 * loader is stopped first, then the end is recorded.
 */
#include "velmora/ui/research_handler.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/fs.h"
#include "velmora/constants.h"
#include "velmora/core/agent_environment.h"

namespace velmora::ui {

namespace {

std::string resolve_workspace(const std::optional<std::string>& given) {
  if (given && !given->empty()) return *given;
  if (const char* env = std::getenv(core::agent_environment::kWorkspace)) return env;
  return "default";
}

}  // namespace

bool is_plain_directory_name(const std::string& name) { return platform::fs::is_plain_component(name); }

// The options are taken by value so that the filters and the model function can be moved on to the
// recorder. What is still needed after that, such as the agent name and the terminal, is only
// copied or read.
ResearchEventHandler::ResearchEventHandler(ResearchHandlerOptions options, const RecorderFactory& make_recorder)
    : workspace(resolve_workspace(options.workspace)),
      investigation_id(options.investigation_id),
      auto_save(options.auto_save) {
  if (!make_recorder) throw std::invalid_argument("A research handler needs a run recorder factory");

  // The name comes from the agent's environment or program and becomes a directory below the
  // workspaces: it must name one directory there, never the workspaces directory itself or a
  // place outside it.
  std::optional<std::filesystem::path> workspace_path;
  // Without duplicate detection no directory is needed, so the name is not checked and the
  // recorder gets no workspace path.
  if (options.dedup_enabled) {
    if (!is_plain_directory_name(workspace))
      throw std::invalid_argument("Invalid workspace name '" + workspace + "': it must be a plain directory name");
    workspace_path = constants::WORKSPACES_DIR() / workspace;
    std::error_code ec;
    std::filesystem::create_directories(*workspace_path, ec);
    // An error counts only when the directory is still not there. If another process made it in
    // the meantime, the start goes on.
    if (ec && !std::filesystem::is_directory(*workspace_path))
      throw std::filesystem::filesystem_error("cannot create workspace directory", *workspace_path, ec);
  }

  RecorderOptions recorder;
  recorder.driver = options.driver;
  recorder.investigation_id = options.investigation_id;
  recorder.auto_save = options.auto_save;
  recorder.verbose = options.verbose;
  recorder.finding_filter = std::move(options.finding_filter);
  recorder.challenge_filter = std::move(options.challenge_filter);
  recorder.hypothesis_filter = std::move(options.hypothesis_filter);
  recorder.workspace_path = workspace_path;
  recorder.dedup_enabled = options.dedup_enabled;
  recorder.llm_func = std::move(options.llm_func);
  // The resolved name is handed on, not the caller's option, so that the recorder and the reporter
  // cannot end up with two different workspaces.
  recorder.workspace = workspace;
  recorder.terminal = options.terminal;
  recorder.errors = options.errors;
  recorder.errors_terminal = options.errors_terminal;
  recorder.hub_limits = options.hub_limits;
  run_recorder = make_recorder(recorder);
  if (!run_recorder) throw std::invalid_argument("The run recorder factory made no recorder");

  // The chain function holds a plain pointer to the recorder. It stays valid because run_recorder
  // is declared before ui_handler and is therefore destroyed after it; replacing run_recorder
  // later would leave the reporter with a dangling pointer.
  RunRecorder* chained = run_recorder.get();
  ui_handler = std::make_unique<ProgressEventHandler>(
      options.use_loaders,
      [chained](const std::string& message, const EventMetadata& metadata) { chained->on_event(message, metadata); },
      std::nullopt, false, workspace, options.emit_to_redis, options.agent_name);
  ui_handler->terminal = options.terminal;
}

void ResearchEventHandler::on_event(const std::string& message, const EventMetadata& metadata) {
  ui_handler->on_event(message, metadata);
}

// Explicit saves skip the reporter and the event path, so they work the same whether or not
// auto_save is set.
bool ResearchEventHandler::save(const SaveItem& item) { return run_recorder->save(item); }
bool ResearchEventHandler::save_finding(const FindingPtr& finding) { return run_recorder->save_finding(finding); }
bool ResearchEventHandler::save_challenge(const ChallengePtr& challenge) {
  return run_recorder->save_challenge(challenge);
}
bool ResearchEventHandler::save_hypothesis(const HypothesisPtr& hypothesis) {
  return run_recorder->save_hypothesis(hypothesis);
}

void ResearchEventHandler::stop() { ui_handler->stop(); }

bool ResearchEventHandler::mark_completed(bool success) {
  // The loader draws on the same terminal as the recorder's lines, so it has to end before the
  // recorder reports the outcome.
  stop();
  return run_recorder->mark_completed(success);
}

void ResearchEventHandler::mark_paused() {
  stop();
  run_recorder->mark_paused();
}

void ResearchEventHandler::restore_state(const std::vector<FindingPtr>& findings,
                                         const std::vector<ChallengePtr>& challenges,
                                         const std::vector<HypothesisPtr>& hypotheses, int iteration) {
  run_recorder->restore_state(findings, challenges, hypotheses, iteration);
}

Json ResearchEventHandler::get_stats() { return run_recorder->get_stats(); }
std::optional<Json> ResearchEventHandler::get_dedup_stats() { return run_recorder->get_dedup_stats(); }
int ResearchEventHandler::saved_count() const { return run_recorder->saved_count(); }
int ResearchEventHandler::skipped_count() const { return run_recorder->skipped_count(); }

std::unique_ptr<ResearchEventHandler> create_research_handler(ResearchHandlerOptions options,
                                                              const RecorderFactory& make_recorder) {
  return std::make_unique<ResearchEventHandler>(std::move(options), make_recorder);
}

}  // namespace velmora::ui
