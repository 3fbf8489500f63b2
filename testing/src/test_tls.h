#pragma once
// A certificate authority made on the spot and a server certificate it signs, for the stand-in servers
// that speak TLS. The authority's PEM is written to a file a client can be told to trust.

#include <openssl/ssl.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vory::testing::detail {

// Subject alternative names as OpenSSL writes them: "DNS:name" or "IP:127.0.0.1".
// Returns a server context holding the certificate and its key; the caller frees it.
SSL_CTX* make_test_tls(const std::vector<std::string>& alt_names, const std::filesystem::path& ca_file);

}  // namespace vory::testing::detail
