#include "dump.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "ggml-backend.h"

namespace transcribe {
namespace {

std::mutex g_mutex;  // guards the fields below
bool g_initialised = false;
std::atomic<bool> g_enabled{false};
std::string g_dir;
std::vector<std::string> g_scopes;

void debug_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug_line(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "transcribe-debug: %s\n", line);
}

bool unsafe_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return true;
  for (const char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 32 || c == '/' || c == '\\') return true;
  }
  return false;
}

// A JSON string literal for arbitrary text (names may hold quotes and other characters JSON escapes).
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

std::string current_prefix() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_scopes.empty() ? std::string() : g_scopes.back();
}

void write_pair(const char* fn, const char* name, const std::string& json_name, const float* values, int64_t count,
                const std::vector<int64_t>& shape, const char* stage) {
  double sum = 0.0;
  float mn = std::numeric_limits<float>::infinity();
  float mx = -std::numeric_limits<float>::infinity();
  for (int64_t i = 0; i < count; ++i) {
    const float v = values[i];
    sum += v;
    if (std::isnan(v)) continue;
    if (v < mn) mn = v;
    if (v > mx) mx = v;
  }
  const double mean = sum / static_cast<double>(count);
  const std::string stem = g_dir + "/" + current_prefix() + name;
  const std::string f32_path = stem + ".f32";
  const std::string json_path = stem + ".json";

  FILE* f = std::fopen(f32_path.c_str(), "wb");
  if (f == nullptr) {
    debug_line("%s(\"%s\"): cannot open %s for write", fn, name, f32_path.c_str());
    return;
  }
  const bool ok = std::fwrite(values, sizeof(float), static_cast<size_t>(count), f) == static_cast<size_t>(count);
  if (std::fclose(f) != 0 || !ok) {
    debug_line("%s(\"%s\"): write failed for %s", fn, name, f32_path.c_str());
    return;
  }
  std::string text = "{\n  \"name\": " + json_string(json_name) + ",\n";
  if (stage != nullptr && stage[0] != '\0') text += "  \"stage\": " + json_string(stage) + ",\n";
  text += "  \"shape\": [";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  text += "],\n  \"dtype\": \"f32\",\n  \"layout\": \"row-major\",\n";
  text += "  \"min\": " + json_number(mn) + ",\n";
  text += "  \"max\": " + json_number(mx) + ",\n";
  text += "  \"mean\": " + json_number(mean) + ",\n";
  text += "  \"source\": {\"kind\": \"cpp\"}\n}\n";
  FILE* j = std::fopen(json_path.c_str(), "wb");
  if (j == nullptr) {
    debug_line("%s(\"%s\"): cannot open %s for write", fn, name, json_path.c_str());
    return;
  }
  const bool jok = std::fwrite(text.data(), 1, text.size(), j) == text.size();
  if (std::fclose(j) != 0 || !jok) debug_line("%s(\"%s\"): write failed for %s", fn, name, json_path.c_str());
}

}  // namespace

bool dump_init_from_env() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_initialised) {
    g_initialised = true;
    const char* dir = std::getenv("TRANSCRIBE_DUMP_DIR");
    if (dir != nullptr && dir[0] != '\0') {
      g_dir = dir;
      g_enabled = true;
      std::fprintf(stderr, "transcribe-debug: dumping tensors to %s\n", dir);
    }
  }
  return g_enabled;
}

bool dump_enabled() { return g_enabled.load(std::memory_order_relaxed); }

void dump_reset_for_testing() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_initialised = false;
  g_enabled = false;
  g_dir.clear();
  g_scopes.clear();
}

void dump_push_scope(const char* prefix) {
  if (!dump_enabled() || prefix == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_scopes.emplace_back(prefix);
}

void dump_pop_scope() {
  if (!dump_enabled()) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_scopes.empty()) g_scopes.pop_back();
}

void dump_mark_output(ggml_tensor* t) {
  if (dump_enabled() && t != nullptr) ggml_set_output(t);
}

void dump_host_f32(const char* name, const float* values, int64_t count, const int64_t* shape, int32_t n_dims,
                   const char* stage) {
  if (!dump_enabled()) return;
  const char* shown = name != nullptr ? name : "(null)";
  if (values == nullptr || count <= 0) {
    debug_line("dump_host_f32(\"%s\"): null data or zero elements", shown);
    return;
  }
  if (unsafe_name(name)) {
    debug_line("dump_host_f32: rejecting unsafe name \"%s\"", shown);
    return;
  }
  if (shape == nullptr || n_dims <= 0) {
    debug_line("dump_host_f32(\"%s\"): missing shape", name);
    return;
  }
  int64_t product = 1;
  for (int32_t i = 0; i < n_dims; ++i) {
    if (shape[i] < 1) {
      debug_line("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, static_cast<long long>(shape[i]));
      return;
    }
    product *= shape[i];
  }
  if (product != count) {
    debug_line("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, static_cast<long long>(product),
               static_cast<long long>(count));
    return;
  }
  write_pair("dump_host_f32", name, current_prefix() + name, values, count, std::vector<int64_t>(shape, shape + n_dims),
             stage);
}

void dump_tensor(const char* name, const ggml_tensor* t, const char* stage) {
  if (!dump_enabled()) return;
  const char* shown = name != nullptr ? name : "(null)";
  if (t == nullptr) {
    debug_line("dump_tensor(\"%s\"): null tensor", shown);
    return;
  }
  if (unsafe_name(name)) {
    debug_line("dump_tensor: rejecting unsafe name \"%s\"", shown);
    return;
  }
  if (t->type != GGML_TYPE_F32) {
    debug_line("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(t->type));
    return;
  }
  const size_t nbytes = ggml_nbytes(t);
  if (nbytes == 0) {
    debug_line("dump_tensor(\"%s\"): tensor has 0 bytes", name);
    return;
  }
  if (nbytes % sizeof(float) != 0) {
    debug_line("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, nbytes);
    return;
  }
  std::vector<float> host;
  try {
    host.resize(nbytes / sizeof(float));
  } catch (...) {
    debug_line("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, nbytes);
    return;
  }
  ggml_backend_tensor_get(t, host.data(), 0, nbytes);
  int dims = 1;
  if (t->ne[3] != 1)
    dims = 4;
  else if (t->ne[2] != 1)
    dims = 3;
  else if (t->ne[1] != 1)
    dims = 2;
  std::vector<int64_t> shape;
  for (int i = dims - 1; i >= 0; --i) shape.push_back(t->ne[i]);
  write_pair("dump_tensor", name, name, host.data(), static_cast<int64_t>(host.size()), shape, stage);
}

void dump_block_output(const char* prefix, const char* stage, size_t i, const ggml_tensor* t) {
  char name[48], where[48];
  std::snprintf(name, sizeof name, "%s.block.%zu.out", prefix, i);
  std::snprintf(where, sizeof where, "%s.block%zu.out", stage, i);
  dump_tensor(name, t, where);
}

}  // namespace transcribe
