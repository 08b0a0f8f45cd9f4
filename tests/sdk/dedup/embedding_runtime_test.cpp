/*
 * Checks the text encoder from the bottom up: word-piece tokenization, reading of safetensors
 * weights, and the whole path from text to unit-length vector. Small models with random weights
 * are written to temporary folders and loaded through load_embedding_runtime. The vectors are
 * compared with a plain double-precision encoder that works from the same tensors and token ids,
 * for each available kernel and with different thread counts. Damaged model files must give a
 * reason instead of a runtime. The last test reaches the same loader through its module entry.
 */
#include "velmora/sdk/dedup/embedding_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/module_loader.h"
#include "sdk/dedup/bert_model_writer.h"
#include "support/temp_home.h"

namespace velmora::sdk::dedup {
namespace {

namespace fs = std::filesystem;
using test::BertShape;
using test::Tensors;

// A token's position is its id, so the order matters. Entries that begin with "##" continue a
// word. The 40 entries fit the vocab_size of 40 in the configurations written by the failure cases
// further down.
const std::vector<std::string> kVocab = {"[PAD]", "[UNK]",  "[CLS]", "[SEP]", "[MASK]", "the",  "quick", "brown",
                                         "fox",   "jump",   "##s",   "##ed",  "over",   "lazy", "dog",   "un",
                                         "##aff", "##able", ",",     ".",     "!",      "'",    "cafe",  "naive",
                                         "hello", "world",  "中",    "文",    "a",      "##b",  "##c",   "x",
                                         "##y",   "is",     "fast",  "slow",  "cat",    "sat",  "on",    "mat"};

// Lower-casing and accent stripping are switched together, so tokenizer(false) keeps both case and
// accents.
WordPieceTokenizer tokenizer(bool lowercase = true) {
  WordPieceTokenizer::Options o;
  o.lowercase = lowercase;
  o.strip_accents = lowercase;
  return WordPieceTokenizer(kVocab, o);
}

// Creates the parent folder when needed and writes in binary, so that carriage returns and zero
// bytes arrive unchanged.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// ----------------------------------------------------------------------------------------------
// Tokenizer

TEST(WordPieceTokenizer, BasicTokenizationFollowsBert) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"Hello, World!", {"hello", ",", "world", "!"}},
      {"  multiple   spaces\tand\nnewlines ", {"multiple", "spaces", "and", "newlines"}},
      {"Caf\u00e9 na\u00efve", {"cafe", "naive"}},
      {"\u00c0\u00c9\u00ce\u00d5\u00dc", {"aeiou"}},
      {"e\u0301", {"e"}},               // decomposed accent
      {"\u0130stanbul", {"istanbul"}},  // capital I with dot
      {"\u015e\u0130\u015eL\u0130", {"sisli"}},
      {"\u0391\u0398\u0397\u039d\u0391", {"\u03b1\u03b8\u03b7\u03bd\u03b1"}},  // Greek capitals
      {"Stra\u00dfe", {"stra\u00dfe"}},
      {"\u01c4emal", {"\u01c6emal"}},                    // title-case digraphs
      {"\u4e2d\u6587abc", {"\u4e2d", "\u6587", "abc"}},  // CJK split per character
      {"don't", {"don", "'", "t"}},
      {"3.14", {"3", ".", "14"}},
      {"$100", {"$", "100"}},
      {"\u00abquoted\u00bb \u2014 ok\u2026", {"\u00ab", "quoted", "\u00bb", "\u2014", "ok", "\u2026"}},
      {std::string("a\0b", 3) + "\u200bc\x07" + "d", {"abcd"}},  // controls removed, no split
      {"a\u00a0b", {"a", "b"}},                                  // no-break space
      {"a\xff"
       "b\xc3",
       {"ab"}},                                                    // malformed UTF-8 dropped
      {"\ufb01ne", {"\ufb01ne"}},                                  // compatibility forms kept
      {"\ud55c\uad6d", {"\u1112\u1161\u11ab\u1100\u116e\u11a8"}},  // Hangul into jamo
      {"", {}},
  };
  const WordPieceTokenizer tok = tokenizer();
  for (const Case& c : cases) EXPECT_EQ(tok.basic_tokenize(c.text), c.words) << c.text;
  // Without lower-casing the word keeps its capital and its accent, but punctuation is still split
  // off.
  EXPECT_EQ(tokenizer(false).basic_tokenize("Caf\u00e9, World"), (std::vector<std::string>{"Caf\u00e9", ",", "World"}));
}

