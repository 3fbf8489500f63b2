#include "clips/clip_image.h"

#include <fcntl.h>
#include <png.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "vory/base/error.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {
namespace {

namespace fs = std::filesystem;

// The ".part" files this process is writing, by name, each with its count of writers.
struct PartsInProgress {
  Mutex mutex;
  std::map<std::string, int> names VORY_GUARDED_BY(mutex);
};
PartsInProgress& parts_in_progress() {
  static PartsInProgress p;
  return p;
}

// ---- PNG through libpng ----

struct PngReadSource {
  std::string_view bytes;
  std::size_t offset = 0;
};

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text != nullptr) *text = message;
  png_longjmp(png, 1);
}
void png_quiet(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngReadSource*>(png_get_io_ptr(png));
  if (src->bytes.size() - src->offset < n) png_error(png, "the PNG data is truncated");
  std::memcpy(out, src->bytes.data() + src->offset, n);
  src->offset += n;
}

void png_write_bytes(png_structp png, png_bytep in, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(in), n);
}
void png_flush_nothing(png_structp) {}

void check_pixels(std::uint64_t width, std::uint64_t height) {
  if (width * height > kClipImageMaxPixels) throw Error("image too large");
}

// One row's weights of a separable resampling.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// The contributions of source pixels to each of `dst` target pixels, for a filter over the distance
// between centres (in `scale` units) or, for the box, the overlap.
template <typename Weight>
std::vector<Taps> taps_for(std::uint32_t src, std::uint32_t dst, double support, Weight weight) {
  const double ratio = static_cast<double>(src) / dst;
  std::vector<Taps> out(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * ratio;
    const double reach = support * std::max(ratio, 1.0);
    const auto lo = static_cast<std::int64_t>(std::floor(centre - reach));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + reach));
    const std::uint32_t first = static_cast<std::uint32_t>(std::clamp<std::int64_t>(lo, 0, src - 1));
    const std::uint32_t last = static_cast<std::uint32_t>(std::clamp<std::int64_t>(hi, 0, src - 1));
    Taps t{first, {}};
    double sum = 0;
    for (std::uint32_t j = first; j <= last; ++j) {
      const double w = weight(i, j, ratio, centre);
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {  // nothing in reach (rounding at an edge): the nearest pixel
      t.first = std::min<std::uint32_t>(static_cast<std::uint32_t>(centre), src - 1);
      t.weights.assign(1, 1.0f);
    } else {
      for (float& w : t.weights) w = static_cast<float>(w / sum);
    }
    out[i] = std::move(t);
  }
  return out;
}

double sample(const Picture& p, std::size_t index) {
  if (p.depth == 16) {
    std::uint16_t v;
    std::memcpy(&v, p.data.data() + index * 2, 2);
    return v;
  }
  return p.data[index] * 257.0;  // both depths on one 16-bit scale
}

// Horizontal pass into 16-bit samples, then vertical into the picture's depth: the intermediate holds
// one target-width row per source row, half the size of floats.
Picture resample(const Picture& src, std::uint32_t width, std::uint32_t height, const std::vector<Taps>& across,
                 const std::vector<Taps>& down) {
  const std::size_t ch = static_cast<std::size_t>(src.channels);
  std::vector<std::uint16_t> mid(static_cast<std::size_t>(width) * src.height * ch);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * src.width * ch;
    std::uint16_t* out = mid.data() + static_cast<std::size_t>(y) * width * ch;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& t = across[x];
      for (std::size_t c = 0; c < ch; ++c) {
        double acc = 0;
        for (std::size_t k = 0; k < t.weights.size(); ++k)
          acc += t.weights[k] * sample(src, row + (t.first + k) * ch + c);
        out[x * ch + c] = static_cast<std::uint16_t>(std::clamp(std::lround(acc), 0L, 65535L));
      }
    }
  }
  Picture dst{width, height, src.channels, src.depth, {}};
  dst.data.resize(static_cast<std::size_t>(width) * height * ch * (src.depth == 16 ? 2 : 1));
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = down[y];
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * ch; ++i) {
      double acc = 0;
      for (std::size_t k = 0; k < t.weights.size(); ++k)
        acc += t.weights[k] * mid[(t.first + k) * static_cast<std::size_t>(width) * ch + i];
      const std::size_t at = static_cast<std::size_t>(y) * width * ch + i;
      if (src.depth == 16) {
        const auto v = static_cast<std::uint16_t>(std::clamp(std::lround(acc), 0L, 65535L));
        std::memcpy(dst.data.data() + at * 2, &v, 2);
      } else {
        dst.data[at] = static_cast<std::uint8_t>(std::clamp(std::lround(acc / 257.0), 0L, 255L));
      }
    }
  }
  return dst;
}

std::vector<Taps> triangle_taps(std::uint32_t src, std::uint32_t dst) {
  return taps_for(src, dst, 1.0, [](std::uint32_t, std::uint32_t j, double ratio, double centre) {
    const double d = std::abs(j + 0.5 - centre) / std::max(ratio, 1.0);
    return d < 1 ? 1 - d : 0.0;
  });
}

