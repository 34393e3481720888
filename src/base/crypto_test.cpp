/*
 * Checks the crypto helpers against fixed answers where there are some, and by their properties
 * where the output is random. Digests and hex are compared with known values and with each other,
 * and decoding errors with exact messages. Random output is judged by length, alphabet, decoding
 * back to the right size, and the absence of repeats.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/base64.h"

namespace pellora::base {
namespace {

TEST(Sha256Test, KnownDigests) {
  // FIPS 180-2 test vectors.
  struct Case {
    // A std::string, not a C string, so that the input with a zero byte inside keeps its full
    // length of 3.
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.hex) << c.in.size() << " bytes";
    std::string raw = Sha256(c.in);
    ASSERT_EQ(raw.size(), 32u);
    EXPECT_EQ(HexEncode(raw), c.hex);
  }
}

TEST(HexTest, EncodeAndDecode) {
  std::string all;
  // Every byte value once, so the round trip covers zero and the values from 0x80 up, where sign
  // mistakes would show.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string hex = HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 6), "fdfeff");
  EXPECT_EQ(HexDecode(hex).value(), all);

  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexDecode("").value(), "");
  // Upper and lower case digits in one input must both be accepted.
  EXPECT_EQ(HexDecode("DEADbeef").value(), "\xde\xad\xbe\xef");
}

TEST(HexTest, DecodeErrorsAsGo) {
  // Literals such as "\x7f" "0" are split so that the digit is not read as part of the escape. The
  // "\xc3\xa9" case shows that decoding goes byte by byte: the first byte is reported by itself as
  // U+00C3, not as part of a two-byte character.
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      // The bad character wins over the odd length.
      {"00g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {std::string("\0" "0", 2), "encoding/hex: invalid byte: U+0000"},
      {"\x7f" "0", "encoding/hex: invalid byte: U+007F"},
      {"\xc3\xa9", "encoding/hex: invalid byte: U+00C3 '\xc3\x83'"},
      {"\xa0" "0", "encoding/hex: invalid byte: U+00A0"},
  };
  for (const auto& c : cases) {
    auto got = HexDecode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
  }
}

TEST(RandomTest, SizesAndAlphabets) {
  EXPECT_EQ(RandomBytes(0).value(), "");
  EXPECT_EQ(RandomBytes(32).value().size(), 32u);

  std::string hex = RandomHexToken(16).value();
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;

  // The pairing token and the credential: 16 and 32 bytes.
  for (auto [nbytes, length] : {std::pair{16u, 22u}, std::pair{32u, 43u}, std::pair{1u, 2u}}) {
    std::string token = RandomBase64URLToken(nbytes).value();
    // Each character carries 6 bits and there is no padding, so the length is 8 * nbytes / 6
    // rounded up: 128 bits need 22 characters, 256 need 43 and 8 need 2.
    EXPECT_EQ(token.size(), length);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    auto decoded = Base64RawURLDecode(token);
    ASSERT_TRUE(decoded.has_value()) << token;
    // Getting the full byte count back shows that the token carries all the random bytes and was
    // not cut short.
    EXPECT_EQ(decoded->size(), nbytes);
  }
}

TEST(RandomTest, TokensDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(RandomBase64URLToken(16).value());
  // With 128 random bits in each token a repeat among 100 is practically impossible, so a smaller
  // set points to a repeating source.
  EXPECT_EQ(seen.size(), 100u);

  // Every byte value turns up in a large sample: the source is not stuck on
  // a small range.
  std::string big = RandomBytes(1 << 16).value();
  std::set<unsigned char> values(big.begin(), big.end());
  // In 65536 bytes each value is expected about 256 times, so a missing one is not a matter of
  // chance.
  EXPECT_EQ(values.size(), 256u);
}

TEST(ConstantTimeEqualTest, Cases) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("qmx_abc", "qmx_abc"));
  // Same length and different only in the last byte, so the comparison has to reach the end.
  EXPECT_FALSE(ConstantTimeEqual("qmx_abc", "qmx_abd"));
  EXPECT_FALSE(ConstantTimeEqual("qmx_abc", "qmx_ab"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  EXPECT_TRUE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  // The difference lies behind a zero byte; a comparison that stopped there, as for C strings,
  // would call these equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace pellora::base
