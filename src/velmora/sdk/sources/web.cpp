/*
 * Downloads a web page and turns it into a SourceResult with text and a title. fetch drives the
 * work: cache lookup, scheme check, download to a temporary file under a size cap, decoding to
 * UTF-8, then extraction; only a finished result is cached. Extraction has two routes, chosen by
 * html_parser_: a Gumbo tree walked with an explicit stack, or PCRE2 patterns run over the markup.
 * Helpers throw on failures they cannot absorb, and fetch turns those exceptions into a log entry,
 * with the address's credentials removed, and nullopt.
 */
#include "velmora/sdk/sources/web.h"

// Must come before pcre2.h, which uses it to map the generic pcre2_ names to the 8-bit functions
// that work on UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8

#include <gumbo.h>
#include <iconv.h>
#include <pcre2.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/http.h"
#include "platform/log.h"
#include "platform/text.h"

namespace velmora::sdk::sources {

namespace {

namespace http = platform::http;
namespace text = platform::text;
namespace fs = std::filesystem;

std::shared_ptr<velmora::platform::log::Logger> logger() { return platform::log::logger("velmora.sdk.sources.web"); }

// ---- addresses ----------------------------------------------------------------------------------

struct Address {
  std::string scheme;    // lower case
  std::string userinfo;  // "user:password" before the '@', without it
  std::string netloc;    // host, with the port when one is named
  // Offsets into the original url, with the end exclusive. Both stay npos when the url has no
  // "://" after its first colon.
  std::size_t authority_begin = std::string::npos;
  std::size_t authority_end = std::string::npos;
};

// Finds the parts by position and does not validate them. A url without "://" right after its
// first colon gives an empty Address, whose empty scheme fetch then rejects.
Address split_address(const std::string& url) {
  Address a;
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos || url.compare(colon, 3, "://") != 0) return a;
  // Lower case lets fetch compare with "http" and "https" directly, so "HTTPS" is accepted too.
  a.scheme = text::lower(url.substr(0, colon));
  a.authority_begin = colon + 3;
  // The authority ends at the first slash, question mark or hash, or at the end of the url. An '@'
  // later in the path or query is thus not taken for credentials.
  a.authority_end = url.find_first_of("/?#", a.authority_begin);
  if (a.authority_end == std::string::npos) a.authority_end = url.size();
  std::string authority = url.substr(a.authority_begin, a.authority_end - a.authority_begin);
  // The last '@' separates the credentials, so a password may contain one: "u:a@b@host:81" gives
  // userinfo "u:a@b" and netloc "host:81".
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
    a.userinfo = authority.substr(0, at);
    authority.erase(0, at + 1);
  }
  a.netloc = authority;
  return a;
}

// The address as it may be logged: without the user name and password it may carry.
std::string without_credentials(const std::string& url) {
  const Address a = split_address(url);
  // An empty userinfo is not enough to return early, because an authority such as "@host" still
  // has its '@' to lose. Without an authority both offsets are npos, the search finds nothing and
  // the url comes back unchanged.
  if (a.userinfo.empty() && url.find('@', a.authority_begin) >= a.authority_end) return url;
  std::string out = url;
  out.replace(a.authority_begin, a.authority_end - a.authority_begin, a.netloc);
  return out;
}

// ---- bodies -------------------------------------------------------------------------------------

