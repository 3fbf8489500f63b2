// The attachment store, its intake, the upload with file-id reuse and the encoding for mail.

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ask/upload.h"
#include "attachments/intake.h"
#include "attachments/upload.h"
#include "meetings/notes.h"
#include "vory/base/base64.h"
#include "vory/testing/http_server.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

namespace th = vory::testing;
namespace fs = std::filesystem;
using nlohmann::json;

fs::path write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

void make_sized(const fs::path& p, std::uintmax_t size) {
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, size);
}

TEST(AttachmentTypes, MimeDisplayNameAndIds) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> by_name = {
      {"Report.PDF", "application/pdf"}, {"archive.tar.gz", "application/gzip"},
      {"README", std::nullopt},          {"dot.", std::nullopt},
      {"x.JPEG", "image/jpeg"},          {"a.svg", "image/svg+xml"}};
  for (const auto& [name, want] : by_name) EXPECT_EQ(mime_for_name(name), want) << name;

  EXPECT_EQ(choose_mime("x", std::string_view("  Image/PNG ")), "image/png");
  EXPECT_EQ(choose_mime("shot.png", std::string_view("application/octet-stream")), "image/png");
  EXPECT_EQ(choose_mime("shot.png", std::string_view("")), "image/png");
  EXPECT_EQ(choose_mime("shot.png", std::string_view("png")), "image/png");
  EXPECT_EQ(choose_mime("README", std::nullopt), "application/octet-stream");

  EXPECT_EQ(display_name(".env", "text/plain"), "env");
  EXPECT_EQ(display_name("a/b\\c.txt", "text/plain"), "abc.txt");
  EXPECT_EQ(display_name("...", "image/png"), "Pasted file.png");
  EXPECT_EQ(display_name("", "text/plain"), "Pasted file.bin");
  EXPECT_EQ(display_name(std::string(200, 'v'), "text/plain"), std::string(120, 'v'));
  EXPECT_EQ(display_name("a\"\r\nX: 1.png", "image/png"), "aX: 1.png");

  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_attachment_id();
    ASSERT_TRUE(id.starts_with("att-"));
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
    ASSERT_LE(id.size(), 4u + 32u);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(AttachmentIntake, PathsAreCheckedOnMetadataOnly) {
  th::TempDir dir;
  const fs::path a = write_file(dir.path() / "a.txt", "hello");
  fs::create_directory(dir.path() / "folder");
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  make_sized(dir.path() / "max.bin", kAttachmentMaxBytes);
  make_sized(dir.path() / "over.bin", kAttachmentMaxBytes + 1);
  write_file(dir.path() / "empty.txt", "");
  AttachmentStore store;
  const auto recs = attach_paths(store, {a, dir.path() / "folder", fifo, dir.path() / "missing", dir.path() / "max.bin",
                                         dir.path() / "over.bin", dir.path() / "empty.txt", "/dev/null"});
  std::vector<std::string> got;
  for (const auto& r : recs) got.push_back(r.name + "|" + r.error.value_or("ok"));
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt|ok", "folder|Folders can't be attached",
                                           "pipe|Couldn't read this file", "missing|Couldn't read this file",
                                           "max.bin|ok", "over.bin|Over 25 MB, too large to attach",
                                           "empty.txt|This file is empty", "null|Couldn't read this file"}));
  EXPECT_EQ(attachment_json(recs[1]).dump(),
            R"({"id":"","name":"folder","mime":"","size":0,"preview":"","error":"Folders can't be attached"})");
  EXPECT_EQ(attachment_json(recs[0]).dump().find("error"), std::string::npos);
  EXPECT_EQ(recs[0].mime, "text/plain");
  EXPECT_EQ(recs[0].size, 5u);
  ASSERT_TRUE(store.lookup(recs[0].id));
  EXPECT_EQ(store.lookup(recs[0].id)->path, a);
  // Forgetting the user's own file leaves it on disk.
  store.forget({recs[0].id, "att-unknown"});
  EXPECT_FALSE(store.contains(recs[0].id));
  EXPECT_TRUE(fs::exists(a));
}

TEST(AttachmentIntake, PreviewsStopAtSixMebibytes) {
  th::TempDir dir;
  make_sized(dir.path() / "ok.png", kAttachmentPreviewMaxBytes);
  make_sized(dir.path() / "big.png", kAttachmentPreviewMaxBytes + 1);
  write_file(dir.path() / "v.svg", "<svg/>");
  AttachmentStore store;
  const auto recs = attach_paths(store, {dir.path() / "ok.png", dir.path() / "big.png", dir.path() / "v.svg"});
  EXPECT_TRUE(recs[0].preview.starts_with("data:image/png;base64,AAAA"));
  EXPECT_EQ(recs[1].preview, "");
  EXPECT_EQ(recs[2].preview, "data:image/svg+xml;base64,PHN2Zy8+");
}

