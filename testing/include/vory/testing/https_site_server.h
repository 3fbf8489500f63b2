// An HTTPS/1.1 server on 127.0.0.1 for tests that fetch from web sites: a certificate authority made at
// construction (its PEM written to ca_file()) signs the server's certificate for the names given, so a
// client that trusts that one file reaches any of them through a connect-to rule pointing at port().
//
//   HttpsSiteServer sites({"*.vorytest.com", "vorytest.com"});
//   sites.route("shop.vorytest.com", "/favicon.ico", [](const SiteRequest&) { return SiteResponse{...}; });
//   ... VORY_TLS_CA_FILE = sites.ca_file(), VORY_FAVICON_CONNECT_TO = "::127.0.0.1:" + port ...
//   sites.requests(); sites.max_requests_at_once();
//
// Each connection is served on its own thread, one request a connection (Connection: close). Unrouted
// requests get 404.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vory/testing/http_server.h"

namespace vory::testing {

struct SiteRequest {
  std::string host;  // the Host header without its port
  std::string method;
  std::string target;
  Headers headers;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct SiteResponse {
  int status = 200;
  Headers headers;  // Content-Length is added unless `chunked`
  std::string body;
  bool chunked = false;  // the body goes out as chunks of chunk_bytes, without a length
  std::size_t chunk_bytes = 4096;
  std::chrono::milliseconds delay{0};  // waited before answering

  static SiteResponse of(int status, std::string content_type, std::string body);
  static SiteResponse redirect(int status, std::string location);
};

using SiteHandler = std::function<SiteResponse(const SiteRequest&)>;

class HttpsSiteServer {
 public:
  explicit HttpsSiteServer(std::vector<std::string> names);
  ~HttpsSiteServer();
  HttpsSiteServer(const HttpsSiteServer&) = delete;
  HttpsSiteServer& operator=(const HttpsSiteServer&) = delete;

  uint16_t port() const;
  const std::filesystem::path& ca_file() const;

  // `host` "*" matches every host; an exact host wins.
  void route(std::string host, std::string path, SiteHandler handler);

  std::vector<SiteRequest> requests() const;
  std::vector<SiteRequest> requests_to(std::string_view host, std::string_view path) const;
  std::size_t connections_accepted() const;
  // The most requests being answered at one time, each from its request read to its answer's first
  // byte. A client holds its connection through all of that, so a connection it has let go is never
  // counted, however slowly the server's side winds down.
  std::size_t max_requests_at_once() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vory::testing