// The charset parameter of a Content-Type value, or empty text.
std::string declared_charset(const std::string& content_type) {
  const std::string lowered = text::lower(content_type);
  const std::size_t at = lowered.find("charset=");
  if (at == std::string::npos) return {};
  std::string value = content_type.substr(at + 8);
  // Cuts at the next parameter before stripping and unquoting: a value of "UTF-8" in quotes
  // followed by "; x=y" comes out as plain UTF-8. find gives npos when no semicolon follows, which
  // keeps the whole rest.
  value = value.substr(0, value.find(';'));
  value = text::strip(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return value;
}

// Lets a unique_ptr own the conversion descriptor, so that it is closed on the early return of a
// strict conversion as well.
struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

// Converts bytes of charset into UTF-8; a byte sequence that charset does not allow becomes
// U+FFFD. nullopt when charset is unknown, or when strict and a sequence is not allowed.
std::optional<std::string> to_utf8(const std::string& bytes, const std::string& charset, bool strict) {
  iconv_t raw = iconv_open("UTF-8", charset.c_str());
  // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv's failure value
  if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, IconvCloser> cd(raw);
  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  // Each round converts as much as fits into the 4096-byte buffer and appends it. iconv advances
  // in and lowers in_left itself, so the next round resumes where this one stopped.
  while (true) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t rc =
        in_left > 0 ? iconv(raw, &in, &in_left, &dst, &dst_left) : iconv(raw, nullptr, nullptr, &dst, &dst_left);
    // Output is appended before the result is examined, because iconv may have converted good
    // bytes ahead of the one it stopped at.
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != static_cast<std::size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    // E2BIG only says that the buffer is full; the bytes written are already saved, so the loop
    // goes on with an empty buffer.
    if (errno == E2BIG) continue;
    if (strict) return std::nullopt;
    // These three bytes are U+FFFD in UTF-8. After a disallowed sequence one input byte is skipped
    // and conversion resumes, so 'a', 0xFF, 'b' read as UTF-8 gives 'a', U+FFFD, 'b'.
    out += "\xEF\xBF\xBD";
    if (errno == EINVAL) break;  // an incomplete sequence at the end
    ++in;
    --in_left;
  }
  return out;
}

// The charset a page declares in a <meta> tag of its first 1024 bytes, as a browser looks for
// it: <meta charset="windows-1252"> or <meta http-equiv="Content-Type" content="text/html;
// charset=windows-1252">. Empty text when there is none.
std::string meta_charset(const std::string& bytes) {
  std::string head = bytes.substr(0, 1024);
  // Lower case makes the tag and attribute searches below independent of case, and it lets
  // decode_body compare the returned label with "utf-16".
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
    const std::string tag = head.substr(at, head.find('>', at) - at);
    // Looks at each "charset" in the tag until one is followed by '='. This finds the attribute
    // form and the form inside content="..." alike, since quotes and blanks before the value are
    // skipped.
    for (std::size_t name = tag.find("charset"); name != std::string::npos; name = tag.find("charset", name + 7)) {
      std::size_t i = tag.find_first_not_of(" \t\r\n", name + 7);
      if (i == std::string::npos || tag[i] != '=') continue;
      i = tag.find_first_not_of(" \t\r\n\"'", i + 1);
      if (i == std::string::npos) break;
      const std::size_t end = tag.find_first_of(" \t\r\n\"';/", i);
      return tag.substr(i, end == std::string::npos ? std::string::npos : end - i);
    }
  }
  return {};
}

// The body as text, in the character set the response declares, else the one an HTML page
// declares in a <meta> tag. Without either: UTF-8 when the bytes are UTF-8, else ISO-8859-1,
// which every byte sequence is.
std::string decode_body(const std::string& bytes, const std::optional<std::string>& content_type) {
  // A charset in the header outranks the page's own tag. The two also fail differently: an unknown
  // one in the header throws below, while an unknown one in a tag falls through to the UTF-8 and
  // ISO-8859-1 guesses.
  const std::string charset = content_type ? declared_charset(*content_type) : std::string();
  if (charset.empty()) {
    const bool html = !content_type || text::lower(*content_type).find("html") != std::string::npos;
    if (const std::string declared = html ? meta_charset(bytes) : std::string(); !declared.empty()) {
      // A tag names the charset of the bytes it stands in, so a UTF-16 label cannot be meant.
      const std::string label = text::starts_with(declared, "utf-16") ? "utf-8" : declared;
      if (std::optional<std::string> decoded = to_utf8(bytes, label, false)) return *decoded;
    }
    // Strict mode makes this a test as well as a conversion: one sequence that is not UTF-8 gives
    // nullopt, and the bytes are then read as ISO-8859-1.
    if (std::optional<std::string> utf8 = to_utf8(bytes, "UTF-8", true)) return *utf8;
    return *to_utf8(bytes, "ISO-8859-1", false);
  }
  std::optional<std::string> decoded = to_utf8(bytes, charset, false);
  if (!decoded) throw std::runtime_error("unknown character set '" + charset + "'");
  return *decoded;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  // A file that could not be opened has its fail bit set without end-of-file and throws here. An
  // empty file leaves in good and yields an empty string.
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read the downloaded page");
  return body.str();
}

