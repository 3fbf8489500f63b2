// The updater's parts on their own: channels, versions, updater.json, the staff test, minisign, the
// manifest's evaluation, the signer check and the installation into an install tree.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "updater/feed.h"
#include "updater/install.h"
#include "updater/minisign.h"
#include "updater/os_signature.h"
#include "updater/semver.h"
#include "updater/state.h"
#include "updater_support.h"
#include "vory/platform/fake_signer_query.h"

namespace vory::desktop::updater {
namespace {

namespace fs = std::filesystem;
using test::make_package;
using test::MinisignKeys;
using test::read_file;
using test::write_file;

TEST(UpdateChannel, ParsesTheTableAfterTrimmingAndLowerCasing) {
  const std::vector<std::pair<std::string, std::optional<ReleaseChannel>>> cases = {
      {"production", ReleaseChannel::production},
      {"  PROD  ", ReleaseChannel::production},
      {"Stable", ReleaseChannel::production},
      {"staging", ReleaseChannel::staging},
      {"BETA", ReleaseChannel::staging},
      {"\u00a0dev\u2003", ReleaseChannel::staging},
      {"", std::nullopt},
      {"béta", std::nullopt},
      {"pro duction", std::nullopt},
      {"staging!", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_update_channel(text), want) << text;
}

TEST(Semver, ParsesStrictlyAndOrdersByPrecedence) {
  for (const char* bad :
       {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3", "1.2.3-a..b", "", "1.2.x"})
    EXPECT_FALSE(semver_parse(bad)) << bad;
  // Each is below the next (semver.org's own list).
  const std::vector<std::string> ordered = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                            "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                            "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                            "1.1.0",       "2.0.0"};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    auto a = semver_parse(ordered[i]);
    auto b = semver_parse(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_EQ(semver_precedence(*a, *b), std::strong_ordering::less) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(semver_precedence(*b, *a), std::strong_ordering::greater);
  }
  EXPECT_EQ(semver_precedence(*semver_parse("1.0.0+a"), *semver_parse("1.0.0+b")), std::strong_ordering::equal);
}

TEST(Semver, AnUpdateIsNewerOnTheOwnChannelAndAnyChangeOnAnother) {
  EXPECT_TRUE(is_update("5.4.0", "5.3.2", true));
  EXPECT_FALSE(is_update("5.3.1", "5.3.2", true));
  EXPECT_FALSE(is_update("5.3.2+build.7", "5.3.2", true));
  EXPECT_FALSE(is_update("5.3.2", "5.3.2", false));
  EXPECT_TRUE(is_update("5.3.1", "5.3.2", false));
  EXPECT_TRUE(is_update("5.3.2+build.7", "5.3.2", false));
  EXPECT_FALSE(is_update("not a version", "5.3.2", false));
}

TEST(UpdaterPrefs, ReadsOnlyAWellFormedFileAndWritesTheIndentedForm) {
  testing::TempDir dir;
  const fs::path path = dir / "updater.json";
  struct Case {
    std::string text;
    UpdaterPrefs want;
  };
  const std::vector<Case> cases = {
      {R"({"channel":"staging","confirmed":null})", {ReleaseChannel::staging, std::nullopt}},
      {" {\"confirmed\":\"production\",\"other\":[1]} \n", {std::nullopt, ReleaseChannel::production}},
      {R"({"channel":"Staging","confirmed":"production"})", {}},
      {R"({"channel":"staging","channel":"production"})", {}},
      {R"({"channel":"staging"} x)", {}},
      {R"({"channel":1})", {}},
      {R"(["staging"])", {}},
      {std::string("\x00\xff\x01", 3), {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    write_file(path, c.text);
    EXPECT_EQ(read_updater_prefs(path), c.want) << c.text;
  }
  // Too large to be ours, even when it starts well.
  write_file(path, R"({"channel":"staging","pad":")" + std::string(10 << 20, 'x') + "\"}");
  EXPECT_EQ(read_updater_prefs(path), UpdaterPrefs{});
  fs::remove(path);
  EXPECT_EQ(read_updater_prefs(path), UpdaterPrefs{});
  fs::create_directory(path);
  EXPECT_EQ(read_updater_prefs(path), UpdaterPrefs{});

  EXPECT_EQ(updater_prefs_text({ReleaseChannel::staging, std::nullopt}),
            "{\n  \"channel\": \"staging\",\n  \"confirmed\": null\n}");
}

TEST(StaffEmail, TheTextAfterTheLastAtEqualsTheDomain) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ann@vory.test", true},        {"  ann@VORY.Test ", true},
      {"a@b@vory.test", true},        {"ann@dev.vory.test", false},
      {"ann@vory.test.", false},      {"vory.test", false},
      {"ann@vory.test@other", false}, {"", false},
  };
  for (const auto& [email, want] : cases) EXPECT_EQ(is_staff_email(email, "vory.test"), want) << email;
}

TEST(Minisign, VerifiesBothFormsAndRefusesEveryAlteration) {
  MinisignKeys keys, other;
  const std::string message = "the package bytes\n" + std::string(1000, 'p');
  for (bool legacy : {false, true}) {
    const std::string signature = keys.sign(message, legacy);
    EXPECT_EQ(minisign_verify(message, signature, keys.public_key()), "file:package");
    std::string flipped = message;
    flipped[10] ^= 1;
    EXPECT_THROW(minisign_verify(flipped, signature, keys.public_key()), SignatureError);
  }
  try {
    minisign_verify(message, other.sign(message), keys.public_key());
    ADD_FAILURE() << "another key's signature verified";
  } catch (const SignatureError& e) {
    EXPECT_NE(std::string(e.what()).find(minisign_key_id_text(minisign_parse_key(keys.public_key()).key_id)),
              std::string::npos)
        << e.what();
  }
  EXPECT_THROW(minisign_verify(message, "not base64!", keys.public_key()), SignatureError);
  EXPECT_THROW(minisign_verify(message, keys.sign(message), "bm9wZQ=="), SignatureError);
}

TEST(Minisign, TheTrustedCommentCannotBeChanged) {
  MinisignKeys keys;
  const std::string message = "bytes";
  const std::string signature = keys.sign(message);
  testing::TempDir dir;
  write_file(dir / "sig.b64", signature);
  ASSERT_EQ(test::run("base64 -d " + (dir / "sig.b64").string() +
                      " | sed 's/^trusted comment: .*/trusted comment: "
                      "file:other/' | base64 -w0 > " +
                      (dir / "changed.b64").string()),
            0);
  EXPECT_THROW(minisign_verify(message, read_file(dir / "changed.b64"), keys.public_key()), SignatureError);
}

// The evaluation of manifests, by an updater of the build's own channel running 5.3.2.
class ManifestEvaluation : public ::testing::Test {
 protected:
  ManifestEvaluation() {
    settings.feed_base = "https://feed.vory.test/desktop";
    settings.production_folder = "vory";
    settings.running_version = "5.3.2";
  }
  Updater build(ReleaseChannel channel) {
    auto built = updater_build(settings, make_update_http(io.get_executor(), settings), channel, "key");
    return std::get<Updater>(std::move(built));
  }
  boost::asio::io_context io;
  UpdaterSettings settings;
};

TEST_F(ManifestEvaluation, PicksThisPlatformsEntryAndTellsEachFault) {
  struct Case {
    std::string manifest;
    std::string want;  // the version found, "none", or the error text
  };
  const std::string fallback =
      "None of the fallback platforms `[\"linux-x86_64-tar\", \"linux-x86_64\"]` were found in the response "
      "`platforms` object";
  const std::vector<Case> cases = {
      {R"({"version":"5.4.0","platforms":{"linux-x86_64":{"url":"u2","signature":"s2"},
           "linux-x86_64-tar":{"url":"u1","signature":"s1"}}})",
       "5.4.0 u1 s1"},
      {R"({"version":"5.4.0","platforms":{"linux-x86_64":{"url":"u2","signature":"s2"}}})", "5.4.0 u2 s2"},
      {R"({"version":"5.4.0","url":"u","signature":"s","notes":"n","pub_date":"d"})", "5.4.0 u s"},
      {R"({"version":"5.3.2","url":"u","signature":"s"})", "none"},
      {R"({"version":"5.3.1","url":"u","signature":"s"})", "none"},
      {R"({"version":"5.4.0","platforms":{"windows-x86_64-nsis":{"url":"u","signature":"s"}}})", fallback},
      {R"({"version":"5.4.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"5.4.0","url":"u"})", "the `signature` field was not set on the updater response"},
      {R"({"url":"u","signature":"s"})", "failed to deserialize update response: missing field `version`"},
      {R"({"version":"five","url":"u","signature":"s"})",
       "failed to deserialize update response: the version \"five\" is not a semantic version"},
      {R"([1,2])", "failed to deserialize update response: the manifest is not a JSON object"},
  };
  Updater updater = build(ReleaseChannel::production);
  for (const Case& c : cases) {
    std::string got;
    try {
      std::optional<FoundUpdate> found = updater.evaluate(nlohmann::json::parse(c.manifest));
      got = found ? found->version + " " + found->url + " " + found->signature : "none";
    } catch (const UpdateError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.manifest;
  }
  // Off the build's channel an older version is an update too.
  auto older = build(ReleaseChannel::staging)
                   .evaluate(nlohmann::json::parse(R"({"version":"5.3.1","url":"u","signature":"s"})"));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->version, "5.3.1");
}

