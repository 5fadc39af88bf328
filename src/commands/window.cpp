// Interface-support commands of the main window.
#include "commands/dispatch.hpp"
#include "window/window.hpp"

namespace cav::commands {

void register_window(Table& t) {
  t.main("ui_log", [](App&, const Args& a) -> Result<json> {
    auto level = a.text("level");
    if (!level) return level.take_err();
    auto message = a.text("message");
    if (!message) return message.take_err();
    window::ui_log(*level, *message);
    return json(nullptr);
  });
  t.main("ui_ready", [](App& app, const Args&) -> Result<json> {
    window::ui_ready(app);
    return json(nullptr);
  });
  t.main("window_visible", [](App& app, const Args&) -> Result<json> { return json(window::window_visible(app)); });
  t.main("set_ui_busy", [](App& app, const Args& a) -> Result<json> {
    auto busy = a.flag("busy");
    if (!busy) return busy.take_err();
    // The argument is read first, so a bad busy rejects even without a window state. A missing
    // state is skipped and still answers null, unlike a.state, which would reject.
    if (auto ws = app.get<window::WindowState>()) ws->busy.store(*busy);
    return json(nullptr);
  });
  t.main("ui_activity", [](App& app, const Args&) -> Result<json> {
    // Activity reported while no window state is managed is dropped, and the page still gets null.
    if (auto ws = app.get<window::WindowState>()) ws->touch();
    return json(nullptr);
  });
  t.main("set_window_title", [](App& app, const Args& a) -> Result<json> {
    auto title = a.text("title");
    if (!title) return title.take_err();
    // to_json turns the Status into null on success and passes its error on as the rejection.
    return to_json(window::set_window_title(app, *title));
  });
}

}  // namespace cav::commands
