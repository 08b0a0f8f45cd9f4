// The canonical form of hashed data, whole or streamed. A big document's large arrays are cut
// into ranges that several threads write at once; the caller is given the whole length first (a
// typed hash's header holds it before the first byte), then the pieces in order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "platform/json_text.h"

namespace velmora::platform::json {

namespace {

const DumpOptions& canonical_options() {
  static const DumpOptions o{-1, true, true, ",", ":"};
  return o;
}

text::Writer canonical_writer() { return text::Writer{canonical_options(), ",", ":", {}, {}}; }

// The length of the canonical text of v, without writing it (member order does not change it).
std::size_t canonical_length(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return 4;
    case Json::value_t::boolean: return v.get<bool>() ? 4 : 5;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      char scratch[text::kMaxNumberText];
      return static_cast<std::size_t>(text::put_number(scratch, v) - scratch);
    }
    case Json::value_t::string: return text::string_text_length(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
      for (const auto& e : *v.get_ptr<const Json::array_t*>()) n += canonical_length(e);
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
      const auto& object = *v.get_ptr<const Json::object_t*>();
      for (const auto& [key, value] : object) n += text::string_text_length(key) + 1 + canonical_length(value);
      return n;
    }
    default: return 4;  // written as null
  }
}

// The measure and the writer walk a tree of separate blocks: an element's member list, the
// string or container behind each member, a string's text. Waiting for each in turn, one thread
// gets through about a gigabyte a second; so the elements a few places ahead are asked for
// first, one level deeper the nearer an element is, and the loads of many overlap.
inline void prefetch_lines(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (std::size_t off = 0; off < std::min<std::size_t>(bytes, 512); off += 64) __builtin_prefetch(c + off, 0, 3);
}

// The block behind a value (its string, array or object), none for the others.
inline const void* block_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get_ptr<const std::string*>();
    case Json::value_t::array: return v.get_ptr<const Json::array_t*>();
    case Json::value_t::object: return v.get_ptr<const Json::object_t*>();
    default: return nullptr;
  }
}

// What that block points to: a string's text, a container's items.
inline void prefetch_contents(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      prefetch_lines(s.data(), s.size());
      break;
    }
    case Json::value_t::array: {
      const auto& a = *v.get_ptr<const Json::array_t*>();
      prefetch_lines(a.data(), a.size() * sizeof(Json));
      break;
    }
    case Json::value_t::object: {
      const auto& o = *v.get_ptr<const Json::object_t*>();
      prefetch_lines(o.data(), o.size() * sizeof(text::Member));
      break;
    }
    default: break;
  }
}

// Stage 3 asks for an element's block, 2 for its items, 1 for what its items point to, 0 for
// what that points to; each stage reads only what the stage before asked for.
void prefetch_stage(const Json& v, int stage) {
  if (stage == 3) {
    if (const void* b = block_of(v)) __builtin_prefetch(b, 0, 3);
    return;
  }
  if (stage == 2) return prefetch_contents(v);
  auto item = [&](const Json& e) {
    if (stage == 1) {
      if (const void* b = block_of(e)) __builtin_prefetch(b, 0, 3);
    } else {
      prefetch_contents(e);
    }
  };
  if (v.is_object()) {
    for (const auto& [key, value] : *v.get_ptr<const Json::object_t*>()) {
      if (stage == 1) prefetch_lines(key.data(), key.size());
      item(value);
    }
  } else if (v.is_array()) {
    for (const auto& e : *v.get_ptr<const Json::array_t*>()) item(e);
  }
}

constexpr std::size_t kPrefetchStride = 2;  // elements between stages

// f(i) for each element of [begin, end) of `array`, the later elements' blocks asked for ahead.
template <typename F>
void for_each_prefetched(const Json& array, std::size_t begin, std::size_t end, F&& f) {
  const auto& items = *array.get_ptr<const Json::array_t*>();
  for (std::size_t i = begin; i < end; ++i) {
    for (int stage = 3; stage >= 0; --stage) {
      const std::size_t ahead = i + kPrefetchStride * static_cast<std::size_t>(stage + 1);
      if (ahead < end) prefetch_stage(items[ahead], stage);
    }
    f(items[i], i);
  }
}

// A piece of the canonical text: fixed text, or the elements [begin, end) of a large array.
struct Piece {
  text::Buffer text;
  const Json* array = nullptr;
  std::size_t begin = 0, end = 0;
};

