/*
 * Turns the JSON text stored for a node or relationship back into its property list or its labels.
 * The text is parsed as a whole first; then property values pass through decode_value,
 * decode_scalar and, for one-key marker objects, decode_marked, while names are interned in the
 * graph as they are met. A shape outside the accepted ones ends in DamagedStore naming the record,
 * so the caller gets a complete list or an exception.
 */
#include "graphd/storage/stored_values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/json.h"

namespace velmora::graphd::storage {

using nlohmann::json;

namespace {

// About a billion years either side of 1970, the range of Cypher's years: the calendar's
// arithmetic holds well inside it.
constexpr int64_t kMaxDays = 366'000'000'000;
// 366,000,000,000 days times 86,400 is about 3.2e16 seconds, far below the int64_t limit of about
// 9.2e18, so negating it as a lower bound cannot overflow either.
constexpr int64_t kMaxSeconds = kMaxDays * 86'400;
constexpr int64_t kMaxNanos = 999'999'999;
constexpr int64_t kMaxOffsetSeconds = 18 * 3600;

// What one stored value is read for: the record and property it belongs to, for the error.
struct Site {
  RecordName owner;
  // A reference to the key inside the parsed JSON, so a Site must not outlive that object.
  const std::string& key;
  [[noreturn]] void damaged(const std::string& what) const {
    throw DamagedStore(owner.text() + ": property '" + key + "' " + what);
  }
};

// An integer of the text between least and most.
int64_t whole(const json& j, int64_t least, int64_t most, const Site& at, const std::string& form) {
  // Unsigned is tested first because nlohmann's is_number_integer is true for unsigned numbers
  // too, and reading a large one as int64_t would wrap: 18446744073709551615 would become -1 and
  // pass. That branch needs no test against least, which is zero or negative in the calls here. A
  // float such as 1.0 fits neither branch and is refused.
  bool fits = false;
  if (j.is_number_unsigned())
    fits = most >= 0 && j.get<uint64_t>() <= static_cast<uint64_t>(most);
  else if (j.is_number_integer())
    fits = j.get<int64_t>() >= least && j.get<int64_t>() <= most;
  if (!fits) at.damaged("holds a malformed " + form);
  return j.get<int64_t>();
}
int64_t whole(const json& j, int64_t bound, const Site& at, const std::string& form) {
  return whole(j, -bound, bound, at, form);
}

// {"$localdatetime": [seconds, nanos]} and {"$datetime": [seconds, nanos, offset(, zone)]}.
const json& temporal_parts(const json& parts, size_t least, size_t most, const Site& at, const std::string& form) {
  // The size is checked before parts[0] and parts[1] are read, since indexing past the end of a
  // const JSON array is undefined. An offset or zone is left for the caller to check.
  if (!parts.is_array() || parts.size() < least || parts.size() > most) at.damaged("holds a malformed " + form);
  whole(parts[0], kMaxSeconds, at, form);
  whole(parts[1], 0, kMaxNanos, at, form);
  return parts;
}

Value decode_marked(const json& j, const Site& at) {
  static constexpr std::string_view kForms[] = {"$date", "$localdatetime", "$datetime", "$float"};
  // The size test comes first: an empty object has no first entry whose key could be read.
  if (j.size() != 1 || std::find(std::begin(kForms), std::end(kForms), j.begin().key()) == std::end(kForms))
    at.damaged("holds a map, which no property can hold");
  const std::string& form = j.begin().key();
  const json& v = j.begin().value();
  if (form == "$date") return Value(Date{whole(v, kMaxDays, at, "$date")});
  if (form == "$localdatetime") {
    const json& p = temporal_parts(v, 2, 2, at, "$localdatetime");
    // The narrowing to int32_t loses nothing, as temporal_parts has held the nanos to 0 to
    // 999,999,999.
    return Value(LocalDateTime{p[0].get<int64_t>(), p[1].get<int32_t>()});
  }
  if (form == "$datetime") {
    const json& p = temporal_parts(v, 3, 4, at, "$datetime");
    DateTime d{p[0].get<int64_t>(), p[1].get<int32_t>(),
               static_cast<int32_t>(whole(p[2], kMaxOffsetSeconds, at, "$datetime")), nullptr};
    // The fourth part is optional; without it zone_id stays null and the offset alone places the
    // time.
    if (p.size() == 4) {
      if (!p[3].is_string() || p[3].get_ref<const std::string&>().empty()) at.damaged("holds a malformed $datetime");
      d.zone_id = std::make_shared<const std::string>(p[3].get<std::string>());
    }
    return Value(std::move(d));
  }
  // JSON has no number for these three values, so they are stored as strings. Another string, or a
  // value that is no string, falls through to the error below.
  if (form == "$float" && v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "NaN") return Value(std::nan(""));
    if (s == "Infinity") return Value(HUGE_VAL);
    if (s == "-Infinity") return Value(-HUGE_VAL);
  }
  at.damaged("holds a malformed " + form);
}

// A value a property may hold on its own or as an item of a list.
Value decode_scalar(const json& j, const Site& at) {
  switch (j.type()) {
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      // Above 9223372036854775807 the conversion to int64_t would wrap to a negative number, so
      // the store is refused instead.
      if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t{std::numeric_limits<int64_t>::max()})
        at.damaged("holds an integer out of range");
      return Value(j.get<int64_t>());
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::string: return Value(j.get<std::string>());
    case json::value_t::object: return decode_marked(j, at);
    // Null ends here as well, also as an item of a list.
    default: at.damaged(std::string("holds ") + j.type_name() + ", which no property can hold");
  }
}

