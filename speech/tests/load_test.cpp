// Model loading: container recognition, the registry and its role check, backend requests, queries,
// and the mapped and copied weight paths.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "backend.h"
#include "gguf_keys.h"
#include "test_support.h"

namespace transcribe::test {
namespace {

void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

TEST(Load, ArgumentsAndMissingFiles) {
  TempDir dir;
  transcribe_model* m = reinterpret_cast<transcribe_model*>(0x1);
  EXPECT_EQ(transcribe_model_load_file("x", nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(transcribe_model_load_file(nullptr, nullptr, &m), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(transcribe_model_load_file((dir / "absent.gguf").c_str(), nullptr, &m), TRANSCRIBE_ERR_FILE_NOT_FOUND);
  write_bytes(dir / "short", "GGU");
  EXPECT_EQ(transcribe_model_load_file((dir / "short").c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(m, nullptr);
}

TEST(Load, GgufHeaderKeys) {
  RegisterTiny reg;
  TempDir dir;
  transcribe_model* m = nullptr;
  GgufBuilder no_arch;
  no_arch.set_u32("x", 1);
  no_arch.write(dir / "a.gguf");
  EXPECT_EQ(transcribe_model_load_file((dir / "a.gguf").c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);
  GgufBuilder num_arch;
  num_arch.set_u32("general.architecture", 1);
  num_arch.write(dir / "b.gguf");
  EXPECT_EQ(transcribe_model_load_file((dir / "b.gguf").c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);
  auto bad_variant = tiny_builder();
  bad_variant.set_u32("stt.variant", 3);
  bad_variant.write(dir / "c.gguf");
  EXPECT_EQ(transcribe_model_load_file((dir / "c.gguf").c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);
  LogCapture cap;
  tiny_builder("parakeeet").write(dir / "d.gguf");
  EXPECT_EQ(transcribe_model_load_file((dir / "d.gguf").c_str(), nullptr, &m), TRANSCRIBE_ERR_UNSUPPORTED_ARCH);
  // A listed family's name reaches that family's loader, which refuses a file without its keys.
  tiny_builder("granite_speech_nar").write(dir / "e.gguf");
  EXPECT_EQ(transcribe_model_load_file((dir / "e.gguf").c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(m, nullptr);
}

TEST(Load, EveryGgufDefectIsAGgufError) {
  RegisterTiny reg;
  TempDir dir;
  for (GgufDefect d : vory::testing::all_gguf_defects()) {
    SCOPED_TRACE(vory::testing::to_string(d));
    const auto path = dir / "defect.gguf";
    tiny_builder().write_with_defect(path, d);
    transcribe_model* m = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &m);
    EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(m, nullptr);
    transcribe_model_free(m);
  }
}

// Files ggml's parser must never see: the header walk refuses them first and names the cause.
TEST(Load, HeaderPrecheckRefusesHostileHeaders) {
  TempDir dir;
  const auto path = dir / "h.gguf";
  auto header = [](int64_t n_tensors, int64_t n_kv) {
    std::string s = "GGUF" + le32(3);
    s.append(reinterpret_cast<const char*>(&n_tensors), 8);
    s.append(reinterpret_cast<const char*>(&n_kv), 8);
    return s;
  };
  auto str = [](const std::string& v) {
    const uint64_t n = v.size();
    return std::string(reinterpret_cast<const char*>(&n), 8) + v;
  };
  auto i64 = [](int64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  const std::string pad(256, '\0');
  const Case cases[] = {
      {"kv type past the enum", header(0, 1) + str("k") + le32(13) + pad, "key-value pair 0 has invalid type 13"},
      {"negative kv type", header(0, 1) + str("k") + le32(0xFFFFFFFFu) + pad, "key-value pair 0 has invalid type -1"},
      {"nested array", header(0, 1) + str("k") + le32(9) + le32(9) + i64(1) + pad,
       "key-value pair 0 has invalid type 9"},
      {"array longer than the file", header(0, 1) + str("k") + le32(9) + le32(4) + i64(int64_t{1} << 60) + pad,
       "value of key-value pair 0 does not fit the file"},
      {"tensor type past the enum", header(1, 0) + str("t") + le32(1) + i64(4) + le32(200) + i64(0) + pad,
       "tensor 0 has invalid type 200"},
      {"dimensions whose product overflows",
       header(1, 0) + str("t") + le32(4) + i64(int64_t{1} << 40) + i64(int64_t{1} << 40) + i64(1) + i64(1) + le32(0) +
           i64(0) + pad,
       "tensor 0 is larger than the file"},
      {"first dimension at the largest value",
       header(1, 0) + str("t") + le32(1) + i64(INT64_MAX) + le32(2) + i64(0) + pad,  // Q4_0: blocks of 32
       "tensor 0 is larger than the file"},
      {"huge tensor count", header(int64_t{1} << 50, 0) + pad, "tensor count 1125899906842624 does not fit the file"},
      {"negative kv count", header(0, -1) + pad, "key-value count -1 does not fit the file"},
      {"too many dimensions", header(1, 0) + str("t") + le32(5) + pad, "tensor 0 has 5 dimensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(path, c.bytes);
    LogCapture log;
    transcribe_model* m = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.contains_at(kLogError, std::string("transcribe_model_load_file: invalid GGUF file: ") + c.reason))
        << (log.lines().empty() ? "" : log.lines().back().text);
  }
  // A valid file passes the walk untouched.
  std::string why;
  tiny_builder().write(path);
  EXPECT_TRUE(gguf_header_precheck(path.c_str(), why)) << why;
}

TEST(Load, LegacyContainersRouteToTheirFamilies) {
  TempDir dir;
  write_bytes(dir / "silero.bin", "lmgg" + le32(10) + "silero-16k" + std::string(16, '\0'));
  write_bytes(dir / "whisper.bin", "lmgg" + le32(9) + "silero-16k" + std::string(16, '\0'));
  write_bytes(dir / "short.bin", "lmgg");
  transcribe_model* m = nullptr;
  {
    // The built-in Silero family takes its container and refuses this truncated one.
    LogCapture log;
    EXPECT_EQ(transcribe_model_load_file((dir / "silero.bin").c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains("silero_vad: invalid or unsupported Silero .bin"));
  }
  // Every other container goes to the whisper family, which reads its header strictly.
  for (const char* name : {"whisper.bin", "short.bin"}) {
    LogCapture log;
    EXPECT_EQ(transcribe_model_load_file((dir / name).c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains("whisper-bin: short read on hparams"));
    EXPECT_EQ(m, nullptr);
  }
}

TEST(Load, RoleCheck) {
  RegisterTiny reg;
  TempDir dir;
  tiny_builder().write(dir / "t.gguf");
  const std::string path = (dir / "t.gguf").string();
  struct Case {
    int32_t roles;
    int status;
    const char* message;
  };
  const Case cases[] = {{0, 0, nullptr},
                        {1, 0, nullptr},
                        {16, 2, "arch 'tiny' sets an unknown role bit (roles 0x10)"},
                        {2, 2, "sets the DIARIZE role without a diarize ops table"},
                        {4, 2, "sets the LANGID role without a langid ops table"},
                        {8, 2, "sets the VAD role without a vad ops table"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.roles);
    LogCapture cap;
    knobs().roles = c.roles;
    transcribe_model* m = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &m), c.status);
    if (c.message != nullptr) {
      EXPECT_TRUE(cap.contains(c.message));
      EXPECT_EQ(m, nullptr);
    } else {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->roles, 1);
      EXPECT_EQ(m->metadata.at("general.architecture"), "tiny");
    }
    transcribe_model_free(m);
  }
  static const ArchOps* no_run_ptr = nullptr;
  static const ArchOps no_run{.name = "tiny_norun",
                              .load = [](LoadContext& c, const transcribe_model_params& p, transcribe_model** o) {
                                const transcribe_status st = tiny_ops().load(c, p, o);
                                if (*o != nullptr) (*o)->ops = no_run_ptr;
                                return st;
                              }};
  no_run_ptr = &no_run;
  // A family load that returns roles 0 without run hooks serves no role.
  registry_register_for_testing(&no_run);
  tiny_builder("tiny_norun").write(dir / "n.gguf");
  knobs().roles = 0;
  LogCapture cap;
  transcribe_model* m = nullptr;
  EXPECT_EQ(transcribe_model_load_file((dir / "n.gguf").c_str(), nullptr, &m), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(cap.contains("transcribe_model_load_file: arch 'tiny_norun' serves no role (roles 0x0)"));
  EXPECT_EQ(m, nullptr);
  registry_unregister_for_testing(&no_run);
}

TEST(Load, BackendRequestsAndParams) {
  RegisterTiny reg;
  TempDir dir;
  tiny_builder().write(dir / "t.gguf");
  for (int32_t bad : {7, -1}) {
    LogCapture cap;
    transcribe_model_params p;
    transcribe_info32_init(&p);
    p.backend = bad;
    transcribe_model* m = nullptr;
    EXPECT_EQ(transcribe_model_load_file((dir / "t.gguf").c_str(), &p, &m), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(cap.contains("transcribe_model_load_file: invalid backend request " + std::to_string(bad)));
  }
  transcribe_model_params p;
  transcribe_info32_init(&p);
  p.struct_size = 23;
  transcribe_model* m = nullptr;
  EXPECT_EQ(transcribe_model_load_file((dir / "t.gguf").c_str(), &p, &m), TRANSCRIBE_ERR_STRUCT_SIZE);
  p.struct_size = 24;
  p.no_mmap = 0xEE;  // past the caller's record: not read
  LogCapture cap;
  ASSERT_EQ(transcribe_model_load_file((dir / "t.gguf").c_str(), &p, &m), TRANSCRIBE_OK);
  EXPECT_TRUE(cap.contains("tiny: weights memory-mapped:"));
  EXPECT_STREQ(transcribe_model_backend_name(m), "CPU");
  transcribe_device dev = transcribe_model_device(m);
  ASSERT_NE(dev, nullptr);
  transcribe_device_info info;
  transcribe_info64_init(&info);
  ASSERT_EQ(transcribe_device_get_info(dev, &info), TRANSCRIBE_OK);
  EXPECT_STREQ(info.kind, "cpu");
  EXPECT_EQ(info.type, 0);
  EXPECT_NE(info.name, nullptr);
  info.struct_size = 31;
  EXPECT_EQ(transcribe_device_get_info(dev, &info), TRANSCRIBE_ERR_STRUCT_SIZE);
  transcribe_device_info untouched;
  std::memset(&untouched, 0x7A, sizeof untouched);
  untouched.struct_size = 64;
  int fake = 0;
  EXPECT_EQ(transcribe_device_get_info(&fake, &untouched), TRANSCRIBE_ERR_INVALID_ARG);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&untouched)[8], 0x7A);
  EXPECT_EQ(transcribe_device_get_info(dev, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
  transcribe_model_free(m);
  EXPECT_STREQ(transcribe_model_backend_name(nullptr), "");
  EXPECT_EQ(transcribe_model_device(nullptr), nullptr);
}

TEST(Load, CapabilitiesRecord) {
  RegisterTiny reg;
  TempDir dir;
  auto b = tiny_builder();
  b.set_bool("stt.capability.translate", true);
  b.set_array_string("general.languages", {"en", "de"});
  b.write(dir / "t.gguf");
  knobs().features = TRANSCRIBE_FEATURE_VOCABULARY;
  transcribe_model* m = nullptr;
  ASSERT_EQ(transcribe_model_load_file((dir / "t.gguf").c_str(), nullptr, &m), TRANSCRIBE_OK);
  EXPECT_TRUE(transcribe_model_supports(m, TRANSCRIBE_FEATURE_VOCABULARY));
  EXPECT_FALSE(transcribe_model_supports(m, TRANSCRIBE_FEATURE_PNC));
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_capabilities(m, &caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.translate, 1);
  EXPECT_EQ(caps.streaming, 1);
  ASSERT_EQ(caps.n_languages, 2);
  EXPECT_STREQ(caps.languages[1], "de");
  unsigned char small[40];
  std::memset(small, 0x33, sizeof small);
  uint64_t size = 31;
  std::memcpy(small, &size, 8);
  ASSERT_EQ(transcribe_model_capabilities(m, reinterpret_cast<transcribe_capabilities*>(small)), TRANSCRIBE_OK);
  EXPECT_EQ(small[30], 1);     // streaming, the last byte of the oldest layout
  EXPECT_EQ(small[31], 0x33);  // nothing past struct_size
  size = 30;
  std::memcpy(small, &size, 8);
  EXPECT_EQ(transcribe_model_capabilities(m, reinterpret_cast<transcribe_capabilities*>(small)),
            TRANSCRIBE_ERR_STRUCT_SIZE);
  EXPECT_EQ(transcribe_model_capabilities(nullptr, &caps), TRANSCRIBE_ERR_INVALID_ARG);
  transcribe_model_free(m);
}

TEST(Load, VadModelHasNoRecognitionRole) {
  RegisterTiny reg;
  TempDir dir;
  tiny_builder("tiny_vad").write(dir / "v.gguf");
  transcribe_model* m = nullptr;
  ASSERT_EQ(transcribe_model_load_file((dir / "v.gguf").c_str(), nullptr, &m), TRANSCRIBE_OK);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  EXPECT_EQ(transcribe_model_capabilities(m, &caps), TRANSCRIBE_ERR_WRONG_ROLE);
  transcribe_session* s = reinterpret_cast<transcribe_session*>(0x1);
  EXPECT_EQ(transcribe_session_init(m, nullptr, &s), TRANSCRIBE_ERR_WRONG_ROLE);
  EXPECT_EQ(s, nullptr);
  transcribe_model_free(m);
}

// Reads every tensor back from the model and compares it with the file's bytes.
void expect_weights_match(const TinyModel* m, const GgufBuilder& b) {
  const std::vector<uint8_t> bytes = b.bytes();
  gguf_init_params gp{true, nullptr};
  TempDir dir;
  vory::testing::write_file_bytes(dir / "copy.gguf", bytes);
  gguf_context* g = gguf_init_from_file((dir / "copy.gguf").c_str(), gp);
  ASSERT_NE(g, nullptr);
  for (ggml_tensor* t = ggml_get_first_tensor(m->weights); t != nullptr; t = ggml_get_next_tensor(m->weights, t)) {
    const int64_t id = gguf_find_tensor(g, ggml_get_name(t));
    ASSERT_GE(id, 0);
    std::vector<uint8_t> got(ggml_nbytes(t));
    ggml_backend_tensor_get(t, got.data(), 0, got.size());
    const size_t off = gguf_get_data_offset(g) + gguf_get_tensor_offset(g, id);
    EXPECT_EQ(0, std::memcmp(got.data(), bytes.data() + off, got.size())) << ggml_get_name(t);
  }
  gguf_free(g);
}

TEST(Weights, MappedAndCopiedPathsHoldTheFileContents) {
  RegisterTiny reg;
  TempDir dir;
  auto b = tiny_builder();
  b.write(dir / "t.gguf");
  {
    LogCapture cap;
    transcribe_model* m = nullptr;
    ASSERT_EQ(transcribe_model_load_file((dir / "t.gguf").c_str(), nullptr, &m), TRANSCRIBE_OK);
    auto* tm = static_cast<TinyModel*>(m);
    EXPECT_NE(tm->store.mapped, nullptr);
    EXPECT_EQ(tm->store.copy, nullptr);
    EXPECT_TRUE(cap.contains_at(kLogInfo, "tiny: weights memory-mapped: 0.0 MiB in"));
    expect_weights_match(tm, b);
    transcribe_model_free(m);
  }
  for (const char* value : {"1", "yes"}) {
    ScopedEnv env("TRANSCRIBE_NO_MMAP", value);
    LogCapture cap;
    transcribe_model* m = nullptr;
    ASSERT_EQ(transcribe_model_load_file((dir / "t.gguf").c_str(), nullptr, &m), TRANSCRIBE_OK);
    auto* tm = static_cast<TinyModel*>(m);
    EXPECT_EQ(tm->store.mapped, nullptr);
    EXPECT_NE(tm->store.copy, nullptr);
    EXPECT_TRUE(cap.contains("(memory mapping disabled)"));
    expect_weights_match(tm, b);
    transcribe_model_free(m);
  }
  {
    ScopedEnv env("TRANSCRIBE_NO_MMAP", "0");
    transcribe_model_params p;
    transcribe_info32_init(&p);
    p.no_mmap = 1;
    LogCapture cap;
    transcribe_model* m = nullptr;
    ASSERT_EQ(transcribe_model_load_file((dir / "t.gguf").c_str(), &p, &m), TRANSCRIBE_OK);
    EXPECT_TRUE(cap.contains("(memory mapping disabled)"));
    transcribe_model_free(m);
  }
}

TEST(Weights, MisalignedTensorIsCopiedAlone) {
  RegisterTiny reg;
  TempDir dir;
  auto b = tiny_builder();
  b.set_u32("general.alignment", 1);
  b.add_tensor_bytes("w.odd", {3}, GGML_TYPE_I8, {1, 2, 3});
  b.add_tensor("w.c", {8}, GGML_TYPE_F32, vory::testing::random_floats(8, 3));
  b.write(dir / "t.gguf");
  LogCapture cap;
  transcribe_model* m = nullptr;
  ASSERT_EQ(transcribe_model_load_file((dir / "t.gguf").c_str(), nullptr, &m), TRANSCRIBE_OK);
  auto* tm = static_cast<TinyModel*>(m);
  EXPECT_NE(tm->store.copy, nullptr);
  EXPECT_TRUE(cap.contains("misaligned in the file")) << (cap.lines().empty() ? "" : cap.lines().back().text);
  expect_weights_match(tm, b);
  transcribe_model_free(m);
}

TEST(Weights, ReadF32File) {
  TempDir dir;
  GgufBuilder b;
  b.set_string("general.architecture", "x");
  b.add_tensor("f", {4}, GGML_TYPE_F32, {1, 2, 3, 4});
  b.add_tensor("h", {4}, GGML_TYPE_F16, {1, 2, 3, 4});
  b.add_tensor_bytes("odd", {10}, GGML_TYPE_I8, std::vector<uint8_t>(10, 0));
  b.write(dir / "f.gguf");
  gguf_init_params gp{true, nullptr};
  gguf_context* g = gguf_init_from_file((dir / "f.gguf").c_str(), gp);
  ASSERT_NE(g, nullptr);
  const std::string path = (dir / "f.gguf").string();
  std::vector<float> v;
  LogCapture cap;
  EXPECT_EQ(weights_read_f32_file(g, path.c_str(), "f", 4, "t", v), kReadF32Ok);
  EXPECT_EQ(v, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(weights_read_f32_file(g, path.c_str(), "f", 5, "t", v), kReadF32WrongSize);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(weights_read_f32_file(g, path.c_str(), "h", 0, "t", v), kReadF32WrongType);
  cap.clear();
  EXPECT_EQ(weights_read_f32_file(g, path.c_str(), "absent", 0, "t", v), kReadF32Absent);
  EXPECT_TRUE(cap.lines().empty());
  gguf_free(g);
}

TEST(Weights, SecondAllocationIsRefused) {
  BackendSet set;
  ASSERT_EQ(backend_choose(TRANSCRIBE_BACKEND_CPU, nullptr, "t", set), TRANSCRIBE_OK);
  ggml_init_params ip{4 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  WeightStore store;
  ASSERT_EQ(weights_alloc_buffers(ctx, set, "t", store), TRANSCRIBE_OK);
  ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  LogCapture cap;
  EXPECT_EQ(weights_alloc_buffers(ctx, set, "t", store), TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(cap.contains("t: weight storage already allocated or no primary backend"));
  weights_free(store);
  ggml_free(ctx);
}

}  // namespace
}  // namespace transcribe::test
