// The guard's store (broker/store.cpp) on its own, in this process: its
// log read back after torn writes, altered bytes, rewrites cut short by a
// crash, and from the former layout of a file per slot.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "broker/guard.h"
#include "broker/store.h"

namespace {

using guard::Entry;
using guard::Held;
using guard::Store;
using guard::Word;
namespace fs = std::filesystem;

const std::string kBoot(32, 'b');

Entry entry(uint64_t seq, const std::string &payload, uint64_t updates = 0) {
  Entry e;
  e.seq = seq;
  e.boot = kBoot;
  e.published_ns = static_cast<int64_t>(1000 + seq);
  e.publisher = "dsld";
  e.session = "0123456789abcdef";
  e.payload = payload;
  e.since_ns = e.published_ns;
  e.updates = updates;
  return e;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kivipc-store-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = std::string(dir) + "/guard";
  }
  void TearDown() override { fs::remove_all(fs::path(dir_).parent_path()); }

  std::string log() const { return dir_ + "/log"; }
  std::string read_log() const {
    std::ifstream in(log(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write_log(const std::string &bytes) const {
    std::ofstream(log(), std::ios::binary | std::ios::trunc) << bytes;
  }
  // What a store opened on the directory holds: "state slot:seq=payload"
  // per slot, "state update:..." and "state held:count" lines, and the
  // words as "word what".
  std::map<std::string, std::string> loaded() const {
    Store s;
    EXPECT_TRUE(s.open(dir_));
    std::map<std::string, std::string> out;
    for (auto &l : s.take_states()) {
      for (auto &[slot, e] : l.slots)
        out[l.state + " " + std::to_string(slot)] = std::to_string(e.seq) + "=" + e.payload;
      if (l.update)
        out[l.state + " update"] =
            std::to_string(l.update->seq) + "=" + l.update->payload + "+" +
            std::to_string(l.update->updates);
      if (l.held.count)
        out[l.state + " held"] = std::to_string(l.held.count) +
                                 (l.held.value ? "=" + l.held.value->payload : "");
    }
    int i = 0;
    for (auto &w : s.take_words()) out["word " + std::to_string(i++)] = w.word + " " + w.what;
    return out;
  }

  std::string dir_;
};

const std::string kWordA = "00000000000000aa", kWordB = "00000000000000bb";

TEST_F(StoreTest, WhatIsSavedIsReadBackWithTheNewestOfEach) {
  {
    Store s;
    ASSERT_TRUE(s.open(dir_));
    for (uint64_t seq = 1; seq <= 35; ++seq) ASSERT_TRUE(s.save_slot("T", entry(seq, "v" + std::to_string(seq))));
    ASSERT_TRUE(s.save_update("T", entry(35, "v35", 1)));
    ASSERT_TRUE(s.save_update("T", entry(35, "v35b", 2)));
    ASSERT_TRUE(s.save_held("U", Held{4, entry(4, "")}));
    ASSERT_TRUE(s.word_alive(kWordA));
    ASSERT_TRUE(s.word_alive(kWordB));
    ASSERT_TRUE(s.word_ended(kWordA, "exited"));
    ASSERT_TRUE(s.word_dropped(kWordB));
  }
  auto got = loaded();
  // Slots 1 and 2 were written twice (seq 1 and 34, 2 and 35).
  EXPECT_EQ(got["T 1"], "34=v34");
  EXPECT_EQ(got["T 2"], "35=v35");
  EXPECT_EQ(got["T 3"], "3=v3");
  EXPECT_EQ(got["T update"], "35=v35b+2");
  EXPECT_EQ(got["U held"], "4=");
  EXPECT_EQ(got["word 0"], kWordA + " exited");
  EXPECT_EQ(got.count("word 1"), 0u);
  EXPECT_EQ(got.size(), 33u + 3u);
  // Read again after the rewrite at open: the same.
  EXPECT_EQ(loaded(), got);
}

// A crash can cut the last record anywhere: what is before it is read,
// the torn one is not, and what is written after the next open is read too
// (the torn tail is not left before it).
TEST_F(StoreTest, ATornTailIsDroppedAndWrittenOver) {
  size_t whole = 0, full = 0;
  {
    Store s;
    ASSERT_TRUE(s.open(dir_));
    ASSERT_TRUE(s.save_slot("T", entry(1, "one")));
    whole = s.log_size();
    ASSERT_TRUE(s.save_slot("T", entry(2, std::string(300, 'x'))));
    full = s.log_size();
  }
  const std::string bytes = read_log();
  ASSERT_EQ(bytes.size(), full);
  for (size_t cut : {whole + 1, whole + 4, whole + 8, whole + 9, whole + 100, full - 1}) {
    SCOPED_TRACE(cut);
    write_log(bytes.substr(0, cut));
    {
      Store s;
      ASSERT_TRUE(s.open(dir_));
      auto states = s.take_states();
      ASSERT_EQ(states.size(), 1u);
      ASSERT_EQ(states[0].slots.size(), 1u);
      EXPECT_EQ(states[0].slots[0].second.payload, "one");
      ASSERT_TRUE(s.save_slot("T", entry(3, "three")));
    }
    auto got = loaded();
    EXPECT_EQ(got["T 1"], "1=one");
    EXPECT_EQ(got["T 3"], "3=three");
    EXPECT_EQ(got.count("T 2"), 0u);
  }
}

// A record whose checksum fails is not believed, nor anything after it (its
// length may be what was altered); one whose length is beyond any record or
// the file's end ends the log without a read past it.
TEST_F(StoreTest, AlteredBytesAreNotBelieved) {
  size_t first = 0, second = 0;
  {
    Store s;
    ASSERT_TRUE(s.open(dir_));
    ASSERT_TRUE(s.save_slot("T", entry(1, "one")));
    first = s.log_size();
    ASSERT_TRUE(s.save_slot("T", entry(2, "two")));
    second = s.log_size();
    ASSERT_TRUE(s.save_slot("T", entry(3, "three")));
  }
  const std::string bytes = read_log();
  const struct {
    const char *what;
    size_t at;
    std::string with;
  } cases[] = {
      {"a payload byte", second - 1, "X"},
      {"the checksum", first + 4, "\x01"},
      {"a length beyond any record", first, std::string("\xff\xff\xff\x7f", 4)},
      {"a length beyond the file", second, std::string("\x00\x01\x00\x00", 4)},
      {"a length of nothing", first, std::string(4, '\0')},
      {"a length within the next record", first, std::string("\x10\x00\x00\x00", 4)},
      {"the header", 0, "X"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string altered = bytes;
    altered.replace(c.at, c.with.size(), c.with);
    write_log(altered);
    auto got = loaded();
    std::set<std::string> kept;
    for (const auto &[k, v] : got) kept.insert(k);
    // Before the altered record everything is read, nothing after it.
    std::set<std::string> expected;
    if (c.at >= first) expected.insert("T 1");
    if (c.at >= second) expected.insert("T 2");
    EXPECT_EQ(kept, expected);
  }
}

// A record that passes its checksum but not the guard's own checks (a name
// no state has, a payload beyond the bound, bytes left over) is skipped and
// the rest of the log read.
TEST_F(StoreTest, AWholeRecordThatIsNotTheGuardsIsSkipped) {
  {
    Store s;
    ASSERT_TRUE(s.open(dir_));
  }
  // A record as the store writes one: length, CRC-32C of length and body.
  auto crc = [](uint32_t c, const std::string &p) {
    c = ~c;
    for (unsigned char ch : p) {
      c ^= ch;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82f63b78u ^ (c >> 1) : c >> 1;
    }
    return ~c;
  };
  auto u32 = [](uint32_t v) {
    std::string o;
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>(v >> (8 * i)));
    return o;
  };
  auto u64 = [](uint64_t v) {
    std::string o;
    for (int i = 0; i < 8; ++i) o.push_back(static_cast<char>(v >> (8 * i)));
    return o;
  };
  auto bytes = [&](const std::string &b) { return u64(b.size()) + b; };
  auto framed = [&](const std::string &body) {
    const std::string n = u32(static_cast<uint32_t>(body.size()));
    return n + u32(crc(crc(0, n), body)) + body;
  };
  auto slot = [&](const std::string &state, const std::string &payload, uint64_t seq,
                  const std::string &tail = "") {
    return framed(std::string(1, '\x01') + bytes(state) + u64(seq) + bytes(kBoot) + u64(2000) +
                  bytes("p") + bytes("0123456789abcdef") + bytes(payload) + u64(2000) +
                  u64(0) + tail);
  };
  std::string log = read_log();
  log += slot("a/b", "v", 1);                                  // no state's name
  log += slot("T", std::string(guard::kPayloadMax + 1, 'x'), 2);  // too long
  log += slot("T", "v", 3, "extra");                            // bytes left over
  log += slot("T", "v", 0);                                    // no number
  log += framed(std::string(1, '\x09'));                       // no kind of record
  log += slot("T", "good", 5);
  write_log(log);
  auto got = loaded();
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"T 5", "5=good"}}));
}

