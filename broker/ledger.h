// What the guard keeps: per state the count, the held value and the
// history's slots; per connection its session word; the ended words. It
// decides whether a publication is new, a re-assertion of the held value
// or older than it, and writes every change to the store before the
// broker acknowledges it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store.h"

namespace guard {

enum class Verdict {
  fresh,     // a change: a new number and a history slot
  update,    // a new value in the same phase (host/state/phase.h): the
             // change's number, counted apart, kept as the newest update
  reassert,  // the held value again: delivered, same number, no slot
  older,     // older than the held value within this boot: dropped
  uncounted, // beyond kStatesMax states: passed on without a number
};

class Ledger {
 public:
  // Opens the store and loads it; entries of another boot are dropped.
  bool open(const std::string &dir, const std::string &boot);
  bool opened() const { return !boot_.empty(); }

  // Decides on a publication of `state` already stamped in `e` (boot,
  // published_ns, publisher, session, payload); sets e.seq, and for a
  // re-assertion of a value whose session still runs, that session and
  // publisher. A fresh value is stored (held and slot) before this returns.
  Verdict offer(const std::string &state, Entry &e);

  // The state was cleared (an empty value): nothing is held to publish
  // again, but the held time still orders what comes next.
  void clear(const std::string &state);

  // Whether the last change reached the store (it is kept in memory, and
  // passed on, either way).
  bool saved() const { return saved_; }

  // A new session word, "alive" from now on.
  std::string begin_session();
  // The connection of `word` ended ("exited" or "gone"); returns words to
  // clear (beyond the last kEndedKept ended ones).
  std::vector<std::string> end_session(const std::string &word,
                                       const std::string &what);

  // What the store held at open, to publish again.
  struct Restored {
    std::string state;
    std::optional<Entry> held;
    std::vector<std::pair<unsigned, Entry>> slots;
    std::optional<Entry> update;
  };
  std::vector<Restored> restored() const;
  // The ended words at open, those of connections that the broker lost
  // when it stopped included ("gone"), and those cleared at open.
  const std::deque<Word> &ended_words() const { return ended_; }
  const std::vector<std::string> &cleared_words() const { return cleared_; }

 private:
  struct State {
    uint64_t count = 0;    // changes
    uint64_t updates = 0;  // updates, counted apart
    std::optional<Entry> held;
    std::map<unsigned, Entry> slots;
    std::optional<Entry> update;  // the newest, while its change is held
  };
  void trim_ended(std::vector<std::string> *cleared);

  Store store_;
  bool saved_ = true;
  std::string boot_;
  std::map<std::string, State> states_;
  std::vector<std::string> alive_;
  std::deque<Word> ended_;
  std::vector<std::string> cleared_;
};

}  // namespace guard
