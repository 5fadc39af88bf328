// The engine's answers read into typed records: answers shaped as Syncthing 1.19 sends them, the
// lenient readings of missing or mistyped members, and answers of the wrong shape, which are
// refused with a code rather than read as "nothing to report".
#include <gtest/gtest.h>

#include "syncthing/answers.hpp"

using namespace cav;
using namespace cav::syncthing;
using json = cav::Json;

namespace {

// A record as GET /rest/db/file answers it for a file this computer ignores and the server holds.
const char* kIgnoredHereOnServer = R"({
  "availability": [{"id": "SRVSRVS-SRVSRVS-SRVSRVS-SRVSRVS-SRVSRVS-SRVSRVS-SRVSRVS-SRVSRVS", "fromTemporary": false}],
  "global": {"deleted": false, "ignored": false, "invalid": false, "localFlags": 0,
             "modified": "2024-05-01T10:20:30.123456789+02:00", "modifiedBy": "SRVSRVS", "mustRescan": false,
             "name": "Clients/Acme/a.pdf", "noPermissions": false, "numBlocks": 1, "permissions": "0644",
             "sequence": 12, "size": 1024, "type": "FILE_INFO_TYPE_FILE",
             "version": ["SRVSRVS:1714551630"]},
  "local": {"deleted": false, "ignored": true, "invalid": true, "localFlags": 2,
            "modified": "1970-01-01T01:00:00+01:00", "modifiedBy": "LAPTOPX", "name": "Clients/Acme/a.pdf",
            "size": 0, "type": "FILE_INFO_TYPE_FILE", "version": ["SRVSRVS:1714551630"]}
})";

}  // namespace

// Reads one full record, then a table of short ones, each with its own check. Both sides, global
// and local, go through the same lenient rules: a member that is missing or has the wrong type
// becomes absent, or false for the plain flag ignored, and the record as a whole is still
// accepted.
TEST(SyncthingAnswers, FileRecords) {
  auto real = read_file_info(json::parse(kIgnoredHereOnServer));
  ASSERT_TRUE(real.ok()) << real.error();
  EXPECT_TRUE(real->local.ignored);
  EXPECT_TRUE(real->local.invalid);
  EXPECT_EQ(real->local.size, 0u);
  EXPECT_EQ(real->global.type, FileType::file);
  // deleted is optional, so this asks for a false that was really sent; a missing member would not
  // be equal to false.
  EXPECT_EQ(real->global.deleted, false);
  EXPECT_FALSE(real->global.ignored);
  EXPECT_EQ(real->global.size, 1024u);
  // The time is kept as the engine's text, so its nanoseconds and its offset are not lost.
  EXPECT_EQ(real->global.modified, "2024-05-01T10:20:30.123456789+02:00");
  EXPECT_EQ(real->global.modified_by, "SRVSRVS");
  // Both sides carry the same version list, even though the local one is ignored and has size 0.
  EXPECT_EQ(real->local.version, real->global.version);
  EXPECT_TRUE(real->available_on("SRVSRVS-SRVSRVS-SRVSRVS-SRVSRVS-SRVSRVS-SRVSRVS-SRVSRVS-SRVSRVS"));
  // Only the whole device id matches. The seven-character form, which modifiedBy uses, is not
  // enough.
  EXPECT_FALSE(real->available_on("SRVSRVS"));

  struct Case {
    const char* what;
    const char* answer;
    std::function<void(const FileInfo&)> check;
  } cases[] = {
      {"availability null when no connected device has it", R"({"availability": null, "global": {}, "local": {}})",
       [](const FileInfo& f) { EXPECT_TRUE(f.availability.empty()); }},
      {"a deleted directory made here", R"({"global": {"deleted": true, "type": "FILE_INFO_TYPE_DIRECTORY", "modifiedBy": "LAPTOPX"}})",
       [](const FileInfo& f) {
         // The type stays readable on a deleted entry, so a removed directory can still be told
         // from a removed file.
         EXPECT_EQ(f.global.type, FileType::directory);
         EXPECT_EQ(f.global.deleted, true);
         EXPECT_EQ(f.global.modified_by, "LAPTOPX");
       }},
      {"an older engine's type words", R"({"global": {"type": "DIRECTORY"}, "local": {"type": "SYMLINK"}})",
       [](const FileInfo& f) {
         // The words are accepted without the FILE_INFO_TYPE_ prefix too.
         EXPECT_EQ(f.global.type, FileType::directory);
         EXPECT_EQ(f.local.type, FileType::symlink);
       }},
      {"a symlink's fixed size and time", R"({"local": {"type": "FILE_INFO_TYPE_SYMLINK", "size": 128, "modified": "1970-01-01T00:00:00Z"}})",
       [](const FileInfo& f) {
         EXPECT_EQ(f.local.type, FileType::symlink);
         EXPECT_EQ(f.local.size, 128u);
       }},
      {"missing members read as absent", R"({"global": {}})",
       [](const FileInfo& f) {
         // An empty side gives type other and no values. The local side is missing altogether here
         // and reads the same way, with ignored as false.
         EXPECT_EQ(f.global.type, FileType::other);
         EXPECT_FALSE(f.global.deleted.has_value());
         EXPECT_FALSE(f.global.size.has_value());
         EXPECT_FALSE(f.global.modified.has_value());
         EXPECT_FALSE(f.global.version.has_value());
         EXPECT_FALSE(f.local.ignored);
       }},
      {"mistyped members read as absent",
       R"({"global": {"deleted": "false", "ignored": 1, "size": 1024.0, "modified": 5, "type": 2, "modifiedBy": null}})",
       [](const FileInfo& f) {
         // No value is converted: the text "false" is not a boolean, and 1 does not set ignored.
         // 1024.0 is parsed as a floating-point number, so it is no size even though it is whole.
         EXPECT_FALSE(f.global.deleted.has_value());
         EXPECT_FALSE(f.global.ignored);
         EXPECT_FALSE(f.global.size.has_value());
         EXPECT_FALSE(f.global.modified.has_value());
         EXPECT_EQ(f.global.type, FileType::other);
         EXPECT_FALSE(f.global.modified_by.has_value());
       }},
      {"a negative size is no size", R"({"global": {"size": -1}})",
       [](const FileInfo& f) { EXPECT_FALSE(f.global.size.has_value()); }},
      {"a present null version differs from a missing one", R"({"local": {"version": null}, "global": {}})",
       [](const FileInfo& f) { EXPECT_NE(f.local.version, f.global.version); }},
      {"availability entries without a text id are passed over",
       R"({"availability": [{"id": 3}, "SRV", {"id": "SRV"}]})",
       [](const FileInfo& f) { EXPECT_EQ(f.availability, std::vector<std::string>{"SRV"}); }},
      {"an empty answer body", "null", [](const FileInfo& f) { EXPECT_FALSE(f.global.deleted.has_value()); }},
  };
  // A failed ASSERT leaves the whole test, so the rows after it are not run; a failed EXPECT
  // inside a check lets the loop go on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_file_info(json::parse(c.answer));
    ASSERT_TRUE(r.ok()) << r.error();
    c.check(*r);
  }
}