// Damage anywhere (bytes altered, cut, inserted), as a hostile or broken
// disk might leave: the store opens, and whatever it reads is something
// that was written, in its own slot.
TEST_F(StoreTest, DamageAnywhereReadsOnlyWhatWasWritten) {
  std::set<std::string> written;
  {
    Store s;
    ASSERT_TRUE(s.open(dir_));
    for (uint64_t seq = 1; seq <= 40; ++seq) {
      const std::string payload = "v" + std::to_string(seq) + std::string(seq * 7, 'x');
      ASSERT_TRUE(s.save_slot("T", entry(seq, payload)));
      written.insert(std::to_string(seq) + "=" + payload);
    }
    ASSERT_TRUE(s.word_alive(kWordA));
  }
  const std::string bytes = read_log();
  uint64_t x = 0x9e3779b97f4a7c15u;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::string damaged = bytes;
    const size_t at = next() % damaged.size();
    switch (round % 3) {
      case 0:
        for (int i = 0; i < 4 && at + i < damaged.size(); ++i)
          damaged[at + i] = static_cast<char>(next());
        break;
      case 1:
        damaged.resize(at);
        break;
      default:
        damaged.insert(at, std::string(1 + next() % 12, static_cast<char>(next())));
    }
    write_log(damaged);
    for (const auto &[key, value] : loaded()) {
      if (key.rfind("word ", 0) == 0) {
        EXPECT_EQ(value, kWordA + " alive");
        continue;
      }
      ASSERT_EQ(key.rfind("T ", 0), 0u) << key;
      EXPECT_TRUE(written.count(value)) << key << " " << value;
      EXPECT_EQ(std::to_string(std::stoull(value) % guard::kHistoryKept), key.substr(2));
    }
  }
}

