// The frame scalers against ImageMagick's own filters, the JPEG road and the decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vory/platform/capture.h"
#include "vory/testing/temp_dir.h"

namespace vory::platform {
namespace {

namespace fs = std::filesystem;

// Smooth gradients with a few hard edges, so both filters' weights matter.
Frame pattern(int w, int h) {
  Frame f;
  f.width = w;
  f.height = h;
  f.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = reinterpret_cast<unsigned char*>(f.rgba.data()) + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = static_cast<unsigned char>(x * 255 / w);
      p[1] = static_cast<unsigned char>(y * 255 / h);
      p[2] = ((x / 97 + y / 61) % 2) ? 230 : 20;
      p[3] = 255;
    }
  return f;
}

void write_ppm(const fs::path& p, const Frame& f) {
  std::ofstream out(p, std::ios::binary);
  out << "P6\n" << f.width << " " << f.height << "\n255\n";
  for (std::size_t i = 0; i < f.rgba.size(); i += 4) out.write(f.rgba.data() + i, 3);
}

std::string read_ppm_pixels(const fs::path& p, int& w, int& h) {
  std::ifstream in(p, std::ios::binary);
  std::string magic;
  int max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  std::string px(static_cast<std::size_t>(w) * h * 3, '\0');
  in.read(px.data(), static_cast<std::streamsize>(px.size()));
  return px;
}

TEST(FrameScale, AgreesWithImageMagickWithinTwo) {
  const char* magick = "/usr/bin/convert";
  if (!fs::exists(magick)) GTEST_SKIP() << "ImageMagick is not installed";
  testing::TempDir dir;
  const Frame src = pattern(2560, 1440);
  write_ppm(dir.path() / "in.ppm", src);
  struct Case {
    const char* filter;
    Frame (*scale)(const Frame&, int, int);
    int w, h;
  } cases[] = {{"Triangle", frame_scale_triangle, 1280, 720},
               {"Box", frame_scale_area, 720, 405},
               {"Triangle", frame_scale_triangle, 1000, 562}};
  for (const Case& c : cases) {
    const fs::path out = dir.path() / "out.ppm";
    const std::string cmd = std::string(magick) + " " + (dir.path() / "in.ppm").string() + " -filter " + c.filter +
                            " -resize " + std::to_string(c.w) + "x" + std::to_string(c.h) + "! " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    int w = 0, h = 0;
    const std::string ref = read_ppm_pixels(out, w, h);
    ASSERT_EQ(w, c.w);
    ASSERT_EQ(h, c.h);
    const Frame ours = c.scale(src, c.w, c.h);
    int worst = 0;
    for (std::size_t i = 0, j = 0; i < ours.rgba.size(); i += 4, j += 3)
      for (int k = 0; k < 3; ++k)
        worst = std::max(
            worst, std::abs(static_cast<unsigned char>(ours.rgba[i + k]) - static_cast<unsigned char>(ref[j + k])));
    EXPECT_LE(worst, 2) << c.filter << " " << c.w << "x" << c.h;
  }
}

TEST(FrameJpeg, SizesShortBuffersAndRoundTrip) {
  EXPECT_EQ(frame_fit_width(2560, 1440, 1280), std::make_pair(1280, 720));
  EXPECT_EQ(frame_fit_width(2560, 1440, 1600), std::make_pair(1600, 900));
  EXPECT_EQ(frame_fit_width(1000, 700, 1280), std::make_pair(1000, 700));
  EXPECT_EQ(frame_fit_width(3000, 1, 1280), std::make_pair(1280, 1));
  Frame f = pattern(1600, 900);
  const Frame decoded = image_decode(frame_to_jpeg(f, 1280, 70));
  EXPECT_EQ(decoded.width, 1280);
  EXPECT_EQ(decoded.height, 720);
  // Red stays red: the channel order survives the road.
  const auto* p = reinterpret_cast<const unsigned char*>(decoded.rgba.data()) + (360 * 1280 + 1270) * 4;
  EXPECT_GT(p[0], 200);
  f.rgba.pop_back();
  try {
    frame_to_jpeg(f, 1280, 70);
    ADD_FAILURE();
  } catch (const CaptureError& e) {
    EXPECT_STREQ(e.what(), "bad frame buffer");
  }
  EXPECT_THROW(image_decode("not an image"), CaptureError);
}

}  // namespace
}  // namespace vory::platform
