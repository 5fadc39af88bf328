/*
 * Exercises moving files inside a synced root, which takes two steps: plan_moves turns source
 * paths and a destination folder into from/to pairs with free names, and execute_moves renames
 * those pairs in order and stops at the first failure. Between the two steps the disk may change,
 * so execution is also fed stale and hand-written plans. The tests check the returned value or
 * error text, then the disk, and in places the captured log. The last test sends the same work
 * through the command dispatcher, where the archived folders come from the engine's ignore list
 * instead of an argument.
 */
#include <gtest/gtest.h>

#include <functional>

#include "archive/shortcut.hpp"
#include "browse/moves.hpp"
#include "browse/paths.hpp"
#include "browse_rig.hpp"
#include "host/log.hpp"

using namespace cav;
using namespace cav::test;
using browse::MovePlan;

// The number goes before the last dot, so "copia.tar.gz" becomes "copia.tar (2).gz". A dot that
// opens the name starts no extension (".config (2)"), while a dot that closes it does ("nota
// (2)."). A backslash is an ordinary character of the name.
TEST(BrowseMoves, NumberedNames) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Factura.pdf", "Factura (2).pdf"}, {"copia.tar.gz", "copia.tar (2).gz"}, {".config", ".config (2)"},
      {"nota.", "nota (2)."},             {"README", "README (2)"},             {"a\\b.txt", "a\\b (2).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(browse::numbered_name(c.name, 2), c.want) << c.name;
  EXPECT_EQ(browse::numbered_name("x.pdf", 12), "x (12).pdf");
}

// The plain name is returned while it is free; otherwise counting starts at 2 and goes on to the
// first gap, here 3 because "Factura.pdf" and "Factura (2).pdf" both exist.
TEST(BrowseMoves, UniqueTarget) {
  TempDir d;
  EXPECT_EQ(browse::unique_target(d.path(), "Factura.pdf"), d / "Factura.pdf");
  write_file(d / "Factura.pdf");
  write_file(d / "Factura (2).pdf");
  EXPECT_EQ(browse::unique_target(d.path(), "Factura.pdf"), d / "Factura (3).pdf");
  fs::create_symlink(d / "nowhere", d / "dangling");  // the test follows links: counts as free
  // A name reported as free can thus still belong to a directory entry, so this answer alone does
  // not guarantee that a rename to it will succeed.
  EXPECT_EQ(browse::unique_target(d.path(), "dangling"), d / "dangling");
}

namespace {

// The files called Factura.pdf differ in content, so a test can tell which one landed where. C
// already holds the plain name and "(2)", which makes "(3)" the next free name there.
struct MoveTree {
  TempDir tmp;
  fs::path root;
  MoveTree() {
    // The root lies one level below the temporary directory, so a path that climbed out through
    // ".." would still end up inside that directory.
    root = tmp / "root";
    write_file(root / "A" / "Factura.pdf", "a");
    write_file(root / "B" / "Factura.pdf", "b");
    write_file(root / "C" / "Factura.pdf", "c0");
    write_file(root / "C" / "Factura (2).pdf", "c2");
    write_file(root / "C" / "other.txt", "o");
    write_file(root / "top.txt", "t");
    fs::create_directories(root / "Empty");
  }
};

}  // namespace

// A file that is already in the destination yields no entry, and both "" and "/" mean the root.
// Names handed out earlier in the same plan count as taken: moving A's and B's Factura.pdf to C
// gives "(3)" and then "(4)", though neither exists on disk yet.
TEST(BrowseMoves, Planning) {
  MoveTree t;
  struct Case {
    std::vector<std::string> paths;
    std::string into;
    std::vector<MovePlan> want;
  } cases[] = {
      {{"/C/other.txt"}, "/C", {}},
      {{"/A/Factura.pdf"}, "/C", {{"/A/Factura.pdf", "/C/Factura (3).pdf"}}},
      {{"/A/Factura.pdf", "/B/Factura.pdf"}, "/Empty", {{"/A/Factura.pdf", "/Empty/Factura.pdf"}, {"/B/Factura.pdf", "/Empty/Factura (2).pdf"}}},
      {{"/A/Factura.pdf", "/B/Factura.pdf"}, "/C/", {{"/A/Factura.pdf", "/C/Factura (3).pdf"}, {"/B/Factura.pdf", "/C/Factura (4).pdf"}}},
      {{"/A/Factura.pdf"}, "/", {{"/A/Factura.pdf", "/Factura.pdf"}}},
      {{"A/Factura.pdf"}, "", {{"/A/Factura.pdf", "/Factura.pdf"}}},
      {{"/top.txt"}, "", {}},
  };
  for (const auto& c : cases) {
    // The last argument lists the archived folders, none here. One tree serves all cases because
    // planning leaves the disk as it is.
    auto got = browse::plan_moves(t.root, c.paths, c.into, {});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want) << c.into;
  }
  // Nothing moved by planning.
  EXPECT_TRUE(fs::exists(t.root / "A" / "Factura.pdf"));
  EXPECT_FALSE(fs::exists(t.root / "Empty" / "Factura.pdf"));
}

