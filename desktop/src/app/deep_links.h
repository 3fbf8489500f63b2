#pragma once
// Links of the program's scheme from the web app, and the hand-over host through which the core's
// deep-link and loopback code reaches the runtime and the desktop.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_state.h"
#include "net/handoff.h"

namespace vory::desktop {

struct App;

class DesktopHandoffHost final : public core::HandoffHost {
 public:
  DesktopHandoffHost(App& app, std::shared_ptr<core::Runtime> runtime);

  bool is_signed_in() override;
  bool is_recording() override;
  bool same_session(const std::string& token) override;
  void hand_over_session(std::string token, std::optional<std::string> device_id) override;
  boost::asio::awaitable<core::TextOutcome> start_recording(std::optional<std::string> title,
                                                            core::RecordLink link) override;
  std::optional<std::string> meeting_link_parse(std::string_view text) override;
  std::optional<std::string> open_url(const std::string& url) override;
  std::optional<std::string> register_schemes() override;

 private:
  App& app_;
  std::shared_ptr<core::Runtime> runtime_;
};

// Whether the text begins with the scheme and a colon, exactly (case matters).
// Registers the deep-link scheme with the system again where this shell registers schemes at all; a
// shell that registers none (headless) has nothing to renew, which is no failure. The error's text, or
// none.
std::optional<std::string> link_schemes_renew(const App& app);

bool is_program_link(std::string_view text);
// The link as it may be logged: without its query and its fragment, which may carry a token.
std::string link_for_log(std::string_view link);

// Logs the link without its secrets, lets the hand-over code act on a record link, and otherwise
// starts the sign-in from a hand-over token.
void handle_deep_link(App& app, std::string_view link);

// A later start of the program handed its arguments over: each program link among them is handled.
void on_second_instance(App& app, const std::vector<std::string>& args);

// The deep-link part of the setup step: the scheme registration (a failure is ignored), its renewal
// every 60 s, and the links the program was started with.
void deep_links_setup(App& app, const std::shared_ptr<core::HandoffHost>& host);

}  // namespace vory::desktop
