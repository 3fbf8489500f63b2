// The backend request allow-list and the front end's store keys.

#include "commands/allow_list.h"

#include <string>

#include <gtest/gtest.h>

#include "runtime/front_end_commands.h"

namespace vory::desktop {
namespace {

struct Case {
  const char* name;
  std::string method;
  std::string base;
  std::string path;
  const char* want;  // the method handed back, or null for a refusal
};

std::string padded(std::string head, std::size_t total) {
  head.append(total - head.size(), 'a');
  return head;
}

const std::string kDisconnect = "/api/v1/integrations/composio/";

TEST(AllowList, RequestsPassOnlyOnListedRoutes) {
  const Case cases[] = {
      {"lower_case_method", "get", "api", "/api/v1/calendar/upcoming", "GET"},
      {"mixed_case_method", "Get", "api", "/api/v1/calendar/upcoming", "GET"},
      {"every_method", "delete", "chat", "/api/v1/tasks/7", "DELETE"},
      {"patch", "PATCH", "chat", "/api/v1/drafts/1", "PATCH"},
      {"head", "HEAD", "api", "/api/v1/calendar/upcoming", nullptr},
      {"options", "OPTIONS", "api", "/api/v1/calendar/upcoming", nullptr},
      {"empty_method", "", "api", "/api/v1/calendar/upcoming", nullptr},
      {"method_with_non_ascii", "G\xC3\x89T", "api", "/api/v1/calendar/upcoming", nullptr},
      {"base_upper", "GET", "API", "/api/v1/calendar/upcoming", nullptr},
      {"base_mixed", "GET", "Chat", "/api/v1/tasks/", nullptr},
      {"base_other", "GET", "auth", "/api/v1/calendar/upcoming", nullptr},
      {"no_leading_slash", "GET", "api", "api/v1/calendar/upcoming", nullptr},
      {"empty_path", "GET", "api", "", nullptr},
      {"dot_dot_segment", "GET", "api", "/api/v1/intelligence/../admin", nullptr},
      {"double_slash", "GET", "api", "/api/v1/intelligence//x", nullptr},
      {"hash", "GET", "api", "/api/v1/intelligence/x#y", nullptr},
      {"at_sign", "GET", "api", "/api/v1/intelligence/x@evil", nullptr},
      {"backslash", "GET", "api", "/api/v1/intelligence/x\\y", nullptr},
      {"escaped_dots_upper", "GET", "api", "/api/v1/intelligence/%2E%2E/x", nullptr},
      {"escaped_dots_lower", "GET", "api", "/api/v1/intelligence/%2e%2e/x", nullptr},
      {"escaped_slash", "GET", "api", "/api/v1/intelligence/a%2Fb", nullptr},
      {"escaped_backslash", "GET", "api", "/api/v1/intelligence/a%5cb", nullptr},
      {"escaped_nul", "GET", "api", "/api/v1/intelligence/a%00", nullptr},
      {"escaped_space_passes", "GET", "api", "/api/v1/intelligence/a%20b", "GET"},
      {"literal_space", "GET", "api", "/api/v1/intelligence/a b", nullptr},
      {"tab", "GET", "api", "/api/v1/intelligence/a\tb", nullptr},
      {"line_feed", "GET", "api", "/api/v1/intelligence/a\nb", nullptr},
      {"carriage_return", "GET", "api", "/api/v1/intelligence/a\rb", nullptr},
      {"delete_char", "GET", "api", std::string("/api/v1/intelligence/a\x7F"), nullptr},
      {"c1_control", "GET", "api", "/api/v1/intelligence/a\xC2\x85", nullptr},
      {"no_break_space", "GET", "api", "/api/v1/intelligence/a\xC2\xA0", nullptr},
      {"ideographic_space", "GET", "api", "/api/v1/intelligence/a\xE3\x80\x80", nullptr},
      {"not_utf8", "GET", "api", "/api/v1/intelligence/a\xFF", nullptr},
      {"non_ascii_letter_passes", "GET", "api", "/api/v1/intelligence/caf\xC3\xA9", "GET"},
      {"path_2048_bytes", "GET", "api", padded("/api/v1/intelligence/", 2048), "GET"},
      {"path_2049_bytes", "GET", "api", padded("/api/v1/intelligence/", 2049), nullptr},
      {"query_on_api", "GET", "api", "/api/v1/calendar/upcoming?days=7", "GET"},
      {"calendar_on_chat", "GET", "chat", "/api/v1/calendar/upcoming?days=7", nullptr},
      {"tasks_on_chat", "GET", "chat", "/api/v1/tasks/", "GET"},
      {"tasks_without_slash", "GET", "chat", "/api/v1/tasks", "GET"},
      {"tasks_on_api", "GET", "api", "/api/v1/tasks/", nullptr},
      {"prefix_without_its_slash", "GET", "api", "/api/v1/intelligence", "GET"},
      {"slash_prefix_continued_by_letter", "GET", "api", "/api/v1/intelligencex", nullptr},
      {"notifications_then_letter", "GET", "chat", "/api/v1/notificationsx", nullptr},
      {"notifications_then_slash", "GET", "chat", "/api/v1/notifications/3/read", "GET"},
      {"notifications_with_query", "GET", "chat", "/api/v1/notifications?unread=1", "GET"},
      {"query_with_space", "GET", "api", "/api/v1/calendar/upcoming?q=a b", nullptr},
      {"query_with_at", "GET", "api", "/api/v1/calendar/upcoming?who=a@b", nullptr},
      {"query_not_matched", "GET", "api", "/api/v1/other?x=/api/v1/calendar/upcoming", nullptr},
      {"unlisted_route", "GET", "chat", "/api/v1/admin/users", nullptr},
      {"disconnect", "post", "chat", kDisconnect + "gmail/disconnect", "POST"},
      {"disconnect_id_chars", "POST", "chat", kDisconnect + "Slack_v2-x/disconnect", "POST"},
      {"disconnect_get", "GET", "chat", kDisconnect + "gmail/disconnect", nullptr},
      {"disconnect_on_api", "POST", "api", kDisconnect + "gmail/disconnect", nullptr},
      {"disconnect_id_64", "POST", "chat", kDisconnect + std::string(64, 'a') + "/disconnect", "POST"},
      {"disconnect_id_65", "POST", "chat", kDisconnect + std::string(65, 'a') + "/disconnect", nullptr},
      {"disconnect_id_empty", "POST", "chat", kDisconnect + "/disconnect", nullptr},
      {"disconnect_id_dot", "POST", "chat", kDisconnect + "a.b/disconnect", nullptr},
      {"disconnect_id_slash", "POST", "chat", kDisconnect + "a/b/disconnect", nullptr},
      {"disconnect_with_query", "POST", "chat", kDisconnect + "gmail/disconnect?now=1", "POST"},
      {"composio_status_listed", "GET", "chat", "/api/v1/integrations/composio/status", "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestCheck check = api_request_path_allowed(c.method, c.base, c.path);
    if (c.want) {
      ASSERT_TRUE(check.allowed());
      EXPECT_EQ(check.method(), c.want);
    } else {
      ASSERT_FALSE(check.allowed()) << check.method();
      EXPECT_EQ(check.refusal(), "That request isn't allowed.");
    }
  }
}

TEST(AllowList, EveryListedRouteAdmitsItselfOnItsOwnBaseOnly) {
  for (const ApiRoute& row : api_request_routes) {
    SCOPED_TRACE(row.prefix);
    const std::string other = row.base == kBaseApi ? "chat" : "api";
    EXPECT_TRUE(api_request_path_allowed("GET", row.base, row.prefix).allowed());
    const std::string below = std::string(row.prefix) + (row.prefix.ends_with('/') ? "x" : "/x");
    EXPECT_TRUE(api_request_path_allowed("GET", row.base, below).allowed());
    EXPECT_FALSE(api_request_path_allowed("GET", other, row.prefix).allowed());
  }
}

TEST(AllowList, FrontEndKeys) {
  const struct {
    std::string key;
    bool allowed;
  } cases[] = {
      {"ui.a", true},
      {"ui.panel_mode", true},
      {"ui.x-y.z_1", true},
      {"ui.", false},
      {"UI.panel", false},
      {"prefs", false},
      {"cards", false},
      {"ui.a b", false},
      {"ui.caf\xC3\xA9", false},
      {"ui." + std::string(125, 'k'), true},
      {"ui." + std::string(126, 'k'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::kv_key_allowed(c.key), c.allowed) << c.key;
}

}  // namespace
}  // namespace vory::desktop
