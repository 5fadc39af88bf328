/*
 * Builds the listing of one folder by joining what is on disk with what the engine says is out of
 * step. The engine's lists are gathered first into an Exceptions value; the directory is then
 * read, and an item found in none of the lists counts as synced, or as unknown when the lists are
 * incomplete. A limited number of unknown items are asked about one by one before the entries are
 * sorted. Disk paths are used to read the directory, while lookups in the lists use slash-led
 * paths without a trailing slash, the root being "".
 */
#include "browse/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "archive/shortcut.hpp"
#include "browse/paths.hpp"
#include "helpers/helpers.hpp"
#include "host/log.hpp"
#include "monitor/monitor.hpp"
#include "syncthing/answers.hpp"

namespace cav::browse {

using json = cav::Json;

using Kind = LocalState::Kind;

// The switch has no default, so a compiler can warn when a new kind is not handled; the last
// return covers a value outside the enumerators.
std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::synced: return "synced";
    case Kind::downloading: return "downloading";
    case Kind::queued: return "queued";
    case Kind::uploading: return "uploading";
    case Kind::waitingUpload: return "waitingUpload";
    case Kind::conflict: return "conflict";
    case Kind::error: return "error";
    case Kind::unknown: return "unknown";
  }
  return "unknown";
}

json to_json(const LocalState& s) {
  json j;
  j["kind"] = kind_name(s.kind);
  if (s.kind == Kind::error) j["reason"] = s.reason;
  return j;
}

json to_json(const Entry& e) {
  // Every key is new, so they are appended without the lookup `operator[]` makes: a listing of
  // ten thousand entries builds seventy thousand of them.
  json j = json::object();
  auto& o = j.get_ref<json::object_t&>();
  // One slot for each pair appended below. Appending does not look for an existing key, so a name
  // used twice would appear twice in the answer.
  o.reserve(7);
  o.emplace_back("name", e.name);
  o.emplace_back("path", e.path);
  o.emplace_back("isDir", e.is_dir);
  o.emplace_back("size", e.size);
  o.emplace_back("modifiedMs", e.modified_ms);
  o.emplace_back("incoming", e.incoming);
  o.emplace_back("local", to_json(e.local));
  return j;
}

json to_json(const std::vector<Entry>& entries) {
  // The texts are copied, not moved out of the entries: copied in list order they lie in memory
  // in the order the answer is written out, which makes writing (and freeing) the answer quicker
  // than moving in the texts saves.
  json a = json::array();
  auto& v = a.get_ref<json::array_t&>();
  v.reserve(entries.size());
  for (const auto& e : entries) v.push_back(to_json(e));
  return a;
}

// ---------------------------------------------------------------- exception lists

