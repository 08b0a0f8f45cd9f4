// Writes a small sentence-encoder model, in the files and layout of the real one, where the model
// hub's cache keeps it, so that an end-to-end run detects duplicates without the network.
// Usage: write_tiny_embedding_model <snapshot folder> <vocabulary file, one word a line>
// Words outside the vocabulary read as [UNK]; the weights are random from a fixed seed, so a
// statement always gets the same vector and different statements different ones.
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "sdk/dedup/bert_model_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: write_tiny_embedding_model <snapshot folder> <vocabulary file>\n";
    return 2;
  }
  std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]"};
  std::set<std::string> seen(vocab.begin(), vocab.end());
  std::ifstream words(argv[2]);
  if (!words) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 1;
  }
  for (std::string word; std::getline(words, word);)
    if (!word.empty() && seen.insert(word).second) vocab.push_back(word);

  const velmora::test::BertShape shape{vocab.size(), 32, 1, 2, 64, 128, 2};
  try {
    velmora::test::write_bert_model(argv[1], shape, velmora::test::random_bert_tensors(shape, 11, 0.5f), vocab, 128);
  } catch (const std::exception& e) {
    std::cerr << "cannot write the model: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
