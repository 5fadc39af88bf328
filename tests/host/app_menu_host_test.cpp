// The application menu on GTK: application actions with their accelerators, the title-bar menu
// button with the three submenus, and a real Ctrl+Q / Ctrl+W key press reaching the handler.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/menu.hpp"
#include "host/gtk/app_menu.hpp"
#include "session_rig.hpp"

using namespace cav;

namespace {

// Copies GTK's null-terminated array, which the caller must free, into strings. An action without
// accelerators gives an empty vector, which is what the check on "app.quit" relies on.
std::vector<std::string> accels(GtkApplication* app, const char* action) {
  std::vector<std::string> out;
  gchar** a = gtk_application_get_accels_for_action(app, action);
  for (gchar** p = a; p && *p; ++p) out.emplace_back(*p);
  g_strfreev(a);
  return out;
}

// An item without a string label gives "", so a missing label and an empty one look the same to
// the checks.
std::string label_at(GMenuModel* m, int i) {
  gchar* l = nullptr;
  if (!g_menu_model_get_item_attribute(m, i, "label", "s", &l)) return "";
  std::string out = l;
  g_free(l);
  return out;
}

// Every item label of a submenu, its sections flattened, "|" between sections.
std::vector<std::string> labels(GMenuModel* m) {
  std::vector<std::string> out;
  for (int i = 0; i < g_menu_model_get_n_items(m); ++i) {
    // The link comes back as a new reference, or null for an item that is no section, so only this
    // branch has something to unref.
    if (GMenuModel* section = g_menu_model_get_item_link(m, i, G_MENU_LINK_SECTION)) {
      // The separator goes in only once something stands before it. Two sections of one item each
      // give three entries: label, "|", label.
      if (!out.empty()) out.push_back("|");
      auto inner = labels(section);
      out.insert(out.end(), inner.begin(), inner.end());
      g_object_unref(section);
    } else {
      out.push_back(label_at(m, i));
    }
  }
  return out;
}

// Depth-first, the widget itself before its children. The result is borrowed from the widget tree:
// only the list is freed here, so the pointer lasts as long as its window does.
GtkWidget* find_named(GtkWidget* w, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(w), name) == 0) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
  GtkWidget* found = nullptr;
  for (GList* k = kids; k && !found; k = k->next) found = find_named(GTK_WIDGET(k->data), name);
  g_list_free(kids);
  return found;
}

// Builds a Ctrl+key press by hand and delivers it within the call. The window must be realized
// already, since it has no GDK window before that.
void press(GtkWidget* win, guint keyval) {
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  // The event owns this reference and gdk_event_free drops it; without the extra ref the window
  // would lose one it still needs.
  ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(win)));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.state = GDK_CONTROL_MASK;
  ev->key.keyval = keyval;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // GTK 3 matches accelerators through the hardware keycode, so the keyval alone is not enough.
  // The first key that produces the keyval is used.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &n) && n > 0)
    ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_event_set_device(ev, gdk_seat_get_keyboard(seat));
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

}  // namespace

TEST(AppMenuHost, ActionsShortcutsAndTitleBarMenu) {
  test::Session s;
  // This is the full gtest name of the test below; renaming that one means changing this string
  // too.
  s.run_child_test("AppMenuHostChild.ActionsShortcutsAndTitleBarMenu");
}

