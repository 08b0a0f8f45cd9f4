// The global-service helpers over the Docker runtime, against fake `docker` and
// `docker-compose` programs that record their argument lists.
#include "velmora/utils/docker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "support/env_guard.h"
#include "support/fake_programs.h"
#include "minimal_path.h"
#include "support/temp_home.h"
#include "velmora/config.h"
#include "velmora/core/workspace.h"
#include "velmora/utils/container_runtime.h"

namespace velmora::utils {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Tests compare this with the written file byte for byte, so indentation and the final newline
// count. `${VELMORA_REDIS_PASSWORD}` is expected literally: the file carries the placeholder, not
// a value.
const char* kExpectedCompose6379 = R"(version: '3.8'

services:
  redis:
    image: redis:7-alpine
    container_name: velmora-redis-global
    ports:
      - "127.0.0.1:6379:6379"
    volumes:
      - redis_data:/data
    command: >
      redis-server
      --maxmemory 256mb
      --maxmemory-policy allkeys-lru
      --appendonly no
      --requirepass ${VELMORA_REDIS_PASSWORD}
    restart: unless-stopped
    networks:
      - velmora-network

networks:
  velmora-network:
    name: velmora-network

volumes:
  redis_data:
    driver: local
)";

std::string slurp(const fs::path& p) { return platform::fs::read_file(p); }

// A fake engine whose state lives in files: `running` lists running container names,
// `networks` the existing networks; `ps_exit` and `create_fails` script failures, and a
// listing whose arguments name a container in `slow` hangs.
class DockerHelpers : public ::testing::Test {
 protected:
  // The runtime variable is set before `runtimes_` is built, and a test that changes it must build
  // `runtimes_` anew. The state directory must exist before the first `put`, since opening a file
  // there does not create directories.
  void SetUp() override {
    env_.set("VELMORA_RUNTIME", "docker");
    runtimes_.emplace(config::Config());
    state_ = home_ / "fake-state";
    fs::create_directories(state_);
    home_dir_ = home_ / ".velmora";
    fs::create_directories(home_dir_);
    // The script reads the state files on every call, so a test can change the engine's answers
    // midway without reinstalling it. `ps_exit` fails both `info` and `ps`. The name filter is a
    // substring match, as in Docker. Only an argument that is exactly `{{.Status}}` switches to
    // status output, so the combined names-and-status format prints bare names. The state path
    // sits inside single quotes in the shell text and must not contain one itself.
    fakes_.add_script("docker", "STATE='" + state_.string() + R"SH('
if [ -f "$STATE/slow" ] && echo "$*" | grep -qF -f "$STATE/slow"; then sleep 30; fi
case "$1" in
  info) [ -f "$STATE/ps_exit" ] && exit "$(cat "$STATE/ps_exit")"; exit 0;;
  ps)
    [ -f "$STATE/ps_exit" ] && exit "$(cat "$STATE/ps_exit")"
    fmt=names; filter=""
    for a in "$@"; do
      case "$a" in name=*) filter="${a#name=}";; "{{.Status}}") fmt=status;; esac
    done
    [ -n "$filter" ] || exit 0
    [ -f "$STATE/running" ] || exit 0
    grep -F -- "$filter" "$STATE/running" | while read -r n; do
      if [ "$fmt" = status ]; then echo "Up 3 minutes"; else echo "$n"; fi
    done
    exit 0;;
  network)
    if [ "$2" = ls ]; then cat "$STATE/networks" 2>/dev/null; exit 0; fi
    if [ -f "$STATE/create_fails" ]; then echo "network create failed" >&2; exit 1; fi
    echo "$3" >> "$STATE/networks"; exit 0;;
esac
exit 0)SH");
    fakes_.add("docker-compose");
  }
  // Drops the runtimes while the environment, the fake programs and the temporary home are all
  // still in place.
  void TearDown() override { runtimes_.reset(); }
  // Looked up on each call rather than stored, so it follows a test that builds `runtimes_` again.
  ContainerRuntime& runtime() { return runtimes_->machine(); }

  // Appends, so repeated calls on `running` add containers rather than replace them. Empty text
  // still creates the file, which is enough for the switches the script tests only for existence.
  // The stream closes at the end of the statement, so the next fake program sees the text.
  void put(const std::string& name, const std::string& text) { std::ofstream(state_ / name, std::ios::app) << text; }
  fs::path compose_file() const { return home_dir_ / "docker-compose.global.yml"; }

  test::TempHome home_;
  test::EnvGuard env_;
  test::FakePrograms fakes_;
  fs::path state_, home_dir_;
  std::optional<MachineRuntimes> runtimes_;
};