// Arrays this long, directly under the top-level value, are cut into ranges for the threads.
constexpr std::size_t kParallelElements = 512;

text::Buffer& fixed_text(std::vector<Piece>& plan) {
  if (plan.empty() || plan.back().array != nullptr) plan.emplace_back();
  return plan.back().text;
}

void plan_large_array(const Json& v, std::vector<Piece>& plan, std::size_t chunk) {
  fixed_text(plan).put('[');
  for (std::size_t start = 0; start < v.size(); start += chunk) {
    if (start > 0) fixed_text(plan).put(',');
    plan.push_back(Piece{{}, &v, start, std::min(v.size(), start + chunk)});
  }
  fixed_text(plan).put(']');
}

// The top level in order, with its large arrays left as ranges.
void plan_value(const Json& v, std::vector<Piece>& plan, std::size_t chunk) {
  if (v.is_array() && v.size() >= kParallelElements) return plan_large_array(v, plan, chunk);
  text::Writer w = canonical_writer();
  auto flush = [&] { fixed_text(plan).put(w.out.view()), w.out = {}; };
  if (!v.is_object() || v.empty()) {
    w.write(v, 0);
    return flush();
  }
  w.out.put('{');
  bool first = true;
  text::for_each_in_key_order(*v.get_ptr<const Json::object_t*>(), w.order_at.emplace_back(),
                              [&](const text::Member& m) {
                                if (!first) w.out.put(',');
                                first = false;
                                text::put_string(w.out, m.first, true);
                                w.out.put(':');
                                if (m.second.is_array() && m.second.size() >= kParallelElements) {
                                  flush();
                                  plan_large_array(m.second, plan, chunk);
                                } else {
                                  w.write(m.second, 1);
                                }
                              });
  w.out.put('}');
  flush();
}

// The length of a range's text, without writing it.
std::size_t range_length(const Piece& piece) {
  std::size_t n = piece.end - piece.begin - 1;
  for_each_prefetched(*piece.array, piece.begin, piece.end,
                      [&](const Json& e, std::size_t) { n += canonical_length(e); });
  return n;
}

// The text of a range, in a buffer given room for `room` bytes (a buffer that grows copies what
// it holds).
void write_range(Piece& piece, std::size_t room) {
  text::Writer w = canonical_writer();
  w.out.reserve(room + text::kWriteAhead);
  for_each_prefetched(*piece.array, piece.begin, piece.end, [&](const Json& e, std::size_t i) {
    if (i > piece.begin) w.out.put(',');
    w.write(e, 2);
  });
  piece.text = std::move(w.out);
}

// Room for ranges whose length is not known: ranges of one array are alike, so each is given
// the room of the last one written of the same array, by its element count, and a little more.
struct RoomGuess {
  const Json* array = nullptr;
  double bytes_per_element = 0;

  std::size_t operator()(const Piece& piece) const {
    if (piece.array != array) return 0;
    return static_cast<std::size_t>(bytes_per_element * static_cast<double>(piece.end - piece.begin) * 1.125);
  }
  void learn(const Piece& piece) {
    array = piece.array;
    bytes_per_element = static_cast<double>(piece.text.size()) / static_cast<double>(piece.end - piece.begin);
  }
};

}  // namespace

std::string canonical(const Json& value) {
  text::Writer w = canonical_writer();
  w.out.reserve(canonical_length(value) + text::kWriteAhead);
  w.write(value, 0);
  return w.out.take();
}

