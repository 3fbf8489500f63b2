#include "models.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>

#include <fmt/format.h>

#include "stt_test_support.h"
#include "vory/testing/temp_dir.h"

namespace vory::stt {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

TEST(BuiltinCatalogue, FilesAndSizesInModelIdOrder) {
  const ModelCatalog& c = ModelCatalog::builtin();
  EXPECT_EQ(c.entry(ModelId::ParakeetUnifiedEn).file, "parakeet-unified-en-0.6b-Q8_0.gguf");
  EXPECT_EQ(c.entry(ModelId::ParakeetUnifiedEn).size_bytes, 731357568u);
  EXPECT_EQ(c.entry(ModelId::ParakeetTdtV3).file, "parakeet-tdt-0.6b-v3-Q8_0.gguf");
  EXPECT_EQ(c.entry(ModelId::ParakeetTdtV3).size_bytes, 739508576u);
  EXPECT_EQ(c.entry(ModelId::SileroVad).file, "silero-vad-v6.2-F32.gguf");
  EXPECT_EQ(c.entry(ModelId::SileroVad).size_bytes, 1241056u);
  EXPECT_EQ(c.entry(ModelId::LangId).file, "lang-id-voxlingua107-ecapa-Q8_0.gguf");
  EXPECT_EQ(c.entry(ModelId::LangId).size_bytes, 26693632u);
}

TEST(Receipt, WrittenFormIsCompactInFieldOrder) {
  EXPECT_EQ(receipt_text({1241056, std::string(64, 'a'), 1700000000123456789ull}),
            R"({"bytes":1241056,"sha256":")" + std::string(64, 'a') + R"(","modified_ns":1700000000123456789})");
}

TEST(Receipt, ReadForm) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"written_form", R"({"bytes":5,"sha256":"ab","modified_ns":7})", true},
      {"other_order_spaces", " {\"modified_ns\": 7, \"sha256\": \"ab\", \"bytes\": 5}\n", true},
      {"extra_member", R"({"bytes":5,"sha256":"ab","modified_ns":7,"by":"me"})", true},
      {"missing_member", R"({"bytes":5,"sha256":"ab"})", false},
      {"duplicated_member", R"({"bytes":5,"bytes":5,"sha256":"ab","modified_ns":7})", false},
      {"negative", R"({"bytes":-5,"sha256":"ab","modified_ns":7})", false},
      {"fraction", R"({"bytes":5.5,"sha256":"ab","modified_ns":7})", false},
      {"sha_not_string", R"({"bytes":5,"sha256":12,"modified_ns":7})", false},
      {"trailing_text", R"({"bytes":5,"sha256":"ab","modified_ns":7} x)", false},
      {"array", R"([5,"ab",7])", false},
      {"not_json", "bytes=5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = receipt_parse(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->bytes, 5u);
      EXPECT_EQ(r->sha256, "ab");
      EXPECT_EQ(r->modified_ns, 7u);
    }
  }
}

class ModelsFolderTest : public ::testing::Test {
 protected:
  ModelsFolderTest()
      : contents_{test::random_bytes(3000, 1), test::random_bytes(3100, 2), test::random_bytes(1000, 3),
                  test::random_bytes(2000, 4)},
        folder_{dir_.path(), test::catalog_for(contents_)} {}

  void put_model(ModelId id) { write_file(folder_.model_path(id), contents_[model_index(id)]); }
  const ModelEntry& entry(ModelId id) const { return folder_.entry(id); }

  testing::TempDir dir_;
  std::array<std::string, kModelCount> contents_;
  ModelsFolder folder_;
};

TEST_F(ModelsFolderTest, InstallVerifiesRenamesAndWritesTheReceiptLast) {
  const ModelId id = ModelId::SileroVad;
  EXPECT_FALSE(models_check_receipt(folder_, id));
  EXPECT_EQ(models_have_bytes(folder_, id), 0u);

  write_file(folder_.partial_path(id), contents_[2].substr(0, 400));
  EXPECT_EQ(models_have_bytes(folder_, id), 400u);
  write_file(folder_.partial_path(id), contents_[2]);
  models_install(folder_, id, folder_.partial_path(id), {});

  EXPECT_TRUE(models_check_receipt(folder_, id));
  EXPECT_FALSE(fs::exists(folder_.partial_path(id)));
  EXPECT_FALSE(fs::exists(folder_.receipt_tmp_path(id)));
  EXPECT_EQ(read_file(folder_.model_path(id)), contents_[2]);
  EXPECT_EQ(models_have_bytes(folder_, id), 1000u);
  auto receipt = receipt_parse(read_file(folder_.receipt_path(id)));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->bytes, 1000u);
  EXPECT_EQ(receipt->sha256, entry(id).sha256);
}

