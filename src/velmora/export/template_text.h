// The rule-based rewrites of the local-model writers share two steps that must not change a
// fact: cutting a text into sentences and starting a sentence with a small letter after a
// transition word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::export_::template_text {

// The pieces between ". " (a full stop and one space); the full stop of "i.e." and "e.g." ends
// no piece. Joining them with ". " gives the text back.
std::vector<std::string> split_sentences(std::string_view text);

// The piece with its first letter in lower case, unless its first word is an acronym or a name
// with more capitals ("DNA", "mRNA", "McGill", "COVID-19") or starts with a digit: only the case
// of an ordinary sentence start changes. Leading white space stays.
std::string lower_initial(std::string_view piece);

}  // namespace velmora::export_::template_text