TEST_F(ManifestEvaluation, AFeedThatIsNotHttpsIsRefusedWhenTheUpdaterIsBuilt) {
  settings.feed_base = "http://feed.vory.test/desktop";
  auto built = updater_build(settings, make_update_http(io.get_executor(), settings), ReleaseChannel::production, "k");
  ASSERT_TRUE(std::holds_alternative<std::string>(built));
  EXPECT_EQ(std::get<std::string>(built), "The configured updater endpoint must use a secure protocol like `https`.");
  settings.feed_base = "https://feed.vory.test/desktop";
  EXPECT_EQ(feed_address(settings, ReleaseChannel::staging), "https://feed.vory.test/desktop/vory-staging/latest.json");
}

TEST(OsSignature, ComparesSignersOnlyWhenTheRunningProgramIsSigned) {
  testing::TempDir dir;
  const fs::path exe = dir / "vory";
  const fs::path temp = dir.make_dir("tmp");
  auto leftovers = [&] { return std::distance(fs::directory_iterator(temp), fs::directory_iterator()); };
  platform::fake::FakeSignerQuery query(exe);

  // Unsigned (Linux): skipped, nothing written.
  query.script_running({"NotSupportedFileFormat", ""});
  auto r = os_signature_check(query, exe, temp, "bytes");
  ASSERT_TRUE(std::holds_alternative<SignatureAccepted>(r));
  EXPECT_EQ(std::get<SignatureAccepted>(r).description, "running build unsigned; skipped");
  EXPECT_EQ(query.asked().size(), 1u);

  struct Case {
    platform::SignerAnswer package;
    std::string want;
  };
  query.script_running({"Valid", "CN=Vory"});
  const std::vector<Case> cases = {
      {{"Valid", "CN=Vory"}, "accepted: installer signed by CN=Vory"},
      {{"Valid", "CN=Other"}, "refused: installer signature Valid by CN=Other; running app is signed by CN=Vory"},
      {{"NotSigned", ""}, "refused: installer signature NotSigned by ; running app is signed by CN=Vory"},
  };
  for (const Case& c : cases) {
    query.script_package(c.package);
    auto result = os_signature_check(query, exe, temp, "bytes");
    const std::string got = std::holds_alternative<SignatureAccepted>(result)
                                ? "accepted: " + std::get<SignatureAccepted>(result).description
                                : "refused: " + std::get<SignatureRefused>(result).reason;
    EXPECT_EQ(got, c.want);
    // The package was there when asked about, in a private .tmp folder, and is gone now.
    const auto [asked, existed] = query.asked().back();
    EXPECT_EQ(asked.filename(), "Vory-update-setup.exe");
    EXPECT_TRUE(existed);
    EXPECT_TRUE(asked.parent_path().filename().string().starts_with(".tmp"));
    EXPECT_EQ(asked.parent_path().filename().string().size(), 10u);
    EXPECT_EQ(leftovers(), 0);
  }
  query.fail_with("powershell.exe could not be started");
  r = os_signature_check(query, exe, temp, "bytes");
  ASSERT_TRUE(std::holds_alternative<SignatureRefused>(r));
  EXPECT_EQ(std::get<SignatureRefused>(r).reason, "powershell.exe could not be started");
  EXPECT_EQ(leftovers(), 0);
}