// The log is rewritten when it has grown past its bound: its size stays
// within twice what it holds and a margin, and nothing is lost.
TEST_F(StoreTest, TheLogStaysBoundedAndLosesNothing) {
  uint64_t largest = 0, limit = 0;
  {
    Store s;
    ASSERT_TRUE(s.open(dir_));
    const std::string payload(1000, 'p');
    for (uint64_t seq = 1; seq <= 5000; ++seq) {
      ASSERT_TRUE(s.save_slot("T" + std::to_string(seq % 3), entry(seq, payload + std::to_string(seq))));
      largest = std::max(largest, s.log_size());
      limit = std::max(limit, s.log_limit());
    }
    EXPECT_LE(largest, limit);
    EXPECT_EQ(s.log_size(), fs::file_size(log()));
  }
  // 33 slots of about 1.1 KB (each state has the slots of its residue),
  // and the margin of 1 MiB.
  EXPECT_LT(largest, 2 * 33 * 1200 + (1u << 20) + 2000);
  EXPECT_LT(fs::file_size(log()), largest);
  auto got = loaded();
  EXPECT_EQ(got.size(), 33u);
  EXPECT_EQ(got["T2 2"].substr(0, 5), "4985=");
  EXPECT_EQ(got["T1 16"].substr(0, 5), "4999=");
  EXPECT_EQ(got["T2 17"].substr(0, 5), "5000=");
}

