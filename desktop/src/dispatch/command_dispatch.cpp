#include "dispatch/command_dispatch.h"

#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/runtime.h"

namespace vory::desktop {
namespace {

constexpr std::string_view kLogTarget = "vory_desktop_lib::commands";

bool valid_name(std::string_view name) {
  if (name.size() < CommandTable::kShortestName || name.size() > CommandTable::kLongestName) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// The body of a task row. Every argument by value: the task's frame owns them until it answers.
asio::awaitable<void> run_task(std::shared_ptr<const CommandTable> table, const Command* row, CommandCall call,
                               shell::Payload payload, shell::Reply reply) {
  (void)table;  // keeps the row alive while the task runs
  if (row->has_sync_body()) {
    reply.answer(row->run_sync(call, payload));
    co_return;
  }
  // Kept as its own statement: g++ 12 mishandles a co_await inside a conditional expression.
  shell::Response response = co_await row->run_async(std::move(call), std::move(payload));
  reply.answer(std::move(response));
}

}  // namespace

namespace dispatch_detail {

shell::Response exception_response(std::string_view command, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const vory::Error& error) {
    return shell::Response::err(error.what());
  } catch (const std::exception& error) {
    // Not the program's own error type: a fault worth finding in the log.
    log::error(kLogTarget, "[commands] {} failed: {}", command, error.what());
    return shell::Response::err(error.what());
  } catch (...) {
    log::error(kLogTarget, "[commands] {} failed with an unknown exception", command);
    return shell::Response::err("Command " + std::string(command) + " failed");
  }
}

}  // namespace dispatch_detail

CommandTable::CommandTable(std::vector<Command> rows) : rows_(std::move(rows)) {
  for (const Command& row : rows_) {
    if (!valid_name(row.name()))
      throw std::invalid_argument("command name \"" + row.name() +
                                  "\" is not 3 to 26 lower-case letters and underscores");
    auto& bucket = by_length_[row.name().size()];
    for (const Command* other : bucket)
      if (other->name() == row.name()) throw std::invalid_argument("command " + row.name() + " is listed twice");
    bucket.push_back(&row);
  }
}

const Command* CommandTable::find(std::string_view name) const {
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const Command* row : by_length_[name.size()])
    if (std::string_view(row->name()) == name) return row;
  return nullptr;
}

Dispatcher::Dispatcher(shell::Shell& shell, asio::any_io_executor tasks, std::shared_ptr<const CommandTable> table)
    : shell_(shell), tasks_(std::move(tasks)), table_(std::move(table)) {}

shell::Response Dispatcher::args_check(const shell::Invocation& invocation) const {
  // The entry's own arguments go through the readers every row uses.
  const CommandCall self{shell_, std::string(kArgsCheckCommand), invocation.window};
  const ArgSource src{self.command, invocation.payload, shell_};
  std::string name;
  Json args;
  try {
    name = arg::text("command").fetch(src);
    args = arg::optional(arg::json("args")).fetch(src).value_or(Json::object());
  } catch (const ArgError& e) {
    return shell::Response::err(e.what());
  }
  const Command* row = table_->find(name);
  if (row == nullptr) return shell::Response::err("Command " + name + " not found");
  const shell::Payload payload(std::move(args));
  return row->read_args(CommandCall{shell_, row->name(), invocation.window}, payload);
}

bool Dispatcher::command_dispatch(shell::Invocation& invocation) {
  if (args_check_ && invocation.command == kArgsCheckCommand) {
    invocation.reply.answer(args_check(invocation));
    return true;
  }
  const Command* row = table_->find(invocation.command);
  if (row == nullptr) return false;
  CommandCall call{shell_, invocation.command, invocation.window};
  if (row->runs() == Runs::Inline) {
    invocation.reply.answer(row->run_sync(call, invocation.payload));
    return true;
  }
  vory::spawn_detached(tasks_, run_task(table_, row, std::move(call), std::move(invocation.payload), invocation.reply));
  return true;
}

}  // namespace vory::desktop
