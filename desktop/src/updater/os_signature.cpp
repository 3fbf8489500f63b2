#include "updater/os_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "vory/base/log.h"
#include "vory/platform/child_process.h"

namespace vory::desktop::updater {
namespace {

constexpr std::string_view kSignatureTarget = "vory_desktop_lib::updater::os_signature";
constexpr std::string_view kPackageName = "Vory-update-setup.exe";

std::string errno_text(int error) { return std::system_category().message(error); }

// A folder that did not exist before, readable by its owner only.
std::filesystem::path make_private_folder(const std::filesystem::path& parent) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> index(0, sizeof kChars - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kChars[index(pick)];
    std::filesystem::path folder = parent / name;
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) throw std::runtime_error(errno_text(errno));
  }
  throw std::runtime_error("no free name for a temporary folder in " + parent.string());
}

void write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  platform::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) throw std::runtime_error(errno_text(errno));
  if (!fd.write_all(bytes)) throw std::runtime_error(errno_text(errno));
}

}  // namespace

OsSignatureResult os_signature_check(platform::SignerQuery& query, const std::filesystem::path& executable,
                                     const std::filesystem::path& temp_dir, std::string_view package) {
  if (executable.empty()) return SignatureRefused{"the running program's path is not known"};
  platform::SignerAnswer running;
  try {
    running = query.query(executable);
  } catch (const std::exception& e) {
    return SignatureRefused{e.what()};
  }
  if (running.status != "Valid") {
    log::warn(kSignatureTarget, "[updater] running Vory.exe is not signed ({}); installer signer not pinned",
              running.status);
    return SignatureAccepted{"running build unsigned; skipped"};
  }

  std::filesystem::path folder;
  try {
    folder = make_private_folder(temp_dir);
  } catch (const std::exception& e) {
    return SignatureRefused{e.what()};
  }
  OsSignatureResult result = SignatureRefused{""};
  try {
    const std::filesystem::path file = folder / kPackageName;
    write_new_file(file, package);
    const platform::SignerAnswer answer = query.query(file);
    if (answer.status == "Valid" && answer.signer == running.signer)
      result = SignatureAccepted{"installer signed by " + answer.signer};
    else
      result = SignatureRefused{"installer signature " + answer.status + " by " + answer.signer +
                                "; running app is signed by " + running.signer};
  } catch (const std::exception& e) {
    result = SignatureRefused{e.what()};
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return result;
}

}  // namespace vory::desktop::updater
