// The clipboard history: storing copies, and the clip commands through the dispatcher.
#include "commands/clip_commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "clipboard.h"
#include "clips/clip_image.h"
#include "commands/store_commands.h"
#include "daylog/daylog.h"
#include "store/history.h"
#include "input/clip_store.h"
#include "layers.h"
#include "meetings/notes.h"
#include "core_fixture.h"
#include "vory/platform/fake_clipboard.h"

namespace vory::desktop {
namespace {

using shell::Json;
using testing::error_of;

input::ClipChange text_change(std::string text, std::int64_t at_ms, input::ClipKind kind = input::ClipKind::Text) {
  input::ClipChange c;
  c.text = std::move(text);
  c.at_ms = at_ms;
  c.kind = kind;
  input::FrontmostApp app;
  app.name = app.app_id = "gedit";
  c.source = app;
  return c;
}

std::string png_of(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> rgba) {
  return core::png_encode(core::Picture{w, h, 4, 8, std::move(rgba)});
}

class ClipHistory : public ::testing::Test {
 protected:
  ClipHistory() : harness_(rows()) {
    core_ = fixture_.manage(harness_.shell());
    core::clips_set_folder(fixture_.data_dir() / "clips");
    input::input_layers_install({clipboard_, nullptr, nullptr, nullptr, nullptr, nullptr});
  }
  ~ClipHistory() override {
    input::input_layers_install({});
    core::clips_set_folder(std::nullopt);
  }
  static std::vector<Command> rows() {
    std::vector<Command> r;
    add_clip_commands(r);
    add_store_commands(r);
    return r;
  }
  shell::Response call(const std::string& command, Json args = Json::object()) {
    return harness_.call(command, std::move(args));
  }
  void store(input::ClipChange c) { input_store_clip(std::move(c), core_->store()); }
  Json clips() { return call("clips").value(); }
  std::int64_t count(const std::string& sql) {
    auto lock = core_->store().lock();
    auto q = lock.db().query(sql);
    q.step();
    return q.int64(0);
  }

  testing::CoreFixture fixture_;
  testing::DispatchHarness harness_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<platform::fake::FakeClipboard> clipboard_ = std::make_shared<platform::fake::FakeClipboard>();
};

TEST_F(ClipHistory, TextCopiesRepeatsAndLimits) {
  store(text_change("A", 1000));
  store(text_change("A", 2000));  // a repeat moves the clip
  Json list = clips();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["at_ms"], 2000);
  EXPECT_EQ(count("SELECT at_ms FROM search_fts WHERE source='clip'"), 1000);  // the search row stays
  store(text_change("B", 3000, input::ClipKind::Link));
  store(text_change("A", 4000, input::ClipKind::Code));
  list = clips();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["kind"], "url");
  EXPECT_EQ(list[0]["kind"], "code");

  store(text_change(" \t\u2003\n", 5000));
  store(text_change(std::string(input::kClipTextLimit + 1, 'x'), 5000));
  EXPECT_EQ(clips().size(), 3u);
  std::string limit;
  for (std::size_t i = 0; i < input::kClipTextLimit; ++i) limit += "\u20ac";  // three bytes each
  store(text_change(limit, 5000));
  store(text_change(" a ", 6000));
  EXPECT_EQ(clips()[0]["text"], " a ");

  input::ClipChange anonymous = text_change("nobody", 7000);
  anonymous.source.reset();
  store(anonymous);
  EXPECT_EQ(clips()[0]["app"], nullptr);
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE title='Clipboard' AND body='nobody'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM clip WHERE bundle_id IS NULL"), 1);
}

