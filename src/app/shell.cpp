// What the host is told of the application, and the route of the page's calls.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "app/app.hpp"
#include "autoupdate/restart.hpp"
#include "commands/dispatch.hpp"
#include "config/build_info.hpp"
#include "config/context.hpp"
#include "plugins/plugins.hpp"

namespace cav::app {

namespace {

// Runs `config::build_context` on a thread of its own with an 8 MiB stack and blocks until it is
// done. `job` lives in this frame and the thread writes into it through a bare pointer, so the
// join must come before the result is read and before this function returns.
std::shared_ptr<const config::AppContext> build_context_on_big_stack() {
  struct Job {
    Result<std::shared_ptr<const config::AppContext>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t th;
  int rc = pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->result = config::build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create reports failure by its return value; `th` is then not set and must not be
  // joined.
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_join(th, nullptr);
  if (!job.result.ok()) {
    std::fprintf(stderr, "the application context failed during its creation: %s\n", job.result.error().c_str());
    std::exit(101);
  }
  return *job.result;
}

}  // namespace

void page_call(App& app, const std::string& cmd, cav::Json args, host::Respond respond) {
  if (cmd.starts_with("plugin:")) {
    plugins::handle(app, cmd, args, std::move(respond));
    return;
  }
  // `respond` is moved into the reply, which from here on is the one way to answer. A false from
  // `dispatch` becomes a not-found rejection, so the page is not left waiting.
  commands::Reply r(cmd, std::move(respond));
  if (!commands::dispatch(app, commands::table(), cmd, std::move(args), r)) r.reject(commands::not_found(cmd));
}

host::Shell shell() {
  auto ctx = build_context_on_big_stack();
  host::Shell s;
  s.app_id = ctx->identifier;
  const auto& wc = ctx->window;
  s.title = wc.title;
  s.width = wc.width;
  s.height = wc.height;
  s.min_width = wc.min_width;
  s.min_height = wc.min_height;
  s.center = wc.center;
  s.resizable = wc.resizable;
  s.icon_rgba = ctx->default_icon_rgba;
  s.asset_scheme = std::string(config::kAssetScheme);
  s.asset_origin = std::string(config::kAssetOrigin);
  s.start_path = wc.url == "index.html" ? "" : wc.url;
  // The closure holds its own reference to the context, so pages can be served after `ctx` is
  // moved away below.
  s.serve = [ctx](std::string_view path) -> Result<host::PageFile> {
    auto served = config::serve(*ctx, path);
    if (!served) return served.take_err();
    return host::PageFile{std::move(served->mime), std::move(served->body), std::move(served->csp)};
  };
  s.page_prelude = plugins::os_info_script;
  s.automation_allowed = config::build::kAutomation;
  s.exec_restart = [](const std::filesystem::path& exe, const std::vector<std::string>& args) {
    // The new program gets our options but no link; the relaunch marker tells it how to show itself.
    return autoupdate::exec_into(exe, autoupdate::restart_args(exe, args));
  };
  // Moved last, since the lines above still read through `ctx`; `wc` refers into the same object.
  s.context = std::move(ctx);
  return s;
}

}  // namespace cav::app
