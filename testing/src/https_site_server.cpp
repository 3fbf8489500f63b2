#include "vory/testing/https_site_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "test_tls.h"
#include "vory/base/thread.h"
#include "vory/base/thread_annotations.h"
#include "vory/testing/temp_dir.h"

namespace vory::testing {
namespace {

bool write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

SiteResponse SiteResponse::of(int status, std::string content_type, std::string body) {
  SiteResponse r;
  r.status = status;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

SiteResponse SiteResponse::redirect(int status, std::string location) {
  SiteResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct HttpsSiteServer::Impl {
  TempDir dir{"vory-https-site"};
  std::filesystem::path ca_path;
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::jthread acceptor;

  mutable Mutex mutex;
  std::map<std::pair<std::string, std::string>, SiteHandler> routes VORY_GUARDED_BY(mutex);
  std::vector<SiteRequest> requests VORY_GUARDED_BY(mutex);
  std::vector<std::jthread> workers VORY_GUARDED_BY(mutex);
  std::size_t accepted VORY_GUARDED_BY(mutex) = 0;
  std::size_t busy VORY_GUARDED_BY(mutex) = 0;
  std::size_t max_busy VORY_GUARDED_BY(mutex) = 0;

  void serve(int fd) {
    // OpenSSL writes with write(2): a client that hangs up early (one that stops at its size limit)
    // would raise SIGPIPE and end the whole test. Blocked here, the write fails with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) handle(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }

  void handle(SSL* ssl) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    SiteRequest req;
    const std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    while (pos < head.size()) {
      const std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos || end == pos) break;
      const std::string h = head.substr(pos, end - pos);
      const std::size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string v = h.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        req.headers.emplace_back(h.substr(0, colon), v);
      }
      pos = end + 2;
    }
    const std::string host_port = req.header("Host").value_or("");
    req.host = host_port.substr(0, host_port.find(':'));
    const std::string path = req.target.substr(0, req.target.find('?'));
    SiteHandler handler;
    {
      MutexLock lock(mutex);
      requests.push_back(req);
      auto it = routes.find({req.host, path});
      if (it == routes.end()) it = routes.find({"*", path});
      if (it != routes.end()) handler = it->second;
      if (++busy > max_busy) max_busy = busy;
    }
    SiteResponse r = handler ? handler(req) : SiteResponse::of(404, "text/plain", "not found");
    if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
    {
      MutexLock lock(mutex);
      --busy;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    if (r.chunked)
      out += "Transfer-Encoding: chunked\r\n";
    else
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!write_all(ssl, out)) return;
    if (!r.chunked) {
      write_all(ssl, r.body);
      return;
    }
    for (std::size_t at = 0; at < r.body.size(); at += r.chunk_bytes) {
      const std::string_view piece = std::string_view(r.body).substr(at, r.chunk_bytes);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      if (!write_all(ssl, size) || !write_all(ssl, piece) || !write_all(ssl, "\r\n")) return;
    }
    write_all(ssl, "0\r\n\r\n");
  }

  void accept_loop() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      MutexLock lock(mutex);
      ++accepted;
      workers.push_back(spawn_named("https-site-conn", [this, fd] { serve(fd); }));
    }
  }
};

HttpsSiteServer::HttpsSiteServer(std::vector<std::string> names) : impl_(std::make_unique<Impl>()) {
  std::vector<std::string> san;
  for (const std::string& n : names) san.push_back("DNS:" + n);
  if (san.empty()) san.push_back("DNS:localhost");
  impl_->ca_path = impl_->dir.path() / "ca.pem";
  impl_->ctx = detail::make_test_tls(san, impl_->ca_path);

  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 128) != 0)
    throw std::runtime_error("https site server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = spawn_named("https-site-accept", [this] { impl_->accept_loop(); });
}

HttpsSiteServer::~HttpsSiteServer() {
  impl_->stopping = true;
  impl_->acceptor.join();
  std::vector<std::jthread> workers;
  {
    MutexLock lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
  ::close(impl_->listener);
  SSL_CTX_free(impl_->ctx);
}

uint16_t HttpsSiteServer::port() const { return impl_->port; }
const std::filesystem::path& HttpsSiteServer::ca_file() const { return impl_->ca_path; }

void HttpsSiteServer::route(std::string host, std::string path, SiteHandler handler) {
  MutexLock lock(impl_->mutex);
  impl_->routes[{std::move(host), std::move(path)}] = std::move(handler);
}

std::vector<SiteRequest> HttpsSiteServer::requests() const {
  MutexLock lock(impl_->mutex);
  return impl_->requests;
}

std::vector<SiteRequest> HttpsSiteServer::requests_to(std::string_view host, std::string_view path) const {
  std::vector<SiteRequest> out;
  for (SiteRequest& r : requests())
    if (r.host == host && r.target.substr(0, r.target.find('?')) == path) out.push_back(std::move(r));
  return out;
}

std::size_t HttpsSiteServer::connections_accepted() const {
  MutexLock lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t HttpsSiteServer::max_requests_at_once() const {
  MutexLock lock(impl_->mutex);
  return impl_->max_busy;
}

}  // namespace vory::testing