// One bad source refuses the whole plan: "/A/Factura.pdf" together with the folder "/B" gives an
// error, not a plan of one entry. A ".." is refused even where it leads to an existing file, as in
// "/A/../top.txt".
TEST(BrowseMoves, PlanningErrors) {
  MoveTree t;
  struct Case {
    std::vector<std::string> paths;
    std::string into, want;
  } cases[] = {
      {{"/A/Factura.pdf"}, "/top.txt", "No és una carpeta"},
      {{"/A"}, "/C", "Només es poden moure fitxers"},
      {{"/A/Factura.pdf", "/B"}, "/C", "Només es poden moure fitxers"},
      {{"/A/missing.pdf"}, "/C", "Aquest element ja no és en aquest ordinador"},
      {{"/A/../top.txt"}, "/C", "Camí no vàlid"},
      {{"/A/Factura.pdf"}, "/nope", "Aquest element ja no és en aquest ordinador"},
      {{"/A/Factura.pdf"}, "..", "Camí no vàlid"},
  };
  for (const auto& c : cases) {
    auto got = browse::plan_moves(t.root, c.paths, c.into, {});
    ASSERT_FALSE(got.ok()) << c.into;
    EXPECT_EQ(got.error(), c.want) << c.into;
  }
}

TEST(BrowseMoves, ExecutionMovesAndLogs) {
  MoveTree t;
  auto plan = browse::plan_moves(t.root, {"/A/Factura.pdf", "/B/Factura.pdf"}, "/C", {});
  ASSERT_TRUE(plan.ok());
  // Capturing starts after planning, so the records come from the two executions below.
  log::Capture cap;
  auto n = browse::execute_moves(t.root, *plan, {});
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2u);
  // The contents show that targets follow the order of the given paths: A's file took "(3)" and
  // B's took "(4)".
  EXPECT_EQ(read_file(t.root / "C" / "Factura (3).pdf"), "a");
  EXPECT_EQ(read_file(t.root / "C" / "Factura (4).pdf"), "b");
  EXPECT_FALSE(fs::exists(t.root / "A" / "Factura.pdf"));
  auto recs = cap.matching("moved 2 file(s)");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "cavendrel_sync_lib::browse");
  EXPECT_EQ(recs[0].level, log::Level::info);

  // An empty plan is a success with count 0, and it still writes its summary line to the log.
  auto none = browse::execute_moves(t.root, {}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(cap.matching("moved 0 file(s)").size(), 1u);
}

TEST(BrowseMoves, DestinationAppearingAfterPlanningKeepsBothFiles) {
  MoveTree t;
  auto plan = browse::plan_moves(t.root, {"/A/Factura.pdf", "/B/Factura.pdf", "/top.txt"}, "/Empty", {});
  ASSERT_TRUE(plan.ok());
  // The plan has already given "Factura (2).pdf" to B's file. Execution does not look for another
  // number when that name turns out to be taken; it reports the clash and stops.
  write_file(t.root / "Empty" / "Factura (2).pdf", "newcomer");
  auto n = browse::execute_moves(t.root, *plan, {});
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "Ja hi ha un fitxer anomenat Factura (2).pdf a la carpeta de destí");
  // The first entry stays moved, the failing one and those after it are untouched.
  EXPECT_EQ(read_file(t.root / "Empty" / "Factura.pdf"), "a");
  EXPECT_EQ(read_file(t.root / "Empty" / "Factura (2).pdf"), "newcomer");
  EXPECT_EQ(read_file(t.root / "B" / "Factura.pdf"), "b");
  // The third entry had a free target, but it comes after the failure and so is not attempted.
  EXPECT_TRUE(fs::exists(t.root / "top.txt"));
}

