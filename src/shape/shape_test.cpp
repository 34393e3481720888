/*
 * Checks the path from a project name to a stored pictogram: a noun is cleaned, a drawing is
 * fetched, Ink turns it into a 512 × 512 mask, and Store keeps the PNG. Drawings are built in
 * memory by flat and paint, and masks are read back through Decode, so the expected values are
 * plain pixel numbers. Store tests work in a temporary directory and compare what one Store holds
 * in memory with what a second one reads from disk. Drawer tests run against a local stub server
 * that records the requests it gets, so both the outgoing request and the handling of the answer
 * can be checked.
 */
#include "shape/shape.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/base64.h"
#include "base/context.h"
#include "base/files.h"
#include "net/server_test_util.h"
#include "voice/voice_test_util.h"

namespace pellora::shape {
namespace {

using net::nettest::TempDir;
using voice::testutil::StubAnswer;
using voice::testutil::StubRequest;
using voice::testutil::StubServer;

// A w × h drawing of one opaque grey, with `paint` changing pixels.
Image flat(int w, int h, std::uint16_t grey, std::uint16_t alpha = 0xffff) {
  Image img{w, h, {}};
  // Four 16-bit channels per pixel, row after row. The cast comes first so that the product is
  // computed in size_t rather than int.
  img.RGBA.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < img.RGBA.size(); i += 4) {
    img.RGBA[i] = img.RGBA[i + 1] = img.RGBA[i + 2] = grey;
    img.RGBA[i + 3] = alpha;
  }
  return img;
}
// Sets the three colour channels and leaves alpha as flat made it. There is no bounds check, so
// callers must keep x below Width and y below the height.
void paint(Image& img, int x, int y, std::uint16_t grey) {
  std::uint16_t* p = &img.RGBA[(static_cast<std::size_t>(y) * img.Width + x) * 4];
  p[0] = p[1] = p[2] = grey;
}
// Widens an 8-bit grey to 16 bits by repeating its byte: 257 is 0x101, so 170 (0xaa) becomes
// 0xaaaa and 255 becomes 0xffff.
std::uint16_t g8(int v) { return static_cast<std::uint16_t>(v * 257); }

// The first table shows the order of losses: only the first line counts, a leading article goes, a
// hyphen or underscore becomes a space and digits vanish, so "r2-d2" is left as "r d". Without its
// article, "an old brass ship lantern" still has four words and is rejected whole rather than
// shortened.
TEST(NounTest, CleansAnswersAndProjectNames) {
  struct {
    std::string in, clean;
  } cases[] = {
      {"The Lighthouse.", "lighthouse"},
      {"a red kite", "red kite"},
      {"rocket\nbecause it launches", "rocket"},
      {"an old brass ship lantern", ""},
      {"hot-air balloon", "hot air balloon"},
      {"r2-d2", "r d"},
      {"?!...", ""},
      {"  Éclair_Tin ", "éclair tin"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanNoun(c.in), c.clean) << c.in;

  struct {
    std::string in, noun;
  } fallback[] = {{"my-app", "my app"}, {"2048", "2048"}, {"alpha-beta-gamma-delta", "alpha beta gamma"},
                  {"---", ""},         {"v2.app", "vapp"}, {"1.2.3.4", "1 2 3"}};
  for (const auto& c : fallback) EXPECT_EQ(FallbackNoun(c.in), c.noun) << c.in;
}

TEST(NounTest, ReadmeExcerptPrefersTheFirstNameWithBytes) {
  TempDir dir;
  EXPECT_EQ(ReadmeExcerpt("", 10), "");
  EXPECT_EQ(ReadmeExcerpt(dir.Path(), 6000), "");
  // The two spellings must be two separate files, so this needs a file system that tells upper
  // from lower case. On another one the empty write below would replace "lower".
  ASSERT_TRUE(base::WriteFile(dir.File("readme.md"), "lower", 0600));
  ASSERT_TRUE(base::WriteFile(dir.File("README.md"), "", 0600));
  EXPECT_EQ(ReadmeExcerpt(dir.Path(), 6000), "lower") << "an empty README.md is skipped";
  ASSERT_TRUE(base::WriteFile(dir.File("README.md"), std::string(10000, 'x'), 0600));
  EXPECT_EQ(ReadmeExcerpt(dir.Path(), 6000), std::string(6000, 'x'));
  // A cut inside "é" loses it.
  ASSERT_TRUE(base::WriteFile(dir.File("README.md"), "caf\xc3\xa9", 0600));
  // "caf" takes three bytes and "é" two more, so a limit of 4 falls between the two bytes of "é"
  // and the excerpt backs up to 3.
  EXPECT_EQ(ReadmeExcerpt(dir.Path(), 4), "caf");
}

TEST(InkTest, ThresholdMedianAndSize) {
  // A drawing without ink is a success holding an empty string, not an error. Callers therefore
  // have two things to check: the result, then whether it is empty.
  auto blank = Ink(flat(64, 64, 0xffff));
  ASSERT_TRUE(blank) << blank.error().Message();
  EXPECT_TRUE(blank->empty()) << "an all-white drawing has no ink";

  Image specks = flat(512, 512, 0xffff);
  // Thirteen single black pixels on the diagonal, from 10 to 490 and 40 apart, so that each is
  // surrounded by white. The picture is already 512 × 512, which keeps scaling from spreading
  // them.
  for (int i = 10; i < 500; i += 40) paint(specks, i, i, 0);
  auto none = Ink(specks);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "isolated specks are removed by the median";

  // Grey 170 is ink 85, grey 171 none; a small source fills 512 × 512.
  for (auto [grey, ink] : {std::pair{170, 85}, std::pair{171, 0}, std::pair{0, 255}}) {
    // Ink is 255 minus grey: 255 - 170 = 85 is the weakest that stays, while 255 - 171 = 84 drops
    // to nothing. The kept value is the ink itself and is not raised to full black.
    auto png = Ink(flat(3, 7, g8(grey)));
    ASSERT_TRUE(png);
    // With no ink anywhere there is no PNG to decode, so this case has to end here.
    if (ink == 0) {
      EXPECT_TRUE(png->empty()) << grey;
      continue;
    }
    auto back = Decode(*png);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->Width, 512);
    EXPECT_EQ(back->Height, 512);
    EXPECT_EQ(back->RGBA[0], g8(ink)) << grey;
    // The last pixel of the mask, as the line above reads the first: a source of 3 × 7 must be
    // stretched over both sides, not fitted inside with a margin.
    EXPECT_EQ(back->RGBA[(512 * 512 - 1) * 4], g8(ink)) << grey;
  }

  // A transparent background counts as black: full ink.
  auto transparent = Ink(flat(10, 20, 0, 0));
  ASSERT_TRUE(transparent);
  ASSERT_FALSE(transparent->empty());
  // Index 4 * 1000 is the red channel of pixel 1000, which is x 488 in row 1.
  EXPECT_EQ(Decode(*transparent)->RGBA[4 * 1000], 0xffff);

  // A black square on white keeps its place in the mask, stretched.
  Image square = flat(256, 128, 0xffff);
  // The black area covers x 64 to 191 and y 32 to 95. Going to 512 × 512 doubles x and multiplies
  // y by four, so in the mask it covers 128 to 383 both ways.
  for (int y = 32; y < 96; ++y)
    for (int x = 64; x < 192; ++x) paint(square, x, y, 0);
  auto png = Ink(square);
  ASSERT_TRUE(png && !png->empty());
  auto mask = Decode(*png);
  ASSERT_TRUE(mask);
  // Reads the red channel only, with the mask's own width of 512 and not that of the source.
  auto at = [&](int x, int y) { return mask->RGBA[(static_cast<std::size_t>(y) * 512 + x) * 4]; };
  EXPECT_EQ(at(256, 256), 0xffff);
  EXPECT_EQ(at(10, 10), 0);
  EXPECT_EQ(at(127, 256), 0) << "left edge of the square is at x 128";
  EXPECT_EQ(at(129, 256), 0xffff);

  // Bytes that are no picture and a picture of size zero are errors, unlike the all-white drawing
  // above, which succeeds with an empty result.
  EXPECT_FALSE(Decode("not an image"));
  EXPECT_FALSE(Ink(Image{}));
}

// The size an answer claims is checked before anything is decoded: a
// drawing far past the side asked for is refused at its header.
TEST(InkTest, DrawingsPastTheSideCapAreRefusedBeforeDecoding) {
  // Builds just the PNG signature and the IHDR chunk. The lengths 16, 5 and 4 are given explicitly
  // because the pieces contain zero bytes, at which a plain C string would end.
  auto header = [](std::uint32_t w, std::uint32_t h) {
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (std::uint32_t v : {w, h}) {
      // PNG stores sizes with the high byte first: 2049 goes out as 00 00 08 01.
      for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>((v >> shift) & 0xff));
    }
    png += std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');  // RGBA, 8 bits; CRC unread
    return png;
  };
  struct {
    std::uint32_t w, h;
    bool refused;
  } cases[] = {{2048, 2048, false}, {2049, 16, true}, {16, 2049, true}, {8192, 8192, true}};
  // Decode fails for every row, as no pixel data follows the header, so only the message tells a
  // refused size from a missing picture. 2048 is the largest side let through, and 2049 × 16 shows
  // that the limit is on each side and not on the area.
  for (const auto& c : cases) {
    auto img = Decode(header(c.w, c.h));
    ASSERT_FALSE(img) << c.w << "x" << c.h << ": a header alone holds no pixels";
    EXPECT_EQ(img.error().Message().find("is outside what a drawing may be") != std::string::npos, c.refused)
        << c.w << "x" << c.h << ": " << img.error().Message();
  }
}

