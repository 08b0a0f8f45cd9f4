/*
 * Checks the Bolt wire layers from the byte stream up: chunking and its reader, messages packed
 * into chunks, and the handshake that precedes them. The writing side appends chunked bytes to a
 * string, and `MessageReader` pulls them back from a `ByteStream`, either a scripted one with
 * small reads or a real socket. A stream that ends between messages is a normal end, while one
 * that ends inside a message is an error. The handshake tests work on plain byte strings without a
 * stream.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "platform/bolt/chunking.h"
#include "platform/bolt/handshake.h"
#include "platform/bolt/message.h"

namespace velmora::platform::bolt {
namespace {

// Hands out its bytes at most `step` at a time, as a slow network would.
class ScriptedStream : public ByteStream {
 public:
  ScriptedStream(std::string bytes, std::size_t step) : bytes_(std::move(bytes)), step_(step) {}
  void write_all(std::string_view b) override { written += b; }
  std::size_t read_some(char* buf, std::size_t size) override {
    // The smallest of the three limits wins. Once all bytes are handed out this is 0, which tells
    // the reader that the stream has ended.
    const std::size_t n = std::min({size, step_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  std::string written;

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

TEST(Framing, MessagesSurviveChunkingWhateverTheReadSizes) {
  const std::string big(200'000, 'b');  // needs four chunks
  std::string wire;
  append_chunked(wire, "hello");
  // These bytes are two empty chunks, which the reader must skip rather than return as empty
  // messages.
  wire += std::string("\0\0\0\0", 4);  // keep-alives between messages
  append_chunked(wire, big);
  append_chunked(wire, std::string(kMaxChunk, 'x'));  // exactly one full chunk
  // Each chunk has a 2-byte header and each message a 2-byte end marker. So `hello` takes 2 + 5 +
  // 2 = 9 bytes, and the big message has four headers and one marker.
  EXPECT_EQ(wire.size(), (5 + 4) + 4 + (200'000 + 4 * 2 + 2) + (kMaxChunk + 4));
  // A step of 1 splits even the chunk headers, while the largest step exceeds the whole wire, so
  // one read may bring bytes of several messages.
  for (std::size_t step : {1ul, 3ul, 65536ul, 1ul << 20}) {
    ScriptedStream s(wire, step);
    MessageReader r(s);
    std::string m;
    ASSERT_TRUE(r.next(m));
    EXPECT_EQ(m, "hello");
    ASSERT_TRUE(r.next(m));
    EXPECT_EQ(m, big);
    ASSERT_TRUE(r.next(m));
    EXPECT_EQ(m.size(), kMaxChunk);
    EXPECT_FALSE(r.next(m)) << "clean end between messages";
  }
}

TEST(Framing, EndInsideAMessageOrOverLimitIsAnError) {
  std::string wire;
  append_chunked(wire, "abcdef");
  // The wire is 2 + 6 + 2 = 10 bytes. The cuts fall inside the header, right after it, within the
  // body, before the end marker and in the middle of that marker.
  for (std::size_t cut : {1ul, 2ul, 5ul, wire.size() - 2, wire.size() - 1}) {
    ScriptedStream s(wire.substr(0, cut), 2);
    MessageReader r(s);
    std::string m;
    EXPECT_THROW(r.next(m), ConnectionError) << cut;
  }
  ScriptedStream s(wire, 100);
  // The limit of 4 is below the 6-byte message, so the reader refuses it although the stream is
  // complete.
  MessageReader limited(s, 4);
  std::string m;
  EXPECT_THROW(limited.next(m), ProtocolError);
}

TEST(Messages, RoundTripThroughASocketPair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SocketStream a(fds[0]), b(fds[1]);
  const Message sent[] = {
      hello(Map{{"user_agent", "velmora/1"}, {"scheme", "basic"}}),
      run("MATCH (n) WHERE n.id = $id RETURN n", Map{{"id", "x-1"}}, Map{{"db", "neo4j"}}),
      pull(-1),
      discard(100, 3),
      record(List{Node{1, {"A"}, {}, "1"}, Date{3}}),
      failure("Neo.ClientError.Statement.SyntaxError", "Invalid input 'X'"),
      goodbye(),
  };
  // Writing on its own thread keeps the test from hanging if the socket buffer fills before
  // anything is read. The shutdown gives the reader its end of stream, without which the last
  // `next` would wait forever.
  std::thread writer([&] {
    std::string out;
    for (const Message& m : sent) append_message(out, m);
    a.write_all(out);
    a.shutdown();
  });
  MessageReader r(b);
  std::string bytes;
  for (const Message& m : sent) {
    ASSERT_TRUE(r.next(bytes));
    const Message got = decode(bytes);
    EXPECT_EQ(got.tag, m.tag) << message_name(m.tag);
    EXPECT_EQ(got.fields, m.fields) << message_name(m.tag);
  }
  EXPECT_FALSE(r.next(bytes));
  writer.join();
}

TEST(Messages, FailureTextComesFromEitherKeySet) {
  EXPECT_EQ(failure_of(failure("Neo.ClientError.Security.Unauthorized", "no")).code,
            "Neo.ClientError.Security.Unauthorized");
  // Here the code comes under `neo4j_code` and the text under `description`, and both must land in
  // the same `Failure` fields.
  Message gql{
      msg::kFailure,
      {Map{{"neo4j_code", "Neo.ClientError.Statement.SyntaxError"}, {"description", "bad"}, {"gql_status", "42001"}}}};
  const Failure f = failure_of(gql);
  EXPECT_EQ(f.code, "Neo.ClientError.Statement.SyntaxError");
  EXPECT_EQ(f.message, "bad");
  EXPECT_THROW(decode("\xB1\x70\x01\x02"), ProtocolError);  // trailing byte
  // Field 0 exists but is a number, so asking for it as a map has to fail.
  EXPECT_THROW((Message{msg::kSuccess, {1}}).map_field(0), ProtocolError);
}

TEST(Handshake, ClientOffersBoltFiveRangeThenFourFour) {
  const std::string h = client_handshake();
  ASSERT_EQ(h.size(), 20u);
  EXPECT_EQ(h.substr(0, 4), std::string("\x60\x60\xB0\x17", 4));
  EXPECT_EQ(h.substr(4, 4), std::string("\x00\x04\x04\x05", 4));
  EXPECT_EQ(h.substr(8, 4), std::string("\x00\x00\x04\x04", 4));
  EXPECT_EQ(h.substr(12, 8), std::string(8, '\0'));
}

TEST(Handshake, ServerPicksTheClientsFirstSupportedProposal) {
  // Writes each proposal as a zero byte, range, minor and major, so `{5, 8, 8}` becomes 0, 8, 8,
  // 5. Unused slots are filled with zeros up to the fixed 16 bytes.
  auto proposals = [](std::initializer_list<std::array<int, 3>> ps) {  // major, minor, range
    std::string s;
    for (auto [maj, min, range] : ps)
      s += {'\0', static_cast<char>(range), static_cast<char>(min), static_cast<char>(maj)};
    s.resize(16, '\0');
    return s;
  };
  struct Case {
    std::string offer;
    std::optional<Version> want;
  } cases[] = {
      {proposals({{5, 8, 8}, {4, 4, 0}}), Version{5, 4}},  // newest we speak inside the range
      {proposals({{5, 2, 0}}), Version{5, 2}},
      {proposals({{4, 4, 0}, {5, 4, 4}}), Version{4, 4}},  // client's order counts
      {proposals({{5, 8, 2}, {4, 4, 0}}), Version{4, 4}},  // 5.6..5.8 not spoken
      {proposals({{4, 3, 0}, {3, 0, 0}}), std::nullopt},
      {proposals({{0xFF, 1, 0}, {5, 0, 0}}), Version{5, 0}},  // unknown handshake styles skipped
      {std::string(16, '\0'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_version(c.offer), c.want);
  EXPECT_EQ(encode_choice(Version{5, 4}), std::string("\x00\x00\x04\x05", 4));
  EXPECT_EQ(parse_server_choice(encode_choice(Version{5, 1})), (Version{5, 1}));
  EXPECT_EQ(parse_server_choice(encode_choice(std::nullopt)), std::nullopt);
  // The bytes are well formed, but a version the client does not speak is still refused.
  EXPECT_THROW(parse_server_choice(encode_choice(Version{6, 0})), ProtocolError);
  EXPECT_THROW(parse_server_choice("HTTP"), ProtocolError);
}

}  // namespace
}  // namespace velmora::platform::bolt
