#include "audio/segments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

#include "audio/fixture.h"
#include "ogg_reader.h"

// Counts allocations while a test asks for it, to show that steady frames allocate nothing.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace
// The replacement pair below is malloc/free on purpose; GCC cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vory::core {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::read_ogg;

constexpr double kPi = 3.14159265358979323846;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vory-seg-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Two distinct test signals: 440 Hz on the microphone, 1,500 Hz on the system channel.
struct Tones {
  std::vector<float> mic = std::vector<float>(kFrameSamples);
  std::vector<float> sys = std::vector<float>(kFrameSamples);
  uint64_t at = 0;
  void next() {
    for (size_t i = 0; i < kFrameSamples; ++i) {
      const double t = static_cast<double>(at + i) / 48000.0;
      mic[i] = static_cast<float>(0.4 * std::sin(2 * kPi * 440 * t));
      sys[i] = static_cast<float>(0.4 * std::sin(2 * kPi * 1500 * t));
    }
    at += kFrameSamples;
  }
};

std::vector<SegmentInfo> write_frames(SegmentWriter& w, uint64_t frames, Tones& tones) {
  std::vector<SegmentInfo> out;
  for (uint64_t i = 0; i < frames; ++i) {
    tones.next();
    for (SegmentInfo& info : segments_write_frame(w, tones.at - kFrameSamples, tones.mic, tones.sys))
      out.push_back(std::move(info));
  }
  return out;
}

// Energy of one frequency in one channel of interleaved stereo (Goertzel).
double tone_power(const std::vector<float>& pcm, int channel, double freq) {
  const double k = 2 * std::cos(2 * kPi * freq / 48000.0);
  double s1 = 0, s2 = 0;
  for (size_t i = static_cast<size_t>(channel); i < pcm.size(); i += 2) {
    const double s = pcm[i] + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

void expect_layout(const test::OggFile& f, uint32_t idx, uint16_t pre_skip, uint64_t audio_packets) {
  ASSERT_TRUE(f.crc_ok);
  ASSERT_TRUE(f.ended);
  ASSERT_GE(f.pages.size(), 3u);
  EXPECT_EQ(f.pages[0].flags, 0x02);
  EXPECT_EQ(f.pages[0].granule, 0);
  EXPECT_EQ(f.pages[0].packets_ending, 1);
  EXPECT_EQ(f.pages[1].flags, 0x00);
  EXPECT_EQ(f.pages[1].granule, 0);
  EXPECT_EQ(f.pages[1].packets_ending, 1);
  for (size_t i = 0; i < f.pages.size(); ++i) {
    EXPECT_EQ(f.pages[i].serial, idx ^ 0x564F0000u);
    EXPECT_EQ(f.pages[i].sequence, i);
  }
  uint64_t packets = 0;
  for (size_t i = 2; i < f.pages.size(); ++i) {
    packets += static_cast<uint64_t>(f.pages[i].packets_ending);
    EXPECT_EQ(f.pages[i].granule, static_cast<int64_t>(packets * 960 + pre_skip)) << "page " << i;
    const bool last = i + 1 == f.pages.size();
    EXPECT_EQ(f.pages[i].flags & 0x04, last ? 0x04 : 0x00);
    if (!last) {
      EXPECT_EQ(f.pages[i].packets_ending, 50) << "page " << i;
    }
  }
  EXPECT_EQ(packets, audio_packets);
  EXPECT_EQ(f.packets[0], segments_opus_head(pre_skip));
  EXPECT_EQ(f.packets[1], segments_opus_tags());
}

TEST(SegmentHeaders, HeadAndTagsAreByteExact) {
  const std::vector<uint8_t> head = {'O',  'p',  'u',  's',  'H',  'e',  'a', 'd', 1, 2,
                                     0x38, 0x01, 0x80, 0xBB, 0x00, 0x00, 0,   0,   0};
  EXPECT_EQ(segments_opus_head(312), head);
  const auto tags = segments_opus_tags();
  ASSERT_EQ(tags.size(), 57u);
  const std::string text(tags.begin(), tags.end());
  EXPECT_EQ(text.substr(0, 8), "OpusTags");
  EXPECT_EQ(tags[8], 9);
  EXPECT_EQ(text.substr(12, 9), "vory-core");
  EXPECT_EQ(tags[21], 1);
  EXPECT_EQ(tags[25], 28);
  EXPECT_EQ(text.substr(29), "VORY_CHANNELS=L:mic,R:system");
}

TEST(SegmentNames, FiveDigitsAtLeast) {
  EXPECT_EQ(segment_file_name(7), "seg-00007.opus");
  EXPECT_EQ(segment_file_name(123456), "seg-123456.opus");
  const uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(hex_encode_lower(bytes), "000fa5ff");
}

TEST(SegmentWriter, OpeningWritesOnlyTheFolder) {
  TempDir tmp;
  auto w = segments_open_encoder(tmp.path() / "sessions" / "s1", 0);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "sessions" / "s1"));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "sessions" / "s1"));
  EXPECT_EQ(w->pre_skip, 312);
  EXPECT_TRUE(segments_finish(*w).empty());
  EXPECT_TRUE(fs::is_empty(tmp.path() / "sessions" / "s1"));
}

