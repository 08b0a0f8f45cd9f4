// The combined research handler: the workspace it resolves (and the directory it makes for the
// duplicate guard), what it hands the run recorder, the order reporter-then-recorder, and the
// operations it passes on. The run recorder is a recording stand-in behind its interface.
#include "velmora/ui/research_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/constants.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace ui = velmora::ui;
namespace fs = std::filesystem;
using velmora::Json;
using velmora::sdk::agents::EventFields;
using velmora::sdk::agents::EventMetadata;
using velmora::test::EnvGuard;
using velmora::test::TempHome;

namespace {

// Records what reaches it; `handler` lets it look at the reporter's loader when it is called.
class RecordingRecorder : public ui::RunRecorder {
 public:
  // The mem-initializer moves from the parameter, which hides the member of the same name; the
  // member then keeps what the factory was handed, for tests to inspect.
  explicit RecordingRecorder(ui::RecorderOptions options) : options(std::move(options)) {}

  void on_event(const std::string& message, const EventMetadata& metadata) override {
    // Keeps the address, not a copy, so a test can check that the very same object arrived. The
    // pointer must not be dereferenced once the caller's metadata is gone, as happens with the
    // temporaries in the last test.
    events.emplace_back(message, &metadata);
  }
  bool save(const ui::SaveItem& item) override {
    // The index tells which alternative the item holds: a finding gives "save:0".
    calls.push_back("save:" + std::to_string(item.index()));
    return true;
  }
  bool save_finding(const ui::FindingPtr&) override { return note("save_finding", true); }
  // The one false among the save results, so a handler that answered true by itself instead of
  // passing the recorder's result on would be noticed.
  bool save_challenge(const ui::ChallengePtr&) override { return note("save_challenge", false); }
  bool save_hypothesis(const ui::HypothesisPtr&) override { return note("save_hypothesis", true); }
  bool mark_completed(bool success) override {
    // Samples the loader during the call, since looking after the handler returns could not tell
    // which came first. A null `handler` also gives false, so the back pointer has to be set
    // before a mark is tested.
    loader_running_at_mark = handler && handler->ui_handler->_current_loader != nullptr;
    calls.push_back(success ? "completed" : "failed");
    return true;
  }
  void mark_paused() override {
    loader_running_at_mark = handler && handler->ui_handler->_current_loader != nullptr;
    calls.push_back("paused");
  }
  void restore_state(const std::vector<ui::FindingPtr>& f, const std::vector<ui::ChallengePtr>& c,
                     const std::vector<ui::HypothesisPtr>& h, int iteration) override {
    // Packs the three sizes and the iteration into one entry: one finding, nothing else and
    // iteration 4 read "restore:1,0,0@4".
    calls.push_back("restore:" + std::to_string(f.size()) + "," + std::to_string(c.size()) + "," +
                    std::to_string(h.size()) + "@" + std::to_string(iteration));
  }
  Json get_stats() override { return {{"findings_saved", 2}}; }
  std::optional<Json> get_dedup_stats() override { return std::nullopt; }
  // Differs from the skipped count, so swapping the two getters would show.
  int saved_count() const override { return 2; }
  int skipped_count() const override { return 1; }

  ui::RecorderOptions options;
  std::vector<std::pair<std::string, const EventMetadata*>> events;
  std::vector<std::string> calls;
  // Not owned; `make` fills it in, because the recorder is built before the handler exists.
  ui::ResearchEventHandler* handler = nullptr;
  // Starts true so that the check for a stopped loader fails if no mark call has written it.
  bool loader_running_at_mark = true;

 private:
  bool note(const std::string& what, bool result) {
    calls.push_back(what);
    return result;
  }
};

class ResearchHandlerTest : public ::testing::Test {
 protected:
  // Clears a value inherited from the shell, which would otherwise choose the workspace in tests
  // that give no name.
  void SetUp() override { env_.unset("VELMORA_WORKSPACE"); }

  std::unique_ptr<ui::ResearchEventHandler> make(ui::ResearchHandlerOptions options) {
    options.emit_to_redis = false;
    options.terminal = &std::cout;  // what the agent program hands: its standard output
    auto handler = ui::create_research_handler(std::move(options), [this](const ui::RecorderOptions& o) {
      auto r = std::make_unique<RecordingRecorder>(o);
      // The raw pointer is taken before ownership leaves with the return, giving the test a view
      // of the recorder.
      recorder_ = r.get();
      return r;
    });
    // Possible only now that the handler exists; if creation throws, this line is not reached.
    recorder_->handler = handler.get();
    return handler;
  }

