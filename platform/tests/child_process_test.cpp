#include "vory/platform/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "vory/testing/eventually.h"

namespace vory::platform {
namespace {

using namespace std::chrono_literals;

// Whether `pid` is still this process's to collect (running or a zombie), without collecting it.
bool still_ours(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Whether a process with this id runs (a zombie counts as gone).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Everything the pipe gives until the reader reports its end.
std::string read_all(PipeReader& r) {
  std::string out;
  char buf[256];
  for (long n; (n = r.read_some(buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(ChildProcess, KillEndsWhatTheChildStartedAndACancelEndsAReaderWhoseWriterNeverCloses) {
  ChildReaper reaper;
  // One helper in the child's group, one that leaves it; both keep the output pipe open.
  // The one outside names itself once it has left.
  ChildProcess child = ChildProcess::spawn(
      "/bin/sh", {"-c", "sleep 1000 & echo \"g $!\"; setsid sh -c 'echo \"s $$\"; exec sleep 1000' & read line"},
      reaper);
  auto cancel = std::make_shared<ReadCancel>();
  PipeReader out(std::move(child.stdout_fd()), cancel);
  std::string text;
  char buf[256];
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    const long n = out.read_some(buf, sizeof buf);
    ASSERT_GT(n, 0);
    text.append(buf, static_cast<std::size_t>(n));
  }
  const auto pid_of = [&](char tag) {
    const std::size_t at = text.find(std::string(1, tag) + " ");
    return static_cast<pid_t>(std::stol(text.substr(at + 2)));
  };
  const pid_t in_group = pid_of('g');
  const pid_t outside = pid_of('s');
  child.kill();
  EXPECT_EQ(child.wait(), -SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return !alive(in_group); }));
  ASSERT_TRUE(alive(outside));
  // The helper outside still holds the pipe: without the cancel this read would wait for it.
  cancel->cancel();
  EXPECT_EQ(read_all(out), "");
  ::kill(outside, SIGKILL);
}

TEST(ChildProcess, ACancelledReaderStillTakesWhatThePipeHeld) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd write_end(fds[1]);
  auto cancel = std::make_shared<ReadCancel>();
  PipeReader r(Fd(fds[0]), cancel);
  ASSERT_TRUE(write_end.write_all("kept\n"));
  cancel->cancel();
  EXPECT_EQ(read_all(r), "kept\n");
  ASSERT_TRUE(write_end.write_all("late\n"));  // after the end was reported
  EXPECT_EQ(read_all(r), "");
}

TEST(ChildProcess, AChildEndsWithTheThreadThatStartedIt) {
  ChildReaper reaper;
  pid_t pid = -1;
  std::thread([&] {
    ChildProcess child = ChildProcess::spawn("/bin/sh", {"-c", "exec sleep 1000"}, reaper);
    pid = child.pid();
    child.release();
  }).join();
  EXPECT_TRUE(testing::eventually([&] { return !alive(pid); }));
}

TEST(ChildProcess, AProgramThatCannotRunIsAnError) {
  ChildReaper reaper;
  EXPECT_THROW(ChildProcess::spawn("/nonexistent/program", {}, reaper), std::system_error);
}

TEST(ChildReaper, AProcessLetGoWhileItRunsIsCollectedOnceItEnds) {
  ManualClock clock;
  ChildReaper reaper(clock);
  // Ends when its input closes, which the release does.
  ChildProcess child = ChildProcess::spawn("/bin/sh", {"-c", "read line; exit 3"}, reaper);
  const pid_t pid = child.pid();
  ASSERT_FALSE(child.try_wait().has_value());
  child.release();
  EXPECT_TRUE(testing::eventually(
      clock, kReapPoll, [&] { return !still_ours(pid); }, 1h));
}

TEST(ChildReaper, ItsEndStopsLookingAndLeavesARunningProcessAlone) {
  ManualClock clock;
  pid_t pid = -1;
  {
    ChildReaper reaper(clock);
    ChildProcess child = ChildProcess::spawn("/bin/sh", {"-c", "exec sleep 1000"}, reaper);
    pid = child.pid();
    child.release();
    ASSERT_TRUE(clock.wait_for_sleepers(1));  // its thread looked once and now waits
    // The end returns without the clock moving: the wait ends with the stop.
  }
  ASSERT_TRUE(still_ours(pid));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
}  // namespace vory::platform