TEST(BrowseMoves, RenameNeverReplaces) {
  // The check before the rename can lose a race; the rename itself must refuse a taken name.
  TempDir d;
  write_file(d / "src", "mine");
  write_file(d / "dst", "theirs");
  // Receives the errno value of a failed rename.
  int e = 0;
  EXPECT_FALSE(browse::rename_noreplace(d / "src", d / "dst", e));
  EXPECT_EQ(e, EEXIST);
  EXPECT_EQ(read_file(d / "dst"), "theirs");
  EXPECT_EQ(read_file(d / "src"), "mine");
  // Success is judged by the return value; e is not read again after this call.
  EXPECT_TRUE(browse::rename_noreplace(d / "src", d / "new", e));
  EXPECT_EQ(read_file(d / "new"), "mine");
  EXPECT_FALSE(fs::exists(d / "src"));
}

// These plans are written by hand, so they reach checks that plan_moves would already have made:
// execution has to validate both ends of an entry itself. In the first case top.txt moves,
// gone.pdf is missing, and B's file after it stays put.
TEST(BrowseMoves, ExecutionErrorsStopTheBatch) {
  struct Case {
    std::vector<MovePlan> plan;
    std::string want;
    // How many leading entries must be found at their target after the failure.
    std::size_t moved_before;
  } cases[] = {
      {{{"/top.txt", "/Empty/top.txt"}, {"/A/gone.pdf", "/Empty/gone.pdf"}, {"/B/Factura.pdf", "/Empty/F.pdf"}},
       "Aquest element ja no és en aquest ordinador", 1},
      {{{"/C/other.txt", "no-slash"}}, "Camí no vàlid", 0},
      {{{"/C/other.txt", "/Empty/.."}}, "Camí no vàlid", 0},
      {{{"/C/other.txt", "/Missing/x.txt"}}, "Aquest element ja no és en aquest ordinador", 0},
      {{{"/C/other.txt", "/../x.txt"}}, "Camí no vàlid", 0},
  };
  for (auto& c : cases) {
    // A new tree per case, since the first case really moves top.txt.
    MoveTree fresh;
    auto n = browse::execute_moves(fresh.root, c.plan, {});
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), c.want);
    for (std::size_t i = 0; i < c.plan.size(); ++i) {
      // Drops the leading "/", because joining an absolute path with operator/ would discard the
      // root. For "no-slash" the result is meaningless, but with moved_before at 0 it is not used.
      auto rel = c.plan[i].to.substr(1);
      // Entries from moved_before on get no opposite check: a target such as "/Empty/.." exists
      // whether or not something was moved.
      if (i < c.moved_before) {
        EXPECT_TRUE(fs::exists(fresh.root / rel)) << rel;
      }
    }
    // No case may move these two: other.txt is the source of the entries with a bad target, and
    // B's file stands behind the missing one.
    EXPECT_TRUE(fs::exists(fresh.root / "C" / "other.txt"));
    EXPECT_TRUE(fs::exists(fresh.root / "B" / "Factura.pdf"));
  }
}

TEST(BrowseMoves, FailedRenameIsLogged) {
  MoveTree t;
  // A folder that cannot take new entries (the test runs as root, so drop the override).
  fs::create_directories(t.root / "Locked");
  // Read and search rights without write: the folder can still be looked into, so the failure
  // comes from the rename and not from finding the destination.
  fs::permissions(t.root / "Locked", fs::perms::owner_read | fs::perms::owner_exec);
  log::Capture cap;
  // Declared outside the block so that the result outlives the guard; it holds a placeholder error
  // until the call assigns it.
  Result<std::size_t> n = err("unset");
  {
    // The guard changes the calling thread only, so execute_moves must do its rename on this
    // thread for the denial to occur.
    NoDacOverride guard;
    n = browse::execute_moves(t.root, {{"/top.txt", "/Locked/top.txt"}}, {});
  }
  // Restored before the asserts, because a failing ASSERT leaves the test at once and would skip
  // this line.
  fs::permissions(t.root / "Locked", fs::perms::owner_all);
  ASSERT_FALSE(n.ok());
  // The caller gets a short text with the file name; both paths and the system's reason go to the
  // log.
  EXPECT_EQ(n.error(), "No s'ha pogut moure top.txt");
  auto recs = cap.matching("move /top.txt -> /Locked/top.txt: ");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "move /top.txt -> /Locked/top.txt: Permission denied");
  EXPECT_EQ(recs[0].level, log::Level::warn);
  EXPECT_TRUE(fs::exists(t.root / "top.txt"));
}

