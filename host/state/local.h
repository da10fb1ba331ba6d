// Internal to the host library: the in-process state service in two parts,
// the retained values and the registrations they are handed to (local.cpp),
// and the field view over them: each state's kept history and its
// numbering, the sessions and the publisher events (local_field.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transport.h"
#include "value.h"

namespace kiv {

// A state's kept changes and the newest update of the newest change,
// numbered as the broker's guard numbers them (local_field.cpp).
class LocalHistory {
 public:
  // Whether bytes published over held (the retained value, or null) are an
  // update: the same phase as held (phase.h).
  bool is_update(const ValuePtr &held, std::string_view bytes) const;
  // The value this publication pushes out of the history, for reuse when
  // nothing else holds it, else null; so that steady publishing allocates
  // nothing. It leaves at once: a call that then fails (no memory) costs the
  // history that value, and nothing else.
  std::shared_ptr<Value> take_reusable(bool update);
  // The number of v, its change's time and updates, once v->published_ns is
  // set.
  void number(Value &v, bool update) const;
  // Keeps v, numbered, once nothing of its publication can fail.
  void keep(std::shared_ptr<Value> v, bool update);
  // The kept values, oldest first, into out; the number of changes.
  int64_t read(std::vector<ValuePtr> *out) const;

 private:
  struct Kept {
    std::shared_ptr<Value> value;  // also the retained value, when newest
    uint64_t seq = 0;
  };
  // Change n is kept at n - 1 modulo the size, until replaced.
  std::array<Kept, kHistoryKept> ring_;
  uint64_t count_ = 0;     // changes since the process began
  uint64_t updates_ = 0;   // updates, counted apart
  int64_t since_ns_ = -1;  // when the newest change was published
  Kept update_;            // the newest update of the newest change
  // An update replaces the retained value itself, which is still held, so
  // it reuses the update before that one, put aside here.
  std::shared_ptr<Value> spare_;
};

class LocalBackend final : public StateTransport {
 public:
  // local.cpp
  void close(kivipc_handle endpoint) noexcept override;
  int set(kivipc_handle, std::string_view name, std::string_view state,
          const void *bytes, size_t len) override;
  int subscribe(kivipc_handle endpoint, std::string_view state,
                const Notifier &n) override;
  int unsubscribe(kivipc_handle endpoint,
                  std::string_view state) noexcept override;
  // Around fork() (fork.cpp): held while the process forks, so that the
  // child's copy of the tables is whole; in the child they go on as they
  // are, a copy of the parent's.
  void prepare_fork() noexcept { mu_.lock(); }
  void after_fork() noexcept { mu_.unlock(); }
  // Every state loses its value and history; registrations and what is
  // queued stay.
  void forget();

  // local_field.cpp
  int session_alive(kivipc_handle, const std::string &s) override;
  int64_t history(kivipc_handle, std::string_view state,
                  std::vector<ValuePtr> *out) override;
  int watch_publisher(kivipc_handle endpoint, std::string_view state,
                      const Notifier &) override;
  // The session of every publication of this process.
  static const std::string &session();

 private:
  using Slots = std::map<kivipc_handle, RegPtr>;

  std::mutex mu_;
  // A state's slot holds null only while a publication that made it is
  // under way.
  std::map<std::string, ValuePtr, std::less<>> retained_;
  std::map<std::string, Slots, std::less<>> subs_;
  std::map<std::string, LocalHistory, std::less<>> history_;
};

}  // namespace kiv
