// The nudge engine with a scripted event channel in place of the folder watcher, against the stand-in
// backend's match route.

#include <fstream>
#include <future>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "meetings/cards.h"
#include "meetings/nudges.h"
#include "recording_fixture.h"
#include "store/store.h"
#include "vory/platform/fake_known_folders.h"
#include "vory/testing/eventually.h"

namespace vory::core::test {
namespace {

namespace th = vory::testing;
using namespace std::chrono_literals;

struct NudgesTest : RecordingFixture, ::testing::Test {
  std::shared_ptr<Runtime> rt;
  std::shared_ptr<platform::fake::FakeKnownFolders> known =
      std::make_shared<platform::fake::FakeKnownFolders>(homes.dir() / "known");
  std::filesystem::path policy_file = homes.dir() / "policy.json";

  // The scripted watchers: every start is recorded and gets a channel the test sends on.
  std::mutex m;
  std::vector<std::vector<WatchedFolder>> starts;
  std::optional<Sender<FileChange>> events;
  // When set, each watch's thread stays busy (as with a workbook being read) until it is ready.
  std::shared_future<void> busy;

  void SetUp() override {
    RuntimeServices services;
    services.known_folders = known;
    services.policy_file = policy_file;
    services.folder_watch = [this](std::vector<WatchedFolder> folders) {
      auto [tx, rx] = unbounded_channel<FileChange>();
      std::lock_guard lock(m);
      starts.push_back(std::move(folders));
      events = std::move(tx);
      std::jthread loop;
      if (busy.valid()) loop = std::jthread([f = busy] { f.wait(); });
      return std::make_unique<FolderWatch>(std::move(rx), nullptr, std::move(loop));
    };
    rt = open_runtime(std::move(services));
  }

  std::size_t start_count() {
    std::lock_guard lock(m);
    return starts.size();
  }
  void apply(Prefs prefs) {
    store_put_kv(rt->store(), kPrefsKey, prefs_save(prefs));
    rt->publish_prefs(std::move(prefs));
  }
  void watch_downloads() {
    Prefs prefs = prefs_default();
    prefs.watch_downloads = true;
    apply(prefs);
    ASSERT_TRUE(th::eventually([&] { return start_count() == 1; }));
  }
  // The file is really saved: the start-up walk drops index rows of files that are not there.
  void save(const std::string& name, std::optional<std::string> text, std::uint64_t size = 5) {
    std::filesystem::create_directories(known->downloads());
    std::ofstream(known->downloads() / name) << text.value_or("");
    std::lock_guard lock(m);
    ASSERT_TRUE(events);
    events->send(FileChange{known->downloads() / name, std::move(text), "downloads", size});
  }
  bool indexed(const std::string& name) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((data_dir() / "vory.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // A reader of a WAL database can meet SQLITE_BUSY for a moment while the runtime writes; that is not
    // a missing row.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM file_index WHERE name=?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    const bool found = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return found;
  }
  std::string dump_index() {
    sqlite3* db = nullptr;
    sqlite3_open_v2((data_dir() / "vory.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT path, name, folder, indexed_ms FROM file_index", -1, &st, nullptr);
    std::string out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < 4; ++c) {
        const unsigned char* t = sqlite3_column_text(st, c);
        out += t ? reinterpret_cast<const char*>(t) : "NULL";
        out += c < 3 ? " | " : "\n";
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  bool listed(const std::string& id) { return listed_card(*rt, id).has_value(); }
  std::optional<Card> find(const std::string& id) { return listed_card(*rt, id); }
  CardActionResult press(const std::string& id, const std::string& action) {
    return async.spawn(cards_handle_action(rt, id, action)).join();
  }
};

// The engine lets a busy watch go without waiting for its thread: the new folder list is watched at once.
TEST_F(NudgesTest, ANewFolderListDoesNotWaitForTheOldWatchersThread) {
  std::promise<void> done;
  {
    std::lock_guard lock(m);
    busy = done.get_future().share();
  }
  watch_downloads();
  const std::filesystem::path chosen = homes.dir() / "chosen";
  std::filesystem::create_directories(chosen);
  Prefs prefs = prefs_default();
  prefs.watch_downloads = true;
  prefs.folders = {chosen.string()};
  apply(prefs);
  EXPECT_TRUE(th::eventually([&] { return start_count() == 2; }));
  done.set_value();
}

TEST_F(NudgesTest, ASavedFileBecomesANudgeCardAndItsAnswersWork) {
  sign_in(rt);
  watch_downloads();
  ASSERT_EQ(starts[0].size(), 1u);
  EXPECT_EQ(starts[0][0].path, known->downloads());
  EXPECT_EQ(starts[0][0].label, "downloads");

  save("Q3 Report.PDF", std::string(5000, 'a'));
  ASSERT_TRUE(th::eventually([&] { return listed("nudge::sg-1"); }));
  const Card card = *find("nudge::sg-1");
  EXPECT_EQ(card.kind, CardKind::nudge);
  EXPECT_EQ(card.tier, "nudge:file");
  EXPECT_EQ(card.title, "Close Q3 Report.PDF?");
  EXPECT_EQ(card.primary, (CardAction{"accept", "Close it"}));
  EXPECT_EQ(card.secondary, (CardAction{"not_now", "Not now"}));
  EXPECT_EQ(card.file_name, "Q3 Report.PDF");
  EXPECT_EQ(card.file_ext, "pdf");
  EXPECT_TRUE(indexed("Q3 Report.PDF"));
  // Keys in alphabetical order, the whole second without a fraction, the excerpt cut to 4,096 bytes.
  const auto sent = backend.server.requests_to("/api/v1/chat/desktop/suggestions/match");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"event":"file.saved","filename":"Q3 Report.PDF","folder_kind":"downloads",)"
                          R"("saved_at":"2024-01-01T00:00:00+00:00","size":5,"text_excerpt":")" +
                              std::string(4096, 'a') + R"("})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");

