// Whole-process start of `velmora --version`: spawn, load command_core, print, exit.
// Run: build/bench/startup_bench --benchmark_repetitions=20 --benchmark_report_aggregates_only=true
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

extern char** environ;

static void BM_VersionStart(benchmark::State& state) {
  const char* argv[] = {VELMORA_BIN, "--version", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, VELMORA_BIN, &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("cannot start velmora");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("velmora --version failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_VersionStart)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
