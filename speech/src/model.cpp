// Model loading, the role check and the model and device queries of the function interface.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core.h"
#include "free_cpus.h"
#include "model.h"
#include "gguf_keys.h"
#include "tokenizer.h"

namespace transcribe {

LoadContext::~LoadContext() {
  if (gguf != nullptr) gguf_free(gguf);
}

namespace {
std::atomic<int32_t> g_device_kind_override{0};
}  // namespace

void device_kind_override_for_testing(int32_t kind) { g_device_kind_override.store(kind); }

int32_t effective_device_kind(const BackendSet& set) {
  const int32_t k = g_device_kind_override.load();
  return k != 0 ? k : set.primary_kind;
}

bool device_kind_gpu_class(int32_t kind) {
  return kind != kDeviceUnknown && kind != kDeviceCpu && kind != kDeviceAccel;
}

namespace {

constexpr uint32_t kLegacyMagic = 0x67676D6Cu;  // the bytes "lmgg" read little-endian

void rebuild_ptrs(const std::vector<std::string>& texts, std::vector<const char*>& ptrs) {
  ptrs.clear();
  ptrs.reserve(texts.size());
  for (const std::string& t : texts) ptrs.push_back(t.c_str());
}

void refresh_caps_lists(transcribe_model* m) {
  m->caps.n_languages = static_cast<int32_t>(m->languages.size());
  m->caps.languages = m->languages.empty() ? nullptr : m->language_ptrs.data();
  m->caps.n_target_languages = static_cast<int32_t>(m->target_languages.size());
  m->caps.target_languages = m->target_languages.empty() ? nullptr : m->target_language_ptrs.data();
}

// Hands a legacy binary container to its family's loader.
transcribe_status load_legacy(const char* path, const char* family, const transcribe_model_params& params,
                              transcribe_model** out) {
  const ArchOps* ops = arch_ops(family);
  if (ops == nullptr || ops->load_bin == nullptr) {
    log_printf(kLogError, "transcribe_model_load_file: %s legacy model file, but the %s family is not available",
               family, family);
    return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
  }
  return ops->load_bin(path, params, out);
}

transcribe_status load_file(const char* path, const transcribe_model_params* caller, transcribe_model** out) {
  timer_init_once();
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  *out = nullptr;
  if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;

  transcribe_model_params params{};
  transcribe_info32_init(&params);
  if (transcribe_status st = read_input_record(caller, 24, params); st != TRANSCRIBE_OK) return st;
  params.struct_size = sizeof params;
  params.no_mmap = params.no_mmap != 0 ? 1 : 0;
  if (params.backend < 0 || params.backend > 6) {
    log_printf(kLogError, "transcribe_model_load_file: invalid backend request %d", params.backend);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }

  std::error_code ec;
  const std::filesystem::path fs_path = std::filesystem::path(path);
  if (!std::filesystem::exists(fs_path, ec) && !ec) return TRANSCRIBE_ERR_FILE_NOT_FOUND;

  // Container recognition reads at most 18 bytes and closes the file before any loader runs.
  bool legacy = false;
  bool silero = false;
  {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "rb"), &std::fclose);
    if (!f) return TRANSCRIBE_ERR_GGUF;
    unsigned char magic[4];
    if (std::fread(magic, 1, 4, f.get()) != 4) return TRANSCRIBE_ERR_GGUF;
    const uint32_t m =
        uint32_t(magic[0]) | uint32_t(magic[1]) << 8 | uint32_t(magic[2]) << 16 | uint32_t(magic[3]) << 24;
    if (m == kLegacyMagic) {
      legacy = true;
      unsigned char len[4];
      if (std::fread(len, 1, 4, f.get()) == 4) {
        const uint32_t n = uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 | uint32_t(len[3]) << 24;
        char tag[10];
        if (n == 10 && std::fread(tag, 1, 10, f.get()) == 10 && std::memcmp(tag, "silero-16k", 10) == 0) {
          silero = true;
        }
      }
    }
  }
  if (legacy) {
    const transcribe_status st = load_legacy(path, silero ? "silero_vad" : "whisper", params, out);
    return st;
  }

  if (std::string why; !gguf_header_precheck(path, why)) {
    log_printf(kLogError, "transcribe_model_load_file: invalid GGUF file: %s", why.c_str());
    return TRANSCRIBE_ERR_GGUF;
  }
  LoadContext ctx;
  ctx.path = path;
  gguf_init_params gp{};
  gp.no_alloc = true;
  gp.ctx = nullptr;
  ctx.gguf = gguf_init_from_file(path, gp);
  if (ctx.gguf == nullptr) return TRANSCRIBE_ERR_GGUF;

