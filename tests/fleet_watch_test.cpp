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
