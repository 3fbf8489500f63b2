#include "models.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "model_pins.h"
#include "vory/base/json_helpers.h"
#include "vory/base/utf8.h"

namespace vory::stt {

namespace fs = std::filesystem;

namespace {

// Hashing streams the file through one buffer of this size and checks the cancel token once per buffer,
// so a shutdown stops a long verification within one MiB.
constexpr std::size_t kHashBufferBytes = 1u << 20;

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::error_code last_errno() { return {errno, std::generic_category()}; }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::optional<std::string> read_small_file(const fs::path& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    text.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return std::nullopt;
      break;
    }
  }
  return text;
}

fs::path with_suffix(const fs::path& dir, const std::string& file, std::string_view suffix) {
  return dir / (file + std::string(suffix));
}

// One component of a hub repository id. The id is placed into the download address's path, so a
// component may not be "." or "..", nor carry separators, escapes or queries.
bool is_repo_component(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool model_entry_pinned(const ModelEntry& entry) {
  const auto slash = entry.repo.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view repo(entry.repo);
  return is_repo_component(repo.substr(0, slash)) && is_repo_component(repo.substr(slash + 1)) &&
         is_lower_hex(entry.revision, 40) && is_lower_hex(entry.sha256, 64);
}

ModelCatalog::ModelCatalog(std::array<ModelEntry, kModelCount> entries) : entries_(std::move(entries)) {
  for (std::size_t i = 0; i < kModelCount; ++i) {
    if (model_index(entries_[i].id) != i) throw std::invalid_argument("model catalogue out of ModelId order");
  }
}

const ModelCatalog& ModelCatalog::builtin() {
  static const ModelCatalog catalog({{
      {"parakeet-unified-en-0.6b-Q8_0.gguf", VORY_STT_PIN_EN_REPO, VORY_STT_PIN_EN_REVISION, VORY_STT_PIN_EN_SHA256,
       731357568, ModelId::ParakeetUnifiedEn},
      {"parakeet-tdt-0.6b-v3-Q8_0.gguf", VORY_STT_PIN_EU_REPO, VORY_STT_PIN_EU_REVISION, VORY_STT_PIN_EU_SHA256,
       739508576, ModelId::ParakeetTdtV3},
      {"silero-vad-v6.2-F32.gguf", VORY_STT_PIN_VAD_REPO, VORY_STT_PIN_VAD_REVISION, VORY_STT_PIN_VAD_SHA256, 1241056,
       ModelId::SileroVad},
      {"lang-id-voxlingua107-ecapa-Q8_0.gguf", VORY_STT_PIN_LANGID_REPO, VORY_STT_PIN_LANGID_REVISION,
       VORY_STT_PIN_LANGID_SHA256, 26693632, ModelId::LangId},
  }});
  return catalog;
}

ModelCatalog ModelCatalog::with_pins(std::string_view json_text) {
  json::Json value;
  try {
    value = json::parse_strict(json_text);
  } catch (const std::exception& e) {
    throw std::invalid_argument(fmt::format("not JSON ({})", e.what()));
  }
  if (!value.is_object()) throw std::invalid_argument("not a JSON object");
  std::array<ModelEntry, kModelCount> entries;
  for (std::size_t i = 0; i < kModelCount; ++i) entries[i] = builtin().entries_[i];
  for (const auto& [key, _] : value.items()) {
    bool known = false;
    for (std::size_t i = 0; i < kModelCount; ++i) known = known || key == model_id_name(static_cast<ModelId>(i));
    if (!known) throw std::invalid_argument(fmt::format("unknown model \"{}\"", key));
  }
  for (ModelEntry& entry : entries) {
    const std::string name(model_id_name(entry.id));
    auto it = value.find(name);
    if (it == value.end() || !it->is_object()) throw std::invalid_argument(fmt::format("{} is missing", name));
    const json::Json& pin = *it;
    auto text = [&](const char* member) {
      auto m = pin.find(member);
      if (m == pin.end() || !m->is_string()) {
        throw std::invalid_argument(fmt::format("{}: \"{}\" must be a string", name, member));
      }
      return m->get<std::string>();
    };
    entry.repo = text("repo");
    entry.revision = text("revision");
    entry.sha256 = text("sha256");
    auto size = pin.find("size_bytes");
    if (size == pin.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0) {
      throw std::invalid_argument(fmt::format("{}: \"size_bytes\" must be a positive integer", name));
    }
    entry.size_bytes = size->get<std::uint64_t>();
    if (!model_entry_pinned(entry)) {
      throw std::invalid_argument(
          fmt::format("{}: needs a repository \"organisation/name\", a 40-character revision and a 64-character "
                      "SHA-256, in lower-case hexadecimal",
                      name));
    }
  }
  return ModelCatalog(std::move(entries));
}

ModelCatalog ModelCatalog::from_environment() {
  const char* path = std::getenv(std::string(kCatalogueEnv).c_str());
  if (path == nullptr || *path == '\0') return builtin();
  auto text = read_small_file(path);
  if (!text) throw std::runtime_error(fmt::format("{}: {} can't be read", kCatalogueEnv, path));
  try {
    return with_pins(*text);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(fmt::format("{}: {} is refused: {}", kCatalogueEnv, path, e.what()));
  }
}

fs::path ModelsFolder::model_path(ModelId id) const { return dir / entry(id).file; }
fs::path ModelsFolder::partial_path(ModelId id) const { return with_suffix(dir, entry(id).file, ".partial"); }
fs::path ModelsFolder::receipt_path(ModelId id) const { return with_suffix(dir, entry(id).file, ".verified.json"); }
fs::path ModelsFolder::receipt_tmp_path(ModelId id) const {
  return with_suffix(dir, entry(id).file, ".verified.json.tmp");
}

std::string receipt_text(const Receipt& receipt) {
  return fmt::format(R"({{"bytes":{},"sha256":"{}","modified_ns":{}}})", receipt.bytes, receipt.sha256,
                     receipt.modified_ns);
}

std::optional<Receipt> receipt_parse(std::string_view text) {
  json::Json value;
  try {
    // Strict: a member given twice is refused, as is anything but white space after the object.
    value = json::parse_strict(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  auto bytes = value.find("bytes");
  auto sha = value.find("sha256");
  auto modified = value.find("modified_ns");
  if (bytes == value.end() || sha == value.end() || modified == value.end()) return std::nullopt;
  if (!bytes->is_number_unsigned() || !modified->is_number_unsigned() || !sha->is_string()) {
    return std::nullopt;
  }
  return Receipt{bytes->get<std::uint64_t>(), sha->get<std::string>(), modified->get<std::uint64_t>()};
}

std::optional<std::uint64_t> models_mtime_ns(fs::file_time_type time) {
  auto sys = std::chrono::file_clock::to_sys(time);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  if (ns < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ns);
}

bool models_check_receipt(const ModelsFolder& folder, ModelId id) {
  const ModelEntry& entry = folder.entry(id);
  std::error_code ec;
  fs::path model = folder.model_path(id);
  auto size = fs::file_size(model, ec);
  if (ec) return false;
  auto mtime = fs::last_write_time(model, ec);
  if (ec) return false;
  auto text = read_small_file(folder.receipt_path(id));
  if (!text || !utf8::is_valid(*text)) return false;
  auto receipt = receipt_parse(*text);
  if (!receipt) return false;
  auto mtime_ns = models_mtime_ns(mtime);
  return size == entry.size_bytes && receipt->bytes == entry.size_bytes && receipt->sha256 == entry.sha256 &&
         mtime_ns && *mtime_ns == receipt->modified_ns;
}

std::uint64_t models_have_bytes(const ModelsFolder& folder, ModelId id) {
  const std::uint64_t size = folder.entry(id).size_bytes;
  if (models_check_receipt(folder, id)) return size;
  std::error_code ec;
  auto partial = fs::file_size(folder.partial_path(id), ec);
  if (ec) return 0;
  return std::min<std::uint64_t>(partial, size);
}

void models_hash_file(const fs::path& path, const ModelEntry& entry, std::stop_token cancel) {
  std::error_code ec;
  auto length = fs::file_size(path, ec);
  if (ec) throw SttError::file(ec);
  if (length != entry.size_bytes) {
    throw SttError::checksum(entry.id, fmt::format("{} bytes, expected {}", length, entry.size_bytes));
  }
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) throw SttError::file(last_errno());

  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw SttError::file("SHA-256 is not available");
  }
  std::vector<unsigned char> buffer(kHashBufferBytes);
  for (;;) {
    if (cancel.stop_requested()) throw SttError::canceled();
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f.get());
    if (n == 0) {
      if (std::ferror(f.get())) throw SttError::file(last_errno());
      break;
    }
    EVP_DigestUpdate(ctx.get(), buffer.data(), n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &digest_len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest_len * 2);
  for (unsigned int i = 0; i < digest_len; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xf];
  }
  if (text != entry.sha256) throw SttError::checksum(entry.id, "SHA-256 " + text);
}