TEST_F(DockerHelpers, ComposeFileIsTheFixedTemplate) {
  auto written = create_global_docker_compose(home_dir_);
  EXPECT_EQ(written, compose_file());
  EXPECT_EQ(slurp(written), kExpectedCompose6379);
  create_global_docker_compose(home_dir_, 6380);
  std::string for6380 = kExpectedCompose6379;
  for6380.replace(for6380.find("6379:6379"), 4, "6380");
  EXPECT_EQ(slurp(written), for6380);
}

TEST_F(DockerHelpers, StartMakesNetworkThenRunsComposeUp) {
  const auto started = start_global_services(runtime(), config::Config(), home_dir_, 6379);
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.message, "Started global Redis service");
  // The whole call list is compared, so an extra `docker` call, such as an `info` before the
  // listing, would fail here too.
  EXPECT_EQ(fakes_.calls("docker"),
            (std::vector<Args>{{"network", "ls", "--filter", "name=velmora-network", "--format", "{{.Name}}"},
                               {"network", "create", "velmora-network"}}));
  EXPECT_EQ(fakes_.calls("docker-compose"), (std::vector<Args>{{"-f", compose_file().string(), "up", "-d"}}));
  EXPECT_EQ(slurp(compose_file()), kExpectedCompose6379);

  // The network is there now: it is only listed.
  fakes_.clear_log("docker");
  // The fake's `network create` appended the name to its `networks` file, so this listing prints
  // it and no second create follows.
  start_global_services(runtime(), config::Config(), home_dir_, 6379);
  EXPECT_EQ(fakes_.calls("docker").size(), 1u);
}

TEST_F(DockerHelpers, StartRewritesTheComposeFileOnlyForAnotherPort) {
  start_global_services(runtime(), config::Config(), home_dir_, 6379);
  start_global_services(runtime(), config::Config(), home_dir_, 6380);
  EXPECT_NE(slurp(compose_file()).find("\"127.0.0.1:6380:6379\""), std::string::npos);
  // Going back to the first port must give the plain template again, with nothing left over from
  // 6380.
  start_global_services(runtime(), config::Config(), home_dir_, 6379);
  EXPECT_EQ(slurp(compose_file()), kExpectedCompose6379);

  // Hand edits survive a start with the port the file names.
  const std::string edited = slurp(compose_file()) + "# kept\n";
  // The edited text still maps host port 6379, the port asked for next, so the start has no reason
  // to write the file.
  std::ofstream(compose_file(), std::ios::trunc) << edited;
  start_global_services(runtime(), config::Config(), home_dir_, 6379);
  EXPECT_EQ(slurp(compose_file()), edited);
}

TEST_F(DockerHelpers, StartAndStopReportComposeFailures) {
  fakes_.add("docker-compose", "", 1, "port is already allocated\n");
  // The compose text comes back unchanged as the message, trailing newline included. The third
  // field is true here, where compose itself ran and failed; the results for a missing program or
  // a failed network leave it at its default.
  EXPECT_EQ(start_global_services(runtime(), config::Config(), home_dir_),
            (ServiceResult{false, "port is already allocated\n", true}));
  // Stop gets as far as compose only because the failed start above left its compose file behind;
  // without one it would report that nothing is running.
  EXPECT_EQ(stop_global_services(runtime(), home_dir_), (ServiceResult{false, "port is already allocated\n", true}));

  fakes_.add("docker-compose");
  EXPECT_EQ(stop_global_services(runtime(), home_dir_), (ServiceResult{true, "Stopped global services"}));
  EXPECT_EQ(fakes_.calls("docker-compose").back(), (Args{"-f", compose_file().string(), "down"}));
  // Stopping takes the services down but keeps the file, hand edits included.
  EXPECT_TRUE(fs::exists(compose_file()));
}