TEST(AttachmentIntake, PastedBytes) {
  std::string_view error;
  EXPECT_EQ(attach_decode_base64("data:image/png;base64,aGk=", error), "hi");
  EXPECT_EQ(attach_decode_base64("  aGk=\n", error), "hi");
  EXPECT_EQ(attach_decode_base64("not base64!", error), std::nullopt);
  EXPECT_EQ(error, kAttachCantRead);
  EXPECT_EQ(attach_decode_base64("", error), std::nullopt);
  EXPECT_EQ(error, kAttachEmpty);
  // Measured before decoding: the oversized text is not even valid base64.
  EXPECT_EQ(attach_decode_base64(std::string(kAttachBase64MaxChars + 1, '!'), error), std::nullopt);
  EXPECT_EQ(error, kAttachTooLarge);
  const std::string over = base64::encode(std::string(kAttachmentMaxBytes + 1, 'x'));
  ASSERT_LE(over.size(), kAttachBase64MaxChars);
  EXPECT_EQ(attach_decode_base64(over, error), std::nullopt);
  EXPECT_EQ(error, kAttachTooLarge);

  th::TempDir dir;
  ManualClock clock;
  AttachmentStore store(clock);
  const fs::path folder = dir.path() / "attachments";
  auto kept = keep_bytes(store, "PNG", "Pasted file.png", "image/png", folder);
  ASSERT_TRUE(std::holds_alternative<Attachment>(kept));
  const Attachment a = std::get<Attachment>(kept);
  EXPECT_EQ(a.preview, "data:image/png;base64,UE5H");
  EXPECT_TRUE(fs::exists(folder / a.id));
  store.forget({a.id});
  EXPECT_FALSE(fs::exists(folder / a.id));

  // A folder that cannot be made.
  write_file(dir.path() / "file", "x");
  auto refused = keep_bytes(store, "x", "n", "text/plain", dir.path() / "file" / "sub");
  EXPECT_EQ(std::get<std::string>(refused), kAttachCantKeep);
}

TEST(AttachmentStoreLife, PurgeAtADayAndSweepAtAMinute) {
  th::TempDir dir;
  ManualClock clock;
  AttachmentStore store(clock);
  const fs::path folder = dir.path() / "attachments";
  const auto old = std::get<Attachment>(keep_bytes(store, "a", "a", "text/plain", folder));
  clock.advance(std::chrono::seconds(1));
  const auto young = std::get<Attachment>(keep_bytes(store, "b", "b", "text/plain", folder));
  clock.advance(kAttachmentLifetime - std::chrono::seconds(1));  // old is exactly a day old
  store.purge_expired();
  EXPECT_TRUE(store.contains(old.id));
  clock.advance(std::chrono::seconds(1));
  store.purge_expired();
  EXPECT_FALSE(store.contains(old.id));
  EXPECT_FALSE(fs::exists(folder / old.id));
  EXPECT_TRUE(store.contains(young.id));

  // Leftovers of an earlier run (say one killed during a paste): only those a minute old go.
  const auto now = fs::file_time_type::clock::now();
  write_file(folder / "att-left59", "x");
  fs::last_write_time(folder / "att-left59", now - std::chrono::seconds(59));
  write_file(folder / "att-left60", "x");
  fs::last_write_time(folder / "att-left60", now - std::chrono::seconds(61));
  write_file(folder / "att-future", "x");
  fs::last_write_time(folder / "att-future", now + std::chrono::hours(1));
  fs::last_write_time(folder / young.id, now - std::chrono::hours(1));   // referenced: stays
  const auto fresh = keep_bytes(store, "c", "c", "text/plain", folder);  // purges and sweeps first
  ASSERT_TRUE(std::holds_alternative<Attachment>(fresh));
  EXPECT_TRUE(fs::exists(folder / "att-left59"));
  EXPECT_FALSE(fs::exists(folder / "att-left60"));
  EXPECT_FALSE(fs::exists(folder / "att-future"));
  EXPECT_TRUE(fs::exists(folder / young.id));
}

TEST(AttachmentIntake, DropsExpireAfterFifteenSeconds) {
  ManualClock clock;
  DroppedPaths slot(clock);
  EXPECT_TRUE(slot.take().empty());
  slot.set({"/a"});
  clock.advance(kDropMaxAge);
  EXPECT_EQ(slot.take(), (std::vector<fs::path>{"/a"}));
  EXPECT_TRUE(slot.take().empty());
  slot.set({"/b"});
  clock.advance(kDropMaxAge + std::chrono::seconds(1));
  EXPECT_TRUE(slot.take().empty());
  slot.set({"/c", "/d"});
  EXPECT_EQ(slot.take(), (std::vector<fs::path>{"/c", "/d"}));
}

