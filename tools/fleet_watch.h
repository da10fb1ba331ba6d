// Whether a follower's node still delivers what it holds. The probe shows
// that the node answers; it does not show that records reach the reader: a
// 200-device run saw a reader that had moved after a node's loss get the
// retained copies of its new node and its probes answered, and no live
// record for 160 s, while a reader on another node got every record. So a
// follower given several nodes that has heard no live record for a while
// asks its node again: a node that answers with a value newer than the one
// shown (the change reached the centre but not the reader) is left.
//
// With a standby (a second connection, to another node, subscribed and
// ready), the standby is the witness: a live record it got that the node
// read from has not delivered within a lag is a fault of that node, whatever
// the cause, and the reader moves to the standby at once, with no CONNECT
// (tools/fleet.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

// The live values the standby got that the node read from has not shown:
// each state's newest, with the time its first undelivered value arrived.
// In a healthy centre both nodes deliver a record within milliseconds of
// each other, so this holds only the records in flight.
class StandbyRecords {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<std::string, std::string>;  // device, state

  // How long a record may reach the standby and not the node read from.
  static constexpr Clock::duration kLag = std::chrono::seconds(2);

  // A live value on the standby; `shown` is the value last shown for the
  // state (NULL for none). A value already shown waits for nothing.
  void got(const Key &key, const std::string &value, const std::string *shown,
           Clock::time_point now) {
    if (shown && *shown == value) {
      waiting_.erase(key);
      return;
    }
    auto [at, fresh] = waiting_.try_emplace(key, Waiting{value, now});
    if (!fresh) at->second.value = value;  // the first arrival still counts
  }
  // The node read from showed this value.
  void shown(const Key &key, const std::string &value) {
    const auto at = waiting_.find(key);
    if (at != waiting_.end() && at->second.value == value) waiting_.erase(at);
  }
  // Whether a value has waited for the lag or longer: the node read from
  // does not deliver what the centre holds.
  bool behind(Clock::time_point now) const {
    for (const auto &[key, w] : waiting_)
      if (now - w.since >= kLag) return true;
    return false;
  }
  // The values to show when the reader moves to the standby.
  std::vector<std::pair<Key, std::string>> take() {
    std::vector<std::pair<Key, std::string>> out;
    for (auto &[key, w] : waiting_) out.emplace_back(key, std::move(w.value));
    waiting_.clear();
    return out;
  }
  void clear() { waiting_.clear(); }

 private:
  struct Waiting {
    std::string value;
    Clock::time_point since;
  };
  std::map<Key, Waiting> waiting_;
};

// Where to go from node `from`: the node that failed the reader longest ago
// (one that never failed first, then the one after `from`), other than
// `from` and `busy` (the node of the other connection; SIZE_MAX for none).
// SIZE_MAX when no node is left.
inline size_t next_node(const std::vector<std::chrono::steady_clock::time_point> &failed_at,
                        size_t from, size_t busy) {
  const size_t n = failed_at.size();
  size_t best = static_cast<size_t>(-1);
  for (size_t k = 1; k < n; ++k) {
    const size_t i = (from + k) % n;
    if (i == busy) continue;
    if (best == static_cast<size_t>(-1) || failed_at[i] < failed_at[best]) best = i;
  }
  return best;
}

}  // namespace ozcli
