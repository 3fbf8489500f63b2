#include "vory/platform/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "vory/testing/eventually.h"

namespace vory::platform {
namespace {

using namespace std::chrono_literals;

// Whether `pid` is still this process's to collect (running or a zombie), without collecting it.
bool still_ours(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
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
