// Internal to the host library: everything a process holds for one broker.
// Its one connection (Link) carries one subscription per state, however
// many registrations the process has for it, and the values are fanned out
// here to the registrations through the dispatcher.
//
// The table of states lives here, beside the loop, so that it survives the
// connection, and so that a process may start before its broker: what it
// registers and publishes while there is no connection is kept, as through
// an outage. On every connection, the first too, each state that has
// registrations is subscribed (retried with backoff until the broker takes
// it), and each state this process published is re-asserted with its first
// time and boot, unless the broker already holds it or one known to be
// newer, so that a broker that lost the newest value in a crash gets it
// back, and one that started late gets what was published before. The broker's
// plugin keeps the newest of what writers re-assert, numbers the changes,
// keeps the history and the session words: this client writes none of
// them, and reads them as a peer's word (properties.h). The field view's
// reads of them (kivmeta.h) are in field.cpp.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "../value.h"
#include "link.h"

namespace kiv::broker {

// The topics it reads and writes (wire.h).
using wire::kAlivePrefix;
using wire::kHistoryPrefix;
using wire::kSessionPrefix;
using wire::kStatePrefix;
using wire::kUnsavedTopic;
using wire::kUpdateSlot;

class Client final : public LinkEvents {
 public:
  explicit Client(std::string path);

  // Starts the loop and waits, within the time bound, until the broker has
  // accepted the connection: 0; -ENOTCONN when the broker is not up (the
  // loop connects once it is), -ETIMEDOUT when it did not answer in time,
  // another negative errno value for what waiting cannot mend; why() says
  // what failed.
  int open();
  std::string why() { return link_.why(); }

  int set(std::string_view publisher, std::string_view state,
          const void *bytes, size_t len);
  int subscribe(kivipc_handle endpoint, std::string_view state,
                const Notifier &n);
  void unsubscribe(kivipc_handle endpoint, std::string_view state) noexcept;
  void close(kivipc_handle endpoint) noexcept;
  // Waits until a marker sent now is back: every value the broker queued
  // for this process before it has reached the dispatcher.
  void flush() noexcept;

  // The field view (field.cpp). kivmeta.h: a session's state, a state's
  // kept values.
  int session_alive(const std::string &session);
  int64_t history(std::string_view state, std::vector<ValuePtr> *out,
                  Clock::time_point deadline);
  // kivmeta.h: this process's promise of beats, and a beat.
  int alive_every(uint32_t interval_ms);
  int still_alive();
  // kivmeta.h: events about a registered state's publisher, and about the
  // connection; a notifier with no function stops them.
  int watch_publisher(kivipc_handle endpoint, std::string_view state,
                      const Notifier &n);
  int watch_broker(kivipc_handle endpoint, const Notifier &n);
  // kivmeta.h: the plugin's word on saving, as a later reader reads it.
  int unsaved(std::string *why);
  // Ends the connection cleanly once the publications under way are
  // answered, so that the broker marks this process's session exited.
  void farewell() noexcept;

  // LinkEvents, on the loop thread.
  void connected() override;
  void lost() override;
  void message(Message &&m) override;
  bool call_back(Dispatcher::Loop &loop) override;
  void wants_loop() noexcept override;

 private:
  struct Pending {
    RegPtr reg;
    bool done = false;
    int rc = 0;
  };
  enum class Sub { none, asked, held };
  struct Topic {
    std::map<kivipc_handle, RegPtr> regs;
    std::vector<std::shared_ptr<Pending>> pending;
    Sub sub = Sub::none;
    bool watch = false;   // subscribed only to see what the broker holds
    ValuePtr latest;      // the newest value handed to the registrations
    ValuePtr at_broker;   // the last value the broker sent since subscribing
    ValuePtr own;         // the newest value this process published
    milliseconds retry{0};
    // Registrations that asked for their publisher's events, with what
    // each was last told (-1: nothing yet), and the session they follow.
    struct Watch {
      RegPtr reg;
      int told = -1;
    };
    std::map<kivipc_handle, Watch> watches;
    std::string word;
  };
  // What the broker's plugin says of a followed session: its word, and,
  // when it promised beats, when it is late.
  struct Word {
    std::string what;
    bool beats = false;
    int64_t late_ns = 0;  // CLOCK_BOOTTIME
    unsigned followers = 0;
    bool timer = false;
  };

  // What the broker holds under a topic filter now, read as a reader
  // that comes later would: subscribe, wait for a marker, unsubscribe.
  struct Collector {
    std::string filter;  // a topic, or a prefix ending in "/#"
    std::vector<Message> got;
  };
  int collect(const std::string &filter, Clock::time_point deadline,
              std::vector<Message> *out);
  bool collecting_locked(Message &m);
  // One operation's answer, waited for within the time bound.
  int await(const std::function<int(Link::Done)> &start,
            Clock::time_point deadline);

  static std::string topic_of(std::string_view state);
  static std::string history_of(std::string_view state);
  int ask_locked(const std::string &state, Topic &t);
  void answered(const std::string &state, uint64_t conn, int rc);
  void retry(const std::string &state);
  void resynced(uint64_t conn, int rc);
  void install_locked(Topic &t, const RegPtr &reg);
  // The pending registrations stand: answered by the broker (and then handed
  // what has come so far), or without an answer (the connection is not
  // there to give one) and asked for on the next.
  void stand_locked(Topic &t, bool hand_latest = false);
  void drop_unused_locked(std::map<std::string, Topic, std::less<>>::iterator it);

  void follow_locked(Topic &t);
  void unfollow_locked(const std::string &word);
  void judge_locked(Topic &t);
  void recheck(const std::string &word);
  void heard_word_locked(const Message &m);
  void drop_watch_locked(Topic &t, kivipc_handle endpoint);
  void tell_broker_locked(bool up);

  Link link_;
  const milliseconds bound_;
  std::mutex mu_;
  std::condition_variable cv_;  // pending registrations were answered
  std::map<std::string, Topic, std::less<>> topics_;
  uint64_t conn_ = 0;  // connections accepted so far
  std::vector<std::shared_ptr<Collector>> collectors_;
  uint32_t interval_ms_ = 0;      // beats promised; 0: none
  Clock::time_point beat_sent_{};
  std::map<std::string, Word, std::less<>> words_;
  std::map<kivipc_handle, RegPtr> broker_watches_;
};

}  // namespace kiv::broker
