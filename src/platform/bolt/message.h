// Bolt messages: a PackStream structure whose tag names the request or response and whose
// fields carry its data. Builders for the requests the driver sends, and the framing of a
// message onto the wire.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bolt/packstream.h"
#include "platform/bolt/value.h"

namespace velmora::platform::bolt {

namespace msg {
// Requests
inline constexpr std::uint8_t kHello = 0x01;
inline constexpr std::uint8_t kGoodbye = 0x02;
inline constexpr std::uint8_t kReset = 0x0F;
inline constexpr std::uint8_t kRun = 0x10;
inline constexpr std::uint8_t kBegin = 0x11;
inline constexpr std::uint8_t kCommit = 0x12;
inline constexpr std::uint8_t kRollback = 0x13;
inline constexpr std::uint8_t kDiscard = 0x2F;
inline constexpr std::uint8_t kPull = 0x3F;
inline constexpr std::uint8_t kTelemetry = 0x54;
inline constexpr std::uint8_t kRoute = 0x66;
inline constexpr std::uint8_t kLogon = 0x6A;
inline constexpr std::uint8_t kLogoff = 0x6B;
// Responses
inline constexpr std::uint8_t kSuccess = 0x70;
inline constexpr std::uint8_t kRecord = 0x71;
inline constexpr std::uint8_t kIgnored = 0x7E;
inline constexpr std::uint8_t kFailure = 0x7F;
}  // namespace msg

// The message's name for logs and errors ("HELLO", "PULL", ...; "0x7A" when unknown).
std::string message_name(std::uint8_t tag);

struct Message {
  std::uint8_t tag = 0;
  std::vector<Value> fields;

  // Field i as a map; an empty map when it is missing (optional metadata). Throws
  // ProtocolError when it is present and not a map.
  const Map& map_field(std::size_t i) const;
};

// PackStream bytes of a message (not yet chunked).
std::string encode(const Message& m, const PackOptions& options = {});
// Reads one message from its PackStream bytes; throws ProtocolError when malformed, and
// DecodedTooLarge when its values would take more than `max_decoded_bytes` (0: no limit).
Message decode(std::string_view bytes, std::size_t max_decoded_bytes = 0);
// Appends the chunked bytes of m to out, ready to write.
void append_message(std::string& out, const Message& m, const PackOptions& options = {});

// Request builders.
Message hello(Map extra);
Message logon(Map auth);
Message goodbye();
Message reset();
Message run(std::string query, Map parameters, Map extra = {});
Message begin(Map extra = {});
Message commit();
Message rollback();
// n = -1 asks for all records; qid -1 means the last statement run.
Message pull(std::int64_t n = -1, std::int64_t qid = -1);
Message discard(std::int64_t n = -1, std::int64_t qid = -1);
// Asks for the routing table of a database (empty: the default one), Bolt 4.4 and later.
Message route(Map routing_context, const std::string& database);

// Response builders (the server's side).
Message success(Map metadata = {});
Message record(List values);
Message failure(std::string code, std::string message);
Message ignored();

// A FAILURE's status code and text. Reads both the classic keys ("code", "message") and the
// ones of newer servers ("neo4j_code", "description").
struct Failure {
  std::string code;
  std::string message;
};
Failure failure_of(const Message& m);

}  // namespace velmora::platform::bolt