std::vector<Taps> box_taps(std::uint32_t src, std::uint32_t dst) {
  return taps_for(src, dst, 0.5, [](std::uint32_t i, std::uint32_t j, double ratio, double) {
    const double lo = std::max<double>(i * ratio, j);
    const double hi = std::min<double>((i + 1) * ratio, j + 1.0);
    return std::max(0.0, hi - lo);
  });
}

std::string sha256_stem(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 10; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

}  // namespace

Picture png_decode(std::string_view bytes) {
  std::string message = "not a PNG image";
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) throw Error(message);
  // The header chunk comes first: its size is refused before libpng allocates anything.
  if (bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR") {
    auto be32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
      return v;
    };
    check_pixels(be32(16), be32(20));
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, png_fail, png_quiet);
  if (png == nullptr) throw Error("out of memory");
  png_infop info = png_create_info_struct(png);
  PngReadSource src{bytes, 0};
  Picture out;
  // libpng reports errors by longjmp back here, which runs no destructor on the way: whatever owns memory
  // lives from before the jump point, and what changes after it is volatile so the jump sees its value.
  std::vector<png_bytep> rows;
  volatile bool too_large = false;
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw Error(too_large ? "image too large" : message);
  }
  png_set_read_fn(png, &src, png_read_bytes);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  if (static_cast<std::uint64_t>(w) * h > kClipImageMaxPixels) {
    too_large = true;
    png_longjmp(png, 1);
  }
  const int type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // Resampling needs samples, not palette indices or packed bits: palettes become RGB, transparency
  // chunks an alpha channel, grey below 8 bits 8 bits. Colour type and depth stay otherwise.
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out.width = w;
  out.height = h;
  out.channels = png_get_channels(png, info);
  out.depth = png_get_bit_depth(png, info);
  const std::size_t stride = png_get_rowbytes(png, info);
  out.data.resize(stride * h);
  rows.assign(h, nullptr);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = out.data.data() + y * stride;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

Picture bmp_decode(std::string_view bytes) {
  if (bytes.size() < 2 || bytes[0] != 'B' || bytes[1] != 'M') throw Error("not a BMP image");
  if (bytes.size() > 0x7fffffff) throw Error("image too large");
  int w = 0, h = 0, comp = 0;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  if (stbi_info_from_memory(data, len, &w, &h, &comp) == 0) throw Error(stbi_failure_reason());
  // A top-down bitmap reports its height negative.
  check_pixels(static_cast<std::uint64_t>(std::abs(w)), static_cast<std::uint64_t>(std::abs(h)));
  // The decoder fills what is missing past the end with zeros, so a header alone would make a picture of
  // up to the pixel limit. A BMP it reads holds at least one bit a pixel: refuse a file too short for that.
  if (static_cast<std::uint64_t>(std::abs(w)) * static_cast<std::uint64_t>(std::abs(h)) >
      static_cast<std::uint64_t>(bytes.size()) * 8) {
    throw Error("truncated BMP image");
  }
  stbi_uc* pixels = stbi_load_from_memory(data, len, &w, &h, &comp, 0);
  if (pixels == nullptr) throw Error(stbi_failure_reason());
  Picture out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), comp, 8, {}};
  out.data.assign(pixels, pixels + static_cast<std::size_t>(w) * h * comp);
  stbi_image_free(pixels);
  return out;
}

std::string png_encode(const Picture& p) {
  std::string out;
  std::string message = "could not encode the PNG image";
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, png_fail, png_quiet);
  if (png == nullptr) throw Error("out of memory");
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    throw Error(message);
  }
  static constexpr int kTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                   PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_write_fn(png, &out, png_write_bytes, png_flush_nothing);
  png_set_IHDR(png, info, p.width, p.height, p.depth, kTypes[p.channels], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  if (p.depth == 16) png_set_swap(png);
  const std::size_t stride = static_cast<std::size_t>(p.width) * p.channels * (p.depth / 8);
  for (std::uint32_t y = 0; y < p.height; ++y) png_write_row(png, const_cast<png_bytep>(p.data.data() + y * stride));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

Picture picture_to_rgba8(const Picture& p) {
  Picture out{p.width, p.height, 4, 8, {}};
  const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
  out.data.resize(n * 4);
  const std::size_t ch = static_cast<std::size_t>(p.channels);
  for (std::size_t i = 0; i < n; ++i) {
    auto at = [&](std::size_t c) { return static_cast<std::uint8_t>(std::lround(sample(p, i * ch + c) / 257.0)); };
    const bool colour = ch >= 3;
    const bool alpha = ch == 2 || ch == 4;
    out.data[i * 4 + 0] = at(0);
    out.data[i * 4 + 1] = colour ? at(1) : at(0);
    out.data[i * 4 + 2] = colour ? at(2) : at(0);
    out.data[i * 4 + 3] = alpha ? at(ch - 1) : 255;
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_w,
                                                 std::uint32_t box_h) {
  const double ratio = std::min(static_cast<double>(box_w) / width, static_cast<double>(box_h) / height);
  auto side = [ratio](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(v * ratio)));  // halves away from zero
  };
  return {side(width), side(height)};
}

