// The file commands of the folder browser through the real GIO opener, inside a private desktop
// session: the Trash (GIO's local trash under the session's data folder), opening with the
// default application of a type (a recorder application installed in the session), and revealing
// through a stand-in org.freedesktop.FileManager1 service on the session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "browse/files.hpp"
#include "host/gtk/gtk_host.hpp"
#include "host/log.hpp"
#include "monitor/monitor.hpp"
#include "session_rig.hpp"

using namespace cav;
using namespace cav::test;
namespace fs = std::filesystem;

namespace {

// The parents are made first because an ofstream does not create folders. An existing file is
// replaced.
void write_text(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

// The variable must be set: a path cannot be built from a null pointer.
fs::path env_path(const char* name) { return fs::path(std::getenv(name)); }

std::string uri_of(const fs::path& p) {
  GFile* f = g_file_new_for_path(p.c_str());
  gchar* u = g_file_get_uri(f);
  std::string out(u);
  g_free(u);
  g_object_unref(f);
  return out;
}

// Lowers this thread's permission overrides while it lives (the tests run as root).
class NoDacOverride {
 public:
  NoDacOverride() {
    // Pid 0 means the calling thread, so work done on another thread keeps its overrides. Version
    // 3 spreads the sets over two 32-bit words, hence the arrays of two.
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &h, saved_) != 0) return;
    __user_cap_data_struct d[2] = {saved_[0], saved_[1]};
    // The three capabilities are numbers 1, 2 and 3, so all sit in the first word (mask 14). Only
    // the effective set is cut; the permitted set stays, which is what lets the destructor raise
    // them again.
    d[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    active_ = ::syscall(SYS_capset, &h, d) == 0;
  }
  ~NoDacOverride() {
    // If reading or lowering failed, nothing was changed and there is nothing to put back.
    if (!active_) return;
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    ::syscall(SYS_capset, &h, saved_);
  }

 private:
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// A stand-in file manager: owns org.freedesktop.FileManager1 on the session bus and records the
// items it is asked to show. Served from this thread's default main context.
class FileManagerStandIn {
 public:
  FileManagerStandIn() {
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
        "<arg type='s' name='StartupId' direction='in'/></method>"
        "<method name='ShowFolders'><arg type='as' name='URIs' direction='in'/>"
        "<arg type='s' name='StartupId' direction='in'/></method>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    conn_ = session_connection();
    static const GDBusInterfaceVTable vt = {&FileManagerStandIn::on_call, nullptr, nullptr, {}};
    reg_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/FileManager1", info_->interfaces[0], &vt, this,
                                             nullptr, nullptr);
    own_ = g_bus_own_name_on_connection(conn_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                        &FileManagerStandIn::on_acquired, nullptr, this, nullptr);
    // The name arrives through a main context callback, so the loop has to run here. Tests assert
    // acquired() because the wait may end without the name.
    pump_until([&] { return acquired_; });
  }
  // Undone in the reverse order: the name goes first, then the object behind it, and the
  // connection last, as both calls still need it.
  ~FileManagerStandIn() {
    g_bus_unown_name(own_);
    g_dbus_connection_unregister_object(conn_, reg_);
    g_dbus_node_info_unref(info_);
    g_object_unref(conn_);
  }
  bool acquired() const { return acquired_; }
  // URIs of all calls in one flat list, in order of arrival; "methods" gets one entry per call.
  std::vector<std::string> shown;
  std::vector<std::string> methods;

 private:
  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<FileManagerStandIn*>(self)->acquired_ = true;
  }
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer user) {
    auto* self = static_cast<FileManagerStandIn*>(user);
    self->methods.push_back(method);
    GVariantIter* it = nullptr;
    const gchar* startup = nullptr;
    // One format serves both methods, as the XML gives them the same signature. The iterator must
    // be freed, while "&s" only points into the parameters.
    g_variant_get(params, "(as&s)", &it, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(it, "&s", &uri)) self->shown.emplace_back(uri);
    g_variant_iter_free(it);
    // Null stands for an empty reply. It still has to be sent, or the caller would wait until its
    // timeout; it also consumes the invocation.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  GDBusNodeInfo* info_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  guint reg_ = 0, own_ = 0;
  bool acquired_ = false;
};

// An existing sync folder under HOME and a monitor that reports it as up to date. The browse
// commands get paths such as "/a.pdf", which count from this root.
struct Folder {
  fs::path root;
  monitor::SyncMonitor mon;
  Folder() {
    root = env_path("HOME") / "Cavendrel";
    fs::create_directories(root);
    monitor::Overview o;
    o.state = "upToDate";
    o.folder_path = root.string();
    mon.replace(o);
  }
};

}  // namespace

TEST(BrowseOpener, TrashOpenAndRevealThroughGio) {
  Session s(false);
  // The three children share one session, so files left by one are still there for the next.
  s.run_child_test("BrowseOpenerChild.Trash");
  s.run_child_test("BrowseOpenerChild.OpenWithTheDefaultApplication");
  s.run_child_test("BrowseOpenerChild.RevealThroughTheFileManager");
}