// A private file name in the temporary directory, removed again when this goes.
class TemporaryFile {
 public:
  TemporaryFile() {
    std::string pattern = (fs::temp_directory_path() / "velmora-web-XXXXXX").string();
    // mkstemp creates the file and writes the chosen name over the X characters in pattern. The
    // descriptor is closed at once because the download and read_file work by path.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("cannot create a temporary file: " + std::generic_category().message(errno));
    ::close(fd);
    path_ = pattern;
  }
  ~TemporaryFile() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  // A copy would hold the same path, and the first of the two to go would remove the file under
  // the other.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- text of a parsed document --------------------------------------------------------------------

struct GumboDeleter {
  // The tree must be freed with the same options it was parsed with, since they carry the
  // deallocator.
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};
using Document = std::unique_ptr<GumboOutput, GumboDeleter>;

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '_'; }

// The parser's time grows with the square of how deeply elements nest (20,000 levels take
// seconds, a few hundred thousand hours), so a page is measured before it is parsed. The
// measure follows start and end tags by name, leaving out void elements and those that close
// themselves when a sibling starts; it over-counts only pages that leave other elements open.
constexpr std::size_t kMaxNesting = 4096;

// Where "</name" (any letter case) next starts from position from; the end when it does not.
std::size_t end_tag(const std::string& html, std::size_t from, std::string_view name) {
  for (std::size_t at = html.find("</", from); at != std::string::npos; at = html.find("</", at + 2)) {
    if (at + 2 + name.size() > html.size()) break;
    bool same = true;
    for (std::size_t n = 0; n < name.size() && same; ++n)
      same = std::tolower(static_cast<unsigned char>(html[at + 2 + n])) == name[n];
    if (same) return at;
  }
  return html.size();
}

// Keeps a stack of open element names and returns its greatest height. "<div><p><span>" measures
// 2, because p is in the flat set. The scan stops as soon as the limit is passed, so a result
// above kMaxNesting means too deep and not the true depth.
std::size_t nesting_depth(const std::string& html) {
  static const std::set<std::string, std::less<>> flat = {
      "area",  "base",   "br",    "col",   "embed", "hr",    "img", "input", "link",   "meta",
      "param", "source", "track", "wbr",   "p",     "li",    "dt",  "dd",    "option", "optgroup",
      "tr",    "td",     "th",    "thead", "tbody", "tfoot", "rb",  "rt",    "rp"};
  static const std::set<std::string, std::less<>> raw = {"script", "style", "textarea", "title", "xmp", "plaintext"};
  std::vector<std::string> open;
  // Counts how often each name is on the stack, so that an end tag with no open partner is
  // dismissed without searching the stack.
  std::map<std::string, std::size_t, std::less<>> open_count;
  std::size_t deepest = 0;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string::npos) {
    // Tags inside a comment do not nest, so the scan jumps behind its end; an unclosed comment
    // ends the measuring.
    if (html.compare(i, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", i + 4);
      if (end == std::string::npos) break;
      i = end + 3;
      continue;
    }
    const bool closing = i + 1 < html.size() && html[i + 1] == '/';
    std::size_t j = i + (closing ? 2 : 1);
    std::size_t k = j;
    while (k < html.size() && name_char(html[k])) ++k;
    // A '<' that starts no tag name, as in "a < b" or a doctype, is stepped over by one character.
    if (k == j || !std::isalpha(static_cast<unsigned char>(html[j]))) {
      ++i;
      continue;
    }
    const std::string name = text::lower(html.substr(j, k - j));
    const std::size_t gt = html.find('>', k);
    if (gt == std::string::npos) break;
    i = gt + 1;
    if (closing) {
      auto it = open_count.find(name);
      if (it == open_count.end() || it->second == 0) continue;
      // An end tag also closes what was left open inside its element: with div, b and i open,
      // "</b>" pops i and then b and leaves div.
      while (!open.empty()) {
        std::string top = std::move(open.back());
        open.pop_back();
        --open_count[top];
        if (top == name) break;
      }
      continue;
    }
    // The content of these elements is text, so a '<' in a script must not count. The scan resumes
    // at the end tag, which is then ignored because the element was never put on the stack.
    if (raw.count(name) != 0) {
      i = end_tag(html, i, name);
      continue;
    }
    if (flat.count(name) != 0 || html[gt - 1] == '/') continue;
    open.push_back(name);
    ++open_count[name];
    deepest = std::max(deepest, open.size());
    if (deepest > kMaxNesting) break;
  }
  return deepest;
}

