// The guard's own store: a directory that only the broker's account may
// enter, one small file per history slot (the newest is the held value),
// one per state that was cleared, and one for the session words. It is the
// broker's word on counts and history, so it outlives a broker crash and a
// lost database; every file is written to a temporary name and renamed, so
// a crash leaves the old file or the new.
#pragma once

#include <cstdint>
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
  // Makes the directory (0700) when missing; false when it cannot be used
  // (a link, not a directory, another account's).
  bool open(const std::string &dir);
  const std::string &dir() const { return dir_; }

  bool save_held(const std::string &state, const Held &h);
  bool save_slot(const std::string &state, unsigned slot, const Entry &e);
  // The newest update, kept beside the slots so that it pushes none out.
  bool save_update(const std::string &state, const Entry &e);
  bool save_words(const std::vector<Word> &words);

  // Every state the store has, with its held value and its slots (absent
  // or unreadable ones left out).
  struct Loaded {
    std::string state;
    Held held;
    std::vector<std::pair<unsigned, Entry>> slots;
    std::optional<Entry> update;
  };
  std::vector<Loaded> load_states() const;
  std::vector<Word> load_words() const;

 private:
  std::string state_dir(const std::string &state) const;
  bool write_file(const std::string &path, const std::string &bytes);
  // One entry in its state's directory, made when missing.
  bool save_entry(const std::string &state, const std::string &file,
                  const Entry &e);

  std::string dir_;
};

}  // namespace guard
