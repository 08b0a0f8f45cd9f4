// How many run events per second the event system delivers to a local Redis: each round emits a
// burst of events shaped like the progress reporter's and waits until all of them are stored
// (published, pushed on the recent list, counted), so the figure is end-to-end throughput and
// not just the cost of queueing. The Redis server is named by REDIS_HOST and REDIS_PORT
// (bench/events/run_events_bench starts one and runs redis-benchmark beside it).
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis.h"
#include "velmora/core/events.h"

namespace {

namespace ev = velmora::core::events;
using velmora::Json;

// The benchmark program's one read of the global configuration, kept for all its measures.
const ev::Configuration& bench_configuration() {
  static const ev::Configuration global = ev::readable_configuration(velmora::constants::CONFIG_FILE());
  return global;
}

ev::EventSystem& system_under_test() {
  static ev::EventSystem events = [] {
    ev::RedisAddress address = ev::redis_address(bench_configuration());
    return ev::EventSystem(address.host, address.port, std::chrono::seconds(1), bench_configuration());
  }();
  return events;
}

void BM_EmitAndDeliver(benchmark::State& state) {
  ev::EventSystem& events = system_under_test();
  if (!events.redis_available()) {
    state.SkipWithError("Redis is not available (set REDIS_HOST and REDIS_PORT)");
    return;
  }
  const int burst = static_cast<int>(state.range(0));
  const Json fields = {{"type", "progress"}, {"workspace", "bench"}, {"agent", "ResearchAgent"},
                       {"iteration", 3},     {"phase", "extract"},   {"count", 5}};
  double emitting = 0, total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < burst; ++i) events.emit("extract complete (5 items)", fields);
    const auto emitted = std::chrono::steady_clock::now();
    if (!events.flush()) {
      state.SkipWithError("events were not delivered within the flush time-out");
      return;
    }
    emitting += std::chrono::duration<double>(emitted - start).count();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Of a burst's time, the share the caller spends emitting (the rest it waits in flush).
  state.counters["emit_share"] = total > 0 ? emitting / total : 0;
  state.SetItemsProcessed(state.iterations() * burst);
  state.counters["dropped"] = static_cast<double>(events.dropped());
}
BENCHMARK(BM_EmitAndDeliver)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The commands that the writer sends for a batch of 256 events shaped like the ones above (a
// PUBLISH each, one LPUSH of all 256, the trim, the lifetime, the counters), built once.
constexpr int kBatch = 256;
velmora::platform::redis::Pipeline same_commands() {
  const std::string record =
      R"j({"message": "extract complete (5 items)", "type": "progress", "timestamp": "2026-12-19T13:26:16.123456", )j"
      R"j("workspace": "bare", "agent": "ResearchAgent", "iteration": 3, "phase": "extract", "count": 5})j";
  velmora::platform::redis::Pipeline batch;
  for (int i = 0; i < kBatch; ++i) batch.add({"PUBLISH", "events:bare", record});
  batch.command(2 + kBatch).arg("LPUSH").arg("recent:bare");
  for (int i = 0; i < kBatch; ++i) batch.arg(record);
  batch.add({"LTRIM", "recent:bare", "0", "999"});
  batch.add({"EXPIRE", "recent:bare", "86400"});
  batch.add({"HINCRBY", "stats:bare", "total_events", "256"});
  batch.add({"HINCRBY", "stats:bare", "type_progress", "256"});
  batch.add({"HSET", "stats:bare", "last_activity", "2026-12-19T13:26:16.123456"});
  return batch;
}

// The bound of the figure above: the writer's commands sent by a bare client batch after batch
// (send, then read the replies), so that all the time is Redis's own work and the wait for it.
void BM_SameCommandsBareClient(benchmark::State& state) {
  if (!system_under_test().redis_available()) {
    state.SkipWithError("Redis is not available (set REDIS_HOST and REDIS_PORT)");
    return;
  }
  const ev::RedisAddress address = ev::redis_address(bench_configuration());
  velmora::platform::redis::Connection conn(address.host, address.port, std::chrono::seconds(2),
                                            ev::redis_password(bench_configuration()));
  const velmora::platform::redis::Pipeline batch = same_commands();
  std::vector<velmora::platform::redis::Reply> replies;
  for (auto _ : state) {
    conn.send(batch);
    conn.receive(batch.size(), replies);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SameCommandsBareClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same client, except that it waits for the replies awake: it polls the socket instead of
// sleeping in poll until the replies are in (the platform client's wait). What separates the two
// is what the sleeping wait costs: its wake-ups, and the server's replies arriving while Redis
// still reads the batch. It reads with hiredis itself rather than through the platform client
// asked to stay awake: that one still waits for a low-water mark of the replies due, which pays
// for the event writer but would hide here how fast Redis answers a reader that takes each piece.
void BM_SameCommandsAwakeClient(benchmark::State& state) {
  if (!system_under_test().redis_available()) {
    state.SkipWithError("Redis is not available (set REDIS_HOST and REDIS_PORT)");
    return;
  }
  const ev::RedisAddress address = ev::redis_address(bench_configuration());
  timeval timeout{2, 0};
  std::unique_ptr<redisContext, void (*)(redisContext*)> ctx(
      redisConnectWithTimeout(address.host.c_str(), address.port, timeout), redisFree);
  if (!ctx || ctx->err) {
    state.SkipWithError("cannot connect to Redis");
    return;
  }
  if (const std::string password = ev::redis_password(bench_configuration()); !password.empty()) {
    auto* reply = static_cast<redisReply*>(redisCommand(ctx.get(), "AUTH %b", password.data(), password.size()));
    const bool refused = reply == nullptr || reply->type == REDIS_REPLY_ERROR;
    if (reply) freeReplyObject(reply);
    if (refused) {
      state.SkipWithError("Redis refused the password");
      return;
    }
  }
  const velmora::platform::redis::Pipeline batch = same_commands();
  const std::string_view text = batch.text();
  for (auto _ : state) {
    if (redisAppendFormattedCommand(ctx.get(), text.data(), text.size()) != REDIS_OK) break;
    for (int done = 0; !done;)
      if (redisBufferWrite(ctx.get(), &done) != REDIS_OK) break;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      void* reply = nullptr;
      while (redisGetReplyFromReader(ctx.get(), &reply) == REDIS_OK && reply == nullptr) {
        pollfd p{ctx->fd, POLLIN, 0};
        while (::poll(&p, 1, 0) == 0) {
        }
        if (redisBufferRead(ctx.get()) != REDIS_OK) break;
      }
      if (reply == nullptr) {
        state.SkipWithError("the connection to Redis failed");
        return;
      }
      freeReplyObject(reply);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SameCommandsAwakeClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Two threads emitting at once, as the agent's main thread and its control listener may.
void BM_EmitFromTwoThreads(benchmark::State& state) {
  ev::EventSystem& events = system_under_test();
  if (!events.redis_available()) {
    state.SkipWithError("Redis is not available (set REDIS_HOST and REDIS_PORT)");
    return;
  }
  const Json fields = {{"type", "info"}, {"workspace", "bench2"}, {"agent", "ResearchAgent"}};
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) events.emit("status", fields);
    if (state.thread_index() == 0) events.flush();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_EmitFromTwoThreads)->Threads(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
