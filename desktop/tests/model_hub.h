// Generated speech models on a stand-in model hub, with the catalogue file that pins them: the program,
// pointed at both through its environment, downloads, verifies and loads them as it would the real ones.
// The parakeet model hears "the" in every frame, the voice-activity model always hears speech and the
// language identifier favours English. A test can put another family's file in the English slot.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models.h"
#include "speech_models.h"
#include "stt_test_support.h"
#include "vory/testing/http_server.h"
#include "vory_child.h"

namespace vory::desktop::test {

class GeneratedModelHub {
 public:
  // Writes the models and the catalogue file into `dir`; `english`, when given, is the English slot's file.
  explicit GeneratedModelHub(const std::filesystem::path& dir, std::optional<std::string> english = std::nullopt)
      : pins_(dir / "pins.json") {
    namespace stt = vory::stt;
    const std::filesystem::path scratch = dir / "model-scratch";
    std::filesystem::create_directories(scratch);
    stt::test::write_parakeet(scratch / "pk.gguf");
    stt::test::write_silero(scratch / "vad.gguf", true);
    stt::test::write_ecapa(scratch / "lid.gguf", 0);
    const std::string pk = stt::test::read_file(scratch / "pk.gguf");
    contents_ = {english.value_or(pk), pk, stt::test::read_file(scratch / "vad.gguf"),
                 stt::test::read_file(scratch / "lid.gguf")};
    std::filesystem::remove_all(scratch);
    static constexpr std::array<const char*, stt::kModelCount> kPinNames{"ParakeetUnifiedEn", "ParakeetTdtV3",
                                                                         "SileroVad", "LangId"};
    nlohmann::ordered_json pins = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < stt::kModelCount; ++i) {
      pins[kPinNames[i]] = nlohmann::ordered_json{{"repo", fmt::format("vory-test/model-{}", i)},
                                                  {"revision", std::string(40, static_cast<char>('a' + i))},
                                                  {"sha256", stt::test::sha256_hex(contents_[i])},
                                                  {"size_bytes", contents_[i].size()}};
    }
    stt::test::write_file(pins_, pins.dump());
    hub_.route("GET", "/vory-test/*", [this](const vory::testing::HttpRequest& r) {
      for (std::size_t i = 0; i < contents_.size(); ++i)
        if (r.path == path(i)) return vory::testing::serve_bytes(r, contents_[i]);
      return vory::testing::HttpResponse::text(404, "no such file");
    });
  }

  // The hub's path of model `i` of the catalogue.
  static std::string path(std::size_t i) {
    const vory::stt::ModelEntry& e = vory::stt::ModelCatalog::builtin().entry(static_cast<vory::stt::ModelId>(i));
    return fmt::format("/vory-test/model-{}/resolve/{}/{}", i, std::string(40, static_cast<char>('a' + i)), e.file);
  }
  // What the program needs in its environment to find the hub and the pins.
  EnvOverrides env() const { return {{"VORY_STT_HUB_URL", hub_.base_url()}, {"VORY_STT_CATALOGUE", pins_.string()}}; }
  const std::string& contents(std::size_t i) const { return contents_[i]; }
  vory::testing::HttpServer& hub() { return hub_; }

 private:
  std::filesystem::path pins_;
  std::array<std::string, vory::stt::kModelCount> contents_;
  vory::testing::HttpServer hub_;
};

}  // namespace vory::desktop::test