// The counterpart to the lenient reading: a list, object or text standing where another container
// belongs refuses the whole answer, also one level down, as with {"local": 3}. A missing or null
// container is not refused; the need lists below show that.
TEST(SyncthingAnswers, WrongShapesAreRefusedWithACode) {
  using Reader = std::function<Status(const json&)>;
  // The readers return different Result types. Each wrapper drops the value and keeps only success
  // or the error with its code, so that one table can hold them all.
  auto file = [](const json& j) -> Status { auto r = read_file_info(j); return r ? ok() : r.take_err(); };
  auto need = [](const json& j) -> Status { auto r = read_need(j); return r ? ok() : r.take_err(); };
  auto remote = [](const json& j) -> Status { auto r = read_remote_need(j); return r ? ok() : r.take_err(); };
  auto errors = [](const json& j) -> Status { auto r = read_folder_errors(j); return r ? ok() : r.take_err(); };
  auto ignores = [](const json& j) -> Status { auto r = read_ignore_list(j); return r ? ok() : r.take_err(); };
  // The device id makes no difference here, because the answer is refused before any device could
  // be looked up.
  auto conns = [](const json& j) -> Status { auto r = read_connected(j, "SRV"); return r ? ok() : r.take_err(); };
  auto status = [](const json& j) -> Status { auto r = read_short_id(j); return r ? ok() : r.take_err(); };
  struct Case {
    const char* what;
    Reader read;
    const char* answer;
  } cases[] = {
      {"file record as a list", file, "[]"},
      {"file record as a text", file, R"("No such object in the index")"},
      {"file side as a list", file, R"({"global": [], "local": {}})"},
      {"file side as a number", file, R"({"local": 3})"},
      {"availability as an object", file, R"({"availability": {"id": "SRV"}})"},
      {"need answer as a list", need, R"([{"name": "a"}])"},
      {"need list as an object", need, R"({"progress": [], "queued": {"name": "a"}, "rest": []})"},
      {"need list as a text", need, R"({"progress": "a", "queued": [], "rest": []})"},
      {"remote need as a number", remote, "42"},
      {"remote files as an object", remote, R"({"files": {"name": "a"}})"},
      {"folder errors as a list", errors, R"([{"path": "a", "error": "x"}])"},
      {"errors member as a text", errors, R"({"folder": "f", "errors": "permission denied"})"},
      {"ignore answer as a list", ignores, R"(["a", "b"])"},
      {"connections as a list", conns, "[]"},
      {"system status as a text", status, R"("pong")"},
  };
  for (const auto& c : cases) {
    // Each answer is valid JSON, so parsing succeeds and the refusal comes from the reader.
    auto s = c.read(json::parse(c.answer));
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.code(), ErrCode::malformed_answer) << c.what;
    EXPECT_NE(s.error().find("malformed engine answer: "), std::string::npos) << c.what << ": " << s.error();
  }
}

