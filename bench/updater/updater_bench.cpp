// Download plus minisign verification of a 100 MB package from the loopback stand-in (TLS), against
// `curl -o /dev/null` plus `minisign -V` of the same file, and installation against `tar -xzf` of the same
// archive. Runs interleave (ours, theirs, ours, …) so that the machine's load falls on both alike; the
// medians and their ratio are printed, with the peak memory of a download in a child process of its own.
//
//   vory_updater_bench [rounds]        (default 5)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "updater/feed.h"
#include "updater/install.h"
#include "vory/base/runtime.h"
#include "vory/testing/http_server.h"
#include "vory/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace vory::desktop::updater;
using Seconds = std::chrono::duration<double>;

std::string quote(const std::string& s) { return "'" + s + "'"; }

int sh(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string base64_file(const fs::path& p) {
  fs::path out = p.string() + ".b64";
  sh("base64 -w0 " + quote(p.string()) + " > " + quote(out.string()));
  return read_all(out);
}

template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long current_rss_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

UpdaterSettings settings_for(const std::string& ca) {
  UpdaterSettings s;
  s.feed_base = "https://127.0.0.1/desktop";
  s.production_folder = "vory";
  s.ca_file = ca;
  s.running_version = "5.3.2";
  return s;
}

// Our download and verification, once.
void download_once(vory::AsyncRuntime& rt, const UpdaterSettings& settings, const FoundUpdate& update) {
  auto http = make_update_http(rt.blocking_executor(), settings);
  auto built = updater_build(settings, http, ReleaseChannel::production, update.pubkey);
  const Updater& updater = std::get<Updater>(built);
  auto bytes = rt.spawn(updater.download(update)).join();
  if (bytes->empty()) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  vory::testing::TempDir dir{"vory-updater-bench"};

  // A 100 MB package of incompressible bytes (a release is mostly compressed code and data).
  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "bin");
  {
    std::ofstream(tree / "VERSION") << "5.4.0\n";
    std::ofstream exe(tree / "bin" / "vory", std::ios::binary);
    std::mt19937_64 gen(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (int i = 0; i < 100; ++i) {
      for (auto& w : block) w = gen();
      exe.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
    }
    fs::permissions(tree / "bin" / "vory", fs::perms::owner_all);
  }
  const fs::path package_file = dir / "package.tar.gz";
  sh("tar -czf " + quote(package_file.string()) + " -C " + quote(tree.string()) + " .");
  sh("minisign -G -W -p " + quote((dir / "k.pub").string()) + " -s " + quote((dir / "k.key").string()) +
     " >/dev/null 2>&1");
  sh("minisign -S -s " + quote((dir / "k.key").string()) + " -m " + quote(package_file.string()) + " >/dev/null 2>&1");
  const std::string package = read_all(package_file);
  std::printf("package: %.1f MB\n", package.size() / 1e6);

  vory::testing::HttpServer::Options options;
  options.tls = true;
  vory::testing::HttpServer server(options);
  server.route("GET", "/pkg",
               [&package](const vory::testing::HttpRequest& r) { return vory::testing::serve_bytes(r, package); });
  const std::string url = server.base_url() + "/pkg";
  const UpdaterSettings settings = settings_for(server.ca_file().string());
  FoundUpdate update{
      "5.4.0", "5.3.2", url, base64_file(package_file.string() + ".minisig"), {}, base64_file(dir / "k.pub")};

  // Peak memory of one download in a child of its own, beyond what the child held before it.
  const pid_t child = fork();
  if (child == 0) {
    vory::AsyncRuntime rt;
    const long before = current_rss_kib();
    download_once(rt, settings, update);
    const long peak = peak_rss_kib();
    std::printf("download peak memory: %.1f MB above the %.1f MB before it = %.2f x the package\n",
                (peak - before) / 1024.0, before / 1024.0, (peak - before) * 1024.0 / package.size());
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);

  vory::AsyncRuntime rt;
  const std::string theirs_download = "curl -s --cacert " + quote(server.ca_file().string()) + " -o /dev/null " +
                                      quote(url) + " && minisign -Vq -P \"$(tail -1 " +
                                      quote((dir / "k.pub").string()) + ")\" -m " + quote(package_file.string());
  std::vector<double> ours_dl, theirs_dl, ours_in, theirs_in;
  for (int i = 0; i < rounds; ++i) {
    ours_dl.push_back(seconds([&] { download_once(rt, settings, update); }));
    theirs_dl.push_back(seconds([&] {
      if (sh(theirs_download) != 0) std::abort();
    }));

    // Installation into a fresh tree, against tar into a fresh folder.
    const fs::path root = dir / ("root" + std::to_string(i));
    fs::create_directories(root / "versions" / "5.3.2" / "bin");
    fs::create_directory_symlink("versions/5.3.2", root / "current");
    const fs::path exe = root / "versions" / "5.3.2" / "bin" / "vory";
    ours_in.push_back(seconds([&] { install_package(exe, package, "5.4.0"); }));
    const fs::path out = dir / ("tar" + std::to_string(i));
    fs::create_directories(out);
    theirs_in.push_back(seconds([&] {
      if (sh("tar -xzf " + quote(package_file.string()) + " -C " + quote(out.string())) != 0) std::abort();
    }));
    fs::remove_all(root);
    fs::remove_all(out);
  }
  std::printf("download + verify: ours %.3f s, curl + minisign %.3f s, ratio %.2f (median of %d, interleaved)\n",
              median(ours_dl), median(theirs_dl), median(ours_dl) / median(theirs_dl), rounds);
  std::printf("install: ours %.3f s, tar -xzf %.3f s, ratio %.2f (median of %d, interleaved)\n", median(ours_in),
              median(theirs_in), median(ours_in) / median(theirs_in), rounds);
  return 0;
}