  // accept: the done card, for 30 s.
  ASSERT_TRUE(press("nudge::sg-1", "accept").ok);
  ASSERT_TRUE(listed("nudge-done::sg-1"));
  EXPECT_EQ(find("nudge-done::sg-1")->undo_until_ms, clock.now_ms() + 30'000);
  // Simulated time goes to the end of the 30 s at once; the expiry then gets real time to run, however
  // late a loaded machine schedules it.
  clock.advance(29s);
  EXPECT_TRUE(listed("nudge-done::sg-1"));
  clock.advance(1s);
  EXPECT_TRUE(th::eventually([&] { return !listed("nudge-done::sg-1"); }));

  // never on a .pdf: the type is stored and reported; the next .pdf asks the backend nothing.
  save("b.pdf", std::nullopt);
  ASSERT_TRUE(th::eventually([&] { return listed("nudge::sg-2"); }));
  ASSERT_TRUE(press("nudge::sg-2", "never").ok);
  EXPECT_EQ(kv(*rt, kNudgeNeverExtKey), R"(["pdf"])");
  ASSERT_TRUE(th::eventually(
      [&] { return backend.server.requests_to("/api/v1/chat/desktop/suggestions/sg-2/dismiss").size() == 1; }));
  EXPECT_EQ(backend.server.requests_to("/api/v1/chat/desktop/suggestions/sg-2/dismiss")[0].body,
            R"({"reason":"never_for_type"})");
  save("c.pdf", std::nullopt);
  ASSERT_TRUE(th::eventually([&] { return indexed("c.pdf"); }));
  save("d.txt", std::nullopt);  // handled after c.pdf, so c.pdf is done once d.txt's card is up
  ASSERT_TRUE(th::eventually([&] { return listed("nudge::sg-3"); }));
  EXPECT_EQ(backend.match_bodies().size(), 3u);
  EXPECT_EQ(backend.match_bodies()[2]["filename"], "d.txt");
}

TEST_F(NudgesTest, GatesKeepFilesIndexedButUnsent) {
  watch_downloads();
  // Files are handled strictly in order, so once the file after a gated one is indexed, the gated one
  // has been handled to its end and the gate may change.
  const auto gated = [&](const std::string& name) {
    save(name, std::nullopt);
    save(name + ".next", std::nullopt);
    ASSERT_TRUE(th::eventually([&] { return indexed(name + ".next"); }));
    EXPECT_TRUE(indexed(name)) << name << "\n" << dump_index();
  };
  // Signed out.
  gated("a.txt");
  sign_in(rt);
  // A confirmed meeting is going on.
  rt->update_status([](RuntimeStatus& s) {
    s.detected = DetectedMeeting{};
    s.detected->confirmed = true;
  });
  gated("b.txt");
  rt->update_status([](RuntimeStatus& s) { s.detected.reset(); });
  // The managed policy disables nudges (ASCII case ignored).
  { std::ofstream(policy_file) << R"({"DisabledModules":["Nudges"]})"; }
  gated("c.txt");
  std::filesystem::remove(policy_file);
  // A backend without suggestions: no card, and the next file still goes.
  backend.set_match_reply(200, R"({"suggestion":{"id":7,"title":"x"}})");
  gated("d.txt");
  backend.set_match_reply(200, R"({"suggestion":{"id":"s","title":"Tidy up"}})");
  save("e.txt", std::nullopt);
  ASSERT_TRUE(th::eventually([&] {
    const auto bodies = backend.match_bodies();
    return !bodies.empty() && bodies.back()["filename"] == "e.txt" && listed("nudge::s");
  }));
  EXPECT_EQ(find("nudge::s")->tier, "nudge:suggestion");
  // Whether a ".next" file went depends on when its gate changed; the gated files never did.
  std::vector<std::string> sent;
  for (const auto& body : backend.match_bodies()) {
    const std::string name = body["filename"];
    if (!name.ends_with(".next")) sent.push_back(name);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"d.txt", "e.txt"}));
}

