#include "vory/testing/chat_stand_in.h"

#include <thread>

namespace vory::testing {

ChatStep ChatStep::send(std::string bytes) {
  ChatStep s;
  s.bytes = std::move(bytes);
  return s;
}

ChatStep ChatStep::wait(std::chrono::milliseconds pause) {
  ChatStep s;
  s.kind = Kind::Pause;
  s.pause = pause;
  return s;
}

ChatStep ChatStep::cut() {
  ChatStep s;
  s.kind = Kind::Cut;
  return s;
}

ChatStep ChatStep::hold() {
  ChatStep s;
  s.kind = Kind::HoldUntilClosed;
  return s;
}

std::string sse(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

void ChatStandIn::script(const std::string& path, int status, std::vector<ChatStep> steps) {
  server_.route("POST", path, [this, status, steps](const HttpRequest&) {
    if (status < 200 || status > 299) {
      std::string body;
      for (const ChatStep& s : steps) body += s.bytes;
      return HttpResponse::text(status, body);
    }
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.stream = [this, steps](BodyWriter& w) {
      for (const ChatStep& s : steps) {
        switch (s.kind) {
          case ChatStep::Kind::Send:
            if (!w.write(s.bytes)) {
              if (!w.stopping()) ++closed_early_;
              return;
            }
            break;
          case ChatStep::Kind::Pause:
            std::this_thread::sleep_for(s.pause);  // stands for the network
            break;
          case ChatStep::Kind::Cut:
            w.cut();
            return;
          case ChatStep::Kind::HoldUntilClosed:
            while (!w.stopping()) {
              if (!w.write(":\n")) {
                ++closed_early_;
                return;
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return;
        }
      }
    };
    return r;
  });
}

bool ChatStandIn::wait_closed_early(int n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (closed_early_.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vory::testing