TEST(WordPieceTokenizer, WordPiecesSpecialTokensAndTruncation) {
  // max_length counts [CLS] and [SEP] too, so a limit of 4 leaves room for two pieces.
  struct Case {
    std::string text;
    std::size_t max_length;
    std::vector<std::string> tokens;
  };
  // The vocabulary has "a" but no "##a", so the whole word of 101 letters becomes a single [UNK].
  const std::string long_word(101, 'a');
  // Each word is cut greedily into the longest known pieces: "unaffable" gives un, ##aff, ##able.
  // "unaffx" gets as far as ##aff, but there is no "##x", so the pieces already found are dropped
  // and one [UNK] stands for the word. The two special tokens remain even at a limit of 0.
  const std::vector<Case> cases = {
      {"The quick fox jumps", 16, {"[CLS]", "the", "quick", "fox", "jump", "##s", "[SEP]"}},
      {"unaffable!", 16, {"[CLS]", "un", "##aff", "##able", "!", "[SEP]"}},
      {"abc xy", 16, {"[CLS]", "a", "##b", "##c", "x", "##y", "[SEP]"}},
      {"unaffx dog", 16, {"[CLS]", "[UNK]", "dog", "[SEP]"}},  // a word that fails is one [UNK]
      {"zebra", 16, {"[CLS]", "[UNK]", "[SEP]"}},
      {long_word, 16, {"[CLS]", "[UNK]", "[SEP]"}},
      {"Caf\u00e9 \u4e2d\u6587", 16, {"[CLS]", "cafe", "\u4e2d", "\u6587", "[SEP]"}},
      {"the quick brown fox", 4, {"[CLS]", "the", "quick", "[SEP]"}},
      {"jumps over", 3, {"[CLS]", "jump", "[SEP]"}},  // truncation may cut inside a word
      {"the fox", 0, {"[CLS]", "[SEP]"}},
      {"", 16, {"[CLS]", "[SEP]"}},
  };
  const WordPieceTokenizer tok = tokenizer();
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Ids are turned back into tokens so that a mismatch prints readable text.
    for (std::int32_t id : tok.encode(c.text, c.max_length)) got.push_back(tok.token(id));
    EXPECT_EQ(got, c.tokens) << c.text << " / " << c.max_length;
  }
}

TEST(WordPieceTokenizer, VocabularyFromTextOrTokenizerJson) {
  fs::path dir = fs::temp_directory_path() / ("embed-vocab-" + std::to_string(::getpid()));
  // The first line ends in CR LF and the others in LF. The carriage return must not become part of
  // "[UNK]", and the final newline must not add an empty token.
  write_file(dir / "vocab.txt", "[UNK]\r\n[CLS]\n[SEP]\nhello\n");
  EXPECT_EQ(WordPieceTokenizer::read_vocab((dir / "vocab.txt").string()),
            (std::vector<std::string>{"[UNK]", "[CLS]", "[SEP]", "hello"}));
  // The entries are out of order on purpose: the list has to follow the ids, not the order in the
  // file.
  write_file(dir / "tokenizer.json",
             R"({"model": {"type": "WordPiece", "vocab": {"[SEP]": 2, "[UNK]": 0, "hi": 3, "[CLS]": 1}}})");
  EXPECT_EQ(WordPieceTokenizer::read_vocab((dir / "tokenizer.json").string()),
            (std::vector<std::string>{"[UNK]", "[CLS]", "[SEP]", "hi"}));
  // Ids 0 and 5 leave a gap, so position and id could not agree, and the file is refused.
  write_file(dir / "tokenizer.json", R"({"model": {"vocab": {"[UNK]": 0, "hi": 5}}})");
  EXPECT_THROW(WordPieceTokenizer::read_vocab((dir / "tokenizer.json").string()), EmbeddingModelError);
  EXPECT_THROW(WordPieceTokenizer({"hello", "[CLS]", "[SEP]"}, {}), EmbeddingModelError);  // no [UNK]
  fs::remove_all(dir);
}