TEST(BrowseMoves, ArchivedClientFoldersTakeNothing) {
  // Archived means named by the archive's block: the shortcut file comes last (or never, when
  // writing it failed), so it decides nothing.
  MoveTree t;
  // The name on disk has "e" plus a combining accent, while the archived list below uses the
  // single composed letter. The two must be treated as the same folder.
  const std::string decomposed = "Cafe\xCC\x81";
  fs::create_directories(t.root / "Clients" / "Acme" / "2024");
  fs::create_directories(t.root / "Clients" / "Acme 2");
  fs::create_directories(t.root / "Clients" / decomposed);
  fs::create_directories(t.root / "Old");
  archive::write_shortcut(t.root / "Old", "old-id");  // a stray shortcut alone does not archive
  // These entries have no leading "/", unlike the destinations they are compared with. An entry
  // also covers its subfolders but not its parent, and "Acme 2" is no match for "Acme" although it
  // starts with the same text.
  const std::vector<std::string> archived{"Clients/Acme", "Clients/Caf\xC3\xA9"};
  struct Case {
    std::string into;
    bool refused;
  } cases[] = {
      {"/Clients/Acme", true},  {"/Clients/Acme/2024", true}, {"/Clients/" + decomposed, true},
      {"/Clients/Acme 2", false}, {"/Clients", false},        {"/", false},
      {"/Old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.into);
    auto plan = browse::plan_moves(t.root, {"/top.txt"}, c.into, archived);
    EXPECT_EQ(!plan.ok(), c.refused) << (plan.ok() ? "planned" : plan.error());
    if (c.refused) {
      EXPECT_EQ(plan.error(), browse::kArchivedTarget);
    }
    // For the root the "/" is dropped first, or the target would read "//moved.txt".
    auto to = (c.into == "/" ? "" : c.into) + "/moved.txt";
    // Runs even when planning refused, with a plan made by hand, so that execution's own check is
    // tested separately.
    auto n = browse::execute_moves(t.root, {{"/top.txt", to}}, archived);
    EXPECT_EQ(!n.ok(), c.refused);
    if (c.refused) {
      EXPECT_EQ(n.error(), browse::kArchivedTarget);
      EXPECT_TRUE(fs::exists(t.root / "top.txt"));
    } else if (n.ok()) {
      // The strings are concatenated because to starts with "/", and operator/ would throw the
      // root away.
      fs::rename(fs::path(t.root.string() + to), t.root / "top.txt");  // back for the next case
    }
  }
}

// browse::resolve answers a link with its target, so renaming what it returns would move B's
// Factura.pdf. Planning and execution must keep to the link's own path and name.
TEST(BrowseMoves, ALinkMovesAsTheLinkItself) {
  MoveTree t;
  fs::create_symlink(t.root / "B" / "Factura.pdf", t.root / "A" / "link.pdf");
  auto plan = browse::plan_moves(t.root, {"/A/link.pdf"}, "/Empty", {});
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(*plan, (std::vector<MovePlan>{{"/A/link.pdf", "/Empty/link.pdf"}}));
  auto n = browse::execute_moves(t.root, *plan, {});
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_TRUE(fs::is_symlink(t.root / "Empty" / "link.pdf"));
  // symlink_status looks at the link itself, where a plain exists would report on the file it
  // points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.root / "A" / "link.pdf")));
  // What it points to stays where it was, untouched.
  EXPECT_EQ(read_file(t.root / "B" / "Factura.pdf"), "b");
  EXPECT_FALSE(fs::exists(t.root / "Empty" / "Factura.pdf"));
}

// An entry is read from an object, whose extra keys are ignored, or from an array of exactly two
// strings in the order from, to.
TEST(BrowseMoves, PlanEntriesFromJson) {
  auto ok = [](const json& v) { return browse::move_plan_from_json(v); };
  auto a = ok(json{{"from", "/a"}, {"to", "/b"}, {"extra", 1}});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, (MovePlan{"/a", "/b"}));
  auto b = ok(json::array({"/a", "/b"}));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, (MovePlan{"/a", "/b"}));
  // Rejected are a missing key, a value that is no string, arrays of one or three items, a bare
  // string and null.
  for (const json& bad : {json{{"from", "/a"}}, json{{"from", 1}, {"to", "/b"}}, json::array({"/a"}),
                          json::array({"/a", "/b", "/c"}), json("x"), json(nullptr)})
    EXPECT_FALSE(ok(bad).ok()) << bad.dump();
  // Writing uses the object form, also for an entry that was read from an array.
  EXPECT_EQ(browse::to_json(MovePlan{"/a", "/b"}).dump(), R"({"from":"/a","to":"/b"})");
}

