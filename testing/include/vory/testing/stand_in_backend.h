// A stand-in for the backend that a recording talks to: sign-in, session start, live token, the
// meeting stream, the Live API and the audio routes, all on 127.0.0.1. It keeps what it was told.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vory/base/clock.h"
#include "vory/testing/http_server.h"

namespace vory::core::test {

// The backend side: everything it was told and holds.
class StandInBackend {
 public:
  StandInBackend();
  // The server's threads use what the handlers below use: they stop first.
  ~StandInBackend() { server.stop(); }
  std::string url() const { return server.base_url(); }

  // The reply to the next session starts (default {"session_id":"s-<n>"}).
  void set_session_reply(int status, std::string body);
  // Lines the Live API stand-in sends once a session is set up, one list per connection in order.
  void script_live(std::vector<std::vector<std::string>> lines);
  void refuse_user(bool refuse) { refuse_user_ = refuse; }
  // The calendar's reply body (default: no events).
  void set_calendar(std::string body);
  // Suggestions: the reply to /match (default: a suggestion "sg-<n>" titled "Close <filename>?" of kind
  // "file") and to /accept (default {"undo_until":null}); /undo and /dismiss answer {}.
  void set_match_reply(int status, std::string body);
  void set_accept_reply(int status, std::string body);
  std::vector<nlohmann::json> match_bodies();

  std::vector<nlohmann::json> stream_events();
  std::vector<nlohmann::json> stream_events_of(std::string_view type);
  bool wait_stream_event(std::string_view type, std::size_t count = 1);
  std::map<std::uint32_t, std::string> stored_segments(const std::string& session_id);
  bool wait_finalized(const std::string& session_id);
  std::vector<nlohmann::json> session_start_bodies();

  // ---- snapshots ----
  // POST /api/v1/meetings/<id>/frames is kept and answered 200; GET …/<id>/narrative answers this body
  // (404 until it is set).
  void set_narrative(std::string body);
  std::vector<testing::HttpRequest> frame_posts(const std::string& session_id);

  // ---- meetings, folders, notes and files ----
  // The answers to GET /api/v1/intelligence/meetings/<id>, one per request in turn; the last repeats.
  // A meeting without answers is 404.
  void script_meeting(const std::string& id, std::vector<std::pair<int, std::string>> replies);
  // GET /api/v1/intelligence/meetings (any query) and GET /api/v1/folders/.
  void set_meetings(int status, std::string body);
  void set_folders(int status, std::string body);
  // The notes last saved for each meeting (PATCH …/<id>/notes, the body's "notes").
  std::map<std::string, std::string> saved_notes();
  // A file served at GET /api/v1/files/<id>/content with that Content-Type.
  void put_file(const std::string& id, std::string content_type, std::string bytes);
  // What POST /api/v1/files/upload received (one multipart part "file"); each is served as a file.
  struct Upload {
    std::string file_id, name, content_type, bytes;
    bool share_org = false;
    std::vector<std::pair<std::string, std::string>> headers;  // the part's header lines, in order
  };
  std::vector<Upload> uploads();
  // The upload's one part, read as a form server reads the body: the boundary parameter (a token or a
  // quoted string), the parts between the delimiter lines up to the closing one, each part's header
  // lines, and the Content-Disposition parameters as tokens or quoted strings with their backslash
  // escapes. It must be the only part, of type form-data, named "file", with a filename. Nothing, with
  // the reason in `why`, otherwise.
  static std::optional<Upload> read_upload(std::string_view content_type, std::string_view body, std::string& why);
  // When each GET of the meeting arrived, read from `clock` (the system clock unless use_clock was called).
  std::vector<std::int64_t> meeting_get_times(const std::string& id);
  void use_clock(Clock& clock) { clock_ = &clock; }

  // ---- tasks ----
  // GET /api/v1/tasks/ answers {"tasks": these} (default none), or the status and body set instead.
  void set_tasks(nlohmann::json tasks);
  void set_tasks_reply(int status, std::string body);
  // The answer to PATCH and POST …/activity of a task (default 200 {}), and to POST /api/v1/tasks/
  // (default {"id":"t-new-<n>"}).
  void set_task_change_reply(int status, std::string body);
  void set_task_create_reply(int status, std::string body);
  struct TaskCall {
    std::string method, path;
    nlohmann::json body;
  };
  // Every change and create request, in arrival order (list requests are not kept here).
  std::vector<TaskCall> task_calls();

  testing::HttpServer server;

 private:
  testing::HttpResponse tasks(const testing::HttpRequest& r);
  testing::HttpResponse audio(const testing::HttpRequest& r);
  testing::HttpResponse suggestion(const testing::HttpRequest& r);
  void serve_meetings();
  testing::HttpResponse meeting(const testing::HttpRequest& r);
  testing::HttpResponse upload(const testing::HttpRequest& r);

  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> refuse_user_{false};
  int session_status_ = 200;
  std::string session_body_;
  std::string calendar_body_ = R"({"events":[]})";
  int sessions_ = 0;
  std::vector<std::vector<std::string>> live_script_;
  std::size_t live_connections_ = 0;
  std::vector<nlohmann::json> stream_;
  std::map<std::string, std::map<std::uint32_t, std::string>> held_;
  std::set<std::string> finalized_;
  std::optional<std::string> narrative_body_;
  int matches_ = 0;
  std::optional<std::pair<int, std::string>> match_reply_;
  std::optional<std::pair<int, std::string>> accept_reply_;
  std::map<std::string, std::vector<std::pair<int, std::string>>> meeting_replies_;
  std::map<std::string, std::vector<std::int64_t>> meeting_gets_;
  std::atomic<Clock*> clock_{&SystemClock::instance()};
  std::pair<int, std::string> meetings_{200, "[]"};
  std::pair<int, std::string> folders_{200, "[]"};
  std::map<std::string, std::string> notes_;
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::vector<Upload> uploads_;
  nlohmann::json tasks_ = nlohmann::json::array();
  std::optional<std::pair<int, std::string>> tasks_reply_;
  std::pair<int, std::string> task_change_reply_{200, "{}"};
  std::optional<std::pair<int, std::string>> task_create_reply_;
  std::vector<TaskCall> task_calls_;
  int tasks_created_ = 0;
};

// Writes a 16 kHz stereo 16-bit WAV: a tone on the left, another on the right.
// With `syllables`, both tones are cut on and off every 20 ms, which a level gate hears as speech (a
// steady tone it takes for background noise). An `amplitude` of 0 writes silence.
void write_stereo_wav(const std::filesystem::path& path, double seconds, bool syllables = false,
                      double amplitude = 8000);

}  // namespace vory::core::test
