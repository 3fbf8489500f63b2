#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "quick/replace_file.h"
#include "vory/base/ascii.h"
#include "vory/base/log.h"
#include "vory/platform/child_process.h"
#include "vory/base/json_helpers.h"

namespace vory::desktop::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "vory_desktop_lib::updater";
constexpr std::string_view kIncomingPrefix = ".incoming-";
constexpr std::string_view kMarkerName = ".rollback";

std::string errno_text() { return std::system_category().message(errno); }

struct Marker {
  std::string previous;
  std::string next;
  bool started = false;
};

fs::path marker_path(const fs::path& root) { return root / "versions" / std::string(kMarkerName); }

std::optional<Marker> read_marker(const fs::path& root) {
  std::optional<std::string> text = quick::read_whole_file(marker_path(root));
  if (!text) return std::nullopt;
  nlohmann::json doc = vory::json::parse_or_discarded(*text);
  if (!doc.is_object() || !doc.value("previous", nlohmann::json()).is_string() ||
      !doc.value("next", nlohmann::json()).is_string())
    return Marker{};
  return Marker{doc["previous"].get<std::string>(), doc["next"].get<std::string>(), doc.value("started", false)};
}

bool write_marker(const fs::path& root, const Marker& marker) {
  nlohmann::json doc = {{"previous", marker.previous}, {"next", marker.next}, {"started", marker.started}};
  return quick::replace_file(marker_path(root), doc.dump());
}

void sync_folder(const fs::path& folder) {
  platform::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// A name the tree can hold as a version folder.
bool is_version_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.size() > 200) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '+'))
      return false;
  return true;
}

// `current` → versions/<name>, replaced in one rename.
void point_current_at(const fs::path& root, const std::string& name) {
  const fs::path link = root / ("." + std::string("current-") + std::to_string(::getpid()));
  ::unlink(link.c_str());
  if (::symlink(("versions/" + name).c_str(), link.c_str()) != 0)
    throw InstallError("cannot create the link to the new version: " + errno_text());
  if (::rename(link.c_str(), (root / "current").c_str()) != 0) {
    const std::string why = errno_text();
    ::unlink(link.c_str());
    throw InstallError("cannot switch to the new version: " + why);
  }
  sync_folder(root);
}