// ----------------------------------------------------------------------------------------------
// safetensors

std::string safetensors_bytes(const std::string& header, const std::string& data) {
  // The file starts with the header's length as eight bytes, lowest byte first. A header of 300
  // bytes (0x012C) gives 2C 01 and six zero bytes.
  std::string out(8, '\0');
  const std::uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + header + data;
}

TEST(SafetensorsFile, ReadsF32TensorsAndRejectsWrongTypeOrShape) {
  fs::path file = fs::temp_directory_path() / ("embed-st-" + std::to_string(::getpid()) + ".safetensors");
  const float values[] = {1.5f, -2.0f, 3.25f, 0.0f, 7.0f, 8.0f};
  std::string data(reinterpret_cast<const char*>(values), sizeof values);
  // Four more bytes hold the two F16 values of "h", which fill the range from 24 to 28 behind the
  // 24 bytes of "w".
  data += std::string(4, '\0');
  write_file(file, safetensors_bytes(
                       R"({"__metadata__":{"format":"pt"},"w":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},)"
                       R"("h":{"dtype":"F16","shape":[2],"data_offsets":[24,28]}})",
                       data));
  const SafetensorsFile st = SafetensorsFile::open(file.string());
  // Names come back sorted, "h" before "w" although the header lists them the other way, and the
  // __metadata__ entry is not counted as a tensor.
  EXPECT_EQ(st.names(), (std::vector<std::string>{"h", "w"}));
  EXPECT_EQ(st.read_f32("w", {2, 3}), std::vector<float>(values, values + 6));
  // Runs a call and returns the text of its error. If nothing is thrown it returns "no error",
  // which then fails the search below with a clear value.
  auto message = [&](auto fn) {
    try {
      fn();
    } catch (const EmbeddingModelError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // The shape [3, 2] has the same six elements, yet it is refused: dimensions are compared, not
  // only the number of values.
  EXPECT_NE(message([&] { st.read_f32("w", {3, 2}); }).find("has shape [2, 3], expected [3, 2]"), std::string::npos);
  // A tensor of another known type does not stop the file from opening. Only reading it as F32
  // fails.
  EXPECT_NE(message([&] { st.read_f32("h", {2}); }).find("dtype F16, expected F32"), std::string::npos);
  EXPECT_NE(message([&] { st.read_f32("x", {1}); }).find("tensor x is missing"), std::string::npos);
  fs::remove(file);
}

TEST(SafetensorsFile, RejectsMalformedFilesWithAClearError) {
  // Sixteen bytes, room for four F32 values. The offsets in the cases below are to be read against
  // this size.
  const std::string f32x4(16, '\0');
  auto tensor = [](const std::string& body) { return R"({"t":)" + body + "}"; };
  struct Case {
    std::string name, bytes, error;
  };
  // Eight 0xFF bytes declare a header of 2^64 - 1 bytes. Adding the eight bytes of the length
  // field would wrap around, so the bound has to hold without that sum.
  std::string huge_len(8, '\xff');
  // Most cases break a single rule. In "size mismatch" the shape 2 x 2 needs 16 bytes and the
  // range holds 12. In "huge shape" 2^32 times 2^32 wraps to 0 in 64 bits, so the product must be
  // checked while it is formed. In "overlap" tensor a ends at 12 while b begins at 8.
  const std::vector<Case> cases = {
      {"short", "abc", "too short"},
      {"header past end", huge_len + "{}", "does not fit"},
      {"header not json", safetensors_bytes("{not json", f32x4), "not a JSON object"},
      {"header an array", safetensors_bytes("[1,2]", f32x4), "not a JSON object"},
      {"no dtype", safetensors_bytes(tensor(R"({"shape":[4],"data_offsets":[0,16]})"), f32x4), "lacks dtype"},
      {"unknown dtype", safetensors_bytes(tensor(R"({"dtype":"Q4","shape":[4],"data_offsets":[0,16]})"), f32x4),
       "unknown dtype Q4"},
      {"negative dim", safetensors_bytes(tensor(R"({"dtype":"F32","shape":[-4],"data_offsets":[0,16]})"), f32x4),
       "malformed shape"},
      {"past data end", safetensors_bytes(tensor(R"({"dtype":"F32","shape":[4],"data_offsets":[8,24]})"), f32x4),
       "outside the file"},
      {"reversed range", safetensors_bytes(tensor(R"({"dtype":"F32","shape":[0],"data_offsets":[8,4]})"), f32x4),
       "outside the file"},
      {"size mismatch", safetensors_bytes(tensor(R"({"dtype":"F32","shape":[2,2],"data_offsets":[0,12]})"), f32x4),
       "needs 16 bytes, not 12"},
      {"huge shape",
       safetensors_bytes(tensor(R"({"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,16]})"), f32x4),
       "larger than the file"},
      {"overlap",
       safetensors_bytes(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,12]},)"
                         R"("b":{"dtype":"F32","shape":[2],"data_offsets":[8,16]}})",
                         f32x4),
       "overlap"},
  };
  fs::path file = fs::temp_directory_path() / ("embed-bad-" + std::to_string(::getpid()) + ".safetensors");
  for (const Case& c : cases) {
    write_file(file, c.bytes);
    try {
      SafetensorsFile::open(file.string());
      // Reached only when open accepted the file. ADD_FAILURE records that and lets the other
      // cases run.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const EmbeddingModelError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
      // The message must also name the file, so that a user knows which one to replace.
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << c.name;
    }
  }
  fs::remove(file);
  EXPECT_THROW(SafetensorsFile::open(file.string()), EmbeddingModelError);  // absent
}

