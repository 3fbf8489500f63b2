#pragma once
// Our update mechanism: the feed of a release channel, its `latest.json` manifest, the choice of this
// platform's package, and the download of a package with its minisign verification. Requests go over
// https only (libcurl), with a 120-second limit each.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "net/api.h"

namespace vory::desktop::updater {

enum class ReleaseChannel { production, staging };

// "production" / "staging" (JSON) and "Production" / "Staging" (log lines).
std::string_view channel_json(ReleaseChannel channel);
std::string_view channel_display(ReleaseChannel channel);

// The platform entries this program can install, looked up in this order.
inline constexpr std::string_view kPlatformKeys[] = {"linux-x86_64-tar", "linux-x86_64"};

// Packages are held in memory; a larger body is refused as a failed download.
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;
// Manifests are a few hundred bytes; a larger one is not a manifest.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
inline constexpr std::chrono::seconds kRequestTimeout{120};

// The build's settings, overridable only by test runs against a loopback feed (see updater_settings).
struct UpdaterSettings {
  std::string feed_base;          // https://host/desktop
  std::string production_folder;  // the staging folder is this name followed by "-staging"
  std::string key_a;              // base64 minisign key files
  std::string key_b;
  std::string ca_file;  // a CA bundle trusted instead of the system's; empty for the system's
  ReleaseChannel baked_channel = ReleaseChannel::production;
  std::string running_version;
  std::string staff_domain;
};

// feed_base + "/" + the channel's folder + "/latest.json".
std::string feed_address(const UpdaterSettings& settings, ReleaseChannel channel);

// A failure of the feed or the download other than a signature that does not verify.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One release for this platform, as a check found it.
struct FoundUpdate {
  std::string version;
  std::string current_version;
  std::string url;
  std::string signature;
  nlohmann::json manifest;  // the document exactly as received
  std::string pubkey;       // the key of the updater that found it
};

// The HTTP client every updater shares (one connection pool, https only, the settings' CA file).
struct UpdateHttp {
  std::shared_ptr<core::HttpClient> client;
  boost::asio::any_io_executor blocking;  // where verification runs
};
std::shared_ptr<UpdateHttp> make_update_http(boost::asio::any_io_executor blocking_pool,
                                             const UpdaterSettings& settings);

// An updater for one channel and one public key.
class Updater {
 public:
  ReleaseChannel channel() const { return channel_; }
  const std::string& pubkey() const { return pubkey_; }
  const std::string& endpoint() const { return endpoint_; }

  // Asks the feed: the release it offers when that is an update for this updater, nothing when it
  // offers none (204, the same version, or an older one on the build's own channel). Throws UpdateError.
  boost::asio::awaitable<std::optional<FoundUpdate>> check() const;
  // The same evaluation over a manifest document already received. Throws UpdateError.
  std::optional<FoundUpdate> evaluate(const nlohmann::json& manifest) const;
  // Downloads the package (Accept "application/octet-stream") and verifies it with this updater's key.
  // Throws SignatureError when the signature does not verify, UpdateError for every other failure.
  boost::asio::awaitable<std::shared_ptr<const std::string>> download(const FoundUpdate& update) const;

 private:
  friend std::variant<Updater, std::string> updater_build(const UpdaterSettings&, std::shared_ptr<UpdateHttp>,
                                                          ReleaseChannel, std::string);
  Updater() = default;
  const UpdaterSettings* settings_ = nullptr;
  std::shared_ptr<UpdateHttp> http_;
  ReleaseChannel channel_ = ReleaseChannel::production;
  std::string pubkey_;
  std::string endpoint_;
};

// The updater for a channel, or the text of what refused it (an address that does not parse, or one
// that is not https). `settings` must outlive the updater.
std::variant<Updater, std::string> updater_build(const UpdaterSettings& settings, std::shared_ptr<UpdateHttp> http,
                                                 ReleaseChannel channel, std::string pubkey);

// Whether `offered` counts as an update over `running`: any difference off the build's channel, a
// higher precedence on it.
bool is_update(std::string_view offered, std::string_view running, bool own_channel);

}  // namespace vory::desktop::updater
