// The hand-over from the web app: deep links of the scheme `deredodadoz` (record links and sign-in
// links) and the loopback listener on 127.0.0.1:9001, through which pages of the web app see whether the
// program runs, is signed in and records, and hand a session token over. Log lines carry the target
// `vory_desktop_lib::handoff`. A session token is never logged, only its length.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "control.h"
#include "vory/base/thread_annotations.h"

namespace vory {
class Clock;
}

namespace vory::core {

inline constexpr std::string_view kDeepLinkScheme = "deredodadoz";
inline constexpr std::uint16_t kLoopbackPort = 9001;
inline constexpr std::size_t kLoopbackRequestBytes = 16'384;
inline constexpr std::chrono::seconds kLoopbackReadWait{5};
inline constexpr std::chrono::seconds kLoopbackRebindEvery{5};
// A record link counts as a repeat of the same text within this time (browsers may open it twice).
inline constexpr std::chrono::seconds kRecordLinkRepeat{10};
// How long a record link waits for a sign-in that may be under way, and how often it looks.
inline constexpr std::chrono::seconds kRecordLinkSignInWait{10};
inline constexpr std::chrono::milliseconds kRecordLinkSignInPoll{250};
inline constexpr std::chrono::seconds kDeepLinkReregisterEvery{60};

struct RecordLink {
  std::string url;                   // the meeting link as the meeting-link parser returned it
  std::optional<std::string> event;  // at most 512 characters
  std::optional<std::string> title;  // at most 300 characters
  std::optional<std::string> start;  // at most 64 bytes
  bool operator==(const RecordLink&) const = default;
};

enum class RecordLinkRefusal : std::uint8_t { NotARecordLink, NoUrl, BadUrl };
std::string_view record_link_refusal_name(RecordLinkRefusal refusal);

struct SigninLink {
  std::string token;  // never empty
  std::optional<std::string> device_id;
  bool operator==(const SigninLink&) const = default;
};

// What the hand-over needs of the runtime, the meetings and the shell. The runtime implements the sign-in
// side: a handed-over token is checked with the backend before it replaces anything (an earlier accepted
// token, its stored copy or the stored device id); a refused one leaves them all as they were.
class HandoffHost {
 public:
  virtual ~HandoffHost() = default;
  virtual bool is_signed_in() = 0;
  virtual bool is_recording() = 0;
  // Whether the runtime already holds, or is already taking over, this token.
  virtual bool same_session(const std::string& token) = 0;
  // Starts the session hand-over as a task of its own and returns at once.
  virtual void hand_over_session(std::string token, std::optional<std::string> device_id) = 0;
  virtual boost::asio::awaitable<TextOutcome> start_recording(std::optional<std::string> title, RecordLink link) = 0;
  // The meeting link in a text, or none when it is no meeting link.
  virtual std::optional<std::string> meeting_link_parse(std::string_view text) = 0;
  // Opens an address with the system's default handler; the error's text, or none on success.
  virtual std::optional<std::string> open_url(const std::string& url) = 0;
  // Registers the deep-link scheme with the system again; the error's text, or none on success.
  virtual std::optional<std::string> register_schemes() = 0;
};

// ---------------------------------------------------------------------------------------------------
// Deep links

// A URL by the WHATWG rules as far as deep links need them: the scheme (lower-cased), the host of a
// "//" authority kept as written, and the raw query.
struct DeepLinkUrl {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::string> query;
};
std::optional<DeepLinkUrl> deep_link_parse_url(std::string_view text);

// The record link of a text before the meeting-link check, or why it is none. `meeting_link` finds
// the meeting link in the `url` value.
template <typename F>
std::variant<RecordLink, RecordLinkRefusal> record_link_read(std::string_view text, F&& meeting_link);

std::optional<SigninLink> handoff_signin_link(std::string_view text);

class DeepLinks {
 public:
  DeepLinks(boost::asio::any_io_executor ex, Clock& clock, std::shared_ptr<HandoffHost> host);

  // True when the link was dealt with here (taken, refused with a log line, or dropped as a repeat);
  // false when it is no record link. A taken link starts `apply_record_link` as a detached task.
  bool handoff_record_link(std::string_view text);

  // Waits (at most 10 s) for sign-in, opens the call, and starts a recording unless one is live.
  boost::asio::awaitable<void> apply_record_link(RecordLink link);

  // Forever: every 60 s, registers the deep-link scheme again.
  boost::asio::awaitable<void> deep_link_watch();

 private:
  // The task bodies take what they need by value, so they never reach back into this object.
  static boost::asio::awaitable<void> run_record_link(std::shared_ptr<HandoffHost> host, Clock& clock, RecordLink link);
  static boost::asio::awaitable<void> run_watch(std::shared_ptr<HandoffHost> host, Clock& clock);

  boost::asio::any_io_executor ex_;
  Clock& clock_;
  std::shared_ptr<HandoffHost> host_;
  Mutex last_mutex_;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> last_ VORY_GUARDED_BY(last_mutex_);
};

// ---------------------------------------------------------------------------------------------------
// Loopback listener

// False until the listener first holds its port, then true for the rest of the process.
bool loopback_up();

// The web app's address without trailing "/", and the same with localhost and 127.0.0.1 swapped.
std::vector<std::string> handoff_allowed_origins(std::string_view web_url);

// {"loopback": …}
std::string handoff_status_json();

// The reply to one request already read (routes, CORS, the token hand-over).
std::string handoff_respond(const LocalRequest& request, const std::vector<std::string>& allowed_origins,
                            std::string_view version, HandoffHost& host);

boost::asio::awaitable<void> handoff_handle_request(boost::asio::ip::tcp::socket socket,
                                                    std::vector<std::string> allowed_origins, std::string version,
                                                    std::shared_ptr<HandoffHost> host, Clock& clock);

// Binds 127.0.0.1:`port` (retrying every 5 s while it is taken) and serves it forever.
boost::asio::awaitable<void> handoff_listen(std::string web_url, std::string version, std::shared_ptr<HandoffHost> host,
                                            Clock& clock, std::uint16_t port = kLoopbackPort);

// The command `open_web`: the web app's address followed by the path ("/" put in front when missing),
// opened with the system's default handler; the opener's error text, or none on success.
std::optional<std::string> open_web(HandoffHost& host, std::string_view web_url, std::string_view path);

// ---------------------------------------------------------------------------------------------------
// Implementation of the template

namespace detail {
struct RecordLinkFields {
  std::optional<std::string> url, event, title, start;
};
// Reads the record-link query; nothing when the text is no record link.
std::optional<RecordLinkFields> record_link_fields(std::string_view text);
}  // namespace detail

template <typename F>
std::variant<RecordLink, RecordLinkRefusal> record_link_read(std::string_view text, F&& meeting_link) {
  auto fields = detail::record_link_fields(text);
  if (!fields) return RecordLinkRefusal::NotARecordLink;
  if (!fields->url) return RecordLinkRefusal::NoUrl;
  std::optional<std::string> url = meeting_link(*fields->url);
  if (!url) return RecordLinkRefusal::BadUrl;
  return RecordLink{*std::move(url), std::move(fields->event), std::move(fields->title), std::move(fields->start)};
}

}  // namespace vory::core