// ----------------------------------------------------------------------------------------------
// Encoder

// The encoder written out plainly in double precision: embeddings, then per layer multi-head
// self-attention and the feed-forward block, each followed by residual and layer norm; then the
// mean over the tokens, scaled to unit length.
using Matrix = std::vector<std::vector<double>>;

// Linear layer: y = x * W^T + b for each row of x. The weights are stored row by row with shape
// [out, in], so the factor from input i to output o lies at o * in + i.
Matrix dense(const Matrix& x, const Tensors& t, const std::string& name) {
  const auto& w = t.at(name + ".weight");
  const auto& b = t.at(name + ".bias").values;
  const std::size_t out = w.shape[0], in = w.shape[1];
  Matrix y(x.size(), std::vector<double>(out));
  for (std::size_t r = 0; r < x.size(); ++r)
    for (std::size_t o = 0; o < out; ++o) {
      double s = b[o];
      for (std::size_t i = 0; i < in; ++i) s += x[r][i] * w.values[o * in + i];
      y[r][o] = s;
    }
  return y;
}

// Normalizes each row in place to mean 0 and variance 1, then applies the learned scale and shift.
// The variance divides by the row's full length, and the small constant under the root keeps a
// constant row from dividing by zero.
void layer_norm(Matrix& x, const Tensors& t, const std::string& name) {
  const auto& g = t.at(name + ".weight").values;
  const auto& b = t.at(name + ".bias").values;
  for (auto& row : x) {
    double mean = 0, var = 0;
    for (double v : row) mean += v;
    mean /= static_cast<double>(row.size());
    for (double v : row) var += (v - mean) * (v - mean);
    var /= static_cast<double>(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = (row[i] - mean) / std::sqrt(var + 1e-12) * g[i] + b[i];
  }
}

std::vector<double> reference_embedding(const Tensors& t, const BertShape& s, const std::vector<std::int32_t>& ids) {
  // dh is the width of one head, for example 20 / 4 = 5 in the tiny model. Head number h covers
  // the columns from h * dh up to (h + 1) * dh.
  const std::size_t n = ids.size(), h = s.hidden, dh = h / s.heads;
  Matrix x(n, std::vector<double>(h));
  // Sums the token, position and token-type embeddings. Only the first row of the type table is
  // used, because the input is one single text.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t d = 0; d < h; ++d)
      x[i][d] = t.at("embeddings.word_embeddings.weight").values[static_cast<std::size_t>(ids[i]) * h + d] +
                t.at("embeddings.position_embeddings.weight").values[i * h + d] +
                t.at("embeddings.token_type_embeddings.weight").values[d];
  layer_norm(x, t, "embeddings.LayerNorm");
  for (std::size_t l = 0; l < s.layers; ++l) {
    const std::string b = "encoder.layer." + std::to_string(l) + ".";
    const Matrix q = dense(x, t, b + "attention.self.query"), k = dense(x, t, b + "attention.self.key"),
                 v = dense(x, t, b + "attention.self.value");
    // Scaled dot-product attention: the row p holds the softmax of the scores and weights the
    // value rows. No mask is needed, since the reference takes one text at a time and has no
    // padding.
    Matrix ctx(n, std::vector<double>(h, 0.0));
    for (std::size_t head = 0; head < s.heads; ++head)
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> p(n);
        double total = 0;
        for (std::size_t j = 0; j < n; ++j) {
          double dot = 0;
          for (std::size_t d = 0; d < dh; ++d) dot += q[i][head * dh + d] * k[j][head * dh + d];
          p[j] = std::exp(dot / std::sqrt(static_cast<double>(dh)));
          total += p[j];
        }
        for (std::size_t j = 0; j < n; ++j)
          for (std::size_t d = 0; d < dh; ++d) ctx[i][head * dh + d] += p[j] / total * v[j][head * dh + d];
      }
    // The residual is added before the normalization, and the feed-forward block below follows the
    // same order. Swapping the two steps would be a different network.
    Matrix a = dense(ctx, t, b + "attention.output.dense");
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t d = 0; d < h; ++d) a[i][d] += x[i][d];
    layer_norm(a, t, b + "attention.output.LayerNorm");
    Matrix f = dense(a, t, b + "intermediate.dense");
    // Exact GELU through erf, not the tanh approximation: z = 1 gives 0.5 * (1 + 0.6827), about
    // 0.841.
    for (auto& row : f)
      for (double& z : row) z = 0.5 * z * (1.0 + std::erf(z / std::sqrt(2.0)));
    Matrix o = dense(f, t, b + "output.dense");
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t d = 0; d < h; ++d) o[i][d] += a[i][d];
    layer_norm(o, t, b + "output.LayerNorm");
    // The output of this layer is the input of the next.
    x = o;
  }
  // The mean runs over all tokens, [CLS] and [SEP] included. An empty text still has these two, so
  // n is not zero.
  std::vector<double> mean(h, 0.0);
  for (const auto& row : x)
    for (std::size_t d = 0; d < h; ++d) mean[d] += row[d] / static_cast<double>(n);
  double norm = 0;
  for (double m : mean) norm += m * m;
  for (double& m : mean) m /= std::sqrt(norm);
  return mean;
}

