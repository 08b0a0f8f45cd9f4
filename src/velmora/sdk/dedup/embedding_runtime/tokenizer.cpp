// BERT's basic tokenizer and WordPiece.
#include <algorithm>
#include <filesystem>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/text.h"
#include "velmora/sdk/dedup/embedding_runtime.h"
#include "velmora/sdk/dedup/embedding_runtime/model_files.h"

namespace velmora::sdk::dedup {

namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;
using detail::read_text_file;

// Unicode: the few character properties BERT's basic tokenizer looks at.

#include "velmora/sdk/dedup/embedding_runtime/tokenizer_unicode.inc"

char char_class(char32_t cp) {
  const auto* end = std::end(kCharClasses);
  const auto* it = std::lower_bound(std::begin(kCharClasses), end, cp,
                                    [](const CharClassRange& r, char32_t c) { return r.last < c; });
  return (it != end && it->first <= cp) ? it->cls : 0;
}

char32_t to_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (cp == 0x130) return U'i';  // capital I with dot: its combining dot goes with the accents
  const auto* end = std::end(kLowerRanges);
  const auto* it =
      std::lower_bound(std::begin(kLowerRanges), end, cp, [](const LowerRange& r, char32_t c) { return r.last < c; });
  if (it == end || it->first > cp) return cp;
  if (it->step == 0) return cp == it->first ? static_cast<char32_t>(cp + it->delta) : cp;
  if ((cp - it->first) % static_cast<char32_t>(it->step) != 0) return cp;
  return static_cast<char32_t>(static_cast<int>(cp) + it->delta);
}

// Appends what is left of cp after canonical decomposition without its non-spacing marks.
void append_without_accents(char32_t cp, std::u32string& out) {
  if (cp < 0xC0) {
    out.push_back(cp);
    return;
  }
  if (char_class(cp) == 'M') return;
  if (cp >= 0xAC00 && cp <= 0xD7A3) {  // Hangul syllable: leading, vowel and trailing jamo
    const char32_t s = cp - 0xAC00;
    out.push_back(0x1100 + s / 588);
    out.push_back(0x1161 + (s % 588) / 28);
    if (s % 28 != 0) out.push_back(0x11A7 + s % 28);
    return;
  }
  const auto* end = std::end(kAccentFolds);
  const auto* it =
      std::lower_bound(std::begin(kAccentFolds), end, cp, [](const AccentFold& f, char32_t c) { return f.from < c; });
  if (it == end || it->from != cp) {
    out.push_back(cp);
    return;
  }
  for (char32_t c : it->to)
    if (c != 0) out.push_back(c);
}

bool is_cjk(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
         (cp >= 0x2A700 && cp <= 0x2B73F) || (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B820 && cp <= 0x2CEAF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

// Decodes UTF-8; every byte of a malformed sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0, min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
      min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
      min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
      min = 0x10000;
    }
    bool ok = len != 0 && i + static_cast<std::size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// WordPiece tokenizer

WordPieceTokenizer::WordPieceTokenizer(std::vector<std::string> vocab, Options options)
    : vocab_(std::move(vocab)), options_(std::move(options)) {
  ids_.reserve(vocab_.size());
  for (std::size_t i = 0; i < vocab_.size(); ++i) ids_[vocab_[i]] = static_cast<std::int32_t>(i);
  auto special = [&](const std::string& t) {
    auto it = ids_.find(t);
    if (it == ids_.end()) throw EmbeddingModelError("the vocabulary has no token " + t);
    return it->second;
  };
  unk_ = special(options_.unk_token);
  cls_ = special(options_.cls_token);
  sep_ = special(options_.sep_token);
}

std::vector<std::string> WordPieceTokenizer::read_vocab(const std::string& path) {
  const std::string text = read_text_file(path);
  std::vector<std::string> vocab;
  if (stdfs::path(path).extension() == ".json") {
    json j = platform::json::try_parse<json>(text).value_or(json());
    const json* v = nullptr;
    if (j.is_object() && j.contains("model") && j["model"].is_object() && j["model"].contains("vocab"))
      v = &j["model"]["vocab"];
    if (v == nullptr || !v->is_object()) throw EmbeddingModelError(path + " holds no WordPiece vocabulary");
    vocab.resize(v->size());
    std::vector<bool> seen(v->size(), false);
    for (const auto& [token, id] : v->items()) {
      if (!id.is_number_integer() || id.get<std::int64_t>() < 0 || id.get<std::uint64_t>() >= vocab.size() ||
          seen[id.get<std::size_t>()])
        throw EmbeddingModelError(path + ": token ids of the vocabulary are not 0.." +
                                  std::to_string(vocab.size() - 1));
      seen[id.get<std::size_t>()] = true;
      vocab[id.get<std::size_t>()] = token;
    }
    return vocab;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    vocab.push_back(std::move(line));
    start = nl + 1;
  }
  if (vocab.empty()) throw EmbeddingModelError(path + " is empty");
  return vocab;
}

std::vector<std::string> WordPieceTokenizer::basic_tokenize(std::string_view text) const {
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  std::u32string folded;
  for (char32_t cp : decode_utf8(text)) {
    const char cls = char_class(cp);
    if (cp == 0 || cp == 0xFFFD || cls == 'C') continue;
    if (cls == 'W') {
      flush();
      continue;
    }
    if (is_cjk(cp)) {
      flush();
      std::string one;
      platform::text::append_utf8(one, cp);
      words.push_back(std::move(one));
      continue;
    }
    folded.clear();
    const char32_t c = options_.lowercase ? to_lower(cp) : cp;
    if (options_.strip_accents)
      append_without_accents(c, folded);
    else
      folded.push_back(c);
    for (char32_t f : folded) {
      if (char_class(f) == 'P') {
        flush();
        std::string one;
        platform::text::append_utf8(one, f);
        words.push_back(std::move(one));
      } else {
        platform::text::append_utf8(current, f);
      }
    }
  }
  flush();
  return words;
}

void WordPieceTokenizer::wordpiece(const std::string& word, std::vector<std::int32_t>& out) const {
  if (utf8_length(word) > options_.max_chars_per_word) {
    out.push_back(unk_);
    return;
  }
  // Offsets of code point starts, so pieces never split a character.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < word.size(); ++i)
    if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) cuts.push_back(i);
  cuts.push_back(word.size());

  const std::size_t before = out.size();
  std::string candidate;
  std::size_t start = 0;  // index into cuts
  while (start + 1 < cuts.size()) {
    std::size_t end = cuts.size() - 1;
    std::int32_t found = -1;
    while (end > start) {
      candidate.assign(start > 0 ? "##" : "");
      candidate.append(word, cuts[start], cuts[end] - cuts[start]);
      auto it = ids_.find(candidate);
      if (it != ids_.end()) {
        found = it->second;
        break;
      }
      --end;
    }
    if (found < 0) {
      out.resize(before);
      out.push_back(unk_);
      return;
    }
    out.push_back(found);
    start = end;
  }
}

std::vector<std::int32_t> WordPieceTokenizer::encode(std::string_view text, std::size_t max_length) const {
  const std::size_t limit = std::max<std::size_t>(max_length, 2) - 1;  // room for [SEP]
  std::vector<std::int32_t> ids{cls_};
  for (const std::string& word : basic_tokenize(text)) {
    wordpiece(word, ids);
    if (ids.size() >= limit) break;
  }
  if (ids.size() > limit) ids.resize(limit);
  ids.push_back(sep_);
  return ids;
}

}  // namespace velmora::sdk::dedup
