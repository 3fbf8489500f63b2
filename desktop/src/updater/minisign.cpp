#include "updater/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>
#include "vory/base/base64.h"

namespace vory::desktop::updater {
namespace {

void sodium_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

// Lines of a decoded file, each ended by "\n" (a "\r" before it is dropped); the last may lack its end.
std::vector<std::string_view> file_lines(std::string_view file) {
  std::vector<std::string_view> lines;
  while (!file.empty()) {
    std::size_t nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    file.remove_prefix(nl + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

MinisignKey minisign_parse_key(std::string_view base64_file) {
  std::optional<std::string> file = base64::decode(base64_file);
  if (!file) throw SignatureError("the public key is not base64");
  std::vector<std::string_view> lines = file_lines(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    throw SignatureError("the public key is not a minisign key file");
  std::optional<std::string> raw = base64::decode(lines[1]);
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed"))
    throw SignatureError("the public key is not an Ed25519 minisign key");
  MinisignKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.public_key.begin());
  return key;
}

std::string minisign_key_id_text(const std::array<unsigned char, 8>& id) {
  char text[17];
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", id[7 - i]);
  return std::string(text, 16);
}

struct MinisignVerifier::State {
  MinisignKey key;
  bool prehashed = false;
  std::string signature;  // 64 bytes
  std::string comment;
  std::string global;  // 64 bytes
  crypto_generichash_state hash;
};

MinisignVerifier::MinisignVerifier(std::string_view base64_signature, std::string_view base64_key)
    : state_(std::make_unique<State>()) {
  sodium_once();
  State& st = *state_;
  st.key = minisign_parse_key(base64_key);
  std::optional<std::string> file = base64::decode(base64_signature);
  if (!file) throw SignatureError("the signature is not base64");
  std::vector<std::string_view> lines = file_lines(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    throw SignatureError("the signature is not a minisign signature file");
  std::optional<std::string> sig = base64::decode(lines[1]);
  if (!sig || sig->size() != 74) throw SignatureError("the signature line is malformed");
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") throw SignatureError("the signature uses an unknown algorithm");
  std::array<unsigned char, 8> sig_id{};
  std::copy(sig->begin() + 2, sig->begin() + 10, sig_id.begin());
  if (sig_id != st.key.key_id)
    throw SignatureError("the signature was made with key " + minisign_key_id_text(sig_id) + ", not with key " +
                         minisign_key_id_text(st.key.key_id));
  st.prehashed = algorithm == "ED";
  st.signature = sig->substr(10);
  st.comment = std::string(lines[2].substr(kTrusted.size()));
  std::optional<std::string> global = base64::decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES)
    throw SignatureError("the trusted comment's signature is malformed");
  st.global = std::move(*global);
  crypto_generichash_init(&st.hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

MinisignVerifier::~MinisignVerifier() = default;

void MinisignVerifier::update(std::string_view piece) {
  if (state_->prehashed)
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

std::string MinisignVerifier::finish(std::string_view message) {
  State& st = *state_;
  const auto* signature = reinterpret_cast<const unsigned char*>(st.signature.data());
  int verified;
  if (st.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&st.hash, digest, sizeof digest);
    verified = crypto_sign_verify_detached(signature, digest, sizeof digest, st.key.public_key.data());
  } else {
    verified = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                           message.size(), st.key.public_key.data());
  }
  if (verified != 0) throw SignatureError("the signature does not match the package");
  // The trusted comment is signed together with the signature, so it cannot be swapped either.
  const std::string signed_part = st.signature + st.comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(st.global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  st.key.public_key.data()) != 0)
    throw SignatureError("the trusted comment's signature does not verify");
  return st.comment;
}

std::string minisign_verify(std::string_view message, std::string_view base64_signature, std::string_view base64_key) {
  MinisignVerifier verifier(base64_signature, base64_key);
  verifier.update(message);
  return verifier.finish(message);
}

}  // namespace vory::desktop::updater
