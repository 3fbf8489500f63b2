#include "vory/shell/shell.h"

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

void Shell::deliver_run_event(const RunEvent& event) {
  if (run_event_handler_) run_event_handler_(event);
}

}  // namespace vory::shell
