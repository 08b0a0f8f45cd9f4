// Writes BERT sentence-encoder models in the files the embedding runtime reads (config.json,
// vocab.txt, tokenizer and pooling settings, model.safetensors), with weights chosen by the caller.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velmora::test {

struct BertShape {
  std::size_t vocab = 0, hidden = 0, layers = 0, heads = 0, intermediate = 0, max_positions = 0;
  std::size_t type_vocab = 2;
};

struct Tensor {
  std::vector<std::size_t> shape;
  std::vector<float> values;
};

using Tensors = std::map<std::string, Tensor>;

// Every tensor of a BERT encoder of this shape, uniformly random in [-scale, scale] (layer-norm
// scales around 1), from a fixed seed.
Tensors random_bert_tensors(const BertShape& shape, unsigned seed, float scale);

// A safetensors file of F32 tensors, in name order.
void write_safetensors(const std::filesystem::path& file, const Tensors& tensors);

// The files of a whole model in dir: vocab is written one token a line, the tensors as
// model.safetensors, max_seq_length into sentence_bert_config.json.
void write_bert_model(const std::filesystem::path& dir, const BertShape& shape, const Tensors& tensors,
                      const std::vector<std::string>& vocab, std::size_t max_seq_length);

}  // namespace velmora::test
