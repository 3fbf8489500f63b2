// The chat service's answer stream, scripted byte for byte: the stand-in answers a path with a status
// and then plays its steps (bytes written as one chunk each, pauses, a cut connection, a hold until the
// client goes away), recording when a client closed its end before the script was done.
//
//   ChatStandIn chat(server);
//   chat.script("/api/v1/chat/stream", 200, {ChatStep::send("data: {\"type\":\"text\",\"text\":\"Hi\"}\n\n")});
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "vory/testing/http_server.h"

namespace vory::testing {

struct ChatStep {
  enum class Kind { Send, Pause, Cut, HoldUntilClosed };
  Kind kind = Kind::Send;
  std::string bytes;
  std::chrono::milliseconds pause{0};

  static ChatStep send(std::string bytes);
  static ChatStep wait(std::chrono::milliseconds pause);
  static ChatStep cut();
  // Keeps the stream open, writing an SSE comment line every 20 ms, until the client has gone.
  static ChatStep hold();
};

// One SSE event with one data line holding the JSON text.
std::string sse(std::string_view json);

class ChatStandIn {
 public:
  explicit ChatStandIn(HttpServer& server) : server_(server) {}

  // Every POST to the path answers with the status and plays the steps (a status outside 2xx sends the
  // steps' bytes as a plain body).
  void script(const std::string& path, int status, std::vector<ChatStep> steps);

  // Streams whose client went away before the script ended.
  int closed_early() const { return closed_early_.load(); }
  // Waits (real time, a safety bound) until closed_early() reaches n.
  bool wait_closed_early(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  HttpServer& server_;
  std::atomic<int> closed_early_{0};
};

}  // namespace vory::testing