// A crash in a rewrite leaves its file under the temporary name, cut short:
// the log is read, never that file, which goes.
TEST_F(StoreTest, ARewriteCutShortByACrashIsNotRead) {
  {
    Store s;
    ASSERT_TRUE(s.open(dir_));
    ASSERT_TRUE(s.save_slot("T", entry(1, "one")));
  }
  const std::string bytes = read_log();
  std::ofstream(dir_ + "/log.new", std::ios::binary) << bytes.substr(0, bytes.size() - 3);
  fs::remove(log());
  write_log(bytes);
  auto got = loaded();
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"T 1", "1=one"}}));
  EXPECT_FALSE(fs::exists(dir_ + "/log.new"));
}

// A process killed at any moment, in an append or in a rewrite, leaves a
// store that reads as a prefix of what it wrote: each slot holds the newest
// number written to it before the newest read back, so no number goes back
// by more than the record the kill cut.
TEST_F(StoreTest, AKillAtAnyMomentLeavesAWholePrefix) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(dir_);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Store s;
      if (!s.open(dir_)) _exit(1);
      const std::string payload(2000, 'p');
      // Bounded: the parent kills it long before it ends.
      for (uint64_t seq = 1; seq < 2'000'000; ++seq)
        if (!s.save_slot("T", entry(seq, payload))) _exit(2);
      _exit(0);
    }
    // Past a rewrite for size (the log's file replaced twice after the one
    // first seen: open writes it and rewrites it at once), then a while more.
    struct stat st {};
    ino_t seen = 0;
    int changes = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         changes < 2 && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      if (stat(log().c_str(), &st) != 0) continue;
      if (seen && st.st_ino != seen) ++changes;
      seen = st.st_ino;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    Store s;
    ASSERT_TRUE(s.open(dir_));
    auto states = s.take_states();
    ASSERT_EQ(states.size(), 1u);
    uint64_t newest = 0;
    for (auto &[slot, e] : states[0].slots) newest = std::max(newest, e.seq);
    ASSERT_EQ(changes, 2) << "never rewritten";
    EXPECT_EQ(states[0].slots.size(), std::min<uint64_t>(newest, 33));
    for (auto &[slot, e] : states[0].slots) {
      EXPECT_EQ(e.seq % guard::kHistoryKept, slot);
      EXPECT_GT(e.seq + guard::kHistoryKept, newest) << slot;
    }
  }
}

// A store written by the former version (a file per slot, the held file,
// the words) is read, written as a log, and its files removed; a file that
// is cut short or is noise is dropped.
TEST_F(StoreTest, TheFormerLayoutIsReadOnceAndRemoved) {
  auto u64 = [](uint64_t v) {
    std::string o;
    for (int i = 0; i < 8; ++i) o.push_back(static_cast<char>(v >> (8 * i)));
    return o;
  };
  auto bytes = [&](const std::string &b) { return u64(b.size()) + b; };
  auto old_entry = [&](uint64_t seq, const std::string &payload) {
    return "kivipc-guard-entry-1\n" + u64(seq) + bytes(kBoot) + u64(1000 + seq) + bytes("dsld") +
           bytes("0123456789abcdef") + bytes(payload);
  };
  auto new_entry = [&](uint64_t seq, const std::string &payload, uint64_t updates) {
    return "kivipc-guard-entry-2\n" + u64(seq) + bytes(kBoot) + u64(1000 + seq) + bytes("dsld") +
           bytes("0123456789abcdef") + bytes(payload) + u64(1000 + seq) + u64(updates);
  };
  ASSERT_TRUE(fs::create_directories(dir_ + "/s.T"));
  fs::create_directories(dir_ + "/s.U");
  fs::create_directories(dir_ + "/s.V");
  for (const char *d : {"", "/s.T", "/s.U", "/s.V"})
    fs::permissions(dir_ + d, fs::perms::owner_all);
  auto put = [](const std::string &path, const std::string &b) {
    std::ofstream(path, std::ios::binary) << b;
  };
  put(dir_ + "/s.T/1", old_entry(1, "one"));
  // A crash between the removal of the old file and the rename of the new.
  put(dir_ + "/s.T/2.new", new_entry(2, "two", 0));
  put(dir_ + "/s.T/update", new_entry(2, "two+", 3));
  put(dir_ + "/s.U/held", "kivipc-guard-held-1\n" + u64(7) + std::string(1, '\1') + new_entry(7, "", 0));
  put(dir_ + "/s.V/1", new_entry(1, "cut", 0).substr(0, 40));
  put(dir_ + "/s.V/2", "kivipc-guard-entry-1\n" + std::string(8, '\x01') + std::string(8, '\xff'));
  put(dir_ + "/words", "kivipc-guard-words-1\n" + u64(2) + bytes("exited") + bytes(kWordA) +
                           bytes("alive") + bytes(kWordB));
  const std::map<std::string, std::string> expected = {
      {"T 1", "1=one"},        {"T 2", "2=two"},          {"T update", "2=two++3"},
      {"U held", "7="},        {"word 0", kWordA + " exited"}, {"word 1", kWordB + " alive"}};
  EXPECT_EQ(loaded(), expected);
  EXPECT_TRUE(fs::exists(log()));
  EXPECT_FALSE(fs::exists(dir_ + "/s.T"));
  EXPECT_FALSE(fs::exists(dir_ + "/s.U"));
  EXPECT_FALSE(fs::exists(dir_ + "/words"));
  // From the log now.
  EXPECT_EQ(loaded(), expected);
}

