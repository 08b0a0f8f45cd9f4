// The Bolt handshake: the client sends the magic preamble and four version proposals, the
// server answers with the one version it will speak (or zero for none).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/bolt/packstream.h"

namespace velmora::platform::bolt {

inline constexpr std::array<char, 4> kMagic = {'\x60', '\x60', '\xB0', '\x17'};

struct Version {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
  std::string to_string() const;
};

// A proposal covering newest and the `range` minor versions below it.
struct VersionRange {
  Version newest;
  std::uint8_t range = 0;
};

// What this code base speaks, newest first: Bolt 5.0 to 5.4 and 4.4.
std::span<const VersionRange> supported_ranges();

// The 20 bytes a client opens with: magic and up to four proposals (unused ones zero).
std::string client_handshake(std::span<const VersionRange> proposals = supported_ranges());
// The server's 4-byte answer; nullopt when it accepted none. Throws ProtocolError on an
// answer that is not a version it was offered.
std::optional<Version> parse_server_choice(std::string_view answer,
                                           std::span<const VersionRange> offered = supported_ranges());

// Server side: the first of the client's 16 bytes of proposals that this side supports, taking
// the newest supported minor within a range.
std::optional<Version> choose_version(std::string_view proposals,
                                      std::span<const VersionRange> supported = supported_ranges());
// The 4-byte answer for a choice (all zero for none).
std::string encode_choice(std::optional<Version> v);

// How structures are written once a version (and, for 4.4, the "utc" patch) is agreed.
PackOptions pack_options_for(Version v, bool utc_patch);

}  // namespace velmora::platform::bolt
