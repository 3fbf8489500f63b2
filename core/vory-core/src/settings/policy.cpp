#include "policy.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <limits>

#include "text/text.h"
#include "vory/base/json_helpers.h"
#include "vory/base/log.h"

namespace vory::core {

namespace {

using json = nlohmann::json;

constexpr const char* kLogTarget = "vory_core::policy";

const std::vector<std::string_view> kHttpPrefixes = {"https://", "http://"};
const std::vector<std::string_view> kWsPrefixes = {"wss://", "ws://"};

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string prefix_list(const std::vector<std::string_view>& prefixes) {
  std::string out = "[";
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    if (i) out += ", ";
    out += quote_text(prefixes[i]);
  }
  return out + "]";
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote_text(items[i]);
  }
  return out + "]";
}

std::optional<std::string> update_channel(std::string_view name, const json& value) {
  auto text = policy_parse_string(name, value);
  if (!text) return std::nullopt;
  std::string lowered = ascii_lower(*text);
  if (lowered.empty()) return std::nullopt;
  return lowered;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void percent_encode(std::string& out, char c) { out += fmt::format("%{:02X}", static_cast<unsigned char>(c)); }

// Whether the WHATWG URL parser accepts the text as an absolute URL of one of the special schemes used here
// (http, https, ws, wss). Boost.URL parses by RFC 3986, which is stricter in a few places where WHATWG
// percent-encodes instead of failing; those characters are encoded first, the way WHATWG would, so that
// only texts WHATWG also refuses fail. Special schemes need a host under WHATWG, which RFC 3986 leaves
// optional.
bool parses_as_absolute_url(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::size_t authority_start = scheme_end + 3;
  std::size_t authority_end = text.find_first_of("/?#\\", authority_start);
  if (authority_end == std::string_view::npos) authority_end = text.size();

  std::string prepared(text.substr(0, authority_start));
  for (std::size_t i = authority_start; i < text.size(); ++i) {
    const char c = text[i];
    const bool in_authority = i < authority_end;
    if (static_cast<unsigned char>(c) >= 0x80) {
      percent_encode(prepared, c);  // an international name or path, which WHATWG encodes
    } else if (in_authority) {
      prepared += c;  // ASCII host rules are alike in both
    } else if (c == '\\') {
      prepared += '/';  // a backslash is a path separator in special schemes
    } else if (c == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]))) {
      prepared += "%25";
    } else if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '|' ||
               c == '^') {
      percent_encode(prepared, c);
    } else {
      prepared += c;
    }
  }
  auto parsed = boost::urls::parse_uri(prepared);
  if (!parsed) return false;
  return parsed->has_authority() && !parsed->encoded_host().empty();
}

std::u16string units_of(const std::vector<std::uint8_t>& data) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  }
  return units;
}

std::uint64_t little_endian(const std::vector<std::uint8_t>& data) {
  std::uint64_t v = 0;
  for (std::size_t i = data.size(); i-- > 0;) v = (v << 8) | data[i];
  return v;
}

}  // namespace

// ---- value readers ----

std::optional<bool> policy_parse_bool(std::string_view name, const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return value.get<std::uint64_t>() != 0;
  }
  if (value.is_string()) {
    const std::string word = ascii_lower(trim_unicode(value.get_ref<const std::string&>()));
    if (word == "1" || word == "yes" || word == "true") return true;
    if (word == "0" || word == "no" || word == "false") return false;
  }
  vory::log::warn(kLogTarget, "[policy] {}: expected a boolean, got {}; ignored", name, compact(value));
  return std::nullopt;
}

std::optional<std::string> policy_parse_string(std::string_view name, const json& value) {
  if (value.is_string()) return std::string(trim_unicode(value.get_ref<const std::string&>()));
  vory::log::warn(kLogTarget, "[policy] {}: expected a string, got {}; ignored", name, compact(value));
  return std::nullopt;
}