// A copy whose search row cannot be written leaves no clip behind that search would never find.
TEST_F(ClipHistory, AClipIsStoredWithItsSearchRowOrNotAtAll) {
  store(text_change("kept", 1000));
  {
    auto lock = core_->store().lock();
    lock.db().query("ALTER TABLE search_fts RENAME TO search_away").run();
  }
  store(text_change("lost", 2000));
  EXPECT_EQ(count("SELECT count(*) FROM clip"), 1);
  {
    auto lock = core_->store().lock();
    lock.db().query("ALTER TABLE search_away RENAME TO search_fts").run();
  }
  store(text_change("later", 3000));
  EXPECT_EQ(count("SELECT count(*) FROM clip"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE source='clip'"), 2);
}

TEST_F(ClipHistory, ImagesAndTheTextOfTheirSize) {
  input::ClipChange image;
  image.kind = input::ClipKind::Image;
  image.image = png_of(100, 50, std::vector<std::uint8_t>(100 * 50 * 4, 0x80));
  image.at_ms = 1000;
  store(image);
  ASSERT_EQ(clips()[0]["text"], "Image 100\u00d750");
  // Copying the text an image clip shows keeps that text: it is not merged into the image.
  store(text_change("Image 100\u00d750", 2000));
  Json list = clips();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["kind"], "text");
  EXPECT_EQ(list[1]["width"], 100);

  image.image = "broken";
  store(image);
  EXPECT_EQ(clips().size(), 2u);
}

TEST_F(ClipHistory, PruningKeepsTheNewest200Unpinned) {
  store(text_change("pinned", 1));
  ASSERT_TRUE(call("clip_pin", {{"id", clips()[0]["id"]}, {"pinned", true}}).is_ok());
  for (int i = 0; i < 201; ++i) store(text_change("t" + std::to_string(i), 10 + i));
  EXPECT_EQ(count("SELECT count(*) FROM clip WHERE pinned=0"), 200);
  EXPECT_EQ(count("SELECT count(*) FROM clip WHERE text='t0'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE body='t0'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM clip WHERE text='pinned'"), 1);
  EXPECT_EQ(clips()[0]["text"], "pinned");
}

TEST_F(ClipHistory, PinDeleteClearAndCopy) {
  store(text_change("keep", 1));
  store(text_change("drop", 2));
  store(text_change("gone", 3));
  Json list = clips();
  const std::int64_t gone = list[0]["id"], drop = list[1]["id"], keep = list[2]["id"];
  EXPECT_TRUE(call("clip_pin", {{"id", keep}, {"pinned", true}}).is_ok());
  EXPECT_TRUE(call("clip_pin", {{"id", 9999}, {"pinned", true}}).is_ok());
  EXPECT_TRUE(call("clip_delete", {{"id", gone}}).is_ok());
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE body='gone'"), 0);
  EXPECT_EQ(error_of(call("clip_copy", {{"id", gone}})), "That item is gone.");
  EXPECT_EQ(error_of(call("clip_copy", {{"id", drop}})), "Clipboard isn't available.");
  core_->runtime().set_clipboard_writer([](std::string_view text) -> std::optional<std::string> {
    input::clipboard_put_text(text, false);
    return std::nullopt;
  });
  EXPECT_TRUE(call("clip_copy", {{"id", drop}}).is_ok());
  EXPECT_EQ(clipboard_->text(), "drop");
  EXPECT_TRUE(input::clipboard_is_own_write(clipboard_->sequence()));
  clipboard_->fail_writes("the clipboard is busy");
  EXPECT_EQ(error_of(call("clip_copy", {{"id", drop}})), "the clipboard is busy");

  EXPECT_TRUE(call("clips_clear").is_ok());
  list = clips();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], keep);
  EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE source='clip'"), 1);
  EXPECT_TRUE(call("clips_clear").is_ok());
  EXPECT_EQ(clips().size(), 1u);
}