TEST(StoreTest, PutLookupImageAndIndex) {
  TempDir root;
  // Neither "state" nor "shapes" exists yet, so Open has to create the whole path. The check below
  // wants exactly mode 0700 on the last directory.
  const std::string dir = root.File("state/shapes");
  auto opened = Store::Open(dir);
  ASSERT_TRUE(opened) << opened.error().Message();
  Store& store = **opened;
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_FALSE(store.Lookup("atlas"));

  auto png = Ink(flat(8, 8, 0));
  ASSERT_TRUE(png);
  auto a = store.Put("atlas", "lighthouse", *png);
  ASSERT_TRUE(a) << a.error().Message();
  auto b = store.Put("harbour", "kite", *png);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->ShapeID, b->ShapeID) << "identical drawings share one file";
  EXPECT_EQ(a->ShapeID.size(), 16u);
  EXPECT_EQ(store.Lookup("atlas")->Noun, "lighthouse");
  EXPECT_EQ(store.Image(a->ShapeID).value_or(""), *png);
  EXPECT_EQ((std::map<std::string, std::string>{{"atlas", "lighthouse"}, {"harbour", "kite"}}), store.Nouns());

  std::string index = base::ReadFile(dir + "/index.json").value_or("");
  // These 23 characters pin three things at once: keys in sorted order, an indent of two spaces,
  // and the noun as the first field of an entry.
  EXPECT_EQ(index.substr(0, 23), "{\n  \"atlas\": {\n    \"nou");
  EXPECT_EQ(index.back(), '\n');
  // A time in UTC ends in Z, right before the closing quote of its JSON string.
  EXPECT_NE(index.find("Z\""), std::string::npos) << index;

  // A new drawing leaves the former file; a reopened store has both entries.
  auto other = Ink(flat(8, 8, g8(100)));
  auto c = store.Put("atlas", "boat", *other);
  ASSERT_TRUE(c);
  EXPECT_TRUE(base::Exists(dir + "/" + a->ShapeID + ".png"));
  // The second store knows only what index.json says, so this shows that Put wrote the entry to
  // disk and did not merely keep it in memory.
  auto again = Store::Open(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Lookup("atlas")->ShapeID, c->ShapeID);

  // A missing image file hides the entry; bad ids are not looked for.
  std::filesystem::remove(dir + "/" + c->ShapeID + ".png");
  // The first store still has "atlas" in its index. Lookup hides it because it checks for the PNG
  // at the time of the call.
  EXPECT_FALSE(store.Lookup("atlas"));
  // One digit short, one too many, and the right length with a letter that is not hex.
  for (std::string id : {"0123456789abcde", "0123456789abcdef0", "0123456789abcdeg"}) {
    auto img = store.Image(id);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().Message(), "file does not exist") << id;
  }
  // This id passes the format check, so the error comes from reading the file and carries another
  // message than the fixed one.
  auto upper = store.Image("0123456789ABCDEF");
  ASSERT_FALSE(upper);
  EXPECT_NE(upper.error().Message(), "file does not exist") << "upper-case hex is looked up as given";

  // An index that is an array fails; null is an empty store.
  ASSERT_TRUE(base::WriteFile(dir + "/index.json", "[]", 0600));
  EXPECT_FALSE(Store::Open(dir));
  ASSERT_TRUE(base::WriteFile(dir + "/index.json", "null", 0600));
  auto empty = Store::Open(dir);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->Nouns().empty());
}

