// libFuzzer target over the WAV fixture reader: any file ends in samples or an audio error. The bytes
// are handed over as an in-memory file, the way the reader meets a real one.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "audio/fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("fuzz.wav", 0);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // A refusal (an exception) is the loader's answer to a bad file and is dropped; only a crash is a finding.
  for (bool pick : {true, false}) {
    try {
      (void)vory::core::fixture_load_wav(path, pick, 1);
    } catch (const std::exception&) {}
  }
  ::close(fd);
  return 0;
}
