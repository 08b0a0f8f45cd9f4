#include "platform/pdf/markup.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "platform/text.h"

namespace velmora::platform::pdf {

namespace {

struct Format {
  std::string tag;
  bool bold = false, italic = false, underline = false;
  std::optional<std::string> font;
  std::optional<double> size;
  std::optional<Rgb> color;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The entity at s[i] ('&'): its text and length, or nothing when it is a bare ampersand.
std::optional<std::pair<std::string, std::size_t>> entity_at(std::string_view s, std::size_t i) {
  std::size_t semi = s.find(';', i + 1);
  if (semi == std::string_view::npos || semi - i > 12) return std::nullopt;
  std::string_view name = s.substr(i + 1, semi - i - 1);
  const std::size_t len = semi - i + 1;
  if (name == "amp") return std::pair{std::string("&"), len};
  if (name == "lt") return std::pair{std::string("<"), len};
  if (name == "gt") return std::pair{std::string(">"), len};
  if (name == "quot") return std::pair{std::string("\""), len};
  if (name == "apos") return std::pair{std::string("'"), len};
  if (name == "nbsp") return std::pair{std::string("\u00a0"), len};
  if (name.size() >= 2 && name[0] == '#') {
    unsigned long cp = 0;
    std::from_chars_result r{};
    if (name[1] == 'x' || name[1] == 'X')
      r = std::from_chars(name.data() + 2, name.data() + name.size(), cp, 16);
    else
      r = std::from_chars(name.data() + 1, name.data() + name.size(), cp, 10);
    if (r.ec != std::errc() || r.ptr != name.data() + name.size()) return std::nullopt;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    std::string out;
    text::append_utf8(out, static_cast<char32_t>(cp));
    return std::pair{out, len};
  }
  return std::nullopt;
}

struct Tag {
  std::string name;
  bool closing = false, self_closing = false;
  std::vector<std::pair<std::string, std::string>> attrs;
};

// Parses the tag that starts at s[i] ('<') and moves i past it.
Tag read_tag(std::string_view s, std::size_t& i) {
  std::size_t end = s.find('>', i);
  if (end == std::string_view::npos) throw MarkupError("Unclosed tag in paragraph text");
  std::string_view body = s.substr(i + 1, end - i - 1);
  i = end + 1;
  Tag tag;
  std::size_t p = 0;
  if (p < body.size() && body[p] == '/') {
    tag.closing = true;
    ++p;
  }
  while (p < body.size() && (std::isalnum(static_cast<unsigned char>(body[p]))))
    tag.name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(body[p++]))));
  if (tag.name.empty()) throw MarkupError("Malformed tag <" + std::string(body) + ">");
  while (p < body.size()) {
    while (p < body.size() && is_space(body[p])) ++p;
    if (p >= body.size()) break;
    if (body[p] == '/' && p + 1 == body.size()) {
      tag.self_closing = true;
      break;
    }
    std::string key;
    while (p < body.size() && (std::isalnum(static_cast<unsigned char>(body[p])) || body[p] == '_' || body[p] == '-'))
      key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(body[p++]))));
    while (p < body.size() && is_space(body[p])) ++p;
    if (key.empty() || p >= body.size() || body[p] != '=')
      throw MarkupError("Malformed attribute in <" + tag.name + ">");
    ++p;
    while (p < body.size() && is_space(body[p])) ++p;
    if (p >= body.size() || (body[p] != '"' && body[p] != '\''))
      throw MarkupError("Unquoted attribute in <" + tag.name + ">");
    const char quote = body[p++];
    std::size_t close = body.find(quote, p);
    if (close == std::string_view::npos) throw MarkupError("Unclosed attribute in <" + tag.name + ">");
    tag.attrs.emplace_back(key, std::string(body.substr(p, close - p)));
    p = close + 1;
  }
  return tag;
}

}  // namespace

