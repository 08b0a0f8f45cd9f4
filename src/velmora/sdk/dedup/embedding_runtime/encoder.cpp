/*
 * Turns a folder of BERT model files into a sentence encoder and runs it. Loading goes through
 * load_model_dir, which picks a matrix kernel, reads the configuration, tokenizer and length
 * limit, and then packs the weights for that same kernel, so the two must stay paired. Encoding
 * tokenizes the texts, joins them into groups without padding, and sends each group through the
 * layers to one averaged, normalised vector per text. The working buffers belong to the runtime
 * object and are reused between groups, so one mutex serialises whole encode calls.
 */
#include "velmora/sdk/dedup/embedding_runtime/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/sdk/dedup/embedding_runtime/kernels.h"
#include "velmora/sdk/dedup/embedding_runtime/model_files.h"
#include "velmora/sdk/dedup/embedding_runtime/worker_pool.h"

namespace velmora::sdk::dedup::detail {

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

struct BertConfig {
  std::size_t hidden = 0, layers = 0, heads = 0, intermediate = 0, max_positions = 0;
  std::size_t type_vocab = 2, vocab = 0;
  float eps = 1e-12f;
};

// Accepts whole numbers from 1 to 2^24 (16777216). A negative number, 384.0 or a string is
// refused, and so is a key that is present with null, since the fallback only covers an absent
// key.
std::size_t config_size(const json& j, const char* key, const std::string& file,
                        std::optional<std::size_t> fallback = std::nullopt) {
  if (!j.contains(key)) {
    if (fallback) return *fallback;
    throw EmbeddingModelError(file + " does not give " + key);
  }
  const json& v = j[key];
  // The type test comes first because get on a string or null would throw the JSON library's own
  // exception instead of EmbeddingModelError.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0 || v.get<std::uint64_t>() > (1u << 24))
    throw EmbeddingModelError(file + ": " + key + " must be a positive whole number");
  return v.get<std::size_t>();
}

BertConfig read_bert_config(const stdfs::path& path) {
  const json j = read_json_file(path);
  const std::string file = path.string();
  BertConfig c;
  c.hidden = config_size(j, "hidden_size", file);
  c.layers = config_size(j, "num_hidden_layers", file);
  c.heads = config_size(j, "num_attention_heads", file);
  c.intermediate = config_size(j, "intermediate_size", file);
  c.max_positions = config_size(j, "max_position_embeddings", file);
  c.type_vocab = config_size(j, "type_vocab_size", file, 2);
  c.vocab = config_size(j, "vocab_size", file);
  if (j.contains("layer_norm_eps")) {
    if (!j["layer_norm_eps"].is_number() || j["layer_norm_eps"].get<double>() <= 0)
      throw EmbeddingModelError(file + ": layer_norm_eps must be a positive number");
    c.eps = j["layer_norm_eps"].get<float>();
  }
  // config_size has already refused zero heads, so the remainder is defined. With 384 dimensions
  // and 12 heads, each head gets 32.
  if (c.hidden % c.heads != 0)
    throw EmbeddingModelError(file + ": hidden_size is not a multiple of num_attention_heads");
  // An absent key counts as the supported value. Any other activation is refused here because
  // forward never consults the configuration for one.
  const std::string act = j.value("hidden_act", std::string("gelu"));
  if (act != "gelu") throw EmbeddingModelError(file + ": hidden_act " + act + " is not supported (only gelu)");
  const std::string pos = j.value("position_embedding_type", std::string("absolute"));
  if (pos != "absolute") throw EmbeddingModelError(file + ": position_embedding_type " + pos + " is not supported");
  return c;
}

// Weights of one transformer layer. qkv maps h inputs to 3h outputs, ffn_in widens h to the
// intermediate size and ffn_out brings it back. The ln1 pair normalises after attention, the ln2
// pair after the feed-forward step; g is the scale and b the bias.
struct BertLayer {
  PackedLinear qkv, attn_out, ffn_in, ffn_out;
  std::vector<float> ln1_g, ln1_b, ln2_g, ln2_b;
};

// The embedding tables are flat, one row of hidden floats per id, so row i starts at i * hidden.
// The arena sits behind a pointer so that its address stays the same when this struct is moved
// into the runtime.
struct BertWeights {
  BertConfig config;
  std::vector<float> word, position, token_type, ln_g, ln_b;
  std::unique_ptr<WeightArena> arena;  // holds the layers' panels
  std::vector<BertLayer> layers;
};

// Reads every tensor by name with the shape the configuration implies, so a file that disagrees
// with config.json fails here and not during encoding. nr must come from the kernel that will
// later multiply these matrices, as it sets how they are packed. Tensor names may carry a "bert."
// prefix; the word embedding decides that for all of them.
BertWeights read_bert_weights(const SafetensorsFile& st, const BertConfig& c, std::size_t nr) {
  std::string prefix;
  if (!st.has("embeddings.word_embeddings.weight")) {
    if (st.has("bert.embeddings.word_embeddings.weight"))
      prefix = "bert.";
    else
      throw EmbeddingModelError("model.safetensors holds no tensor embeddings.word_embeddings.weight");
  }
  auto read = [&](const std::string& name, std::vector<std::size_t> shape) {
    return st.read_f32(prefix + name, shape);
  };
  auto norm = [&](const std::string& base, bool scale) {
    return read(base + (scale ? ".weight" : ".bias"), {c.hidden});
  };
  BertWeights w;
  w.config = c;
  w.word = read("embeddings.word_embeddings.weight", {c.vocab, c.hidden});
  w.position = read("embeddings.position_embeddings.weight", {c.max_positions, c.hidden});
  w.token_type = read("embeddings.token_type_embeddings.weight", {c.type_vocab, c.hidden});
  w.ln_g = norm("embeddings.LayerNorm", true);
  w.ln_b = norm("embeddings.LayerNorm", false);
  const std::size_t h = c.hidden;
  // The arena is sized once, before any packing, so this sum has to name the same four matrices,
  // with the same output and input sizes, as the pack_linear calls below. A matrix added to a
  // layer must be added here too.
  const std::size_t per_layer = WeightArena::footprint(PackedLinear::floats(3 * h, h, nr)) +
                                WeightArena::footprint(PackedLinear::floats(h, h, nr)) +
                                WeightArena::footprint(PackedLinear::floats(c.intermediate, h, nr)) +
                                WeightArena::footprint(PackedLinear::floats(h, c.intermediate, nr));
  w.arena = std::make_unique<WeightArena>(per_layer * c.layers);
  WeightArena& arena = *w.arena;
  for (std::size_t l = 0; l < c.layers; ++l) {
    const std::string base = "encoder.layer." + std::to_string(l) + ".";
    BertLayer layer;
    std::vector<float> qkv_w, qkv_b;
    // The three h by h matrices are stacked by rows into one 3h by h matrix, so a single product
    // yields query, key and value together. For h = 384 a token's output row holds query at 0, key
    // at 384 and value at 768. attend receives only the joined rows, so this order must not
    // change.
    for (const char* part : {"query", "key", "value"}) {
      auto pw = read(base + "attention.self." + part + ".weight", {h, h});
      auto pb = read(base + "attention.self." + part + ".bias", {h});
      qkv_w.insert(qkv_w.end(), pw.begin(), pw.end());
      qkv_b.insert(qkv_b.end(), pb.begin(), pb.end());
    }
    layer.qkv = pack_linear(qkv_w, qkv_b, 3 * h, h, nr, arena);
    layer.attn_out = pack_linear(read(base + "attention.output.dense.weight", {h, h}),
                                 read(base + "attention.output.dense.bias", {h}), h, h, nr, arena);
    layer.ln1_g = norm(base + "attention.output.LayerNorm", true);
    layer.ln1_b = norm(base + "attention.output.LayerNorm", false);
    layer.ffn_in = pack_linear(read(base + "intermediate.dense.weight", {c.intermediate, h}),
                               read(base + "intermediate.dense.bias", {c.intermediate}), c.intermediate, h, nr, arena);
    layer.ffn_out = pack_linear(read(base + "output.dense.weight", {h, c.intermediate}),
                                read(base + "output.dense.bias", {h}), h, c.intermediate, nr, arena);
    layer.ln2_g = norm(base + "output.LayerNorm", true);
    layer.ln2_b = norm(base + "output.LayerNorm", false);
    w.layers.push_back(std::move(layer));
  }
  return w;
}

// Holds the weights and the scratch memory for a pass. The kernel is kept by reference and must
// outlive the object.
class BertEmbeddingRuntime final : public EmbeddingRuntime {
 public:
  BertEmbeddingRuntime(BertWeights weights, WordPieceTokenizer tokenizer, std::size_t max_length,
                       const MatrixKernel& kernel, unsigned threads)
      : w_(std::move(weights)),
        tokenizer_(std::move(tokenizer)),
        max_length_(max_length),
        kernel_(kernel),
        pool_(threads) {}

