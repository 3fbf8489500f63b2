#pragma once
// Reading pixels off the X server, shared by the window capture and the screen grab: the server's
// 32-bit little-endian pixels (blue, green, red, unused) of a rectangle of a window or pixmap, through a
// shared-memory segment when the server offers MIT-SHM, else through the socket with GetImage.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "x11_common.h"

namespace vory::platform::x11 {

using Deadline = std::chrono::steady_clock::time_point;

struct ImageRect {
  std::int16_t x = 0, y = 0;
  std::uint16_t w = 0, h = 0;
};

// The reply to request `sequence`, or nullptr for an error reply; throws CaptureError with the time-out
// text when the server has not answered by the deadline (the late reply is then dropped by xcb).
void* wait_reply_raw(Connection& c, unsigned int sequence, Deadline deadline);
template <typename Reply>
Reply* wait_reply(Connection& c, unsigned int sequence, Deadline deadline) {
  return static_cast<Reply*>(wait_reply_raw(c, sequence, deadline));
}

// Bits per pixel of the server's pixmap format for that depth; 0 when it has none.
int bits_per_pixel(Connection& c, std::uint8_t depth);

// The same pixels through the connection's shared-memory segment; false when the server has no MIT-SHM,
// cannot attach the segment (a remote display) or refuses the read.
bool read_image_shm(Connection& c, xcb_drawable_t drawable, const ImageRect& r, Deadline deadline, std::string& out);

// w × h × 4 bytes, rows top-down without padding, of a drawable whose pixels are 32 bits wide. Shared
// memory is tried first unless `allow_shm` is false; throws CaptureError.
std::string read_image(Connection& c, xcb_drawable_t drawable, const ImageRect& r, Deadline deadline,
                       bool allow_shm = true);

}  // namespace vory::platform::x11
