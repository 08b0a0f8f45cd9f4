#include "platform/bolt/handshake.h"

namespace velmora::platform::bolt {

namespace {

constexpr VersionRange kSupported[] = {{{5, 4}, 4}, {{4, 4}, 0}};

bool covers(const VersionRange& r, Version v) {
  return v.major == r.newest.major && v.minor <= r.newest.minor && v.minor + r.range >= r.newest.minor;
}

}  // namespace

std::string Version::to_string() const { return std::to_string(major) + "." + std::to_string(minor); }

std::span<const VersionRange> supported_ranges() { return kSupported; }

std::string client_handshake(std::span<const VersionRange> proposals) {
  std::string out(kMagic.begin(), kMagic.end());
  for (std::size_t i = 0; i < 4; ++i) {
    if (i < proposals.size()) {
      const VersionRange& p = proposals[i];
      out += {'\0', static_cast<char>(p.range), static_cast<char>(p.newest.minor), static_cast<char>(p.newest.major)};
    } else {
      out.append(4, '\0');
    }
  }
  return out;
}

std::optional<Version> parse_server_choice(std::string_view answer, std::span<const VersionRange> offered) {
  if (answer.size() != 4) throw ProtocolError("handshake answer must be 4 bytes");
  const Version v{static_cast<std::uint8_t>(answer[3]), static_cast<std::uint8_t>(answer[2])};
  if (v.major == 0 && v.minor == 0) return std::nullopt;
  for (const VersionRange& r : offered)
    if (covers(r, v)) return v;
  // An HTTP server on the port answers "HTTP"; name what came back.
  if (answer.substr(0, 4) == "HTTP") throw ProtocolError("the server answered the Bolt handshake with HTTP");
  throw ProtocolError("the server chose Bolt " + v.to_string() + ", which was not offered");
}

std::optional<Version> choose_version(std::string_view proposals, std::span<const VersionRange> supported) {
  for (std::size_t i = 0; i + 4 <= proposals.size() && i < 16; i += 4) {
    const std::uint8_t range = static_cast<std::uint8_t>(proposals[i + 1]);
    const Version top{static_cast<std::uint8_t>(proposals[i + 3]), static_cast<std::uint8_t>(proposals[i + 2])};
    if (top.major == 0) continue;
    for (int minor = top.minor; minor >= 0 && minor >= top.minor - range; --minor) {
      const Version v{top.major, static_cast<std::uint8_t>(minor)};
      for (const VersionRange& r : supported)
        if (covers(r, v)) return v;
    }
  }
  return std::nullopt;
}

std::string encode_choice(std::optional<Version> v) {
  if (!v) return std::string(4, '\0');
  return std::string{'\0', '\0', static_cast<char>(v->minor), static_cast<char>(v->major)};
}

PackOptions pack_options_for(Version v, bool utc_patch) { return PackOptions{v.major >= 5, v.major >= 5 || utc_patch}; }

}  // namespace velmora::platform::bolt
