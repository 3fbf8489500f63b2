#pragma once

// The front end's commands: a fixed table of named rows, each with its parameters and its handler, and
// the dispatcher that the shell hands every invocation to.
//
// A row is written where its handler lives and listed in the program's table (command_table.cpp):
//
//   command("clip_pin", Runs::Inline, clip_pin,
//           arg::state<Core>("core"), arg::integer("id"), arg::boolean("pinned"))
//
// The handler takes the call first, then one value per parameter, in the same order:
//
//   Json clip_pin(const CommandCall& call, Core& core, std::int64_t id, bool pinned);
//
// It returns a JSON value (anything nlohmann can convert), a shell::Response (to answer an error
// sentence), or nothing (null). A vory::Error or other exception thrown by the body is answered with its
// text. A task row's handler may also be a coroutine returning asio::awaitable<...> of the same.

#include <array>
#include <concepts>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "dispatch/command_args.h"
#include "vory/shell/invocation.h"
#include "vory/shell/shell.h"

namespace vory::desktop {

namespace asio = boost::asio;

// Where a command's body runs: inline on the main (user-interface) thread, answering before the
// dispatcher returns, or as a detached task on the shared async runtime.
enum class Runs { Inline, Task };

// What every handler gets besides its arguments. Owned by the call, so a task can keep it.
struct CommandCall {
  shell::Shell& shell;
  std::string command;
  std::string window;  // label of the calling window
};

// The answer of a handler's return value.
template <class R>
shell::Response to_response(R&& value) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, shell::Response>) {
    return std::forward<R>(value);
  } else {
    return shell::Response::ok(Json(std::forward<R>(value)));
  }
}

namespace dispatch_detail {

template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<asio::awaitable<T, E>> : std::true_type {};
template <class T>
struct awaitable_value;
template <class T, class E>
struct awaitable_value<asio::awaitable<T, E>> {
  using type = T;
};

// The answer to an exception that left a handler's body.
shell::Response exception_response(std::string_view command, std::exception_ptr e);

template <class F, class... P>
using handler_result_t = std::invoke_result_t<F&, const CommandCall&, typename HandlerArg<P>::type...>;

// Reads every parameter in order (the first failure throws ArgError), then calls the handler.
template <class F, class... P, std::size_t... I>
decltype(auto) read_and_call(F& handler, const std::tuple<P...>& params, const CommandCall& call,
                             const shell::Payload& payload, std::index_sequence<I...>) {
  [[maybe_unused]] ArgSource src{call.command, payload, call.shell};
  // Braced initialisation runs the reads left to right.
  std::tuple<typename P::value_type...> values{std::get<I>(params).fetch(src)...};
  return std::invoke(handler, call, HandlerArg<P>::pass(std::get<I>(values))...);
}

template <class F, class... P>
shell::Response run_sync(F& handler, const std::tuple<P...>& params, const CommandCall& call,
                         const shell::Payload& payload) {
  try {
    if constexpr (std::is_void_v<handler_result_t<F, P...>>) {
      read_and_call(handler, params, call, payload, std::index_sequence_for<P...>{});
      return shell::Response::ok();
    } else {
      return to_response(read_and_call(handler, params, call, payload, std::index_sequence_for<P...>{}));
    }
  } catch (const ArgError& e) {
    return shell::Response::err(e.what());
  } catch (...) {
    return exception_response(call.command, std::current_exception());
  }
}

// Everything is taken by value: the coroutine frame owns it for the life of the task.
template <class F, class... P>
asio::awaitable<shell::Response> run_async(F handler, std::tuple<P...> params, CommandCall call,
                                           shell::Payload payload) {
  using Awaitable = handler_result_t<F, P...>;
  using Value = typename awaitable_value<Awaitable>::type;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<Value>) {
      co_await read_and_call(handler, params, call, payload, std::index_sequence_for<P...>{});
      co_return shell::Response::ok();
    } else {
      co_return to_response(co_await read_and_call(handler, params, call, payload, std::index_sequence_for<P...>{}));
    }
  } catch (const ArgError& e) {
    co_return shell::Response::err(e.what());
  } catch (...) {
    failure = std::current_exception();
  }
  co_return exception_response(call.command, failure);
}

// Reads every parameter in order and stops there: the argument error, or null.
template <class... P>
shell::Response read_only(const std::tuple<P...>& params, const CommandCall& call, const shell::Payload& payload) {
  try {
    [[maybe_unused]] ArgSource src{call.command, payload, call.shell};
    std::apply([&](const auto&... p) { (static_cast<void>(p.fetch(src)), ...); }, params);
    return shell::Response::ok();
  } catch (const ArgError& e) {
    return shell::Response::err(e.what());
  }
}

}  // namespace dispatch_detail

// One row of the table.
class Command {
 public:
  using SyncBody = std::function<shell::Response(const CommandCall&, const shell::Payload&)>;
  using AsyncBody = std::function<asio::awaitable<shell::Response>(CommandCall, shell::Payload)>;