std::optional<std::string> policy_parse_url(std::string_view name, const json& value,
                                            const std::vector<std::string_view>& prefixes) {
  auto text = policy_parse_string(name, value);
  if (!text) return std::nullopt;
  const std::string lowered = ascii_lower(*text);
  bool prefixed = false;
  for (std::string_view prefix : prefixes) {
    if (lowered.starts_with(prefix)) {
      prefixed = true;
      break;
    }
  }
  if (prefixed && parses_as_absolute_url(*text)) {
    std::string address = *text;
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
  }
  vory::log::warn(kLogTarget, "[policy] {}: {} is not a {} URL; ignored", name, quote_text(*text),
                  prefix_list(prefixes));
  return std::nullopt;
}

std::optional<std::vector<std::string>> policy_parse_list(std::string_view name, const json& value) {
  std::vector<std::string> pieces;
  auto add = [&](std::string_view piece) {
    std::string_view trimmed = trim_unicode(piece);
    if (!trimmed.empty()) pieces.emplace_back(trimmed);
  };
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == ';' || text[i] == ',') {
        add(std::string_view(text).substr(start, i - start));
        start = i + 1;
      }
    }
    return pieces;
  }
  if (value.is_array()) {
    for (const json& item : value) {
      if (item.is_string()) add(item.get_ref<const std::string&>());
    }
    return pieces;
  }
  vory::log::warn(kLogTarget, "[policy] {}: expected a list, got {}; ignored", name, compact(value));
  return std::nullopt;
}

// ---- one source ----

ManagedPolicy policy_apply_entries(const PolicyEntries& entries) {
  ManagedPolicy p;
  for (const auto& [name, value] : entries) {
    const std::string key = ascii_lower(name);
    if (key == "apiurl") {
      p.api_url = policy_parse_url(name, value, kHttpPrefixes);
    } else if (key == "weburl") {
      p.web_url = policy_parse_url(name, value, kHttpPrefixes);
    } else if (key == "streamurl") {
      p.stream_url = policy_parse_url(name, value, kWsPrefixes);
    } else if (key == "updatechannel") {
      p.update_channel = update_channel(name, value);
    } else if (key == "disableupdates") {
      p.disable_updates = policy_parse_bool(name, value);
    } else if (key == "disabledmodules") {
      p.disabled_modules = policy_parse_list(name, value);
    } else if (key == "disablecloudspeech") {
      p.disable_cloud_speech = policy_parse_bool(name, value);
    }
  }
  return p;
}

std::optional<json> policy_registry_value(const platform::RegistryValue& value) {
  using platform::RegistryType;
  switch (static_cast<RegistryType>(value.type)) {
    case RegistryType::string:
    case RegistryType::expand_string: {
      std::u16string units = units_of(value.data);
      while (!units.empty() && units.back() == u'\0') units.pop_back();
      return json(utf16_to_utf8(units));
    }
    case RegistryType::dword:
      if (value.data.size() != 4) return std::nullopt;
      return json(static_cast<std::uint32_t>(little_endian(value.data)));
    case RegistryType::qword:
      if (value.data.size() != 8) return std::nullopt;
      return json(little_endian(value.data));
    case RegistryType::multi_string: {
      json list = json::array();
      const std::u16string units = units_of(value.data);
      std::size_t start = 0;
      for (std::size_t i = 0; i <= units.size(); ++i) {
        if (i == units.size() || units[i] == u'\0') {
          // An empty string ends the list: it is the terminator, not a stored string.
          if (i == start) break;
          list.push_back(utf16_to_utf8(std::u16string_view(units).substr(start, i - start)));
          start = i + 1;
        }
      }
      return list;
    }
    default:
      return std::nullopt;
  }
}

std::optional<ManagedPolicy> policy_read_registry(platform::Registry& registry, platform::RegistryHive hive) {
  auto values = registry.read_values(hive, kPolicyRegistryKey);
  if (!values) return std::nullopt;
  PolicyEntries entries;
  for (const platform::RegistryValue& v : *values) {
    bool valid_name = true;
    std::string name = utf16_to_utf8(v.name, &valid_name);
    if (!valid_name) continue;
    auto neutral = policy_registry_value(v);
    if (!neutral) continue;
    entries.insert_or_assign(std::move(name), std::move(*neutral));
  }
  return policy_apply_entries(entries);
}

