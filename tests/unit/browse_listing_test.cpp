/*
 * Checks how browsing turns engine answers and the local disk into folder listings and problem
 * records. The first tests call the pure helpers directly: error text to reason, name filters,
 * state lookup, sorting and JSON output. The later ones run the list_folder and list_problems
 * commands through a BrowseRig, whose scripted server plays the engine: a test fills the rig's
 * folder, scripts the answers, makes the call, then reads both the result and the requests the
 * server recorded. Those recorded requests accumulate across calls on one rig, so counts must be
 * taken before another call or after clear_requests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "archive/shortcut.hpp"
#include "browse/listing.hpp"
#include "browse/problems.hpp"
#include "browse_rig.hpp"
#include "host/log.hpp"

using namespace cav;
using namespace cav::test;
using browse::LocalState;
using Kind = browse::LocalState::Kind;

namespace {

// Works only on a listing entry that carries local.kind; get throws if the value is not a string.
std::string kind_of(const json& entry) { return entry["local"]["kind"].get<std::string>(); }

// Gives a pointer into the list itself, so the list must outlive it. An absent name yields
// nullptr, which the tests use to prove that something is not listed; a caller that dereferences
// at once relies on the entry being there.
const json* find_entry(const json& list, const std::string& name) {
  for (const auto& e : list)
    if (e["name"] == name) return &e;
  return nullptr;
}

// Keeps the listing's order and any duplicates, so the result can prove both sorting and
// uniqueness.
std::vector<std::string> names_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["name"].get<std::string>());
  return out;
}

}  // namespace

// The reason comes from phrases inside the text, whatever the letter case, prefix or trailing
// newline. Two texts starting with "name is invalid" get different reasons, so the ending in space
// or period has to be told apart from the general invalid name. Text without a known phrase,
// including the empty one, falls back to kOther; so does "insufficient space in folder", although
// it also speaks of space.
TEST(BrowseErrorKind, EngineTexts) {
  struct Case {
    std::string text;
    std::string_view kind;
  } cases[] = {
      // Texts the engine writes into its folder-error list.
      {"open /data/Docs/A/x.pdf: permission denied", browse::reason::kPermission},
      {"syncing: opening temp file: open /d/.syncthing.x.tmp: permission denied\n", browse::reason::kPermission},
      {"Permission Denied", browse::reason::kPermission},
      {"mkdir /d/a: operation not permitted", browse::reason::kPermission},
      {"Access is denied.", browse::reason::kPermission},
      {"lstat /d/a/b: file name too long", browse::reason::kTooLong},
      {"filename too long", browse::reason::kTooLong},
      {"name is invalid, must not end in space or period on Windows", browse::reason::kTrailingDot},
      {"name is invalid, contains Windows reserved character (?, *, etc.)", browse::reason::kInvalidName},
      {"name is invalid, contains Windows reserved name (NUL, COM1, etc.)", browse::reason::kInvalidName},
      {"encoding not allowed", browse::reason::kInvalidName},
      {"The process cannot access the file because it is being used by another process.", browse::reason::kInUse},
      {"file is locked", browse::reason::kInUse},
      {"write /d/.syncthing.a.tmp: no space left on device", browse::reason::kDiskFull},
      {"There is not enough space on the disk.", browse::reason::kDiskFull},
      {"disk full", browse::reason::kDiskFull},
      {"insufficient space in folder \"docs\" (/d): 1 % < 5 %", browse::reason::kOther},
      {"peers who had this file went away, or the file has changed while syncing. will retry later",
       browse::reason::kOther},
      {"", browse::reason::kOther},
      // The order decides overlapping texts.
      {"too long and permission denied", browse::reason::kTooLong},
  };
  // The text is streamed into the failure message because one loop covers the whole table.
  for (const auto& c : cases) EXPECT_EQ(browse::error_kind(c.text), c.kind) << c.text;
}

// Eight records go in and six come out: the one with the numeric name and the one without a name
// are dropped, not turned into empty paths. Each kept name gains a leading slash and is composed,
// so "e" plus a combining accent becomes the single letter C3 A9. A missing or numeric type counts
// as a file.
TEST(BrowseNames, EngineFileLists) {
  json list = json::array({
      {{"name", "A/b.pdf"}, {"type", "FILE_INFO_TYPE_FILE"}},
      {{"name", "A/dir"}, {"type", "FILE_INFO_TYPE_DIRECTORY"}},
      {{"name", "plain"}},
      {{"name", "num"}, {"type", 1}},
      {{"name", "text-dir"}, {"type", "directory"}},
      {{"name", 3}},
      {{"type", "FILE_INFO_TYPE_DIRECTORY"}},
      {{"name", "Caf" "e\xCC\x81"}},
  });
  auto got = browse::names(list);
  std::vector<std::pair<std::string, bool>> want = {
      {"/A/b.pdf", false}, {"/A/dir", true}, {"/plain", false}, {"/num", false}, {"/text-dir", true}, {"/Caf\xC3\xA9", false}};
  EXPECT_EQ(got, want);
  // A list that is null or an object gives no names instead of throwing.
  EXPECT_TRUE(browse::names(json()).empty());
  EXPECT_TRUE(browse::names(json::object()).empty());
}

// Matching is exact in letter case: "Thumbs.db" is hidden and "thumbs.db" is not. A dot hides a
// name only at its start, so "x." stays visible.
TEST(BrowseHidden, Names) {
  for (std::string n : {".stfolder", ".stignore", ".hidden", "Thumbs.db", "desktop.ini"})
    EXPECT_TRUE(browse::hidden(n)) << n;
  // Takes the names from the archive module, so a shortcut name added there must be hidden too or
  // this fails.
  for (const auto& n : archive::shortcut_file_names()) EXPECT_TRUE(browse::hidden(n)) << n;
  for (std::string n : {"thumbs.db", "Desktop.ini", "a.txt", "x.", "Carpeta"}) EXPECT_FALSE(browse::hidden(n)) << n;
}

// state_of looks up exactly one path, while state_under looks only at what lies below a folder.
// Both receive the state to report for paths in to_upload, so the caller decides between uploading
// and waitingUpload.
TEST(BrowseExceptions, StateOfAndStateUnder) {
  browse::Exceptions ex;
  // "/A" gets an error, a download and a queued item below it, and "/D" a download and an upload,
  // so that each has to be settled by precedence.
  ex.errors = {{"/A/err.txt", "permission"}, {"/E", "tooLong"}};
  ex.downloading = {"/A/B/d.bin", "/D/x"};
  ex.queued = {"/Q/q", "/A/q"};
  ex.to_upload = {"/U/u", "/D/u"};
  const auto up = LocalState::of(Kind::uploading);
  EXPECT_EQ(ex.state_of("/A/err.txt", up), LocalState::error("permission"));
  EXPECT_EQ(ex.state_of("/D/x", up), LocalState::of(Kind::downloading));
  EXPECT_EQ(ex.state_of("/Q/q", up), LocalState::of(Kind::queued));
  EXPECT_EQ(ex.state_of("/U/u", LocalState::of(Kind::waitingUpload)), LocalState::of(Kind::waitingUpload));
  // A folder that merely contains listed paths has no state of its own; the empty optional tells
  // the caller to go on to state_under.
  EXPECT_FALSE(ex.state_of("/A", up).has_value());

  EXPECT_EQ(ex.state_under("/A", up), LocalState::error("permission"));  // error below wins
  EXPECT_EQ(ex.state_under("/A/", up), LocalState::error("permission"));
  EXPECT_EQ(ex.state_under("/A/B", up), LocalState::of(Kind::downloading));
  // "/D/x" is downloading and "/D/u" is to be uploaded; the download wins.
  EXPECT_EQ(ex.state_under("/D", up), LocalState::of(Kind::downloading));
  EXPECT_EQ(ex.state_under("/Q", up), LocalState::of(Kind::queued));
  EXPECT_EQ(ex.state_under("/U", up), up);
  EXPECT_EQ(ex.state_under("/E", up), LocalState::of(Kind::synced));  // its own error is not below it
  // "/AB" shares its first letters with "/A/err.txt" but is another folder, so a plain prefix test
  // without the slash would wrongly report an error here.
  EXPECT_EQ(ex.state_under("/AB", up), LocalState::of(Kind::synced));
  EXPECT_EQ(ex.state_under("/Q/q", up), LocalState::of(Kind::synced));
  // With the lists marked incomplete, finding nothing below a folder no longer proves it is
  // synced: "/Z" gives unknown, where a complete set would give synced.
  ex.incomplete = true;
  browse::Exceptions fresh = ex;  // a copy that builds its own index
  EXPECT_EQ(fresh.state_under("/Z", up), LocalState::of(Kind::unknown));
}

// Ties keep their input order: "a.txt" comes before "A.TXT" only because it was put in first. Some
// literals are split, as in "\xC3\x89" "B", because B is a hex digit and would otherwise be read
// as part of the escape.
TEST(BrowseSort, DirectoriesFirstThenLowerCaseBytesStable) {
  auto e = [](std::string n, bool dir) {
    browse::Entry x;
    x.name = std::move(n);
    x.is_dir = dir;
    return x;
  };
  // "\xC4\xB0" (capital I with a dot) lower-cases to three bytes: the keys after it must still line up.
  std::vector<browse::Entry> v = {e("B.txt", false),  e("\xC4\xB0x", false),       e("a.txt", false),
                                  e("zdir", true),    e("Adir", true),             e("ab", false),
                                  e("A.TXT", false),  e("a", false),               e("\xC3\x89s", false),
                                  e("f", false),      e("\xC3\x89" "B", false),    e("\xC3\xA9" "a", false),
                                  e("Zeta", false),   e("zet", false),             e("[x", false)};
  browse::sort_entries(v);
  std::vector<std::string> got;
  for (auto& x : v) got.push_back(x.name);
  // "[" lies between the upper- and lower-case letters: it goes first only if every name is folded.
  EXPECT_EQ(got, (std::vector<std::string>{"Adir", "zdir", "[x", "a", "a.txt", "A.TXT", "ab", "B.txt", "f", "\xC4\xB0x",
                                           "zet", "Zeta", "\xC3\xA9" "a", "\xC3\x89" "B", "\xC3\x89s"}));
}

// Comparing the dumped text, not the parsed value, pins the key order as well; this order is not
// alphabetical, so a sorting JSON object would fail.
TEST(BrowseEntryJson, KeysInOrder) {
  browse::Entry x{"a", "/a", false, 3, 4, true, LocalState::error("inUse")};
  EXPECT_EQ(browse::to_json(x).dump(),
            R"({"name":"a","path":"/a","isDir":false,"size":3,"modifiedMs":4,"incoming":true,"local":{"kind":"error","reason":"inUse"}})");
  // A state other than error is written without a reason key.
  EXPECT_EQ(browse::to_json(LocalState::of(Kind::waitingUpload)).dump(), R"({"kind":"waitingUpload"})");
}

// ---------------------------------------------------------------- the command on a fake engine

TEST(BrowseListFolder, EmptyDirectoryAndRootForms) {
  BrowseRig rig;
  // All lists are empty, so the items created below can only get their state from the absence of
  // any exception.
  rig.lists(json::array(), json::array(), json::array());
  auto r = rig.call("list_folder", {{"path", ""}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, json::array());

  write_file(rig.root() / "x.txt");
  fs::create_directory(rig.root() / "Dir");
  auto a = rig.call("list_folder", {{"path", ""}});
  auto b = rig.call("list_folder", {{"path", "/"}});
  ASSERT_TRUE(a.ok() && b.ok());
  // The empty path and "/" both mean the root, and the paths in the answer must not differ between
  // them, for instance by a doubled slash.
  EXPECT_EQ(*a, *b);
  // Asserted, not just expected, because the next lines index both entries.
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0]["path"], "/Dir");
  EXPECT_EQ((*a)[1]["path"], "/x.txt");
  EXPECT_EQ(kind_of((*a)[1]), "synced");
}

// One folder holds an example of nearly each state, so the rules are tested together: which list
// sets which state, what wins when several apply, and which engine items not yet on disk are
// added.
TEST(BrowseListFolder, StatesFromTheEngineLists) {
  BrowseRig rig;
  const fs::path d = rig.root() / "Clients";
  write_file(d / "a.txt", "12345");
  write_file(d / "B.txt");
  write_file(d / "need-here.txt");
  write_file(d / "up.txt");
  write_file(d / "x.sync-conflict-20240101-120000-ABCDEFG.txt");
  fs::create_directories(d / "c.sync-conflict-1");
  write_file(d / ".hidden");
  write_file(d / "Thumbs.db");
  write_file(d / "desktop.ini");
  // Needs a file system that tells letter case apart; otherwise this writes to the same file as
  // "Thumbs.db" and the visible spelling never exists.
  write_file(d / "thumbs.db");
  write_file(d / std::string(archive::kShortcutFileName));
  fs::create_directories(d / "Deep" / "sub");
  fs::create_directories(d / "ErrBelow");
  fs::create_directories(d / "OwnErr" / "x");
  fs::create_directories(d / "Up");
  fs::create_directories(d / "Plain");
  // The link points at a directory, yet it must be listed as a non-directory: links are not
  // followed.
  fs::create_directory_symlink(d / "Plain", d / "dirlink");

  // The arguments are, in order, items being downloaded, two lists of queued items, what the
  // server still needs, and the folder errors. Engine paths have no leading slash, while listed
  // paths do.
  rig.lists(json::array({file_item("Clients/in.pdf"), file_item("Clients/Deep/sub/far.pdf")}),
            json::array({file_item("Clients/newdir", true), file_item("Clients/need-here.txt"),
                         file_item("Clients/x.sync-conflict-20240101-120000-ABCDEFG.txt"),
                         file_item("Clients/.hidden-incoming"), file_item("Clients/Thumbs.db"),
                         file_item("Elsewhere/y.pdf")}),
            json::array({file_item("Clients/rest.pdf")}),
            json::array({file_item("Clients/up.txt"), file_item("Clients/Up/u.pdf")}),
            json::array({{{"path", "Clients/ErrBelow/f.pdf"}, {"error", "open x: permission denied"}},
                         {{"path", "Clients/OwnErr"}, {"error", "lstat: file name too long"}},
                         {{"path", "Clients/OwnErr/x/y"}, {"error", "permission denied"}}}));

  auto r = rig.call("list_folder", {{"path", "/Clients"}});
  ASSERT_TRUE(r.ok()) << r.error();
  const json& l = *r;

  // Hidden names are never listed, local or incoming; other letter case is listed.
  for (std::string n : std::vector<std::string>{".hidden", "Thumbs.db", "desktop.ini",
                                                std::string(archive::kShortcutFileName), ".hidden-incoming"})
    EXPECT_EQ(find_entry(l, n), nullptr) << n;
  ASSERT_NE(find_entry(l, "thumbs.db"), nullptr);

  // The conflict file is also in a need list, and still comes out as "conflict": the name decides
  // before the lists do. "need-here.txt" is needed but already on disk, so it is queued without
  // being incoming. "Deep" takes its state from a file two levels down.
  struct Want {
    std::string name, kind;
    bool dir, incoming;
  } wants[] = {
      {"a.txt", "synced", false, false},
      {"need-here.txt", "queued", false, false},
      {"up.txt", "uploading", false, false},
      {"x.sync-conflict-20240101-120000-ABCDEFG.txt", "conflict", false, false},
      {"c.sync-conflict-1", "conflict", true, false},
      {"Deep", "downloading", true, false},
      {"ErrBelow", "error", true, false},
      {"OwnErr", "error", true, false},
      {"Up", "uploading", true, false},
      {"Plain", "synced", true, false},
      {"dirlink", "synced", false, false},
      {"in.pdf", "downloading", false, true},
      {"newdir", "queued", true, true},
      {"rest.pdf", "queued", false, true},
  };
  for (const auto& w : wants) {
    const json* e = find_entry(l, w.name);
    // Stops the test before the pointer is used.
    ASSERT_NE(e, nullptr) << w.name;
    EXPECT_EQ(kind_of(*e), w.kind) << w.name;
    EXPECT_EQ((*e)["isDir"], w.dir) << w.name;
    EXPECT_EQ((*e)["incoming"], w.incoming) << w.name;
    EXPECT_EQ((*e)["path"], "/Clients/" + w.name);
    // Nothing of an incoming item is on disk yet, so size and time are reported as zero instead of
    // the engine's figures.
    if (w.incoming) {
      EXPECT_EQ((*e)["size"], 0);
      EXPECT_EQ((*e)["modifiedMs"], 0);
    }
  }
  EXPECT_EQ((*find_entry(l, "ErrBelow"))["local"]["reason"], "permission");
  EXPECT_EQ((*find_entry(l, "OwnErr"))["local"]["reason"], "tooLong");  // its own error wins
  EXPECT_EQ((*find_entry(l, "a.txt"))["size"], 5);
  // The bound rejects a time given in seconds: a present-day value has about ten digits, the bound
  // thirteen.
  EXPECT_GT((*find_entry(l, "a.txt"))["modifiedMs"].get<std::uint64_t>(), 1600000000000u);
  // The size of a link is the length of its target text, not that of the directory it points to.
  EXPECT_EQ((*find_entry(l, "dirlink"))["size"], fs::read_symlink(d / "dirlink").string().size());
  EXPECT_EQ(find_entry(l, "far.pdf"), nullptr);  // two levels down: not an incoming item here
  EXPECT_EQ(find_entry(l, "y.pdf"), nullptr);

  // Exactly once each, incoming items sorted in with the local ones.
  std::set<std::string> unique;
  // insert reports false for a name already seen. "need-here.txt" is the likely duplicate, as it
  // comes both from the disk and from a need list.
  for (auto& n : names_of(l)) EXPECT_TRUE(unique.insert(n).second) << n;
  auto got = names_of(l);
  EXPECT_EQ(got, (std::vector<std::string>{"c.sync-conflict-1", "Deep", "ErrBelow", "newdir", "OwnErr", "Plain",
                                           "Up", "a.txt", "B.txt", "dirlink", "in.pdf", "need-here.txt",
                                           "rest.pdf", "thumbs.db", "up.txt",
                                           "x.sync-conflict-20240101-120000-ABCDEFG.txt"}));

  // The engine was asked for the three lists once each, folder and device as given.
  EXPECT_EQ(rig.requests_starting("GET /rest/db/need?folder=docs&page=1&perpage=2000"), 1u);
  EXPECT_EQ(rig.requests_starting("GET /rest/db/remoteneed?folder=docs&device=SRV&page=1&perpage=2000"), 1u);
  EXPECT_EQ(rig.requests_starting("GET /rest/folder/errors?folder=docs"), 1u);
  // Complete lists already settle each item, so no item is asked about singly.
  EXPECT_EQ(rig.requests_starting("GET /rest/db/file"), 0u);

  // While the overview says paused or offline, what the server still needs waits.
  rig.set_overview("offline", rig.root().string());
  // Only the overview changed; the same upload list now maps to another state, for the file itself
  // and for the folder above one.
  auto w = rig.call("list_folder", {{"path", "/Clients"}});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(kind_of(*find_entry(*w, "up.txt")), "waitingUpload");
  EXPECT_EQ(kind_of(*find_entry(*w, "Up")), "waitingUpload");
}

TEST(BrowseListFolder, WithoutServerDeviceNoRemoteNeedQuery) {
  BrowseRig rig;
  rig.configure(false, /*with_server=*/false);
  write_file(rig.root() / "a.txt");
  // The remote-need answer does name a.txt, so reading it would show "uploading"; "synced" proves
  // it plays no part when no server device is configured.
  rig.lists(json::array(), json::array(), json::array(), json::array({file_item("a.txt")}));
  auto r = rig.call("list_folder", {{"path", "/"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(kind_of((*r)[0]), "synced");
  EXPECT_EQ(rig.requests_starting("GET /rest/db/remoteneed"), 0u);
}

// A page holds 2000 entries, so 2000 results may mean that more follow and 1999 cannot. In the
// first case local.txt could be on a later page, and its state must be asked for on its own.
TEST(BrowseListFolder, FullPageMakesTheListIncomplete) {
  for (std::size_t count : {1999u, 2000u}) {
    BrowseRig rig;
    write_file(rig.root() / "local.txt");
    json rest = json::array();
    for (std::size_t i = 0; i < count; ++i) rest.push_back(file_item("Far/f" + std::to_string(i)));
    rig.lists(json::array(), json::array(), rest);
    // Equal versions and the server among the holders make the single check answer "synced".
    rig.server.route("GET", "/rest/db/file?folder=docs&file=local.txt",
                     ScriptedResponse::json(json{{"local", {{"version", 1}}}, {"global", {{"version", 1}}},
                                                 {"availability", json::array({{{"id", "SRV"}}})}}.dump()));
    auto r = rig.call("list_folder", {{"path", ""}});
    ASSERT_TRUE(r.ok()) << r.error();
    const json* e = find_entry(*r, "local.txt");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kind_of(*e), "synced") << count;
    // The kind is "synced" for both counts, so only the number of item requests shows which way it
    // was reached.
    EXPECT_EQ(rig.requests_starting("GET /rest/db/file"), count == 2000 ? 1u : 0u) << count;
  }
}

TEST(BrowseListFolder, EngineListsOfTheWrongShapeAreNotReadAsInStep) {
  // A list the engine sent in a shape its answers never have says nothing about the items: they
  // are asked about one by one instead of being shown as synchronised.
  struct Case {
    const char* what;
    json queued, remote;
    bool asks;
  } cases[] = {
      {"well-formed lists", json::array(), json::array(), false},
      {"a need list that is an object", json{{"name", "local.txt"}}, json::array(), true},
      {"a remote-need list that is a text", json::array(), "local.txt", true},
  };
  for (const auto& c : cases) {
    BrowseRig rig;
    write_file(rig.root() / "local.txt");
    rig.lists(json::array(), c.queued, json::array(), c.remote);
    // The versions differ, 1 against 2, so a single check gives "queued" and cannot be confused
    // with the "synced" that an ignored bad list would give.
    rig.server.route("GET", "/rest/db/file?folder=docs&file=local.txt",
                     ScriptedResponse::json(json{{"local", {{"version", 1}}}, {"global", {{"version", 2}}}}.dump()));
    auto r = rig.call("list_folder", {{"path", ""}});
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    const json* e = find_entry(*r, "local.txt");
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(kind_of(*e), c.asks ? "queued" : "synced") << c.what;
    EXPECT_EQ(rig.requests_starting("GET /rest/db/file"), c.asks ? 1u : 0u) << c.what;
  }
}

// The 301 files are one more than the limit. The last one is still listed, with the kind
// "unknown", but causes no request.
TEST(BrowseListFolder, AtMost300ItemChecksInDirectoryOrder) {
  BrowseRig rig;
  for (int i = 0; i < 301; ++i) write_file(rig.root() / ("f" + std::to_string(i)));
  // The need query fails: every item is open and checked one by one; the engine knows none.
  rig.server.route("GET", "/rest/db/need?folder=docs*", ScriptedResponse::text("boom", 500));
  rig.server.route("GET", "/rest/db/remoteneed?folder=docs*", ScriptedResponse::json(R"({"files":[]})"));
  // A null error list counts as an answer without errors and must not fail the call.
  rig.server.route("GET", "/rest/folder/errors?folder=docs*", ScriptedResponse::json(R"({"errors":null})"));
  rig.server.route("GET", "/rest/db/file*", ScriptedResponse::text("No such object in the index", 404));

  std::vector<std::string> order;
  // Read straight from the disk before the call, with no change to the folder in between, so that
  // the command meets the files in the same order; that order need not be sorted.
  for (auto& e : fs::directory_iterator(rig.root())) order.push_back("/" + e.path().filename().string());

  auto r = rig.call("list_folder", {{"path", ""}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), 301u);
  for (const auto& e : *r) EXPECT_EQ(kind_of(e), "unknown");
  std::vector<std::string> asked;
  // The prefix is 35 characters long, so substr(35) leaves the file name. Names such as "f12" need
  // no escaping and compare directly.
  for (const auto& l : rig.server.request_lines())
    if (l.rfind("GET /rest/db/file?folder=docs&file=", 0) == 0) asked.push_back("/" + l.substr(35));
  ASSERT_EQ(asked.size(), 300u);
  EXPECT_EQ(asked, std::vector<std::string>(order.begin(), order.begin() + 300));
}

// A failed need query leaves each item open, so every file here is settled by its own engine
// answer and shows one branch of that check.
TEST(BrowseListFolder, ItemChecks) {
  BrowseRig rig;
  for (std::string n : {"fails", "differs", "on-server", "not-on-server", "no-versions", "a b+c"})
    write_file(rig.root() / n);
  rig.server.route("GET", "/rest/db/need?folder=docs*", ScriptedResponse::text("", 500));
  rig.server.route("GET", "/rest/db/remoteneed?folder=docs*", ScriptedResponse::json(R"({"files":[]})"));
  rig.server.route("GET", "/rest/folder/errors?folder=docs*", ScriptedResponse::json(R"({"errors":[]})"));
  // These routes carry the exact encoded name without a wildcard, so a wrongly encoded request
  // would not reach its answer.
  auto file = [&](const std::string& enc, json body, int status = 200) {
    rig.server.route("GET", "/rest/db/file?folder=docs&file=" + enc, ScriptedResponse::json(body.dump(), status));
  };
  file("fails", json{{"error", "x"}}, 404);
  // Versions are compared as whole JSON values, objects as well as numbers.
  file("differs", json{{"local", {{"version", {{"a", 1}}}}}, {"global", {{"version", {{"a", 2}}}}}});
  // The server is the second device in the list, so looking at the first one alone would miss it.
  file("on-server", json{{"local", {{"version", 7}}}, {"global", {{"version", 7}}},
                         {"availability", json::array({{{"id", "X"}}, {{"id", "SRV"}}})}});
  // Both sides agree on the version, but a null availability means the server does not hold it
  // yet, hence "uploading".
  file("not-on-server", json{{"local", {{"version", 7}}}, {"global", {{"version", 7}}}, {"availability", nullptr}});
  // A version missing on both sides counts as equal; in the next case it is missing on one side
  // only, which counts as different.
  file("no-versions", json{{"local", json::object()}, {"global", json::object()}, {"availability", json::array({{{"id", "SRV"}}})}});
  // The space must be sent as %20 and the plus as %2B; a bare plus is often read as a space in a
  // query.
  file("a%20b%2Bc", json{{"local", {{"version", 1}}}, {"global", json::object()}});

  auto r = rig.call("list_folder", {{"path", ""}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(kind_of(*find_entry(*r, "fails")), "unknown");
  EXPECT_EQ(kind_of(*find_entry(*r, "differs")), "queued");
  EXPECT_EQ(kind_of(*find_entry(*r, "on-server")), "synced");
  EXPECT_EQ(kind_of(*find_entry(*r, "not-on-server")), "uploading");
  EXPECT_EQ(kind_of(*find_entry(*r, "no-versions")), "synced");
  EXPECT_EQ(kind_of(*find_entry(*r, "a b+c")), "queued");

  // Without a server device equal versions are enough.
  rig.configure(false, false);
  auto n = rig.call("list_folder", {{"path", ""}});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(kind_of(*find_entry(*n, "not-on-server")), "synced");
}

// A paused folder gives "unknown" instead of "synced", since the engine is not consulted. The
// conflict is still shown because its name alone reveals it.
TEST(BrowseListFolder, PausedFolderAsksNoListAndNoItem) {
  BrowseRig rig;
  rig.configure(/*paused=*/true);
  write_file(rig.root() / "a.txt");
  fs::create_directory(rig.root() / "D");
  write_file(rig.root() / "x.sync-conflict-1.txt");
  rig.lists(json::array(), json::array(), json::array());
  auto r = rig.call("list_folder", {{"path", ""}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(kind_of(*find_entry(*r, "a.txt")), "unknown");
  EXPECT_EQ(kind_of(*find_entry(*r, "D")), "unknown");
  EXPECT_EQ(kind_of(*find_entry(*r, "x.sync-conflict-1.txt")), "conflict");
  // This prefix covers need, remoteneed and file requests at once.
  EXPECT_EQ(rig.requests_starting("GET /rest/db/"), 0u);
  EXPECT_EQ(rig.requests_starting("GET /rest/folder/errors"), 0u);
}

// Both files fail to open as folders, but bad.txt has an entry in the engine's error list, so its
// answer is "problem:" plus the reason kind instead of the general text. "/Incoming" is known to
// the engine but not on disk, which has its own message. A path with ".." is refused.
TEST(BrowseListFolder, Errors) {
  BrowseRig rig;
  write_file(rig.root() / "file.txt");
  write_file(rig.root() / "bad.txt");
  rig.lists(json::array({file_item("Incoming", true)}), json::array(), json::array(), json::array(),
            json::array({{{"path", "bad.txt"}, {"error", "open: permission denied"}}}));

  struct Case {
    std::string path, want;
  } cases[] = {
      {"/file.txt", "No s'ha pogut llegir la carpeta"},
      {"/bad.txt", "problem:permission"},
      {"/Incoming", "Aquest element ja no és en aquest ordinador"},
      {"/a/../b", "Camí no vàlid"},
  };
  for (const auto& c : cases) {
    auto r = rig.call("list_folder", {{"path", c.path}});
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.want) << c.path;
  }
  // A refused path makes no engine list request.
  rig.server.clear_requests();
  (void)rig.call("list_folder", {{"path", ".."}});
  EXPECT_EQ(rig.requests_starting("GET /rest/db/need"), 0u);

  // The configured folder now points to a directory that was never created, which is reported
  // differently from having no folder at all.
  rig.configure(false, true, rig.sync / "vanished");
  auto missing_root = rig.call("list_folder", {{"path", "/"}});
  ASSERT_FALSE(missing_root.ok());
  EXPECT_EQ(missing_root.error(), "No es troba la carpeta");

  rig.no_folder();
  auto none = rig.call("list_folder", {{"path", "/"}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No hi ha cap carpeta configurada");

  // The argument check only has to name the missing key; the rest of its wording is left open.
  auto missing_arg = rig.call("list_folder", json::object());
  ASSERT_FALSE(missing_arg.ok());
  EXPECT_NE(missing_arg.error().find("path"), std::string::npos);

  // Calls the function directly on an app without the rig's engine.
  FakeApp bare;
  auto no_engine = bare.runtime.block_on(browse::list_folder(*bare.app, "/"));
  ASSERT_FALSE(no_engine.ok());
  EXPECT_EQ(no_engine.error(), "Syncthing no disponible");
}

// When the folder lookup itself fails there is nothing to list, so the error is returned, unlike a
// failing need query, which only leaves states open.
TEST(BrowseListFolder, UnansweredFolderLookupIsLoggedAndReturned) {
  BrowseRig rig;
  rig.server.route("GET", "/rest/config/folders", ScriptedResponse::text("nope", 500));
  // Must exist before the call so that the warning is caught.
  log::Capture cap;
  auto r = rig.call("list_folder", {{"path", "/"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("syncthing returned 500", 0), 0u) << r.error();
  auto recs = cap.matching("list_folder: syncthing did not answer after ");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "cavendrel_sync_lib::browse");
  EXPECT_EQ(recs[0].level, log::Level::warn);
  // The elapsed time varies, so only the text around it is compared: the start of the message,
  // then "s: " and the same error the caller got.
  EXPECT_NE(recs[0].message.find("s: " + r.error()), std::string::npos) << recs[0].message;
}

// The names on disk use a letter plus a combining accent, but the listing gives them composed.
// Where file names are compared by bytes, that composed path matches nothing on disk, so
// list_folder has to find the real name again when the path is passed back.
TEST(BrowseListFolder, DecomposedNamesAreListedComposedAndOpenAgain) {
  BrowseRig rig;
  rig.lists(json::array(), json::array(), json::array());
  fs::create_directory(rig.root() / "Cafe\xCC\x81");
  write_file(rig.root() / "Cafe\xCC\x81" / "Nota\xCC\x80.txt");
  auto r = rig.call("list_folder", {{"path", ""}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0]["path"], "/Caf\xC3\xA9");
  auto inner = rig.call("list_folder", {{"path", (*r)[0]["path"]}});
  ASSERT_TRUE(inner.ok()) << inner.error();
  EXPECT_EQ((*inner)[0]["path"], "/Caf\xC3\xA9/Not\xC3\xA0.txt");
}

// ---------------------------------------------------------------- problems

TEST(BrowseProblems, RecordsFromTheErrorList) {
  BrowseRig rig;
  fs::create_directories(rig.root() / "Client A" / "Sub");
  write_file(rig.root() / "Client A" / "Factura.pdf");
  // "New/Dir" is not on disk; its isDir can only come from this need list. "Nowhere/x" is in
  // neither place and counts as a file, and its missing error text gives "other".
  rig.lists(json::array(), json::array({file_item("New/Dir", true)}), json::array(), json::array(),
            json::array({
                {{"path", "Client A/Factura.pdf"}, {"error", "open: Permission denied"}},
                {{"path", "Client A/Sub"}, {"error", "lstat: file name too long"}},
                {{"path", "New/Dir"}, {"error", "mkdir: no space left on device"}},
                {{"path", "Nowhere/x"}},
                {{"path", "a b"}, {"error", "x"}},
                {{"path", "a/b"}, {"error", "x"}},
                {{"path", "a"}, {"error", "x"}},
                {{"path", "B.pdf"}, {"error", "x"}},
                {{"path", "Caf" "e\xCC\x81"}, {"error", "permission denied"}},
                {{"path", "Caf\xC3\xA9"}, {"error", "locked"}},
                {{"path", 7}, {"error", "x"}},
                {{"error", "no path"}},
            }));
  auto r = rig.call("list_problems", json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  // The answer as the page receives it: each record's keys in their fixed order.
  EXPECT_EQ(r->dump(),
            R"([{"name":"B.pdf","path":"/B.pdf","isDir":false,"reason":"other"},)"
            "{\"name\":\"Caf\xC3\xA9\",\"path\":\"/Caf\xC3\xA9\",\"isDir\":false,\"reason\":\"inUse\"},"
            R"({"name":"Factura.pdf","path":"/Client A/Factura.pdf","isDir":false,"reason":"permission"},)"
            R"({"name":"Sub","path":"/Client A/Sub","isDir":true,"reason":"tooLong"},)"
            R"({"name":"Dir","path":"/New/Dir","isDir":true,"reason":"diskFull"},)"
            R"({"name":"x","path":"/Nowhere/x","isDir":false,"reason":"other"},)"
            R"({"name":"a","path":"/a","isDir":false,"reason":"other"},)"
            R"({"name":"a b","path":"/a b","isDir":false,"reason":"other"},)"
            R"({"name":"b","path":"/a/b","isDir":false,"reason":"other"}])");
  browse::Problem p{"n", "/n", true, "other"};
  EXPECT_EQ(browse::to_json(p).dump(), R"({"name":"n","path":"/n","isDir":true,"reason":"other"})");
}

TEST(BrowseProblems, EmptyAndFailures) {
  BrowseRig rig;
  rig.lists(json::array(), json::array(), json::array());
  auto r = rig.call("list_problems", json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, json::array());

  // A failing error query gives an empty list, not an error, so the caller cannot tell it from a
  // folder without problems.
  rig.server.route("GET", "/rest/folder/errors?folder=docs*", ScriptedResponse::text("no", 500));
  auto f = rig.call("list_problems", json::object());
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, json::array());

  rig.no_folder();
  // Drops the requests of the two earlier calls, so the zero counts below speak only of the call
  // without a folder.
  rig.server.clear_requests();
  auto none = rig.call("list_problems", json::object());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No hi ha cap carpeta configurada");
  EXPECT_EQ(rig.requests_starting("GET /rest/db/"), 0u);
  EXPECT_EQ(rig.requests_starting("GET /rest/folder/"), 0u);
}
