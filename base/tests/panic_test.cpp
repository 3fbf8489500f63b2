#include "vory/base/panic.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "vory/base/log.h"
#include "vory/base/thread.h"

namespace vory {
namespace {

namespace fs = std::filesystem;

class PanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death-test child is a new process running this SetUp again: it finds the folder through the
    // environment it inherits.
    const std::string var =
        std::string("VORY_PANIC_TEST_DIR_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (const char* inherited = std::getenv(var.c_str())) {
      dir_ = inherited;
      return;
    }
    dir_ = fs::temp_directory_path() / ("vory-panic-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    setenv(var.c_str(), dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs in the death-test child.
  void start_logging() {
    log::init(log::LogSettings{dir_, "vory", false});
    install_panic_hook();
  }
  std::string log_text() const {
    std::ifstream in(dir_ / "vory.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST(PanicText, LineAndDescription) {
  EXPECT_EQ(panic_line("vory-stt-engine", "boom"), "panic on thread vory-stt-engine: boom");
  const auto where = std::source_location::current();
  EXPECT_EQ(panic_description("bad state", where), std::string("panicked at ") + where.file_name() + ":" +
                                                       std::to_string(where.line()) + ":" +
                                                       std::to_string(where.column()) + ":\nbad state");
  EXPECT_EQ(panic_description("", where).find(":\n"), std::string::npos);
}

TEST_F(PanicTest, UncaughtExceptionOnANamedThreadIsLoggedThenReported) {
  EXPECT_DEATH(
      {
        start_logging();
        auto t = spawn_named("vory-backfill-worker", [] { throw std::runtime_error("disk on fire"); });
        t.join();
      },
      "terminate called after throwing an instance of 'std::runtime_error'");
  EXPECT_NE(log_text().find("[vory_desktop_lib][ERROR] panic on thread vory-backfill-worker: "
                            "uncaught exception: disk on fire\n"),
            std::string::npos)
      << log_text();
}

TEST_F(PanicTest, FatalSignalOnTheMainThreadIsLoggedOnce) {
  // The exit status is left to whatever handled the signal before (a sanitizer may report it itself).
  EXPECT_EXIT(
      {
        start_logging();
        raise(SIGSEGV);
      },
      [](int) { return true; }, "");
  const std::string text = log_text();
  EXPECT_NE(text.find("[vory_desktop_lib][ERROR] panic on thread main: fatal signal SIGSEGV"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("panic on thread", text.find("panic on thread") + 1), std::string::npos);
}

TEST_F(PanicTest, AbortAfterTerminateLogsOneLine) {
  EXPECT_DEATH(
      {
        start_logging();
        std::terminate();
      },
      "");
  const std::string text = log_text();
  EXPECT_NE(text.find("panic on thread main: terminate called without an active exception"), std::string::npos) << text;
  EXPECT_EQ(text.find("SIGABRT"), std::string::npos) << text;
}

TEST_F(PanicTest, PanicExitsWith101) {
  EXPECT_EXIT(
      {
        start_logging();
        panic("error while building Vory: no store");
      },
      ::testing::ExitedWithCode(101), "thread 'main' panicked at .*:\nerror while building Vory: no store");
  EXPECT_NE(log_text().find("[vory_desktop_lib][ERROR] panic on thread main: panicked at "), std::string::npos);
}

TEST_F(PanicTest, WithoutALoggerOnlyTheReportRemains) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        panic("early");
      },
      ::testing::ExitedWithCode(101), "panicked at .*early");
  EXPECT_FALSE(fs::exists(dir_ / "vory.log"));
}

}  // namespace
}  // namespace vory
