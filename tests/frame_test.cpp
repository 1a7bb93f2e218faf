// The frame decoder and the payload rule, on byte strings.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "qel/frame.h"

namespace qel {
namespace {
using namespace std::string_literals;
using Payloads = std::vector<std::string>;

// Most significant byte first: 70000 is 0x00011170 and gives 00 01 11 70. The casts are needed
// because a braced list refuses to narrow an integer to char.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xFF),
          static_cast<char>(n >> 8 & 0xFF), static_cast<char>(n & 0xFF)};
}

// The length counts the payload alone, not its own four bytes, so an empty payload becomes four
// zero bytes.
std::string frame(std::string_view payload) {
  return be32(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// Feeds `stream` in pieces of `piece` bytes (0: all at once).
struct Fed {
  Payloads payloads;
  bool refused = false;
  std::size_t pending = 0;
};

// Stops at the first refusal, so bytes after a refused piece never reach the decoder; `pending` is
// read once feeding has ended.
Fed feed_in_pieces(std::string_view stream, std::size_t piece,
                   std::uint32_t max = MAX_RECEIVED_PAYLOAD) {
  FrameDecoder decoder(max);
  Fed fed;
  auto collect = [&](std::string_view p) { fed.payloads.emplace_back(p); };
  // A step of 0 would never advance `at`; one more than the size takes the whole stream in a
  // single piece.
  if (piece == 0) piece = stream.size() + 1;
  for (std::size_t at = 0; at < stream.size() && !fed.refused; at += piece)
    fed.refused = !decoder.feed(stream.substr(at, piece), collect);
  fed.pending = decoder.pending_bytes();
  return fed;
}

TEST(FrameDecoder, GivesTheSamePayloadsWhateverThePieces) {
  // The 70000 byte payload is longer than the largest piece below, so every size but 0 has to
  // split it. The s suffix keeps the NUL, where a plain literal would end.
  const Payloads payloads = {"__REPLY_TO__:a\none\n", "", "two\n", std::string(70000, 'x'),
                             "\0\xff\n"s};
  std::string stream;
  for (const auto& p : payloads) stream += frame(p);
  // Pieces of 1 to 3 bytes cut through the first length, 4 ends exactly after it, and 5 brings one
  // payload byte along.
  for (std::size_t piece : {0, 1, 2, 3, 4, 5, 7, 4096, 65536}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    Fed fed = feed_in_pieces(stream, piece);
    EXPECT_FALSE(fed.refused);
    EXPECT_EQ(fed.payloads, payloads);
    EXPECT_EQ(fed.pending, 0u);
  }
}

TEST(FrameDecoder, HoldsAnUnfinishedFrameUntilItsLastByte) {
  const std::string stream = frame("hello\n") + frame("partial");
  Fed fed = feed_in_pieces(std::string_view(stream).substr(0, stream.size() - 1), 1);
  EXPECT_EQ(fed.payloads, Payloads{"hello\n"});
  EXPECT_EQ(fed.pending, 4u + 6u) << "the second frame's header and six payload bytes";

  // Half a length: no payload size is known yet, but the two bytes still count as pending.
  Fed header_only = feed_in_pieces("\x00\x00"s, 0);
  EXPECT_TRUE(header_only.payloads.empty());
  EXPECT_EQ(header_only.pending, 2u);
}

TEST(FrameDecoder, RefusesALengthOverTheMaximumAndStaysRefused) {
  const struct {
    std::uint32_t max;
    std::uint32_t length;
    bool refused;
  } cases[] = {
      {MAX_RECEIVED_PAYLOAD, MAX_RECEIVED_PAYLOAD + 1, true},
      {MAX_RECEIVED_PAYLOAD, 0xFFFFFFFF, true},
      {16, 17, true},
      {16, 16, false},
      {2, 2, false},  // "ok" itself is at the limit
      {2, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " against " + std::to_string(c.max));
    FrameDecoder decoder(c.max);
    Payloads got;
    auto collect = [&](std::string_view p) { got.emplace_back(p); };
    // The second frame is a length with no payload behind it, so a refusal can rest only on the
    // number. An allowed length just leaves the frame unfinished.
    const std::string stream = frame("ok") + be32(c.length);
    auto r = decoder.feed(stream, collect);
    EXPECT_EQ(got, Payloads{"ok"}) << "what came before the length is kept";
    // Must be an ASSERT: the error is read below, and only a refused feed has one.
    ASSERT_EQ(!r, c.refused);
    if (!c.refused) continue;
    EXPECT_EQ(r.error().length, c.length);
    EXPECT_EQ(r.error().max_payload, c.max);
    EXPECT_EQ(decoder.pending_bytes(), 0u) << "nothing of the refused frame is held";
    // With a maximum of 16 or more, these five bytes would be accepted by a fresh decoder, so the
    // refusal here comes from the earlier one.
    EXPECT_FALSE(decoder.feed(frame("later"), collect)) << "the stream has lost its framing";
    EXPECT_EQ(got.size(), 1u);
  }
  EXPECT_EQ(to_string(FrameError{67108865, MAX_RECEIVED_PAYLOAD}),
            "refused a frame of 67108865 bytes (the limit is 67108864)");
}

TEST(FrameDecoder, RefusesAnOversizedLengthArrivingOneByteAtATime) {
  // The length is 04 00 00 01 and the maximum 04 00 00 00, so only the fourth byte can decide.
  Fed fed = feed_in_pieces(frame("a") + be32(MAX_RECEIVED_PAYLOAD + 1) + "zzzz", 1);
  EXPECT_TRUE(fed.refused);
  EXPECT_EQ(fed.payloads, Payloads{"a"});
}

TEST(ParsePayload, SplitsSenderAndBody) {
  const struct {
    std::string payload;
    std::string_view from_id;
    std::string_view body;
  } cases[] = {
      {"__REPLY_TO__:ostrel-sync-prompt\nhi\n", "ostrel-sync-prompt", "hi"},
      {"hi\n", "", "hi"},
      {"\n", "", ""},
      {"", "", ""},
      {"__REPLY_TO__:a\n\n", "a", ""},
      {"__REPLY_TO__:\nbody\n", "", "body"},                    // an empty from id in the header
      {"__REPLY_TO__:a\ntwo\nlines\n\n", "a", "two\nlines\n"},  // only one line feed goes
      {"__REPLY_TO__:no-line-feed", "no-line-feed", ""},
      {"no final line feed", "", "no final line feed"},
      {"x__REPLY_TO__:a\nb\n", "", "x__REPLY_TO__:a\nb"},  // the header only on the first line
      {"__reply_to__:a\nb\n", "", "__reply_to__:a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(parse_payload(c.payload), (FramedMessage{c.from_id, c.body}));
  }
}

TEST(ParsePayload, UndoesBuildFrame) {
  const struct {
    std::string_view from_id;
    std::string body;
  } cases[] = {{"ostrel-sync-prompt", "<envelope>\n  text\n"},
               {"", "plain"},
               {"", ""},
               {"a", "\r\n\0\xff"s},
               {"owl/7", "ends with two\n\n"}};
  for (const auto& c : cases) {
    // Drops the four length bytes, which parse_payload does not expect. Parsing takes off one
    // final line feed, so a body ending in two keeps both only because build_frame adds its own.
    const std::string payload = build_frame(c.from_id, c.body)->substr(4);
    EXPECT_EQ(parse_payload(payload), (FramedMessage{c.from_id, c.body})) << payload;
  }
}

}  // namespace
}  // namespace qel