TEST_F(ModelsFolderTest, ReceiptStopsMatchingWhenFileOrReceiptChanges) {
  const ModelId id = ModelId::LangId;
  put_model(id);
  models_write_receipt(folder_, id);
  ASSERT_TRUE(models_check_receipt(folder_, id));

  // Touched (copied back from a backup, say): no longer installed until re-verified.
  auto t = fs::last_write_time(folder_.model_path(id));
  fs::last_write_time(folder_.model_path(id), t + std::chrono::seconds(5));
  EXPECT_FALSE(models_check_receipt(folder_, id));
  models_write_receipt(folder_, id);
  EXPECT_TRUE(models_check_receipt(folder_, id));

  // The right digest in upper case is not the digest.
  auto receipt = *receipt_parse(read_file(folder_.receipt_path(id)));
  std::string upper = receipt.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_file(folder_.receipt_path(id), receipt_text({receipt.bytes, upper, receipt.modified_ns}));
  EXPECT_FALSE(models_check_receipt(folder_, id));

  write_file(folder_.receipt_path(id), "not json");
  EXPECT_FALSE(models_check_receipt(folder_, id));
}

TEST_F(ModelsFolderTest, HashFileFailures) {
  const ModelEntry& e = entry(ModelId::LangId);
  const fs::path path = dir_ / "candidate";

  write_file(path, contents_[3].substr(0, e.size_bytes - 1));
  try {
    models_hash_file(path, e, {});
    FAIL() << "short file accepted";
  } catch (const SttError& err) {
    EXPECT_EQ(err.kind(), SttError::Kind::Checksum);
    EXPECT_EQ(err.message(), "checksum mismatch for LangId: 1999 bytes, expected 2000");
  }

  std::string other = test::random_bytes(e.size_bytes, 99);
  write_file(path, other);
  try {
    models_hash_file(path, e, {});
    FAIL() << "wrong content accepted";
  } catch (const SttError& err) {
    EXPECT_EQ(err.message(), "checksum mismatch for LangId: SHA-256 " + test::sha256_hex(other));
  }

  write_file(path, contents_[3]);
  std::stop_source stop;
  stop.request_stop();
  try {
    models_hash_file(path, e, stop.get_token());
    FAIL() << "canceled hash went on";
  } catch (const SttError& err) {
    EXPECT_EQ(err.kind(), SttError::Kind::Canceled);
  }
  EXPECT_NO_THROW(models_hash_file(path, e, {}));

  try {
    models_hash_file(dir_ / "missing", e, {});
    FAIL();
  } catch (const SttError& err) {
    EXPECT_EQ(err.kind(), SttError::Kind::File);
  }
}

TEST_F(ModelsFolderTest, FailedInstallLeavesNothingInstalled) {
  const ModelId id = ModelId::ParakeetUnifiedEn;
  std::string corrupt = contents_[0];
  corrupt[1234] ^= 0x5a;
  write_file(folder_.partial_path(id), corrupt);
  EXPECT_THROW(models_install(folder_, id, folder_.partial_path(id), {}), SttError);
  EXPECT_FALSE(fs::exists(folder_.model_path(id)));
  EXPECT_FALSE(fs::exists(folder_.receipt_path(id)));
  EXPECT_FALSE(models_check_receipt(folder_, id));
}

TEST_F(ModelsFolderTest, OversizedPartialReportsTheCatalogueSize) {
  write_file(folder_.partial_path(ModelId::SileroVad), contents_[2] + "extra");
  EXPECT_EQ(models_have_bytes(folder_, ModelId::SileroVad), 1000u);
}

TEST_F(ModelsFolderTest, FileDatedBefore1970HasNoReceipt) {
  const ModelId id = ModelId::SileroVad;
  put_model(id);
  using namespace std::chrono;
  auto before_1970 = file_clock::from_sys(sys_seconds(sys_days{year{1969} / 6 / 1}));
  fs::last_write_time(folder_.model_path(id), before_1970);
  EXPECT_EQ(models_mtime_ns(fs::last_write_time(folder_.model_path(id))), std::nullopt);
  try {
    models_write_receipt(folder_, id);
    FAIL();
  } catch (const SttError& err) {
    EXPECT_EQ(err.message(), "file error: no modification time");
  }
  EXPECT_FALSE(models_check_receipt(folder_, id));
}