TEST_F(ClipHistory, PicturesAndCopyingThem) {
  input::ClipChange image;
  image.kind = input::ClipKind::Image;
  image.image = png_of(1, 1, {255, 0, 0, 255});
  image.at_ms = 1000;
  store(image);
  store(text_change("words", 2000));
  const std::int64_t img = clips()[1]["id"], text = clips()[0]["id"];
  const auto names = *core::clips_get_image(core_->store(), img);

  const Json full = call("clip_image", {{"id", img}, {"thumb", false}}).value();
  const Json thumb = call("clip_image", {{"id", img}, {"thumb", true}}).value();
  const std::string head = "data:image/png;base64,";
  EXPECT_EQ(full.get<std::string>(), core::notes_image_data_url("image/png", *core::clip_image_read(names.first)));
  EXPECT_EQ(thumb.get<std::string>(), core::notes_image_data_url("image/png", *core::clip_image_read(names.second)));
  EXPECT_NE(full, thumb);
  EXPECT_EQ(call("clip_image", {{"id", text}, {"thumb", false}}).value(), nullptr);
  EXPECT_EQ(error_of(call("clip_copy_image", {{"id", text}})), "That image is gone.");

  ASSERT_TRUE(call("clip_copy_image", {{"id", img}}).is_ok());
  const auto content = clipboard_->content();
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0].target, "image/png");
  EXPECT_EQ(content[0].bytes, *core::clip_image_read(names.first));
  EXPECT_EQ(content[1].target, "image/bmp");
  ASSERT_EQ(content[1].bytes.size(), 126u);
  EXPECT_EQ(content[1].bytes.substr(122), std::string("\x00\x00\xFF\xFF", 4));
  EXPECT_TRUE(input::clipboard_is_own_write(clipboard_->sequence()));

  // Red above blue: the bottom row comes first.
  const std::string bmp = *core::clip_bmp_from_png(png_of(1, 2, {255, 0, 0, 255, 0, 0, 255, 255}));
  EXPECT_EQ(bmp.substr(122), std::string("\xFF\x00\x00\xFF\x00\x00\xFF\xFF", 8));
  EXPECT_FALSE(core::clip_bmp_from_png("not a png"));

  clipboard_->fail_writes("the clipboard is busy");
  EXPECT_EQ(error_of(call("clip_copy_image", {{"id", img}})), "Couldn't copy that image.");
  std::filesystem::remove(fixture_.data_dir() / "clips" / names.first);
  EXPECT_EQ(call("clip_image", {{"id", img}, {"thumb", false}}).value(), nullptr);
  EXPECT_EQ(error_of(call("clip_copy_image", {{"id", img}})), "That image is gone.");

  // Deleting the image clip removes its files.
  EXPECT_TRUE(call("clip_delete", {{"id", img}}).is_ok());
  EXPECT_FALSE(std::filesystem::exists(fixture_.data_dir() / "clips" / names.second));
}

TEST_F(ClipHistory, LinkTitles) {
  store(text_change("https://example.com", 1, input::ClipKind::Link));
  const std::int64_t id = clips()[0]["id"];
  auto set_meta = [&](const char* sql) {
    auto lock = core_->store().lock();
    lock.db().query("DELETE FROM clip_meta").run();
    if (*sql) lock.db().query(sql).bind(1, id).run();
  };
  const struct {
    const char* sql;
    Json answer;
  } cases[] = {
      {"", nullptr},
      {"INSERT INTO clip_meta(clip_id, title) VALUES(?1, 'Example')", nullptr},
      {"INSERT INTO clip_meta(clip_id, fetched_ms) VALUES(?1, 5)", nullptr},
      {"INSERT INTO clip_meta(clip_id, title, fetched_ms) VALUES(?1, 'Example', 5)", "Example"},
      {"INSERT INTO clip_meta(clip_id, title, fetched_ms) VALUES(?1, '', 5)", ""},
  };
  for (const auto& c : cases) {
    set_meta(c.sql);
    EXPECT_EQ(call("clip_link_title", {{"id", id}}).value(), c.answer) << c.sql;
  }
  set_meta("INSERT INTO clip_meta(clip_id, title, fetched_ms) VALUES(?1, 'x', 'text')");
  EXPECT_FALSE(call("clip_link_title", {{"id", id}}).is_ok());
}

TEST_F(ClipHistory, FilesAClipNamesOnlyWholeLines) {
  const std::filesystem::path dir = fixture_.data_dir() / "files";
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "a.PNG", std::ios::binary) << "png"; }
  { std::ofstream(dir / "run.sh") << "#!/bin/sh\n"; }
  { std::ofstream(dir / "x.gif"); }
  const std::string a = (dir / "a.PNG").string();
  store(text_change(a + "\n  file://" + (dir / "x.gif").string() + "\n" + (dir / "run.sh").string() +
                        "\nrelative.txt\n" + dir.string() + "\n/missing/file",
                    1));
  const std::int64_t id = clips()[0]["id"];
  const struct {
    std::string path;
    Json answer;  // a string starting "data:" is a preview; otherwise the error text or null
    bool ok;
  } cases[] = {
      {"  " + a + "\n", "data:image/png;base64,cG5n", true},
      {(dir / "x.gif").string(), "data:image/gif;base64,", true},
      {dir.string(), nullptr, true},                                          // a folder has no preview
      {dir.parent_path().string(), "That file is not in this clip.", false},  // a part of a line is not enough
      {"relative.txt", "That file is not in this clip.", false},
      {"/missing/file", "That file has moved or been deleted.", false},
      {"", "That file is not in this clip.", false},
  };
  for (const auto& c : cases) {
    shell::Response r = call("clip_file_thumb", {{"id", id}, {"path", c.path}, {"size", 640}});
    EXPECT_EQ(r.is_ok(), c.ok) << c.path;
    EXPECT_EQ(r.value(), c.answer) << c.path;
  }
  EXPECT_EQ(error_of(call("clip_file_thumb", {{"id", 9999}, {"path", a}})), "That clip is gone.");

  // Opening: a document opens, a script or a folder is shown in its folder, reveal shows the folder.
  EXPECT_TRUE(call("clip_file_open", {{"id", id}, {"path", a}, {"reveal", false}}).is_ok());
  EXPECT_TRUE(call("clip_file_open", {{"id", id}, {"path", (dir / "run.sh").string()}, {"reveal", false}}).is_ok());
  EXPECT_TRUE(call("clip_file_open", {{"id", id}, {"path", a}, {"reveal", true}}).is_ok());
  EXPECT_EQ(error_of(call("clip_file_open", {{"id", id}, {"path", "relative.txt"}, {"reveal", false}})),
            "That file is not in this clip.");
  // The dispatcher refuses a call without `reveal`, as it refuses any missing argument.
  EXPECT_EQ(error_of(call("clip_file_open", {{"id", id}, {"path", a}})),
            "invalid args `reveal` for command `clip_file_open`: command clip_file_open missing required key reveal");
  EXPECT_EQ(fixture_.opener->opened(), (std::vector<std::string>{a, dir.string(), dir.string()}));
}