Rgb parse_color(std::string_view t) {
  std::string s = text::lower(text::strip(t));
  if (!s.empty() && s[0] == '#')
    s = s.substr(1);
  else if (s.size() > 2 && s[0] == '0' && s[1] == 'x')
    s = s.substr(2);
  struct Named {
    const char* name;
    Rgb rgb;
  };
  static const Named names[] = {
      {"black", {0, 0, 0}},      {"white", {1, 1, 1}},        {"red", {1, 0, 0}},
      {"green", {0, 0.5, 0}},    {"blue", {0, 0, 1}},         {"grey", {0.5, 0.5, 0.5}},
      {"gray", {0.5, 0.5, 0.5}}, {"yellow", {1, 1, 0}},       {"orange", {1, 0.647, 0}},
      {"navy", {0, 0, 0.5}},     {"darkblue", {0, 0, 0.545}}, {"lightgrey", {0.827, 0.827, 0.827}}};
  for (const auto& n : names)
    if (s == n.name) return n.rgb;
  auto channel = [&](std::size_t at, std::size_t width) {
    int v = 0;
    for (std::size_t k = 0; k < width; ++k) {
      int d = hex_digit(s[at + k]);
      if (d < 0) throw std::invalid_argument("Invalid colour: " + std::string(t));
      v = v * 16 + d;
    }
    if (width == 1) v = v * 17;
    return v / 255.0;
  };
  if (s.size() == 6) return {channel(0, 2), channel(2, 2), channel(4, 2)};
  if (s.size() == 3) return {channel(0, 1), channel(1, 1), channel(2, 1)};
  throw std::invalid_argument("Invalid colour: " + std::string(t));
}

MarkedText parse_markup(std::string_view s) {
  MarkedText out;
  std::vector<Format> stack{Format{}};
  bool pending_space = false;
  std::size_t run_start = 0;

  auto close_run = [&] {
    if (out.text.size() > run_start) {
      const Format& f = stack.back();
      if (f.bold || f.italic || f.underline || f.font || f.size || f.color)
        out.runs.push_back({run_start, out.text.size(), f.bold, f.italic, f.underline, f.font, f.size, f.color});
    }
    run_start = out.text.size();
  };
  auto put = [&](std::string_view piece) {
    if (pending_space && !out.text.empty() && out.text.back() != '\n') out.text.push_back(' ');
    pending_space = false;
    out.text.append(piece);
  };

  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (is_space(c)) {
      pending_space = true;
      ++i;
    } else if (c == '&') {
      if (auto e = entity_at(s, i)) {
        put(e->first);
        i += e->second;
      } else {
        put("&");
        ++i;
      }
    } else if (c == '<' && i + 1 < s.size() &&
               (std::isalpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '/')) {
      Tag tag = read_tag(s, i);
      if (tag.name == "br") {
        if (tag.closing) continue;
        close_run();
        out.text.push_back('\n');
        pending_space = false;
        run_start = out.text.size();
        continue;
      }
      if (tag.name != "b" && tag.name != "i" && tag.name != "u" && tag.name != "font" && tag.name != "strong" &&
          tag.name != "em")
        throw MarkupError("Unsupported tag <" + tag.name + "> in paragraph text");
      if (tag.closing) {
        if (stack.size() < 2 || stack.back().tag != tag.name)
          throw MarkupError("Unbalanced </" + tag.name + "> in paragraph text");
        if (pending_space) put("");
        close_run();
        stack.pop_back();
        continue;
      }
      if (pending_space) put("");
      close_run();
      Format f = stack.back();
      f.tag = tag.name;
      if (tag.name == "b" || tag.name == "strong") f.bold = true;
      if (tag.name == "i" || tag.name == "em") f.italic = true;
      if (tag.name == "u") f.underline = true;
      for (const auto& [key, value] : tag.attrs) {
        if (tag.name != "font") throw MarkupError("<" + tag.name + "> takes no attributes");
        if (key == "name" || key == "face") {
          f.font = value;
        } else if (key == "size") {
          char* end = nullptr;
          double v = std::strtod(value.c_str(), &end);
          if (end == value.c_str() || *end != '\0' || !(v > 0) || v > 1000)
            throw MarkupError("Invalid font size '" + value + "'");
          f.size = v;
        } else if (key == "color" || key == "colour") {
          try {
            f.color = parse_color(value);
          } catch (const std::invalid_argument& e) {
            throw MarkupError(e.what());
          }
        } else {
          throw MarkupError("Unsupported attribute '" + key + "' of <font>");
        }
      }
      if (!tag.self_closing) stack.push_back(f);
    } else {
      std::size_t j = i;
      while (j < s.size() && !is_space(s[j]) && s[j] != '&' && s[j] != '<') ++j;
      if (j == i) ++j;  // a '<' that starts no tag
      put(s.substr(i, j - i));
      i = j;
    }
  }
  if (stack.size() > 1) throw MarkupError("Unclosed <" + stack.back().tag + "> in paragraph text");
  close_run();
  return out;
}

std::string escape(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace velmora::platform::pdf