TEST(BrowseOpenerChild, Trash) {
  CAV_CHILD_ONLY();
  Folder f;
  auto opener = host::gtk::make_opener();
  for (std::string n : {"a.pdf", "b.pdf", "d.pdf", "e.pdf"}) write_text(f.root / n, n);
  // The third file sits in another user's folder: the Trash cannot take it from there.
  write_text(f.root / "Other" / "c.pdf", "c");
  // Only the folder changes hands, and that is enough: moving a file out needs write access to its
  // folder, not to the file.
  ASSERT_EQ(::chown((f.root / "Other").c_str(), 65534, 65534), 0);

  const fs::path trash = env_path("XDG_DATA_HOME") / "Trash" / "files";
  log::Capture cap;
  Result<std::size_t> r = err("unset");
  {
    // Lives just for the delete, so the checks and the second delete below run with the overrides
    // restored.
    NoDacOverride guard;
    r = browse::delete_synced_files(*opener, f.mon, {"/a.pdf", "/b.pdf", "/Other/c.pdf", "/d.pdf", "/e.pdf"});
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No s'han pogut eliminar els fitxers");
  EXPECT_TRUE(fs::exists(trash / "a.pdf"));
  EXPECT_TRUE(fs::exists(trash / "b.pdf"));
  EXPECT_FALSE(fs::exists(f.root / "a.pdf"));
  EXPECT_TRUE(fs::exists(f.root / "Other" / "c.pdf"));
  // Deletion goes in the order given and stops at the first failure: a and b are in the Trash, c
  // failed, d and e were never tried. What was already moved is not brought back.
  EXPECT_TRUE(fs::exists(f.root / "d.pdf"));
  EXPECT_TRUE(fs::exists(f.root / "e.pdf"));
  auto recs = cap.matching("delete 5 file(s): ");
  // One record for the whole request, counting the five files asked for and not the two that were
  // moved.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "cavendrel_sync_lib::commands");

  // The two files left over go through on a second request, and the result is the number deleted.
  auto ok = browse::delete_synced_files(*opener, f.mon, {"/d.pdf", "/e.pdf"});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, 2u);
  EXPECT_TRUE(fs::exists(trash / "d.pdf"));
  EXPECT_FALSE(fs::exists(f.root / "e.pdf"));
}

TEST(BrowseOpenerChild, OpenWithTheDefaultApplication) {
  CAV_CHILD_ONLY();
  Folder f;
  const fs::path marker = env_path("HOME") / "opened.txt";
  const fs::path script = env_path("HOME") / "recorder.sh";
  // The recorder also notes which of the web view's settings it inherited.
  write_text(script, "#!/bin/sh\nprintf '%s %s\\n' \"$1\" \"$(env | grep '^JSC_\\|^WEBKIT_\\|^GDK_GL' | sort | tr '\\n' ' ')none\" >> '" +
                         marker.string() + "'\n");
  // write_text leaves a plain file, and the desktop entry runs the script directly, so it needs
  // the execute bit.
  fs::permissions(script, fs::perms::owner_all);
  write_text(env_path("XDG_DATA_HOME") / "applications" / "cav-recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                 " %u\nMimeType=text/plain;inode/directory;\nNoDisplay=true\n");
  // Makes the recorder the default for text files and for folders, the two kinds opened below.
  write_text(env_path("XDG_CONFIG_HOME") / "mimeapps.list",
             "[Default Applications]\ntext/plain=cav-recorder.desktop\ninode/directory=cav-recorder.desktop\n");
  write_text(f.root / "Client A" / "nota.txt", "n");
  // Control bytes and an unknown extension, so that GIO does not take it for text/plain, which the
  // recorder would accept.
  write_text(f.root / "dades.cavxyz", "\x01\x02\x03");
  auto opener = host::gtk::make_opener();
  host::gtk::tune_web_view_environment();
  // These show that the settings really are in this process. Without them the recorder's "none"
  // would prove nothing about what the opener keeps from the applications it starts.
  ASSERT_STREQ(std::getenv("JSC_forceMiniVMMode"), "1");
  ASSERT_STREQ(std::getenv("JSC_useDFGJIT"), "0");
  ASSERT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");

  ASSERT_TRUE(browse::open_synced_file(*opener, f.mon, "/Client A/nota.txt").ok());
  // No path means the sync folder itself, which is opened as inode/directory.
  ASSERT_TRUE(browse::open_sync_folder(*opener, f.mon, std::nullopt).ok());
  // GIO hands a local file to the application as its path.
  const std::string want = fs::canonical(f.root / "Client A" / "nota.txt").string() + " none\n" +
                           fs::canonical(f.root).string() + " none\n";
  // Polled because the recorder is a process of its own and may write after the launch has
  // returned. The space in "Client A" also shows that the path arrives as one argument.
  EXPECT_TRUE(wait_for([&] { return read_file(marker) == want; })) << read_file(marker);

  // A type without any application: the launch itself fails.
  auto none = browse::open_synced_file(*opener, f.mon, "/dades.cavxyz");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No s'ha pogut obrir el fitxer");
}

TEST(BrowseOpenerChild, RevealThroughTheFileManager) {
  CAV_CHILD_ONLY();
  Folder f;
  write_text(f.root / "Client A" / "Factura.pdf", "f");
  auto opener = host::gtk::make_opener();

  // Nobody owns the file manager's name yet: the reveal fails.
  Status before;
  on_side([&] { before = browse::reveal_synced_file(*opener, f.mon, "/Client A/Factura.pdf"); });
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "No s'ha pogut mostrar el fitxer");

  // Created only now, as the reveal above has to find the name without an owner.
  FileManagerStandIn fm;
  ASSERT_TRUE(fm.acquired());
  Status st;
  on_side([&] { st = browse::reveal_synced_file(*opener, f.mon, "/Client A/Factura.pdf"); });
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(fm.methods, std::vector<std::string>{"ShowItems"});
  EXPECT_EQ(fm.shown, std::vector<std::string>{uri_of(fs::canonical(f.root / "Client A" / "Factura.pdf"))});

  Status outside;
  // From HOME/Cavendrel this path climbs to the parent of HOME, outside the sync folder.
  on_side([&] { outside = browse::reveal_synced_file(*opener, f.mon, "/../.."); });
  EXPECT_EQ(outside.error(), "Camí no vàlid");
  // Still the one URI from before: the refused path never reached the file manager.
  EXPECT_EQ(fm.shown.size(), 1u);
}
