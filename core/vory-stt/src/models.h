#pragma once
// The model catalogue and the files of each model in the models folder.
//
// A model counts as installed only while a receipt, written after a full size and SHA-256 check, still
// matches the file's size and modification time. The receipt lets start-up and every status query
// answer without hashing files of over 700 MB; only an installation hashes.
//
// Files of one model, by the entry's `file` name:
//   <file>                      the installed model
//   <file>.partial              a download in progress; its length is what has been fetched
//   <file>.verified.json        the receipt {"bytes":N,"sha256":"…","modified_ns":N}
//   <file>.verified.json.tmp    the receipt being written, renamed over the receipt
//
// Every operation is plain file work without locks and may run on any thread. The installation order
// (digest check, flush, rename, receipt last through a temporary file and a rename) keeps
// models_check_receipt false until the complete file and its complete receipt are both in place.
// Failing operations throw SttError (File, Checksum or Canceled).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "stt_error.h"

namespace vory::stt {

// Names a file of replacement hub pins for the catalogue (ModelCatalog::from_environment).
inline constexpr std::string_view kCatalogueEnv = "VORY_STT_CATALOGUE";

struct ModelEntry {
  std::string file;      // file name inside the models folder
  std::string repo;      // repository id on the model hub: "organisation/name"
  std::string revision;  // hub revision to fetch: 40 lower-case hexadecimal characters
  std::string sha256;    // expected digest: 64 lower-case hexadecimal characters
  std::uint64_t size_bytes = 0;
  ModelId id = ModelId::ParakeetUnifiedEn;
};

// Whether the entry names a fetchable, checkable file: a repository of two plain path components
// ("organisation/name"), a 40-character revision and a 64-character digest, both in lower-case
// hexadecimal.
bool model_entry_pinned(const ModelEntry& entry);

// Four entries indexed by ModelId. The built-in catalogue is the product's; tests build their own with
// the sizes and digests of generated files and run the same code.
class ModelCatalog {
 public:
  // Entries must come in ModelId order, each with its own id.
  explicit ModelCatalog(std::array<ModelEntry, kModelCount> entries);
  static const ModelCatalog& builtin();

  const ModelEntry& entry(ModelId id) const { return entries_[model_index(id)]; }

  // The built-in catalogue with the hub pins and sizes replaced from a JSON object keyed by the model
  // names ("ParakeetUnifiedEn", "ParakeetTdtV3", "SileroVad", "LangId"), each
  // {"repo":…,"revision":…,"sha256":…,"size_bytes":N}. All four are required and must be pinned; the
  // file names stay the product's. Test runs use it to point the program at generated models on a
  // stand-in hub. Throws std::invalid_argument naming what is wrong.
  static ModelCatalog with_pins(std::string_view json_text);
  // The catalogue the program runs with: the built-in one, or, when the environment variable
  // VORY_STT_CATALOGUE names a file, that file's pins (with_pins). Throws std::runtime_error when the
  // file cannot be read or is refused.
  static ModelCatalog from_environment();

 private:
  std::array<ModelEntry, kModelCount> entries_;
};

// The models folder and the catalogue its files are checked against.
struct ModelsFolder {
  std::filesystem::path dir;
  ModelCatalog catalog = ModelCatalog::builtin();

  const ModelEntry& entry(ModelId id) const { return catalog.entry(id); }
  std::filesystem::path model_path(ModelId id) const;
  std::filesystem::path partial_path(ModelId id) const;
  std::filesystem::path receipt_path(ModelId id) const;
  std::filesystem::path receipt_tmp_path(ModelId id) const;
};

struct Receipt {
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t modified_ns = 0;
};

// The written form: compact, members in the order bytes, sha256, modified_ns, no line end.
std::string receipt_text(const Receipt& receipt);
// A JSON object with the three members (any order, each exactly once, non-negative integers and a
// string), unknown members ignored, only white space after it; std::nullopt otherwise.
std::optional<Receipt> receipt_parse(std::string_view text);

// A file's last-write time in nanoseconds since 1970; none before 1970.
std::optional<std::uint64_t> models_mtime_ns(std::filesystem::file_time_type time);

// The fast test whether a model is installed: file size, receipt and modification time agree with the
// catalogue. Never fails; every problem reads as not installed. No hashing.
bool models_check_receipt(const ModelsFolder& folder, ModelId id);

// How much of the model is on disk: the catalogue size when installed, else the ".partial" length (at
// most the catalogue size), else 0.
std::uint64_t models_have_bytes(const ModelsFolder& folder, ModelId id);

// Size and SHA-256 check of any file against the entry. The cancel token is read before every 1 MiB
// read. Throws File, Checksum ("{} bytes, expected {}" or "SHA-256 {digest}") or Canceled.
void models_hash_file(const std::filesystem::path& path, const ModelEntry& entry, std::stop_token cancel);

// Verifies a finished download, flushes it, renames it into place and writes its receipt.
void models_install(const ModelsFolder& folder, ModelId id, const std::filesystem::path& partial,
                    std::stop_token cancel);

// Writes the receipt of an installed, verified model (through the temporary file and a rename).
void models_write_receipt(const ModelsFolder& folder, ModelId id);

}  // namespace vory::stt
