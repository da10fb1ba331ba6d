// A follower's watch on its node's delivery: a node that answers but
// delivers no live record is asked again after the quiet, and left when
// the answer holds a value the reader had not been sent; a quiet node that
// holds nothing new is kept, and so is one whose records come again.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "tools/fleet_watch.h"

namespace {

using ozcli::DeliveryWatch;
using Step = DeliveryWatch::Step;
using std::chrono::milliseconds;

// One event at a time after the subscription's answer at 0 ms: 'l' a live
// record, 'n' a retained copy that is news, 's' the reader's step, which
// must give `want`.
struct Event {
  int at_ms;
  char what;
  Step want = Step::kNone;
};

struct Case {
  const char *name;
  std::vector<Event> events;
};

class Watch : public testing::TestWithParam<Case> {};

TEST_P(Watch, Steps) {
  const auto t0 = DeliveryWatch::Clock::time_point{} + std::chrono::hours(1);
  DeliveryWatch w;
  w.subscribed(t0);
  for (const Event &e : GetParam().events) {
    const auto now = t0 + milliseconds(e.at_ms);
    switch (e.what) {
      case 'l': w.live(now); break;
      case 'n': w.retained_news(); break;
      case 's':
        EXPECT_EQ(static_cast<int>(w.step(now)), static_cast<int>(e.want))
            << GetParam().name << " at " << e.at_ms << " ms";
        break;
      default: FAIL() << "no event " << e.what;
    }
  }
}

const Case kCases[] = {
    // The fault seen: nothing live, and the node holds a newer value.
    {"silent node with news is left",
     {{4999, 's', Step::kNone}, {5000, 's', Step::kAsk}, {5100, 'n'},
      {6999, 's', Step::kNone}, {7000, 's', Step::kLeave}}},
    // A fleet whose publishers pause: the answer repeats what was shown.
    {"quiet node with nothing new is kept and asked again",
     {{5000, 's', Step::kAsk}, {7000, 's', Step::kNone}, {11999, 's', Step::kNone},
      {12000, 's', Step::kAsk}, {14000, 's', Step::kNone}}},
    // The first answers on a connection are all news: not counted.
    {"news before any question does not count",
     {{100, 'n'}, {2100, 'n'}, {5000, 's', Step::kAsk}, {7000, 's', Step::kNone}}},
    // Live records keep the watch from asking at all.
    {"live records keep it quiet",
     {{3000, 'l'}, {6000, 'l'}, {8000, 's', Step::kNone}, {10999, 's', Step::kNone},
      {11000, 's', Step::kAsk}}},
    // A live record during the answer: the node delivers, news or not.
    {"a live record in the answer keeps the node",
     {{5000, 's', Step::kAsk}, {5100, 'n'}, {5200, 'l'}, {7000, 's', Step::kNone},
      {9000, 's', Step::kNone}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Watch, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) {
                           std::string n = info.param.name;
                           for (char &c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// Leaving ends the question: the next node's watch starts afresh.
TEST(WatchAfter, LeavingStartsAfresh) {
  const auto t0 = DeliveryWatch::Clock::time_point{} + std::chrono::hours(1);
  DeliveryWatch w;
  w.subscribed(t0);
  ASSERT_EQ(w.step(t0 + milliseconds(5000)), Step::kAsk);
  w.retained_news();
  ASSERT_EQ(w.step(t0 + milliseconds(7000)), Step::kLeave);
  w.subscribed(t0 + milliseconds(8000));
  w.retained_news();  // the new node's first answer
  EXPECT_EQ(w.step(t0 + milliseconds(12999)), Step::kNone);
  EXPECT_EQ(w.step(t0 + milliseconds(13000)), Step::kAsk);
  EXPECT_EQ(w.step(t0 + milliseconds(15000)), Step::kNone);
}

}  // namespace

namespace {

using ozcli::StandbyRecords;
using Key = StandbyRecords::Key;

// The standby as witness: a value it got that the node read from has not
// shown for 2 s says that node does not deliver; values shown, on either
// side first, wait for nothing; a newer value keeps the first one's time.
TEST(Standby, ARecordTheNodeReadFromDidNotShowWithinTheLagIsBehind) {
  const auto t0 = StandbyRecords::Clock::time_point{} + std::chrono::hours(1);
  const Key a{"dev1", "STATE_DSL_SYNC_STATE"}, b{"dev2", "STATE_DSL_SYNC_STATE"};
  const std::string one = "1", two = "2";
  StandbyRecords s;
  s.got(a, one, nullptr, t0);
  s.got(a, two, nullptr, t0 + milliseconds(1500));  // still waiting since t0
  EXPECT_FALSE(s.behind(t0 + milliseconds(1999)));
  EXPECT_TRUE(s.behind(t0 + milliseconds(2000)));
  s.shown(a, one);  // an older value shown: the newer still waits
  EXPECT_TRUE(s.behind(t0 + milliseconds(2000)));
  s.shown(a, two);
  EXPECT_FALSE(s.behind(t0 + milliseconds(5000)));
  // Shown before the standby got it: nothing waits.
  s.got(b, one, &one, t0 + milliseconds(5000));
  EXPECT_FALSE(s.behind(t0 + milliseconds(9000)));
  // Got again after something else was shown, then the shown value: the
  // standby's newest is what was shown, so nothing waits.
  s.got(b, two, &one, t0 + milliseconds(9000));
  s.got(b, one, &one, t0 + milliseconds(9001));
  EXPECT_FALSE(s.behind(t0 + milliseconds(12000)));
  // What the reader shows when it moves: each state's newest waiting value.
  s.got(a, one, &two, t0 + milliseconds(12000));
  s.got(b, two, &one, t0 + milliseconds(12000));
  s.got(b, "3", &one, t0 + milliseconds(12001));
  const auto taken = s.take();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].first, a);
  EXPECT_EQ(taken[0].second, one);
  EXPECT_EQ(taken[1].first, b);
  EXPECT_EQ(taken[1].second, "3");
  EXPECT_FALSE(s.behind(t0 + milliseconds(20000)));
}

// Where to go: the node that failed longest ago, never the one left nor
// the other connection's; none when no node is left.
TEST(Standby, TheNextNodeIsTheOneThatFailedLongestAgo) {
  using TP = std::chrono::steady_clock::time_point;
  const TP never = TP::min(), t = TP{} + std::chrono::hours(1);
  const size_t none = static_cast<size_t>(-1);
  struct Row {
    std::vector<TP> failed_at;
    size_t from, busy, want;
  };
  const Row rows[] = {
      {{never, never, never}, 0, none, 1},            // none failed: the one after
      {{never, never, never}, 2, none, 0},            // and round
      {{t, t + milliseconds(5), t + milliseconds(1)}, 1, none, 0},
      {{t, t + milliseconds(5), t + milliseconds(1)}, 1, 0, 2},  // 0 is the standby's
      {{never, never}, 0, 1, none},                   // two nodes, both taken
      {{never}, 0, none, none},                       // one node
  };
  for (const Row &r : rows)
    EXPECT_EQ(ozcli::next_node(r.failed_at, r.from, r.busy), r.want)
        << "from " << r.from << " busy " << r.busy;
}

}  // namespace
