/*
 * Compares the digests with fixed hex vectors, then the streaming classes with the one-shot
 * functions. The second comparison rests on the first, as the one-shot result is its expected
 * value.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

namespace digest = velmora::platform::digest;

namespace {

TEST(Digest, KnownVectors) {
  EXPECT_EQ(digest::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest::sha3_256_hex(""), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(digest::sha3_256_hex("abc"), "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(digest::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(digest::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Embedded NUL bytes are data, not the end of the text.
  EXPECT_NE(digest::md5_hex(std::string("a\0b", 3)), digest::md5_hex("a"));
}

// Each stream, fed in pieces that cross its block size, gives its one-shot digest.
TEST(Digest, IncrementalDigestsEqualOneShot) {
  std::string data;
  // Since 7 is odd, the cast runs through all 256 byte values before repeating, NUL included.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7);
  // Takes the shared base, so both algorithms go through one loop: 24 pieces of 4093 bytes and a
  // last one of 1768.
  auto in_pieces = [&](digest::Stream& h) {
    for (std::size_t pos = 0; pos < data.size(); pos += 4093) h.update(std::string_view(data).substr(pos, 4093));
    return h.hex_digest();
  };
  digest::Sha256 sha256;
  EXPECT_EQ(in_pieces(sha256), digest::sha256_hex(data));
  digest::Sha3_256 sha3;
  EXPECT_EQ(in_pieces(sha3), digest::sha3_256_hex(data));
  digest::Sha256 empty;
  EXPECT_EQ(empty.hex_digest(), digest::sha256_hex(""));
  digest::Sha3_256 empty3;
  EXPECT_EQ(empty3.hex_digest(), digest::sha3_256_hex(""));
  // The check above used up the stream; a second hex_digest throws instead of giving a value.
  EXPECT_THROW(empty3.hex_digest(), std::runtime_error);  // spent
}

}  // namespace