  TempHome home_;
  EnvGuard env_;
  // Points at the recorder of the latest `make`, so a second call redirects it. It owns nothing,
  // so tests hold on to the returned handler while reading through it.
  RecordingRecorder* recorder_ = nullptr;
};

TEST_F(ResearchHandlerTest, WithoutANameTheDefaultWorkspaceDirectoryIsMadeForTheDuplicateGuard) {
  auto handler = make({.investigation_id = "inv1"});
  const fs::path dir = velmora::constants::WORKSPACES_DIR() / "default";
  EXPECT_EQ(handler->workspace, "default");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(recorder_->options.workspace_path, dir);
  EXPECT_TRUE(recorder_->options.dedup_enabled);
  EXPECT_EQ(recorder_->options.investigation_id, "inv1");
  EXPECT_EQ(handler->ui_handler->workspace, "default");
  EXPECT_TRUE(handler->ui_handler->use_loaders);
  EXPECT_FALSE(handler->ui_handler->quiet);
  EXPECT_EQ(handler->ui_handler->colors, ui::COLORS());
}

// A name in the options wins over the environment variable, which counts only when the options
// give none.
TEST_F(ResearchHandlerTest, TheResolvedWorkspaceGoesToTheReporterTheDirectoryAndTheRecorderAlike) {
  env_.set("VELMORA_WORKSPACE", "from-env");
  auto handler = make({.investigation_id = "inv1", .workspace = "lab"});
  EXPECT_EQ(handler->ui_handler->workspace, "lab");
  EXPECT_EQ(recorder_->options.workspace, "lab");  // graph events go to the same workspace
  EXPECT_EQ(recorder_->options.workspace_path, velmora::constants::WORKSPACES_DIR() / "lab");
  // The losing name must leave no directory behind.
  EXPECT_FALSE(fs::exists(velmora::constants::WORKSPACES_DIR() / "from-env"));

  auto from_env = make({.investigation_id = "inv1"});
  EXPECT_EQ(from_env->workspace, "from-env");
  // `recorder_` now means the second handler's recorder, although the first handler is still
  // alive.
  EXPECT_EQ(recorder_->options.workspace, "from-env");
}

TEST_F(ResearchHandlerTest, AWorkspaceNameThatIsNoPlainDirectoryNameIsRefusedBeforeAnythingIsMade) {
  // A variable set to an empty string is refused, whereas an unset one gives "default". Joining
  // "/etc" to a base path would discard the base, and "../outside" would climb out of it.
  for (const std::string bad : {"", ".", "..", "../outside", "a/b", "/etc"}) {
    env_.set("VELMORA_WORKSPACE", bad);
    EXPECT_THROW(make({.investigation_id = "inv1"}), std::invalid_argument) << "'" << bad << "'";
  }
  // Not even the parent directory may appear, so the name has to be checked before any directory
  // is created.
  EXPECT_FALSE(fs::exists(velmora::constants::WORKSPACES_DIR()));
  EXPECT_FALSE(fs::exists(velmora::constants::VELMORA_HOME() / "outside"));

  // Without duplicate detection the name never becomes a path, and an empty one is kept.
  env_.set("VELMORA_WORKSPACE", "");
  auto handler = make({.investigation_id = "inv1", .dedup_enabled = false});
  EXPECT_EQ(handler->workspace, "");
  EXPECT_FALSE(recorder_->options.workspace_path.has_value());
  EXPECT_FALSE(recorder_->options.dedup_enabled);
  EXPECT_FALSE(fs::exists(velmora::constants::WORKSPACES_DIR()));
}

TEST_F(ResearchHandlerTest, TheRecorderGetsTheRecordingOptionsAndTheReporterTheDisplayOnes) {
  int filtered = 0;
  auto handler = make({.investigation_id = "inv9",
                       .auto_save = false,
                       .use_loaders = false,
                       .verbose = false,
                       .finding_filter = [&](const ui::Finding&) { return ++filtered > 0; },
                       .agent_name = "Scout",
                       .llm_func = [](const std::string& p) { return "echo " + p; }});
  EXPECT_FALSE(handler->auto_save);
  EXPECT_EQ(handler->investigation_id, "inv9");
  EXPECT_FALSE(recorder_->options.auto_save);
  EXPECT_FALSE(recorder_->options.verbose);
  ASSERT_TRUE(recorder_->options.finding_filter);
  // Only a finding filter was given, so a filter here would mean the two had been mixed up.
  EXPECT_FALSE(recorder_->options.challenge_filter);
  // Asserted rather than expected, because calling an empty function on the next line would throw.
  ASSERT_TRUE(recorder_->options.llm_func);
  EXPECT_EQ(recorder_->options.llm_func("x"), "echo x");
  EXPECT_FALSE(handler->ui_handler->use_loaders);
  EXPECT_EQ(handler->ui_handler->agent_name, "Scout");
  EXPECT_FALSE(handler->ui_handler->quiet);  // verbose never silences the terminal
  EXPECT_EQ(handler->ui_handler->terminal, &std::cout);
  EXPECT_EQ(recorder_->options.terminal, &std::cout);
}

TEST_F(ResearchHandlerTest, EachEventIsShownThenRecordedAndAFailedRenderingIsNotRecorded) {
  auto handler = make({.investigation_id = "inv1", .use_loaders = false});
  // A named object, so its address stays valid for the identity check below.
  const EventMetadata md(EventFields{{"type", "warning"}});
  testing::internal::CaptureStdout();
  handler->on_event("careful", md);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Warning: careful"), std::string::npos);
  ASSERT_EQ(recorder_->events.size(), 1u);
  EXPECT_EQ(recorder_->events[0].first, "careful");
  EXPECT_EQ(recorder_->events[0].second, &md);

  // The numeric source makes rendering throw. Were the recorder called first, the count below
  // would be 2 instead of 1.
  const EventMetadata bad(EventFields{{"type", "source_search"}, {"source", 42}});
  EXPECT_THROW(handler->on_event("m", bad), std::invalid_argument);
  EXPECT_EQ(recorder_->events.size(), 1u);
}

TEST_F(ResearchHandlerTest, OperationsPassOnAndMarkingStopsTheLoaderFirst) {
  auto handler = make({.investigation_id = "inv1"});
  auto finding = std::make_shared<ui::Finding>("statement");
  EXPECT_TRUE(handler->save(finding));
  EXPECT_TRUE(handler->save_finding(finding));
  EXPECT_FALSE(handler->save_challenge(std::make_shared<ui::Challenge>("question")));
  EXPECT_TRUE(handler->save_hypothesis(std::make_shared<ui::Hypothesis>("idea")));
  handler->restore_state({finding}, {}, {}, 4);
  // Called without arguments, it reaches the recorder as three empty lists and iteration 0.
  handler->restore_state();
  EXPECT_EQ(handler->get_stats(), (Json{{"findings_saved", 2}}));
  EXPECT_FALSE(handler->get_dedup_stats().has_value());
  EXPECT_EQ(handler->saved_count(), 2);
  EXPECT_EQ(handler->skipped_count(), 1);

  for (const char* op : {"completed", "failed", "paused"}) {
    // Each round starts a loader afresh, as the mark call of the round before has stopped the last
    // one.
    handler->on_event("m", EventMetadata(EventFields{{"type", "phase_started"}, {"phase", "extract"}}));
    // Without a running loader here, finding none at the mark would prove nothing.
    ASSERT_NE(handler->ui_handler->_current_loader, nullptr);
    // Wrapped in a string because comparing the bare pointers would compare addresses, not text.
    if (std::string(op) == "paused") {
      handler->mark_paused();
    } else {
      handler->mark_completed(std::string(op) == "completed");
    }
    EXPECT_FALSE(recorder_->loader_running_at_mark) << op;
  }
  // Comparing the whole list also catches repeated, missing or reordered calls; events and the
  // getters leave no entry in it.
  EXPECT_EQ(recorder_->calls,
            (std::vector<std::string>{"save:0", "save_finding", "save_challenge", "save_hypothesis", "restore:1,0,0@4",
                                      "restore:0,0,0@0", "completed", "failed", "paused"}));
}

}  // namespace