// hidden 20 over 4 heads: panels and row tiles of every kernel end part-filled; 40 tokens take
// attention over more than one panel of keys.
const BertShape kTiny{kVocab.size(), 20, 2, 4, 36, 48, 2};
// Lower than the 48 positions of the shape, so a text cut at 40 shows that the model's own maximum
// length is applied and not the size of the position table.
constexpr std::size_t kTinyMaxLength = 40;

// Writes a fresh tiny model for each test and keeps its tensors, so that a test can compute the
// expected vectors from them or write an altered copy back.
class TinyModel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("embed-tiny-" + std::to_string(::getpid()));
    tensors_ = test::random_bert_tensors(kTiny, 7, 0.5f);
    test::write_bert_model(dir_, kTiny, tensors_, kVocab, kTinyMaxLength);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // One thread by default, so that a test using more has to ask for it. With model_dir set the
  // model is read straight from the test's folder.
  EmbeddingRuntimeLoad load(const std::string& kernel = "auto", unsigned threads = 1) {
    EmbeddingRuntimeOptions o;
    o.model_dir = dir_.string();
    o.kernel = kernel;
    o.threads = threads;
    return load_embedding_runtime(o);
  }

  fs::path dir_;
  Tensors tensors_;
};

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Texts of different lengths, so a batch mixes short and long rows. The first makes 8 * 7 = 56
// pieces plus two special tokens and is cut to 40. The empty one consists of [CLS] and [SEP]
// alone.
const std::vector<std::string> kTexts = {
    repeated("the cat sat on the mat. ", 8),  // longer than the model's 40 tokens
    "The quick brown fox jumps over the lazy dog.",
    "Hello, world!",
    "",
    "unaffable cafe \u4e2d\u6587",
    "the cat sat on the mat",
};

