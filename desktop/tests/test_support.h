#pragma once

// A headless shell with the dispatcher in front of it, driven from the test's thread: the test thread is
// the shell's main thread, and task rows run on a small pool.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "lib/command_dispatch.h"
#include "vory/shell/headless.h"

namespace vory::desktop::testing {

inline shell::ShellConfig test_config() {
    shell::ShellConfig config;
    config.app = {"Vory", "com.example.test", "0.0.0"};
    shell::WindowProps strip;
    strip.label = "strip";
    strip.page = "index.html";
    strip.size = {660, 200};
    strip.visible = false;
    config.windows.push_back(strip);
    return config;
}

class DispatchHarness {
public:
    explicit DispatchHarness(std::vector<Command> rows)
        : shell_(test_config()),
          dispatcher_(shell_, pool_.get_executor(), std::make_shared<const CommandTable>(std::move(rows))) {
        shell_.set_invoke_handler([this](shell::Invocation& inv) { return dispatcher_.command_dispatch(inv); });
    }
    ~DispatchHarness() { pool_.join(); }

    shell::HeadlessShell& shell() { return shell_; }

    // Invokes and waits for the answer: inline answers arrive while the loop runs the invocation, task
    // answers from the pool.
    shell::Response call(const std::string& command, shell::Payload payload = shell::Json::object(),
                         const std::string& window = "strip") {
        auto promise = std::make_shared<std::promise<shell::Response>>();
        auto answer = promise->get_future();
        shell_.invoke(window, command, std::move(payload),
                      [promise](shell::Response r) { promise->set_value(std::move(r)); });
        shell_.run_pending();
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << command << " did not answer";
            return shell::Response::err("<no answer>");
        }
        return answer.get();
    }

private:
    boost::asio::thread_pool pool_{2};
    shell::HeadlessShell shell_;
    Dispatcher dispatcher_;
};

inline std::string error_of(const shell::Response& r) {
    if (r.is_ok()) return "<ok: " + r.value().dump() + ">";
    return r.error_text();
}

}  // namespace vory::desktop::testing
