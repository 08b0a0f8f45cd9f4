/*
 * Packs C++ values into PackStream bytes and reads them back, checking both directions against
 * fixed bytes and by equality. Values go through packed() and then either hex(), for the exact
 * encoding, or unpack(), for a round trip; some tests drive an Unpacker themselves to read a
 * single field or to set a memory budget. PackOptions select between the current forms and the
 * older Bolt 4 ones. Further on, hand-written, cut and randomly changed bytes must end in
 * ProtocolError when they cannot be read, and no other exception may come out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "platform/bolt/packstream.h"

namespace velmora::platform::bolt {
namespace {

// A space goes before each byte except the first, so n bytes give 3n - 1 characters;
// SizesSwitchMarkersAtTheirLimits relies on this to turn expected text back into a byte count.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: as a signed char, a byte such as C8 would be negative and c >> 4
  // would index before the start of digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string packed(const Value& v, PackOptions o = {}) {
  std::string out;
  pack(out, v, o);
  return out;
}

// The element id is derived from the numeric id, so calls with the same id give equal nodes, and a
// relationship can name "4:db:1" as its end and match sample_node(1).
Node sample_node(std::int64_t id) {
  return Node{id, {"Person", "Author"}, Map{{"name", "Ada"}, {"born", 1815}}, "4:db:" + std::to_string(id)};
}

TEST(PackStream, EncodesWithTheSmallestMarker) {
  struct Case {
    Value value;
    std::string bytes;
  } cases[] = {
      {Value(), "C0"},
      {true, "C3"},
      {false, "C2"},
      {0, "00"},
      {127, "7F"},
      {-16, "F0"},
      {-17, "C8 EF"},
      {-128, "C8 80"},
      {128, "C9 00 80"},
      {-129, "C9 FF 7F"},
      {32768, "CA 00 00 80 00"},
      {std::int64_t{2147483648}, "CB 00 00 00 00 80 00 00 00"},
      {std::numeric_limits<std::int64_t>::min(), "CB 80 00 00 00 00 00 00 00"},
      {1.1, "C1 3F F1 99 99 99 99 99 9A"},
      {"", "80"},
      {"a", "81 61"},
      {Bytes{"\x01"}, "CC 01 01"},
      {List{}, "90"},
      {List{1, "a"}, "92 01 81 61"},
      {Map{}, "A0"},
      {Map{{"a", 1}}, "A1 81 61 01"},
      {Date{19000}, "B1 44 C9 4A 38"},
  };
  // The integer cases sit on both sides of each width limit. One byte holds -16 to 127, so -17
  // needs C8 and an int8; 128 no longer fits a signed int8 and becomes C9 00 80; 32768 needs an
  // int32 and 2147483648 an int64. Date{19000} is a structure of one field (B1) with tag 44, and
  // 19000 is 4A38 in hex, so the field is the int16 C9 4A 38.
  for (const auto& c : cases) {
    EXPECT_EQ(hex(packed(c.value)), c.bytes) << c.value.type_name();
  }
}

// Up to 15 the size sits in the low half of the marker itself (8F, 9F, AF). From 16 it follows the
// marker in one byte, from 256 in two and from 65536 in four, high byte first.
TEST(PackStream, SizesSwitchMarkersAtTheirLimits) {
  struct Case {
    std::size_t size;
    std::string marker_string, marker_list, marker_map;
  } cases[] = {
      {15, "8F", "9F", "AF"},
      {16, "D0 10", "D4 10", "D8 10"},
      {255, "D0 FF", "D4 FF", "D8 FF"},
      {256, "D1 01 00", "D5 01 00", "D9 01 00"},
      {65535, "D1 FF FF", "D5 FF FF", "D9 FF FF"},
      {65536, "D2 00 01 00 00", "D6 00 01 00 00", "DA 00 01 00 00"},
  };
  for (const auto& c : cases) {
    const std::string s(c.size, 'q');
    List l(c.size, Value(1));
    Map m;
    // The keys must differ, because a repeated key collapses into one entry on reading and the
    // round trip would then come back smaller than c.size.
    for (std::size_t i = 0; i < c.size; ++i) m.append("k" + std::to_string(i), i);
    const std::string ps = packed(s), pl = packed(l), pm = packed(m);
    // Only the header is compared, and its length comes from the expected text: "D1 01 00" has 8
    // characters, and (8 + 1) / 3 is 3 bytes.
    EXPECT_EQ(hex(ps.substr(0, (c.marker_string.size() + 1) / 3)), c.marker_string);
    EXPECT_EQ(hex(pl.substr(0, (c.marker_list.size() + 1) / 3)), c.marker_list);
    EXPECT_EQ(hex(pm.substr(0, (c.marker_map.size() + 1) / 3)), c.marker_map);
    // Reading the whole value back shows that the size in the header agrees with the contents
    // written after it.
    EXPECT_EQ(unpack(ps), Value(s));
    EXPECT_EQ(unpack(pl), Value(l));
    EXPECT_EQ(unpack(pm), Value(m));
  }
}

TEST(PackStream, EveryValueTypeRoundTrips) {
  Relationship knows{7, 1, 2, "KNOWS", Map{{"since", 1999}}, "5:db:7", "4:db:1", "4:db:2"};
  // The walk goes 1, 2, 1: along KNOWS, then back against LIKES, which also runs from 1 to 2. That
  // covers a node visited twice and a relationship walked in reverse.
  Path path{{sample_node(1), sample_node(2), sample_node(1)},
            {knows, Relationship{8, 1, 2, "LIKES", {}, "5:db:8", "4:db:1", "4:db:2"}}};
  // Several entries are edge values: a byte string with a NUL inside, hence its explicit length of
  // 2; the last nanosecond of a day, 86'399'999'999'999; and a year before 1. The Paris date-time
  // must state the offset its zone has at that instant, +3600 in November, because the reader
  // works the offset out from the zone and a different one would compare unequal.
  const Value values[] = {
      Value(),
      true,
      std::int64_t{-9},
      std::numeric_limits<std::int64_t>::max(),
      3.25,
      -0.0,
      std::numeric_limits<double>::infinity(),
      "ünïcode ✓",
      Bytes{std::string("\0\xff", 2)},
      List{1, List{2, List{}}, Map{{"x", Value()}}},
      Map{{"b", 1}, {"a", List{"x"}}},
      sample_node(42),
      knows,
      UnboundRelationship{3, "T", Map{{"w", 0.5}}, "5:db:3"},
      path,
      Date::from_civil(1815, 12, 10),
      Date::from_civil(-44, 3, 15),
      Time{3'600'000'000'123, 3600},
      LocalTime{86'399'999'999'999},
      LocalDateTime::from_civil(2024, 2, 29, 23, 59, 58, 5),
      DateTime{1'700'000'000, 999'999'999, -18000, ""},
      DateTime{1'700'000'000, 0, 3600, "Europe/Paris"},
      Duration{14, -3, 86401, 7},
      Point{4326, 1.5, -2.5, 0, false},
      Point{9157, 1, 2, 3, true},
      Structure{0x7A, {1, "x"}},
  };
  for (const Value& v : values) {
    EXPECT_EQ(unpack(packed(v)), v) << v.type_name() << " " << hex(packed(v));
  }
  // NaN is not equal to itself, so it cannot go through the equality check of the loop above.
  const Value nan = unpack(packed(std::nan("")));
  EXPECT_TRUE(std::isnan(nan.as_double()));
}

TEST(PackStream, BoltFourFormsOmitElementIdsAndWriteLocalDateTimes) {
  // With these options a Node is written without its element id, and a DateTime takes the legacy
  // tag.
  const PackOptions v44{false, false};
  Node n = sample_node(5);
  Value back = unpack(packed(n, v44));
  EXPECT_EQ(back.as<Node>().element_id, "5");  // filled from the numeric id
  EXPECT_EQ(back.as<Node>().labels, n.labels);
  // The low half of the first byte is the field count and the second byte is the tag 4E, so B3
  // against B4 shows the one field, the element id, that is left out.
  EXPECT_EQ(hex(packed(n, v44).substr(0, 2)), "B3 4E");
  EXPECT_EQ(hex(packed(n).substr(0, 2)), "B4 4E");

  // 2023-11-14T22:13:20 UTC shown at +02:00: legacy form carries local seconds.
  DateTime dt{1'700'000'000, 0, 7200, ""};
  const std::string legacy = packed(dt, v44);
  EXPECT_EQ(static_cast<unsigned char>(legacy[1]), tag::kLegacyDateTime);
  // Unpacking the whole value would hide what was written, since the reader turns local seconds
  // back into UTC. The header is therefore consumed by hand, and the next value() is the raw first
  // field, 1'700'007'200.
  Unpacker u(legacy);
  std::size_t fields;
  std::uint8_t t;
  u.struct_header(fields, t);
  EXPECT_EQ(u.value().as_int(), 1'700'000'000 + 7200);
  EXPECT_EQ(unpack(legacy), Value(dt));
  EXPECT_EQ(static_cast<unsigned char>(packed(dt)[1]), tag::kDateTime);
}

// A zoned date-time travels as seconds and the zone's name; the reader takes the offset from the
// zone database, in the UTC form and the legacy wall-clock form alike.
TEST(PackStream, ZonedDateTimesReadBackWithTheZonesOffsetAtTheInstant) {
  const PackOptions v44{false, false};
  // One zone with two offsets: a reader that ignored the season, or took the offset of the present
  // day, would fail for either winter or summer.
  const DateTime winter{1'705'746'645, 0, 0, "Europe/London"};     // 2024-01-20T10:30:45Z
  const DateTime summer{1'721'471'445, 0, 3600, "Europe/London"};  // 2024-07-20T10:30:45Z
  for (const DateTime& d : {winter, summer}) {
    EXPECT_EQ(static_cast<unsigned char>(packed(d)[1]), tag::kDateTimeZoneId);
    EXPECT_EQ(unpack(packed(d)), Value(d)) << d.to_string();
    EXPECT_EQ(static_cast<unsigned char>(packed(d, v44)[1]), tag::kLegacyDateTimeZoneId);
    EXPECT_EQ(unpack(packed(d, v44)), Value(d)) << d.to_string();
  }
  // The stored seconds stay UTC and only the text is shifted: 10:30:45Z prints as 11:30:45 with
  // +01:00.
  EXPECT_EQ(unpack(packed(summer)).as<DateTime>().to_string(), "2024-07-20T11:30:45+01:00[Europe/London]");
  // A zone this machine does not know keeps its name and the exact instant.
  const DateTime unknown = unpack(packed(DateTime{1'705'746'645, 0, 0, "Mars/Olympus_Mons"})).as<DateTime>();
  EXPECT_EQ(unknown.epoch_seconds, 1'705'746'645);
  EXPECT_EQ(unknown.zone_id, "Mars/Olympus_Mons");
}

TEST(PackStream, PathsKeepDirectionAndSharedNodes) {
  // a -> b <- c : the second relationship runs against the walk.
  Node a = sample_node(1), b = sample_node(2), c = sample_node(3);
  Relationship ab{10, 1, 2, "R", {}, "5:db:10", a.element_id, b.element_id};
  Relationship cb{11, 3, 2, "R", {}, "5:db:11", c.element_id, b.element_id};
  Path p{{a, b, c}, {ab, cb}};
  // Inside a packed path the relationships carry no ends of their own; the walk's signed indices
  // give the direction. The start 3 and end 2 checked below are thus rebuilt by the reader from
  // the nodes and the sign.
  const Path back = unpack(packed(p)).as<Path>();
  // An ASSERT, because the lines below index relationships[1] and must not run on a shorter path.
  ASSERT_EQ(back.length(), 2u);
  EXPECT_EQ(back.relationships[1].start_id, 3);
  EXPECT_EQ(back.relationships[1].end_id, 2);
  EXPECT_EQ(back.end().id, 3);
  EXPECT_EQ(back, p);

  // A walk over one relationship needs two nodes. With only one, pack() throws instead of writing
  // a path that could not be read.
  Path bad{{a}, {ab}};
  std::string out;
  EXPECT_THROW(pack(out, bad), ProtocolError);
}

// The driver's text of temporal values is Neo4j 5's: seconds only when they or the fraction are
// not zero, the fraction in groups of three digits, durations as Cypher prints them.
TEST(PackStream, TemporalTextIsNeo4js) {
  // The nanoseconds of a Duration count upward from its seconds even when these are negative: -91
  // s and 500'000'000 ns make -90.5 s, printed PT-1M-30.5S. Months become years and months (14 is
  // 1Y2M), but seconds never become days, so -86400 is PT-24H. Durations drop trailing zeros of
  // the fraction (6.5S) where date-times keep groups of three (30.500).
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Date::from_civil(2024, 3, 9).to_string(), "2024-03-09"},
      {Date{0}.to_string(), "1970-01-01"},
      {Date{-1}.to_string(), "1969-12-31"},
      {Date::from_civil(10000, 1, 1).to_string(), "+10000-01-01"},
      {LocalDateTime::from_civil(2024, 3, 9, 10, 20, 30, 500'000'000).to_string(), "2024-03-09T10:20:30.500"},
      {LocalDateTime::from_civil(2024, 3, 9, 10, 20, 0).to_string(), "2024-03-09T10:20"},
      {LocalDateTime::from_civil(1969, 12, 31, 23, 59, 59, 1).to_string(), "1969-12-31T23:59:59.000000001"},
      {(DateTime{1'700'000'000, 0, 0, ""}).to_string(), "2023-11-14T22:13:20Z"},
      {(DateTime{1'700'000'000, 120'000, 3600, ""}).to_string(), "2023-11-14T23:13:20.000120+01:00"},
      {(DateTime{0, 0, -34200, ""}).to_string(), "1969-12-31T14:30-09:30"},
      {(DateTime{469'020'674, 645'876'123, 3600, "Europe/Stockholm"}).to_string(),
       "1984-11-11T12:31:14.645876123+01:00[Europe/Stockholm]"},
      {(Time{0, 0}).to_string(), "00:00Z"},
      {(Time{(12 * 3600 + 50 * 60 + 35) * 1'000'000'000LL + 556'000'000, 3600}).to_string(), "12:50:35.556+01:00"},
      {(LocalTime{(12 * 60 + 31) * 60 * 1'000'000'000LL}).to_string(), "12:31"},
      {(Duration{14, 3, 4 * 3600 + 5 * 60 + 6, 500'000'000}).to_string(), "P1Y2M3DT4H5M6.5S"},
      {(Duration{0, 0, 0, 0}).to_string(), "PT0S"},
      {(Duration{0, 14, 16 * 3600 + 12 * 60, 0}).to_string(), "P14DT16H12M"},
      {(Duration{0, 0, 91, 123'456'789}).to_string(), "PT1M31.123456789S"},
      {(Duration{-13, -14, 0, 0}).to_string(), "P-1Y-1M-14D"},
      {(Duration{0, 0, -86400, 0}).to_string(), "PT-24H"},
      {(Duration{0, 0, -1, 500'000'000}).to_string(), "PT-0.5S"},
      {(Duration{0, 0, -91, 500'000'000}).to_string(), "PT-1M-30.5S"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PackStream, MalformedInputIsRefused) {
  using namespace std::string_literals;  // cases with a NUL byte inside
  // "\x85" and "abc" are separate literals because a hex escape would otherwise swallow the
  // letters after it. In the nanoseconds case CA 3B 9A CA 00 is 1'000'000'000, one more than the
  // largest fraction of a second. The two path walks differ in what is absent: index 1 with an
  // empty relationship list, then node 5 in a list of one node.
  struct Case {
    std::string bytes;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"\xC9\x01", "short int16"},
      {"\xC1\x00\x00"s, "short float"},
      {"\x85"
       "abc",
       "string shorter than said"},
      {"\xD2\xFF\xFF\xFF\xFF", "4 GiB string claim"},
      {"\xD6\xFF\xFF\xFF\xFF", "4 billion element list claim"},
      {"\xDA\x7F\xFF\xFF\xFF", "huge map claim"},
      {"\xA1\x01\x01", "integer map key"},
      {"\xC7", "reserved marker"},
      {"\xDC\x01\x4E", "removed struct8 marker"},
      {"\xB1\x44\x81x", "Date with a string"},
      {"\xB2\x44\x01\x02", "Date with two fields"},
      {"\xB3\x4E\x01\x91\x01\xA0", "Node label not a string"},
      {"\xB3\x50\x90\x90\x90", "Path without nodes"},
      {"\xB3\x50\x91\xB3\x4E\x01\x90\xA0\x90\x92\x01\x00"s, "Path walk names a missing relationship"},
      {"\xB3\x50\x91\xB3\x4E\x01\x90\xA0\x91\xB3\x72\x01\x81T\xA0\x92\x01\x05", "Path walk names a missing node"},
      {"\xB2\x64\x00\xCA\x3B\x9A\xCA\x00"s, "LocalDateTime nanoseconds of a whole second"},
      {"\x01\x02", "trailing byte"},
  };
  for (const auto& c : cases) EXPECT_THROW(unpack(c.bytes), ProtocolError) << c.why;

  // Each 91 opens a list of one element and the final 01 closes the chain, so the bytes are well
  // formed and only the nesting depth can be the reason to refuse them.
  std::string deep(Unpacker::kMaxDepth + 2, '\x91');
  deep += '\x01';
  EXPECT_THROW(unpack(deep), ProtocolError);
}

// A reader with a memory budget refuses values that would pass it before it builds them, as a
// list of many small values, a map of many keys, a long string or lists inside lists would.
TEST(PackStream, ValuesPastTheReadersBudgetAreRefusedBeforeTheyAreBuilt) {
  constexpr size_t kBudget = size_t{64} << 10;
  List small(20000, Value(1));
  Map keys;
  for (int i = 0; i < 2000; ++i) keys.append("k" + std::to_string(i), i);
  const Value cases[] = {small, keys, std::string(kBudget + 1, 'x'), List(50, List(200, Value(1)))};
  for (const Value& v : cases) {
    SCOPED_TRACE(std::string(v.type_name()));
    std::string bytes;
    pack(bytes, v);
    // An encoded value takes at least one byte, so room for one Value per input byte plus the base
    // budget is enough for these cases to be read in full.
    Unpacker within(bytes, bytes.size() * sizeof(Value) + kBudget);
    EXPECT_EQ(within.value(), v);
    // The budget measures decoded memory, not input length: the 20000 small integers take only
    // 20003 bytes on the wire, well under 64 KiB, yet are refused once their Values are counted.
    Unpacker over(bytes, kBudget);
    EXPECT_THROW(over.value(), DecodedTooLarge);
  }
}

TEST(PackStream, NoTruncationOrMutationEscapesAsAnythingButProtocolError) {
  Path p{{sample_node(1), sample_node(2)}, {Relationship{9, 1, 2, "R", {}, "", "", ""}}};
  const std::string full = packed(List{p, Map{{"t", DateTime{5, 6, 7, ""}}, {"s", "text"}}, 1.5, Duration{1, 2, 3, 4}});
  // The loop stops before full.size(), since only a proper prefix is sure to be incomplete; n = 0
  // is the empty input.
  for (std::size_t n = 0; n < full.size(); ++n)
    EXPECT_THROW(unpack(std::string_view(full).substr(0, n)), ProtocolError) << n;

  // A fixed seed makes the generator give the same sequence on each run, so a failing mutation can
  // be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = full;
    for (int k = 0; k < 3; ++k) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    // A changed byte may still leave a readable value, such as another letter in a string, so no
    // exception is required. One of a different type would leave the test body and fail the test.
    try {
      unpack(bytes);
    } catch (const ProtocolError&) {
    }
  }
}

TEST(PackStream, LaterDuplicateKeysWin) {
  // The two sizes fall on either side of 15 entries, so both the one-byte map header and the
  // longer one are covered.
  for (int size : {2, 20}) {
    std::string bytes;
    // The header counts pairs as written, including the repeated key. With size 2 the pairs are k0
    // = 0 and k0 = 99, and the map read back has one entry, 99.
    pack_map_header(bytes, static_cast<std::size_t>(size));
    for (int i = 0; i < size - 1; ++i) {
      pack_string(bytes, "k" + std::to_string(i));
      pack_int(bytes, i);
    }
    pack_string(bytes, "k0");
    pack_int(bytes, 99);
    const Map m = unpack(bytes).as_map();
    EXPECT_EQ(m.size(), static_cast<std::size_t>(size - 1));
    EXPECT_EQ(m.at("k0").as_int(), 99);
  }
}

TEST(Value, AccessorsNameTheTypesOnMismatch) {
  Value v("text");
  try {
    (void)v.as_int();
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "expected a value of type INTEGER, got STRING");
  }
  EXPECT_EQ(Value(3).as_double(), 3.0);
  Map m{{"a", 1}, {"b", 2}};
  // Equality of maps ignores the order of their entries.
  EXPECT_EQ(m, (Map{{"b", 2}, {"a", 1}}));
  // set() replaces the value where the key already stands, so "a" is still the first entry
  // afterwards.
  m.set("a", 5);
  EXPECT_EQ(m.entries().front().second.as_int(), 5);
  EXPECT_THROW(m.at("zz"), std::out_of_range);
}

}  // namespace
}  // namespace velmora::platform::bolt
