#include "vory/platform/fake_registry.h"

#include <algorithm>

namespace vory::platform::fake {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

std::u16string FakeRegistry::utf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t cp = b;
    size_t len = 1;
    if (b >= 0xF0 && i + 3 < text.size()) {
      cp = (b & 0x07) << 18 | (text[i + 1] & 0x3F) << 12 | (text[i + 2] & 0x3F) << 6 | (text[i + 3] & 0x3F);
      len = 4;
    } else if (b >= 0xE0 && i + 2 < text.size()) {
      cp = (b & 0x0F) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F);
      len = 3;
    } else if (b >= 0xC0 && i + 1 < text.size()) {
      cp = (b & 0x1F) << 6 | (text[i + 1] & 0x3F);
      len = 2;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

std::vector<uint8_t> FakeRegistry::utf16le_bytes(std::string_view text, bool terminate) {
  std::u16string units = utf16(text);
  if (terminate) units += u'\0';
  std::vector<uint8_t> bytes;
  for (char16_t u : units) {
    bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  return bytes;
}

FakeRegistry::Key& FakeRegistry::key(RegistryHive hive, std::string_view key_path) {
  const std::string path = lower(key_path);
  for (Key& k : keys_) {
    if (k.hive == hive && k.path == path) return k;
  }
  keys_.push_back({hive, path, {}});
  return keys_.back();
}

FakeRegistry& FakeRegistry::add_key(RegistryHive hive, std::string_view key_path) {
  MutexLock lock(mu_);
  key(hive, key_path);
  return *this;
}

FakeRegistry& FakeRegistry::set_raw(RegistryHive hive, std::string_view key_path, RegistryValue value) {
  MutexLock lock(mu_);
  key(hive, key_path).values.push_back(std::move(value));
  return *this;
}

FakeRegistry& FakeRegistry::set_string(RegistryHive hive, std::string_view key_path, std::string_view name,
                                       std::string_view text, RegistryType type) {
  return set_raw(hive, key_path, {utf16(name), static_cast<uint32_t>(type), utf16le_bytes(text)});
}

FakeRegistry& FakeRegistry::set_dword(RegistryHive hive, std::string_view key_path, std::string_view name,
                                      uint32_t value) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return set_raw(hive, key_path, {utf16(name), static_cast<uint32_t>(RegistryType::dword), std::move(data)});
}

FakeRegistry& FakeRegistry::set_qword(RegistryHive hive, std::string_view key_path, std::string_view name,
                                      uint64_t value) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return set_raw(hive, key_path, {utf16(name), static_cast<uint32_t>(RegistryType::qword), std::move(data)});
}

FakeRegistry& FakeRegistry::set_multi_string(RegistryHive hive, std::string_view key_path, std::string_view name,
                                             const std::vector<std::string>& texts) {
  std::vector<uint8_t> data;
  for (const std::string& t : texts) {
    auto bytes = utf16le_bytes(t);
    data.insert(data.end(), bytes.begin(), bytes.end());
  }
  data.push_back(0);
  data.push_back(0);
  return set_raw(hive, key_path, {utf16(name), static_cast<uint32_t>(RegistryType::multi_string), std::move(data)});
}

std::optional<std::vector<RegistryValue>> FakeRegistry::read_values(RegistryHive hive, std::string_view key_path) {
  MutexLock lock(mu_);
  const std::string path = lower(key_path);
  for (const Key& k : keys_) {
    if (k.hive == hive && k.path == path) return k.values;
  }
  return std::nullopt;
}

}  // namespace vory::platform::fake