  std::size_t dimension() const override { return w_.config.hidden; }

  std::vector<std::vector<float>> encode(const std::vector<std::string>& texts) override {
    // Held for the whole call, because forward writes to the shared buffers.
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    // Texts are encoded in groups of about kTokensPerGroup tokens, packed without padding: the
    // linear layers see every token of the group as one matrix, attention stays per text.
    constexpr std::size_t kTokensPerGroup = 2048;
    std::vector<std::vector<std::int32_t>> group;
    std::size_t group_tokens = 0;
    for (const std::string& text : texts) {
      group.push_back(tokenizer_.encode(text, max_length_));
      group_tokens += group.back().size();
      // The size is tested after a text is added, so a group can overshoot: 2047 tokens plus a
      // text of 256 makes 2303. Texts are never split, and forward appends results in input order.
      if (group_tokens >= kTokensPerGroup) {
        forward(group, out);
        group.clear();
        group_tokens = 0;
      }
    }
    if (!group.empty()) forward(group, out);
    return out;
  }

 private:
  // Runs one group and appends a vector per text to out. Tokens of all texts lie one after another
  // as rows of x; only attention and the final averaging look at where a text begins and ends.
  void forward(const std::vector<std::vector<std::int32_t>>& seqs, std::vector<std::vector<float>>& out) {
    const BertConfig& c = w_.config;
    const std::size_t h = c.hidden, head_dim = h / c.heads;
    // Running offsets with one extra entry for the end: lengths 5 and 3 give 0, 5, 8, so text s
    // covers rows start[s] up to start[s + 1], and m is 8.
    std::vector<std::size_t> start{0};
    for (const auto& s : seqs) start.push_back(start.back() + s.size());
    const std::size_t m = start.back();
    // All five buffers grow together in proportion to m, so the size of x_ speaks for the rest.
    // Old contents are dropped, as each pass fills them anew; pointers into them must be taken
    // after this block.
    if (x_.size() < m * h) {
      x_ = AlignedFloats(m * h);
      tmp_ = AlignedFloats(m * h);
      ctx_ = AlignedFloats(m * h);
      qkv_ = AlignedFloats(m * 3 * h);
      ffn_ = AlignedFloats(m * c.intermediate);
    }
    float* x = x_.data();
    for (std::size_t s = 0; s < seqs.size(); ++s)
      for (std::size_t i = 0; i < seqs[s].size(); ++i) {
        float* row = x + (start[s] + i) * h;
        // The id is used as a row index without a check. load_model_dir refuses a vocabulary
        // larger than this table, which keeps the ids within it.
        const float* word = w_.word.data() + static_cast<std::size_t>(seqs[s][i]) * h;
        // Positions restart at 0 for each text, so a text's result does not depend on its place in
        // the group.
        const float* pos = w_.position.data() + i * h;
        // Every token uses row 0 of the type table, since a text is a single segment.
        const float* type = w_.token_type.data();
        for (std::size_t d = 0; d < h; ++d) row[d] = word[d] + pos[d] + type[d];
      }
    add_layer_norm(x, nullptr, m, h, w_.ln_g.data(), w_.ln_b.data(), c.eps);

    // One task per text and head. With 12 heads, task 13 is head 1 of text 1.
    const std::size_t tasks = seqs.size() * c.heads;
    for (std::size_t l = 0; l < w_.layers.size(); ++l) {
      const BertLayer& layer = w_.layers[l];
      // The last argument names the matrix of the next product, here and in the calls below, so
      // these pointers must follow any change in the order of the steps.
      linear(kernel_, pool_, x, m, layer.qkv, qkv_.data(), &layer.attn_out);
      pool_.run(tasks, [&](std::size_t t) {
        const std::size_t s = t / c.heads, head = t % c.heads;
        // One scratch buffer per worker thread, kept between tasks, so that heads running at once
        // do not share it.
        thread_local AlignedFloats scratch;
        attend(kernel_, qkv_.data() + start[s] * 3 * h, seqs[s].size(), h, head, head_dim, ctx_.data() + start[s] * h,
               scratch);
        // Attention reads no weights: meanwhile the memory brings in the next product's, on one
        // thread (on several, the tiles that read them run on other cores than these heads).
        if (pool_.size() == 1) fetch_start(layer.attn_out, t, tasks);
      });
      linear(kernel_, pool_, ctx_.data(), m, layer.attn_out, tmp_.data(), &layer.ffn_in);
      // The attention result went to tmp_ because x still holds the layer's input, which is needed
      // here for the residual sum.
      add_layer_norm(x, tmp_.data(), m, h, layer.ln1_g.data(), layer.ln1_b.data(), c.eps);
      linear(kernel_, pool_, x, m, layer.ffn_in, ffn_.data(), &layer.ffn_out, true);
      linear(kernel_, pool_, ffn_.data(), m, layer.ffn_out, tmp_.data(),
             l + 1 < w_.layers.size() ? &w_.layers[l + 1].qkv : nullptr);
      add_layer_norm(x, tmp_.data(), m, h, layer.ln2_g.data(), layer.ln2_b.data(), c.eps);
    }
    // Mean pooling followed by scaling to unit length, summed in double to limit rounding error.
    // All tokens weigh the same, [CLS] and [SEP] included, and without padding no mask is needed.
    // A mean of (3, 4) has norm 5 and becomes (0.6, 0.8).
    for (std::size_t s = 0; s < seqs.size(); ++s) {
      std::vector<double> sum(h, 0.0);
      for (std::size_t t = start[s]; t < start[s + 1]; ++t)
        for (std::size_t d = 0; d < h; ++d) sum[d] += x[t * h + d];
      const double count = static_cast<double>(start[s + 1] - start[s]);
      double norm = 0.0;
      for (double& v : sum) {
        v /= count;
        norm += v * v;
      }
      // The floor avoids dividing by zero: an all-zero mean stays a zero vector instead of turning
      // into NaN.
      norm = std::max(std::sqrt(norm), 1e-12);
      std::vector<float> v(h);
      for (std::size_t d = 0; d < h; ++d) v[d] = static_cast<float>(sum[d] / norm);
      out.push_back(std::move(v));
    }
  }