TEST_F(TinyModel, EncoderMatchesTheReferenceWithEveryKernel) {
  const WordPieceTokenizer tok = tokenizer();
  std::vector<std::vector<double>> expected;
  // The reference gets its ids from the tokenizer tested above, so a difference in the vectors
  // points at the encoder, unless the runtime's own tokenizer settings differ.
  for (const std::string& text : kTexts)
    expected.push_back(reference_embedding(tensors_, kTiny, tok.encode(text, kTinyMaxLength)));
  // Makes sure that the first text really reaches the limit. If it were shortened, the truncated
  // case would no longer be covered.
  EXPECT_EQ(tok.encode(kTexts[0], kTinyMaxLength).size(), kTinyMaxLength);

  // The kernels offered depend on the machine, so the list is asked for instead of written down.
  for (const std::string& kernel : available_embedding_kernels()) {
    EmbeddingRuntimeLoad r = load(kernel);
    ASSERT_EQ(r.status, EmbeddingRuntimeStatus::loaded) << kernel << ": " << r.message;
    EXPECT_EQ(r.runtime->dimension(), kTiny.hidden);
    const auto got = r.runtime->encode(kTexts);
    ASSERT_EQ(got.size(), kTexts.size());
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
      ASSERT_EQ(got[i].size(), kTiny.hidden);
      // The runtime returns single-precision values and the reference works in double, so the
      // results are compared within a tolerance.
      for (std::size_t d = 0; d < kTiny.hidden; ++d)
        EXPECT_NEAR(got[i][d], expected[i][d], 2e-5) << kernel << " text " << i << " dim " << d;
    }
  }
}