void models_install(const ModelsFolder& folder, ModelId id, const fs::path& partial, std::stop_token cancel) {
  models_hash_file(partial, folder.entry(id), cancel);

  // The data must be on stable storage before the rename makes it the model: a crash right after the
  // rename must not leave a model file with holes.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw SttError::file(last_errno());
  if (::fsync(fd) != 0) {
    std::error_code ec = last_errno();
    ::close(fd);
    throw SttError::file(ec);
  }
  ::close(fd);

  std::error_code ec;
  fs::rename(partial, folder.model_path(id), ec);
  if (ec) throw SttError::file(ec);

  // Flushing the folder makes the rename itself durable; where that is impossible the rename still
  // stands, so failures here are ignored.
  int dir_fd = ::open(folder.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }

  models_write_receipt(folder, id);
}

void models_write_receipt(const ModelsFolder& folder, ModelId id) {
  const ModelEntry& entry = folder.entry(id);
  std::error_code ec;
  auto mtime = fs::last_write_time(folder.model_path(id), ec);
  if (ec) throw SttError::file(ec);
  auto mtime_ns = models_mtime_ns(mtime);
  if (!mtime_ns) throw SttError::file("no modification time");

  const std::string text = receipt_text(Receipt{entry.size_bytes, entry.sha256, *mtime_ns});
  const fs::path tmp = folder.receipt_tmp_path(id);
  {
    FilePtr f(std::fopen(tmp.c_str(), "wb"));
    if (!f) throw SttError::file(last_errno());
    if (std::fwrite(text.data(), 1, text.size(), f.get()) != text.size()) throw SttError::file(last_errno());
    std::FILE* raw = f.release();
    if (std::fclose(raw) != 0) throw SttError::file(last_errno());
  }
  fs::rename(tmp, folder.receipt_path(id), ec);
  if (ec) throw SttError::file(ec);
}

}  // namespace vory::stt
