#include "updater/feed.h"

#include <strings.h>
#include <sys/mman.h>

#include <charconv>
#include <cstdint>

#include <boost/url/parse.hpp>

#include "updater/minisign.h"
#include "updater/semver.h"
#include "vory/base/log.h"
#include "vory/base/runtime.h"
#include "vory/base/json_helpers.h"

namespace vory::desktop::updater {
namespace {

constexpr std::string_view kTarget = "vory_desktop_lib::updater";

std::string deserialize_error(std::string_view detail) {
  return "failed to deserialize update response: " + std::string(detail);
}

std::string fallback_platforms_text() {
  std::string names;
  for (std::string_view key : kPlatformKeys) names += (names.empty() ? "\"" : ", \"") + std::string(key) + "\"";
  return "None of the fallback platforms `[" + names + "]` were found in the response `platforms` object";
}

// A package body is written once, front to back, right after it is reserved: backing it with huge pages
// where the system offers them on request saves a page fault per 4 KiB, a large share of the time spent
// beyond the transfer and the hash. Only a hint; nothing changes when it is refused.
void advise_huge_pages(std::string& bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes.capacity() < 4 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes.capacity()) & ~(kHuge - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The body of a 2xx answer, bounded: a declared length above the bound stops the transfer before a
// byte is kept, and the body is reserved once so that it never exists twice while it grows.
struct BoundedBody {
  std::size_t limit;
  std::string bytes;
  bool too_large = false;

  void attach(core::HttpRequest& request) {
    request.on_head = [this](std::uint16_t status, const core::HeaderList& headers) {
      if (status < 200 || status > 299) return true;
      for (const auto& [name, value] : headers) {
        if (name.size() != 14 || strncasecmp(name.c_str(), "content-length", 14) != 0) continue;
        std::uint64_t length = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec != std::errc() || end != value.data() + value.size()) continue;
        if (length > limit) {
          too_large = true;
          return false;
        }
        bytes.reserve(static_cast<std::size_t>(length));
        advise_huge_pages(bytes);
      }
      return true;
    };
    request.on_body = [this](std::string_view piece) {
      if (bytes.size() + piece.size() > limit) {
        too_large = true;
        return false;
      }
      bytes.append(piece);
      return true;
    };
  }
};

core::HttpRequest request_to(const std::string& url, std::string accept, const UpdaterSettings& settings) {
  core::HttpRequest request;
  request.url = url;
  request.headers.emplace_back("Accept", std::move(accept));
  request.headers.emplace_back("User-Agent", "Vory/" + settings.running_version + " updater");
  request.timeout = kRequestTimeout;
  return request;
}

}  // namespace

std::string_view channel_json(ReleaseChannel channel) {
  return channel == ReleaseChannel::production ? "production" : "staging";
}

std::string_view channel_display(ReleaseChannel channel) {
  return channel == ReleaseChannel::production ? "Production" : "Staging";
}

std::string feed_address(const UpdaterSettings& settings, ReleaseChannel channel) {
  std::string folder = settings.production_folder;
  if (channel == ReleaseChannel::staging) folder += "-staging";
  return settings.feed_base + "/" + folder + "/latest.json";
}

std::shared_ptr<UpdateHttp> make_update_http(boost::asio::any_io_executor blocking_pool,
                                             const UpdaterSettings& settings) {
  core::HttpClient::Options options;
  options.connect_timeout = std::chrono::seconds(30);
  options.request_timeout = kRequestTimeout;
  // Only error bodies are kept by the client itself; packages and manifests are bounded by their reader.
  options.max_body_bytes = kMaxManifestBytes;
  options.https_only = true;
  options.ca_file = settings.ca_file;
  auto http = std::make_shared<UpdateHttp>();
  http->client = std::make_shared<core::HttpClient>(blocking_pool, options);
  http->blocking = std::move(blocking_pool);
  return http;
}

bool is_update(std::string_view offered, std::string_view running, bool own_channel) {
  std::optional<Semver> a = semver_parse(offered);
  std::optional<Semver> b = semver_parse(running);
  if (!a || !b) return false;
  if (!own_channel) return !(*a == *b);
  return semver_precedence(*a, *b) == std::strong_ordering::greater;
}

std::variant<Updater, std::string> updater_build(const UpdaterSettings& settings, std::shared_ptr<UpdateHttp> http,
                                                 ReleaseChannel channel, std::string pubkey) {
  const std::string endpoint = feed_address(settings, channel);
  auto parsed = boost::urls::parse_absolute_uri(endpoint);
  if (!parsed) return std::string(parsed.error().message());
  if (parsed->scheme_id() != boost::urls::scheme::https)
    return std::string("The configured updater endpoint must use a secure protocol like `https`.");
  Updater updater;
  updater.settings_ = &settings;
  updater.http_ = std::move(http);
  updater.channel_ = channel;
  updater.pubkey_ = std::move(pubkey);
  updater.endpoint_ = endpoint;
  return updater;
}

std::optional<FoundUpdate> Updater::evaluate(const nlohmann::json& manifest) const {
  if (!manifest.is_object()) throw UpdateError(deserialize_error("the manifest is not a JSON object"));
  auto version = manifest.find("version");
  if (version == manifest.end()) throw UpdateError(deserialize_error("missing field `version`"));
  if (!version->is_string()) throw UpdateError(deserialize_error("the field `version` is not a text"));
  const std::string offered = version->get<std::string>();
  if (!semver_parse(offered))
    throw UpdateError(deserialize_error("the version \"" + offered + "\" is not a semantic version"));

  const nlohmann::json* entry = &manifest;
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && !platforms->is_null()) {
    if (!platforms->is_object()) throw UpdateError(deserialize_error("the field `platforms` is not an object"));
    entry = nullptr;
    for (std::string_view key : kPlatformKeys) {
      if (auto it = platforms->find(std::string(key)); it != platforms->end()) {
        entry = &*it;
        break;
      }
    }
    if (entry == nullptr) throw UpdateError(fallback_platforms_text());
    if (!entry->is_object()) throw UpdateError(deserialize_error("a platform entry is not an object"));
  }
  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string())
    throw UpdateError("the `url` field was not set on the updater response");
  auto signature = entry->find("signature");
  if (signature == entry->end() || !signature->is_string())
    throw UpdateError("the `signature` field was not set on the updater response");

  const bool own_channel = channel_ == settings_->baked_channel;
  if (!is_update(offered, settings_->running_version, own_channel)) return std::nullopt;
  return FoundUpdate{
      offered, settings_->running_version, url->get<std::string>(), signature->get<std::string>(), manifest, pubkey_};
}