TEST_F(ClipHistory, FileBytesOnlyOfRegularFilesWithinTheLimit) {
  const std::filesystem::path dir = fixture_.data_dir() / "bytes";
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "a.bin", std::ios::binary) << std::string("a\0b", 3); }
  { std::ofstream(dir / "empty.txt"); }
  { std::ofstream(dir / "big.mov"); }
  std::filesystem::resize_file(dir / "big.mov", 314'572'801);  // sparse: nothing is written
  { std::ofstream(dir / "big.png"); }
  std::filesystem::resize_file(dir / "big.png", 26'214'401);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::string text;
  for (const char* name : {"a.bin", "empty.txt", "big.mov", "big.png", "pipe"}) text += (dir / name).string() + "\n";
  text += dir.string();
  store(text_change(text, 1));
  const std::int64_t id = clips()[0]["id"];
  const auto bytes = [&](const std::filesystem::path& p) { return call("clip_file_bytes", {{"id", id}, {"path", p}}); };

  shell::Response r = bytes(dir / "a.bin");
  ASSERT_TRUE(r.is_ok()) << r.value();
  EXPECT_EQ(r.value(), Json::binary({'a', 0, 'b'}));
  EXPECT_EQ(bytes(dir / "empty.txt").value(), Json::binary({}));
  EXPECT_EQ(error_of(bytes(dir / "big.mov")), "too_large");
  EXPECT_EQ(error_of(bytes(dir / "pipe")), "not a regular file");  // answered at once, never waits for a writer
  EXPECT_EQ(error_of(bytes(dir)), "Is a directory");
  EXPECT_EQ(error_of(bytes(dir.parent_path())), "That file is not in this clip.");
  EXPECT_EQ(error_of(call("clip_file_bytes", {{"id", id + 1}, {"path", (dir / "a.bin").string()}})),
            "That clip is gone.");
  // Previews: one byte past their limit, or no regular file, is no preview.
  EXPECT_EQ(call("clip_file_thumb", {{"id", id}, {"path", (dir / "big.png").string()}}).value(), nullptr);
  std::filesystem::resize_file(dir / "big.png", 26'214'400);
  const Json preview = call("clip_file_thumb", {{"id", id}, {"path", (dir / "big.png").string()}}).value();
  ASSERT_TRUE(preview.is_string());
  EXPECT_EQ(preview.get<std::string>().size(),
            std::string_view("data:image/png;base64,").size() + 26'214'400 / 3 * 4 + 4);
}

