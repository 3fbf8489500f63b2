#pragma once
#include <boost/asio/io_context.hpp>

namespace vory::testing_support {

// Runs every ready handler. An io_context that ran out of work is stopped and must be restarted first.
inline void pump(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace vory::testing_support