// The depth check has to come before the parser runs, as its cost is what the check limits. The
// returned Document owns the tree, and text must be copied out of its nodes before it goes.
Document parse_html(const std::string& html) {
  if (nesting_depth(html) > kMaxNesting)
    throw std::runtime_error("the page nests elements more than " + std::to_string(kMaxNesting) + " levels deep");
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (out == nullptr) throw std::runtime_error("the HTML parser failed");
  return Document(out);
}

bool removed_element(const GumboNode* node) {
  // A node keeps its data in a union, so the type is tested before v.element is read; text and
  // document nodes have no tag there.
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return false;
  switch (node->v.element.tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_HEADER: return true;
    default: return false;
  }
}

bool is_text(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE;
}

// Returns a null pointer for nodes without a child list, such as text and comments, which walk
// treats as leaves.
const GumboVector* children_of(const GumboNode* node) {
  if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) return &node->v.element.children;
  return nullptr;
}

// Visits the nodes below root in document order (an explicit stack: pages nest deeply).
template <class Visit>
void walk(const GumboNode* root, Visit&& visit) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    // A visitor that returns false skips the children of this node only; the walk continues with
    // what is already on the stack.
    if (!visit(node)) continue;
    if (const GumboVector* kids = children_of(node)) {
      // Children are pushed last to first so that the first is popped next. For children a and b,
      // a and everything below it is visited before b.
      for (unsigned i = kids->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
    }
  }
}

// Splits at every line break Python's str.splitlines knows: LF, CR, CR LF, VT, FF, FS, GS, RS,
// NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t width = 0;
    // The width of a break is counted in bytes, and 0 means an ordinary byte. CR LF counts as one
    // break of width 2, so it does not produce an empty line in between.
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E))
      width = 1;
    else if (c == '\r')
      width = i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85)
      width = 2;
    else if (c == 0xE2 && s.compare(i, 3, "\xE2\x80\xA8") == 0)
      width = 3;
    else if (c == 0xE2 && s.compare(i, 3, "\xE2\x80\xA9") == 0)
      width = 3;
    if (width == 0) {
      current.push_back(s[i]);
      continue;
    }
    lines.push_back(std::move(current));
    current.clear();
    // The loop adds one more itself, so a three-byte separator advances by 2 here and 1 there.
    i += width - 1;
  }
  // Text after the last break forms a line, but a break at the very end adds no empty one: "a\n"
  // gives just "a", while "a\n\nb" gives "a", "" and "b".
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// Strips each piece, drops the empty ones and joins the rest with sep.
std::string join_stripped(const std::vector<std::string>& pieces, std::string_view sep) {
  std::vector<std::string> kept;
  for (const std::string& piece : pieces) {
    std::string stripped = text::strip(piece);
    if (!stripped.empty()) kept.push_back(std::move(stripped));
  }
  return text::join(kept, sep);
}

// Collects the text nodes outside the removed elements and puts each on its own line. Text is
// copied into pieces, so it does not depend on the tree.
std::string parser_text(const std::string& html) {
  const Document doc = parse_html(html);
  std::vector<std::string> pieces;
  walk(doc->document, [&](const GumboNode* node) {
    if (removed_element(node)) return false;
    if (is_text(node)) pieces.emplace_back(node->v.text.text);
    return true;
  });
  // The second pass cleans breaks inside a single text node: " a\n  b " and "c" first join to "a\n
  // b\nc" and then become "a\nb\nc".
  return join_stripped(split_lines(join_stripped(pieces, "\n")), "\n");
}

std::optional<std::string> parser_title(const std::string& html) {
  const Document doc = parse_html(html);
  const GumboNode* title = nullptr;
  walk(doc->document, [&](const GumboNode* node) {
    // walk cannot be stopped from inside, so after the first title each remaining node is turned
    // away and the stack drains without going deeper.
    if (title != nullptr) return false;
    if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_TITLE) {
      title = node;
      return false;
    }
    return true;
  });
  if (title == nullptr) return std::nullopt;
  std::vector<std::string> pieces;
  walk(title, [&](const GumboNode* node) {
    if (is_text(node)) pieces.emplace_back(node->v.text.text);
    return true;
  });
  // A title element without text gives an empty string, and a page without the element gives
  // nullopt; fetch replaces both with the host.
  return join_stripped(pieces, "");
}

// ---- text by patterns (no parser) -------------------------------------------------------------------

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Pattern = std::unique_ptr<pcre2_code, CodeDeleter>;