TEST(SegmentWriter, FullSegmentThenNextIndex) {
  TempDir tmp;
  auto w = segments_open_encoder(tmp.path(), 0);
  Tones tones;
  const auto infos = write_frames(*w, 3000, tones);
  ASSERT_EQ(infos.size(), 1u);
  const SegmentInfo& s = infos[0];
  EXPECT_EQ(s.idx, 0u);
  EXPECT_EQ(s.path, tmp.path() / "seg-00000.opus");
  EXPECT_EQ(s.duration_ms, 60000u);
  EXPECT_EQ(s.start_ms, 0);
  const auto bytes = read_file(s.path);
  EXPECT_EQ(s.bytes, bytes.size());
  EXPECT_EQ(s.sha256, test::sha256_file_hex(s.path));
  const auto file = read_ogg(bytes);
  expect_layout(file, 0, w->pre_skip, 3000);
  EXPECT_EQ(file.pages.back().granule, 2880000 + w->pre_skip);
  EXPECT_EQ(file.pages.size(), 2u + 60u);

  // The 3,001st frame opens index 1.
  write_frames(*w, 1, tones);
  ASSERT_TRUE(w->open.has_value());
  EXPECT_EQ(w->idx, 1u);
  EXPECT_EQ(w->start_sample, 3000u * 960u);
}

TEST(SegmentWriter, EarlyFinishAddsOneSilentEndPacket) {
  TempDir tmp;
  auto w = segments_open_encoder(tmp.path(), 7);
  Tones tones;
  EXPECT_TRUE(write_frames(*w, 10, tones).empty());
  const auto finished = segments_finish(*w);
  ASSERT_EQ(finished.size(), 1u);
  const SegmentInfo* info = &finished[0];
  EXPECT_EQ(info->idx, 7u);
  EXPECT_EQ(info->path.filename(), "seg-00007.opus");
  EXPECT_EQ(info->duration_ms, 200u);
  const auto file = read_ogg(read_file(info->path));
  ASSERT_EQ(file.pages.size(), 3u);
  EXPECT_EQ(file.pages[2].flags, 0x04);
  EXPECT_EQ(file.pages[2].packets_ending, 11);
  EXPECT_EQ(file.pages[2].granule, 11 * 960 + w->pre_skip);
  EXPECT_EQ(file.pages[0].serial, 0x564F0007u);
  EXPECT_FALSE(w->open.has_value());
  EXPECT_TRUE(segments_finish(*w).empty());
}

