// PackStream v1, the binary value format of Bolt: packing Values to bytes and unpacking bytes
// from an untrusted peer. Unpacking checks every length against the bytes actually present
// before it reads or allocates, and bounds nesting, so malformed input is a ProtocolError and
// never a read out of bounds.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/bolt/value.h"
#include "platform/error.h"

namespace velmora::platform::bolt {

class ProtocolError : public platform::Error {
 public:
  explicit ProtocolError(const std::string& message) : platform::Error(platform::ErrorKind::protocol, message) {}
};

// The values of well-formed bytes would take more memory than the reader allows them: found
// before that memory is taken, with the bytes still in step (the next message can be read).
class DecodedTooLarge : public platform::Error {
 public:
  explicit DecodedTooLarge(std::size_t limit)
      : platform::Error(platform::ErrorKind::limit,
                        "its values would take more than " + std::to_string(limit) + " bytes"),
        limit_(limit) {}
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
};

// How structures are written for the negotiated protocol version: Bolt 5 adds element ids to
// graph values and sends date-times as UTC instants; Bolt 4.4 does the latter only when the
// "utc" patch was agreed.
struct PackOptions {
  bool element_ids = true;
  bool utc_datetime = true;
};

// Structure tags of the values PackStream knows.
namespace tag {
inline constexpr std::uint8_t kNode = 0x4E;
inline constexpr std::uint8_t kRelationship = 0x52;
inline constexpr std::uint8_t kUnboundRelationship = 0x72;
inline constexpr std::uint8_t kPath = 0x50;
inline constexpr std::uint8_t kDate = 0x44;
inline constexpr std::uint8_t kTime = 0x54;
inline constexpr std::uint8_t kLocalTime = 0x74;
inline constexpr std::uint8_t kLocalDateTime = 0x64;
inline constexpr std::uint8_t kDateTime = 0x49;              // UTC seconds + offset
inline constexpr std::uint8_t kDateTimeZoneId = 0x69;        // UTC seconds + zone name
inline constexpr std::uint8_t kLegacyDateTime = 0x46;        // local seconds + offset
inline constexpr std::uint8_t kLegacyDateTimeZoneId = 0x66;  // local seconds + zone name
inline constexpr std::uint8_t kDuration = 0x45;
inline constexpr std::uint8_t kPoint2D = 0x58;
inline constexpr std::uint8_t kPoint3D = 0x59;
}  // namespace tag

// Appends the encoding of one value.
void pack(std::string& out, const Value& value, const PackOptions& options = {});
void pack_null(std::string& out);
void pack_int(std::string& out, std::int64_t i);
void pack_string(std::string& out, std::string_view s);
void pack_list_header(std::string& out, std::size_t size);
void pack_map_header(std::string& out, std::size_t size);
void pack_struct_header(std::string& out, std::size_t fields, std::uint8_t tag);

// Reads values one after another from a byte range it does not own.
class Unpacker {
 public:
  static constexpr int kMaxDepth = 512;

  // `max_decoded_bytes`: the most memory the values read may take (0: no limit); each list,
  // map, string and structure is counted before it is made, and throws DecodedTooLarge past it.
  explicit Unpacker(std::string_view data, std::size_t max_decoded_bytes = 0)
      : data_(data), max_decoded_(max_decoded_bytes) {}

  Value value();
  // Reads a structure marker and its tag, leaving the fields to be read as values.
  void struct_header(std::size_t& fields, std::uint8_t& tag);
  bool at_end() const { return pos_ == data_.size(); }
  std::size_t position() const { return pos_; }

 private:
  Value value_at_depth(int depth);
  Value structure(std::size_t fields, std::uint8_t tag, int depth);
  std::uint8_t byte();
  std::uint64_t big_endian(std::size_t n);
  std::string_view take(std::size_t n);
  void need(std::size_t n) const;
  void spend(std::size_t count, std::size_t each);

  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t max_decoded_ = 0, decoded_ = 0;
};

// The one value that data holds, all of it.
Value unpack(std::string_view data);

}  // namespace velmora::platform::bolt
