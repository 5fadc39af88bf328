/*
 * Gives the page desktop abilities it lacks by itself: a native file picker, moving and maximising
 * the window, and file drops with real paths. GTK signals on the web view feed the state kept
 * here. A button press is remembered until a later call turns it into a window move. A file drag
 * goes through motion, data, and then leave or drop, and is reported to the page as "drag:"
 * events. The paths arrive asynchronously, so the enter event waits for them and the over events
 * wait for the enter event.
 */
#include "host/gtk/desktop.hpp"

#include <string_view>
#include <vector>

namespace cav::host::gtk {

using json = cav::Json;

namespace {

constexpr const char* kUriList = "text/uri-list";

class GtkDesktop : public host::Desktop {
 public:
  // Hooks the handlers to the view with `this` as their data and adds `prelude` to its scripts.
  // The object must not move or be copied, because GTK holds its address from here on.
  GtkDesktop(GtkWindow* win, WebKitWebView* view, const std::string& prelude, EmitFn emit) : win_(win), view_(view), emit_(std::move(emit)) {
    // The view goes away with the window, possibly before this object does.
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    auto* w = GTK_WIDGET(view_);
    g_signal_connect(w, "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(w, "button-release-event", G_CALLBACK(on_release), this);
    g_signal_connect(w, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(w, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(w, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(w, "drag-data-received", G_CALLBACK(on_drag_data), this);

    // The script runs in the top frame alone, before the page's own scripts, and again for each
    // document loaded later.
    WebKitUserScript* us = webkit_user_script_new(prelude.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), us);
    webkit_user_script_unref(us);
  }

  // Removes whatever could still call back into this object: the pending idle source, the signal
  // handlers and the weak pointer, through which GLib would otherwise write to freed memory. With
  // the view already gone, its handlers went with it and `view_` is null.
  ~GtkDesktop() override {
    if (leave_source_) g_source_remove(leave_source_);
    if (view_) {
      g_signal_handlers_disconnect_by_data(view_, this);
      g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    }
  }

  // Shows the dialog and returns at once; `done` is called later from the response handler. The
  // dialog and the heap copy of `done` live until that handler frees them.
  void pick(const PickOptions& options, std::function<void(Result<std::vector<std::string>>)> done) override {
    auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr, win_, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    // Restricts the choice to local files, since the answer is given as file names and not as
    // URIs.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (options.default_path && !options.default_path->empty()) {
      const char* p = options.default_path->c_str();
      // A folder is opened, an existing file is preselected, and for a path that does not exist
      // its parent folder is opened if there is one: "/tmp/new.txt" opens "/tmp".
      if (g_file_test(p, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, p);
      else if (g_file_test(p, G_FILE_TEST_EXISTS)) gtk_file_chooser_set_filename(chooser, p);
      else if (gchar* parent = g_path_get_dirname(p)) {
        if (g_file_test(parent, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, parent);
        g_free(parent);
      }
    }
    auto* cb = new std::function<void(Result<std::vector<std::string>>)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response), cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // Starts the move from the remembered press, since the call itself carries no mouse event while
  // GTK needs the button, root position and time of one.
  Status start_dragging() override {
    if (!pressed_) return err("no mouse button is held down");
    gtk_window_begin_move_drag(win_, static_cast<gint>(press_button_), static_cast<gint>(press_x_),
                               static_cast<gint>(press_y_), press_time_);
    // The window manager has the pointer from here on, and the release may not reach the view.
    // Clearing the flag means another move needs a new press.
    pressed_ = false;
    return {};
  }

  Status toggle_maximize() override {
    if (gtk_window_is_maximized(win_)) gtk_window_unmaximize(win_);
    else gtk_window_maximize(win_);
    return {};
  }

 private:
  // ---- the picker
  static void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* cb = static_cast<std::function<void(Result<std::vector<std::string>>)>*>(data);
    std::vector<std::string> chosen;
    // Any other response, such as cancelling, leaves the list empty, so `done` sees a successful
    // result without paths and not an error.
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* it = files; it; it = it->next) {
        chosen.emplace_back(static_cast<const char*>(it->data));
        // Both the names and the list holding them belong to the caller of
        // gtk_file_chooser_get_filenames.
        g_free(it->data);
      }
      g_slist_free(files);
    }
    (*cb)(std::move(chosen));
    delete cb;
    g_object_unref(dialog);
  }

  // ---- the press that a drag region turns into a window move
  static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    // A double click also sends GDK_2BUTTON_PRESS on top of its ordinary presses; that extra event
    // is ignored.
    if (e->type == GDK_BUTTON_PRESS) {
      self->pressed_ = true;
      self->press_button_ = e->button;
      self->press_x_ = e->x_root;
      self->press_y_ = e->y_root;
      self->press_time_ = e->time;
    }
    // FALSE passes the event on, so the page still receives its clicks.
    return FALSE;
  }
  static gboolean on_release(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<GtkDesktop*>(data)->pressed_ = false;
    return FALSE;
  }

  // ---- file drag and drop
  static bool carries_files(GdkDragContext* ctx) {
    // Looks at the offered types only, which are known before any data has been transferred.
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
      gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
      bool match = name && std::string_view(name) == kUriList;
      g_free(name);
      if (match) return true;
    }
    return false;
  }

