// Asks the provider factory for each provider word on the command line and prints one line per
// word: "ok <backend>" or "error <message>". Run against a module directory without some
// provider modules, it shows that only the calls needing them fail.
#include <iostream>

#include "velmora/sdk/llm/backend.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    try {
      auto backend = velmora::sdk::llm::LLMBackend::create(std::string(argv[i]));
      std::cout << "ok " << backend->to_string() << "\n";
    } catch (const std::exception& error) {
      std::cout << "error " << error.what() << "\n";
    }
  }
  return 0;
}