TEST_F(NudgesTest, AFileThatArrivesWithASettingsChangeIsStillHandled) {
  watch_downloads();
  Prefs prefs = load_prefs_or_default(rt->store());
  for (int round = 0; round < 5; ++round) {
    const std::string first = "first" + std::to_string(round) + ".txt";
    const std::string second = "second" + std::to_string(round) + ".txt";
    {
      // The engine stalls on the store while both a file and a settings change (of no folder) queue up,
      // so both are ready together at its next wait.
      Store::Lock held = rt->store().lock();
      save(first, std::nullopt);
      save(second, std::nullopt);
      prefs.dictation_key = round % 2 == 0 ? "right_alt" : "right_ctrl";
      rt->publish_prefs(prefs);
    }
    EXPECT_TRUE(th::eventually([&] { return indexed(first) && indexed(second); })) << second;
  }
  EXPECT_EQ(start_count(), 1u);
}

TEST_F(NudgesTest, TheWatcherIsReplacedOnlyWhenTheFoldersChange) {
  EXPECT_EQ(start_count(), 0u);  // no folders, no watcher
  watch_downloads();
  const std::filesystem::path chosen = homes.dir() / "chosen";
  std::filesystem::create_directories(chosen);

  Prefs prefs = load_prefs_or_default(rt->store());
  prefs.dictation_key = "right_alt";
  apply(prefs);
  prefs.folders = {chosen.string(), (homes.dir() / "missing").string()};
  apply(prefs);
  ASSERT_TRUE(th::eventually([&] { return start_count() == 2; }));
  {
    std::lock_guard lock(m);
    ASSERT_EQ(starts[1].size(), 2u);  // the missing folder is left out
    EXPECT_EQ(starts[1][1].path, chosen);
    EXPECT_EQ(starts[1][1].label, "chosen");
  }
  // The chosen folder is deleted: it drops out at the next change of the settings.
  std::filesystem::remove(chosen);
  prefs.dictation_key = "left_alt";
  apply(prefs);
  ASSERT_TRUE(th::eventually([&] { return start_count() == 3; }));
  std::lock_guard lock(m);
  EXPECT_EQ(starts[2].size(), 1u);
}

}  // namespace
}  // namespace vory::core::test