// The entry's path inside the tree, without "./" steps; refuses what could land outside it.
std::string safe_relative(std::string_view path, std::string_view what) {
  if (path.empty()) throw InstallError("the package holds an entry without a name");
  if (path.front() == '/') throw InstallError("the package holds an absolute path: " + std::string(path));
  std::string out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part == "..")
      throw InstallError("the package holds " + std::string(what) + " leaving the tree: " + std::string(path));
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + std::string(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A symlink's target, seen from the link's folder, must stay inside the tree. ".." may only lead the
// target: after a step down, the step could pass through another link and climb from wherever it points.
void check_symlink(const std::string& entry, std::string_view target) {
  const std::string shown = entry + " -> " + std::string(target);
  if (target.empty() || target.front() == '/')
    throw InstallError("the package holds a link leaving the tree: " + shown);
  int depth = 0;
  for (std::size_t i = 0; i < entry.size(); ++i) depth += entry[i] == '/';
  bool descended = false;
  while (!target.empty()) {
    const std::size_t slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    if (part == "..") {
      if (descended || --depth < 0) throw InstallError("the package holds a link leaving the tree: " + shown);
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
}

// Nothing is written through a link the package made: its folders are real folders.
void check_not_through_link(const std::set<std::string>& links, const std::string& path) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (links.count(path.substr(0, slash))) throw InstallError("the package writes through a link: " + path);
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

void extract(std::string_view package, const fs::path& into) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) throw InstallError("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Paths are checked here (the folder they go to is absolute, which libarchive's own checks refuse).
  archive_write_disk_set_options(out.get(),
                                 ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::set<std::string> links;
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK)
    throw InstallError(std::string("the package is not a gzip tar: ") + archive_error_string(in.get()));
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      throw InstallError(std::string("the package cannot be read: ") + archive_error_string(in.get()));
    const char* raw = archive_entry_pathname(entry);
    const std::string path = safe_relative(raw ? raw : "", "a path");
    const mode_t type = archive_entry_filetype(entry);
    check_not_through_link(links, path);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr) {
      const std::string target = safe_relative(hardlink, "a link");
      if (target.empty() || links.count(target)) throw InstallError("the package holds a hard link to a link: " + path);
      check_not_through_link(links, target);
      archive_entry_set_hardlink(entry, (into / target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      check_symlink(path, target ? target : "");
      links.insert(path);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      throw InstallError("the package holds a device or special file: " + path);
    }
    if (path.empty()) continue;  // the tree's own folder
    archive_entry_set_pathname(entry, (into / path).c_str());
    // No set-user-id, set-group-id or world-writable bits from a download.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      throw InstallError("cannot write " + path + ": " + archive_error_string(out.get()));
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      const void* block;
      std::size_t size;
      la_int64_t offset;
      for (;;) {
        const int rb = archive_read_data_block(in.get(), &block, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb != ARCHIVE_OK)
          throw InstallError(std::string("the package cannot be read: ") + archive_error_string(in.get()));
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
          throw InstallError("cannot write " + path + ": " + archive_error_string(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      throw InstallError("cannot write " + path + ": " + archive_error_string(out.get()));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    throw InstallError(std::string("cannot finish the files: ") + archive_error_string(out.get()));
}

std::string trimmed_file(const fs::path& path) {
  std::optional<std::string> text = quick::read_whole_file(path);
  if (!text) return {};
  return std::string(ascii_trim(*text, " \t\r\n"));
}

void check_tree(const fs::path& folder, const std::string& version) {
  const std::string held = trimmed_file(folder / "VERSION");
  if (held.empty()) throw InstallError("the package holds no VERSION file");
  if (held != version) throw InstallError("package holds version " + held + ", not " + version);
  struct stat st {};
  const fs::path exe = folder / "bin" / "vory";
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    throw InstallError("the package holds no executable bin/vory");
}

// Every file and folder of the new version on disk before the switch can name it (only ours: a sync of
// the whole file system would wait for everything else being written on the machine).
void flush_tree(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec) || !(it->is_regular_file(ec) || it->is_directory(ec))) continue;
    platform::Fd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid() || ::fsync(fd.get()) != 0) throw InstallError("cannot flush the new version: " + errno_text());
  }
  if (ec) throw InstallError("cannot flush the new version: " + ec.message());
  sync_folder(folder);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Moves an existing folder aside, then removes it: a crash between the two leaves only a hidden leftover.
void discard_folder(const fs::path& folder) {
  const fs::path aside = folder.parent_path() / (std::string(kIncomingPrefix) + "old-" + folder.filename().string());
  remove_quietly(aside);
  if (::rename(folder.c_str(), aside.c_str()) != 0)
    throw InstallError("cannot replace " + folder.string() + ": " + errno_text());
  remove_quietly(aside);
}

}  // namespace

std::optional<InstallTree> install_tree_of(const fs::path& executable) {
  if (executable.filename() != "vory") return std::nullopt;
  const fs::path bin = executable.parent_path();
  const fs::path version = bin.parent_path();
  const fs::path versions = version.parent_path();
  if (bin.filename() != "bin" || versions.filename() != "versions") return std::nullopt;
  const fs::path root = versions.parent_path();
  std::error_code ec;
  if (!fs::is_symlink(root / "current", ec)) return std::nullopt;
  return InstallTree{root, version.filename().string()};
}

fs::path install_relaunch_target(const InstallTree& tree) { return tree.root / "current" / "bin" / "vory"; }

fs::path install_entry_program(const fs::path& executable) {
  if (std::optional<InstallTree> tree = install_tree_of(executable)) return install_relaunch_target(*tree);
  return executable;
}

void install_package(const fs::path& executable, std::string_view package, const std::string& version) {
  std::optional<InstallTree> tree = install_tree_of(executable);
  if (!tree) throw InstallError("this copy of Vory was not started from an install tree (" + executable.string() + ")");
  if (!is_version_name(version)) throw InstallError("the version " + version + " cannot name a folder");
  const fs::path versions = tree->root / "versions";

  std::string pattern = (versions / (std::string(kIncomingPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw InstallError("cannot create a folder in " + versions.string() + ": " + errno_text());
  const fs::path incoming = pattern;
  try {
    extract(package, incoming);
    check_tree(incoming, version);
    flush_tree(incoming);
    const fs::path target = versions / version;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) discard_folder(target);
    if (::chmod(incoming.c_str(), 0755) != 0 || ::rename(incoming.c_str(), target.c_str()) != 0)
      throw InstallError("cannot move the new version into place: " + errno_text());
  } catch (...) {
    remove_quietly(incoming);
    throw;
  }
  sync_folder(versions);
  if (!write_marker(tree->root, Marker{tree->running, version, false}))
    throw InstallError("cannot write the rollback marker: " + errno_text());
  point_current_at(tree->root, version);

  // Only the new version and the one it replaces stay.
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(versions, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == version || name == tree->running || !is_version_name(name)) continue;
    remove_quietly(entry.path());
  }
}

std::optional<fs::path> install_tree_startup(const fs::path& executable) {
  std::optional<InstallTree> tree = install_tree_of(executable);
  if (!tree) return std::nullopt;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(tree->root / "versions", ec))
    if (entry.path().filename().string().starts_with(kIncomingPrefix)) remove_quietly(entry.path());

  std::optional<Marker> marker = read_marker(tree->root);
  if (!marker) return std::nullopt;
  if (marker->next != tree->running || !is_version_name(marker->previous)) {
    // The switch did not happen, or this is another version: nothing to watch.
    ::unlink(marker_path(tree->root).c_str());
    return std::nullopt;
  }
  if (!marker->started) {
    marker->started = true;
    (void)write_marker(tree->root, *marker);
    return std::nullopt;
  }
  // An earlier start of this version never finished its setup step.
  const fs::path previous = tree->root / "versions" / marker->previous / "bin" / "vory";
  if (::access(previous.c_str(), X_OK) != 0) {
    log::error(kTarget, "[updater] version {} did not finish starting, and {} is gone; staying", tree->running,
               marker->previous);
    ::unlink(marker_path(tree->root).c_str());
    return std::nullopt;
  }
  try {
    point_current_at(tree->root, marker->previous);
  } catch (const std::exception& e) {
    log::error(kTarget, "[updater] rolling back to {}: {}", marker->previous, e.what());
    return std::nullopt;
  }
  ::unlink(marker_path(tree->root).c_str());
  log::warn(kTarget, "[updater] version {} did not finish starting last time; rolled back to {}", tree->running,
            marker->previous);
  return install_relaunch_target(*tree);
}

void install_tree_setup_done(const fs::path& executable) {
  std::optional<InstallTree> tree = install_tree_of(executable);
  if (!tree) return;
  std::optional<Marker> marker = read_marker(tree->root);
  if (marker && marker->next == tree->running) ::unlink(marker_path(tree->root).c_str());
}

}  // namespace vory::desktop::updater