void canonical_stream(const Json& value, const std::function<void(std::size_t)>& on_length,
                      const std::function<void(std::string_view)>& sink) {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 12u);
  std::size_t largest = value.is_array() ? value.size() : 0;
  if (value.is_object())
    for (const auto& item : value) largest = std::max(largest, item.is_array() ? item.size() : std::size_t{0});
  if (threads < 2 || largest < kParallelElements) {
    const std::string text = canonical(value);
    on_length(text.size());
    sink(text);
    return;
  }
  std::vector<Piece> plan;
  plan_value(value, plan, std::max<std::size_t>(32, largest / (threads * 8)));
  std::vector<std::size_t> ranges;
  for (std::size_t i = 0; i < plan.size(); ++i)
    if (plan[i].array != nullptr) ranges.push_back(i);

  // The header of a typed hash needs the whole length before the first byte. A third of the
  // threads write ranges from the front, their length then known, while the others measure
  // ranges from the back (a measure costs less than writing), until the two meet. This thread
  // then hands on the written ranges while the others write the measured ones, in order.
  // Measuring every range first would walk the whole tree twice, and writing every range first
  // would leave the hash waiting for the slowest part: the tree is twice the text, and the cores
  // share one memory. A thread the system has not run for a while holds up no one: this thread
  // measures a range whose length is still missing itself, and the others go on writing.
  constexpr std::size_t kUnknown = ~std::size_t{0};
  const std::size_t n = ranges.size();
  std::unique_ptr<std::atomic<std::size_t>[]> lengths(new std::atomic<std::size_t>[n]);
  std::unique_ptr<std::atomic<bool>[]> written(new std::atomic<bool>[n]);
  for (std::size_t k = 0; k < n; ++k) lengths[k] = kUnknown, written[k] = false;
  std::atomic<std::size_t> known{0};
  auto know_length = [&](std::size_t k, std::size_t length) {
    std::size_t unknown = kUnknown;
    if (lengths[k].compare_exchange_strong(unknown, length)) ++known;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::size_t front = 0, back = n;  // [0, front) taken to be written, [back, n) to be measured
  bool met = false;                 // the two ends have met: the second pass has its start
  std::atomic<std::size_t> next_to_write{n};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  auto fail = [&] {
    std::lock_guard<std::mutex> guard(lock);
    if (!failure) failure = std::current_exception();
    failed = true;
    changed.notify_all();
  };
  // The next range to write or to measure; n once the two ends have met, the ranges from the
  // meeting point on then going to the second pass.
  auto take = [&](bool from_front) {
    std::lock_guard<std::mutex> guard(lock);
    if (front >= back || failed) {
      // Set once: the second pass's own counter moves on from it, and a thread that comes late
      // must not hand out its ranges again.
      if (!met) next_to_write = front, met = true;
      return n;
    }
    return from_front ? front++ : --back;
  };
  auto first_pass = [&](bool writer) {
    RoomGuess guess;
    for (std::size_t k; (k = take(writer)) < n;) {
      Piece& piece = plan[ranges[k]];
      if (writer) {
        write_range(piece, guess(piece));
        guess.learn(piece);
        know_length(k, piece.text.size());
        std::lock_guard<std::mutex> guard(lock);
        written[k] = true;
        changed.notify_all();
      } else {
        know_length(k, range_length(piece));
      }
    }
  };
  auto worker = [&](unsigned t) {
    try {
      first_pass(t < threads / 3);
      for (std::size_t k; !failed && (k = next_to_write.fetch_add(1)) < n;) {
        const std::size_t length = lengths[k].load();
        write_range(plan[ranges[k]], length == kUnknown ? 0 : length);
        std::lock_guard<std::mutex> guard(lock);
        written[k] = true;
        changed.notify_all();
      }
    } catch (...) {
      fail();
    }
  };
  std::vector<std::thread> pool;
  struct Joiner {
    std::vector<std::thread>& pool;
    ~Joiner() {
      for (auto& t : pool) t.join();
    }
  } joiner{pool};
  try {
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker, t);
    first_pass(true);
    // The ranges still under way take tens of microseconds where their threads are running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (known < n && !failed && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    for (std::size_t k = 0; k < n && !failed; ++k)
      if (lengths[k].load() == kUnknown) know_length(k, range_length(plan[ranges[k]]));
    if (failed) {
      std::lock_guard<std::mutex> guard(lock);
      std::rethrow_exception(failure);
    }
    std::size_t total = 0;
    for (std::size_t i = 0, k = 0; i < plan.size(); ++i)
      total += plan[i].array == nullptr ? plan[i].text.size() : lengths[k++].load();
    on_length(total);
    std::size_t given = 0;
    for (std::size_t i = 0, k = 0; i < plan.size(); ++i) {
      if (plan[i].array != nullptr) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return written[k].load() || failed.load(); });
        if (failed) std::rethrow_exception(failure);
        ++k;
      }
      given += plan[i].text.size();
      sink(plan[i].text.view());
      plan[i].text.release();
    }
    // The announced length is part of what a caller hashes: a mismatch would be a wrong hash.
    if (given != total) throw std::logic_error("canonical text length differs from its measure");
  } catch (...) {
    // The writers stop at their next range; the pool is joined on the way out.
    failed = true;
    throw;
  }
}

}  // namespace velmora::platform::json