// An install tree with version 5.3.2 current, started from versions/5.3.2/bin/vory.
class InstallTreeTest : public ::testing::Test {
 protected:
  InstallTreeTest() {
    write_file(root / "versions" / "5.3.2" / "VERSION", "5.3.2\n");
    write_file(exe, "#!/bin/sh\n");
    fs::permissions(exe, fs::perms::owner_all);
    fs::create_directory_symlink("versions/5.3.2", root / "current");
  }
  fs::path current() const { return fs::read_symlink(root / "current"); }
  std::vector<std::string> version_folders() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "versions")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  testing::TempDir dir{"vory-tree"};
  fs::path root = dir / "Vory";
  fs::path exe = root / "versions" / "5.3.2" / "bin" / "vory";
};

TEST_F(InstallTreeTest, InstallsBesideThePreviousVersionAndSwapsCurrent) {
  install_package(exe, make_package("5.4.0", "#!/bin/sh\necho new\n"), "5.4.0");
  EXPECT_EQ(current(), "versions/5.4.0");
  EXPECT_EQ(read_file(root / "current" / "bin" / "vory"), "#!/bin/sh\necho new\n");
  struct stat st {};
  ASSERT_EQ(::stat((root / "current" / "bin" / "vory").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // The previous version stays, with the marker that watches the new one's first start.
  EXPECT_EQ(version_folders(), (std::vector<std::string>{".rollback", "5.3.2", "5.4.0"}));
  EXPECT_EQ(install_relaunch_target(*install_tree_of(exe)), root / "current" / "bin" / "vory");
}

// The desktop entries outlive the version that wrote them: they start whatever `current` names.
TEST_F(InstallTreeTest, DesktopEntriesStartTheCurrentVersion) {
  const fs::path entry = root / "current" / "bin" / "vory";
  EXPECT_EQ(install_entry_program(exe), entry);
  install_package(exe, make_package("5.4.0", "#!/bin/sh\n"), "5.4.0");
  EXPECT_EQ(install_entry_program(root / "versions" / "5.4.0" / "bin" / "vory"), entry);
  // Outside a tree: the program's own path.
  const fs::path loose = dir / "build" / "bin" / "vory";
  write_file(loose, "#!/bin/sh\n");
  fs::create_directories(dir / "elsewhere" / "versions" / "1.0.0" / "bin");
  for (const fs::path& p : {loose, dir / "elsewhere" / "versions" / "1.0.0" / "bin" / "vory", fs::path("/usr/bin/vory"),
                            root / "versions" / "5.3.2" / "bin" / "vory-helper", fs::path()})
    EXPECT_EQ(install_entry_program(p), p) << p;
}

TEST_F(InstallTreeTest, RefusesAPackageOfAnotherVersionOrShapeAndChangesNothing) {
  struct Case {
    std::string package;
    std::string version;
    std::string want;
  };
  const std::vector<Case> cases = {
      {make_package("5.3.0"), "5.4.0", "package holds version 5.3.0, not 5.4.0"},
      {"not a package", "5.4.0", "the package is not a gzip tar"},
  };
  for (const Case& c : cases) {
    try {
      install_package(exe, c.package, c.version);
      ADD_FAILURE() << "installed " << c.want;
    } catch (const InstallError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.want)) << e.what();
    }
    EXPECT_EQ(current(), "versions/5.3.2");
    EXPECT_EQ(version_folders(), std::vector<std::string>{"5.3.2"});
  }
  // A copy that is not in a tree cannot install.
  try {
    install_package(dir / "vory", make_package("5.4.0"), "5.4.0");
    ADD_FAILURE();
  } catch (const InstallError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("this copy of Vory was not started from an install tree"))
        << e.what();
  }
}