Picture resize_triangle(const Picture& p, std::uint32_t width, std::uint32_t height) {
  return resample(p, width, height, triangle_taps(p.width, width), triangle_taps(p.height, height));
}

Picture resize_box(const Picture& p, std::uint32_t width, std::uint32_t height) {
  return resample(p, width, height, box_taps(p.width, width), box_taps(p.height, height));
}

ClipPartWrite::ClipPartWrite(fs::path part) : name_(part.filename().native()) {
  PartsInProgress& p = parts_in_progress();
  MutexLock lock(p.mutex);
  ++p.names[name_];
}

ClipPartWrite::~ClipPartWrite() {
  PartsInProgress& p = parts_in_progress();
  MutexLock lock(p.mutex);
  if (--p.names[name_] == 0) p.names.erase(name_);
}

bool clip_image_part_in_progress(const fs::path& part) {
  PartsInProgress& p = parts_in_progress();
  MutexLock lock(p.mutex);
  return p.names.contains(part.filename().native());
}

void clip_image_write(const fs::path& target, const Picture& picture) {
  fs::path part = target;
  part.replace_extension("part");
  const std::string bytes = png_encode(picture);
  // Counted before the file exists, so a collection never sees it unaccounted for.
  const ClipPartWrite writing(part);
  std::error_code ec;
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      const int failure = errno;
      fs::remove(part, ec);
      throw Error("could not write " + part.string() + ": " + std::strerror(failure));
    }
  }
  fs::rename(part, target, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove(part, ec);
    throw Error("could not rename " + part.string() + ": " + why);
  }
}

ClipImage clip_image_save(std::string_view bytes, bool is_bmp) {
  const std::optional<fs::path> folder = clips_folder();
  if (!folder) throw Error("clip images have no directory");
  ClipImage saved;
  saved.hash = sha256_stem(bytes);
  saved.image = saved.hash + ".png";
  saved.thumb = saved.hash + ".t.png";
  const Picture picture = is_bmp ? bmp_decode(bytes) : png_decode(bytes);
  if (picture.width == 0 || picture.height == 0) throw Error("empty image");
  saved.width = picture.width;
  saved.height = picture.height;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) throw Error("could not create " + folder->string() + ": " + ec.message());
  if (!metadata_readable(*folder / saved.image)) {
    if (std::max(picture.width, picture.height) <= kClipImageMaxSide) {
      clip_image_write(*folder / saved.image, picture);
    } else {
      const auto [w, h] = fit_size(picture.width, picture.height, kClipImageMaxSide, kClipImageMaxSide);
      clip_image_write(*folder / saved.image, resize_triangle(picture, w, h));
    }
  }
  if (!metadata_readable(*folder / saved.thumb)) {
    const auto [w, h] = fit_size(picture.width, picture.height, kClipThumbWidth, kClipThumbHeight);
    clip_image_write(*folder / saved.thumb, resize_box(picture, w, h));
  }
  return saved;
}

std::optional<std::string> clip_bmp_from_png(std::string_view png) {
  Picture p;
  try {
    p = picture_to_rgba8(png_decode(png));
  } catch (const Error&) {
    return std::nullopt;
  }
  const std::uint64_t pixel_bytes = static_cast<std::uint64_t>(p.width) * p.height * 4;
  if (p.width > 1'073'741'823u || p.height > 0x7fffffffu || 122 + pixel_bytes > 0xFFFFFFFFu) return std::nullopt;
  std::string out;
  out.reserve(122 + pixel_bytes);
  auto u16 = [&out](std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto u32 = [&u16](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  out += "BM";
  u32(static_cast<std::uint32_t>(122 + pixel_bytes));
  u32(0);
  u32(122);
  u32(108);
  u32(p.width);
  u32(p.height);
  u16(1);
  u16(32);
  u32(3);
  u32(static_cast<std::uint32_t>(pixel_bytes));
  for (int i = 0; i < 4; ++i) u32(0);
  u32(0x00FF0000);
  u32(0x0000FF00);
  u32(0x000000FF);
  u32(0xFF000000);
  out += "BGRs";
  out.append(48, '\0');  // colour end points and gammas
  for (std::uint32_t y = p.height; y-- > 0;) {
    const std::uint8_t* row = p.data.data() + static_cast<std::size_t>(y) * p.width * 4;
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const std::uint8_t* px = row + x * 4;
      out += {static_cast<char>(px[2]), static_cast<char>(px[1]), static_cast<char>(px[0]), static_cast<char>(px[3])};
    }
  }
  return out;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  // Regular files only, opened without blocking, so a FIFO or a device node never stalls the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> clip_image_read(std::string_view name) {
  if (!clips_image_name_ok(name)) return std::nullopt;
  const std::optional<fs::path> folder = clips_folder();
  if (!folder) return std::nullopt;
  return read_whole_file(*folder / std::string(name));
}

}  // namespace vory::core
