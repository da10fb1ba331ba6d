// What travels beside a state's value across processes, as the host
// library's broker client and the broker's guard both read and write it:
// the topics, the user properties' names, the shapes of their values and the
// rules that check them, and the clock the times are in. Header-only and
// free of the host library, so that the guard (broker/), built on its own,
// takes the same facts as the client.
//
// Everything here reads a peer's bytes: nothing trusts a length it is given.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::wire {

inline constexpr char kPublisherProperty[] = "kivipc-publisher";
inline constexpr char kPublishedProperty[] = "kivipc-published-ns";
inline constexpr char kBootProperty[] = "kivipc-boot";
inline constexpr char kSessionProperty[] = "kivipc-session";
inline constexpr char kSeqProperty[] = "kivipc-seq";
inline constexpr char kSinceProperty[] = "kivipc-since-ns";
inline constexpr char kUpdatesProperty[] = "kivipc-updates";

// The topics. A state's value is retained under kStatePrefix + its name.
// Beside it the guard alone writes, retained: a state's history
// (kHistoryPrefix + name + "/" + the slot, a change's number modulo the
// values kept, or kUpdateSlot for the newest update); a session's word
// (kSessionPrefix + word: "alive" from its first publication, "exited"
// after its DISCONNECT, "gone" when it ended otherwise); the beats of a
// session as the guard timed them (kAlivePrefix + word: "<interval ms>
// <CLOCK_BOOTTIME ns of the last beat> <boot>"); and its word on saving
// (kUnsavedTopic: "ok" while every save succeeds, else why not). A client
// writes under its own client id: its flush marker, its farewell, and its
// beats (kBeatPrefix: the interval it promised, in ms, as a decimal; 0
// withdraws), none of them kept and read by nobody else.
inline constexpr std::string_view kStatePrefix = "kivipc/state/";
inline constexpr std::string_view kHistoryPrefix = "kivipc/history/";
inline constexpr char kUpdateSlot[] = "update";
inline constexpr std::string_view kSessionPrefix = "kivipc/session/";
inline constexpr std::string_view kAlivePrefix = "kivipc/alive/";
inline constexpr std::string_view kBrokerPrefix = "kivipc/broker/";
inline constexpr std::string_view kUnsavedTopic = "kivipc/broker/unsaved";
inline constexpr std::string_view kFlushPrefix = "kivipc/flush/";
inline constexpr std::string_view kFarewellPrefix = "kivipc/farewell/";
inline constexpr std::string_view kBeatPrefix = "kivipc/beat/";
// The longest interval of beats a client may promise: an hour.
inline constexpr uint64_t kIntervalMaxMs = 3600000;

// A boot identity: the kernel's boot id without its dashes.
inline constexpr size_t kBootChars = 32;
// A session word as the guard makes it.
inline constexpr size_t kSessionChars = 16;
// The longest decimal of a 63-bit count.
inline constexpr size_t kDecimalChars = 19;

// Exactly n lower-case hexadecimal characters.
inline bool lower_hex(std::string_view s, size_t n) noexcept {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A decimal in 0..2^63-1: digits only, no sign, no blank, no overflow; -1
// for anything else.
inline int64_t decimal(std::string_view s) noexcept {
  if (s.empty() || s.size() > kDecimalChars) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    const int digit = c - '0';
    if (v > (INT64_MAX - digit) / 10) return -1;
    v = v * 10 + digit;
  }
  return v;
}

// CLOCK_BOOTTIME now, in nanoseconds: the clock of every time that travels,
// one for every process of the device within a boot.
inline int64_t boot_clock_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// This boot's identity from the kernel; empty when it does not say.
inline std::string read_boot_id() {
  char buf[64] = {};
  const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  std::string out;
  for (ssize_t i = 0; i < n; ++i)
    if (buf[i] != '-' && buf[i] != '\n') out.push_back(buf[i]);
  return lower_hex(out, kBootChars) ? out : std::string();
}

}  // namespace kiv::wire