  BertWeights w_;
  WordPieceTokenizer tokenizer_;
  std::size_t max_length_;
  const MatrixKernel& kernel_;
  WorkerPool pool_;
  std::mutex mu_;
  AlignedFloats x_, tmp_, ctx_, qkv_, ffn_;
};

// ---------------------------------------------------------------------------------------------
// Model files

std::string special_token(const json& cfg, const char* key, const std::string& fallback) {
  // A token may be written as a plain string or as an object with a "content" string; any other
  // form silently yields the fallback.
  if (!cfg.contains(key)) return fallback;
  const json& v = cfg[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("content") && v["content"].is_string()) return v["content"].get<std::string>();
  return fallback;
}

// The tokenizer configuration takes precedence; the normalizer in the tokenizer file is read only
// when that configuration is absent, and the special tokens then keep their defaults.
WordPieceTokenizer read_tokenizer(const stdfs::path& dir) {
  WordPieceTokenizer::Options opt;
  // Stays empty when the model gives no true or false, null included, which differs from an
  // explicit false.
  std::optional<bool> strip;
  if (is_file(dir / kTokenizerConfigFile)) {
    const json cfg = read_json_file(dir / kTokenizerConfigFile);
    if (cfg.contains("do_lower_case") && cfg["do_lower_case"].is_boolean())
      opt.lowercase = cfg["do_lower_case"].get<bool>();
    if (cfg.contains("strip_accents") && cfg["strip_accents"].is_boolean()) strip = cfg["strip_accents"].get<bool>();
    opt.unk_token = special_token(cfg, "unk_token", opt.unk_token);
    opt.cls_token = special_token(cfg, "cls_token", opt.cls_token);
    opt.sep_token = special_token(cfg, "sep_token", opt.sep_token);
  } else if (is_file(dir / kTokenizerFile)) {
    const json tok = read_json_file(dir / kTokenizerFile);
    if (tok.contains("normalizer") && tok["normalizer"].is_object()) {
      const json& n = tok["normalizer"];
      if (n.contains("lowercase") && n["lowercase"].is_boolean()) opt.lowercase = n["lowercase"].get<bool>();
      if (n.contains("strip_accents") && n["strip_accents"].is_boolean()) strip = n["strip_accents"].get<bool>();
    }
  }
  // Accents follow lower-casing unless the model says otherwise.
  opt.strip_accents = strip.value_or(opt.lowercase);
  const stdfs::path vocab = is_file(dir / kVocabFile) ? dir / kVocabFile : dir / kTokenizerFile;
  return WordPieceTokenizer(WordPieceTokenizer::read_vocab(vocab.string()), opt);
}

// The number of tokens per text, [CLS] and [SEP] included.
std::size_t read_max_length(const stdfs::path& dir, const BertConfig& c) {
  // The sentence configuration wins over the tokenizer configuration, and 512 stands when neither
  // gives a length. A model_max_length of 100000 or more is ignored.
  std::size_t len = 512;
  if (is_file(dir / kSentenceConfigFile)) {
    const json j = read_json_file(dir / kSentenceConfigFile);
    len = config_size(j, "max_seq_length", (dir / kSentenceConfigFile).string(), len);
  } else if (is_file(dir / kTokenizerConfigFile)) {
    const json j = read_json_file(dir / kTokenizerConfigFile);
    if (j.contains("model_max_length") && j["model_max_length"].is_number_unsigned() &&
        j["model_max_length"].get<std::uint64_t>() < 100000)
      len = j["model_max_length"].get<std::size_t>();
  }
  // The upper limit ties the length to the rows of the position table, which forward indexes by
  // token position; the lower one leaves room for [CLS] and [SEP]. A length of 256 with 512
  // positions stays 256.
  return std::max<std::size_t>(2, std::min(len, c.max_positions));
}

// forward can only average, so a model that asks for another mode, alone or combined with the
// mean, is refused. A folder without the pooling file is accepted.
void check_pooling(const stdfs::path& dir) {
  if (!is_file(dir / kPoolingConfigFile)) return;
  const json j = read_json_file(dir / kPoolingConfigFile);
  for (const char* mode : {"pooling_mode_cls_token", "pooling_mode_max_tokens", "pooling_mode_mean_sqrt_len_tokens",
                           "pooling_mode_weightedmean_tokens", "pooling_mode_lasttoken"})
    if (j.value(mode, false))
      throw EmbeddingModelError((dir / kPoolingConfigFile).string() + " asks for " + mode +
                                "; only mean pooling is supported");
  // Only an explicit false is refused; an absent key passes.
  if (j.contains("pooling_mode_mean_tokens") && !j.value("pooling_mode_mean_tokens", true))
    throw EmbeddingModelError((dir / kPoolingConfigFile).string() + " turns mean pooling off");
}

// Relies on usable_kernels listing the widest kernel last. Returns null for a name not in that
// list, which the caller turns into an error.
const MatrixKernel* pick_kernel(const std::string& name) {
  const auto usable = usable_kernels();
  if (name.empty() || name == "auto") return usable.back();
  for (const MatrixKernel* k : usable)
    if (name == k->name) return k;
  return nullptr;
}

}  // namespace