TEST(AttachmentIntake, ClipboardFileLists) {
  EXPECT_EQ(clipboard_file_paths("file:///home/u/a%20b.txt\r\n# c\nfile://localhost/x\nhttp://h/y\nfile://other/z\n"
                                 "relative\n",
                                 false),
            (std::vector<fs::path>{"/home/u/a b.txt", "/x"}));
  EXPECT_EQ(clipboard_file_paths("copy\nfile:///a\nfile:///b", true), (std::vector<fs::path>{"/a", "/b"}));
  EXPECT_TRUE(clipboard_file_paths("just text", false).empty());
}

struct AttachmentUploadTest : ::testing::Test {
  th::HttpServer server;
  AsyncRuntime async;
  ApiClient account;
  th::TempDir dir;
  AttachmentStore store;
  void SetUp() override {
    Endpoints e;
    e.chat_url = server.base_url();
    account = api_client_new(e, "tok", "", "1", async.blocking_executor());
  }
  AttachmentUploadResult upload(const std::string& id) {
    return async.spawn(upload_attachment(account, store, id, async.blocking_executor())).join();
  }
};

TEST_F(AttachmentUploadTest, UploadsOnceAndReusesTheFileId) {
  server.route("POST", "/api/v1/files/upload",
               [](const th::HttpRequest&) { return th::HttpResponse::json(200, R"({"file_id":"F1"})"); });
  const auto rec = attach_paths(store, {write_file(dir.path() / "n.md", "# notes")}).at(0);
  EXPECT_EQ(std::get<std::string>(upload(rec.id)), "F1");
  EXPECT_EQ(std::get<std::string>(upload(rec.id)), "F1");
  const auto reqs = server.requests_to("/api/v1/files/upload");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_NE(reqs[0].body.find("filename=\"n.md\"\r\nContent-Type: text/plain\r\n\r\n# notes\r\n"), std::string::npos);

  EXPECT_EQ(attachment_upload_sentence(upload("att-nope")), "This file is gone. Add it again");
  const auto deleted = attach_paths(store, {write_file(dir.path() / "d.txt", "x")}).at(0);
  fs::remove(dir.path() / "d.txt");
  EXPECT_EQ(attachment_upload_sentence(upload(deleted.id)), "This file is gone. Add it again");

  make_sized(dir.path() / "big.txt", 21u << 20);
  const auto big = attach_paths(store, {dir.path() / "big.txt"}).at(0);
  EXPECT_EQ(attachment_upload_sentence(upload(big.id)), "Over 20 MB, too large for Ask");
  EXPECT_FALSE(store.lookup(big.id)->file_id);
  EXPECT_EQ(server.requests_to("/api/v1/files/upload").size(), 1u);

  const std::vector<std::pair<AttachmentUploadResult, std::string>> sentences = {
      {AskErrorKind::unauthorized, "Sign in again to attach"},
      {AskErrorKind::timeout, "Can't reach Vory"},
      {AskErrorKind::attachment_failed, "Couldn't upload"}};
  for (const auto& [r, s] : sentences) EXPECT_EQ(attachment_upload_sentence(r), s);
}

TEST_F(AttachmentUploadTest, IntakeUploadAndForgetInParallelStayConsistent) {
  std::atomic<int> n{0};
  server.route("POST", "/api/v1/files/upload", [&](const th::HttpRequest&) {
    return th::HttpResponse::json(200, json{{"file_id", "F" + std::to_string(++n)}}.dump());
  });
  const fs::path folder = dir.path() / "attachments";
  std::vector<std::string> ids;
  std::mutex ids_mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto kept = keep_bytes(store, "bytes", "b.txt", "text/plain", folder);
        std::lock_guard lock(ids_mutex);
        ids.push_back(std::get<Attachment>(kept).id);
      }
    });
  }
  for (auto& t : threads) t.join();
  threads.clear();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < ids.size(); i += 4) {
        if (i % 3 == 0) {
          store.forget({ids[i]});
        } else {
          upload(ids[i]);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(store.contains(ids[i]), i % 3 != 0);
    EXPECT_EQ(fs::exists(folder / ids[i]), i % 3 != 0);
    if (i % 3 != 0) EXPECT_TRUE(store.lookup(ids[i])->file_id);
  }
}

