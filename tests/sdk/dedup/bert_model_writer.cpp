#include "sdk/dedup/bert_model_writer.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace velmora::test {

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

Tensors random_bert_tensors(const BertShape& s, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(-scale, scale);
  Tensors t;
  auto add = [&](const std::string& name, std::vector<std::size_t> shape, float centre = 0.0f) {
    std::size_t n = 1;
    for (std::size_t d : shape) n *= d;
    Tensor x{shape, std::vector<float>(n)};
    for (float& v : x.values) v = centre + uni(rng);
    t[name] = std::move(x);
  };
  const std::size_t h = s.hidden;
  add("embeddings.word_embeddings.weight", {s.vocab, h});
  add("embeddings.position_embeddings.weight", {s.max_positions, h});
  add("embeddings.token_type_embeddings.weight", {s.type_vocab, h});
  add("embeddings.LayerNorm.weight", {h}, 1.0f);
  add("embeddings.LayerNorm.bias", {h});
  for (std::size_t l = 0; l < s.layers; ++l) {
    const std::string b = "encoder.layer." + std::to_string(l) + ".";
    for (const char* part : {"query", "key", "value"}) {
      add(b + "attention.self." + part + ".weight", {h, h});
      add(b + "attention.self." + part + ".bias", {h});
    }
    add(b + "attention.output.dense.weight", {h, h});
    add(b + "attention.output.dense.bias", {h});
    add(b + "attention.output.LayerNorm.weight", {h}, 1.0f);
    add(b + "attention.output.LayerNorm.bias", {h});
    add(b + "intermediate.dense.weight", {s.intermediate, h});
    add(b + "intermediate.dense.bias", {s.intermediate});
    add(b + "output.dense.weight", {h, s.intermediate});
    add(b + "output.dense.bias", {h});
    add(b + "output.LayerNorm.weight", {h}, 1.0f);
    add(b + "output.LayerNorm.bias", {h});
  }
  add("pooler.dense.weight", {h, h});
  add("pooler.dense.bias", {h});
  return t;
}

void write_safetensors(const fs::path& file, const Tensors& tensors) {
  nlohmann::ordered_json header;
  header["__metadata__"] = {{"format", "pt"}};
  std::size_t offset = 0;
  for (const auto& [name, t] : tensors) {
    const std::size_t bytes = t.values.size() * sizeof(float);
    header[name] = {{"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string h = header.dump();
  while ((8 + h.size()) % 8 != 0) h.push_back(' ');
  std::string out(8, '\0');
  std::uint64_t len = h.size();
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((len >> (8 * i)) & 0xFF);
  out += h;
  for (const auto& [name, t] : tensors)
    out.append(reinterpret_cast<const char*>(t.values.data()), t.values.size() * sizeof(float));
  write_text(file, out);
}

void write_bert_model(const fs::path& dir, const BertShape& s, const Tensors& tensors,
                      const std::vector<std::string>& vocab, std::size_t max_seq_length) {
  nlohmann::ordered_json config = {{"architectures", {"BertModel"}},
                                   {"hidden_act", "gelu"},
                                   {"hidden_size", s.hidden},
                                   {"intermediate_size", s.intermediate},
                                   {"layer_norm_eps", 1e-12},
                                   {"max_position_embeddings", s.max_positions},
                                   {"model_type", "bert"},
                                   {"num_attention_heads", s.heads},
                                   {"num_hidden_layers", s.layers},
                                   {"position_embedding_type", "absolute"},
                                   {"type_vocab_size", s.type_vocab},
                                   {"vocab_size", s.vocab}};
  write_text(dir / "config.json", config.dump(2));
  std::string v;
  for (const std::string& token : vocab) v += token + "\n";
  write_text(dir / "vocab.txt", v);
  write_text(dir / "tokenizer_config.json",
             R"({"do_lower_case": true, "unk_token": "[UNK]", "cls_token": "[CLS]", "sep_token": "[SEP]"})");
  write_text(dir / "sentence_bert_config.json",
             "{\"max_seq_length\": " + std::to_string(max_seq_length) + ", \"do_lower_case\": false}");
  write_text(dir / "1_Pooling" / "config.json",
             "{\"word_embedding_dimension\": " + std::to_string(s.hidden) +
                 ", \"pooling_mode_cls_token\": false, \"pooling_mode_mean_tokens\": true,"
                 " \"pooling_mode_max_tokens\": false}");
  write_safetensors(dir / "model.safetensors", tensors);
}

}  // namespace velmora::test