// The three lists are read separately and stay separate in the result. Each keeps the usable files
// next to the number of elements the engine sent.
TEST(SyncthingAnswers, NeedLists) {
  // One page as GET /rest/db/need answers it: three arrays, "[]" when empty.
  auto r = read_need(json::parse(R"({
    "page": 1, "perpage": 2000,
    "progress": [{"name": "A/b.pdf", "type": "FILE_INFO_TYPE_FILE", "size": 10, "modified": "2024-05-01T10:20:30Z"}],
    "queued": [{"name": "A/dir", "type": "FILE_INFO_TYPE_DIRECTORY"}, {"name": 3}, {"type": "FILE_INFO_TYPE_FILE"}],
    "rest": []
  })"));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->progress.files.size(), 1u);
  EXPECT_EQ(r->progress.files[0].name, "A/b.pdf");
  EXPECT_FALSE(r->progress.files[0].is_dir);
  // Of the three queued elements, one has a number for its name and one has no name, so a single
  // file is left.
  ASSERT_EQ(r->queued.files.size(), 1u);
  EXPECT_EQ(r->queued.files[0].name, "A/dir");
  EXPECT_TRUE(r->queued.files[0].is_dir);
  // Elements without a text name are passed over but still counted as part of the page.
  EXPECT_EQ(r->queued.elements, 3u);
  EXPECT_TRUE(r->rest.files.empty());

  // Missing and null lists are empty lists; so is an empty answer body.
  for (const char* answer : {R"({"progress": null})", "{}", "null"}) {
    auto e = read_need(json::parse(answer));
    ASSERT_TRUE(e.ok()) << answer;
    // The sum covers all three lists at once.
    EXPECT_EQ(e->progress.elements + e->queued.elements + e->rest.elements, 0u) << answer;
  }

  // A remote need answer holds one list, "files", instead of three. In the raw string the doubled
  // backslash is a JSON escape for a single one, just as it is in the C++ literal compared below.
  auto remote = read_remote_need(json::parse(R"({"files": [{"name": "Clients\\Acme\\x.pdf", "type": "FILE_INFO_TYPE_FILE"}], "page": 1, "perpage": 1000})"));
  ASSERT_TRUE(remote.ok()) << remote.error();
  ASSERT_EQ(remote->files.size(), 1u);
  EXPECT_EQ(remote->files[0].name, "Clients\\Acme\\x.pdf");  // names come as the engine wrote them

  // A type names a directory when its text does, in any case; a number never does.
  struct TypeCase {
    // Held as JSON, not text, so that the rows can also offer a number and null.
    json type;
    bool dir;
  } types[] = {{"FILE_INFO_TYPE_DIRECTORY", true}, {"directory", true}, {"FILE_INFO_TYPE_FILE", false},
               {"FILE_INFO_TYPE_SYMLINK", false}, {1, false}, {nullptr, false}};
  for (const auto& t : types) {
    // This reader takes the bare array, without an object around it. An unusable type does not
    // drop the element; it only leaves is_dir false.
    auto l = read_file_list(json::array({{{"name", "x"}, {"type", t.type}}}));
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->files.at(0).is_dir, t.dir) << t.type.dump();
  }
}

