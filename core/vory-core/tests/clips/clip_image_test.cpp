// Clip image files: decoding every PNG kind and BMP layouts, the size rules, the two resamplers, the
// files and their names.
#include "clips/clip_image.h"

#include <png.h>

#include <gtest/gtest.h>

#include <csetjmp>
#include <filesystem>
#include <fstream>

#include "store/history.h"
#include "vory/base/error.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

namespace fs = std::filesystem;

void append_bytes(png_structp png, png_bytep in, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(in), n);
}

// A PNG the way other programs write them: any colour type, depth and interlacing. `rows` holds the
// packed rows; with `header_only` the file ends after its header.
std::string make_png(std::uint32_t w, std::uint32_t h, int type, int depth, const std::string& rows,
                     bool interlaced = false, bool header_only = false, bool trns = false) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "png writer failed";
    return out;
  }
  png_set_write_fn(png, &out, append_bytes, nullptr);
  png_set_IHDR(png, info, w, h, depth, type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2] = {{255, 0, 0}, {0, 0, 255}};
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 2);
  png_byte alpha[2] = {255, 0};
  if (trns) png_set_tRNS(png, info, alpha, 2, nullptr);
  png_write_info(png, info);
  if (header_only) {
    png_destroy_write_struct(&png, &info);
    return out;
  }
  const std::size_t stride = rows.size() / h;
  std::vector<png_bytep> ptrs(h);
  for (std::uint32_t y = 0; y < h; ++y)
    ptrs[y] = reinterpret_cast<png_bytep>(const_cast<char*>(rows.data() + y * stride));
  png_write_image(png, ptrs.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string rgb_rows(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::string s;
  for (std::uint32_t i = 0; i < w * h; ++i) s += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
  return s;
}

std::string le(std::uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

TEST(ClipImageDecode, EveryPngKind) {
  const struct {
    const char* what;
    std::string png;
    int channels, depth;
    std::vector<std::uint8_t> first_pixel;
  } cases[] = {
      {"rgb", make_png(2, 2, PNG_COLOR_TYPE_RGB, 8, rgb_rows(2, 2, 10, 20, 30)), 3, 8, {10, 20, 30}},
      {"16-bit grey", make_png(1, 1, PNG_COLOR_TYPE_GRAY, 16, "\x12\x34"), 1, 16, {0x34, 0x12}},
      {"palette", make_png(2, 1, PNG_COLOR_TYPE_PALETTE, 8, std::string("\x01\x00", 2)), 3, 8, {0, 0, 255}},
      {"palette with transparency",
       make_png(2, 1, PNG_COLOR_TYPE_PALETTE, 8, std::string("\x01\x00", 2), false, false, true),
       4,
       8,
       {0, 0, 255, 0}},
      {"1-bit grey", make_png(8, 1, PNG_COLOR_TYPE_GRAY, 1, "\x80"), 1, 8, {255}},
      {"grey and alpha", make_png(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, "\x40\x80"), 2, 8, {0x40, 0x80}},
      {"interlaced rgba",
       make_png(9, 9, PNG_COLOR_TYPE_RGB_ALPHA, 8, std::string(9 * 9 * 4, '\x07'), true),
       4,
       8,
       {7, 7, 7, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Picture p = png_decode(c.png);
    EXPECT_EQ(p.channels, c.channels);
    EXPECT_EQ(p.depth, c.depth);
    const std::vector<std::uint8_t> first(p.data.begin(), p.data.begin() + static_cast<long>(c.first_pixel.size()));
    EXPECT_EQ(first, c.first_pixel);
    // Stored again in its own colour type and depth, it decodes to the same samples.
    Picture again = png_decode(png_encode(p));
    EXPECT_EQ(again.data, p.data);
    EXPECT_EQ(again.channels, p.channels);
  }
}

TEST(ClipImageDecode, Refusals) {
  const std::string good = make_png(4, 4, PNG_COLOR_TYPE_RGB, 8, rgb_rows(4, 4, 1, 2, 3));
  const std::string huge = make_png(100'000, 100'000, PNG_COLOR_TYPE_RGB_ALPHA, 8, "", false, true);
  EXPECT_THROW(png_decode(good.substr(0, good.size() - 20)), Error);
  EXPECT_THROW(png_decode("not a png"), Error);
  try {
    png_decode(huge);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "image too large");
  }
  // 10,000 x 10,000 is exactly the limit and is not refused for its size (it fails as truncated).
  try {
    png_decode(make_png(10'000, 10'000, PNG_COLOR_TYPE_GRAY, 8, "", false, true));
    FAIL();
  } catch (const Error& e) {
    EXPECT_STRNE(e.what(), "image too large");
  }
}

// A BMP file: 32-bit with bit-field masks, rows top-down when `height` is negative.
std::string bmp32(std::int32_t width, std::int32_t height, const std::string& pixels, std::uint32_t header = 40) {
  std::string dib = le(header, 4) + le(static_cast<std::uint32_t>(width), 4) +
                    le(static_cast<std::uint32_t>(height), 4) + le(1, 2) + le(32, 2) + le(3, 4) +
                    le(static_cast<std::uint32_t>(pixels.size()), 4) + std::string(16, '\0');
  dib += le(0x00FF0000, 4) + le(0x0000FF00, 4) + le(0x000000FF, 4);
  const std::uint32_t offset = 14 + static_cast<std::uint32_t>(dib.size());
  return "BM" + le(offset + static_cast<std::uint32_t>(pixels.size()), 4) + le(0, 4) + le(offset, 4) + dib + pixels;
}

TEST(ClipImageDecode, BmpLayouts) {
  // Blue then red in memory order B, G, R, X.
  const std::string px = std::string("\xFF\x00\x00\x00", 4) + std::string("\x00\x00\xFF\x00", 4);
  Picture down = bmp_decode(bmp32(1, -2, px));  // top-down: first row in memory is the top
  ASSERT_EQ(down.height, 2u);
  EXPECT_EQ(down.data[2], 255);  // top pixel blue
  Picture up = bmp_decode(bmp32(1, 2, px));
  EXPECT_EQ(up.data[0], 255);                                                    // bottom-up: the top pixel is red
  EXPECT_THROW(bmp_decode(bmp32(1, 2, px, 8)), Error);                           // header size below 12
  EXPECT_THROW(bmp_decode(bmp32(1, 2, px).substr(0, 30)), Error);                // header past the end
  EXPECT_THROW(bmp_decode(make_png(1, 1, PNG_COLOR_TYPE_GRAY, 8, "x")), Error);  // not read as BMP
}

TEST(ClipImageDecode, ABmpShorterThanItsPixelsIsRefusedBeforeItIsDecoded) {
  // 4000 x 4000 pixels claimed by a file of a few dozen bytes: even at one bit a pixel, 2 MB of pixels
  // would have to follow. Decoding it anyway would give 64 MB of made-up pixels.
  EXPECT_THROW(bmp_decode(bmp32(4000, 4000, std::string(8, '\0'))), Error);
  EXPECT_THROW(bmp_decode(bmp32(4000, -4000, std::string(8, '\0'))), Error);
}

TEST(ClipImageSize, FitRules) {
  const struct {
    std::uint32_t w, h, box_w, box_h, out_w, out_h;
  } cases[] = {{3000, 1000, 2400, 2400, 2400, 800}, {3000, 1000, 160, 96, 160, 53}, {2401, 10, 2400, 2400, 2400, 10},
               {100, 50, 160, 96, 160, 80},         {1, 5000, 2400, 2400, 1, 2400}, {1, 5000, 160, 96, 1, 96}};
  for (const auto& c : cases) {
    EXPECT_EQ(fit_size(c.w, c.h, c.box_w, c.box_h), std::make_pair(c.out_w, c.out_h)) << c.w << "x" << c.h;
  }
}

Picture grey_row(std::vector<std::uint8_t> v) {
  return Picture{static_cast<std::uint32_t>(v.size()), 1, 1, 8, std::move(v)};
}

TEST(ClipImageSize, Resamplers) {
  EXPECT_EQ(resize_box(grey_row({0, 0, 255, 255}), 2, 1).data, (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(resize_box(grey_row({0, 0, 255, 255}), 1, 1).data, (std::vector<std::uint8_t>{128}));
  // Enlarging blends the two source pixels a target pixel straddles by their overlap.
  EXPECT_EQ(resize_box(grey_row({0, 255}), 3, 1).data, (std::vector<std::uint8_t>{0, 128, 255}));
  // The triangle: halving averages neighbours with weights 1/4, 3/4, 3/4, 1/4 around each centre.
  EXPECT_EQ(resize_triangle(grey_row({0, 0, 0, 0, 255, 255, 255, 255}), 4, 1).data,
            (std::vector<std::uint8_t>{0, 32, 223, 255}));
  // At the edge the missing neighbour's weight is left out: 255 * 0.25 / 1.75.
  EXPECT_EQ(resize_triangle(grey_row({0, 0, 255, 255}), 2, 1).data, (std::vector<std::uint8_t>{36, 219}));
  // 16-bit samples keep their depth.
  Picture deep{2, 1, 1, 16, {0x00, 0x00, 0xFF, 0xFF}};
  Picture one = resize_box(deep, 1, 1);
  EXPECT_EQ(one.depth, 16);
  EXPECT_EQ(one.data, (std::vector<std::uint8_t>{0x00, 0x80}));  // 32768, little-endian
}

struct ClipFiles : ::testing::Test {
  testing::TempDir dir{"vory-clips"};
  void SetUp() override { clips_set_folder(dir / "data" / "clips"); }
  void TearDown() override { clips_set_folder(std::nullopt); }
};

TEST_F(ClipFiles, SaveWritesBothFilesOnce) {
  const std::string png = make_png(3000, 1000, PNG_COLOR_TYPE_RGB, 8, rgb_rows(3000, 1000, 200, 100, 50));
  ClipImage saved = clip_image_save(png, false);  // the data folder's parent is created too
  EXPECT_EQ(saved.hash.size(), 20u);
  EXPECT_EQ(saved.image, saved.hash + ".png");
  EXPECT_EQ(saved.thumb, saved.hash + ".t.png");
  EXPECT_EQ(saved.width, 3000u);
  EXPECT_EQ(saved.height, 1000u);
  Picture image = png_decode(*clip_image_read(saved.image));
  Picture thumb = png_decode(*clip_image_read(saved.thumb));
  EXPECT_EQ(std::make_pair(image.width, image.height), std::make_pair(2400u, 800u));
  EXPECT_EQ(std::make_pair(thumb.width, thumb.height), std::make_pair(160u, 53u));
  EXPECT_EQ(image.data[0], 200);
  EXPECT_EQ(thumb.data[2], 50);

  // The same bytes again: the files are not rewritten.
  { std::ofstream(dir / "data" / "clips" / saved.thumb, std::ios::trunc) << "kept"; }
  EXPECT_EQ(clip_image_save(png, false).image, saved.image);
  EXPECT_EQ(*clip_image_read(saved.thumb), "kept");
  for (const auto& e : fs::directory_iterator(dir / "data" / "clips")) EXPECT_NE(e.path().extension(), ".part");

  // The same picture as a BMP is other bytes, so other files.
  const std::string px(4 * 2 * 2, '\x10');
  const std::string small_png = make_png(2, 2, PNG_COLOR_TYPE_RGB, 8, rgb_rows(2, 2, 16, 16, 16));
  EXPECT_NE(clip_image_save(bmp32(2, 2, px), true).hash, clip_image_save(small_png, false).hash);
  const struct {
    std::string bytes;
    bool bmp;
    const char* error;
  } refused[] = {{"broken", false, "not a PNG image"}, {bmp32(0, 2, ""), true, "empty image"}};
  for (const auto& r : refused) {
    try {
      clip_image_save(r.bytes, r.bmp);
      ADD_FAILURE() << r.error;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), r.error);
    }
  }
}

TEST_F(ClipFiles, ReadAcceptsStoredNamesOnly) {
  fs::create_directories(dir / "data" / "clips");
  const std::string upper = "ABCDEF0123456789ABCD.png";
  { std::ofstream(dir / "data" / "clips" / upper) << "U"; }
  { std::ofstream(dir / "data" / "x.png") << "outside"; }
  { std::ofstream(dir / "data" / "clips" / "abc.part") << "P"; }
  EXPECT_EQ(clip_image_read(upper), "U");
  for (std::string name :
       {std::string("../x.png"), std::string("abc.part"), std::string(65, 'a') + ".png", std::string("missing0.png")})
    EXPECT_FALSE(clip_image_read(name)) << name;
  clips_set_folder(std::nullopt);
  EXPECT_FALSE(clip_image_read(upper));
  try {
    clip_image_save("x", false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "clip images have no directory");
  }
}

}  // namespace
}  // namespace vory::core
