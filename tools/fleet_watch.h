// Whether a follower's node still delivers what it holds. The probe shows
// that the node answers; it does not show that records reach the reader: a
// 200-device run saw a reader that had moved after a node's loss get the
// retained copies of its new node and its probes answered, and no live
// record for 160 s, while a reader on another node got every record. So a
// follower given several nodes that has heard no live record for a while
// asks its node again: a node that answers with a value newer than the one
// shown (the change reached the centre but not the reader) is left.
#pragma once

#include <chrono>

namespace ozcli {

class DeliveryWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // How long without a live record before the reader asks again, and how
  // long it then waits for the answer's retained copies.
  static constexpr Clock::duration kQuiet = std::chrono::seconds(5);
  static constexpr Clock::duration kAnswer = std::chrono::seconds(2);

  enum class Step { kNone, kAsk, kLeave };

  // A subscription answered: the quiet counts from here.
  void subscribed(Clock::time_point now) {
    last_live_ = now;
    asked_ = false;
    stale_ = 0;
  }
  // A live record: the node delivers.
  void live(Clock::time_point now) {
    last_live_ = now;
    asked_ = false;
    stale_ = 0;
  }
  // A retained copy that differs from the value last shown for its state.
  // Counted only in the answer to the watch's own question: the first
  // answers on a connection are all news.
  void retained_news() {
    if (asked_) ++stale_;
  }

  // What the reader is to do now: ask again (a fresh subscription), leave
  // the node, or nothing.
  Step step(Clock::time_point now) {
    if (asked_) {
      if (now - asked_at_ < kAnswer) return Step::kNone;
      const bool leave = stale_ > 0;
      asked_ = false;
      stale_ = 0;
      last_live_ = now;
      return leave ? Step::kLeave : Step::kNone;
    }
    if (now - last_live_ < kQuiet) return Step::kNone;
    asked_ = true;
    asked_at_ = now;
    stale_ = 0;
    return Step::kAsk;
  }

 private:
  Clock::time_point last_live_{};
  Clock::time_point asked_at_{};
  bool asked_ = false;
  int stale_ = 0;
};

}  // namespace ozcli
