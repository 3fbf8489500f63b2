// The web addresses the screen day recognises. Views and tests read these one table, so a host named
// here is the only place it is spelled.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace vory::core::hosts {

using Named = std::pair<std::string_view, std::string_view>;  // (address, display name)

// Meetings, tested in this order.
inline constexpr std::array<Named, 6> kMeetings = {{{"meet.google.com", "Google Meet"},
                                                    {"zoom.us", "Zoom"},
                                                    {"teams.microsoft.com", "Teams"},
                                                    {"teams.live.com", "Teams"},
                                                    {"whereby.com", "Whereby"},
                                                    {"webex.com", "Webex"}}};

inline constexpr std::string_view kGmail = "mail.google.com";
// Outlook on the web: personal, work, and the Office 365 address.
inline constexpr std::array<std::string_view, 3> kOutlook = {"outlook.live.com", "outlook.office.com",
                                                             "outlook.office365.com"};

// Chat assistants, tested in this order.
inline constexpr std::array<Named, 6> kAssistants = {{{"claude.ai", "Claude"},
                                                      {"chatgpt.com", "ChatGPT"},
                                                      {"chat.openai.com", "ChatGPT"},
                                                      {"gemini.google.com", "Gemini"},
                                                      {"grok.com", "Grok"},
                                                      {"perplexity.ai", "Perplexity"}}};

inline constexpr std::string_view kGitHub = "github.com";
// One address serves Docs, Sheets, Slides and Forms.
inline constexpr std::string_view kGoogleEditors = "docs.google.com";
inline constexpr std::string_view kGoogleDrive = "drive.google.com";
inline constexpr std::string_view kGoogleCalendar = "calendar.google.com";
inline constexpr std::string_view kGoogleAccounts = "accounts.google.com";

inline constexpr std::string_view kFigma = "figma.com";
inline constexpr std::string_view kNotion = "notion.so";
inline constexpr std::string_view kLinear = "linear.app";
inline constexpr std::string_view kCanva = "canva.com";
inline constexpr std::string_view kFramer = "framer.com";

inline constexpr std::string_view kDiscord = "discord.com";
inline constexpr std::string_view kSlackWeb = "app.slack.com";
inline constexpr std::string_view kWhatsAppWeb = "web.whatsapp.com";
inline constexpr std::string_view kTelegramWeb = "web.telegram.org";

// Video sites, in this order. A row may carry a path; only its host part is compared.
inline constexpr std::array<Named, 15> kVideoSites = {{{"primevideo.com", "Prime Video"},
                                                       {"amazon.com/gp/video", "Prime Video"},
                                                       {"netflix.com", "Netflix"},
                                                       {"youtube.com", "YouTube"},
                                                       {"youtu.be", "YouTube"},
                                                       {"hotstar.com", "Hotstar"},
                                                       {"jiocinema.com", "JioCinema"},
                                                       {"disneyplus.com", "Disney+"},
                                                       {"tv.apple.com", "Apple TV"},
                                                       {"max.com", "Max"},
                                                       {"hulu.com", "Hulu"},
                                                       {"twitch.tv", "Twitch"},
                                                       {"vimeo.com", "Vimeo"},
                                                       {"sonyliv.com", "SonyLIV"},
                                                       {"zee5.com", "ZEE5"}}};

// Chrome's own interface pages live under this pseudo-domain.
inline constexpr std::string_view kChromeInternalSuffix = ".top-chrome";

}  // namespace vory::core::hosts
