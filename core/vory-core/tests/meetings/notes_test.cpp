// Notes HTML: the src scanner, the rewrite, plain text as paragraphs, image references, the image
// store, and the fetch, inline and save against a stand-in chat service and backend on 127.0.0.1.

#include "meetings/notes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "../net/net_test_util.h"
#include "vory/base/base64.h"
#include "vory/testing/http_server.h"

namespace vory::core {
namespace {

namespace th = vory::testing;
using namespace std::chrono_literals;

std::vector<std::string> values(std::string_view html) {
  std::vector<std::string> out;
  for (const NotesSpan& s : meeting_notes_image_sources(html)) out.emplace_back(html.substr(s.begin, s.end - s.begin));
  return out;
}

TEST(NotesHtml, SourceScanner) {
  const struct {
    const char* name;
    std::string html;
    std::vector<std::string> want;
  } cases[] = {
      {"after_space_and_capitals", R"(<img src="a"><IMG SRC='b'>)", {"a", "b"}},
      {"after_tab_newline", "<img\tsrc=\"t\"><img\nsrc=\"n\">", {"t", "n"}},
      {"spaces_round_equals", R"(<img src = "a">)", {}},
      {"unquoted", R"(<img src=a>)", {}},
      {"after_closing_quote", R"(<img alt="x"src="a">)", {}},
      {"at_offset_zero", R"(src="a" <img src="b">)", {"b"}},
      {"unclosed_ends_scan", R"(<img src="a"><img src="b><img src="c">)", {"a", "b><img src="}},
      {"unclosed_last", R"(<img src="a"><img src='b>)", {"a"}},
      {"inside_other_attribute", R"(<a title="x src='in'">)", {"in"}},
      {"ends_after_equals", R"(<img src=)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(values(c.html), c.want);
  }
}

TEST(NotesHtml, RewriteReplacesOnlyTheSpans) {
  const std::string html = R"(<p>x</p><img src="one"><img alt='q' src='two'>)";
  const auto spans = meeting_notes_image_sources(html);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(meeting_notes_rewrite(html, {{spans[0], "1"}, {spans[1], "data:x"}}),
            R"(<p>x</p><img src="1"><img alt='q' src='data:x'>)");
  EXPECT_EQ(meeting_notes_rewrite(html, {}), html);
}

TEST(NotesHtml, PlainTextBecomesParagraphs) {
  EXPECT_EQ(meeting_notes_from_text("a\r\nb\rc\n"), "<p>a</p><p>b</p><p>c</p><p><br></p>");
  EXPECT_EQ(meeting_notes_from_text("1 < 2 & 3 > 0"), "<p>1 &lt; 2 &amp; 3 &gt; 0</p>");
  EXPECT_EQ(meeting_notes_from_text(" \t\n "), "");
  EXPECT_EQ(meeting_notes_from_text(""), "");
  EXPECT_EQ(meeting_notes_from_text("\n\nx"), "<p><br></p><p><br></p><p>x</p>");
}

TEST(NotesIds, MeetingIdentifiers) {
  EXPECT_TRUE(meeting_identifier_ok("Ab-1.x_9", false));
  EXPECT_TRUE(meeting_identifier_ok(std::string(64, 'a'), false));
  EXPECT_FALSE(meeting_identifier_ok(std::string(65, 'a'), false));
  EXPECT_FALSE(meeting_identifier_ok("a/b", false));
  EXPECT_FALSE(meeting_identifier_ok("a b", false));
  EXPECT_FALSE(meeting_identifier_ok("..?x", false));
  EXPECT_FALSE(meeting_identifier_ok("", false));
  EXPECT_TRUE(meeting_identifier_ok("", true));
}

TEST(NotesIds, ImageReferences) {
  Endpoints e;
  e.chat_url = "https://Chat.Example.com";
  e.web_url = "https://app.example.com:8443/x";
  const auto hosts = notes_image_allowed_hosts(e);
  const std::string id128(128, 'f');
  const struct {
    const char* name;
    std::string reference;
    std::optional<std::string> id;
  } cases[] = {
      {"bare_path", "/api/v1/files/f-1_A/content", "f-1_A"},
      {"path_with_query", "/api/v1/files/f1/content?x=1&y=2", "f1"},
      {"path_with_fragment", "/api/v1/files/f1/content#top", "f1"},
      {"https_chat", "https://chat.example.com/api/v1/files/f1/content?t=1", "f1"},
      {"https_web_port", "https://app.example.com:8443/api/v1/files/f1/content", "f1"},
      {"id_128", "/api/v1/files/" + id128 + "/content", id128},
      {"id_129", "/api/v1/files/" + id128 + "f/content", std::nullopt},
      {"id_with_slash", "/api/v1/files/a/b/content", std::nullopt},
      {"id_empty", "/api/v1/files//content", std::nullopt},
      {"id_escaped", "/api/v1/files/a%2Fb/content", std::nullopt},
      {"two_slashes", "//chat.example.com/api/v1/files/f1/content", std::nullopt},
      {"user_name", "https://me@chat.example.com/api/v1/files/f1/content", std::nullopt},
      {"password", "https://me:pw@chat.example.com/api/v1/files/f1/content", std::nullopt},
      {"other_host", "https://evil.example.net/api/v1/files/f1/content", std::nullopt},
      {"suffix_host", "https://chat.example.com.evil.net/api/v1/files/f1/content", std::nullopt},
      {"http_off_loopback", "http://chat.example.com/api/v1/files/f1/content", std::nullopt},
      {"other_path", "/api/v1/other/f1/content", std::nullopt},
      {"data_url", "data:image/png;base64,AAAA", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notes_image_file_id(c.reference, hosts), c.id);
  }
  // Plain http only on the loopback host, and only when that host is the chat service's.
  Endpoints local;
  local.chat_url = "http://127.0.0.1:9000";
  EXPECT_EQ(notes_image_file_id("http://127.0.0.1:9000/api/v1/files/f/content", notes_image_allowed_hosts(local)), "f");
  EXPECT_EQ(notes_image_file_id("http://localhost/api/v1/files/f/content", notes_image_allowed_hosts(local)),
            std::nullopt);
}

TEST(NotesUpload, TypesAndBase64) {
  EXPECT_EQ(notes_upload_mime("  IMAGE/PNG "), "image/png");
  EXPECT_EQ(notes_upload_mime("image/heic"), "image/heic");
  EXPECT_EQ(notes_upload_mime("image/svg+xml"), std::nullopt);
  EXPECT_EQ(notes_upload_mime("application/zip"), std::nullopt);
  EXPECT_EQ(notes_upload_decode("aGk="), "hi");
  EXPECT_EQ(notes_upload_decode("data:image/png;base64, aGVsbG8= \n"), "hello");
  // An empty file is nothing to store: it reads as a file that could not be read.
  for (const char* bad : {"aGk", "aG=k", "a===", "aGk=aGk=", "aG\nk=", "****", "", " \n", "data:image/png;base64,"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(notes_upload_decode(bad), std::nullopt);
  }
  for (std::string bytes :
       {std::string(""), std::string("a"), std::string("ab"), std::string("abc"), std::string("\x00\xff\x10\x80", 4)}) {
    EXPECT_EQ(base64::decode(base64::encode(bytes)), bytes);
  }
  EXPECT_EQ(notes_image_data_url("image/gif", "abc"), "data:image/gif;base64,YWJj");
}

// ---- against stand-ins -------------------------------------------------------------------------------

std::string png_bytes(char fill, std::size_t n = 64) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b.append(n, fill);
  return b;
}

struct NotesNet : ::testing::Test {
  NotesNet() {
    Endpoints e;
    e.api_url = server.base_url();
    e.chat_url = server.base_url();
    e.web_url = "https://app.example.com";
    client = api_client_new(e, "tok", "dev", "1.0", pool.get_executor());
  }
  ~NotesNet() override {
    server.stop();
    pool.join();
  }

  // Serves /api/v1/files/<id>/content as a PNG of that id's first letter, counting overlapping fetches.
  void serve_images() {
    server.route("GET", "/api/v1/files/*", [this](const th::HttpRequest& r) {
      const int now = ++in_flight;
      int seen = max_in_flight.load();
      while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {}
      std::this_thread::sleep_for(2ms);  // stands for the network, so overlapping fetches would show
      const std::string id = r.path.substr(std::string("/api/v1/files/").size(), 1);
      --in_flight;
      return th::HttpResponse::text(200, png_bytes(id[0]), "Image/PNG; charset=binary");
    });
  }

  th::HttpServer server;
  asio::thread_pool pool{2};
  test::IoThread io;
  ApiClient client;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
};

TEST_F(NotesNet, FetchGivesADataUrlAndRemembersItsReference) {
  serve_images();
  const std::string ref = "/api/v1/files/abc/content?v=1";
  const std::string url = io.run(notes_image_fetch(client, ref));
  EXPECT_EQ(url, notes_image_data_url("image/png", png_bytes('a')));
  EXPECT_EQ(notes_image_lookup(url), ref);
  const auto requests = server.requests_to("/api/v1/files/abc/content");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].query, "");
}

TEST_F(NotesNet, FetchFailures) {
  const std::string big(kImageBytesMax + 1, 'x');
  server.route("GET", "/api/v1/files/svg/content",
               [](const th::HttpRequest&) { return th::HttpResponse::text(200, "<svg/>", "image/svg+xml"); });
  server.route("GET", "/api/v1/files/heic/content",
               [](const th::HttpRequest&) { return th::HttpResponse::text(200, "x", "image/heic"); });
  server.route("GET", "/api/v1/files/none/content", [](const th::HttpRequest&) {
    th::HttpResponse r;
    r.body = "x";
    return r;
  });
  server.route("GET", "/api/v1/files/gone/content",
               [](const th::HttpRequest&) { return th::HttpResponse::text(404, "no"); });
  server.route("GET", "/api/v1/files/denied/content",
               [](const th::HttpRequest&) { return th::HttpResponse::text(403, "no"); });
  server.route("GET", "/api/v1/files/auth/content",
               [](const th::HttpRequest&) { return th::HttpResponse::text(401, "no"); });
  server.route("GET", "/api/v1/files/broken/content",
               [](const th::HttpRequest&) { return th::HttpResponse::text(500, "oops"); });
  // A declared length past the limit is refused from the head, before any of the body.
  server.route("GET", "/api/v1/files/declared/content", [&](const th::HttpRequest&) {
    th::HttpResponse r;
    r.headers = {{"Content-Type", "image/png"}, {"Content-Length", std::to_string(kImageBytesMax + 1)}};
    r.stream = [](th::BodyWriter& w) { w.write(std::string(1024, 'x')); };
    return r;
  });
  // A chunked body (no declared length) is cut once it passes the limit.
  server.route("GET", "/api/v1/files/chunked/content", [&](const th::HttpRequest&) {
    return th::HttpResponse::chunked(200, {big.substr(0, big.size() / 2), big.substr(big.size() / 2)}, "image/png");
  });
  server.route("GET", "/api/v1/files/exact/content", [&](const th::HttpRequest&) {
    return th::HttpResponse::chunked(200, {std::string(kImageBytesMax, 'y')}, "image/webp");
  });

  auto error_of = [&](std::string ref) -> std::string {
    try {
      io.run(notes_image_fetch(client, std::move(ref)));
      return "ok";
    } catch (const ApiError& e) {
      return e.display();
    }
  };
  const auto refusal = [](std::string_view text) {
    return "not supported by this backend (" + std::string(text) + ")";
  };
  EXPECT_EQ(error_of("https://evil.example.net/api/v1/files/f/content"), refusal(kNotANotesImage));
  EXPECT_EQ(error_of("/api/v1/files/svg/content"), refusal(kNotAnImage));
  EXPECT_EQ(error_of("/api/v1/files/heic/content"), refusal(kNotAnImage));
  EXPECT_EQ(error_of("/api/v1/files/none/content"), refusal(kNotAnImage));
  EXPECT_EQ(error_of("/api/v1/files/gone/content"), refusal(kImageNotFound));
  EXPECT_EQ(error_of("/api/v1/files/denied/content"), refusal(kImageNotFound));
  EXPECT_EQ(error_of("/api/v1/files/auth/content"), "not signed in");
  EXPECT_EQ(error_of("/api/v1/files/broken/content"), "http 500: ");
  EXPECT_EQ(error_of("/api/v1/files/declared/content"), refusal(kImageTooLarge));
  EXPECT_EQ(error_of("/api/v1/files/chunked/content"), refusal(kImageTooLarge));
  EXPECT_EQ(error_of("/api/v1/files/exact/content"), "ok");
  // Refused references never reach the server.
  EXPECT_TRUE(server.requests_to("/api/v1/files/f/content").empty());
}

TEST_F(NotesNet, InlineStopsAtFortyImagesOneAtATimeAndPassesAHangingFetch) {
  serve_images();
  // The second image never answers: its fetch ends at the time-out and the others still come.
  server.inject("GET", "/api/v1/files/bhang/content", th::Fault::hold());
  std::string html = "<p>notes</p><img src=\"https://elsewhere.example/x.png\">";
  html += "<img src=\"/api/v1/files/a0/content?x=1&amp;y=2\">";
  html += "<img src=\"/api/v1/files/bhang/content\">";
  for (int i = 0; i < 40; ++i) html += "<img src='/api/v1/files/c" + std::to_string(i) + "/content'>";
  const auto out = io.run(notes_inline_images(client, html, NotesFetchOptions{300ms}));
  server.release_stalled();

  const auto spans = values(out);
  ASSERT_EQ(spans.size(), 43u);
  EXPECT_EQ(spans[0], "https://elsewhere.example/x.png");
  EXPECT_EQ(spans[1], notes_image_data_url("image/png", png_bytes('a')));
  EXPECT_EQ(spans[2], "/api/v1/files/bhang/content");
  for (int i = 3; i < 42; ++i) EXPECT_TRUE(spans[i].starts_with("data:image/png;base64,")) << i;
  EXPECT_EQ(spans[42], "/api/v1/files/c39/content");  // the 41st fetchable image stays
  EXPECT_EQ(max_in_flight.load(), 1);
  // The reference was unescaped before the fetch and is kept unescaped.
  EXPECT_EQ(notes_image_lookup(spans[1]), "/api/v1/files/a0/content?x=1&y=2");
}

TEST_F(NotesNet, InlineLooksAtNoMoreThan160Spans) {
  serve_images();
  std::string html;
  for (int i = 0; i < 160; ++i) html += "<img src=\"x" + std::to_string(i) + "\">";
  html += "<img src=\"/api/v1/files/late/content\">";
  EXPECT_EQ(io.run(notes_inline_images(client, html)), html);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(NotesNet, SaveMapsKnownImagesBackAndRefusesBadInputWithoutARequest) {
  serve_images();
  server.route("PATCH", "/api/v1/intelligence/meetings/*",
               [](const th::HttpRequest&) { return th::HttpResponse::json(200, "{}"); });
  const std::string ref = "/api/v1/files/q/content?a=1&b=\"2\"";
  const std::string known = io.run(notes_image_fetch(client, ref));
  const std::string unknown = notes_image_data_url("image/png", "never fetched");
  const std::string html = "<p>x</p><img src=\"" + known + "\"><img src=\"" + unknown + "\">";
  io.run(meetings_save_notes(client, "m-1", html));
  const auto saved = server.requests_to("/api/v1/intelligence/meetings/m-1/notes");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(saved[0].body)["notes"],
            "<p>x</p><img src=\"/api/v1/files/q/content?a=1&amp;b=&quot;2&quot;\"><img src=\"" + unknown + "\">");

  auto error_of = [&](std::string id, std::string notes) -> std::string {
    try {
      io.run(meetings_save_notes(client, std::move(id), std::move(notes)));
      return "ok";
    } catch (const ApiError& e) {
      return std::string(e.text());
    }
  };
  server.clear_requests();
  EXPECT_EQ(error_of(std::string(65, 'a'), "x"), kBadMeetingId);
  EXPECT_EQ(error_of("a/b", "x"), kBadMeetingId);
  EXPECT_EQ(error_of("m-1", std::string(kNotesBytesMax + 1, 'x')), kNotesTooLarge);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(error_of("m-1", std::string(kNotesBytesMax, 'x')), "ok");
}

TEST(NotesStore, EmptiedWhenAnInsertionFindsMoreThan2000) {
  // The store is process-wide: start from a known point by filling it past the limit.
  for (int i = 0; notes_image_store_size() <= kImageStoreMax; ++i) notes_image_store("warm" + std::to_string(i), "r");
  notes_image_store("first", "ref-old");  // empties, then holds one
  EXPECT_EQ(notes_image_store_size(), 1u);
  notes_image_store("first", "ref-first");  // the same data URL takes the new reference
  EXPECT_EQ(notes_image_store_size(), 1u);
  for (int i = 1; i <= 2000; ++i) notes_image_store("u" + std::to_string(i), "r" + std::to_string(i));
  EXPECT_EQ(notes_image_store_size(), 2001u);
  EXPECT_EQ(notes_image_lookup("first"), "ref-first");
  notes_image_store("next", "ref-next");
  EXPECT_EQ(notes_image_store_size(), 1u);
  EXPECT_EQ(notes_image_lookup("first"), std::nullopt);
  EXPECT_EQ(notes_image_lookup("next"), "ref-next");
}

}  // namespace
}  // namespace vory::core
