// The ink mask of a drawing, and decoding the drawings an image model
// sends. PNG is written with libpng at its best compression; the three
// formats a model may answer with are read by stb_image.
#include <png.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/format.h"
#include "shape/shape.h"

#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace pellora::shape {

namespace {

constexpr int kInkSize = 512;
constexpr int kInkFloor = 85;
// A drawing is at most this many pixels wide or high: four times the side
// the image model is asked for, so an answer decodes into 32 MiB at most
// (16-bit RGBA) whatever the outside service sends.
constexpr int kMaxSide = 2048;

// Nearest-neighbour greyscale of the premultiplied colours.
std::vector<std::uint8_t> toGrey(const Image& img, int size) {
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(size) * size);
  const std::int64_t w = img.Width, h = img.Height;
  for (int y = 0; y < size; ++y) {
    // Floor division keeps the index inside the image: row 511 of 512 reads row 1022 of 1024.
    // Width and height scale apart, so a drawing that is not square is stretched.
    const std::int64_t sy = y * h / size;
    for (int x = 0; x < size; ++x) {
      const std::int64_t sx = x * w / size;
      const std::uint16_t* p = &img.RGBA[static_cast<std::size_t>((sy * w + sx) * 4)];
      // The weights add up to 1000, so lum stays within 65535, and their sum of products, 65535000
      // at most, fits 32 bits. The shift then keeps the high byte.
      const std::uint32_t lum = (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u;
      grey[static_cast<std::size_t>(y) * size + x] = static_cast<std::uint8_t>(lum >> 8);
    }
  }
  return grey;
}

// The median of each 3 × 3 neighbourhood, edges clamped.
std::vector<std::uint8_t> median3(const std::vector<std::uint8_t>& in, int size) {
  // Written to a second buffer, as filtering in place would feed already changed neighbours into
  // later medians.
  std::vector<std::uint8_t> out(in.size());
  std::array<std::uint8_t, 9> v{};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int k = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        // Clamping repeats the border: at a corner the corner pixel itself fills four of the nine
        // places.
        const int yy = std::clamp(y + dy, 0, size - 1);
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = std::clamp(x + dx, 0, size - 1);
          v[k++] = in[static_cast<std::size_t>(yy) * size + xx];
        }
      }
      // Only the fifth smallest has to be in place, so a full sort is not needed. A lone speck
      // among nine equal neighbours never reaches it.
      std::nth_element(v.begin(), v.begin() + 4, v.end());
      out[static_cast<std::size_t>(y) * size + x] = v[4];
    }
  }
  return out;
}

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

void pngError(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
  // libpng requires that an error handler does not return. The jump lands at setjmp in encodeGrey,
  // with the message already stored.
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// An 8-bit greyscale PNG of `pixels`, best compression.
base::Result<std::string> encodeGrey(const std::vector<std::uint8_t>& pixels, int size) {
  std::string out;
  std::string failure;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, pngError, pngWarning);
  if (!png) return base::Fail("png: cannot start the encoder");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return base::Fail("png: cannot start the encoder");
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(size));
  for (int y = 0; y < size; ++y) {
    // The rows point into pixels and nothing is copied; the cast is there because libpng's row
    // type is not const.
    rows[y] = const_cast<png_bytep>(pixels.data() + static_cast<std::size_t>(y) * size);
  }
  // The strings and rows are made before this point, so a jump back skips no destructor of theirs
  // and the error return releases them.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return base::Fail("png: " + failure);
  }
  png_set_write_fn(png, &out, pngWrite, nullptr);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

base::Result<std::string> Ink(const Image& img) {
  // toGrey indexes without bounds checks and relies on this match of size and dimensions.
  if (img.Width <= 0 || img.Height <= 0 ||
      img.RGBA.size() != static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height) * 4) {
    return base::Fail("ink: the drawing has no pixels");
  }
  std::vector<std::uint8_t> mask = median3(toGrey(img, kInkSize), kInkSize);
  bool any = false;
  for (auto& v : mask) {
    const int ink = 255 - v;
    // Grey 170 gives ink 85 and is kept at that strength; grey 171 gives 84 and becomes 0.
    v = ink < kInkFloor ? 0 : static_cast<std::uint8_t>(ink);
    any = any || ink >= kInkFloor;
  }
  if (!any) return std::string();
  return encodeGrey(mask, kInkSize);
}

base::Result<Image> Decode(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return base::Fail("image: too large");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, n = 0;
  // Reads the image's properties without decoding it, so the size limit is applied before memory
  // for the pixels is taken.
  if (!stbi_info_from_memory(data, len, &w, &h, &n)) return base::Fail("image: unknown format");
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) {
    return base::Fail(base::Sprintf("image: %dx%d pixels is outside what a drawing may be", w, h));
  }
  // Four channels are forced, so n is the file's own count and must not be used to size the
  // buffer.
  stbi_us* pixels = stbi_load_16_from_memory(data, len, &w, &h, &n, 4);
  if (!pixels) return base::Fail(base::Sprintf("image: %s", stbi_failure_reason()));
  Image img;
  img.Width = w;
  img.Height = h;
  img.RGBA.assign(pixels, pixels + static_cast<std::size_t>(w) * h * 4);
  stbi_image_free(pixels);
  for (std::size_t i = 0; i < img.RGBA.size(); i += 4) {
    const std::uint32_t a = img.RGBA[i + 3];
    // Opaque pixels would not change. For the others, full red at alpha 0x8000 becomes 0x8000, and
    // the product, at most 65535 squared, still fits 32 bits.
    if (a == 0xffff) continue;
    for (int c = 0; c < 3; ++c) img.RGBA[i + c] = static_cast<std::uint16_t>(img.RGBA[i + c] * a / 0xffff);
  }
  return img;
}

}  // namespace pellora::shape
