#pragma once
// What the updater's tests share: minisign key pairs made with the minisign program at test time,
// gzip tar packages made with tar, and a command runner.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vory/base/base64.h"
#include "vory/testing/http_server.h"
#include "vory/testing/temp_dir.h"
#include "vory_child.h"

namespace vory::desktop::updater::test {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line; its exit status.
inline int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The stand-in feed speaks https, with an authority made for it.
inline vory::testing::HttpServer::Options tls_server() {
  vory::testing::HttpServer::Options o;
  o.tls = true;
  return o;
}

using vory::desktop::test::read_file;
using vory::desktop::test::write_file;

// A minisign key pair of its own, made by the minisign program.
class MinisignKeys {
 public:
  MinisignKeys() {
    EXPECT_EQ(run("minisign -G -W -p " + shell_quote((dir_ / "k.pub").string()) + " -s " +
                  shell_quote((dir_ / "k.key").string()) + " >/dev/null 2>&1"),
              0);
  }
  // The public key as the updater's settings hold it: base64 of the key file.
  std::string public_key() const { return base64::encode(read_file(dir_ / "k.pub")); }
  // The base64 signature file of `bytes`, prehashed ("ED") or of the bytes themselves ("Ed", legacy).
  std::string sign(const std::string& bytes, bool legacy = false) const {
    static int n = 0;
    const std::filesystem::path file = dir_ / ("m" + std::to_string(++n));
    write_file(file, bytes);
    EXPECT_EQ(run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + shell_quote((dir_ / "k.key").string()) +
                  " -m " + shell_quote(file.string()) + " -t 'file:package' >/dev/null 2>&1"),
              0);
    return base64::encode(read_file(file.string() + ".minisig"));
  }

 private:
  testing::TempDir dir_{"vory-minisign"};
};

// A gzip tar of a version folder: VERSION and an executable bin/vory running `script`.
inline std::string make_package(const std::string& version, const std::string& script = "#!/bin/sh\nexit 0\n",
                                const std::string& extra_tar_args = "") {
  testing::TempDir dir{"vory-package"};
  const std::filesystem::path tree = dir / "tree";
  write_file(tree / "VERSION", version + "\n");
  write_file(tree / "bin" / "vory", script);
  std::filesystem::permissions(tree / "bin" / "vory", std::filesystem::perms::owner_all |
                                                          std::filesystem::perms::group_read |
                                                          std::filesystem::perms::group_exec);
  const std::filesystem::path out = dir / "package.tar.gz";
  EXPECT_EQ(
      run("tar -czf " + shell_quote(out.string()) + " -C " + shell_quote(tree.string()) + " " + extra_tar_args + " ."),
      0);
  return read_file(out);
}

}  // namespace vory::desktop::updater::test