TEST(SegmentWriter, StartTimeAddsOffsetAndTruncates) {
  struct Case {
    const char* name;
    uint64_t start_sample;
    int64_t offset_ms;
    int64_t start_ms;
  };
  const Case cases[] = {
      {"offset", 96000, 5000, 7000},
      {"truncated", 47999, 5000, 5999},
      {"zero", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto w = segments_open_encoder(tmp.path(), 0);
    w->offset_ms = c.offset_ms;
    Tones tones;
    tones.next();
    ASSERT_TRUE(segments_write_frame(*w, c.start_sample, tones.mic, tones.sys).empty());
    const auto info = segments_finish(*w);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].start_ms, c.start_ms);
  }
}

TEST(SegmentWriter, ReleasingAnOpenSegmentLeavesAFileWithoutEnd) {
  TempDir tmp;
  {
    auto w = segments_open_encoder(tmp.path(), 0);
    Tones tones;
    write_frames(*w, 120, tones);
  }
  const auto file = read_ogg(read_file(tmp.path() / "seg-00000.opus"));
  EXPECT_FALSE(file.ended);
  EXPECT_GE(file.pages.size(), 2u);
}

TEST(SegmentWriter, EveryFinishedPageReachesTheFileAtOnce) {
  TempDir tmp;
  auto w = segments_open_encoder(tmp.path(), 0);
  Tones tones;
  write_frames(*w, 75, tones);
  // What a crash would find now: the headers and the first second of audio, not a byte of the page
  // still being built.
  const auto file = read_ogg(read_file(tmp.path() / "seg-00000.opus"));
  EXPECT_TRUE(file.crc_ok);
  ASSERT_EQ(file.pages.size(), 3u);
  EXPECT_EQ(file.pages[2].granule, 50 * 960 + w->pre_skip);
}

// Wraps the real files and fails the n-th operation (counting creates, writes, syncs and reads).
class FailingFiles final : public SegmentFiles {
 public:
  explicit FailingFiles(long fail_at) : fail_at_(fail_at) {}
  long calls() const { return calls_; }
  bool failed() const { return failed_; }
  const std::string& failed_step() const { return failed_step_; }

  void create_folder(const fs::path& folder) override { segment_files_os().create_folder(folder); }
  std::unique_ptr<Output> create(const fs::path& file) override {
    step("create");
    return std::make_unique<FailingOutput>(this, segment_files_os().create(file));
  }
  void sync_folder(const fs::path& folder) override {
    step("sync folder");
    segment_files_os().sync_folder(folder);
  }
  std::vector<uint8_t> read_all(const fs::path& file) override {
    step("read");
    return segment_files_os().read_all(file);
  }

 private:
  class FailingOutput final : public Output {
   public:
    FailingOutput(FailingFiles* f, std::unique_ptr<Output> inner) : f_(f), inner_(std::move(inner)) {}
    void write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
      // A failing write may still put part of its bytes on disk, as a full disk does.
      if (f_->next("write")) {
        inner_->write_at(offset, bytes.first(bytes.size() / 2));
        throw vory::Error("write: injected failure");
      }
      inner_->write_at(offset, bytes);
    }
    void sync() override {
      f_->step("sync");
      inner_->sync();
    }
    void close() override { inner_->close(); }

   private:
    FailingFiles* f_;
    std::unique_ptr<Output> inner_;
  };

  bool next(const char* what) {
    ++calls_;
    if (calls_ == fail_at_) {
      failed_ = true;
      failed_step_ = what;
    }
    return calls_ == fail_at_;
  }
  void step(const char* what) {
    if (next(what)) throw vory::Error(fmt::format("{}: injected failure", what));
  }

  long fail_at_;
  long calls_ = 0;
  bool failed_ = false;
  std::string failed_step_;
};

size_t segment_files_in(const fs::path& folder) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".opus";
  return n;
}

