// The frame sink: segment rows and the uploader's wake-up, 16 kHz chunks for live transcription, and
// the level meter's scale.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "audio/ogg_pages.h"
#include "audio/unlisted_segments.h"
#include "recording/level_meter.h"
#include "recording/recording.h"
#include "store/sessions.h"
#include "vory/base/log.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

TEST(LiveSample, ClampsScalesAndTruncates) {
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {{1.5f, 32767}, {-1.5f, -32767}, {0.99999f, 32766}, {0.0f, 0}, {-0.5f, -16383}, {NAN, 0}};
  for (const auto& c : cases) EXPECT_EQ(live_sample_i16(c.in), c.out) << c.in;
}

class FrameSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = Store::open(dir.path() / "vory.db");
    slot = std::make_shared<SegmentSlot>();
    {
      MutexLock lock(slot->mutex);
      slot->writer = segments_open_encoder(dir.path() / "sessions" / "s1", 0);
    }
    auto [tx, rx] = unbounded_channel<IngestMessage>();
    ingest_rx.emplace(std::move(rx));
    setup.session_id = "s1";
    setup.segment_writer = slot;
    setup.store = store;
    setup.uploader_wake = wake;
    setup.ingest = std::move(tx);
  }
  std::size_t rows() { return store_pending_segments(*store, "s1").size(); }

  testing::TempDir dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<SegmentSlot> slot;
  std::shared_ptr<Notify> wake = std::make_shared<Notify>();
  std::optional<Receiver<IngestMessage>> ingest_rx;
  TimelineFrameSink::Setup setup;
  std::vector<float> quiet = std::vector<float>(kTimelineFrame, 0.0f);
};

