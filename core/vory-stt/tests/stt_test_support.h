#pragma once
// Helpers the speech engine's tests share: generated model files and a catalogue that describes them.

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "models.h"

namespace vory::stt::test {

// Sets (or, with null, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// Random bytes standing for a model file (the file checks never look inside).
inline std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

inline void write_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A catalogue whose four files are the given contents, pinned like the product's.
inline ModelCatalog catalog_for(const std::array<std::string, kModelCount>& contents) {
  std::array<ModelEntry, kModelCount> entries;
  const char* files[] = {"en.gguf", "eu.gguf", "vad.gguf", "langid.gguf"};
  for (std::size_t i = 0; i < kModelCount; ++i) {
    entries[i] = ModelEntry{files[i],
                            "vory-test/model-" + std::to_string(i),
                            std::string(40, 'a' + i),
                            sha256_hex(contents[i]),
                            contents[i].size(),
                            static_cast<ModelId>(i)};
  }
  return ModelCatalog(entries);
}

}  // namespace vory::stt::test