TEST_F(TinyModel, BatchesAndThreadsGiveTheSameVectorsAsSingleTexts) {
  std::vector<std::string> many;  // enough tokens for several row blocks and tiles
  // Goes through the texts in turn and appends " fox" unless i is a multiple of 3: i = 0 keeps the
  // long text as it is, i = 1 extends the second one.
  for (int i = 0; i < 40; ++i)
    many.push_back(kTexts[static_cast<std::size_t>(i) % kTexts.size()] + (i % 3 ? " fox" : ""));
  EmbeddingRuntimeLoad one = load("auto", 1), four = load("auto", 4);
  ASSERT_EQ(one.status, EmbeddingRuntimeStatus::loaded) << one.message;
  ASSERT_EQ(four.status, EmbeddingRuntimeStatus::loaded) << four.message;
  // All 40 texts go in as one batch on four threads, while each is also encoded alone on one
  // thread below. What else is in the batch must not change a text's vector beyond rounding.
  const auto batched = four.runtime->encode(many);
  ASSERT_EQ(batched.size(), many.size());
  for (std::size_t i = 0; i < many.size(); ++i) {
    const auto single = one.runtime->encode({many[i]});
    ASSERT_EQ(single.size(), 1u);
    double norm = 0;
    for (std::size_t d = 0; d < kTiny.hidden; ++d) {
      EXPECT_NEAR(batched[i][d], single[0][d], 1e-5) << i;
      // Sums the squares in double. For a unit-length vector the result is 1.
      norm += double(batched[i][d]) * batched[i][d];
    }
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
  // An empty batch gives an empty result, not an error.
  EXPECT_TRUE(one.runtime->encode({}).empty());
}

// Shapes that cut the tiles in different places: hidden 136, feed-forward 200 and heads of 34
// dimensions leave the last panel of every product and the value panels part-filled; hidden
// 400, feed-forward 776 are wider than one slice of inputs in every product, so tiles add up
// several slices, the last of them short, fetch the rest of a panel ahead, and apply GELU only
// once the last slice is in.
TEST(WideModel, EncoderMatchesTheReferenceAcrossSlicesOfInputs) {
  // In both shapes the vocabulary, 48 positions and two token types match the tiny model; only the
  // widths and the number of layers differ. The hidden size must be divisible by the four heads:
  // 136 / 4 = 34 and 400 / 4 = 100.
  const struct {
    const char* name;
    BertShape shape;
  } cases[] = {
      {"part-filled panels", {kVocab.size(), 136, 1, 4, 200, 48, 2}},
      {"several slices", {kVocab.size(), 400, 1, 4, 776, 48, 2}},
  };
  for (const auto& c : cases) {
    const BertShape& shape = c.shape;
    // Both cases use the same folder, which is removed at the end of each round, so the second
    // model does not mix with files of the first.
    const fs::path dir = fs::temp_directory_path() / ("embed-wide-" + std::to_string(::getpid()));
    const Tensors tensors = test::random_bert_tensors(shape, 11, 0.1f);
    test::write_bert_model(dir, shape, tensors, kVocab, 40);
    const WordPieceTokenizer tok = tokenizer();
    const std::vector<std::string> texts = {kTexts[0], kTexts[1], "the lazy dog is slow"};
    // One thread and several cut the products into steps differently.
    for (const std::string& kernel : available_embedding_kernels())
      for (const unsigned threads : {1u, 3u}) {
        EmbeddingRuntimeOptions o;
        o.model_dir = dir.string();
        o.kernel = kernel;
        o.threads = threads;
        EmbeddingRuntimeLoad r = load_embedding_runtime(o);
        const std::string what = std::string(c.name) + ", " + kernel + ", " + std::to_string(threads) + " threads";
        ASSERT_EQ(r.status, EmbeddingRuntimeStatus::loaded) << what << ": " << r.message;
        const auto got = r.runtime->encode(texts);
        ASSERT_EQ(got.size(), texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
          // The limit of 40 repeats the maximum length given to write_bert_model above. With
          // different values the reference and the runtime would see different token counts for
          // the long text.
          const auto expected = reference_embedding(tensors, shape, tok.encode(texts[i], 40));
          for (std::size_t d = 0; d < shape.hidden; ++d)
            EXPECT_NEAR(got[i][d], expected[d], 2e-5) << what << " text " << i << " dim " << d;
        }
      }
    fs::remove_all(dir);
  }
}

TEST_F(TinyModel, TensorNamesMayCarryTheBertPrefix) {
  // Encoded before the weights file is overwritten, because the expected vectors must come from
  // the names without a prefix.
  const auto plain = load().runtime->encode(kTexts);
  Tensors prefixed;
  for (const auto& [name, t] : tensors_) prefixed["bert." + name] = t;
  test::write_safetensors(dir_ / "model.safetensors", prefixed);
  EmbeddingRuntimeLoad r = load();
  ASSERT_EQ(r.status, EmbeddingRuntimeStatus::loaded) << r.message;
  // Only the names differ, while weights, kernel and thread count are the same, so the vectors
  // have to be equal to the last bit.
  EXPECT_EQ(r.runtime->encode(kTexts), plain);
}

TEST_F(TinyModel, UnusableModelFilesFailWithTheReason) {
  // spoil damages one file of a freshly written model, and error is the part of the message that
  // must name the cause.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::string error;
  };
  // Returns a copy without one tensor. The fixture's own set stays complete.
  auto tensors_without = [&](const std::string& drop) {
    Tensors t = tensors_;
    t.erase(drop);
    return t;
  };
  const std::vector<Case> cases = {
      {"activation",
       [](const fs::path& d) {
         // The configuration is complete and agrees with the model except for hidden_act, so no
         // other check can fail first.
         std::string c =
             "{\"hidden_size\":20,\"num_hidden_layers\":2,\"num_attention_heads\":4,\"intermediate_size\":36,"
             "\"max_position_embeddings\":48,\"vocab_size\":40,\"hidden_act\":\"relu\"}";
         write_file(d / "config.json", c);
       },
       "hidden_act relu is not supported"},
      {"heads",
       [](const fs::path& d) {
         // A hidden size of 20 cannot be shared out among 3 heads.
         write_file(d / "config.json",
                    "{\"hidden_size\":20,\"num_hidden_layers\":2,\"num_attention_heads\":3,\"intermediate_size\":36,"
                    "\"max_position_embeddings\":48,\"vocab_size\":40}");
       },
       "not a multiple of num_attention_heads"},
      {"config not json", [](const fs::path& d) { write_file(d / "config.json", "{"); }, "is not a JSON object"},
      {"missing tensor",
       [&](const fs::path& d) {
         test::write_safetensors(d / "model.safetensors", tensors_without("encoder.layer.1.output.dense.bias"));
       },
       "tensor encoder.layer.1.output.dense.bias is missing"},
      {"wrong shape",
       [&](const fs::path& d) {
         Tensors t = tensors_;
         // Swaps the two dimensions. The number of values is still 960, so the file itself is well
         // formed and only the comparison with the configuration can catch it.
         t["embeddings.position_embeddings.weight"].shape = {20, 48};
         test::write_safetensors(d / "model.safetensors", t);
       },
       "expected [48, 20]"},
      {"truncated weights",
       [](const fs::path& d) {
         // Cuts 100 bytes off the end while the header stays whole, so the ranges it declares now
         // reach past the data.
         fs::resize_file(d / "model.safetensors", fs::file_size(d / "model.safetensors") - 100);
       },
       "outside the file"},
      {"vocabulary too large",
       [](const fs::path& d) {
         // Three special tokens and 50 others make 53, more than the 40 rows of the embedding
         // table. A token with an id of 40 or above would have no row.
         std::string v;
         for (int i = 0; i < 50; ++i) v += "t" + std::to_string(i) + "\n";
         write_file(d / "vocab.txt", "[UNK]\n[CLS]\n[SEP]\n" + v);
       },
       "the vocabulary has 53 tokens but the model only 40"},
      {"pooling",
       [](const fs::path& d) {
         write_file(d / "1_Pooling" / "config.json",
                    R"({"pooling_mode_cls_token": true, "pooling_mode_mean_tokens": false})");
       },
       "only mean pooling is supported"},
  };
  for (const Case& c : cases) {
    // The fixture's hooks are called by hand to write a whole model again before each case.
    // Without this the damage of one case would remain and could hide the error expected from the
    // next.
    TearDown();
    SetUp();
    c.spoil(dir_);
    EmbeddingRuntimeLoad r = load();
    // The files are there but cannot be used, so the status is failed. An absent model gives
    // missing, as the module test below shows.
    EXPECT_EQ(r.status, EmbeddingRuntimeStatus::failed) << c.name;
    EXPECT_EQ(r.runtime, nullptr) << c.name;
    EXPECT_NE(r.message.find(c.error), std::string::npos) << c.name << ": " << r.message;
  }
}