void expect_sound_segment(const SegmentInfo& s) {
  SCOPED_TRACE(s.path.string());
  const auto bytes = read_file(s.path);
  EXPECT_EQ(bytes.size(), s.bytes);
  EXPECT_EQ(test::sha256_file_hex(s.path), s.sha256);
  const auto f = read_ogg(bytes);
  EXPECT_TRUE(f.crc_ok);
  EXPECT_TRUE(f.ended);
  EXPECT_EQ(f.packets.size(), 2 + s.duration_ms / 20 + (s.duration_ms == 60000 ? 0 : 1));
}

uint64_t total_ms(const std::vector<SegmentInfo>& infos) {
  uint64_t ms = 0;
  for (const SegmentInfo& s : infos) ms += s.duration_ms;
  return ms;
}

TEST(SegmentWriter, AFailedCallIsRetriedAndLosesNoAudio) {
  // One full segment and a short one closed early: count the file operations of a clean run first.
  constexpr uint64_t kFrames = 3000 + 120;
  long total = 0;
  {
    TempDir tmp;
    FailingFiles files(0);
    auto w = segments_open_encoder(tmp.path(), 0, files);
    Tones tones;
    write_frames(*w, kFrames, tones);
    ASSERT_EQ(segments_finish(*w).size(), 1u);
    total = files.calls();
  }
  ASSERT_GT(total, 10);
  for (long n = 1; n <= total; ++n) {
    TempDir tmp;
    FailingFiles files(n);
    auto w = segments_open_encoder(tmp.path(), 0, files);
    Tones tones;
    std::vector<SegmentInfo> infos;
    bool reported = false;
    for (uint64_t i = 0; i < kFrames; ++i) {
      tones.next();
      for (SegmentInfo& info : segments_write_frame(*w, tones.at - kFrameSamples, tones.mic, tones.sys))
        infos.push_back(std::move(info));
      if (w->write_error) {
        EXPECT_THAT(*w->write_error, testing::HasSubstr("injected failure"));
        reported = true;
      }
    }
    const bool failed_while_recording = files.failed();
    for (SegmentInfo& info : segments_finish(*w)) infos.push_back(std::move(info));
    SCOPED_TRACE(fmt::format("failing call {} ({})", n, files.failed_step()));
    ASSERT_TRUE(files.failed());
    // A failure in the stop's own writes is tried again there at once.
    EXPECT_EQ(reported, failed_while_recording);
    EXPECT_FALSE(w->write_error) << "the writer recovers once the files take writes again";
    for (const SegmentInfo& s : infos) expect_sound_segment(s);
    // Held audio is written once the retry succeeds; only a file that could not be created costs the
    // frames of the second until its retry.
    const uint64_t lost = files.failed_step() == "create" ? 1000 : 0;
    EXPECT_EQ(total_ms(infos), kFrames * 20 - lost);
    EXPECT_EQ(segment_files_in(tmp.path()), infos.size()) << "no file is left beside the segments";
    for (size_t i = 1; i < infos.size(); ++i) EXPECT_GT(infos[i].idx, infos[i - 1].idx);
  }
}

// The real files, with a disk that is full while `full` is set: a write puts a third of its bytes in place
// and fails with ENOSPC.
class FullDisk final : public SegmentFiles {
 public:
  bool full = false;
  long writes = 0;

  void create_folder(const fs::path& folder) override { segment_files_os().create_folder(folder); }
  std::unique_ptr<Output> create(const fs::path& file) override {
    return std::make_unique<Out>(this, segment_files_os().create(file));
  }
  void sync_folder(const fs::path& folder) override { segment_files_os().sync_folder(folder); }
  std::vector<uint8_t> read_all(const fs::path& file) override { return segment_files_os().read_all(file); }

 private:
  class Out final : public Output {
   public:
    Out(FullDisk* d, std::unique_ptr<Output> inner) : d_(d), inner_(std::move(inner)) {}
    void write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
      ++d_->writes;
      if (d_->full) {
        inner_->write_at(offset, bytes.first(bytes.size() / 3));
        throw SegmentFileError("write: No space left on device", ENOSPC);
      }
      inner_->write_at(offset, bytes);
    }
    void sync() override { inner_->sync(); }
    void close() override { inner_->close(); }