// An upgrade cut short after the log took its place and before the former
// files went: the log is believed, and the files still go.
TEST_F(StoreTest, FormerFilesBesideALogAreNotRead) {
  {
    Store s;
    ASSERT_TRUE(s.open(dir_));
    ASSERT_TRUE(s.save_slot("T", entry(1, "log")));
  }
  fs::create_directories(dir_ + "/s.T");
  fs::permissions(dir_ + "/s.T", fs::perms::owner_all);
  std::ofstream(dir_ + "/s.T/2", std::ios::binary) << "kivipc-guard-entry-1\n";
  EXPECT_EQ(loaded(), (std::map<std::string, std::string>{{"T 1", "1=log"}}));
  EXPECT_FALSE(fs::exists(dir_ + "/s.T"));
}

// A log removed under a running store is written again in its place at the
// next change, with what it held.
TEST_F(StoreTest, ARemovedLogIsWrittenAgain) {
  {
    Store s;
    ASSERT_TRUE(s.open(dir_));
    ASSERT_TRUE(s.save_slot("T", entry(1, "one")));
    fs::remove(log());
    ASSERT_TRUE(s.save_slot("T", entry(2, "two")));
  }
  EXPECT_EQ(loaded(), (std::map<std::string, std::string>{{"T 1", "1=one"}, {"T 2", "2=two"}}));
}

// A store that cannot be written at start (its temporary name taken by a
// directory) is read all the same; saves fail, and once it can be written
// the first save puts everything back in place.
TEST_F(StoreTest, AStoreThatCannotBeWrittenIsStillRead) {
  {
    Store s;
    ASSERT_TRUE(s.open(dir_));
    ASSERT_TRUE(s.save_slot("T", entry(1, "one")));
  }
  ASSERT_TRUE(fs::create_directory(dir_ + "/log.new"));
  {
    Store s;
    ASSERT_TRUE(s.open(dir_));
    auto states = s.take_states();
    ASSERT_EQ(states.size(), 1u);
    ASSERT_EQ(states[0].slots.size(), 1u);
    EXPECT_EQ(states[0].slots[0].second.payload, "one");
    EXPECT_FALSE(s.save_slot("T", entry(2, "two")));
    fs::remove(dir_ + "/log.new");
    EXPECT_TRUE(s.save_slot("T", entry(3, "three")));
  }
  EXPECT_EQ(loaded(), (std::map<std::string, std::string>{{"T 1", "1=one"}, {"T 3", "3=three"}}));
}

// Only a directory of the broker's own account is a store.
TEST_F(StoreTest, ADirectoryOthersMayChangeIsRefused) {
  ASSERT_TRUE(fs::create_directories(dir_));
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_write);
  Store s;
  EXPECT_FALSE(s.open(dir_));
  Store relative;
  EXPECT_FALSE(relative.open("guard"));
}

}  // namespace
