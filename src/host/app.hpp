#pragma once
// The application handle: what every command, task and handler is given. It lives for the whole
// process, so tasks may keep a reference to it.
#include <memory>

#include "host/platform.hpp"
#include "host/runtime.hpp"
#include "host/state.hpp"

namespace cav::config {
struct AppContext;
}

namespace cav {

class App {
 public:
  App(host::Platform& platform, Runtime& runtime, std::shared_ptr<const config::AppContext> ctx)
      : platform_(platform), runtime_(runtime), ctx_(std::move(ctx)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  host::Platform& platform() { return platform_; }
  Runtime& runtime() { return runtime_; }
  const config::AppContext& context() const { return *ctx_; }
  StateRegistry& state() { return state_; }

  template <class T>
  std::shared_ptr<T> get() const {
    return state_.get<T>();
  }
  template <class T>
  std::shared_ptr<T> manage(std::shared_ptr<T> value) {
    return state_.manage<T>(std::move(value));
  }

  host::Window* main_window() { return platform_.main_window(); }
  void emit(const std::string& name, const cav::Json& payload) { platform_.emit(name, payload); }

 private:
  host::Platform& platform_;
  Runtime& runtime_;
  std::shared_ptr<const config::AppContext> ctx_;
  StateRegistry state_;
};

}  // namespace cav
