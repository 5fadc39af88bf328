/*
 * Builds the application menu as GMenu models whose items name actions on the GtkApplication. Each
 * submenu is built recursively, and every item that is neither a separator nor a submenu gets an
 * action carrying a heap copy of what its activation needs. When one fires, a predefined role is
 * carried out here on the window or web view, while other items report their id to the caller's
 * callback. The header bar with its menu button is made last, after all submenus have been built
 * without error.
 */
#include "host/gtk/app_menu.hpp"
#include "host/gtk/titlebar_look.hpp"

#include <memory>
#include <string>

namespace cav::host::gtk {

namespace {

struct Role {
  const char* role;
  const char* label;  // the host's own text, in the application's language
  const char* accel;  // shown in the menu; WebKit handles these keys itself
};

constexpr Role kRoles[] = {
    {"undo", "Desf\u00e9s", "<Control>z"},         {"redo", "Ref\u00e9s", "<Shift><Control>z"},
    {"cut", "Retalla", "<Control>x"},              {"copy", "Copia", "<Control>c"},
    {"paste", "Enganxa", "<Control>v"},            {"select_all", "Selecciona-ho tot", "<Control>a"},
    {"minimize", "Minimitza", nullptr},
};

// Returns a pointer into the static table, so it stays valid and is not freed; null means the role
// is unknown.
const Role* find_role(const std::string& role) {
  for (const auto& r : kRoles)
    if (role == r.role) return &r;
  return nullptr;
}

// Everything an activation needs, since the menu description may be gone by then. A non-empty
// `role` decides that the item is handled here. `window` and `view` are borrowed pointers.
struct Target {
  std::string id;
  std::string role;
  std::function<void(const std::string&)> on_activate;
  GtkWindow* window;
  WebKitWebView* view;
};

// Minimising needs only the window, so it is dealt with before the check for a view. Editing roles
// go to WebKit as commands, which act on the page's own selection and focus.
void run_role(const Target& t) {
  if (t.role == "minimize") {
    if (t.window) gtk_window_iconify(t.window);
    return;
  }
  if (!t.view) return;
  const char* cmd = t.role == "undo"         ? WEBKIT_EDITING_COMMAND_UNDO
                    : t.role == "redo"       ? WEBKIT_EDITING_COMMAND_REDO
                    : t.role == "cut"        ? WEBKIT_EDITING_COMMAND_CUT
                    : t.role == "copy"       ? WEBKIT_EDITING_COMMAND_COPY
                    : t.role == "paste"      ? WEBKIT_EDITING_COMMAND_PASTE
                    : t.role == "select_all" ? WEBKIT_EDITING_COMMAND_SELECT_ALL
                                             : nullptr;
  if (cmd) webkit_web_view_execute_editing_command(t.view, cmd);
}

void on_action(GSimpleAction*, GVariant*, gpointer data) {
  auto* t = static_cast<Target*>(data);
  // A role takes precedence: an item that has one does not reach the callback, even when it also
  // has an id.
  if (!t->role.empty()) {
    run_role(*t);
  } else if (t->on_activate) {
    t->on_activate(t->id);
  }
}

// Puts one action on the application in place of an earlier one of the same name. Items whose ids
// give the same name therefore share the action added last: "hide_app" and "hide-app" both become
// "hide-app".
void add_action(GtkApplication* app, const std::string& name, Target target) {
  GSimpleAction* a = g_simple_action_new(name.c_str(), nullptr);
  // The signal connection owns the Target: the destroy notifier deletes it when the closure goes
  // away with the action.
  g_signal_connect_data(a, "activate", G_CALLBACK(on_action), new Target(std::move(target)),
                        [](gpointer d, GClosure*) { delete static_cast<Target*>(d); }, GConnectFlags(0));
  g_action_map_remove_action(G_ACTION_MAP(app), name.c_str());
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(a));
  // The action map holds its own reference, so the one from g_simple_action_new is given back.
  g_object_unref(a);
}

// Builds one submenu; separators split it into sections, as GMenu draws them.
Result<GMenu*> submenu(GtkApplication* app, GtkWindow* window, WebKitWebView* view,
                       const std::vector<host::MenuItem>& items,
                       const std::function<void(const std::string&)>& on_activate) {
  // The caller owns the returned menu and must unref it. Until then `menu` and the current
  // `section` belong to this function, which is why each early return releases both.
  GMenu* menu = g_menu_new();
  GMenu* section = g_menu_new();
  auto close_section = [&] {
    // Empty sections are dropped, so a separator at the start or the end, or two in a row, adds no
    // blank section.
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const auto& m : items) {
    if (m.kind == host::MenuItem::Kind::Separator) {
      close_section();
      continue;
    }
    if (m.kind == host::MenuItem::Kind::Submenu) {
      // The nested menu shares the application, window, view and callback. Its actions land in the
      // same flat "app." namespace, so ids should be unique across the whole menu, not just within
      // one submenu.
      auto inner = submenu(app, window, view, m.children, on_activate);
      if (!inner) {
        g_object_unref(section);
        g_object_unref(menu);
        return inner.take_err();
      }
      g_menu_append_submenu(section, m.label.c_str(), G_MENU_MODEL(*inner));
      g_object_unref(*inner);
      continue;
    }
    std::string label = m.label;
    std::string shown_accel;
    std::string name;
    if (!m.role.empty()) {
      const Role* r = find_role(m.role);
      if (!r) {
        g_object_unref(section);
        g_object_unref(menu);
        return err("application menu: unknown predefined item " + m.role);
      }
      label = r->label;
      if (r->accel) shown_accel = r->accel;
      // The prefix keeps roles apart from ordinary ids: the role "copy" becomes "role-copy", so an
      // item whose id is "copy" keeps an action of its own.
      name = "role-" + action_name(m.role);
    } else {
      name = action_name(m.id);
    }
    if (!g_action_name_is_valid(name.c_str())) {
      g_object_unref(section);
      g_object_unref(menu);
      return err("application menu: invalid item id " + m.id);
    }
    add_action(app, name, Target{m.id, m.role, on_activate, window, view});
    std::string detailed = "app." + name;
    if (m.role.empty()) {
      // The list ends at the first null, so an item without an accelerator passes an empty list,
      // which clears a shortcut set earlier for this action name.
      const gchar* accels[] = {m.accelerator.empty() ? nullptr : m.accelerator.c_str(), nullptr};
      gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
    }
    GMenuItem* item = g_menu_item_new(label.c_str(), detailed.c_str());
    // This attribute only supplies the text beside the label. Roles get no application
    // accelerator, which leaves the key press to the web view.
    if (!shown_accel.empty()) g_menu_item_set_attribute(item, "accel", "s", shown_accel.c_str());
    g_menu_append_item(section, item);
    g_object_unref(item);
    // A new action starts enabled, so only the disabled case needs a call. The state sits on the
    // action, so its shortcut is switched off along with the menu item.
    if (!m.enabled) g_simple_action_set_enabled(
        G_SIMPLE_ACTION(g_action_map_lookup_action(G_ACTION_MAP(app), name.c_str())), FALSE);
  }
  close_section();
  // close_section leaves a fresh, empty section behind, and this releases it.
  g_object_unref(section);
  return menu;
}

}  // namespace