   private:
    FullDisk* d_;
    std::unique_ptr<Output> inner_;
  };
};

TEST(SegmentWriter, AFullDiskHoldsTheAudioRetriesOnceASecondAndWritesItAllOnceSpaceIsBack) {
  TempDir tmp;
  FullDisk disk;
  auto w = segments_open_encoder(tmp.path(), 0, disk);
  Tones tones;
  std::vector<SegmentInfo> infos = write_frames(*w, 100, tones);
  disk.full = true;
  const long writes_before = disk.writes;
  // 70 s of a full disk: the first segment completes in memory and the second begins.
  for (int i = 0; i < 3500; ++i) {
    for (SegmentInfo& s : write_frames(*w, 1, tones)) infos.push_back(std::move(s));
    // Noticed with the first page that cannot be written, within a second.
    if (i >= 50) ASSERT_TRUE(w->write_error) << i;
  }
  EXPECT_EQ(w->write_errno, ENOSPC);
  EXPECT_TRUE(infos.empty());
  EXPECT_LE(disk.writes - writes_before, 72) << "about one try a second, not one a frame";
  EXPECT_LE(segment_files_in(tmp.path()), 2u) << "no empty files pile up";
  EXPECT_GT(segments_held_bytes(*w), 0u);
  EXPECT_EQ(w->dropped_frames, 0u);

  disk.full = false;
  for (SegmentInfo& s : write_frames(*w, 100, tones)) infos.push_back(std::move(s));
  EXPECT_FALSE(w->write_error);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].duration_ms, 60000u);
  for (SegmentInfo& s : segments_finish(*w)) infos.push_back(std::move(s));
  ASSERT_EQ(infos.size(), 2u);
  for (const SegmentInfo& s : infos) expect_sound_segment(s);
  EXPECT_EQ(total_ms(infos), 3700u * 20);
  EXPECT_EQ(infos[1].start_ms, 60000);
}

TEST(SegmentWriter, HeldAudioIsBoundedAndAStopWhileFullSaysSo) {
  TempDir tmp;
  FullDisk disk;
  auto w = segments_open_encoder(tmp.path(), 0, disk);
  Tones tones;
  disk.full = true;
  size_t most = 0;
  for (int i = 0; i < 50 * 600; ++i) {  // ten minutes
    write_frames(*w, 1, tones);
    most = std::max(most, segments_held_bytes(*w));
  }
  EXPECT_LE(most, kMaxHeldBytes + 64 * 1024);
  EXPECT_GT(w->dropped_frames, 0u);
  EXPECT_TRUE(segments_finish(*w).empty());
  ASSERT_TRUE(w->write_error);
  EXPECT_EQ(w->write_errno, ENOSPC);
}

TEST(SegmentWriter, CreationFailureUsesUpTheIndexAndRetriesOncePerSecond) {
  TempDir tmp;
  auto w = segments_open_encoder(tmp.path(), 4);
  // Occupy the name with a folder so that creating the file fails.
  fs::create_directory(tmp.path() / "seg-00004.opus");
  Tones tones;
  int reported = 0;
  for (uint64_t i = 0; i < 100; ++i) {  // two seconds of frames
    tones.next();
    EXPECT_TRUE(segments_write_frame(*w, tones.at - kFrameSamples, tones.mic, tones.sys).empty());
    if (w->write_error) {
      EXPECT_THAT(*w->write_error, testing::HasSubstr("seg-00004.opus"));
      ++reported;
    }
  }
  EXPECT_GT(reported, 0);
  EXPECT_FALSE(w->write_error) << "the next index could be created";
  ASSERT_TRUE(w->open.has_value());
  EXPECT_EQ(w->idx, 5u);
  // The retry came one second of timeline after the failure; the frames between were dropped.
  EXPECT_EQ(w->start_sample, 48000u);
  EXPECT_EQ(w->packets, 50u);
}