// Archives with entries that must not land: made with Python's tarfile, which writes any name.
TEST_F(InstallTreeTest, RefusesEntriesThatLeaveTheTreeOrAreSpecialFiles) {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"abs", "t.addfile(tarfile.TarInfo('/tmp/vory-evil'), io.BytesIO(b''))"},
      {"dotdot", "i=tarfile.TarInfo('bin/../../evil'); t.addfile(i, io.BytesIO(b''))"},
      {"symlink", "i=tarfile.TarInfo('bin/out'); i.type=tarfile.SYMTYPE; i.linkname='../../..'; t.addfile(i)"},
      {"abs-symlink", "i=tarfile.TarInfo('bin/out'); i.type=tarfile.SYMTYPE; i.linkname='/etc'; t.addfile(i)"},
      {"climb-after-link",
       "i=tarfile.TarInfo('a'); i.type=tarfile.SYMTYPE; i.linkname='.'; t.addfile(i)\n"
       "i=tarfile.TarInfo('b'); i.type=tarfile.SYMTYPE; i.linkname='a/..'; t.addfile(i)"},
      {"through-link",
       "i=tarfile.TarInfo('a'); i.type=tarfile.SYMTYPE; i.linkname='.'; t.addfile(i)\n"
       "t.addfile(tarfile.TarInfo('a/x'), io.BytesIO(b''))"},
      {"fifo", "i=tarfile.TarInfo('pipe'); i.type=tarfile.FIFOTYPE; t.addfile(i)"},
      {"device", "i=tarfile.TarInfo('dev'); i.type=tarfile.CHRTYPE; i.devmajor=1; i.devminor=3; t.addfile(i)"},
  };
  // One Python run writes every archive.
  std::string script = "import tarfile, io\n";
  for (const auto& [name, add] : members)
    script += "t=tarfile.open('" + (dir / (name + ".tar.gz")).string() +
              "','w:gz')\nv=tarfile.TarInfo('VERSION'); v.size=6; t.addfile(v, io.BytesIO(b'5.4.0\\n'))\n" + add +
              "\nt.close()\n";
  write_file(dir / "make.py", script);
  ASSERT_EQ(test::run("python3 " + (dir / "make.py").string()), 0);
  for (const auto& [name, add] : members) {
    EXPECT_THROW(install_package(exe, read_file(dir / (name + ".tar.gz")), "5.4.0"), InstallError) << name;
    EXPECT_EQ(current(), "versions/5.3.2");
    EXPECT_EQ(version_folders(), std::vector<std::string>{"5.3.2"}) << name;
  }
  EXPECT_FALSE(fs::exists("/tmp/vory-evil"));
}