TEST(SyncthingAnswers, FolderErrors) {
  // "errors" is null when there are none; texts may end in a line break.
  auto none = read_folder_errors(json::parse(R"({"folder": "cav-folder", "errors": null, "page": 1, "perpage": 65536})"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Of the four entries only the one without a path is dropped, so "Long" moves up to index 2. The
  // entry whose error is the number 7 stays, with an empty text and the problem other, so a
  // blocked path is not lost just because its reason cannot be read.
  auto r = read_folder_errors(json::parse(R"({"folder": "cav-folder", "errors": [
    {"path": "Client A/Factura.pdf", "error": "syncing: open Client A/Factura.pdf: permission denied\n"},
    {"path": "x", "error": 7},
    {"error": "no path"},
    {"path": "Long", "error": "file name too long"}
  ]})"));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].path, "Client A/Factura.pdf");
  // The phrase is found in the middle of the text, after the path and before the line break.
  EXPECT_EQ((*r)[0].problem, ItemProblem::permission);
  EXPECT_EQ((*r)[1].text, "");
  EXPECT_EQ((*r)[1].problem, ItemProblem::other);
  EXPECT_EQ((*r)[2].problem, ItemProblem::too_long);
}

// The texts are lower-cased and then searched for known phrases, so the phrase may stand anywhere,
// as in "open x: Permission Denied". When two fit, the order of the rules decides: "too long and
// permission denied" gives too_long.
TEST(SyncthingAnswers, ItemProblemsFromEngineTexts) {
  struct Case {
    const char* text;
    ItemProblem want;
  } cases[] = {
      {"File name too long", ItemProblem::too_long},
      {"name ends with a space or period", ItemProblem::trailing_dot},
      {"filename contains invalid characters", ItemProblem::invalid_name},
      {"name is reserved on Windows", ItemProblem::invalid_name},
      {"open x: Permission Denied", ItemProblem::permission},
      {"operation not permitted", ItemProblem::permission},
      {"The process cannot access the file because it is being used by another process", ItemProblem::in_use},
      {"write x: no space left on device", ItemProblem::disk_full},
      {"something else", ItemProblem::other},
      {"", ItemProblem::other},
      // The first matching row wins.
      {"too long and permission denied", ItemProblem::too_long},
      // Full Unicode lower-casing: "İNVALID" lowers to "i̇nvalid", which is not "invalid".
      {"\xC4\xB0NVALID", ItemProblem::other},
  };
  // The last row would turn into invalid_name if lower-casing made a plain "i" of its first
  // letter. Its two bytes are written as hex escapes, which end at the N because N is no hex
  // digit.
  for (const auto& c : cases) EXPECT_EQ(item_problem_of(c.text), c.want) << c.text;
}

// Covers three readers whose missing members have a harmless meaning: no lines, not connected, no
// id.
TEST(SyncthingAnswers, IgnoresConnectionsAndOwnId) {
  // Without a .stignore every member is null.
  auto empty = read_ignore_list(json::parse(R"({"error": null, "expanded": null, "ignore": null})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->lines.empty());
  EXPECT_EQ(empty->error, "");
  // An error reported inside the answer does not make the reading fail: the text is passed on
  // together with the lines, and the element 3 is left out.
  auto bad = read_ignore_list(json::parse(R"({"error": "line 3: bad pattern", "ignore": ["a", 3, "b"]})"));
  ASSERT_TRUE(bad.ok());
  // The inner parentheses are needed, since the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(bad->lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(bad->error, "line 3: bad pattern");

  const auto conns = json::parse(R"({"connections": {"SRV": {"connected": true}, "OTHER": {"connected": "yes"}}, "total": {}})");
  EXPECT_EQ(read_connected(conns, "SRV").value(), true);
  // Only the JSON true counts as connected; the text "yes" does not.
  EXPECT_EQ(read_connected(conns, "OTHER").value(), false);
  // A device that is not listed is reported as not connected, not as an error. The same goes for
  // an answer without any connections member.
  EXPECT_EQ(read_connected(conns, "NONE").value(), false);
  EXPECT_EQ(read_connected(json::parse("{}"), "SRV").value(), false);

  EXPECT_EQ(read_short_id(json::parse(R"({"myID": "LAPTOPX-AAAAAAA-BBBBBBB"})")).value(), "LAPTOPX");
  // The id is cut after seven characters, with no need for a dash. Each of the eight letters takes
  // two bytes, so a cut after seven bytes would end in the middle of the fourth letter; the right
  // result is 14 bytes long.
  EXPECT_EQ(read_short_id(json::parse(R"({"myID": "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"})")).value(),
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");  // seven characters, not seven bytes
  // A number or a missing member gives an empty id and still succeeds, whereas a whole answer of
  // the wrong type, such as "pong" above, is refused.
  EXPECT_EQ(read_short_id(json::parse(R"({"myID": 7})")).value(), "");
  EXPECT_EQ(read_short_id(json::parse("{}")).value(), "");
}
