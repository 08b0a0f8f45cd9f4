// A fake Docker engine for the command tests: `docker` and `docker-compose` programs on PATH
// whose state is a file of running container names. `docker-compose -f <file> up -d` runs the
// global Redis, `docker-compose up -d` in a workspace directory runs that workspace's database,
// `down` stops them; a file fail-<project> in the state directory makes that project's compose
// runs fail ("global" for the -f form, else the workspace directory's name). Every compose run
// is logged as "<project>|<arguments>".
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/fake_programs.h"

namespace velmora::test {

class FakeEngine {
 public:
  FakeEngine(FakePrograms& fakes, std::filesystem::path state) : state_(std::move(state)) {
    std::filesystem::create_directories(state_);
    const std::string head = "STATE='" + state_.string() + "'\n";
    fakes.add_script("docker", head + R"SH(
case "$1" in
  ps)
    filter=""; fmt=names
    for a in "$@"; do case "$a" in name=*) filter="${a#name=}";; "{{.Status}}") fmt=status;; esac; done
    [ -n "$filter" ] && [ -f "$STATE/running" ] || exit 0
    grep -F -- "$filter" "$STATE/running" | while read -r n; do
      if [ "$fmt" = status ]; then echo "Up 3 minutes"; else echo "$n"; fi
    done;;
  network) [ "$2" = ls ] && echo velmora-network;;
esac
exit 0)SH");
    fakes.add_script("docker-compose", head + R"SH(
if [ "$1" = -f ]; then project=global; c=velmora-redis-global
else project=$(basename "$PWD"); c="velmora-$project-neo4j"; fi
printf '%s|%s\n' "$project" "$*" >> "$STATE/compose.log"
[ "$1" = -f ] && shift 2
if [ -f "$STATE/fail-$project" ]; then echo "compose failed for $project" >&2; exit 1; fi
touch "$STATE/running"
case "$1" in
  up) grep -qxF "$c" "$STATE/running" || echo "$c" >> "$STATE/running";;
  down) grep -vxF "$c" "$STATE/running" > "$STATE/running.new"; mv "$STATE/running.new" "$STATE/running";;
esac
exit 0)SH");
  }

  void run(const std::string& container) { std::ofstream(state_ / "running", std::ios::app) << container << "\n"; }
  bool running(const std::string& container) const {
    std::ifstream in(state_ / "running");
    for (std::string line; std::getline(in, line);)
      if (line == container) return true;
    return false;
  }
  void fail(const std::string& project) { std::ofstream(state_ / ("fail-" + project)) << ""; }

  std::vector<std::string> compose_log() const {
    std::vector<std::string> lines;
    std::ifstream in(state_ / "compose.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clear_compose_log() const { std::filesystem::remove(state_ / "compose.log"); }

  const std::filesystem::path& state() const { return state_; }

 private:
  std::filesystem::path state_;
};

}  // namespace velmora::test
