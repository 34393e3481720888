#include "base/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace pellora::base {
namespace {

std::string AsString(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64Test, RoundTripsBothForms) {
  struct Case {
    std::string in, std, raw_url;
  };
  // RFC 4648's vectors, plus bytes where the two alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("hi\0\xff", 4), "aGkA/w==", "aGkA_w"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64RawURLEncode(c.in), c.raw_url);
    std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(Base64Encode(bytes), c.std);
    EXPECT_EQ(Base64RawURLEncode(bytes), c.raw_url);

    auto std_back = Base64Decode(c.std);
    ASSERT_TRUE(std_back.has_value()) << c.std << ": " << std_back.error().Message();
    EXPECT_EQ(AsString(*std_back), c.in);
    auto url_back = Base64RawURLDecode(c.raw_url);
    ASSERT_TRUE(url_back.has_value()) << c.raw_url << ": " << url_back.error().Message();
    EXPECT_EQ(AsString(*url_back), c.in);
  }
}

TEST(Base64Test, AllByteValues) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::vector<std::uint8_t> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(Base64Decode(Base64Encode(part)).value(), part);
    EXPECT_EQ(Base64RawURLDecode(Base64RawURLEncode(part)).value(), part);
  }
}

TEST(Base64Test, StdDecodeSkipsLineBreaks) {
  EXPECT_EQ(AsString(Base64Decode("Zm9v\r\nYmFy\n").value()), "foobar");
  EXPECT_EQ(AsString(Base64Decode("Zm\n9vYg=\n=").value()), "foob");
  EXPECT_EQ(AsString(Base64Decode("\n").value()), "");
}

// The offsets are those Go's decoder reports for the same input.
TEST(Base64Test, DecodeErrorsNameTheByte) {
  struct Case {
    std::string in;
    int offset;
  };
  const Case std_cases[] = {
      {"Zm9v!mFy", 4},    // a byte outside the alphabet
      {"Zm9", 0},         // missing padding: the quantum's start
      {"Zm9vYmE", 4},
      {"Z", 0},
      {"Z===", 1},        // padding after one character
      {"====", 0},
      {"Zg=", 3},         // "==" cut short
      {"Zg=x", 2},        // the second '=' is wrong
      {"Zg==Zg==", 4},    // data after the padding
      {"Zm8=\nx", 5},
      {"Zm9v-_", 4},      // URL alphabet in the standard form
      {"Zm 9v", 2},
  };
  for (const auto& c : std_cases) {
    auto r = Base64Decode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalid));
  }

  const Case url_cases[] = {
      {"Zg==", 2},   // no padding in this form
      {"Z", 0},      // one character cannot hold a byte
      {"Zm9vY", 4},
      {"a+b", 1},    // standard alphabet in the URL form
  };
  for (const auto& c : url_cases) {
    auto r = Base64RawURLDecode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.in;
  }
}

}  // namespace
}  // namespace pellora::base
