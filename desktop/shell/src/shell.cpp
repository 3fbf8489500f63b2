#include "vory/shell/shell.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace vory::shell {

void Shell::set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }

void Shell::set_run_event_handler(RunEventHandler handler) { run_event_handler_ = std::move(handler); }

std::string Shell::not_found_text(std::string_view command) {
  std::string text = "Command ";
  text.append(command);
  text.append(" not found");
  return text;
}

void Shell::deliver(Invocation& invocation) {
  if (invoke_handler_ && invoke_handler_(invocation)) return;
  invocation.reply.err(not_found_text(invocation.command));
}

void Shell::invoke(std::string window, std::string command, Payload payload, ReplySink sink) {
  Reply reply(command, std::move(sink));
  auto task = [this, window = std::move(window), command = std::move(command), payload = std::move(payload),
               reply]() mutable {
    if (!this->window(window)) {
      reply.err("There is no window labelled " + window + ".");
      return;
    }
    Invocation invocation{std::move(command), std::move(payload), std::move(window), reply};
    deliver(invocation);
  };
  if (!post(std::move(task))) reply.err("The shell has shut down.");
}

void Shell::listen(EventListener listener) {
  MutexLock lock(events_mutex_);
  listeners_.push_back(std::move(listener));
}

void Shell::report_events(const std::vector<std::string>& windows, std::string_view event, Json payload) {
  MutexLock lock(events_mutex_);
  if (listeners_.empty()) return;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    EmittedEvent delivery{std::string(event), windows[i], i + 1 < windows.size() ? payload : std::move(payload)};
    for (const EventListener& listener : listeners_) listener(delivery);
  }
}

bool Shell::listens(std::string_view window, std::string_view event) const {
  MutexLock lock(listening_mutex_);
  if (!sees_listeners_) return true;
  auto page = listening_.find(window);
  if (page == listening_.end()) return false;
  auto it = page->second.find(event);
  return it != page->second.end() && it->second > 0;
}

void Shell::note_listener(std::string_view window, std::string_view event, bool added) {
  MutexLock lock(listening_mutex_);
  sees_listeners_ = true;
  auto page = listening_.try_emplace(std::string(window)).first;
  int& count = page->second.try_emplace(std::string(event), 0).first->second;
  count = added ? count + 1 : std::max(0, count - 1);
}

void Shell::forget_listeners(std::string_view window) {
  MutexLock lock(listening_mutex_);
  if (auto page = listening_.find(window); page != listening_.end()) listening_.erase(page);
}

void Shell::listen_shown(std::function<void(const std::string& label)> listener) {
  MutexLock lock(shown_mutex_);
  shown_listeners_.push_back(std::move(listener));
}

void Shell::report_shown(const std::string& label) {
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    MutexLock lock(shown_mutex_);
    listeners = shown_listeners_;
  }
  for (const auto& listener : listeners) listener(label);
}

void Shell::deliver_run_event(const RunEvent& event) {
  if (run_event_handler_) run_event_handler_(event);
}

Outcome Shell::reveal_file(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) return Outcome::failure("the file has no folder");
  return open_url(folder.string());
}

void Shell::release_states() {
  // A thread joined here may make its state anew on the way out; that one holds no thread, so a few
  // rounds empty the table.
  for (int round = 0; round < 4; ++round) {
    std::unordered_map<std::type_index, std::shared_ptr<void>> gone;
    {
      MutexLock lock(state_mutex_);
      gone.swap(states_);
    }
    if (gone.empty()) return;
  }
}

}  // namespace vory::shell