boost::asio::awaitable<std::optional<FoundUpdate>> Updater::check() const {
  core::HttpRequest request = request_to(endpoint_, "application/json", *settings_);
  BoundedBody body{kMaxManifestBytes, {}};
  body.attach(request);
  core::HttpResponse response;
  try {
    auto sent = http_->client->send(std::move(request));
    response = co_await std::move(sent);
  } catch (const core::ApiError& e) {
    if (body.too_large) throw UpdateError(deserialize_error("the manifest is larger than 1 MiB"));
    throw UpdateError(e.what());
  }
  if (response.status == 204) co_return std::nullopt;
  if (response.status < 200 || response.status > 299) {
    log::info(kTarget, "update endpoint did not respond with a successful status code");
    throw UpdateError("Could not fetch a valid release JSON from the remote");
  }
  nlohmann::json manifest = vory::json::parse_or_discarded(body.bytes);
  if (manifest.is_discarded()) throw UpdateError(deserialize_error("the answer is not JSON"));
  co_return evaluate(manifest);
}

boost::asio::awaitable<std::shared_ptr<const std::string>> Updater::download(const FoundUpdate& update) const {
  core::HttpRequest request = request_to(update.url, "application/octet-stream", *settings_);
  auto body = std::make_shared<BoundedBody>(BoundedBody{kMaxPackageBytes, {}});
  body->attach(request);
  // A prehashed signature's digest is taken as the bytes arrive, so verification adds little after the
  // last byte. A signature that does not even parse fails as a signature, after the download as always.
  std::shared_ptr<MinisignVerifier> verifier;
  std::optional<std::string> unusable;
  try {
    verifier = std::make_shared<MinisignVerifier>(update.signature, pubkey_);
    request.on_body = [body, verifier, keep = std::move(request.on_body)](std::string_view piece) {
      if (!keep(piece)) return false;
      verifier->update(piece);
      return true;
    };
  } catch (const SignatureError& e) {
    unusable = e.what();
  }
  core::HttpResponse response;
  try {
    auto sent = http_->client->send(std::move(request));
    response = co_await std::move(sent);
  } catch (const core::ApiError& e) {
    if (body->too_large) throw UpdateError("the package is larger than 512 MiB");
    throw UpdateError(e.what());
  }
  if (response.status < 200 || response.status > 299)
    throw UpdateError("Download request failed with status: " + std::to_string(response.status));
  if (unusable) throw SignatureError(*unusable);
  auto bytes = std::make_shared<const std::string>(std::move(body->bytes));
  // The legacy form signs the whole message: off the async workers.
  auto verify = [bytes, verifier] { (void)verifier->finish(*bytes); };
  auto verified = run_blocking(http_->blocking, std::move(verify));
  co_await std::move(verified);
  co_return bytes;
}

}  // namespace vory::desktop::updater