TEST_F(FrameSinkTest, ChunksStartAtTheFramePositionAndReachTheLocalSinkBeforeTheCloud) {
  auto [cloud_tx, cloud_rx] = bounded_channel<LiveChunk>(4);
  std::vector<std::uint64_t> local_starts;
  std::vector<std::size_t> cloud_queued_at_local_call;
  setup.cloud[0] = cloud_tx;
  setup.local[0] = [&](std::uint64_t start, std::span<const std::int16_t> samples) {
    local_starts.push_back(start);
    cloud_queued_at_local_call.push_back(cloud_rx.size());
    EXPECT_EQ(samples.size(), kLiveChunkSamples);
    return std::vector<LiveMessage>{FinalLine{"hi", 1, 2, LiveSource::Mic}};
  };
  TimelineFrameSink sink(std::move(setup));
  std::vector<float> tone(kTimelineFrame, 0.5f);
  for (int i = 0; i < 4; ++i) sink(96'000 + i * kTimelineFrame, tone, quiet);
  EXPECT_TRUE(local_starts.empty());
  sink(96'000 + 4 * kTimelineFrame, tone, quiet);  // the fifth frame completes 1600 samples
  ASSERT_EQ(local_starts, std::vector<std::uint64_t>{32'000});
  EXPECT_EQ(cloud_queued_at_local_call, std::vector<std::size_t>{0});
  auto chunk = cloud_rx.try_recv();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->start, 32'000u);
  EXPECT_EQ(chunk->samples.size(), kLiveChunkSamples);
  EXPECT_EQ(chunk->samples[800], 16383);
  // The local result went to ingest with its channel's source.
  auto msg = ingest_rx->try_recv();
  ASSERT_TRUE(msg);
  EXPECT_EQ(std::get<FinalLine>(*msg).text, "hi");
}

TEST_F(FrameSinkTest, FinishingHandsTheLocalSinkTheTailAndThenAnEmptyCall) {
  struct Call {
    std::uint64_t start;
    std::size_t samples;
  };
  std::vector<Call> mic_calls, system_calls;
  setup.local[0] = [&](std::uint64_t start, std::span<const std::int16_t> samples) {
    mic_calls.push_back({start, samples.size()});
    if (!samples.empty()) return std::vector<LiveMessage>{};
    return std::vector<LiveMessage>{FinalLine{"last words", 150, 160, LiveSource::Mic}};
  };
  setup.local[1] = [&](std::uint64_t start, std::span<const std::int16_t> samples) {
    system_calls.push_back({start, samples.size()});
    return std::vector<LiveMessage>{};
  };
  TimelineFrameSink sink(std::move(setup));
  ASSERT_TRUE(sink.has_local());
  // Seven frames: one whole 100 ms chunk (five frames) and 40 ms left over on each channel.
  for (int i = 0; i < 7; ++i) sink(static_cast<std::uint64_t>(i) * kTimelineFrame, quiet, quiet);
  ASSERT_EQ(mic_calls.size(), 1u);
  const std::vector<LiveMessage> last = sink.finish_local();
  ASSERT_EQ(mic_calls.size(), 3u);
  EXPECT_EQ(mic_calls[1].start, kLiveChunkSamples);
  EXPECT_EQ(mic_calls[1].samples, 640u);  // 40 ms at 16 kHz
  EXPECT_EQ(mic_calls[2].start, kLiveChunkSamples + 640);
  EXPECT_EQ(mic_calls[2].samples, 0u);
  ASSERT_EQ(system_calls.size(), 3u);
  EXPECT_EQ(system_calls[2].samples, 0u);
  // What the finish answered is given back, for the stop to hand to ingest.
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(std::get<FinalLine>(last[0]).text, "last words");

  // With nothing left over, the finishing call starts where the last chunk ended.
  mic_calls.clear();
  setup = {};
  setup.local[0] = [&](std::uint64_t start, std::span<const std::int16_t> samples) {
    mic_calls.push_back({start, samples.size()});
    return std::vector<LiveMessage>{};
  };
  TimelineFrameSink whole(std::move(setup));
  for (int i = 0; i < 5; ++i) whole(static_cast<std::uint64_t>(i) * kTimelineFrame, quiet, quiet);
  whole.finish_local();
  ASSERT_EQ(mic_calls.size(), 2u);
  EXPECT_EQ(mic_calls[1].start, kLiveChunkSamples);
  EXPECT_EQ(mic_calls[1].samples, 0u);
}

TEST_F(FrameSinkTest, AFullCloudQueueDropsChunksWithoutWaiting) {
  auto [cloud_tx, cloud_rx] = bounded_channel<LiveChunk>(1);
  setup.cloud[1] = cloud_tx;
  TimelineFrameSink sink(std::move(setup));
  for (int i = 0; i < 15; ++i) sink(i * kTimelineFrame, quiet, quiet);  // three chunks for a queue of one
  EXPECT_EQ(cloud_rx.size(), 1u);
  EXPECT_EQ(cloud_rx.try_recv()->start, 0u);
}

TEST_F(FrameSinkTest, AClosedSegmentIsStoredOnceAndWakesTheUploaderOnce) {
  TimelineFrameSink sink(std::move(setup));
  for (std::uint64_t i = 0; i < kPacketsPerSegment - 1; ++i) sink(i * kTimelineFrame, quiet, quiet);
  EXPECT_EQ(rows(), 0u);
  EXPECT_FALSE(wake->wait_blocking_for(std::chrono::milliseconds(0)));
  sink((kPacketsPerSegment - 1) * kTimelineFrame, quiet, quiet);
  ASSERT_EQ(rows(), 1u);
  EXPECT_EQ(store_pending_segments(*store, "s1")[0].duration_ms, 60'000);
  EXPECT_TRUE(wake->wait_blocking_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(wake->wait_blocking_for(std::chrono::milliseconds(0)));
}

TEST_F(FrameSinkTest, AFailedRowIsTriedTwiceLoggedAndFoundAgainAtTheNextOpening) {
  {
    auto lock = store->lock();
    lock.db().exec(
        "CREATE TRIGGER refuse_segments BEFORE INSERT ON segment BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  }
  SessionRow row;
  row.id = "s1";
  row.title = "t";
  row.status = "recording";
  row.dir = path_to_stored_text(dir.path() / "sessions" / "s1");
  store_put_session(*store, row);

  log::LogCapture capture;
  TimelineFrameSink sink(std::move(setup));
  for (std::uint64_t i = 0; i < kPacketsPerSegment; ++i) sink(i * kTimelineFrame, quiet, quiet);
  EXPECT_EQ(rows(), 0u);
  std::size_t errors = 0;
  for (const auto& r : capture.records()) {
    if (r.level == log::Level::error && r.message.starts_with("segment row: ")) ++errors;
  }
  EXPECT_EQ(errors, 2u);
  EXPECT_TRUE(wake->wait_blocking_for(std::chrono::milliseconds(0)));  // woken all the same

  // A second segment is left open, as a crash would leave it: never registered.
  for (std::uint64_t i = 0; i < 10; ++i) sink((kPacketsPerSegment + i) * kTimelineFrame, quiet, quiet);
  {
    auto lock = store->lock();
    lock.db().exec("DROP TRIGGER refuse_segments");
  }
  register_unlisted_segments(*store);
  const auto pending = store_pending_segments(*store, "s1");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].idx, 0);
  EXPECT_EQ(pending[0].start_ms, 0);
  EXPECT_EQ(pending[0].duration_ms, 60'000);
  EXPECT_EQ(pending[0].bytes, static_cast<std::int64_t>(std::filesystem::file_size(pending[0].path)));
}

// The real files on a disk that is full while `full` is set.
class FullDisk final : public SegmentFiles {
 public:
  std::atomic<bool> full{false};
  void create_folder(const std::filesystem::path& f) override { segment_files_os().create_folder(f); }
  std::unique_ptr<Output> create(const std::filesystem::path& f) override {
    return std::make_unique<Out>(this, segment_files_os().create(f));
  }
  void sync_folder(const std::filesystem::path& f) override { segment_files_os().sync_folder(f); }
  std::vector<std::uint8_t> read_all(const std::filesystem::path& f) override { return segment_files_os().read_all(f); }

 private:
  class Out final : public Output {
   public:
    Out(FullDisk* d, std::unique_ptr<Output> inner) : d_(d), inner_(std::move(inner)) {}
    void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
      if (d_->full) throw SegmentFileError("write: No space left on device", ENOSPC);
      inner_->write_at(offset, bytes);
    }
    void sync() override { inner_->sync(); }
    void close() override { inner_->close(); }

   private:
    FullDisk* d_;
    std::unique_ptr<Output> inner_;
  };
};

TEST_F(FrameSinkTest, AFullDiskIsToldOnceAndClearedOnceWritesGoThrough) {
  FullDisk disk;
  {
    MutexLock lock(slot->mutex);
    slot->writer = segments_open_encoder(dir.path() / "sessions" / "s1", 0, disk);
  }
  std::vector<std::optional<std::string>> told;
  setup.on_write_problem = [&](std::optional<std::string> sentence) { told.push_back(std::move(sentence)); };
  log::LogCapture capture;
  TimelineFrameSink sink(std::move(setup));
  std::uint64_t frame = 0;
  auto run = [&](std::uint64_t frames) {
    for (std::uint64_t i = 0; i < frames; ++i, ++frame) sink(frame * kTimelineFrame, quiet, quiet);
  };
  run(100);
  disk.full = true;
  run(3000);  // a minute of a full disk, over a segment's end
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], std::string(kDiskFullNotSaving));
  EXPECT_EQ(rows(), 0u);
  disk.full = false;
  run(100);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], std::nullopt);
  ASSERT_EQ(rows(), 1u);
  EXPECT_EQ(store_pending_segments(*store, "s1")[0].duration_ms, 60'000);
  std::size_t errors = 0;
  for (const auto& r : capture.records()) errors += r.level == log::Level::error;
  EXPECT_EQ(errors, 1u) << "one line when the writes start failing, not one a frame";
}

TEST_F(FrameSinkTest, ACrashKeepsTheOpenSegmentUpToItsLastWholePage) {
  SessionRow row;
  row.id = "s1";
  row.title = "t";
  row.status = "recording";
  row.dir = path_to_stored_text(dir.path() / "sessions" / "s1");
  store_put_session(*store, row);
  TimelineFrameSink sink(std::move(setup));
  // A whole segment, then 3.5 s of the next one when the program dies: its writer never closes it.
  for (std::uint64_t i = 0; i < kPacketsPerSegment + 175; ++i) sink(i * kTimelineFrame, quiet, quiet);
  const std::filesystem::path open_file = dir.path() / "sessions" / "s1" / "seg-00001.opus";
  {
    // The page being written when the process died, torn half way.
    std::ofstream torn(open_file, std::ios::binary | std::ios::app);
    torn << "OggS" << std::string(20, '\x01');
  }
  ASSERT_EQ(rows(), 1u);
  register_unlisted_segments(*store);
  const auto pending = store_pending_segments(*store, "s1");
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[1].idx, 1);
  EXPECT_EQ(pending[1].start_ms, 60'000);
  EXPECT_EQ(pending[1].duration_ms, 3'000) << "the last whole page ends 3 s in";
  EXPECT_EQ(pending[1].bytes, static_cast<std::int64_t>(std::filesystem::file_size(open_file)));
  std::ifstream in(open_file, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const OggSummary summary = ogg_summarise(bytes);
  EXPECT_TRUE(summary.complete);
  EXPECT_EQ(summary.last_granule, 150u * 960 + summary.pre_skip);
  EXPECT_FALSE(std::filesystem::exists(open_file.string() + ".mend"));
}

TEST(LevelMeter, ScaleAndFall) {
  EXPECT_FLOAT_EQ(level_scale(1.0f), 1.0f);
  EXPECT_NEAR(level_scale(std::pow(10.0f, -55.0f / 20.0f)), 0.0f, 1e-6);
  EXPECT_NEAR(level_scale(0.01f), 15.0f / 45.0f, 1e-6);
  EXPECT_EQ(level_scale(0.0f), 0.0f);
  EXPECT_EQ(level_scale(NAN), 0.0f);
  float v = level_next(0.0f, 1.0f);
  EXPECT_EQ(v, 1.0f);
  std::vector<float> fall;
  for (int i = 0; i < 10; ++i) fall.push_back(v = level_next(v, 0.0f));
  EXPECT_NEAR(fall[0], 0.89f, 1e-6);
  EXPECT_NEAR(fall[1], 0.78f, 1e-6);
  EXPECT_NEAR(fall[2], 0.67f, 1e-6);
  EXPECT_EQ(fall[9], 0.0f);                 // never below 0
  EXPECT_EQ(level_next(0.2f, 1.0f), 1.0f);  // a louder input rises at once
}

}  // namespace
}  // namespace vory::core
