#pragma once
// A stand-in StatusNotifierWatcher (the panel side of the tray protocol) on a session bus, and a
// probe that reads a registered item's properties and its menu over com.canonical.dbusmenu and
// clicks menu entries, as a panel does.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cav::test {

struct MenuEntry {
  int id = 0;
  std::string label;
  std::string type;  // "separator" or empty
  bool enabled = true;
  bool visible = true;
  std::vector<MenuEntry> children;
};

class StandInWatcher {
 public:
  // Owns "org.kde.StatusNotifierWatcher" on the bus at `address` from a thread of its own.
  explicit StandInWatcher(const std::string& address);
  ~StandInWatcher();
  StandInWatcher(const StandInWatcher&) = delete;
  StandInWatcher& operator=(const StandInWatcher&) = delete;

  // True once the watcher name is ours.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(10));
  struct Item {
    std::string bus_name;
    std::string path;
  };
  // The first item that registered, waiting up to `limit`.
  std::optional<Item> wait_item(std::chrono::milliseconds limit = std::chrono::seconds(15));

  GDBusConnection* connection() const { return conn_; }

  // What the watcher's D-Bus handlers need.
  void on_register(const std::string& sender, const std::string& service);
  GVariant* property(const std::string& name);

 private:
  void run();
  std::string address_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool failed_ = false;
  std::vector<Item> items_;
};

class ItemProbe {
 public:
  ItemProbe(GDBusConnection* conn, StandInWatcher::Item item) : conn_(conn), item_(std::move(item)) {}

  // A property of org.kde.StatusNotifierItem as text ("" when missing).
  std::string text_property(const std::string& name);
  std::string object_property(const std::string& name);
  // The menu's top-level entries.
  std::vector<MenuEntry> layout();
  // Sends the "clicked" event to the entry `id`.
  bool click(int id);

 private:
  GDBusConnection* conn_;
  StandInWatcher::Item item_;
};

// The entry with this label among `entries` (not recursive); null when none.
const MenuEntry* find_label(const std::vector<MenuEntry>& entries, const std::string& label);

}  // namespace cav::test
