// SHA-256: the published test messages, the lengths around the padding's block boundary, and the
// digest taken in pieces.
#include <gtest/gtest.h>

#include <string>

#include "vok_core/hash.hpp"

namespace vok_core::hash {
namespace {

TEST(Sha256, ThePublishedTestMessages) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(
      sha256_hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklm"
                 "nopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
      "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, LengthsAroundTheLastBlock) {
  // The length field fits after 55 bytes of a block, not after 56; 64 and 128 end a block.
  const struct {
    std::size_t size;
    const char* hex;
  } cases[] = {
      {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
      {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
      {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
      {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
      {65, "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
      {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
      {120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
      {127, "a8d23e75d936f303d248888d9b165ee543f4cbafcad3c9dd2a79bd84faa11d07"},
      {128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
  };
  for (const auto& c : cases) {
    std::string bytes(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 256);
    EXPECT_EQ(sha256_hex(bytes), c.hex) << c.size << " bytes";
    const Digest d = sha256(bytes);
    EXPECT_EQ(to_hex(d.data(), d.size()), c.hex);
  }
}

// The digest in pieces is the digest of the pieces joined, wherever the pieces end: inside a
// block, at a block's end, across several blocks, with empty pieces between.
TEST(Sha256, InPiecesIsTheDigestOfThePiecesJoined) {
  std::string bytes(300, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 256);
  const struct {
    std::size_t size;
    std::size_t piece;
  } cases[] = {{0, 1},   {1, 1},    {55, 7},   {56, 55},  {64, 64},   {64, 1},
               {65, 64}, {128, 63}, {200, 13}, {300, 65}, {300, 129}, {300, 300}};
  for (const auto& c : cases) {
    const std::string_view whole = std::string_view(bytes).substr(0, c.size);
    Sha256 h;
    for (std::size_t at = 0; at < whole.size(); at += c.piece) {
      h.update(whole.substr(at, c.piece));
      h.update("");
    }
    EXPECT_EQ(h.finalize_hex(), sha256_hex(whole)) << c.size << " bytes in pieces of " << c.piece;
    const Digest d = h.finalize();
    EXPECT_EQ(to_hex(d.data(), d.size()), sha256_hex(whole));
  }
  Sha256 million;
  const std::string thousand(1000, 'a');
  for (int i = 0; i < 1000; ++i) million.update(thousand.data(), thousand.size());
  EXPECT_EQ(million.finalize_hex(),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Taking the digest leaves the stream open: more bytes continue it.
TEST(Sha256, ADigestTakenMidwayLeavesTheStreamGoingOn) {
  Sha256 h;
  h.update("abc");
  EXPECT_EQ(h.finalize_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  h.update("dbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(h.finalize_hex(),
            sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
}

}  // namespace
}  // namespace vok_core::hash
