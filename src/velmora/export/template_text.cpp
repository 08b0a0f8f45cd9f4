#include "velmora/export/template_text.h"

#include <cctype>

#include "platform/text.h"

namespace velmora::export_::template_text {

namespace {

bool ends_with_abbreviation(std::string_view text, std::size_t full_stop) {
  for (std::string_view abbreviation : {"i.e", "e.g"}) {
    if (full_stop < abbreviation.size()) continue;
    const std::size_t start = full_stop - abbreviation.size();
    if (text.substr(start, abbreviation.size()) == abbreviation &&
        (start == 0 || !std::isalpha(static_cast<unsigned char>(text[start - 1]))))
      return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at = text.find(". "); at != std::string_view::npos; at = text.find(". ", at + 2)) {
    if (ends_with_abbreviation(text, at)) continue;
    pieces.emplace_back(text.substr(start, at - start));
    start = at + 2;
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

std::string lower_initial(std::string_view piece) {
  std::size_t first = 0;
  while (first < piece.size() && std::isspace(static_cast<unsigned char>(piece[first]))) ++first;
  if (first == piece.size()) return std::string(piece);
  // Only an ASCII capital followed by small letters is an ordinary sentence start.
  if (!std::isupper(static_cast<unsigned char>(piece[first]))) return std::string(piece);
  std::size_t end = first + 1;
  while (end < piece.size() && !std::isspace(static_cast<unsigned char>(piece[end]))) {
    const unsigned char c = static_cast<unsigned char>(piece[end]);
    if (std::isupper(c) || std::isdigit(c) || c >= 0x80) return std::string(piece);
    ++end;
  }
  // A single capital names something ("B", "I", "E."), except the article.
  const bool single = end == first + 1 || !std::isalpha(static_cast<unsigned char>(piece[first + 1]));
  if (single && piece[first] != 'A') return std::string(piece);
  std::string out(piece);
  out[first] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[first])));
  return out;
}

}  // namespace velmora::export_::template_text