TEST(SegmentWriter, SteadyFramesAllocateNothing) {
  TempDir tmp;
  auto w = segments_open_encoder(tmp.path(), 0);
  Tones tones;
  write_frames(*w, 200, tones);  // buffers have grown
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 2000; ++i) {
    tones.next();
    (void)segments_write_frame(*w, tones.at - kFrameSamples, tones.mic, tones.sys);
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
}

// 125 s of a stereo fixture WAV: three segments that outside tools accept, with the channels in place.
TEST(SegmentWriter, FixtureRecordingPassesOutsideChecks) {
  TempDir tmp;
  const fs::path wav = tmp.path() / "fixture.wav";
  const std::string make =
      fmt::format("sox -n -r 48000 -b 16 -c 2 '{}' synth 125 sine 440 sine 1500 remix 1 2 2>&1", wav.string());
  int status = 0;
  test::run(make, &status);
  if (status != 0) GTEST_SKIP() << "sox could not make the fixture";
  const LoadedChannel mic = fixture_load_wav(wav, true, 0);
  const LoadedChannel sys = fixture_load_wav(wav, true, 1);
  ASSERT_EQ(mic.samples.size(), 125u * 48000u);

  const fs::path folder = tmp.path() / "session";
  auto w = segments_open_encoder(folder, 0);
  std::vector<SegmentInfo> infos;
  for (size_t at = 0; at + kFrameSamples <= mic.samples.size(); at += kFrameSamples) {
    const std::span<const float> m(mic.samples.data() + at, kFrameSamples);
    const std::span<const float> s(sys.samples.data() + at, kFrameSamples);
    for (SegmentInfo& info : segments_write_frame(*w, at, m, s)) infos.push_back(std::move(info));
  }
  for (SegmentInfo& info : segments_finish(*w)) infos.push_back(std::move(info));
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[2].duration_ms, 5000u);
  EXPECT_EQ(infos[1].start_ms, 60000);
  EXPECT_EQ(infos[2].start_ms, 120000);

  for (const SegmentInfo& s : infos) {
    SCOPED_TRACE(s.path.string());
    EXPECT_EQ(s.path.filename(), segment_file_name(s.idx));
    const std::string quoted = "'" + s.path.string() + "'";
    // sha256sum agrees with the writer.
    const std::string sum = test::run("sha256sum " + quoted);
    EXPECT_EQ(sum.substr(0, 64), s.sha256);
    // opusinfo accepts the stream and shows our header and tags.
    const std::string info = test::run("opusinfo " + quoted + " 2>&1", &status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_THAT(info, testing::HasSubstr("Encoded with vory-core"));
    EXPECT_THAT(info, testing::HasSubstr("VORY_CHANNELS=L:mic,R:system"));
    EXPECT_THAT(info, testing::HasSubstr("Channels: 2"));
    EXPECT_THAT(info, testing::Not(testing::HasSubstr("WARNING")));
    // ffprobe sees stereo Opus at 48 kHz.
    const std::string probe = test::run(
        "ffprobe -v error -show_entries stream=codec_name,channels,sample_rate -of default=nw=1 " + quoted + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << probe;
    EXPECT_THAT(probe, testing::HasSubstr("codec_name=opus"));
    EXPECT_THAT(probe, testing::HasSubstr("channels=2"));
    EXPECT_THAT(probe, testing::HasSubstr("sample_rate=48000"));

    // Left holds the microphone tone, right the system tone.
    const auto pcm = test::decode_opus(read_ogg(test::read_file(s.path)));
    ASSERT_GT(pcm.size(), 48000u);
    EXPECT_GT(tone_power(pcm, 0, 440), 100 * tone_power(pcm, 0, 1500));
    EXPECT_GT(tone_power(pcm, 1, 1500), 100 * tone_power(pcm, 1, 440));
  }
}

}  // namespace
}  // namespace vory::core
