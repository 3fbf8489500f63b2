#include "vory/testing/gguf_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "vory/testing/temp_dir.h"

namespace vory::testing {
namespace {

struct Loaded {
  gguf_context* gguf = nullptr;
  ggml_context* data = nullptr;
  ~Loaded() {
    if (gguf) gguf_free(gguf);
    if (data) ggml_free(data);
  }
};

std::unique_ptr<Loaded> load(const std::filesystem::path& path) {
  auto l = std::make_unique<Loaded>();
  l->gguf = gguf_init_from_file(path.c_str(), gguf_init_params{false, &l->data});
  return l;
}

std::vector<float> tensor_floats(ggml_context* ctx, const char* name) {
  const ggml_tensor* t = ggml_get_tensor(ctx, name);
  if (t == nullptr) return {};
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F32) {
    std::memcpy(out.data(), t->data, out.size() * sizeof(float));
  } else {
    ggml_get_type_traits(t->type)->to_float(t->data, out.data(), ggml_nelements(t));
  }
  return out;
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

TEST(GgufBuilder, KeysOfEveryTypeReadBack) {
  TempDir dir;
  GgufBuilder b;
  b.set_string("general.architecture", "tiny")
      .set_u8("k.u8", 200)
      .set_i8("k.i8", -100)
      .set_u16("k.u16", 60000)
      .set_i16("k.i16", -30000)
      .set_u32("k.u32", 4000000000u)
      .set_i32("k.i32", -2000000000)
      .set_u64("k.u64", 1ull << 60)
      .set_i64("k.i64", -(1ll << 60))
      .set_f32("k.f32", 0.25f)
      .set_f64("k.f64", 1e-300)
      .set_bool("k.bool", true)
      .set_array_string("k.strs", {"a", "", "ünï"})
      .set_array_i32("k.i32s", {1, -2, 3})
      .set_array_u64("k.u64s", {7, 8})
      .set_array_f32("k.f32s", {0.5f, -1.5f})
      .set_array_bool("k.bools", {true, false, true});
  b.set_u32("k.u32", 5);  // replacing keeps one entry
  b.write(dir.path() / "kv.gguf");

  auto l = load(dir.path() / "kv.gguf");
  ASSERT_NE(l->gguf, nullptr);
  gguf_context* g = l->gguf;
  auto id = [&](const char* k) { return gguf_find_key(g, k); };
  EXPECT_EQ(gguf_get_n_kv(g), 17);
  EXPECT_STREQ(gguf_get_val_str(g, id("general.architecture")), "tiny");
  EXPECT_EQ(gguf_get_val_u8(g, id("k.u8")), 200);
  EXPECT_EQ(gguf_get_val_i8(g, id("k.i8")), -100);
  EXPECT_EQ(gguf_get_val_u16(g, id("k.u16")), 60000);
  EXPECT_EQ(gguf_get_val_i16(g, id("k.i16")), -30000);
  EXPECT_EQ(gguf_get_val_u32(g, id("k.u32")), 5u);
  EXPECT_EQ(gguf_get_val_i32(g, id("k.i32")), -2000000000);
  EXPECT_EQ(gguf_get_val_u64(g, id("k.u64")), 1ull << 60);
  EXPECT_EQ(gguf_get_val_i64(g, id("k.i64")), -(1ll << 60));
  EXPECT_EQ(gguf_get_val_f32(g, id("k.f32")), 0.25f);
  EXPECT_EQ(gguf_get_val_f64(g, id("k.f64")), 1e-300);
  EXPECT_TRUE(gguf_get_val_bool(g, id("k.bool")));

  ASSERT_EQ(gguf_get_arr_type(g, id("k.strs")), GGUF_TYPE_STRING);
  ASSERT_EQ(gguf_get_arr_n(g, id("k.strs")), 3u);
  EXPECT_STREQ(gguf_get_arr_str(g, id("k.strs"), 1), "");
  EXPECT_STREQ(gguf_get_arr_str(g, id("k.strs"), 2), "ünï");

  ASSERT_EQ(gguf_get_arr_type(g, id("k.i32s")), GGUF_TYPE_INT32);
  const auto* ints = static_cast<const int32_t*>(gguf_get_arr_data(g, id("k.i32s")));
  EXPECT_EQ((std::vector<int32_t>(ints, ints + 3)), (std::vector<int32_t>{1, -2, 3}));
  ASSERT_EQ(gguf_get_arr_type(g, id("k.u64s")), GGUF_TYPE_UINT64);
  EXPECT_EQ(static_cast<const uint64_t*>(gguf_get_arr_data(g, id("k.u64s")))[1], 8u);
  ASSERT_EQ(gguf_get_arr_type(g, id("k.f32s")), GGUF_TYPE_FLOAT32);
  EXPECT_EQ(static_cast<const float*>(gguf_get_arr_data(g, id("k.f32s")))[1], -1.5f);
  ASSERT_EQ(gguf_get_arr_type(g, id("k.bools")), GGUF_TYPE_BOOL);
  const auto* bools = static_cast<const int8_t*>(gguf_get_arr_data(g, id("k.bools")));
  EXPECT_EQ((std::vector<int8_t>(bools, bools + 3)), (std::vector<int8_t>{1, 0, 1}));
}

TEST(GgufBuilder, TensorsRoundTripInTheirTypes) {
  TempDir dir;
  const auto w = random_floats(64 * 3, 7);
  const auto v = random_floats(32, 8, 0.1f);
  GgufBuilder b;
  b.set_string("general.architecture", "tiny");
  b.add_tensor("w.f32", {64, 3}, GGML_TYPE_F32, w)
      .add_tensor("w.f16", {64, 3}, GGML_TYPE_F16, w)
      .add_tensor("w.q8", {64, 3}, GGML_TYPE_Q8_0, w)
      .add_tensor("w.q4k", {256, 1}, GGML_TYPE_Q4_K, random_floats(256, 9))
      .add_tensor("v", {32}, GGML_TYPE_BF16, v)
      .add_tensor_i32("ids", {2, 2}, {1, 2, 3, -4});
  b.write(dir.path() / "t.gguf");

  auto l = load(dir.path() / "t.gguf");
  ASSERT_NE(l->gguf, nullptr);
  ASSERT_EQ(gguf_get_n_tensors(l->gguf), 6);
  const int64_t q8 = gguf_find_tensor(l->gguf, "w.q8");
  EXPECT_EQ(gguf_get_tensor_type(l->gguf, q8), GGML_TYPE_Q8_0);
  EXPECT_EQ(gguf_get_tensor_ne(l->gguf, q8)[0], 64);
  EXPECT_EQ(gguf_get_tensor_ne(l->gguf, q8)[1], 3);
  for (int64_t i = 0; i < gguf_get_n_tensors(l->gguf); ++i) {
    EXPECT_EQ(gguf_get_tensor_offset(l->gguf, i) % GGUF_DEFAULT_ALIGNMENT, 0u);
  }

  EXPECT_EQ(tensor_floats(l->data, "w.f32"), w);
  EXPECT_LT(max_abs_diff(tensor_floats(l->data, "w.f16"), w), 1e-3f);
  EXPECT_LT(max_abs_diff(tensor_floats(l->data, "w.q8"), w), 2e-2f);
  EXPECT_LT(max_abs_diff(tensor_floats(l->data, "v"), v), 1e-3f);
  const ggml_tensor* ids = ggml_get_tensor(l->data, "ids");
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(ids->type, GGML_TYPE_I32);
  EXPECT_EQ(static_cast<const int32_t*>(ids->data)[3], -4);
}

TEST(GgufBuilder, AlignmentKeyMovesTheData) {
  TempDir dir;
  GgufBuilder b;
  b.set_u32(GGUF_KEY_GENERAL_ALIGNMENT, 256);
  b.add_tensor("a", {3}, GGML_TYPE_F32, {1, 2, 3}).add_tensor("b", {5}, GGML_TYPE_F32, {4, 5, 6, 7, 8});
  b.write(dir.path() / "a.gguf");
  auto l = load(dir.path() / "a.gguf");
  ASSERT_NE(l->gguf, nullptr);
  EXPECT_EQ(gguf_get_alignment(l->gguf), 256u);
  EXPECT_EQ(gguf_get_data_offset(l->gguf) % 256, 0u);
  EXPECT_EQ(gguf_get_tensor_offset(l->gguf, 1), 256u);
  EXPECT_EQ(tensor_floats(l->data, "b"), (std::vector<float>{4, 5, 6, 7, 8}));
}

TEST(GgufBuilder, EveryDefectIsRefusedByTheReader) {
  TempDir dir;
  GgufBuilder b;
  b.set_string("general.architecture", "tiny").set_u32("k", 1);
  b.add_tensor("a", {32, 2}, GGML_TYPE_F32, random_floats(64, 1));
  b.add_tensor("b", {32}, GGML_TYPE_Q8_0, random_floats(32, 2));

  auto good = load((b.write(dir.path() / "good.gguf"), dir.path() / "good.gguf"));
  ASSERT_NE(good->gguf, nullptr);
  for (GgufDefect d : all_gguf_defects()) {
    SCOPED_TRACE(to_string(d));
    const auto path = dir.path() / (std::string(to_string(d)) + ".gguf");
    b.write_with_defect(path, d);
    EXPECT_EQ(load(path)->gguf, nullptr);
  }
  b.write_truncated(dir.path() / "cut.gguf", 30);
  EXPECT_EQ(load(dir.path() / "cut.gguf")->gguf, nullptr);
}

TEST(GgufBuilder, DefectsNeedWhatTheyBreak) {
  GgufBuilder empty;
  EXPECT_THROW(empty.bytes_with_defect(GgufDefect::BadKvType), std::logic_error);
  EXPECT_THROW(empty.bytes_with_defect(GgufDefect::BadTensorType), std::logic_error);
  EXPECT_THROW(empty.bytes_with_defect(GgufDefect::TruncatedMetadata), std::logic_error);
  EXPECT_NO_THROW(empty.bytes_with_defect(GgufDefect::BadMagic));
}

TEST(GgufBuilder, BadInputThrowsInsteadOfAborting) {
  GgufBuilder b;
  b.add_tensor("x", {32}, GGML_TYPE_F32, random_floats(32, 1));
  EXPECT_THROW(b.add_tensor("x", {32}, GGML_TYPE_F32, random_floats(32, 1)), std::invalid_argument);
  EXPECT_THROW(b.add_tensor("y", {32}, GGML_TYPE_F32, random_floats(31, 1)), std::invalid_argument);
  EXPECT_THROW(b.add_tensor("y", {30}, GGML_TYPE_Q8_0, random_floats(30, 1)), std::invalid_argument);
  EXPECT_THROW(b.add_tensor("y", {0}, GGML_TYPE_F32, {}), std::invalid_argument);
  EXPECT_THROW(b.add_tensor(std::string(GGML_MAX_NAME, 'n'), {1}, GGML_TYPE_F32, {1}), std::invalid_argument);
  EXPECT_THROW(b.add_tensor("y", {256}, GGML_TYPE_IQ2_XXS, random_floats(256, 1)), std::invalid_argument);
  EXPECT_THROW(b.add_tensor_bytes("y", {4}, GGML_TYPE_F32, std::vector<uint8_t>(15)), std::invalid_argument);
  EXPECT_THROW(b.set_string(GGUF_KEY_GENERAL_ALIGNMENT, "32"), std::invalid_argument);
  EXPECT_THROW(b.set_u32(GGUF_KEY_GENERAL_ALIGNMENT, 48), std::invalid_argument);
  EXPECT_EQ(b.tensor_count(), 1u);
}

TEST(GgufBuilder, RandomFloatsAreReproducibleAndBounded) {
  const auto a = random_floats(1000, 42, 0.5f);
  EXPECT_EQ(a, random_floats(1000, 42, 0.5f));
  EXPECT_NE(a, random_floats(1000, 43, 0.5f));
  for (float v : a) {
    EXPECT_GE(v, -0.5f);
    EXPECT_LE(v, 0.5f);
  }
}

}  // namespace
}  // namespace vory::testing