class DrawerTest : public testing::Test {
 protected:
  // Sets both a token and a key, so that tests can see the token win. Email stays empty until a
  // test fills it.
  WorkersAI drawer(const std::string& base) {
    WorkersAI w;
    w.AccountID = "acc";
    w.Token = "tok";
    w.Key = "key";
    w.Model = std::string(kDefaultModel);
    w.BaseURL = base;
    return w;
  }
  base::Context bg = base::Context::Background();
};

TEST_F(DrawerTest, SendsTheFormOrJSONAndReadsEitherAnswer) {
  std::string png = *Ink(flat(4, 4, 0));
  // The lambda holds png by reference, so png must be declared before the server in order to
  // outlive it.
  StubServer server([&](const StubRequest& r) {
    if (r.path.find("flux") != std::string::npos) return StubAnswer{200, png, "image/png"};
    return StubAnswer{200, R"({"success":true,"result":{"image":")" + base::Base64Encode(png) + R"("}})",
                      "application/json"};
  });
  // The slash at the end is deliberate: the path expected below has a single slash before
  // "accounts".
  WorkersAI w = drawer(server.URL("/client/v4/"));
  auto img = w.Draw(bg, "kite");
  ASSERT_TRUE(img) << img.error().Message();
  EXPECT_EQ(img->Width, 512);
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/client/v4/accounts/acc/ai/run/@cf/black-forest-labs/flux-2-klein-9b");
  EXPECT_EQ(got[0].header.Get("Authorization"), "Bearer tok");
  EXPECT_FALSE(got[0].header.Has("X-Auth-Key"));
  EXPECT_TRUE(got[0].header.Get("Content-Type").starts_with("multipart/form-data; boundary="));
  EXPECT_NE(got[0].body.find("name=\"width\"\r\n\r\n512"), std::string::npos);
  EXPECT_NE(got[0].body.find(DrawingPrompt("kite")), std::string::npos);

  // Without "flux-2" in its name the model gets a JSON body, and without "flux" the stub answers
  // with the envelope, so one change switches both directions. Clearing the token brings in the
  // email and key headers.
  w.Model = "@cf/old/sdxl";
  w.Token.clear();
  w.Email = "me@example.com";
  img = w.Draw(bg, "kite");
  ASSERT_TRUE(img) << img.error().Message();
  got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(got[1].body, "{\"prompt\":\"" + DrawingPrompt("kite") + "\"}");
  EXPECT_EQ(got[1].header.Get("X-Auth-Key"), "key");
  EXPECT_EQ(got[1].header.Get("X-Auth-Email"), "me@example.com");
  EXPECT_FALSE(got[1].header.Has("Authorization"));
}