std::optional<ManagedPolicy> policy_parse_file_text(std::string_view bytes, const std::string& label) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::string error;
  json doc;
  try {
    doc = vory::json::parse(bytes);
    if (!doc.is_object()) error = "policy.json root is not an object";
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    vory::log::warn(kLogTarget, "[policy] {} unreadable: {}; ignored", label, error);
    return std::nullopt;
  }
  PolicyEntries entries;
  for (auto& [key, value] : doc.items()) entries.emplace(key, value);
  return policy_apply_entries(entries);
}

std::optional<ManagedPolicy> policy_read_file(const std::filesystem::path& path) {
  // Any failure to read (missing, no access, a folder in its place) means the file is not there.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::nullopt;
  std::string bytes;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) bytes.append(buf, n);
  if (std::ferror(file.get())) return std::nullopt;
  return policy_parse_file_text(bytes, path.string());
}

// ---- merging ----

void policy_merge(ManagedPolicy& into, const ManagedPolicy& source) {
  auto take = [](auto& field, const auto& from) {
    if (!field) field = from;
  };
  take(into.update_channel, source.update_channel);
  take(into.api_url, source.api_url);
  take(into.stream_url, source.stream_url);
  take(into.web_url, source.web_url);
  take(into.disabled_modules, source.disabled_modules);
  take(into.disable_updates, source.disable_updates);
  take(into.disable_cloud_speech, source.disable_cloud_speech);
}

std::string policy_summary(const ManagedPolicy& p) {
  auto b = [](const std::optional<bool>& v) { return v ? std::string(*v ? "true" : "false") : std::string("None"); };
  auto t = [](const std::optional<std::string>& v) { return v ? quote_text(*v) : std::string("None"); };
  const std::string modules = p.disabled_modules ? quoted_list(*p.disabled_modules) : std::string("None");
  return fmt::format(
      "DisableUpdates={} UpdateChannel={} ApiUrl={} StreamUrl={} WebUrl={} DisabledModules={} "
      "DisableCloudSpeech={}",
      b(p.disable_updates), t(p.update_channel), t(p.api_url), t(p.stream_url), t(p.web_url), modules,
      b(p.disable_cloud_speech));
}

ManagedPolicy policy_load(const PolicySources& sources) {
  ManagedPolicy merged;
  auto add = [&](std::optional<ManagedPolicy> source, std::string label) {
    if (!source) return;
    merged.sources.push_back(std::move(label));
    policy_merge(merged, *source);
  };
  if (sources.registry != nullptr) {
    add(policy_read_registry(*sources.registry, platform::RegistryHive::local_machine),
        std::string(kPolicyMachineLabel));
    add(policy_read_registry(*sources.registry, platform::RegistryHive::current_user), std::string(kPolicyUserLabel));
  }
  if (!sources.file.empty()) add(policy_read_file(sources.file), sources.file.string());
  if (!merged.sources.empty()) {
    vory::log::info(kLogTarget, "[policy] managed config from {}: {}", quoted_list(merged.sources),
                    policy_summary(merged));
  }
  return merged;
}

// ---- effects on preferences ----

bool policy_module_disabled(const ManagedPolicy& policy, std::string_view module) {
  if (!policy.disabled_modules) return false;
  for (const std::string& entry : *policy.disabled_modules) {
    if (ascii_iequals(entry, module)) return true;
  }
  return false;
}

void policy_overlay_prefs(const ManagedPolicy& policy, Prefs& prefs) {
  const bool dictation_off = policy_module_disabled(policy, policy_module::kDictation);
  if (dictation_off) prefs.dictation_enabled = false;
  if (policy.disable_cloud_speech.value_or(false)) prefs.meeting_languages = {"en"};
  if (dictation_off) prefs.dictation_language = "en";
  if (policy_module_disabled(policy, policy_module::kClipboard)) prefs.clipboard_history = false;
  if (policy_module_disabled(policy, policy_module::kSnapshots)) prefs.meeting_snapshots = false;
  if (policy_module_disabled(policy, policy_module::kSearch)) {
    prefs.folders.clear();
    prefs.watch_downloads = false;
  }
  if (policy_module_disabled(policy, policy_module::kAsk)) prefs.ask_sees_screen = false;
}

}  // namespace vory::core