TEST(ModelEntryPinned, NeedsRepoRevisionAndDigest) {
  ModelEntry e{"f", "org/name", std::string(40, 'a'), std::string(64, 'b'), 1, ModelId::SileroVad};
  EXPECT_TRUE(model_entry_pinned(e));
  ModelEntry no_digest = e;
  no_digest.sha256.clear();
  EXPECT_FALSE(model_entry_pinned(no_digest));
  ModelEntry upper = e;
  upper.revision = std::string(40, 'A');
  EXPECT_FALSE(model_entry_pinned(upper));
  // The repository id becomes part of the download address's path.
  for (const char* repo : {"", "org", "org/", "/name", "org/name/x", "../name", "org/..", "org/na me", "org/n%2f",
                           "org/n?x", "org\\name"}) {
    ModelEntry bad = e;
    bad.repo = repo;
    EXPECT_FALSE(model_entry_pinned(bad)) << repo;
  }
  ModelEntry dotted = e;
  dotted.repo = "Org-1/name_v2.1";
  EXPECT_TRUE(model_entry_pinned(dotted));
}

std::string pins_json(const std::string& replace_lang_id = "") {
  auto pin = [](int i, std::uint64_t size) {
    return fmt::format(R"({{"repo":"vory-test/m{}","revision":"{}","sha256":"{}","size_bytes":{}}})", i,
                       std::string(40, static_cast<char>('a' + i)), std::string(64, static_cast<char>('0' + i)), size);
  };
  return fmt::format(R"({{"ParakeetUnifiedEn":{},"ParakeetTdtV3":{},"SileroVad":{},"LangId":{}}})", pin(0, 10),
                     pin(1, 11), pin(2, 12), replace_lang_id.empty() ? pin(3, 13) : replace_lang_id);
}

TEST(CatalogueWithPins, ReplacesPinsAndSizesButNotFileNames) {
  const ModelCatalog c = ModelCatalog::with_pins(pins_json());
  for (std::size_t i = 0; i < kModelCount; ++i) {
    const ModelEntry& e = c.entry(static_cast<ModelId>(i));
    EXPECT_EQ(e.file, ModelCatalog::builtin().entry(static_cast<ModelId>(i)).file);
    EXPECT_EQ(e.repo, "vory-test/m" + std::to_string(i));
    EXPECT_EQ(e.size_bytes, 10 + i);
    EXPECT_TRUE(model_entry_pinned(e));
  }
}

TEST(CatalogueWithPins, RefusesIncompleteOrUnsafeFiles) {
  const std::string good_lang = R"({"repo":"a/b","revision":")" + std::string(40, 'd') + R"(","sha256":")" +
                                std::string(64, 'e') + R"(","size_bytes":5})";
  EXPECT_NO_THROW(ModelCatalog::with_pins(pins_json(good_lang)));
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not JSON", "{"},
      {"trailing text", pins_json() + " x"},
      {"not an object", "[]"},
      {"a model missing", R"({"ParakeetUnifiedEn":{}})"},
      {"an unknown model", pins_json().substr(0, pins_json().size() - 1) + R"(,"Whisper":{}})"},
      {"path in the repository", pins_json(R"({"repo":"../../x","revision":")" + std::string(40, 'd') +
                                           R"(","sha256":")" + std::string(64, 'e') + R"(","size_bytes":5})")},
      {"short digest",
       pins_json(R"({"repo":"a/b","revision":")" + std::string(40, 'd') + R"(","sha256":"abc","size_bytes":5})")},
      {"zero size", pins_json(R"({"repo":"a/b","revision":")" + std::string(40, 'd') + R"(","sha256":")" +
                              std::string(64, 'e') + R"(","size_bytes":0})")},
      {"negative size", pins_json(R"({"repo":"a/b","revision":")" + std::string(40, 'd') + R"(","sha256":")" +
                                  std::string(64, 'e') + R"(","size_bytes":-5})")},
      {"size as text", pins_json(R"({"repo":"a/b","revision":")" + std::string(40, 'd') + R"(","sha256":")" +
                                 std::string(64, 'e') + R"(","size_bytes":"5"})")},
  };
  for (const Case& c : cases) EXPECT_THROW(ModelCatalog::with_pins(c.text), std::invalid_argument) << c.name;
}

TEST(CatalogueWithPins, FromTheEnvironment) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.unset(std::string(kCatalogueEnv));
  EXPECT_EQ(ModelCatalog::from_environment().entry(ModelId::SileroVad).size_bytes, 1241056u);
  write_file(dir.path() / "pins.json", pins_json());
  env.set(std::string(kCatalogueEnv), (dir.path() / "pins.json").string());
  EXPECT_EQ(ModelCatalog::from_environment().entry(ModelId::SileroVad).size_bytes, 12u);
  write_file(dir.path() / "pins.json", "{}");
  EXPECT_THROW(ModelCatalog::from_environment(), std::runtime_error);
  env.set(std::string(kCatalogueEnv), (dir.path() / "absent.json").string());
  EXPECT_THROW(ModelCatalog::from_environment(), std::runtime_error);
}

}  // namespace
}  // namespace vory::stt
