/*
 * Tests the updater's timing decision and its slot for a downloaded update with invented clock
 * values, so that hours and days pass without sleeping. The decision tests hand decide_tick a
 * state, which it may change, and an input built by at(), then check both the action and the state
 * left behind. The slot test gives PendingUpdate a clock of its own and follows an entry from
 * storing through ageing and replacement to being taken.
 */
#include <gtest/gtest.h>

#include "autoupdate/autoupdate.hpp"
#include "support/fake_host.hpp"

namespace cav::autoupdate {
namespace {

using namespace std::chrono_literals;
using test::FakeApp;

// A fixed start far above the clock's epoch, so that no case depends on the real time.
const Clock::time_point T0{std::chrono::hours(1000)};

// Builds the input for one tick at an offset from T0. The defaults describe a free window with
// nothing waiting.
TickInput at(Clock::duration since_t0, bool pending = false, bool busy = false,
             std::optional<Clock::duration> age = std::nullopt) {
  TickInput in;
  in.now = T0 + since_t0;
  in.pending = pending;
  in.busy = busy;
  in.age = age;
  return in;
}

TEST(AutoupdateTick, DecisionTable) {
  struct Case {
    const char* name;
    TickState state;
    TickInput in;
    TickAction action;
    bool announced_after;
    Clock::time_point next_check_after;
  };
  // Three rules meet in these rows. A waiting update suppresses checks, so next_check stays at T0
  // even 100000 s later. The age limit is strict: 86400 s is still Idle, and one millisecond more
  // announces. A check is rescheduled from the moment it runs, not from when it was due: run at
  // 30000 s, the next falls at 51600 s, not 43200 s.
  const Case cases[] = {
      {"pending, window free: install", {T0, false}, at(0s, true, false, 10s), TickAction::InstallPending, false, T0},
      {"pending, free, age huge: install, no banner", {T0, false}, at(0s, true, false, 200000s),
       TickAction::InstallPending, false, T0},
      {"pending, busy, young", {T0, false}, at(0s, true, true, 10s), TickAction::Idle, false, T0},
      {"pending, busy, age 86399 s", {T0, false}, at(0s, true, true, 86399s), TickAction::Idle, false, T0},
      {"pending, busy, age exactly 86400 s", {T0, false}, at(0s, true, true, 86400s), TickAction::Idle, false, T0},
      {"pending, busy, age 86401 s: banner", {T0, false}, at(0s, true, true, 86401s), TickAction::Announce, true, T0},
      {"pending, busy, age 86400 s and 1 ms: banner", {T0, false}, at(0s, true, true, 86400s + 1ms),
       TickAction::Announce, true, T0},
      {"pending, busy, old, already announced", {T0, true}, at(0s, true, true, 90000s), TickAction::Idle, true, T0},
      {"pending, busy, age unknown", {T0, false}, at(0s, true, true, std::nullopt), TickAction::Idle, false, T0},
      {"pending, busy, check long overdue: still no check", {T0, false}, at(100000s, true, true, 10s),
       TickAction::Idle, false, T0},
      {"nothing pending, check due now", {T0, false}, at(0s), TickAction::Check, false, T0 + 21600s},
      {"nothing pending, check overdue", {T0, false}, at(30000s), TickAction::Check, false, T0 + 30000s + 21600s},
      {"nothing pending, check 1 s away", {T0 + 1s, false}, at(0s), TickAction::Idle, false, T0 + 1s},
      {"nothing pending, busy does not matter", {T0, false}, at(0s, false, true), TickAction::Check, false,
       T0 + 21600s},
  };
  for (const auto& c : cases) {
    // decide_tick changes the state it is given, so each row works on a copy.
    TickState st = c.state;
    EXPECT_EQ(decide_tick(st, c.in), c.action) << c.name;
    EXPECT_EQ(st.announced, c.announced_after) << c.name;
    EXPECT_EQ(st.next_check, c.next_check_after) << c.name;
  }
}

// Runs the decision over virtual time, one tick each minute plus the time the check itself took.
TEST(AutoupdateTick, ChecksSixHoursApartCountedFromTheStartOfEachCheck) {
  TickState st{T0, false};
  Clock::time_point now = T0;
  std::vector<Clock::time_point> checks;
  const auto check_duration = 45s;  // a slow or failing check
  // The first check is at 0 s, and ticks go on from 105 s in steps of 60 s. The first tick at or
  // past 21600 s is at 21645 s, and the next check, due at 43245 s, runs at 43290 s. The one after
  // that is due at 64890 s, beyond the 46800 s of the loop, which leaves three.
  while (now < T0 + 13h) {
    auto action = decide_tick(st, at(now - T0));
    if (action == TickAction::Check) {
      checks.push_back(now);
      // Time moves on only after the decision, so the 45 s spent checking must not be added to the
      // six hours.
      now += check_duration;
    }
    now += 60s;
  }
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0], T0);
  for (std::size_t i = 1; i < checks.size(); ++i) {
    auto gap = checks[i] - checks[i - 1];
    EXPECT_GE(gap, 21600s);
    EXPECT_LT(gap, 21600s + 60s + check_duration + 60s);
  }
}

TEST(AutoupdateTick, BannerGoesOutOnceWhileTheWindowStaysBusy) {
  TickState st{T0, false};
  int banners = 0;
  // The first age past the limit in this series is 86420 s (86000 + 7 × 60), which sends the
  // banner. Later ticks find the state already announced and stay idle.
  for (auto age = 86000s; age < 90000s; age += 60s) {
    if (decide_tick(st, at(age, true, true, age)) == TickAction::Announce) ++banners;
  }
  EXPECT_EQ(banners, 1);
  // Also after the update went away and a new one waits for long again.
  EXPECT_NE(decide_tick(st, at(200000s, true, true, 100000s)), TickAction::Announce);
}

TEST(AutoupdateSlot, StoreTakeAgeAndReplace) {
  FakeApp fa;
  App& app = *fa.app;
  EXPECT_FALSE(has_pending(app));  // not registered: an empty slot
  EXPECT_FALSE(pending_age(app));
  EXPECT_FALSE(take_pending(app));
  store_pending(app, Update{.version = "9.9.9"}, {1});
  EXPECT_FALSE(has_pending(app));  // discarded

  Clock::time_point now = T0;
  // The slot reads the time through this lambda, which holds now by reference, so moving now
  // forward ages the stored entry.
  app.manage(std::make_shared<PendingUpdate>([&now] { return now; }));
  store_pending(app, Update{.current_version = "1.2.0", .version = "1.3.0"}, {1, 2, 3});
  EXPECT_TRUE(has_pending(app));
  now += 86401s;
  EXPECT_EQ(pending_age(app), std::optional<Clock::duration>(86401s));

  // Storing again replaces the entry and restarts its age.
  store_pending(app, Update{.version = "1.3.1"}, {4});
  EXPECT_EQ(pending_age(app), std::optional<Clock::duration>(0s));
  now += 5s;
  EXPECT_EQ(pending_age(app), std::optional<Clock::duration>(5s));

  // Taking hands over the update and its package bytes together and empties the slot, so a second
  // take finds nothing. Version 1.3.1 with the single byte 4 shows that nothing of the first entry
  // was kept.
  auto taken = take_pending(app);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first.version, "1.3.1");
  EXPECT_EQ(taken->second, (Bytes{4}));
  EXPECT_FALSE(has_pending(app));
  EXPECT_FALSE(pending_age(app));
  EXPECT_FALSE(take_pending(app));
}

}  // namespace
}  // namespace cav::autoupdate
