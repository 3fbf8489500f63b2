#pragma once
// The pictures of image clips: PNG files in the clips folder named after the SHA-256 of the copied
// bytes, the picture capped at 2400 pixels on its longer side and a thumbnail fitting 160 x 96. Files
// appear only by rename, so a reader sees no file or a whole one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/history.h"

namespace vory::core {

inline constexpr std::uint32_t kClipImageMaxSide = 2400;
inline constexpr std::uint32_t kClipThumbWidth = 160;
inline constexpr std::uint32_t kClipThumbHeight = 96;
// Larger pictures are refused before they are decoded.
inline constexpr std::uint64_t kClipImageMaxPixels = 100'000'000;

// A decoded picture: rows top-down, `channels` samples a pixel (grey, grey and alpha, RGB or RGBA),
// each one byte, or two in host order when `depth` is 16.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  int depth = 8;
  std::vector<std::uint8_t> data;
};

// Throw vory::Error with the decoder's message, "image too large" above kClipImageMaxPixels.
Picture png_decode(std::string_view bytes);
Picture bmp_decode(std::string_view bytes);
// PNG of the picture's own colour type and depth, fast deflate, adaptive row filters.
std::string png_encode(const Picture& picture);
// As 8-bit RGBA.
Picture picture_to_rgba8(const Picture& picture);

// The size that fits a box keeping the aspect ratio, each side rounded and at least 1.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_w,
                                                 std::uint32_t box_h);
// Triangle (linear) filter, in source pixels or target pixels whichever is larger.
Picture resize_triangle(const Picture& picture, std::uint32_t width, std::uint32_t height);
// Area average; when enlarging, neighbours blended by their overlap.
Picture resize_box(const Picture& picture, std::uint32_t width, std::uint32_t height);

// Decodes (as BMP when `is_bmp`), writes <stem>.png and <stem>.t.png unless they exist. Throws
// vory::Error: "clip images have no directory", the decoder's message, "empty image", a file error.
ClipImage clip_image_save(std::string_view bytes, bool is_bmp);
// Writes through <target minus its last extension>.part and a rename.
void clip_image_write(const std::filesystem::path& target, const Picture& picture);
// Whether this process is writing the ".part" file of this name right now. The collection spares only
// those, so what an interrupted run left behind goes at the next collection, whatever its age.
bool clip_image_part_in_progress(const std::filesystem::path& part);
// Counts the ".part" file of this name as being written while it lives.
class ClipPartWrite {
 public:
  explicit ClipPartWrite(std::filesystem::path part);
  ~ClipPartWrite();
  ClipPartWrite(const ClipPartWrite&) = delete;
  ClipPartWrite& operator=(const ClipPartWrite&) = delete;

 private:
  std::string name_;
};
// A BMP file (BITMAPV4HEADER, 32-bit BGRA bit fields, rows bottom-up) of a PNG, the whole file being
// what X11's image/bmp target carries; nothing when the PNG does not decode or is too large for one.
std::optional<std::string> clip_bmp_from_png(std::string_view png);

// The bytes of a stored file; nothing for a name clips_image_name_ok refuses, without a folder, or
// when it cannot be read.
std::optional<std::string> clip_image_read(std::string_view name);

// The whole file; nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace vory::core
