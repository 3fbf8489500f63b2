// Writes the seed corpora of the program's fuzz targets, one folder per target under the given folder:
// a few well-formed inputs of each parser, so that the fuzzer starts from the formats' real shapes.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/ogg_pages.h"
#include "clips/clip_image.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void seeds(const fs::path& dir, const std::vector<std::string>& inputs) {
  for (std::size_t i = 0; i < inputs.size(); ++i) write(dir / ("seed-" + std::to_string(i)), inputs[i]);
}

// A BMP of `w` x `h` pixels, 24 bits, bottom-up rows padded to four bytes.
std::string bmp24(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t row = (w * 3 + 3) & ~3u;
  const std::uint32_t pixels = row * h;
  std::string out = "BM";
  auto u32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&out](std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  u32(54 + pixels);
  u32(0);
  u32(54);
  u32(40);
  u32(w);
  u32(h);
  u16(1);
  u16(24);
  u32(0);
  u32(pixels);
  u32(2835);
  u32(2835);
  u32(0);
  u32(0);
  for (std::uint32_t i = 0; i < pixels; ++i) out += static_cast<char>(i * 37);
  return out;
}

std::string png_of(std::uint32_t w, std::uint32_t h, int channels, int depth) {
  vory::core::Picture p;
  p.width = w;
  p.height = h;
  p.channels = channels;
  p.depth = depth;
  p.data.resize(std::size_t(w) * h * channels * (depth == 16 ? 2 : 1));
  for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<std::uint8_t>(i * 13);
  return vory::core::png_encode(p);
}