// Expected texts are prefixes, since the wording of the parser errors follows some of them. The
// PNG sent with status 500 shows that an image type counts only with status 200, and the last row
// that a refusal without errors leaves the text after the status empty.
TEST_F(DrawerTest, FailuresOfBothAttempts) {
  struct {
    StubAnswer answer;
    std::string error;
  } cases[] = {
      {{400, R"({"success":false,"errors":[{"code":7,"message":"bad"}]})", "application/json"},
       "attempt 1: status 400: 7 bad; attempt 2: status 400: 7 bad"},
      {{500, "\x89PNG", "image/png"}, "attempt 1: status 500, unreadable body: "},
      {{200, R"({"success":true,"result":{"image":"%%%"}})", "application/json"}, "attempt 1: image is not base64: "},
      {{200, R"({"success":true,"result":{"image":"aGVsbG8="}})", "application/json"}, "attempt 1: image: "},
      {{200, R"({"success":false,"errors":[]})", "application/json"}, "attempt 1: status 200: ; attempt 2"},
  };
  for (const auto& c : cases) {
    // A fresh server per case, so that the two requests counted below belong to this case alone.
    StubServer server([&](const StubRequest&) { return c.answer; });
    auto img = drawer(server.URL()).Draw(bg, "kite");
    ASSERT_FALSE(img);
    EXPECT_TRUE(img.error().Message().starts_with(c.error)) << img.error().Message();
    EXPECT_EQ(server.Requests().size(), 2u);
  }
}

// The handler cancels while the first request is still in flight. Whether that attempt fails by
// the cancel or by the 400 is left open, so the test only asks that no second attempt is reported.
TEST_F(DrawerTest, ACancelledDrawStopsAfterTheFirstAttempt) {
  base::Context ctx = bg.WithCancel();
  StubServer server([&](const StubRequest&) {
    ctx.Cancel();
    return StubAnswer{400, R"({"success":false,"errors":[{"code":1,"message":"x"}]})", "application/json"};
  });
  auto img = drawer(server.URL()).Draw(ctx, "kite");
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Message().find("attempt 2"), std::string::npos) << img.error().Message();

}

}  // namespace
}  // namespace pellora::shape