// Checks the small files before opening the weights, so a bad configuration fails early. Problems
// are reported by exception.
std::unique_ptr<EmbeddingRuntime> load_model_dir(const std::filesystem::path& dir,
                                                 const EmbeddingRuntimeOptions& options) {
  const MatrixKernel* kernel = pick_kernel(options.kernel);
  if (kernel == nullptr) throw EmbeddingModelError("matrix kernel " + options.kernel + " cannot run on this processor");
  const BertConfig config = read_bert_config(dir / kConfigFile);
  WordPieceTokenizer tokenizer = read_tokenizer(dir);
  // A smaller vocabulary is fine and leaves table rows unused; a larger one would produce ids past
  // the end of the word table.
  if (tokenizer.vocab_size() > config.vocab)
    throw EmbeddingModelError("the vocabulary has " + std::to_string(tokenizer.vocab_size()) +
                              " tokens but the model only " + std::to_string(config.vocab));
  check_pooling(dir);
  const std::size_t max_length = read_max_length(dir, config);
  // Needed only while loading, as read_f32 returns vectors that own their values.
  const SafetensorsFile st = SafetensorsFile::open((dir / kWeightsFile).string());
  BertWeights weights = read_bert_weights(st, config, kernel->nr);
  unsigned threads = options.threads;
  // hardware_concurrency may return 0 when the count is unknown, which becomes 1; 16 processors
  // give 8 threads. A number set in the options is not capped.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  logger()->debug("Embedding model loaded from {} ({} layers, {} dimensions, {} kernel, {} threads)", dir.string(),
                  config.layers, config.hidden, kernel->name, threads);
  return std::make_unique<BertEmbeddingRuntime>(std::move(weights), std::move(tokenizer), max_length, *kernel, threads);
}

}  // namespace velmora::sdk::dedup::detail
