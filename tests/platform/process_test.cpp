#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/fs.h"

namespace proc = velmora::platform::process;
namespace fs = velmora::platform::fs;
using namespace std::chrono_literals;

namespace {

proc::ProcessResult sh(const std::string& script, proc::ProcessSpec spec = {}) {
  spec.argv = {"sh", "-c", script};
  return proc::run(spec);
}

TEST(ProcessRun, CapturesOutputStatusAndSignals) {
  auto r = sh("printf 'out 1'; printf 'err 2' >&2; exit 3");
  EXPECT_EQ(r.out, "out 1");
  EXPECT_EQ(r.err, "err 2");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.not_found);

  proc::ProcessSpec merged;
  merged.merge_stderr = true;
  r = sh("echo a; echo b >&2; echo c", merged);
  EXPECT_EQ(r.out, "a\nb\nc\n");
  EXPECT_EQ(r.err, "");

  r = sh("kill -TERM $$");
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_NE(r.exit_code, 0);
}

TEST(ProcessRun, ArgumentsAreNeverShellParsed) {
  proc::ProcessSpec spec;
  spec.argv = {"printf", "%s|", "a b", "$(id)", "; rm -rf /", "'\""};
  auto r = proc::run(spec);
  EXPECT_EQ(r.out, "a b|$(id)|; rm -rf /|'\"|");
}

TEST(ProcessRun, MissingProgramIsToldApart) {
  for (const std::string name : {"velmora-no-such-program-xyz", "/nonexistent/dir/prog"}) {
    proc::ProcessSpec spec;
    spec.argv = {name, "--version"};
    auto r = proc::run(spec);
    EXPECT_TRUE(r.not_found) << name;
    EXPECT_EQ(r.exit_code, 127) << name;
  }
  // A program that exits 127 itself is not "not found".
  auto r = sh("exit 127");
  EXPECT_FALSE(r.not_found);
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_THROW(proc::run(proc::ProcessSpec{}), std::invalid_argument);
}

TEST(ProcessRun, LargeStdinAndOutputDoNotDeadlock) {
  proc::ProcessSpec spec;
  spec.argv = {"cat"};
  spec.stdin_data.assign(3 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < spec.stdin_data.size(); i += 4096) spec.stdin_data[i] = '\n';
  auto r = proc::run(spec);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, spec.stdin_data);

  // A child that never reads its stdin must not make us hang or die of SIGPIPE.
  r = sh("exit 0", [] {
    proc::ProcessSpec s;
    s.stdin_data.assign(1024 * 1024, 'y');
    return s;
  }());
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessRun, EnvironmentCwdAndFiles) {
  fs::TempDir dir;
  proc::ProcessSpec spec;
  spec.argv = {"env"};
  spec.env = std::map<std::string, std::string>{{"ONLY", "this"}};
  EXPECT_EQ(proc::run(spec).out, "ONLY=this\n");

  proc::ProcessSpec in_dir;
  in_dir.argv = {"pwd"};
  in_dir.cwd = dir.get();
  EXPECT_EQ(proc::run(in_dir).out, std::filesystem::canonical(dir.get()).string() + "\n");
  in_dir.cwd = dir / "missing";
  EXPECT_THROW(proc::run(in_dir), std::system_error);

  proc::ProcessSpec to_files;
  to_files.stdout_file = dir / "out.log";
  to_files.stderr_file = dir / "err.log";
  sh("echo one; echo bad >&2", to_files);
  auto r = sh("echo two", to_files);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(fs::read_file(dir / "out.log"), "one\ntwo\n");
  EXPECT_EQ(fs::read_file(dir / "err.log"), "bad\n");
}

TEST(ProcessRun, TimeoutKillsTheChildAndWhatItStarted) {
  fs::TempDir dir;
  proc::ProcessSpec spec;
  spec.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  // The grandchild would write the marker if it survived the kill.
  auto r = sh("(sleep 1; touch " + (dir / "survived").string() + ") & sleep 30", spec);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // One that ignores SIGTERM still ends, by SIGKILL.
  r = sh("trap '' TERM; while :; do sleep 0.05; done", spec);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);

  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(std::filesystem::exists(dir / "survived"));
}

TEST(ProcessRun, BackgroundGrandchildHoldingThePipeDoesNotBlock) {
  auto start = std::chrono::steady_clock::now();
  auto r = sh("sleep 3 & echo done");
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST(ProcessDetached, OwnSessionOutputToFilesAndReaped) {
  fs::TempDir dir;
  proc::ProcessSpec spec;
  spec.argv = {"sh", "-c", "echo started; echo oops >&2; sleep 0.3"};
  spec.stdout_file = dir / "agent.out";
  spec.stderr_file = dir / "agent.err";
  pid_t pid = proc::spawn_detached(spec);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(proc::pid_alive(pid));
  EXPECT_EQ(::getsid(pid), pid);

  // Once it ends it is gone entirely, not left behind as a zombie.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  EXPECT_FALSE(proc::pid_alive(pid));
  EXPECT_EQ(fs::read_file(dir / "agent.out"), "started\n");
  EXPECT_EQ(fs::read_file(dir / "agent.err"), "oops\n");

  proc::ProcessSpec missing;
  missing.argv = {"velmora-no-such-program-xyz"};
  EXPECT_THROW(proc::spawn_detached(missing), std::system_error);
  EXPECT_FALSE(proc::pid_alive(0));
  EXPECT_FALSE(proc::pid_alive(-1));
}

TEST(ProcessFindProgram, LooksUpPath) {
  auto sh_path = proc::find_program("sh");
  ASSERT_TRUE(sh_path);
  EXPECT_TRUE(sh_path->is_absolute());
  EXPECT_TRUE(proc::which("sh"));
  EXPECT_FALSE(proc::which("velmora-no-such-program-xyz"));
  EXPECT_FALSE(proc::which(""));
  EXPECT_EQ(proc::find_program(sh_path->string()), sh_path);
  fs::TempDir dir;
  fs::write_file_atomic(dir / "plain", "#!/bin/sh\n", 0644);
  EXPECT_FALSE(proc::find_program((dir / "plain").string()));  // not executable, even for root
}

}  // namespace
