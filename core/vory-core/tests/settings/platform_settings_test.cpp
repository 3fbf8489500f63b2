// The Linux side of the registry, consent and opener layers this library reads through.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "vory/platform/consent.h"
#include "vory/platform/opener.h"
#include "vory/platform/registry.h"
#include "vory/testing/temp_dir.h"

namespace vory::platform {
namespace {

TEST(LinuxSettings, NoRegistryNoConsentRecordAndAFixedPolicyFile) {
  auto registry = make_registry();
  EXPECT_EQ(registry->read_values(RegistryHive::local_machine, "SOFTWARE\\Policies\\Vory"), std::nullopt);
  EXPECT_TRUE(make_consent()->microphone_consent().empty());
  vory::testing::ScopedEnv env;
  env.set("ProgramData", "/tmp/elsewhere").set("XDG_CONFIG_HOME", "/tmp/elsewhere");
  EXPECT_EQ(managed_policy_file(), std::filesystem::path("/etc/vory/policy.json"));
}

class XdgOpenTest : public ::testing::Test {
 protected:
  vory::testing::TempDir dir;
  vory::testing::ScopedEnv env;
  std::filesystem::path args_file = dir / "args";

  // An xdg-open stand-in that writes each argument on its own line and exits with `status`.
  void install_xdg_open(int status) {
    const auto bin = dir.make_dir("bin");
    const auto script = bin / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << args_file.string()
                          << "'\nexit " << status << "\n";
    chmod(script.c_str(), 0755);
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
  }
  std::string args() {
    std::ifstream in(args_file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(XdgOpenTest, TheAddressIsOneArgumentAndNeverReachesAShell) {
  install_xdg_open(0);
  const std::string address = "https://example.com/a b?x=$(touch " + (dir / "pwned").string() + ")&y=`id`;'q'";
  make_opener()->open(address);
  EXPECT_EQ(args(), address + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST_F(XdgOpenTest, AFailingHandlerIsReportedWithItsStatus) {
  install_xdg_open(3);
  try {
    make_opener()->open("ms-settings:privacy-microphone");
    FAIL() << "no error";
  } catch (const OpenError& e) {
    EXPECT_STREQ(e.what(), "xdg-open: no tool to open it was found (exit status 3)");
  }
}

TEST_F(XdgOpenTest, AMissingXdgOpenIsReported) {
  env.set("PATH", dir.path().string());
  EXPECT_THROW(make_opener()->open("https://example.com"), OpenError);
}

}  // namespace
}  // namespace vory::platform