TEST_F(TinyModel, TheModuleEntryLoadsThroughTheModuleLoader) {
  // The entry is looked up by name and its signature is spelled out here, so it has to be kept in
  // step with the module's own declaration. It is noexcept and hands its result back through the
  // second pointer, so errors arrive as a status.
  auto* entry =
      platform::module_loader::module_symbol<void(const EmbeddingRuntimeOptions*, EmbeddingRuntimeLoad*) noexcept>(
          "sdk/dedup/embedding_runtime", EMBEDDING_RUNTIME_ENTRY);
  ASSERT_NE(entry, nullptr);
  EmbeddingRuntimeOptions o;
  o.model_dir = dir_.string();
  EmbeddingRuntimeLoad r;
  entry(&o, &r);
  ASSERT_EQ(r.status, EmbeddingRuntimeStatus::loaded) << r.message;
  EXPECT_EQ(r.runtime->encode({"hello"}).at(0).size(), kTiny.hidden);
  // The same result object is passed in again while it still holds a loaded runtime. The call must
  // replace the old status and fill in the hint.
  o.model_dir = (dir_ / "nothing-here").string();
  entry(&o, &r);
  EXPECT_EQ(r.status, EmbeddingRuntimeStatus::missing);
  EXPECT_FALSE(r.install_hint.empty());
}

}  // namespace
}  // namespace velmora::sdk::dedup