  static json position(gint x, gint y) { return json{{"x", x}, {"y", y}}; }

  // Runs for each pointer movement of a drag. Drags without files return FALSE and are left to
  // WebKit's own handling.
  static gboolean on_drag_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    if (!carries_files(ctx)) return FALSE;
    // Movement after a leave means the drag is still over the view, so the pending report is
    // withdrawn.
    self->cancel_leave();
    self->x_ = x;
    self->y_ = y;
    // A different context means a new drag: its state starts over and its paths are requested
    // once. Until they arrive, further movements only update the position.
    if (self->ctx_ != ctx) {
      self->ctx_ = ctx;
      self->entered_ = false;
      self->dropping_ = false;
      self->awaiting_ = true;
      gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string(kUriList), time);
    } else if (self->entered_) {
      self->emit_("drag:over", json{{"position", position(x, y)}});
    }
    // Tells the source that a copy would be accepted; together with the TRUE below, this makes the
    // view a valid place to drop.
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
  }

  // GTK sends a leave before every drop: the leave is reported only when no drop follows.
  static void on_drag_leave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    if (ctx != self->ctx_) return;
    // Keeps the web view's remaining handlers from also acting on a drag that is handled here.
    g_signal_stop_emission_by_name(w, "drag-leave");
    self->cancel_leave();
    // Waiting for the idle callback gives a drop that follows directly time to cancel it.
    self->leave_source_ = g_idle_add(
        [](gpointer d) -> gboolean {
          auto* s = static_cast<GtkDesktop*>(d);
          // Returning G_SOURCE_REMOVE destroys the source, so its id is forgotten first and cannot
          // be removed a second time.
          s->leave_source_ = 0;
          if (s->dropping_) return G_SOURCE_REMOVE;
          // Read before reset() clears it: the page hears of a leave only if it was told of the
          // enter.
          bool was_entered = s->entered_;
          s->reset();
          if (was_entered) s->emit_("drag:leave", nullptr);
          return G_SOURCE_REMOVE;
        },
        self);
  }

  static gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    if (!carries_files(ctx)) return FALSE;
    self->cancel_leave();
    self->ctx_ = ctx;
    // Makes the next data delivery count as the drop. The paths are requested again here, and
    // on_drag_data ends the drag.
    self->dropping_ = true;
    self->x_ = x;
    self->y_ = y;
    gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string(kUriList), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                           gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    // Data that was not requested here goes on to the other handlers. The two flags tell what a
    // delivery is for, and a drop takes precedence over an enter.
    if (ctx != self->ctx_ || !(self->awaiting_ || self->dropping_)) return;
    g_signal_stop_emission_by_name(w, "drag-data-received");
    json paths = json::array();
    if (gchar** uris = gtk_selection_data_get_uris(sel)) {
      for (gchar** u = uris; *u; ++u) {
        // Gives null for a URI that is not a local file, such as a web address; those entries are
        // skipped.
        if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.push_back(file);
          g_free(file);
        }
      }
      g_strfreev(uris);
    }
    if (self->dropping_) {
      // The drop counts as successful only if it held at least one path. The FALSE asks the source
      // not to delete its data, as this is a copy.
      gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
      json payload{{"paths", std::move(paths)}, {"position", position(self->x_, self->y_)}};
      // Cleared before the event goes out, so code run by `emit_` finds no drag in progress. The
      // payload already holds the position.
      self->reset();
      self->emit_("drag:drop", payload);
      return;
    }
    self->awaiting_ = false;
    self->entered_ = true;
    // The position is the latest one, not the one at the time of the request, because movements
    // kept updating it.
    self->emit_("drag:enter", json{{"paths", std::move(paths)}, {"position", position(self->x_, self->y_)}});
  }

  void cancel_leave() {
    if (leave_source_) g_source_remove(leave_source_);
    leave_source_ = 0;
  }
  // Forgets the drag but leaves a pending leave source alone; that is the task of cancel_leave.
  void reset() {
    ctx_ = nullptr;
    entered_ = awaiting_ = dropping_ = false;
  }

  GtkWindow* win_;
  // Set to null by GLib when the view is destroyed.
  WebKitWebView* view_;
  EmitFn emit_;

  bool pressed_ = false;
  guint press_button_ = 0;
  double press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;

  GdkDragContext* ctx_ = nullptr;  // the file drag in progress; compared, never dereferenced
  // Progress of the drag: paths requested for the enter event, enter reported, drop under way.
  bool entered_ = false, awaiting_ = false, dropping_ = false;
  gint x_ = 0, y_ = 0;
  // Id of the pending idle callback that reports a leave; 0 when there is none.
  guint leave_source_ = 0;
};

}  // namespace

// Both pointers are borrowed, and the view must be alive at this call.
std::unique_ptr<host::Desktop> make_desktop(GtkWindow* window, WebKitWebView* view, const std::string& prelude,
                                            EmitFn emit) {
  return std::make_unique<GtkDesktop>(window, view, prelude, std::move(emit));
}

}  // namespace cav::host::gtk