namespace {

// Every directory that `member` lies below: each prefix that ends just before a "/" ("" for the
// root, "/A", "/A/b", ...).
template <class F>
void for_each_ancestor(const std::string& member, F f) {
  // For "/A/b/c.txt" this passes "", "/A" and "/A/b", and not the member itself.
  for (std::size_t i = member.find('/'); i != std::string::npos; i = member.find('/', i + 1)) {
    f(member.substr(0, i));
  }
}

// "/" becomes "", the same key that for_each_ancestor gives the root.
std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Built on the first call and kept, so that asking about a directory is a few lookups instead of a
// scan of every list. The lists must be complete before that call: paths added later do not reach
// the kept sets.
const Exceptions::Below& Exceptions::below() const {
  if (below_) return *below_;
  Below b;
  for (const auto& item : errors) {
    const std::string& why = item.second;
    // emplace keeps the reason already stored, so a directory with several failing items below it
    // shows the first one met while walking `errors`.
    for_each_ancestor(item.first, [&](std::string d) { b.error.emplace(std::move(d), why); });
  }
  for (const auto& p : downloading) for_each_ancestor(p, [&](std::string d) { b.downloading.insert(std::move(d)); });
  for (const auto& p : queued) for_each_ancestor(p, [&](std::string d) { b.queued.insert(std::move(d)); });
  for (const auto& p : to_upload) for_each_ancestor(p, [&](std::string d) { b.to_upload.insert(std::move(d)); });
  below_ = std::move(b);
  return *below_;
}

// The order of the tests is the priority: an item that is both failing and queued is shown as an
// error. nullopt means that no list names the path, and the caller then chooses between synced and
// unknown.
std::optional<LocalState> Exceptions::state_of(const std::string& path, const LocalState& upload) const {
  if (auto it = errors.find(path); it != errors.end()) return LocalState::error(it->second);
  if (downloading.count(path)) return LocalState::of(Kind::downloading);
  if (queued.count(path)) return LocalState::of(Kind::queued);
  if (to_upload.count(path)) return upload;
  return std::nullopt;
}

// Uses the same priority as state_of, over what lies below `dir`: with "/A/x" failing and "/A/y"
// downloading, "/A" is an error. An error on the directory itself is not looked up here, so
// collect tests for that first.
LocalState Exceptions::state_under(std::string_view dir, const LocalState& upload) const {
  const std::string d = trim_trailing_slashes(dir);
  const Below& b = below();
  if (auto it = b.error.find(d); it != b.error.end()) return LocalState::error(it->second);
  if (b.downloading.count(d)) return LocalState::of(Kind::downloading);
  if (b.queued.count(d)) return LocalState::of(Kind::queued);
  if (b.to_upload.count(d)) return upload;
  return LocalState::of(incomplete ? Kind::unknown : Kind::synced);
}

// A value that cannot be read as a file list gives an empty result, not an error. The flag in each
// pair tells whether the item is a directory.
std::vector<std::pair<std::string, bool>> names(const json& value) {
  std::vector<std::pair<std::string, bool>> out;
  auto list = syncthing::read_file_list(value);
  if (!list) return out;
  out.reserve(list->files.size());
  for (const auto& f : list->files) out.emplace_back(server_path(f.name), f.is_dir);
  return out;
}

// Applied both to names on disk and to incoming ones, so that an item does not appear while it is
// awaited and vanish once it has arrived. The comparison with the two fixed names is
// case-sensitive.
bool hidden(std::string_view name) {
  return name.starts_with('.') || name == "Thumbs.db" || name == "desktop.ini" || archive::is_shortcut(name);
}

std::string_view reason_of(syncthing::ItemProblem problem) {
  using P = syncthing::ItemProblem;
  switch (problem) {
    case P::too_long: return reason::kTooLong;
    case P::trailing_dot: return reason::kTrailingDot;
    case P::invalid_name: return reason::kInvalidName;
    case P::permission: return reason::kPermission;
    case P::in_use: return reason::kInUse;
    case P::disk_full: return reason::kDiskFull;
    case P::other: return reason::kOther;
  }
  return reason::kOther;
}

std::string_view error_kind(std::string_view text) { return reason_of(syncthing::item_problem_of(text)); }

// Without a monitor, or in any state other than these two, items the server still needs are shown
// as uploading.
LocalState upload_state(App& app) {
  if (auto m = app.get<monitor::SyncMonitor>()) {
    const auto state = m->snapshot().state;
    if (state == "paused" || state == "offline") return LocalState::of(Kind::waitingUpload);
  }
  return LocalState::of(Kind::uploading);
}

Task<Exceptions> exceptions(syncthing::SyncthingManager& st, const std::string& folder_id,
                            const std::optional<std::string>& server_device, bool paused) {
  Exceptions ex;
  if (paused) {
    // Every list and item query of a paused folder answers 404: asking would only cost time.
    ex.incomplete = true;
    co_return ex;
  }
  const std::string folder = syncthing::enc(folder_id);

  auto need = co_await st.peek(fmt::format("/rest/db/need?folder={}&page=1&perpage={}", folder, kPageSize));
  // A failed request and an answer that cannot be read end up in the same error result, so both
  // mark the lists as incomplete below.
  auto lists = need.ok() ? syncthing::read_need(*need) : Result<syncthing::NeedLists>(need.take_err());
  if (!lists) {
    ex.incomplete = true;
  } else {
    std::size_t count = 0;
    auto take = [&](const syncthing::FileList& list, std::unordered_set<std::string>& into) {
      count += list.files.size();
      for (const auto& f : list.files) {
        std::string p = server_path(f.name);
        // Copied here before `p` is moved into the target set on the next step; swapping the two
        // would record an empty path. The set later tells collect which incoming items are
        // directories.
        if (f.is_dir) ex.need_dirs.insert(p);
        into.insert(std::move(p));
      }
    };
    take(lists->progress, ex.downloading);
    take(lists->queued, ex.queued);
    take(lists->rest, ex.queued);
    // The three lists are counted together against the page size. A full page may have been cut
    // short, so reaching the limit counts as incomplete even if nothing was left out.
    if (count >= kPageSize) ex.incomplete = true;
  }

  if (server_device) {
    auto remote = co_await st.peek(fmt::format("/rest/db/remoteneed?folder={}&device={}&page=1&perpage={}", folder,
                                               syncthing::enc(*server_device), kPageSize));
    if (remote.ok()) {
      auto files = syncthing::read_remote_need(*remote);
      // An answer of the wrong shape says nothing about what the server needs: the items are then
      // asked about one by one rather than shown as in step.
      if (!files || files->files.size() >= kPageSize) ex.incomplete = true;
      if (files) {
        // The paths of a full page are still used: those items are known to be needed, and just
        // the ones absent from it become unknown.
        for (const auto& f : files->files) ex.to_upload.insert(server_path(f.name));
      }
    }
  }

  auto errs = co_await st.peek(fmt::format("/rest/folder/errors?folder={}", folder));
  if (errs.ok()) {
    if (auto list = syncthing::read_folder_errors(*errs)) {
      // Assignment, so a path reported twice keeps its last reason.
      for (const auto& e : *list) ex.errors[server_path(e.path)] = std::string(reason_of(e.problem));
    }
  }
  co_return ex;
}

// Finds the state of one item the lists could not settle. The version test comes first: a local
// version that differs from the global one still has to be fetched, whatever the server holds.
// With equal versions the item is synced if the server has it or no server is known, and otherwise
// takes the `upload` state.
Task<LocalState> check_file(syncthing::SyncthingManager& st, const std::string& folder_id,
                            const std::optional<std::string>& server_device, const std::string& path,
                            const LocalState& upload) {
  // The engine is asked for names relative to its folder, so "/A/b.txt" is sent as "A/b.txt".
  std::string_view rel = path;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  auto answer = co_await st.peek(
      fmt::format("/rest/db/file?folder={}&file={}", syncthing::enc(folder_id), urlencode(rel)));
  if (!answer.ok()) co_return LocalState::of(Kind::unknown);
  auto info = syncthing::read_file_info(*answer);
  if (!info) co_return LocalState::of(Kind::unknown);
  if (info->local.version != info->global.version) co_return LocalState::of(Kind::queued);
  if (!server_device) co_return LocalState::of(Kind::synced);
  if (info->available_on(*server_device)) co_return LocalState::of(Kind::synced);
  co_return upload;
}

// ---------------------------------------------------------------- the listing

namespace {

// The result is unsigned, so times before 1970 become 0. The nanoseconds are cut, not rounded: 12
// s and 345678901 ns give 12345.
std::uint64_t modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

std::string seconds(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

// Reads `dir` from disk and labels each item from `ex`, then adds the items that are still to
// arrive. `key` must name the same directory in the form the lists use, without a trailing slash,
// because it is compared with parent paths and put in front of each name.
Result<std::vector<Entry>> collect(const std::filesystem::path& dir, const std::string& key, const Exceptions& ex,
                                   const LocalState& upload) {
  // Closes the stream on every return. The descriptor taken from it below belongs to the stream
  // and must not be closed separately.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    // A reason reported by the engine for this very directory tells more than the plain failure to
    // open it, so it is passed on behind a "problem:" prefix.
    if (auto it = ex.errors.find(key); it != ex.errors.end()) return err("problem:" + it->second);
    return err(kUnreadable);
  }
  // The items the engine still has to bring into this directory, in list order: downloading
  // first, then queued. Those that exist here already are listed as local items instead.
  std::vector<std::pair<std::string, Kind>> incoming;
  std::unordered_set<std::string> pending;
  auto gather = [&](const std::unordered_set<std::string>& set, Kind kind) {
    for (const auto& p : set) {
      const auto slash = p.rfind('/');
      // Direct children alone are wanted: "/A/b.txt" has parent "/A", and "/b.txt" has parent "",
      // the key of the root. An item deeper down shows through the state of its directory instead.
      const std::string_view parent =
          slash == std::string::npos ? std::string_view() : std::string_view(p).substr(0, slash);
      if (parent != key) continue;
      if (hidden(helpers::last_segment(p))) continue;
      // A path in both sets is taken once, as downloading, because that set is gathered first.
      if (!pending.insert(p).second) continue;
      incoming.emplace_back(p, kind);
    }
  };
  gather(ex.downloading, Kind::downloading);
  gather(ex.queued, Kind::queued);

  const int fd = ::dirfd(d.get());
  std::vector<Entry> out;
  for (;;) {
    dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    std::string name = nfc(raw);
    if (hidden(name)) continue;
    struct stat st {};
    // The raw bytes of the name are needed here, since the normalised form may differ from what is
    // on disk. Links are not followed, so a link to a directory is listed as a non-directory. An
    // item that vanished since it was read is left out.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry& en = out.emplace_back();
    en.path.reserve(key.size() + 1 + name.size());
    en.path.append(key).append("/").append(name);
    en.is_dir = S_ISDIR(st.st_mode);
    en.size = en.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    en.modified_ms = modified_ms(st);
    // Tested before the lists, so a conflict copy is shown as such even when the engine reports it
    // as failing or queued; this holds for directories too.
    if (name.find(".sync-conflict-") != std::string::npos) {
      en.local.kind = Kind::conflict;
    } else if (en.is_dir) {
      if (auto it = ex.errors.find(en.path); it != ex.errors.end()) {
        en.local = LocalState::error(it->second);
      } else {
        en.local = ex.state_under(en.path, upload);
      }
    } else if (auto s = ex.state_of(en.path, upload)) {
      en.local = std::move(*s);
    } else {
      en.local.kind = ex.incomplete ? Kind::unknown : Kind::synced;
    }
    // What is left in `pending` after the loop is what has not been found here, and the next loop
    // adds just that.
    if (!pending.empty()) pending.erase(en.path);
    // Moved last, because the path and the conflict test above still read it.
    en.name = std::move(name);
  }

  for (auto& [p, kind] : incoming) {
    if (!pending.count(p)) continue;  // present here already
    Entry en;
    // The name and the directory flag are taken from `p` before it is moved into the path below.
    en.name = std::string(helpers::last_segment(p));
    en.is_dir = ex.need_dirs.count(p) > 0;
    en.incoming = true;
    en.local = LocalState::of(kind);
    en.path = std::move(p);
    out.push_back(std::move(en));
  }
  return out;
}

// Puts directories first, then orders by lower-cased name; entries with equal keys keep the order
// they came in.
void sort_entries(std::vector<Entry>& entries) {
  // Every lower-cased name goes into one buffer, so that comparing two of them is a plain byte
  // comparison (memcmp, as unsigned bytes) over memory that sits together. An ASCII name is
  // folded here byte by byte; any other goes through the full Unicode mapping, which may change
  // its length.
  std::string folded;
  std::size_t total = 0;
  for (const auto& e : entries) total += e.name.size();
  folded.reserve(total);
  // Offsets instead of pointers, because the buffer may still grow and move while it is being
  // filled: `total` is an estimate that the Unicode mapping can exceed.
  struct Key {
    std::size_t begin;
    std::uint32_t size, index;
    bool dir;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    const auto begin = folded.size();
    if (helpers::is_ascii(name)) {
      folded += name;
      for (auto k = begin; k < folded.size(); ++k) {
        if (folded[k] >= 'A' && folded[k] <= 'Z') folded[k] = static_cast<char>(folded[k] - 'A' + 'a');
      }
    } else {
      folded += helpers::lower_unicode(name);
    }
    keys.push_back({begin, static_cast<std::uint32_t>(folded.size() - begin),
                    static_cast<std::uint32_t>(i), entries[i].is_dir});
  }
  const char* text = folded.data();
  std::stable_sort(keys.begin(), keys.end(), [text](const Key& a, const Key& b) {
    if (a.dir != b.dir) return a.dir;
    return std::string_view(text + a.begin, a.size) < std::string_view(text + b.begin, b.size);
  });
  // Put the entries in that order in place, one cycle of the permutation at a time: each entry
  // moves once, and no second array of entries is needed.
  std::vector<std::uint32_t> from(keys.size());
  // from[i] is the old position of the entry that belongs at i. For C, A, B it is 1, 2, 0: C is
  // held aside, A moves to 0, B to 1, and C goes into the gap at 2.
  for (std::size_t i = 0; i < keys.size(); ++i) from[i] = keys[i].index;
  for (std::size_t start = 0; start < from.size(); ++start) {
    if (from[start] == start) continue;
    Entry held = std::move(entries[start]);
    std::size_t at = start;
    while (from[at] != start) {
      const std::size_t next = from[at];
      entries[at] = std::move(entries[next]);
      // A filled position points to itself, so the outer loop skips it when it gets there and does
      // not move the cycle a second time.
      from[at] = static_cast<std::uint32_t>(at);
      at = next;
    }
    entries[at] = std::move(held);
    from[at] = static_cast<std::uint32_t>(at);
  }
}

// `path` is taken by value so that it lives in the coroutine's frame across the waits. Failures to
// find the folder, resolve the path or open the directory end the listing; missing engine lists
// just leave items unknown.
Task<Result<std::vector<Entry>>> list_folder(App& app, std::string path) {
  auto st = app.get<syncthing::SyncthingManager>();
  if (!st) co_return err(syncthing::kUnavailable);
  const auto started = std::chrono::steady_clock::now();

  auto info = co_await monitor::folder_info_ready(*st);
  if (!info.ok()) {
    log::warn(log::kBrowse, "list_folder: syncthing did not answer after {}: {}",
              seconds(std::chrono::steady_clock::now() - started), info.error());
    co_return info.take_err();
  }
  if (!info->has_value()) co_return err(monitor::kNoFolder);
  const monitor::FolderInfo folder = **info;

  auto dir = resolve(folder.path, path);
  if (!dir.ok()) co_return dir.take_err();
  // `dir` is the place on disk and `key` the same folder as the engine's lists name it.
  const std::string key = trim_trailing_slashes(server_path(path));
  // Read once, so that every item waiting for upload in this listing shows the same state.
  const LocalState upload = upload_state(app);

  Exceptions ex = co_await exceptions(*st, folder.id, folder.server_device, folder.paused);
  if (auto elapsed = std::chrono::steady_clock::now() - started; elapsed > std::chrono::seconds(5)) {
    log::warn(log::kBrowse, "list_folder: slow answer from syncthing ({})", seconds(elapsed));
  }

  auto entries = collect(*dir, key, ex, upload);
  if (!entries.ok()) co_return entries.take_err();

  // In a paused folder the item queries would fail too, so its unknown items stay as they are.
  if (ex.incomplete && !folder.paused) {
    std::size_t checks = 0;
    for (auto& e : *entries) {
      if (e.incoming || e.local.kind != Kind::unknown) continue;
      // The checks run one after another, so their number bounds the extra wait. They follow the
      // order in which the directory was read, since sorting comes later, and items beyond the
      // limit stay unknown.
      if (checks == kMaxItemChecks) break;
      ++checks;
      e.local = co_await check_file(*st, folder.id, folder.server_device, e.path, upload);
    }
  }
  sort_entries(*entries);
  co_return std::move(*entries);
}

}  // namespace cav::browse