TEST_F(ClipHistory, OriginsOfBrowserCopiesFromTheDayLog) {
  const std::string day = "2026-03-02";
  const std::int64_t midnight = *core::daylog_local_midnight(day);
  const auto at = [&](int h, int m, int s = 0) { return midnight + ((h * 60 + m) * 60 + s) * 1000LL; };
  const auto entry = [&](int h0, int m0, int h1, int m1, const std::string& site, const std::string& title) {
    core::daylog_write_line(fixture_.data_dir(), at(h0, m0),
                            core::daylog_format_entry(at(h0, m0), at(h1, m1), site, {title}, std::nullopt), {},
                            at(23, 0));
  };
  entry(9, 50, 10, 5, "early.example", "Early");
  entry(10, 0, 10, 30, "later.example", "Later");
  entry(11, 1, 11, 20, "github.com", "Pull request");
  entry(12, 0, 12, 30, "docs.example", "Docs");
  const auto copy = [&](std::string app, std::int64_t ms, std::string text) {
    input::ClipChange c = text_change(std::move(text), ms);
    c.source->name = std::move(app);
    store(std::move(c));
    return clips()[0]["id"].get<std::int64_t>();
  };
  const std::int64_t both = copy("chrome", at(10, 2), "one");
  const std::int64_t before = copy("Google Chrome ", at(11, 0, 30), "two");
  const std::int64_t after = copy("firefox", at(11, 21, 30), "three");
  const std::int64_t other = copy("gedit", at(11, 5), "four");
  // The browsers as this system's own packages name their processes.
  const std::int64_t esr = copy("firefox-esr", at(12, 5), "five");
  const std::int64_t chromium = copy("chromium", at(12, 10), "six");

  const Json answer = call("clip_origins", {{"ids", {both, before, after, other, 9999, esr, chromium}}}).value();
  const Json later = {{"site", "later.example"}, {"title", "Later"}, {"titles", {"Later"}}};
  const Json github = {{"site", "github.com"}, {"title", "Pull request"}, {"titles", {"Pull request"}}};
  const Json docs = {{"site", "docs.example"}, {"title", "Docs"}, {"titles", {"Docs"}}};
  EXPECT_EQ(answer, (Json{{std::to_string(both), later},
                          {std::to_string(before), github},
                          {std::to_string(esr), docs},
                          {std::to_string(chromium), docs}}));

  Json many = Json::array();
  for (int i = 0; i < 300; ++i) many.push_back(9999);
  many.push_back(both);  // the 301st is never looked at
  EXPECT_EQ(call("clip_origins", {{"ids", many}}).value(), Json::object());
  many.push_back("x");  // but it is still checked
  EXPECT_EQ(error_of(call("clip_origins", {{"ids", many}})),
            "invalid args `ids` for command `clip_origins`: invalid type: string \"x\", expected a signed 64-bit "
            "integer");
  EXPECT_EQ(error_of(call("clip_origins", {{"ids", {both, "7"}}})),
            "invalid args `ids` for command `clip_origins`: invalid type: string \"7\", expected a signed 64-bit "
            "integer");
  EXPECT_EQ(error_of(call("clip_origins", {{"ids", {1.5}}})),
            "invalid args `ids` for command `clip_origins`: invalid type: floating point `1.5`, expected a signed "
            "64-bit integer");
}

TEST(ClipOcr, FileFormat) {
  testing::TempDir temp;
  const std::filesystem::path dir = temp.path();
  const struct {
    const char* text;
    Json answer;
  } cases[] = {
      {R"({"5": {"title": "T", "text": "x", "labels": ["a"], "other": 1}, "-2": ["t", "y", []]})",
       Json{{"-2", {{"title", "t"}, {"text", "y"}, {"labels", Json::array()}}},
            {"5", {{"title", "T"}, {"text", "x"}, {"labels", {"a"}}}}}},
      {R"({"5": {"title": "T", "title": "U", "text": "x", "labels": []}})", Json::object()},
      {R"({"5": {"title": "T", "text": "x"}, "6": ["t", "y", []]})", Json::object()},
      {R"({"5": ["t", "y", []]} trailing)", Json::object()},
      {R"({"five": ["t", "y", []]})", Json::object()},
      {R"({" 5": ["t", "y", []]})", Json::object()},
      {R"({"+5": ["t", "y", []]})", Json::object()},
      // A repeated member that is ignored anyway changes nothing.
      {R"({"5": {"title": "T", "text": "x", "labels": [], "n": {"a": 1, "a": 2}, "n": 3}})",
       Json{{"5", {{"title", "T"}, {"text", "x"}, {"labels", Json::array()}}}}},
      {R"({"5": ["t", 1, []]})", Json::object()},
  };
  for (const auto& c : cases) {
    { std::ofstream(dir / "clip-ocr.json", std::ios::trunc) << c.text; }
    EXPECT_EQ(clip_ocr_parse(dir / "clip-ocr.json"), c.answer) << c.text;
  }
  EXPECT_EQ(clip_ocr_parse(dir / "missing.json"), Json::object());
}

}  // namespace
}  // namespace vory::desktop