TEST_F(DockerHelpers, StopWithoutComposeFileRunsNothing) {
  EXPECT_EQ(stop_global_services(runtime(), home_dir_), (ServiceResult{true, "No global services running"}));
  EXPECT_TRUE(fakes_.calls("docker-compose").empty());
}

TEST_F(DockerHelpers, FailedNetworkCreationStopsTheStart) {
  put("create_fails", "");
  EXPECT_FALSE(ensure_docker_network(runtime()));
  EXPECT_EQ(start_global_services(runtime(), config::Config(), home_dir_),
            (ServiceResult{false, "Failed to create Docker network"}));
  // The network comes first, so its failure must end the start before compose is run.
  EXPECT_TRUE(fakes_.calls("docker-compose").empty());

  // Made by someone else between the listing and the creation: that is success.
  fakes_.add_script("docker", "case \"$2\" in ls) [ -f '" + (state_ / "listed").string() +
                                  "' ] && echo velmora-network; touch '" + (state_ / "listed").string() +
                                  "';; create) exit 1;; esac");
  // The first listing finds no marker, prints nothing and leaves the marker behind; the create
  // then fails; a second listing prints the name. Success therefore depends on listing again after
  // a failed create.
  EXPECT_TRUE(ensure_docker_network(runtime()));
}

// Docker's name filter matches any part of a name: only the container of exactly that name is
// the global Redis.
TEST_F(DockerHelpers, RedisRunningIsItsExactNameInTheListing) {
  EXPECT_FALSE(is_redis_running(runtime()));
  put("running", "x-velmora-redis-global\n");
  EXPECT_FALSE(is_redis_running(runtime()));
  // The earlier line stays in the file, so the listing now holds both names and the exact one has
  // to be found among them.
  put("running", "velmora-redis-global\n");
  EXPECT_TRUE(is_redis_running(runtime()));
  EXPECT_EQ(fakes_.calls("docker").back(),
            (Args{"ps", "--filter", "name=velmora-redis-global", "--format", "{{.Names}}\t{{.Status}}"}));
}

TEST_F(DockerHelpers, ServicesStatus) {
  auto s = get_services_status(*runtimes_);
  EXPECT_TRUE(s.docker_available);
  EXPECT_EQ(s.redis, "not running");
  EXPECT_EQ(
      fakes_.calls("docker"),
      (std::vector<Args>{
          {"info"}, {"ps"}, {"ps", "--filter", "name=velmora-redis-global", "--format", "{{.Names}}\t{{.Status}}"}}));

  put("running", "velmora-redis-global\n");
  EXPECT_EQ(get_services_status(*runtimes_).redis, "running");

  // Engine stopped: the program is there but `docker info` fails, so Docker is not available.
  put("ps_exit", "1");
  // `running` still names the Redis container, but the failing engine hides it, so the status must
  // fall back to not running.
  s = get_services_status(*runtimes_);
  EXPECT_FALSE(s.docker_available);
  EXPECT_EQ(s.redis, "not running");
}

// Under the `auto` setting the runtime is settled by `docker info`; the status takes that answer
// rather than asking again (each ask is a program start of tens of milliseconds).
TEST_F(DockerHelpers, ServicesStatusAsksTheEngineOnce) {
  env_.set("VELMORA_RUNTIME", "auto");
  // `SetUp` built the runtimes under the `docker` setting; they are rebuilt here so that `auto` is
  // the one in force.
  runtimes_.emplace(config::Config());
  EXPECT_TRUE(get_services_status(*runtimes_).docker_available);
  EXPECT_EQ(
      fakes_.calls("docker"),
      (std::vector<Args>{
          {"info"}, {"ps"}, {"ps", "--filter", "name=velmora-redis-global", "--format", "{{.Names}}\t{{.Status}}"}}));
}