std::string request(const std::string& head, const std::string& body = "") {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void write_wav(const fs::path& path, int format, int channels, int rate, int frames) {
  fs::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return;
  std::vector<float> samples(static_cast<std::size_t>(frames) * channels);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
  sf_writef_float(f, samples.data(), frames);
  sf_close(f);
}

// An Ogg Opus stream the way segments are written: OpusHead, OpusTags, then audio pages whose granules
// count the samples, the last with the end-of-stream flag.
std::string ogg_opus(int audio_pages) {
  std::string out;
  vory::core::OggPacketWriter pages(0x564F5259u, [&out](std::span<const uint8_t> page) {
    out.append(reinterpret_cast<const char*>(page.data()), page.size());
  });
  std::string head = "OpusHead";
  head += std::string("\x01\x02\x38\x01\x80\xbb\x00\x00\x00\x00\x00", 11);
  auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  pages.write_packet(bytes(head), 0, vory::core::PacketEnd::end_of_page);
  std::string tags = "OpusTags";
  tags += std::string("\x09\x00\x00\x00vory-core\x00\x00\x00\x00", 17);
  pages.write_packet(bytes(tags), 0, vory::core::PacketEnd::end_of_page);
  const std::string packet(40, '\x55');
  for (int i = 1; i <= audio_pages; ++i) {
    pages.write_packet(bytes(packet), 312 + static_cast<uint64_t>(i) * 960,
                       i == audio_pages ? vory::core::PacketEnd::end_of_stream : vory::core::PacketEnd::end_of_page);
  }
  return out;
}

// One entry of a plain ustar archive: its 512-byte header and its data padded to a whole block.
struct TarEntry {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '2' symlink, '1' hard link
  std::string data;
  std::string link;
  unsigned mode = 0644;
};

std::string tar_of(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const TarEntry& e : entries) {
    std::string h(512, '\0');
    auto field = [&h](std::size_t at, std::size_t width, const std::string& text) {
      h.replace(at, std::min(text.size(), width), text.substr(0, width));
    };
    auto octal = [&field](std::size_t at, std::size_t width, unsigned long long v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), v);
      field(at, width, buf);
    };
    field(0, 100, e.name);
    octal(100, 8, e.mode);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, e.type == '0' ? e.data.size() : 0);
    octal(136, 12, 1767225600);
    h[156] = e.type;
    field(157, 100, e.link);
    field(257, 6, std::string("ustar", 6));
    field(263, 2, "00");
    h.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    octal(148, 7, sum);
    out += h;
    if (e.type == '0') {
      out += e.data;
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path dir = argv[1];
  const std::string prefs =
      R"({"dictation_enabled":true,"dictation_key":"left_ctrl","handsfree_shortcut":"","dictation_cleanup":true,)"
      R"("dictation_language":"en","dictation_engine":"auto","meeting_languages":["en"],"clipboard_history":true,)"
      R"("folders":["/home/u/Documents"],"watch_downloads":false,"ask_sees_screen":true,)"
      R"("ask_shortcut":"Control+Space","capture_shortcut":"Control+Shift+S","meeting_snapshots":true,)"
      R"("silence_minutes":20,"keep_model_warm":true,"labs":[],"screen_activity":true,)"
      R"("screen_activity_summarise":false,"screen_activity_excluded":["1password"]})";
  // Three parts, each ended by a backslash and a line feed: the day file, the next day's, the narrative.
  const std::string entry =
      R"({"start_ms":1775300400000,"end_ms":1775301000000,"app":"Google Chrome","bundle":"","title":)"
      R"("Inbox (3) - Gmail - Google Chrome","url":"https://mail.google.com/mail/u/0/","dwell_s":600.0,)"
      R"("items":[{"kind":"message","from":"Anna","subject":"Lunch?","snippet":"x"}]})";
  const std::string call =
      R"({"start_ms":1775301600000,"end_ms":1775302800000,"app":"zoom.us","bundle":"","title":"Weekly sync",)"
      R"("dwell_s":1200.0})";
  const std::string block =
      R"({"from_ms":1775300400000,"to_ms":1775304000000,"engine":"extractive","narrative":"The user reads.",)"
      R"("read":[],"people":["Anna Berg","Anna Berg"],"orgs":["Acme"],"figures":["EUR 5"],)"
      R"("apps":[{"app":"Code","ms":60000}],"attention_ms":60000,"entries":2})";
  seeds(dir / "fuzz_screenday", {entry + "\n" + call + "\\\n" + call + "\\\n" + block + "\n" + block,
                                 entry + "\n{\"start_ms\":1,\\\n\\\n" + block});
  seeds(dir / "fuzz_json",
        {prefs, R"({"a":{"b":[1,2.5e-3,"\u00e9",null,true]},"a2":{}})", R"([[{"k":1}],{"k":{"k":2}}])",
         R"({"languages":["de"],"silence_minutes":4294967295})", R"(["en",1] )"});
  seeds(
      dir / "fuzz_policy",
      {R"({"ApiUrl":"https://api.example.com","WebUrl":"https://app.example.com","StreamUrl":"wss://s.example.com",)"
       R"("UpdateChannel":"staging","DisableUpdates":1,"DisabledModules":["ask","Nudges"],"disablecloudspeech":"true"})",
       "\xEF\xBB\xBF{\"disabledmodules\":\"dictation,clipboard\",\"DISABLEUPDATES\":false}"});
  seeds(dir / "fuzz_line_request",
        {R"({"id":1,"cmd":"kv_get","args":{"key":"ui.onboarded"},"window":"strip"})", R"({"id":"a","cmd":"snapshot"})",
         R"({"cmd":"prefs_set","args":{"prefs":{"labs":[]}},"window":"panel"})", R"({"id":[1,{"x":null}],"cmd":5})"});
  const std::string origin = "Origin: https://app.example.com\r\n";
  seeds(dir / "fuzz_local_request",
        {request("GET /vitals HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer fuzz-token\r\n"),
         request(
             "POST /recording/start HTTP/1.1\r\nAuthorization: Bearer fuzz-token\r\nContent-Type: application/json\r\n",
             R"({"title":"Weekly"})"),
         request("POST /card/action HTTP/1.1\r\nauthorization:  bearer fuzz-token \r\n",
                 R"({"id":"c1","action":"record"})"),
         request("POST /snapshots/force HTTP/1.1\r\nAuthorization: Bearer fuzz-token\r\n", R"({"on":false})"),
         request("POST /set-session HTTP/1.1\r\n" + origin + "Content-Type: application/json\r\n",
                 R"({"token":"tok","device_id":"dev"})"),
         request("OPTIONS /set-session HTTP/1.1\r\n" + origin + "Access-Control-Request-Method: POST\r\n"),
         request("GET /status HTTP/1.1\n" + origin), "GET /health HTTP/1.0\r\n\r\n"});
  seeds(
      dir / "fuzz_deep_link",
      {"deredodadoz://record?url=https%3A%2F%2Fmeet.google.com%2Fabc-defg-hij&title=Standup&event=e1&start=2026-01-01",
       "deredodadoz://auth?token=abc.def&device_id=dev-1", "DEREDODADOZ:record?url=https://x&title=+a+b%20",
       "deredodadoz://signin/?token=%E2%9C%93#frag"});
  seeds(dir / "fuzz_meeting_links",
        {"https://zoom.us/j/123456789?pwd=abc",
         "https://www.google.com/url?q=https%3A%2F%2Fmeet.google.com%2Fabc-defg-hij",
         "https://eur01.safelinks.protection.outlook.com/?url=https%3A%2F%2Fteams.microsoft.com%2Fl%2Fmeetup-join%2F1",
         "https://zoom.us@evil.example/j/1", "  Weekly sync (continued) (continued) ", "Zoom Meeting, 09:30",
         "(no title)", "https://xn--bcher-kva.example/j/1", "\xC3\x28 https://meet.jit.si/Room"});
  write_wav(dir / "fuzz_wav" / "stereo16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, 480);
  write_wav(dir / "fuzz_wav" / "mono-float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 16000, 160);
  write_wav(dir / "fuzz_wav" / "wavex24.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 3, 44100, 64);
  seeds(dir / "fuzz_ogg", {ogg_opus(1), ogg_opus(5)});
  seeds(dir / "fuzz_answer_stream",
        {std::string("\x11") + "event: message\ndata: {\"type\":\"text\",\"text\":\"Hal\xC3\xA9lo\"}\n\n"
                               "data: {\"type\":\"tool_call\",\"name\":\"search\"}\r\n\r\n: keep\ndata: [DONE]\n\n",
         std::string("\x05") +
             "data: {\"type\":\"approval_required\",\"run_id\":\"r1\",\"thread_id\":\"t1\","
             "\"actions\":[{\"id\":\"a\",\"name\":\"send\"}]}\n\ndata: {\"type\":\"artifact_card\"}\n\n"});
  seeds(dir / "fuzz_favicon",
        {"https://www.example.co.uk/a/b\n<html><head><link rel=\"shortcut icon\" href=\"/favicon.ico\">"
         "<LINK REL='apple-touch-icon' sizes='180x180' HREF='//cdn.example.com/i.png'><link rel=icon href=x.svg "
         "type=image/svg+xml></head></html>",
         "http://localhost:8080/\n<link href=\"data:image/png;base64,iVBORw0KGgo=\" rel=\"icon\"><base href=\"/x/\">"});
  seeds(dir / "fuzz_notes_html",
        {"<p>Notes</p><img src=\"data:image/png;base64,iVBORw0KGgo=\"><img  src = 'files/abc.png' alt=x>",
         "<p><br></p><img src=\"unclosed", "line one\r\nline two\rthree &amp; <b>"});
  seeds(dir / "fuzz_clip_image", {png_of(3, 2, 4, 8), png_of(2, 2, 1, 16), png_of(1, 5, 3, 8), bmp24(3, 2)});
  // A message, its minisign signature file and its key file (base64, as the settings hold them), split by NULs;
  // and a manifest.
  const std::string key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTQ4RjgxMEE2NjQ2NEYyNQpSV1FsVDBabUNvR1BwSzNBUkJHSHZ0NX"
      "RtTEx6TURTbFg5bGU0QVZJTlZPcUdyb3EyOHFuc1ExbQo=";
  const std::string signature =
      "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVRbFQwWm1Db0dQcEtxV091bkxWbVBDQzFO"
      "TGE5MDdlNXRBQ0w1bzZBVmgrcXNtYXcwSEVacVR5NjJaOGVNd2k4d0xuSGUvV1B4aEtNNmtIdUQzWnQveVNZSEdZdDYxckFJPQp0cnVzdGVk"
      "IGNvbW1lbnQ6IHRpbWVzdGFtcDoxNzk3Njk1NTg0CWZpbGU6bQloYXNoZWQKUWpFU1BMV2J0K2dXVmJXM0ZTTEsxekltRmoxMTRxOU9WemdO"
      "TzFRR2RrWkU5TkZEL2xZbUoxVm82NDRhOC9DV0dFVGJMQ2tXcmtVOFJuUmw2UzhMQnc9PQo=";
  seeds(dir / "fuzz_updater",
        {std::string("hello package") + '\0' + signature + '\0' + key, "1.2.3-rc.1+build.5",
         R"({"version":"1.3.0","notes":"x","pub_date":"2026-01-01T00:00:00Z","platforms":{"linux-x86_64":)"
         R"({"url":"https://updates.example.com/v.tar.gz","signature":"c2ln"}}})",
         R"({"version":"2.0.0-beta.1","url":"https://u.example.com/p","signature":"s"})"});
  // Packages of version 2.0.0: a complete one with links inside the tree, and the shapes the installer
  // refuses (a path or link leaving the tree, a write through a link, a special file, the wrong version).
  const TarEntry version{"VERSION", '0', "2.0.0\n"};
  const TarEntry program{"bin/vory", '0', "#!/bin/sh\necho new\n", "", 0755};
  seeds(dir / "fuzz_install_package",
        {tar_of({{"./", '5', "", "", 0755},
                 {"bin", '5', "", "", 0755},
                 version,
                 program,
                 {"lib/libx.so.1", '0', "ELF"},
                 {"lib/libx.so", '2', "", "libx.so.1"},
                 {"bin/vory-again", '1', "", "bin/vory"},
                 {"share/doc", '2', "", "../lib"}}),
         tar_of({version, program, {"../outside/escaped", '0', "x"}}),
         tar_of({version, program, {"up", '2', "", "../../../outside"}, {"up/escaped", '0', "x"}}),
         tar_of({version, program, {"lib/deep/link", '2', "", "../x/../../.."}}),
         tar_of({version, program, {"fifo", '6'}}), tar_of({{"VERSION", '0', "3.0.0\n"}, program}),
         tar_of({version, {"bin/vory", '0', "#!/bin/sh\n", "", 0644}})});
  write_wav(dir / "fuzz_wav" / "rf64.wav", SF_FORMAT_RF64 | SF_FORMAT_PCM_U8, 1, 8000, 32);
  return 0;
}