std::string action_name(const std::string& id) {
  std::string out = id;
  for (auto& c : out)
    if (c == '_') c = '-';
  return out;
}

// Returns at the first error, before the window is touched. The callback is copied into the target
// of each action, so it must stay usable for as long as those actions exist.
Status install_app_menu(GtkApplication* app, GtkWindow* window, WebKitWebView* view,
                        const std::vector<host::MenuItem>& menu,
                        std::function<void(const std::string& id)> on_activate) {
  if (!app) return err("application menu: no application");
  GMenu* top = g_menu_new();
  for (const auto& m : menu) {
    if (m.kind != host::MenuItem::Kind::Submenu) {
      g_object_unref(top);
      return err("application menu: the top level holds submenus only");
    }
    auto sub = submenu(app, window, view, m.children, on_activate);
    if (!sub) {
      g_object_unref(top);
      return sub.take_err();
    }
    g_menu_append_submenu(top, m.label.c_str(), G_MENU_MODEL(*sub));
    // The parent menu keeps its own reference to the submenu.
    g_object_unref(*sub);
  }

  // Linux users look for an application's menu in its title bar: a menu button at the end of a
  // header bar that otherwise shows the window's title and its close button.
  if (window && !gtk_widget_get_realized(GTK_WIDGET(window))) {
    // The returned text belongs to the window and changes with its title, so it is copied before
    // the title bar is set.
    const gchar* current = gtk_window_get_title(window);
    std::string window_title = current ? current : "";
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    match_page_look(bar);
    GtkWidget* button = gtk_menu_button_new();
    gtk_widget_set_name(button, "app-menu-button");
    gtk_widget_set_tooltip_text(button, "Men\u00fa");
    // The button takes its own reference to the model, so `top` can be released at the end whether
    // or not a title bar was made.
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(top));
    GtkWidget* icon = gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON);
    gtk_button_set_image(GTK_BUTTON(button), icon);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
    gtk_widget_show_all(bar);
    gtk_window_set_titlebar(window, bar);
    // The title bar shows the window's title and follows it ("set_window_title").
    GtkWidget* title = gtk_label_new(nullptr);
    gtk_widget_set_name(title, "app-title");
    gtk_style_context_add_class(gtk_widget_get_style_context(title), "title");
    gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
    gtk_widget_show(title);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), title);
    // The unary plus turns the lambda into a plain function pointer, as G_CALLBACK needs. The
    // label arrives as the user data.
    auto sync_title = +[](GtkWindow* w, GParamSpec*, gpointer label) {
      const gchar* t = gtk_window_get_title(w);
      gtk_label_set_text(GTK_LABEL(label), t ? t : "");
    };
    // Connected before the title is put back below: that call raises the notification which gives
    // the empty label its first text.
    g_signal_connect(window, "notify::title", G_CALLBACK(sync_title), title);
    // Setting a title bar drops the window's title; it is put back (and the label follows).
    gtk_window_set_title(window, window_title.c_str());
  }
  g_object_unref(top);
  return {};
}

}  // namespace cav::host::gtk