// UTF mode makes a pattern match whole characters, and it makes a subject that is not valid UTF-8
// fail with an error code. The patterns are constants, so one that does not compile is reported as
// a logic_error.
Pattern compile(const char* pattern, uint32_t flags) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   flags | PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code == nullptr) throw std::logic_error(std::string("bad pattern ") + pattern);
  return Pattern(code);
}

std::string pcre_error(int code) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(code, buffer, sizeof buffer);
  return reinterpret_cast<const char*>(buffer);
}

// Every match of pattern in subject replaced by replacement (taken literally).
std::string replace_matches(const pcre2_code* pattern, const std::string& subject, const std::string& replacement) {
  // The first guess leaves room for the subject and some growth. If it is too small, the overflow
  // flag makes PCRE2 report the needed length, and the second attempt runs with a buffer of that
  // size.
  std::string out(subject.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc =
        pcre2_substitute(pattern, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                         PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                         nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                         reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      // On success length excludes the terminating zero, so the resize cuts the unused tail of the
      // buffer.
      out.resize(length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) throw std::runtime_error("text extraction failed: " + pcre_error(rc));
    out.assign(length + 1, '\0');
  }
  throw std::runtime_error("text extraction failed");
}

// Every run of white space (any Unicode white space) as one space.
std::string collapse_space(const std::string& s) {
  std::string out;
  bool in_space = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character: 0x41 is one byte, 0xC3 starts two, 0xE2
    // three and 0xF0 four. The next line clips it, so a sequence cut off at the end is not read
    // past the string.
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    len = std::min(len, s.size() - i);
    const std::string_view cp(s.data() + i, len);
    // Stripping a single character leaves nothing exactly when it is white space, which puts the
    // decision in text::strip. Only the first character of a run writes a space.
    if (text::strip(cp).empty()) {
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      out.append(cp);
      in_space = false;
    }
    i += len;
  }
  return out;
}

// Unlike parser_text, this keeps the text of nav, header and footer elements and returns a single
// line.
std::string pattern_text(const std::string& html) {
  static const Pattern script = compile("<script[^>]*>.*?</script>", PCRE2_CASELESS | PCRE2_DOTALL);
  static const Pattern style = compile("<style[^>]*>.*?</style>", PCRE2_CASELESS | PCRE2_DOTALL);
  static const Pattern tag = compile("<[^>]+>", 0);
  // Scripts and styles go first, together with their content; removing only the tags would leave
  // their code in the text. Tags become a space, so that "<p>a</p><p>b</p>" reads "a b" and not
  // "ab".
  std::string s = replace_matches(script.get(), html, "");
  s = replace_matches(style.get(), s, "");
  s = replace_matches(tag.get(), s, " ");
  return text::strip(collapse_space(s));
}

std::optional<std::string> pattern_title(const std::string& html) {
  static const Pattern title = compile("<title[^>]*>([^<]+)</title>", PCRE2_CASELESS);
  // The compiled pattern is shared between calls, while the match data is written during matching
  // and so belongs to one call.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(pcre2_match_data_create_from_pattern(title.get(), nullptr));
  const int rc =
      pcre2_match(title.get(), reinterpret_cast<PCRE2_SPTR>(html.data()), html.size(), 0, 0, match.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw std::runtime_error("title extraction failed: " + pcre_error(rc));
  // The vector holds pairs of offsets: 0 and 1 bound the whole match, 2 and 3 the captured title.
  // For "<title> Hi </title>" the latter are 7 and 11, and stripping leaves "Hi".
  const PCRE2_SIZE* at = pcre2_get_ovector_pointer(match.get());
  return text::strip(html.substr(at[2], at[3] - at[2]));
}

}  // namespace

// ---- WebSource ------------------------------------------------------------------------------------

WebSource::WebSource(double seconds, std::optional<std::string> agent)
    : timeout(seconds), user_agent(agent && !agent->empty() ? *agent : DEFAULT_USER_AGENT) {}

std::vector<SourceResult> WebSource::search(const std::string&, std::optional<int>, const Options&) {
  logger()->warn("Web search not implemented. Override WebSource.search() or use a specific search API.");
  return {};
}