TEST(AttachmentRead, ReadsNoMoreThanTheUploadLimitAndNeverWaitsOnAFifo) {
  th::TempDir dir;
  // A file that grew far past the limit after intake (sparse: no disk is spent on it).
  const auto big = dir.path() / "big.bin";
  { std::ofstream(big) << "x"; }
  std::filesystem::resize_file(big, 64u << 20);
  const std::optional<std::string> bytes = attachment_read_file(big, kAskUploadMaxBytes);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), kAskUploadMaxBytes + 1);  // enough for the upload to refuse it

  const auto small = dir.path() / "small.txt";
  { std::ofstream(small) << "hello"; }
  EXPECT_EQ(attachment_read_file(small), "hello");

  // A path since replaced by a FIFO with no writer, and a folder: not files, at once.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(attachment_read_file(fifo), std::nullopt);
  EXPECT_EQ(attachment_read_file(dir.path()), std::nullopt);
  EXPECT_EQ(attachment_read_file(dir.path() / "missing"), std::nullopt);
}

TEST(MailAttachments, LimitsTypesAndOrder) {
  th::TempDir dir;
  AttachmentStore store;
  auto add = [&](const std::string& name, std::string_view bytes) {
    return attach_paths(store, {write_file(dir.path() / name, bytes)}).at(0).id;
  };
  auto body = [&](const std::vector<std::string>& ids, const nlohmann::json& fields = nlohmann::json::object()) {
    auto built = mail_request_body(store, ids, fields);
    return std::holds_alternative<std::string>(built) ? std::get<std::string>(built)
                                                      : "refused: " + std::get<MailRefusal>(built).sentence;
  };
  const std::string png = add("p.png", "PNG");
  const std::string html = add("h.html", "<b>");
  const std::string tgz = add("report.tar.gz", "gz");
  const std::string files = R"([{"content":"UE5H","filename":"p.png","mime_type":"image/png"},)"
                            R"({"content":"PGI+","filename":"h.html","mime_type":"application/octet-stream"},)"
                            R"({"content":"UE5H","filename":"p.png","mime_type":"image/png"},)"
                            R"({"content":"Z3o=","filename":"report.tar.gz","mime_type":"application/gzip"}])";
  EXPECT_EQ(body({png, html, png, tgz}), R"({"attachments":)" + files + "}");
  EXPECT_EQ(body({}), R"({"attachments":[]})");

  // The text is what the document with the files would give, whatever the fields around them.
  const std::string quoted = add("say \"hi\"\n.txt", "x");
  const nlohmann::json fields = {{"to", {"ann@example.com"}},
                                 {"attachments", "the front end's own"},
                                 {"Body", "caf\u00e9 \"quoted\"\n"},
                                 {"aaa", nlohmann::json::object()},
                                 {"b", 1.5},
                                 {"zz", {{"n", nullptr}}}};
  nlohmann::json whole = fields;
  whole["attachments"] = nlohmann::json::parse(files);
  whole["attachments"].push_back(
      {{"content", "eA=="}, {"filename", store.lookup(quoted)->name}, {"mime_type", "text/plain"}});
  EXPECT_EQ(body({png, html, png, tgz, quoted}, fields), json_compact(whole));
  EXPECT_EQ(body({}, {{"z", 1}}), R"({"attachments":[],"z":1})");

  const std::string exe = add("SETUP.EXE", "MZ");
  EXPECT_EQ(body({png, exe}), "refused: Mail can't carry SETUP.EXE.");
  EXPECT_EQ(body({"att-x", exe}), "refused: An attached file is gone. Add it again.");
  const std::string js_txt = add("script.js.txt", "x");
  EXPECT_EQ(body({js_txt}),
            R"({"attachments":[{"content":"eA==","filename":"script.js.txt","mime_type":"text/plain"}]})");
  fs::remove(dir.path() / "script.js.txt");
  EXPECT_EQ(body({js_txt}), "refused: Couldn't read script.js.txt. Add it again.");

  make_sized(dir.path() / "h1.bin", kMailFileMaxBytes);
  make_sized(dir.path() / "h2.bin", kMailFileMaxBytes);
  const auto h = attach_paths(store, {dir.path() / "h1.bin", dir.path() / "h2.bin"});
  const std::string both = body({h[0].id, h[1].id});
  nlohmann::json empty_files = {{"attachments", nlohmann::json::array()}};
  for (const auto& a : h)
    empty_files["attachments"].push_back({{"content", ""}, {"filename", a.name}, {"mime_type", a.mime}});
  EXPECT_EQ(both.size(), json_compact(empty_files).size() + 2 * ((kMailFileMaxBytes + 2) / 3 * 4));
  EXPECT_TRUE(both.starts_with(R"({"attachments":[{"content":"AAAA)")) << both.substr(0, 40);
  EXPECT_EQ(body({h[0].id, h[1].id, png}), "refused: The attachments are over 50 MB together.");
  fs::resize_file(dir.path() / "h1.bin", kMailFileMaxBytes + 1);
  EXPECT_EQ(body({h[0].id}), "refused: h1.bin is over 25 MB.");
}

}  // namespace
}  // namespace vory::core
