#include "clip_filter.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cctype>
#include <string>

#include "text/text.h"
#include "vory/base/utf8.h"

namespace vory::input {
namespace {

constexpr std::array<std::string_view, 20> kExcludedIds{"com.1password.1password",
                                                        "com.1password.1password7",
                                                        "com.agilebits.onepassword",
                                                        "com.agilebits.onepassword4",
                                                        "com.agilebits.onepassword7",
                                                        "com.bitwarden.desktop",
                                                        "com.lastpass.lastpass",
                                                        "com.dashlane.dashlane",
                                                        "com.dashlane.dashlanephonefinal",
                                                        "com.sinew.enpass",
                                                        "in.sinew.enpass-desktop",
                                                        "org.keepassxc.keepassxc",
                                                        "com.keepassium.ios",
                                                        "com.apple.keychainaccess",
                                                        "com.apple.passwords",
                                                        "com.nordpass.macos",
                                                        "me.proton.pass.electron",
                                                        "com.protonvpn.mac",
                                                        "com.strongbox.mac.strongbox",
                                                        "com.mattreid.roboform"};

constexpr std::array<std::string_view, 19> kExcludedNames{"1password",
                                                          "1password 7",
                                                          "1password 8",
                                                          "bitwarden",
                                                          "dashlane",
                                                          "lastpass",
                                                          "enpass",
                                                          "keepass",
                                                          "keepassxc",
                                                          "keychain access",
                                                          "passwords",
                                                          "nordpass",
                                                          "proton pass",
                                                          "strongbox",
                                                          "roboform",
                                                          "authy",
                                                          "keeper password manager",
                                                          "keeper",
                                                          "keepass2"};

constexpr std::array<std::string_view, 21> kKeywords{
    "function",  "const",  "let",   "var",   "class",   "import",    "export", "def",  "elif",   "public",   "private",
    "protected", "static", "async", "await", "package", "namespace", "fn",     "impl", "struct", "interface"};

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

bool word_char(std::string_view rest) {
  if (rest.empty()) return false;
  const unsigned char b = static_cast<unsigned char>(rest[0]);
  if (b < 0x80) return std::isalnum(b) != 0 || b == '_';
  std::size_t p = 0;
  auto c = utf8::decode_at(rest, p);
  if (!c) return false;
  const auto type = u_charType(static_cast<UChar32>(*c));
  return u_hasBinaryProperty(static_cast<UChar32>(*c), UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
         type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool code_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  line.remove_prefix(i);
  for (std::string_view k : kKeywords)
    if (line.starts_with(k) && !word_char(line.substr(k.size()))) return true;
  return line.size() >= 2 && line[0] == '@' && std::isalpha(static_cast<unsigned char>(line[1])) != 0;
}

}  // namespace

std::string_view clip_skip_reason_name(ClipSkipReason reason) {
  switch (reason) {
    case ClipSkipReason::SourceUnknown:
      return "SourceUnknown";
    case ClipSkipReason::ExcludedApp:
      return "ExcludedApp";
    case ClipSkipReason::TooLarge:
      return "TooLarge";
    case ClipSkipReason::Empty:
      return "Empty";
  }
  return "?";
}

std::optional<ClipSkipReason> clipfilter_is_excluded_app(const std::optional<FrontmostApp>& app) {
  if (!app) return ClipSkipReason::SourceUnknown;
  const std::string id = unicode_lower(app->app_id);
  for (std::string_view e : kExcludedIds)
    if (id == e) return ClipSkipReason::ExcludedApp;
  const std::string name = unicode_lower(core::trim_unicode(app->name));
  for (std::string_view e : kExcludedNames)
    if (std::string_view(name).starts_with(e)) return ClipSkipReason::ExcludedApp;
  return std::nullopt;
}

std::size_t clip_count_lines(std::string_view text, bool (*counts)(std::string_view line)) {
  std::size_t n = 0;
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (counts(line)) ++n;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return n;
}

std::size_t clip_code_score(std::string_view text) { return clip_count_lines(text, code_line); }

}  // namespace vory::input