  const int64_t arch_id = gguf_find_key(ctx.gguf, key_name(Key::GeneralArchitecture));
  if (arch_id < 0 || gguf_get_kv_type(ctx.gguf, arch_id) != GGUF_TYPE_STRING) return TRANSCRIBE_ERR_GGUF;
  ctx.architecture = gguf_get_val_str(ctx.gguf, arch_id);
  const int64_t variant_id = gguf_find_key(ctx.gguf, key_name(Key::Variant));
  if (variant_id >= 0) {
    if (gguf_get_kv_type(ctx.gguf, variant_id) != GGUF_TYPE_STRING) return TRANSCRIBE_ERR_GGUF;
    ctx.variant = gguf_get_val_str(ctx.gguf, variant_id);
  }
  const int64_t n_kv = gguf_get_n_kv(ctx.gguf);
  for (int64_t i = 0; i < n_kv; ++i) {
    if (gguf_get_kv_type(ctx.gguf, i) != GGUF_TYPE_STRING) continue;
    ctx.metadata.emplace(gguf_get_key(ctx.gguf, i), gguf_get_val_str(ctx.gguf, i));
  }

  const ArchOps* ops = arch_ops(ctx.architecture.c_str());
  if (ops == nullptr) {
    log_printf(kLogError, "transcribe_model_load_file: unsupported architecture '%s'", ctx.architecture.c_str());
    return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
  }
  if (ops->load == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  const transcribe_status st = ops->load(ctx, params, out);
  if (st == TRANSCRIBE_OK && *out != nullptr) (*out)->metadata = std::move(ctx.metadata);
  return st;
}

}  // namespace

transcribe_status validate_arch_roles(transcribe_model* model) {
  const ArchOps* ops = model->ops;
  const bool asr_hooks = ops != nullptr && ops->init_context != nullptr && ops->run != nullptr;
  const char* reason = nullptr;
  if (model->roles == 0 && asr_hooks) model->roles = TRANSCRIBE_ROLE_ASR;
  const uint32_t roles = static_cast<uint32_t>(model->roles);
  if (roles == 0) {
    reason = "serves no role";
  } else if ((roles & ~0xFu) != 0) {
    reason = "sets an unknown role bit";
  } else if ((roles & TRANSCRIBE_ROLE_ASR) != 0 && !asr_hooks) {
    reason = "sets the ASR role without init_context / run hooks";
  } else if ((roles & TRANSCRIBE_ROLE_DIARIZE) != 0 && (ops == nullptr || ops->diarize_ops == nullptr)) {
    reason = "sets the DIARIZE role without a diarize ops table";
  } else if ((roles & TRANSCRIBE_ROLE_LANGID) != 0 && (ops == nullptr || ops->langid_ops == nullptr)) {
    reason = "sets the LANGID role without a langid ops table";
  } else if ((roles & TRANSCRIBE_ROLE_VAD) != 0 && (ops == nullptr || ops->vad_ops == nullptr)) {
    reason = "sets the VAD role without a vad ops table";
  }
  if (reason == nullptr) return TRANSCRIBE_OK;
  log_printf(kLogError, "transcribe_model_load_file: arch '%s' %s (roles 0x%x)",
             ops != nullptr && ops->name != nullptr ? ops->name : "(unknown)", reason, roles);
  return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

void model_set_languages(transcribe_model* model, std::vector<std::string> languages) {
  model->languages = std::move(languages);
  rebuild_ptrs(model->languages, model->language_ptrs);
  refresh_caps_lists(model);
}

void model_set_target_languages(transcribe_model* model, std::vector<std::string> languages) {
  model->target_languages = std::move(languages);
  rebuild_ptrs(model->target_languages, model->target_language_ptrs);
  refresh_caps_lists(model);
}

void model_set_translation_pairs(transcribe_model* model, std::vector<std::string> pairs) {
  model->translation_pairs = std::move(pairs);
}

transcribe_status model_load_tensors(const LoadContext& lc, const transcribe_model_params& params, const char* label,
                                     transcribe_model& model, ggml_context** weights, BackendSet& backends,
                                     const std::function<transcribe_status()>& bind,
                                     const std::function<transcribe_status(const gguf_context*)>& place) {
  gguf_init_params gp{};
  gp.no_alloc = true;
  gp.ctx = weights;
  std::unique_ptr<gguf_context, void (*)(gguf_context*)> data(gguf_init_from_file(lc.path.c_str(), gp), gguf_free);
  if (data == nullptr) {
    log_printf(kLogError, "%s: failed to reopen \"%s\" for tensor data", label, lc.path.c_str());
    return TRANSCRIBE_ERR_GGUF;
  }
  if (transcribe_status st = bind(); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st =
          backend_choose(params.backend, static_cast<ggml_backend_dev_t>(params.device), label, backends);
      st != TRANSCRIBE_OK) {
    return st;
  }
  model.primary_backend = backends.primary;
  model.backend_name = ggml_backend_name(backends.primary);
  return place(data.get());
}

void model_capability_defaults(transcribe_model* model) {
  model->caps.sample_rate = 16000;
  model->caps.timestamps = 0;
  model->caps.translate = 0;
  model->features |= 0x8;
}

transcribe_status model_read_common(const LoadContext& lc, transcribe_model& model, Tokenizer& tok) {
  if (transcribe_status st = gguf_read_capabilities(lc.gguf, model.caps); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = gguf_read_languages(lc.gguf, &model); st != TRANSCRIBE_OK) return st;
  return tok.load(lc.gguf);
}

void model_stamp_load_time(transcribe_model& model, int64_t t0) { model.load_us = now_us() - t0; }

}  // namespace transcribe