TEST(BrowseMoves, Commands) {
  BrowseRig rig;
  write_file(rig.root() / "A" / "Factura.pdf", "a");
  fs::create_directories(rig.root() / "B");
  auto plan = rig.call("plan_moves", {{"paths", {"/A/Factura.pdf"}}, {"into", "/B"}});
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(*plan, json::parse(R"([{"from":"/A/Factura.pdf","to":"/B/Factura.pdf"}])"));
  // The answer of plan_moves is passed back unchanged, so its JSON must be accepted as the plan
  // argument.
  auto n = rig.call("execute_moves", {{"plan", *plan}});
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(fs::exists(rig.root() / "B" / "Factura.pdf"));

  // This entry lacks "to"; the error has to name the argument at fault.
  auto bad = rig.call("execute_moves", {{"plan", json::array({{{"from", "/x"}}})}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("`plan`"), std::string::npos) << bad.error();

  // Which folders are archived comes from the engine's ignore list at the time of the call; when
  // that cannot be told, nothing moves.
  write_file(rig.root() / "C" / "Nota.pdf", "n");
  // Sent in each refusal below and once more at the end, when it finally succeeds.
  const json into_b = {{"plan", json::array({{{"from", "/C/Nota.pdf"}, {"to", "/B/Nota.pdf"}}})}};
  struct Refusal {
    const char* name;
    // Changes what the scripted server answers for the ignore list before the commands run.
    std::function<void()> engine;
    // The exact error text, or empty when any error will do.
    std::string want;
  } refusals[] = {
      {"the block names the target", [&] { rig.archive_block({"/B"}); }, browse::kArchivedTarget},
      {"a broken block",
       [&] {
         rig.server.route("GET", "/rest/db/ignores?folder=docs",
                          ScriptedResponse::json(R"({"ignore":["// cavendrel-sync: end"]})"));
       },
       "managed block is broken (0 begin, 1 end)"},
      {"an ignore list the engine cannot read",
       [&] { rig.server.route("GET", "/rest/db/ignores?folder=docs", ScriptedResponse::json("{}", 500)); }, ""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    c.engine();
    // Both commands are tried, since execute_moves can be called without a plan_moves before it.
    for (auto [name, args] : {std::pair<std::string, json>{"plan_moves", {{"paths", {"/C/Nota.pdf"}}, {"into", "/B"}}},
                              std::pair<std::string, json>{"execute_moves", into_b}}) {
      auto r = rig.call(name, args);
      ASSERT_FALSE(r.ok()) << name;
      if (!c.want.empty()) {
        EXPECT_EQ(r.error(), c.want) << name;
      }
    }
    EXPECT_TRUE(fs::exists(rig.root() / "C" / "Nota.pdf"));
  }
  // A block naming other folders, and the user's own lines, let the move through.
  rig.archive_block({"/C"}, {"/B/**"});
  auto through = rig.call("execute_moves", into_b);
  ASSERT_TRUE(through.ok()) << through.error();
  EXPECT_TRUE(fs::exists(rig.root() / "B" / "Nota.pdf"));

  // Without a folder path both commands fail even on empty lists, although an empty plan is
  // otherwise a success with count 0.
  rig.set_overview("starting", std::nullopt);
  for (auto [name, args] : {std::pair<std::string, json>{"plan_moves", {{"paths", json::array()}, {"into", "/"}}},
                            std::pair<std::string, json>{"execute_moves", {{"plan", json::array()}}}}) {
    auto r = rig.call(name, args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No hi ha cap carpeta configurada") << name;
  }
}
