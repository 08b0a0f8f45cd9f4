// The canonical form of hashed data, whole or streamed. A big document's large arrays are cut
// into ranges that several threads write at once; the caller is then given the whole length (a
// typed hash's header holds it before the first byte) and the pieces in order.
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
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
  text::for_each_in_key_order(*v.get_ptr<const Json::object_t*>(), w.order_at.emplace_back(), [&](const text::Member& m) {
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

// The text of a range, in a buffer given room for `estimate` bytes (a buffer that grows copies
// what it holds).
void write_range(Piece& piece, std::size_t estimate) {
  text::Writer w = canonical_writer();
  w.out.reserve(estimate + text::kWriteAhead);
  for_each_prefetched(*piece.array, piece.begin, piece.end, [&](const Json& e, std::size_t i) {
    if (i > piece.begin) w.out.put(',');
    w.write(e, 2);
  });
  piece.text = std::move(w.out);
}

}  // namespace

std::string canonical(const Json& value) {
  text::Writer w = canonical_writer();
  w.out.reserve(canonical_length(value) + text::kWriteAhead);
  w.write(value, 0);
  return w.out.take();
}

void canonical_stream(const Json& value, const std::function<void(std::size_t)>& on_length,
                      const std::function<void(std::string_view)>& sink) {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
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

  // The threads share out the ranges and write them whole; the length is then their sum, and
  // this thread hashes a text that is all there. (Measuring first and hashing while the rest is
  // written walks the tree twice, and the second walk slows the hash it runs beside: the tree is
  // several times the text and memory is shared by all cores.)
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex lock;
  auto work = [&] {
    try {
      // Ranges of one array are alike: each is given the room of the last one this thread wrote
      // of the same array, by its element count, and a little more.
      const Json* last_array = nullptr;
      double bytes_per_element = 0;
      for (std::size_t k; !failed && (k = next.fetch_add(1)) < ranges.size();) {
        Piece& piece = plan[ranges[k]];
        const std::size_t count = piece.end - piece.begin;
        const std::size_t estimate =
            piece.array == last_array ? static_cast<std::size_t>(bytes_per_element * static_cast<double>(count) * 1.125) : 0;
        write_range(piece, estimate);
        last_array = piece.array;
        bytes_per_element = static_cast<double>(piece.text.size()) / static_cast<double>(count);
      }
    } catch (...) {
      std::lock_guard<std::mutex> guard(lock);
      if (!failure) failure = std::current_exception();
      failed = true;
    }
  };
  {
    std::vector<std::thread> pool;
    struct Joiner {
      std::vector<std::thread>& pool;
      ~Joiner() {
        for (auto& t : pool) t.join();
      }
    } joiner{pool};
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  if (failed) std::rethrow_exception(failure);
  std::size_t total = 0;
  for (const Piece& piece : plan) total += piece.text.size();
  on_length(total);
  for (const Piece& piece : plan) sink(piece.text.view());
}

}  // namespace velmora::platform::json