TEST(AppMenuHostChild, ActionsShortcutsAndTitleBarMenu) {
  // Stands before gtk_init, which ends the process when no display can be opened.
  CAV_CHILD_ONLY();
  gtk_init(nullptr, nullptr);
  GtkApplication* app = gtk_application_new("cat.cavendrel.sync.menutest", G_APPLICATION_NON_UNIQUE);
  GError* e = nullptr;
  // Registering runs the application's startup, which GTK requires before a window is added to it.
  ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, &e)) << (e ? e->message : "");
  GtkWindow* win = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(win, "Cavendrel Sync");
  std::vector<std::string> got;
  // The handler keeps a reference to "got", which therefore has to outlive the window and its
  // actions. The window is not realized yet, as GTK expects when a custom title bar is set.
  auto st = host::gtk::install_app_menu(app, win, nullptr, app::app_menu(),
                                        [&](const std::string& id) { got.push_back(id); });
  ASSERT_TRUE(st.ok()) << st.error();

  EXPECT_EQ(accels(app, "app.hide-app"), std::vector<std::string>{"<Primary>q"});
  EXPECT_EQ(accels(app, "app.close-window"), std::vector<std::string>{"<Primary>w"});
  // Ctrl+Q belongs to hiding, so quitting must have no accelerator of its own: a habitual Ctrl+Q
  // may not stop the synchronisation.
  EXPECT_TRUE(accels(app, "app.quit").empty());

  // The title bar holds the menu button with the three submenus and their texts.
  GtkWidget* bar = gtk_window_get_titlebar(win);
  ASSERT_TRUE(bar && GTK_IS_HEADER_BAR(bar));
  GtkWidget* title = find_named(bar, "app-title");
  ASSERT_TRUE(title && GTK_IS_LABEL(title));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(title)), "Cavendrel Sync");
  // Changed after the install, to show that the label follows the window's title and is no copy
  // taken once.
  gtk_window_set_title(win, "Cavendrel Sync \u00b7 Acme");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(title)), "Cavendrel Sync \u00b7 Acme");
  GtkWidget* button = find_named(bar, "app-menu-button");
  ASSERT_TRUE(button && GTK_IS_MENU_BUTTON(button));
  GMenuModel* top = gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(button));
  // Asserted, not just expected, because the loop below indexes the model and both lists up to 2.
  ASSERT_EQ(g_menu_model_get_n_items(top), 3);
  std::vector<std::vector<std::string>> want = {
      {"Tanca la finestra de Cavendrel Sync", "|", "Surt i atura la sincronitzaci\u00f3"},
      {"Desf\u00e9s", "Ref\u00e9s", "|", "Retalla", "Copia", "Enganxa", "Selecciona-ho tot"},
      {"Minimitza", "Tanca la finestra"},
  };
  std::vector<std::string> names = {"Cavendrel Sync", "Edita", "Finestra"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(label_at(top, i), names[i]);
    GMenuModel* sub = g_menu_model_get_item_link(top, i, G_MENU_LINK_SUBMENU);
    ASSERT_TRUE(sub);
    EXPECT_EQ(labels(sub), want[i]) << names[i];
    g_object_unref(sub);
  }

  // Activating the actions calls the handler with the item ids; the host's own items do not.
  for (const char* a : {"hide-app", "close-window", "quit", "role-copy", "role-minimize"})
    g_action_group_activate_action(G_ACTION_GROUP(app), a, nullptr);
  // Five activations, three entries: the two "role-" actions stay out. Action names carry hyphens
  // while the handler gets ids with underscores. Activation is synchronous, so nothing is pumped
  // first.
  EXPECT_EQ(got, (std::vector<std::string>{"hide_app", "close_window", "quit"}));

  // The keyboard: Ctrl+Q and Ctrl+W in the window reach the handler as "hide_app" and
  // "close_window".
  got.clear();
  gtk_widget_show_all(GTK_WIDGET(win));
  // press() needs the GDK window, so the keys wait until the window is mapped.
  ASSERT_TRUE(test::pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(win)); }));
  press(GTK_WIDGET(win), GDK_KEY_q);
  press(GTK_WIDGET(win), GDK_KEY_w);
  // The result is left unchecked on purpose: after a timeout the comparison below fails and prints
  // what did arrive.
  test::pump_until([&] { return got.size() == 2; }, std::chrono::seconds(5));
  EXPECT_EQ(got, (std::vector<std::string>{"hide_app", "close_window"}));
  gtk_widget_destroy(GTK_WIDGET(win));
  g_object_unref(app);
}
