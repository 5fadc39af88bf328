// What the page receives: the raw text of every record that crosses the dispatcher or travels as
// an event keeps its keys in the record's fixed order (the page and its tests read them in order).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <regex>

#include "archive/lock.hpp"
#include "browse_rig.hpp"
#include "monitor/monitor.hpp"

using namespace cav;
using namespace cav::test;

namespace {

// A fixed, whole-second modification time: 2021-03-04 05:06:07 UTC.
constexpr std::int64_t kStampS = 1614834367;

void stamp(const fs::path& p) {
  const timespec times[2] = {{kStampS, 0}, {kStampS, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

}  // namespace

TEST(WireOrder, CommandAnswersKeepTheRecordsKeyOrder) {
  BrowseRig rig;
  rig.lists(json::array(), json::array(), json::array());
  write_file(rig.root() / "a.pdf", "abc");
  fs::create_directories(rig.root() / "D");
  stamp(rig.root() / "a.pdf");
  stamp(rig.root() / "D");
  rig.server.route("GET", "/rest/db/ignores?folder=docs", ScriptedResponse::json(R"({"ignore":[]})"));
  rig.app().manage(std::make_shared<ArchiveLock>());

  const std::string ms = std::to_string(kStampS * 1000);
  struct Case {
    const char* command;
    json args;
    std::string want;  // a regular expression over the whole answer text
  } cases[] = {
      // Entry with its nested LocalState: answered from a task.
      {"list_folder", {{"path", "/"}},
       R"(\[\{"name":"D","path":"/D","isDir":true,"size":0,"modifiedMs":)" + ms +
           R"(,"incoming":false,"local":\{"kind":"synced"\}\},)"
           R"(\{"name":"a\.pdf","path":"/a\.pdf","isDir":false,"size":3,"modifiedMs":)" + ms +
           R"(,"incoming":false,"local":\{"kind":"synced"\}\}\])"},
      // MovePlan: answered on the main thread.
      {"plan_moves", {{"paths", json::array({"/a.pdf"})}, {"into", "/D"}}, R"(\[\{"from":"/a\.pdf","to":"/D/a\.pdf"\}\])"},
      {"archive_disk_space", json::object(), R"(\{"free":[0-9]+,"total":[0-9]+\})"},
      // PathOutcome of a target that cannot become a pattern.
      {"archive_apply", {{"targets", json::array({{{"path", ""}, {"folderId", "docs"}}})}},
       R"(\[\{"path":"","freed":false,"waiting":"[^"]+"\}\])"},
  };
  for (const auto& c : cases) {
    auto r = rig.call(c.command, c.args);
    ASSERT_TRUE(r.ok()) << c.command << ": " << r.error();
    const std::string text = r->dump();
    EXPECT_TRUE(std::regex_match(text, std::regex(c.want))) << c.command << " answered " << text;
  }
}

TEST(WireOrder, OverviewEventKeepsItsKeyOrder) {
  BrowseRig rig;
  rig.run(monitor::refresh(rig.app(), std::string("x.pdf")));
  auto events = rig.fa.platform.events_named("sync:overview");
  ASSERT_FALSE(events.empty());
  const std::string text = events.back().payload.dump();
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"state":"[a-zA-Z]+","toDownload":[0-9]+,"toUpload":[0-9]+,"problems":[0-9]+,)"
                       R"("currentFile":("x\.pdf"|null),"folderPath":("[^"]*"|null),"folderId":("docs"|null),)"
                       R"("checkedAt":[0-9]+\})")))
      << text;
}