  Command(std::string_view name, Runs runs, std::vector<ArgInfo> args, SyncBody sync, AsyncBody async,
          SyncBody read_args)
      : name_(name),
        runs_(runs),
        args_(std::move(args)),
        sync_(std::move(sync)),
        async_(std::move(async)),
        read_args_(std::move(read_args)) {}

  const std::string& name() const { return name_; }
  Runs runs() const { return runs_; }
  // The parameters in handler order, state arguments included.
  const std::vector<ArgInfo>& args() const { return args_; }

  // Reads the arguments and runs the body to its answer (an inline row, or a task row whose body is
  // not a coroutine, run from its task).
  bool has_sync_body() const { return static_cast<bool>(sync_); }
  shell::Response run_sync(const CommandCall& call, const shell::Payload& payload) const {
    return sync_(call, payload);
  }
  // The same for a coroutine body.
  asio::awaitable<shell::Response> run_async(CommandCall call, shell::Payload payload) const {
    return async_(std::move(call), std::move(payload));
  }
  // Reads the arguments the way the body would and stops before it: null, or the argument error.
  shell::Response read_args(const CommandCall& call, const shell::Payload& payload) const {
    return read_args_(call, payload);
  }

 private:
  std::string name_;
  Runs runs_;
  std::vector<ArgInfo> args_;
  SyncBody sync_;
  AsyncBody async_;
  SyncBody read_args_;
};

template <class F, Param... P>
Command command(std::string_view name, Runs runs, F handler, P... params) {
  static_assert(std::is_invocable_v<F&, const CommandCall&, typename HandlerArg<P>::type...>,
                "the handler must take (const CommandCall&, then one value per parameter in order)");
  using Result = dispatch_detail::handler_result_t<F, P...>;
  std::vector<ArgInfo> infos{params.info()...};
  std::tuple<P...> param_tuple{params...};
  auto read_args = [param_tuple](const CommandCall& call, const shell::Payload& payload) {
    return dispatch_detail::read_only(param_tuple, call, payload);
  };
  if constexpr (dispatch_detail::is_awaitable<Result>::value) {
    if (runs == Runs::Inline)
      throw std::logic_error("command " + std::string(name) + ": an inline body cannot be a coroutine");
    return Command(
        name, runs, std::move(infos), nullptr,
        [handler, param_tuple](CommandCall call, shell::Payload payload) {
          return dispatch_detail::run_async(handler, param_tuple, std::move(call), std::move(payload));
        },
        std::move(read_args));
  } else {
    return Command(
        name, runs, std::move(infos),
        [handler, param_tuple](const CommandCall& call, const shell::Payload& payload) mutable {
          return dispatch_detail::run_sync(handler, param_tuple, call, payload);
        },
        nullptr, std::move(read_args));
  }
}

// The fixed table, found by name: only names of the same byte length are compared.
class CommandTable {
 public:
  static constexpr std::size_t kShortestName = 3;
  static constexpr std::size_t kLongestName = 26;

  // Refuses (std::invalid_argument) a name outside 3 to 26 bytes of lower-case letters and
  // underscores, and a name listed twice.
  explicit CommandTable(std::vector<Command> rows);
  CommandTable(const CommandTable&) = delete;  // the length index points into rows_
  CommandTable& operator=(const CommandTable&) = delete;

  // The row of that exact name, or null. Allocates nothing.
  const Command* find(std::string_view name) const;
  const std::vector<Command>& rows() const { return rows_; }

 private:
  std::vector<Command> rows_;
  std::array<std::vector<const Command*>, kLongestName + 1> by_length_;
};

// Hands invocations to their rows. Registered with the shell as its single invoke handler.
class Dispatcher {
 public:
  // `tasks` is the shared async runtime's executor, on which task rows run.
  Dispatcher(shell::Shell& shell, asio::any_io_executor tasks, std::shared_ptr<const CommandTable> table);

  // True when the name is in the table: the answer goes out through the invocation's reply, now
  // (inline) or when its task ends. False for any other name, with nothing answered.
  bool command_dispatch(shell::Invocation& invocation);

  const CommandTable& table() const { return *table_; }

  // The headless driver's test entry: `command_args_check` with {"command", "args"} reads those arguments
  // with the named command's readers and stops before its body acts, so a test can check the arguments of a
  // command whose run reaches outside the program (a browser, the clipboard, a recording). Off until enabled.
  static constexpr std::string_view kArgsCheckCommand = "command_args_check";
  void enable_args_check() { args_check_ = true; }

 private:
  shell::Response args_check(const shell::Invocation& invocation) const;

  shell::Shell& shell_;
  asio::any_io_executor tasks_;
  std::shared_ptr<const CommandTable> table_;
  bool args_check_ = false;
};

}  // namespace vory::desktop