// Lists hold values of one type, none of them null or a list, as the engine stores them.
Value decode_value(const json& j, const Site& at) {
  // An empty array gives an empty list, as there is no item to compare types with.
  if (!j.is_array()) return decode_scalar(j, at);
  List items;
  items.reserve(j.size());
  for (const json& e : j) {
    if (e.is_array()) at.damaged("holds a list inside a list");
    items.push_back(decode_scalar(e, at));
    // Comparing with the first item is enough to keep the list to one type: in [1, 2, "a"] the
    // third item fails against the 1.
    if (items.back().type() != items.front().type()) at.damaged("holds a list of mixed types");
  }
  return Value(std::move(items));
}

// `what` is a plural noun, to fit the wording of the message.
json parse_checked(std::string_view text, RecordName owner, const char* what) {
  try {
    return platform::json::parse<json>(text);
  } catch (const platform::json::ParseError& e) {
    throw DamagedStore(owner.text() + ": its " + what + " are not readable: " + e.what());
  }
}

}  // namespace

PropertyList decode_properties(Graph& g, std::string_view text, RecordName owner) {
  const json o = parse_checked(text, owner, "properties");
  if (!o.is_object()) throw DamagedStore(owner.text() + ": its properties are not a map");
  PropertyList out;
  out.reserve(o.size());
  // nlohmann's default object is a sorted map, so the list comes out in order of key name rather
  // than in the order of the text.
  for (auto it = o.begin(); it != o.end(); ++it)
    out.emplace_back(g.keys.intern(it.key()), decode_value(it.value(), Site{owner, it.key()}));
  return out;
}

LabelList decode_labels(Graph& g, std::string_view text, RecordName owner) {
  const json a = parse_checked(text, owner, "labels");
  if (!a.is_array()) throw DamagedStore(owner.text() + ": its labels are not a list");
  LabelList out;
  for (const json& l : a) {
    // The type is tested before get_ref, which throws its own exception on a value that is not a
    // string.
    if (!l.is_string() || l.get_ref<const std::string&>().empty())
      throw DamagedStore(owner.text() + ": a label is not a name");
    const uint32_t id = g.labels.intern(l.get<std::string>());
    // Interning gives equal names the same id, so comparing ids finds a repeated label. The scan
    // is linear over the labels already read for this one node.
    if (std::find(out.begin(), out.end(), id) != out.end())
      throw DamagedStore(owner.text() + ": it carries label " + l.get<std::string>() + " twice");
    out.push_back(id);
  }
  return out;
}

}  // namespace velmora::graphd::storage