using namespace transcribe;

extern "C" {

transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_params* params,
                                             transcribe_model** out) {
  if (out != nullptr) *out = nullptr;
  const transcribe_status st = api_guard("transcribe_model_load_file", [&]() -> transcribe_status {
    // The load is the first window over which the processors other programs leave free are measured.
    process_cpu_gauge().open();
    transcribe_status s = load_file(path, params, out);
    if (s == TRANSCRIBE_OK && out != nullptr && *out != nullptr) s = validate_arch_roles(*out);
    return s;
  });
  if (st != TRANSCRIBE_OK && out != nullptr && *out != nullptr) {
    transcribe_model_free(*out);
    *out = nullptr;
  }
  return st;
}

void transcribe_model_free(transcribe_model* model) {
  api_guard_teardown("transcribe_model_free", [&] { delete model; });
}

transcribe_device transcribe_model_device(const transcribe_model* model) {
  return api_guard_value<transcribe_device>("transcribe_model_device", nullptr, [&]() -> transcribe_device {
    if (model == nullptr || model->primary_backend == nullptr) return nullptr;
    ggml_backend_dev_t dev = ggml_backend_get_device(model->primary_backend);
    return device_is_allowed_registered(dev) ? dev : nullptr;
  });
}

const char* transcribe_model_backend_name(const transcribe_model* model) {
  return model == nullptr ? "" : model->backend_name.c_str();
}

transcribe_status transcribe_model_capabilities(const transcribe_model* model, transcribe_capabilities* caps) {
  return api_guard("transcribe_model_capabilities", [&]() -> transcribe_status {
    if (model == nullptr || caps == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const uint64_t size = record_size(caps);
    if (size < 31) return TRANSCRIBE_ERR_STRUCT_SIZE;
    if ((model->roles & TRANSCRIBE_ROLE_ASR) == 0) return TRANSCRIBE_ERR_WRONG_ROLE;
    transcribe_capabilities local{};
    std::memcpy(reinterpret_cast<char*>(&local) + 8, &model->caps, sizeof model->caps);
    write_output_record(caps, local, size);
    return TRANSCRIBE_OK;
  });
}

int transcribe_model_supports(const transcribe_model* model, uint64_t feature) {
  if (model == nullptr || feature == 0) return 0;
  return (model->features & feature) == feature ? 1 : 0;
}

int transcribe_model_accepts_ext(const transcribe_model* model, int32_t kind, uint32_t tag) {
  if (model == nullptr || model->ops == nullptr || model->ops->accepts_ext == nullptr) return 0;
  return model->ops->accepts_ext(model, kind, tag) ? 1 : 0;
}

transcribe_status transcribe_device_get_info(transcribe_device device, transcribe_device_info* info) {
  return api_guard("transcribe_device_get_info", [&]() -> transcribe_status {
    if (info == nullptr || device == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto* dev = static_cast<ggml_backend_dev_t>(device);
    if (!device_is_allowed_registered(dev)) return TRANSCRIBE_ERR_INVALID_ARG;
    const uint64_t size = record_size(info);
    if (size < 32) return TRANSCRIBE_ERR_STRUCT_SIZE;
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(dev, &props);
    const char* kind = device_kind_name(device_kind_of(dev));
    const char* name = ggml_backend_dev_name(dev);
    if (name == nullptr || name[0] == '\0') name = props.name;
    if (name == nullptr || name[0] == '\0') name = kind;
    const char* desc = ggml_backend_dev_description(dev);
    if (desc == nullptr || desc[0] == '\0') desc = props.description;
    if (desc == nullptr) desc = "";
    transcribe_device_info local{};
    local.name = name;
    local.description = desc;
    local.kind = kind;
    local.device_id = props.device_id;
    local.memory_total = props.memory_total;
    local.memory_free = props.memory_free;
    switch (props.type) {
      case GGML_BACKEND_DEVICE_TYPE_CPU:
        local.type = 0;
        break;
      case GGML_BACKEND_DEVICE_TYPE_IGPU:
        local.type = 2;
        break;
      case GGML_BACKEND_DEVICE_TYPE_ACCEL:
        local.type = 3;
        break;
      default:
        local.type = 1;
        break;
    }
    write_output_record(info, local, size);
    return TRANSCRIBE_OK;
  });
}

}  // extern "C"