TEST_F(InstallTreeTest, ANewVersionThatNeverFinishesItsStartIsRolledBack) {
  install_package(exe, make_package("5.4.0"), "5.4.0");
  const fs::path new_exe = root / "versions" / "5.4.0" / "bin" / "vory";
  // Its first start goes on; the second finds that the first never ended its setup step.
  EXPECT_EQ(install_tree_startup(new_exe), std::nullopt);
  EXPECT_EQ(install_tree_startup(new_exe), root / "current" / "bin" / "vory");
  EXPECT_EQ(current(), "versions/5.3.2");
  EXPECT_FALSE(fs::exists(root / "versions" / ".rollback"));

  // A start that finishes its setup keeps the new version.
  install_package(exe, make_package("5.4.0"), "5.4.0");
  EXPECT_EQ(install_tree_startup(new_exe), std::nullopt);
  install_tree_setup_done(new_exe);
  EXPECT_EQ(install_tree_startup(new_exe), std::nullopt);
  EXPECT_EQ(current(), "versions/5.4.0");

  // Leftovers of an interrupted extraction go at the next start.
  fs::create_directory(root / "versions" / ".incoming-abc123");
  EXPECT_EQ(install_tree_startup(new_exe), std::nullopt);
  EXPECT_FALSE(fs::exists(root / "versions" / ".incoming-abc123"));
}

// SIGKILL at random points of installing a large package: `current` always names a complete version,
// and the next start clears what the killed installation left.
TEST_F(InstallTreeTest, AKilledInstallationLeavesCurrentComplete) {
  std::string big(24 << 20, '\0');
  std::mt19937_64 gen(3);
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    const std::uint64_t w = gen();
    std::memcpy(big.data() + i, &w, 8);
  }
  testing::TempDir src{"vory-big"};
  write_file(src / "tree" / "VERSION", "5.4.0\n");
  write_file(src / "tree" / "bin" / "vory", "#!/bin/sh\n");
  fs::permissions(src / "tree" / "bin" / "vory", fs::perms::owner_all);
  write_file(src / "tree" / "lib" / "data", big);
  ASSERT_EQ(test::run("tar -czf " + (src / "p.tgz").string() + " -C " + (src / "tree").string() + " ."), 0);
  const std::string package = read_file(src / "p.tgz");

  std::mt19937 pick(11);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        install_package(exe, package, "5.4.0");
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400000)(pick)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    const fs::path named = root / fs::read_symlink(root / "current");
    EXPECT_TRUE(fs::exists(named / "bin" / "vory")) << named;
    const std::string version = read_file(named / "VERSION");
    EXPECT_TRUE(version == "5.3.2\n" || version == "5.4.0\n") << version;
    if (version == "5.4.0\n") {
      EXPECT_EQ(fs::file_size(named / "lib" / "data"), big.size());
    }
    // The next start of whichever version is current clears the leftovers.
    (void)install_tree_startup(named / "bin" / "vory");
    for (const auto& e : fs::directory_iterator(root / "versions"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".incoming-")) << e.path();
    // Back to the old version for the next round.
    if (version == "5.4.0\n") {
      fs::remove(root / "current");
      fs::create_directory_symlink("versions/5.3.2", root / "current");
      fs::remove_all(root / "versions" / "5.4.0");
      fs::remove(root / "versions" / ".rollback");
    }
  }
}

}  // namespace
}  // namespace vory::desktop::updater
