// The guard's own store: a directory that only the broker's account may
// enter, holding one log. It is the broker's word on counts and history,
// so it outlives a broker crash and a lost database.
//
// Every change is one record appended with one write(): its length, a
// checksum, then what changed (a history slot, the newest update, a
// cleared state's count, a session word). A crash can cut only the last
// record short; reading stops at the first record whose length or checksum
// does not hold, so nothing torn is believed. When the log has grown past
// twice what it held after it was last rewritten (and a margin), it is
// rewritten with the newest record of each thing only, under a temporary
// name and renamed over the old, so a crash leaves the old log or the new:
// its size stays bounded by what it holds.
//
// A store of the former layout (a directory per state, a file per slot,
// each written under a temporary name and renamed) is read when there is
// no log yet, written as a log and then removed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace guard {

// One accepted value as the guard stamped it.
struct Entry {
  uint64_t seq = 0;
  std::string boot;       // 32 hex characters
  int64_t published_ns = 0;
  std::string publisher;  // may be empty
  std::string session;    // 16 hex characters
  std::string payload;
  // The time of the change that began the state this value is in (its own
  // published_ns for a change), and the state's updates counted with it.
  int64_t since_ns = 0;
  uint64_t updates = 0;
};

// A state's count and held value as written when it was cleared (the
// held value then has no payload). Otherwise the newest slot is both.
struct Held {
  uint64_t count = 0;
  std::optional<Entry> value;
};

// A session word and what its connection is: "alive", "exited" or "gone".
struct Word {
  std::string word;
  std::string what;
};

class Store {
 public:
  Store() = default;
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;
  ~Store();

  // Makes the directory (0700) when missing, reads what it holds and
  // rewrites it as a fresh log; false when it cannot be used (a link, not a
  // directory, another account's, a former store that cannot be written as
  // a log). A log that cannot be rewritten is read all the same, and every
  // save fails until it can be.
  bool open(const std::string &dir);
  const std::string &dir() const { return dir_; }

  // Each appends one record; false when it did not reach the log.
  bool save_held(const std::string &state, const Held &h);
  // The slot is the entry's number's (seq % kHistoryKept).
  bool save_slot(const std::string &state, const Entry &e);
  // The newest update, kept beside the slots so that it pushes none out.
  bool save_update(const std::string &state, const Entry &e);
  // A session word begun, ended ("exited" or "gone"), or no longer kept.
  bool word_alive(const std::string &word);
  bool word_ended(const std::string &word, const std::string &what);
  bool word_dropped(const std::string &word);

  // What open() read, once: every state with its held value and its slots
  // (unreadable ones left out), and the words in the order they were last
  // written.
  struct Loaded {
    std::string state;
    Held held;
    std::vector<std::pair<unsigned, Entry>> slots;
    std::optional<Entry> update;
  };
  std::vector<Loaded> take_states();
  std::vector<Word> take_words();

  // The log's size in bytes, and the size past which it is rewritten.
  uint64_t log_size() const { return size_; }
  uint64_t log_limit() const { return limit_; }

 private:
  bool append(const std::string &body);
  // Rewrites the log from what it holds (read back from its descriptor,
  // which still holds it if the file was removed).
  bool compact();
  // Writes a new log, its header and then what `records` writes to the
  // descriptor it is given, and puts it in place of the old.
  bool write_log(const std::function<bool(int)> &records);

  std::string dir_;
  int fd_ = -1;
  uint64_t size_ = 0;   // bytes of whole records, the header included
  uint64_t limit_ = 0;
  bool torn_ = false;   // a write stopped part way and was not taken back
  std::vector<Loaded> states_;
  std::vector<Word> words_;
};

}  // namespace guard