TEST_F(DockerHelpers, NoDockerProgram) {
  // Only the fakes and a few basic tools on the search path: no docker anywhere.
  fs::remove(fakes_.bin_dir() / "docker");
  // Replacing the search path keeps a real Docker installed on the machine from being found in
  // place of the removed fake.
  test::EnvGuard path("PATH", test::minimal_path(fakes_));
  EXPECT_EQ(start_global_services(runtime(), config::Config(), home_dir_),
            (ServiceResult{false, "Failed to create Docker network"}));
  EXPECT_FALSE(ensure_docker_network(runtime()));
  EXPECT_FALSE(is_redis_running(runtime()));
  auto s = get_services_status(*runtimes_);
  EXPECT_FALSE(s.docker_available);
  EXPECT_EQ(s.redis, "not running");
  fs::create_directories(home_ / "ws" / "a");
  std::ofstream(home_ / "ws" / "a" / "velmora.yaml") << "name: a\n";
  EXPECT_TRUE(velmora::core::get_running_workspaces(home_ / "ws", *runtimes_).empty());

  fs::remove(fakes_.bin_dir() / "docker-compose");
  // This fake prints the network name whatever its arguments, so the network step passes and the
  // start gets as far as the missing compose program.
  fakes_.add("docker", "velmora-network\n");
  EXPECT_EQ(start_global_services(runtime(), config::Config(), home_dir_),
            (ServiceResult{false, "Docker or docker-compose not found"}));
  // Stop needs a compose file to act on; with none it reports success instead of a missing
  // program.
  create_global_docker_compose(home_dir_);
  EXPECT_EQ(stop_global_services(runtime(), home_dir_), (ServiceResult{false, "Docker or docker-compose not found"}));
}

TEST_F(DockerHelpers, RunningWorkspaces) {
  const fs::path ws = home_ / "workspaces";
  for (const char* name : {"alpha", "beta", "gamma", "nocfg"}) fs::create_directories(ws / name);
  for (const char* name : {"alpha", "beta", "gamma"}) std::ofstream(ws / name / "velmora.yaml") << "name: x\n";
  std::ofstream(ws / "plain-file") << "x";
  // `beta` has a config but no container, and `nocfg` a container but no config, so neither may be
  // reported. The results are directory names, not the `name: x` inside the configs.
  put("running", "velmora-alpha-neo4j\nvelmora-gamma-neo4j\nvelmora-nocfg-neo4j\n");

  // Directory iteration has no fixed order, so results are sorted before comparing.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  struct Case {
    std::optional<std::string> exclude;
    std::vector<std::string> expected;
  };
  // No exclusion and an empty one behave alike, and excluding `beta`, which is not running,
  // changes nothing.
  for (const auto& c : std::vector<Case>{{std::nullopt, {"alpha", "gamma"}},
                                         {std::string(""), {"alpha", "gamma"}},
                                         {std::string("alpha"), {"gamma"}},
                                         {std::string("beta"), {"alpha", "gamma"}}}) {
    EXPECT_EQ(sorted(velmora::core::get_running_workspaces(ws, *runtimes_, c.exclude)), c.expected)
        << c.exclude.value_or("<none>");
  }
  EXPECT_TRUE(velmora::core::get_running_workspaces(home_ / "missing", *runtimes_).empty());

  // A failing listing is not a running workspace.
  fakes_.clear_log("docker");
  put("ps_exit", "1");
  EXPECT_TRUE(velmora::core::get_running_workspaces(ws, *runtimes_).empty());
  // One listing each for `alpha`, `beta` and `gamma`: a failure does not cut the round short, and
  // `nocfg` and the plain file cost no call.
  EXPECT_EQ(fakes_.calls("docker").size(), 3u);
}

TEST_F(DockerHelpers, OneHangingListingDoesNotHideTheOtherWorkspaces) {
  const fs::path ws = home_ / "workspaces";
  for (const char* name : {"one", "two", "three"}) {
    fs::create_directories(ws / name);
    std::ofstream(ws / name / "velmora.yaml") << "name: x\n";
  }
  put("running", "velmora-one-neo4j\nvelmora-two-neo4j\nvelmora-three-neo4j\n");
  // The script looks for this text in its joined arguments, so only the listing for `two` sleeps,
  // for 30 seconds. `two` is also listed as running, so its absence from the result comes from the
  // hang alone.
  put("slow", "velmora-two-neo4j\n");
  // The 15-second bound below lies between the listing's limit and the fake's 30-second sleep,
  // leaving room for a slow machine while still failing if the sleep were waited out.
  auto start = std::chrono::steady_clock::now();
  auto names = velmora::core::get_running_workspaces(ws, *runtimes_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "three"}));
  // The hanging listing was ended at its 5-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

}  // namespace
}  // namespace velmora::utils
