#pragma once
// Verification of minisign (Ed25519) signatures with libsodium. Keys and signatures arrive as the
// standard base64 of their whole files, as update manifests and build settings carry them:
//
//   key file:        "untrusted comment: …\n" base64("Ed" + key id (8) + public key (32)) "\n"
//   signature file:  "untrusted comment: …\n" base64(algorithm (2) + key id (8) + signature (64)) "\n"
//                    "trusted comment: <text>\n" base64(signature (64) over signature + text) "\n"
//
// The algorithm "Ed" signs the message itself, "ED" its BLAKE2b-512 digest.

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vory::desktop::updater {

// Every failure of verification: a key or signature that does not parse, another key's signature, a
// signature that does not verify. Callers tell it apart from download failures by its type.
class SignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

// Throws SignatureError.
MinisignKey minisign_parse_key(std::string_view base64_file);

// The key id as minisign prints it: the 8 bytes as a little-endian number in 16 upper-case hex digits.
std::string minisign_key_id_text(const std::array<unsigned char, 8>& id);

// Verifies `message` against the base64 signature file with the base64 key file; throws SignatureError.
// Returns the trusted comment.
std::string minisign_verify(std::string_view message, std::string_view base64_signature, std::string_view base64_key);

// The same verification fed piece by piece, so that a prehashed ("ED") signature's digest is computed
// while a download arrives. Construction throws SignatureError for a key or signature that does not parse
// or another key's signature.
class MinisignVerifier {
 public:
  MinisignVerifier(std::string_view base64_signature, std::string_view base64_key);
  MinisignVerifier(const MinisignVerifier&) = delete;
  MinisignVerifier& operator=(const MinisignVerifier&) = delete;
  ~MinisignVerifier();
  // The next piece of the message.
  void update(std::string_view piece);
  // Checks the signatures; `message` is the whole message (read only for the "Ed" form). Gives the trusted
  // comment; throws SignatureError.
  std::string finish(std::string_view message);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vory::desktop::updater