// Failures inside the try, a refused scheme included, are logged and give nullopt. They are not
// cached, so the same address is tried again on the next call.
std::optional<SourceResult> WebSource::fetch(const std::string& identifier, const Options& options) {
  if (std::optional<SourceResult> hit = get_cached(identifier)) return hit;
  const Address address = split_address(identifier);
  try {
    // Extraction is on unless the option turns it off, and options that are not an object count as
    // absent.
    const Json extract = options.is_object() ? options.value("extract_text", Json(true)) : Json(true);
    if (address.scheme != "http" && address.scheme != "https")
      throw std::runtime_error("only http and https addresses are fetched");

    http::Request request;
    request.method = "GET";
    request.url = identifier;
    request.headers = {{"User-Agent", user_agent}};
    // The timeout is in seconds and may be fractional: 2.5 becomes 2500 ms. The same limit applies
    // to connecting and to the request.
    const auto limit = std::chrono::milliseconds(static_cast<long long>(timeout * 1000.0));
    request.timeout = limit;
    request.connect_timeout = limit;

    // The page goes to a file as it arrives, so that an oversized one is cut off, not held.
    const TemporaryFile file;
    bool too_large = false;
    const std::size_t cap = max_body_bytes;
    const http::Response response =
        http::download(request, file.path(), [&](std::uint64_t blocks, std::uint64_t block_size, std::int64_t total) {
          // An announced total above the cap stops the transfer early; a negative total is not
          // compared, and the blocks received decide. With a cap of 1,000,000 and blocks of 8192
          // bytes, the 123rd block makes 1,007,616 and ends it.
          too_large = (total >= 0 && static_cast<std::uint64_t>(total) > cap) || blocks * block_size > cap;
          return !too_large;
        });
    const std::string too_large_text = "the page is larger than " + std::to_string(cap) + " bytes";
    // Tested before the status, so that a transfer stopped by the callback is reported as too
    // large, whatever the response says about it.
    if (too_large) throw std::runtime_error(too_large_text);
    if (response.status == 0) throw std::runtime_error(response.error.empty() ? "no answer" : response.error);
    if (response.status >= 400 && response.status <= 599)
      throw std::runtime_error("HTTP " + std::to_string(response.status) + ": " + reason_phrase(response.status));
    const std::string bytes = response.ok() ? read_file(file.path()) : response.body;
    // The actual size is checked as well, which also covers a body taken from response.body
    // instead of the file.
    if (bytes.size() > cap) throw std::runtime_error(too_large_text);

    const std::optional<std::string> content_type = response.header("Content-Type");
    const std::string body = decode_body(bytes, content_type);
    // Without a Content-Type, or with another type than text/html, the decoded body is returned as
    // it is. The title is looked for in either case.
    const bool html = truthy(extract) && content_type && content_type->find("text/html") != std::string::npos;
    std::string content = html ? _extract_text(body) : body;
    std::optional<std::string> title = _extract_title(body);
    if (!title || title->empty()) title = address.netloc;

    Json metadata = Json::object();
    metadata["status_code"] = response.status;
    metadata["content_type"] = content_type ? Json(*content_type) : Json();
    // Counts the characters of the returned text after extraction, not the bytes received.
    metadata["content_length"] = text::code_points(content);
    SourceResult result{std::move(title), std::move(content), identifier, source_name(), {},
                        local_now(),      std::move(metadata)};
    cache_result(identifier, result);
    return result;
  } catch (const std::exception& e) {
    std::string why = e.what();
    // An exception's message may quote the address, so the credentials are cut out of it
    // separately; without_credentials handles only the identifier.
    if (!address.userinfo.empty()) why = text::replace_all(std::move(why), address.userinfo + "@", "");
    logger()->error("{}", platform::log::redact("Web fetch error for " + without_credentials(identifier) + ": " + why));
  }
  return std::nullopt;
}

// Fetches one after another in the given order. Failed addresses are left out, so the results can
// be fewer than urls and must be matched by their url, not by position.
std::vector<SourceResult> WebSource::fetch_multiple(const std::vector<std::string>& urls, const Options& options) {
  std::vector<SourceResult> results;
  for (const std::string& url : urls) {
    if (std::optional<SourceResult> result = fetch(url, options)) results.push_back(std::move(*result));
  }
  return results;
}

std::string WebSource::_extract_text(const std::string& html) {
  // The parser route keeps line breaks between pieces of text, while the pattern route returns one
  // line.
  return html_parser_ ? parser_text(html) : pattern_text(html);
}

std::optional<std::string> WebSource::_extract_title(const std::string& html) {
  return html_parser_ ? parser_title(html) : pattern_title(html);
}

}  // namespace velmora::sdk::sources
