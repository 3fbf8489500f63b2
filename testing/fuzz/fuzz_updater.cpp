// libFuzzer target over what the updater reads from its feed before and while checking a signature:
// the version texts, the minisign key and signature files, and the manifest document. Any bytes give an
// answer or the module's own error.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "updater/feed.h"
#include "updater/minisign.h"
#include "updater/semver.h"
#include "vory/base/json_helpers.h"

namespace {

// A key that parses: the parts of the input then go on to the signature check.
// A key file made once with minisign (its secret half was thrown away), as the settings hold it: base64.
constexpr const char* kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTQ4RjgxMEE2NjQ2NEYyNQpSV1FsVDBabUNvR1BwSzNBUkJHSHZ0NX"
    "RtTEx6TURTbFg5bGU0QVZJTlZPcUdyb3EyOHFuc1ExbQo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vory::desktop::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Parts split at the first two NUL bytes: a message, a signature file, a key file.
  const std::size_t a = text.find('\0');
  const std::string_view message = text.substr(0, a);
  const std::string_view rest = a == std::string_view::npos ? std::string_view() : text.substr(a + 1);
  const std::size_t b = rest.find('\0');
  const std::string_view signature = rest.substr(0, b);
  const std::string_view key = b == std::string_view::npos ? std::string_view(kKey) : rest.substr(b + 1);

  if (auto v = semver_parse(message)) {
    if (semver_precedence(*v, *v) != std::strong_ordering::equal) __builtin_trap();
  }
  try {
    (void)minisign_parse_key(key);
  } catch (const SignatureError&) {}
  try {
    (void)minisign_verify(message, signature, key);
  } catch (const SignatureError&) {}

  static const UpdaterSettings settings = [] {
    UpdaterSettings s;
    s.feed_base = "https://updates.example.com/desktop";
    s.production_folder = "linux";
    s.key_a = kKey;
    s.running_version = "1.2.3";
    return s;
  }();
  static const auto updater = updater_build(settings, nullptr, ReleaseChannel::production, kKey);
  if (const Updater* u = std::get_if<Updater>(&updater)) {
    const nlohmann::json manifest = vory::json::parse_or_discarded(text);
    if (!manifest.is_discarded()) {
      try {
        (void)u->evaluate(manifest);
      } catch (const UpdateError&) {}
    }
  }
  return 0;
}
