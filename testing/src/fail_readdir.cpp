// Preloaded into a program under test (LD_PRELOAD), it makes the listing of one folder fail part-way:
// once a stream opened on a path that ends with VORY_FAIL_READDIR_DIR has given two entries, the next
// read fails with EIO, as a failing disk would. Every other folder lists normally.

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

std::mutex g_mutex;
std::unordered_map<DIR*, int>& watched() {
  static auto* m = new std::unordered_map<DIR*, int>;
  return *m;
}

bool is_target(const char* path) {
  const char* want = std::getenv("VORY_FAIL_READDIR_DIR");
  if (want == nullptr || *want == '\0' || path == nullptr) return false;
  const std::size_t n = std::strlen(path), w = std::strlen(want);
  return n >= w && std::strcmp(path + n - w, want) == 0;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// True when this stream is to fail now.
bool fails(DIR* d) {
  std::lock_guard lock(g_mutex);
  auto it = watched().find(d);
  return it != watched().end() && ++it->second > 2;
}

// readdir and readdir64 alike: the real one, unless the stream is to fail now.
template <typename Entry>
Entry* read_entry(DIR* d, const char* name) {
  static auto real = next<Entry* (*)(DIR*)>(name);
  if (fails(d)) {
    errno = EIO;
    return nullptr;
  }
  return real(d);
}

}  // namespace

extern "C" {

DIR* opendir(const char* path) {
  static auto real = next<DIR* (*)(const char*)>("opendir");
  DIR* d = real(path);
  if (d != nullptr && is_target(path)) {
    std::lock_guard lock(g_mutex);
    watched()[d] = 0;
  }
  return d;
}

// The standard library opens folders by descriptor; the descriptor's link names the folder.
DIR* fdopendir(int fd) {
  static auto real = next<DIR* (*)(int)>("fdopendir");
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  DIR* d = real(fd);
  if (d != nullptr && n > 0) {
    path[n] = '\0';
    if (is_target(path)) {
      std::lock_guard lock(g_mutex);
      watched()[d] = 0;
    }
  }
  return d;
}

int closedir(DIR* d) {
  static auto real = next<int (*)(DIR*)>("closedir");
  {
    std::lock_guard lock(g_mutex);
    watched().erase(d);
  }
  return real(d);
}

struct dirent* readdir(DIR* d) {
  return read_entry<struct dirent>(d, "readdir");
}

struct dirent64* readdir64(DIR* d) {
  return read_entry<struct dirent64>(d, "readdir64");
}
}
