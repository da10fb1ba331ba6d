// The link's connection: its attempts, backoff and refusals, the loop thread
// that owns the client and sleeps until something is due, and the events it
// hands its owner. What callers hand the loop is in operations.cpp.
#include "link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "../../errline.h"
#include "credentials.h"
#include "kivipc.h"
#include "properties.h"

namespace kiv::broker {
namespace {

// A broker that says nothing for this long is pinged, and given up when it
// says nothing for as long again: the connection to a hung broker ends at
// most 15 s after its last word (the client's clock counts in whole
// seconds), after which calls fail at once.
constexpr int kKeepaliveSeconds = 7;
constexpr milliseconds kDefaultWait{5000};
// A larger bound is taken as this one.
constexpr milliseconds kMaxWait{3600 * 1000};
constexpr milliseconds kBackoffFirst{50};
constexpr milliseconds kBackoffMax{2000};
// A full accept queue empties as the broker works through it: look again
// soon rather than give up.
constexpr milliseconds kBusyRetry{10};
// How long the loop may go unrun between callers' waits before its thread
// takes it: short beside the keepalive, and long beside a command's life,
// whose steps (connect, publish, close) follow each other within
// milliseconds. A lost connection of a process that only publishes is
// noticed at most this much later than with the thread reading.
constexpr milliseconds kDriveGrace{200};
// One user property with a value of at most `value` bytes.
constexpr uint32_t user_property(std::string_view key, uint32_t value) {
  return 1 + 2 + static_cast<uint32_t>(key.size()) + 2 + value;
}
// The longest topic this client reads: a history slot of the longest state,
// the newest update's slot, whose name is longer than a number's.
constexpr uint32_t kTopicMax = static_cast<uint32_t>(
    wire::kHistoryPrefix.size() + KIVIPC_STATE_NAME_MAX + 1 + sizeof wire::kUpdateSlot - 1);
static_assert(KIVMETA_HISTORY_KEPT <= 100 && sizeof wire::kUpdateSlot - 1 > 2,
              "a numbered slot's name is shorter than the update's");
// The properties a value carries as the broker's plugin stamps it, each at
// its bound (the plugin drops every other property), numbers of 20 digits
// as the broker's configuration counts them.
constexpr uint32_t kPropertiesMax =
    user_property(kPublishedProperty, kDecimalChars + 1) +
    user_property(kBootProperty, kBootChars) +
    user_property(kPublisherProperty, KIVIPC_NAME_MAX) +
    user_property(kSessionProperty, kSessionChars) +
    user_property(kSeqProperty, kDecimalChars + 1) +
    user_property(kSinceProperty, kDecimalChars + 1) +
    user_property(kUpdatesProperty, kDecimalChars + 1);
// PUBLISH: the fixed header (a byte and a length of at most 4), the topic,
// a packet id, the properties with their length (at most 4), the value. At
// least what the broker lets a client send (scripts/broker's
// max_packet_size, from the same bounds), so that every value the broker
// takes reaches this client.
constexpr uint32_t kMaxPacketBound = 1 + 4 + 2 + kTopicMax + 2 + 4 +
                                     kPropertiesMax + KIVIPC_VALUE_MAX;
// What a library publisher sends fits in it with room to spare: a call that
// returns 0 was heard. The old bound, the value and 1 KB, still holds it.
static_assert(kMaxPacketBound <= KIVIPC_VALUE_MAX + 1024,
              "the names and properties outgrew the packet bound");

// Every started link, newest first (Link::start).
std::atomic<Link *> started_links{nullptr};

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// The password for KIVIPC_BROKER_USER, from KIVIPC_BROKER_PASSWORD_FILE;
// none when that is unset. False with why set when the file is unfit.
bool read_password(credentials::Secret *out, std::string *why) {
  const char *path = std::getenv("KIVIPC_BROKER_PASSWORD_FILE");
  if (!path || !*path) return true;
  return credentials::read_password(path, out, why) == 0;
}

// Whether a connect() that failed with err found only that the broker is
// not up yet: no socket in a directory that exists, or a socket that
// nobody accepts on (a broker that stopped, or has not yet started). Those
// a broker that starts mends; a missing directory (a mistyped path, a
// device not set up), a file that is no socket, or a permission that the
// process lacks it does not. `why` is set for what it does not mend.
bool broker_absent(int err, const std::string &path, std::string *why) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0                ? "/"
                                                      : path.substr(0, slash);
  struct stat st;
  if (err == ENOENT) {
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    *why = "no directory " + dir + " for the broker socket " + path;
    return false;
  }
  // Hung up on as the CONNECT went out: a broker going down.
  if (err == EPIPE || err == ECONNRESET) return true;
  if (err == ECONNREFUSED) {
    // Linux refuses a connection to any file that is no socket alike.
    if (lstat(path.c_str(), &st) != 0 || S_ISSOCK(st.st_mode)) return true;
    *why = path + " is not a socket";
    return false;
  }
  return false;
}

std::string connect_failure(int err, const std::string &path) {
  switch (err) {
    case ENOENT: return "no broker socket at " + path;
    case EACCES:
    case EPERM: return "permission denied on " + path;
    case ECONNREFUSED: return "nothing accepts connections on " + path;
    case ENOTSOCK: return path + " is not a socket";
    case EPIPE:
    case ECONNRESET:
      return "the broker closed the connection before accepting it";
    default: return std::string("cannot connect to ") + path + ": " +
                    strerror(err);
  }
}

}  // namespace

const uint32_t kMaxPacket = kMaxPacketBound;

bool brief_process() {
  const char *s = std::getenv("KIVIPC_BROKER_BRIEF");
  return s && *s && std::strcmp(s, "0") != 0;
}

milliseconds wait_bound() {
  const char *s = std::getenv("KIVIPC_BROKER_TIMEOUT_MS");
  if (!s || !*s) return kDefaultWait;
  // Digits only: strtol would take blanks, a sign or "12abc".
  long ms = 0;
  bool ok = true;
  for (const char *p = s; *p && ok; ++p) {
    ok = *p >= '0' && *p <= '9';
    // Beyond the largest bound the digits only say "larger".
    if (ok) ms = std::min<long>(ms * 10 + (*p - '0'), kMaxWait.count() + 1);
  }
  if (ok && ms > 0) return milliseconds(std::min<long>(ms, kMaxWait.count()));
  // Said once per value, however often the bound is read.
  static std::mutex mu;
  static std::string *said = new std::string;
  std::lock_guard<std::mutex> lock(mu);
  if (*said != s) {
    *said = s;
    KIV_ERR("kivipc: KIVIPC_BROKER_TIMEOUT_MS=%.40s is not a number of "
            "milliseconds from 1 up; waiting %ld ms",
            s, static_cast<long>(kDefaultWait.count()));
  }
  return kDefaultWait;
}

Link::Link(std::string path, std::string client_id, LinkEvents &events)
    : path_(std::move(path)),
      client_id_(std::move(client_id)),
      marker_topic_(std::string(wire::kFlushPrefix) + client_id_),
      farewell_topic_(std::string(wire::kFarewellPrefix) + client_id_),
      beat_topic_(std::string(wire::kBeatPrefix) + client_id_),
      bound_(wait_bound()),
      brief_(brief_process()),
      events_(events) {}

void Link::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return;
  library_init();
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category());
  released_at_ = Clock::now();
  // Started parked, before the first wait, so that its start overlaps the
  // broker's first answer; a brief process's only once it is wanted.
  if (!brief_) {
    const int rc = make_thread_locked();
    if (rc) {
      ::close(wake_fd_);
      wake_fd_ = -1;
      throw std::system_error(rc, std::generic_category());
    }
  }
  started_ = true;
  // Links live as long as the process, so the list only grows.
  next_started_ = started_links.load();
  while (!started_links.compare_exchange_weak(next_started_, this)) {
  }
}

int Link::make_thread_locked() noexcept {
  if (thread_made_) return 0;
  // Made without std::thread, whose state the new thread would free: its
  // first free() gives it a malloc arena of its own, which a thread that
  // never takes the loop does not need.
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc) return rc;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  rc = pthread_create(&t, &attr, &Link::thread_main, this);
  pthread_attr_destroy(&attr);
  if (rc) return rc;
  // Named for ps and top (at most 15 characters), by its maker, so that it
  // has its name from its first moment.
  pthread_setname_np(t, "kivipc-link");
  thread_made_ = true;
  return rc;
}

void Link::prepare_fork() noexcept {
  for (Link *l = started_links.load(); l; l = l->next_started_)
    l->client_mu_.lock();
}

void Link::after_fork(bool child) noexcept {
  for (Link *l = started_links.load(); l; l = l->next_started_) {
    if (child) {
      // The broker must see the parent's connection end when the parent's
      // ends, not when the child's copy of its socket is closed too.
      if (l->mosq_) ::close(mosquitto_socket(l->mosq_));
      ::close(l->wake_fd_);
    }
    l->client_mu_.unlock();
  }
  // The child's links are made anew: these are the parent's.
  if (child) started_links.store(nullptr);
}

void Link::wake() noexcept {
  // Asked of the loop by a notifier that its thread calls: the worker that
  // is to read meanwhile reads now.
  events_.wants_loop();
  uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) {
    // Already signalled: the counter is full or the loop will look anyway.
  }
}

int Link::wait_connected(Clock::time_point deadline, bool until_absent) {
  SigpipeHeld held;
  std::unique_lock<std::mutex> lock(mu_);
  if (connected_) return 0;
  const uint64_t seen = failures_;
  attempt_now_ = true;
  const auto ready = [&] {
    return connected_ ||
           (failures_ != seen && (failure_final_ ||
                                  (until_absent && failure_absent_)));
  };
  // When this caller may not run the loop (its thread has it, or another
  // caller does), whoever runs it is woken to attempt now; in the second
  // case drive() asks for the thread.
  if (!drivable_locked()) wake();
  drive(lock, deadline, ready);
  cv_.wait_until(lock, deadline, ready);
  if (connected_) return 0;
  if (failures_ != seen && failure_final_) return failure_rc_;
  if (failures_ != seen && until_absent && failure_absent_) return -ENOTCONN;
  why_ = failures_ != seen && failure_rc_ == -EAGAIN
             ? "the broker is busy: its accept queue stayed full"
             : "no answer from the broker in time";
  return -ETIMEDOUT;
}

bool Link::connected() {
  std::lock_guard<std::mutex> lock(mu_);
  return connected_;
}

std::string Link::why() {
  std::lock_guard<std::mutex> lock(mu_);
  return why_;
}

// ---- the loop thread ----

namespace {
// A write to a broker that has gone must fail, not raise SIGPIPE in a
// process that did not ask for it; the mask is the thread's own, set once
// on each thread that runs the loop's rounds.
void block_sigpipe() noexcept {
  static thread_local bool blocked = false;
  if (blocked) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  blocked = true;
}
}  // namespace

SigpipeHeld::SigpipeHeld() noexcept {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t old;
  if (pthread_sigmask(SIG_BLOCK, &pipe, &old) == 0)
    restore_ = !sigismember(&old, SIGPIPE);
}

SigpipeHeld::~SigpipeHeld() {
  if (!restore_) return;
  sigset_t pipe, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Raised by a write of ours to a broker that had gone (the caller's
  // thread had not blocked it, so none was pending before): taken, so that
  // it is not delivered once unblocked.
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    const timespec zero{};
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

void *Link::thread_main(void *link) noexcept {
  static_cast<Link *>(link)->run();
}

void Link::run() noexcept {
  block_sigpipe();
  park();
  loop_id_ = std::this_thread::get_id();
  for (;;) {
    round();
    // A value was handed on: when a dispatch thread is idle this thread
    // calls back itself while that one reads, and is the loop again after.
    if (std::exchange(handed_values_, false)) {
      calling_back_ = std::this_thread::get_id();
      const bool called = events_.call_back(*this);
      calling_back_ = std::thread::id{};
      if (called) loop_id_ = std::this_thread::get_id();
    }
  }
}

void Link::rounds(const std::atomic<bool> &released) noexcept {
  block_sigpipe();
  loop_id_ = std::this_thread::get_id();
  while (!released) round();
  handed_values_ = false;
  // Nobody's until the loop's own thread takes it back.
  loop_id_ = std::thread::id{};
}

void Link::park() noexcept {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!driving_ && !wanted_ && Clock::now() >= released_at_ + kDriveGrace)
      wanted_ = true;
    if (wanted_ && !driving_) return;
    // Woken by want_locked() or by a drive's end when wanted, else when the
    // grace may be over: a drive under way is looked at again then, so
    // that its end need wake nobody.
    park_cv_.wait_until(lock, std::max(released_at_, Clock::now()) + kDriveGrace);
  }
}

bool Link::drivable_locked() const {
  return !wanted_ && !driving_ && std::this_thread::get_id() != loop_id_;
}

void Link::want_locked() {
  if (std::exchange(wanted_, true) && thread_made_) return;
  // A thread parked until the grace ends is woken now; one waiting for a
  // drive's end is woken by that end.
  if (!driving_) hand_to_thread_locked();
}

void Link::hand_to_thread_locked() {
  if (thread_made_) {
    park_cv_.notify_one();
    return;
  }
  const int rc = make_thread_locked();
  // What it was wanted for is then not done, and calls waiting for it
  // time out: the line says why. The next want tries again.
  if (rc)
    KIV_ERR("kivipc: cannot start the broker connection's thread: %s",
            strerror(rc));
}

void Link::drive(std::unique_lock<std::mutex> &lock, Clock::time_point deadline,
                 const std::function<bool()> &ready) {
  if (!drivable_locked()) {
    // A second caller while one drives: the thread takes the loop once
    // the first lets it go, and both wait for it as before.
    if (driving_) want_locked();
    // A notifier called on the loop's thread waits for the loop.
    events_.wants_loop();
    return;
  }
  driving_ = true;
  loop_id_ = std::this_thread::get_id();
  while (!ready() && Clock::now() < deadline) {
    lock.unlock();
    const bool ran = round(&ready, deadline);
    lock.lock();
    if (!ran) break;
  }
  driving_ = false;
  loop_id_ = std::thread::id{};
  released_at_ = Clock::now();
  // A wait that ended without its answer, or a connection lost or never
  // made, is the thread's to mend (a reconnect, a late answer).
  if (!ready() || (!connected_ && !closing_)) wanted_ = true;
  if (wanted_) hand_to_thread_locked();
}

bool Link::round(const std::function<bool()> *ready,
                 Clock::time_point until) noexcept {
  const bool driven = ready != nullptr;
  std::vector<Op> ops;
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
  int timeout = 0;
  {
    std::lock_guard<std::mutex> hold(client_mu_);
    bool attempt_due = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // What the thread is wanted for is never run on a caller's thread.
      if (driven && wanted_) return false;
      ops.swap(ops_);
      if (closing_ && !mosq_) {
        closed_ = true;
        cv_.notify_all();
      }
      if (!mosq_ && !closing_ &&
          (attempt_now_ || Clock::now() >= next_attempt_)) {
        attempt_due = true;
        attempt_now_ = false;
      }
    }
    if (attempt_due) attempt();
    for (Op &op : ops) {
      int rc;
      try {
        rc = execute(op);
      } catch (...) {
        rc = -ENOMEM;
      }
      if (rc) emit_done(std::move(op.done), rc);
    }
    if (attempt_due || !ops.empty()) sent_s_ = client_seconds();
    if (mosq_ && close_due()) {
      // The DISCONNECT is a few bytes on a socket that takes them; what
      // it does not take now is not waited for.
      mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
      for (int i = 0; i < 3 && mosquitto_want_write(mosq_); ++i)
        if (mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) break;
      end_connection(-ENOTCONN, "the connection was closed at exit");
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    if (mosq_) {
      fds[1].fd = mosquitto_socket(mosq_);
      fds[1].events = POLLIN;
      if (mosquitto_want_write(mosq_)) fds[1].events |= POLLOUT;
    }
    timeout = poll_timeout_ms();
    if (driven && until != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(until - Clock::now());
      const int cap = static_cast<int>(std::max<long>(left.count() + 1, 0));
      if (timeout < 0 || timeout > cap) timeout = cap;
    }
  }
  deliver();
  if (!driven) {
    run_timers();
  } else {
    // Answered within the round (a close, an answer read before): the
    // caller does not wait for more.
    std::lock_guard<std::mutex> lock(mu_);
    if ((*ready)()) return true;
  }

  // The only wait, with nothing held: callers may write meanwhile.
  int n = poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
  if (n > 0 && (fds[0].revents & POLLIN)) {
    uint64_t count;
    if (read(wake_fd_, &count, sizeof count) < 0) {
      // Nothing to read: another look found it first.
    }
  }
  {
    std::lock_guard<std::mutex> hold(client_mu_);
    if (mosq_) {
      int rc = MOSQ_ERR_SUCCESS;
      if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        rc = mosquitto_loop_read(mosq_, 1);
        heard_s_ = client_seconds();
      }
      if (rc == MOSQ_ERR_SUCCESS && mosq_ && mosquitto_want_write(mosq_)) {
        rc = mosquitto_loop_write(mosq_, 1);
        sent_s_ = client_seconds();
      }
      if (rc == MOSQ_ERR_SUCCESS && mosq_) {
        const int64_t now = client_seconds();
        rc = mosquitto_loop_misc(mosq_);
        // Due, the client pinged (or gave up on an unanswered ping) and
        // counts from now, as this does.
        if (now >= keepalive_due_s()) heard_s_ = sent_s_ = now;
      }
      if (refused_rc_) {
        end_connection(std::exchange(refused_rc_, 0), pending_why_);
      } else if (rc != MOSQ_ERR_SUCCESS) {
        std::string why = pending_why_;
        // Closed before any answer is a broker going down (or not up
        // yet): waited for like one whose socket refuses, not a refusal.
        bool closed_unanswered = false;
        if (why.empty()) {
          if (!accepted_ && (rc == MOSQ_ERR_PROTOCOL ||
                             rc == MOSQ_ERR_MALFORMED_PACKET)) {
            why = "protocol refused: the broker does not speak MQTT 5";
          } else if (!accepted_) {
            why = "the broker closed the connection before accepting it";
            closed_unanswered = true;
          } else {
            why = "the connection to the broker was lost";
          }
        }
        end_connection(accepted_ ? -ECONNRESET : -ECONNREFUSED, why,
                       closed_unanswered);
      } else if (!accepted_ && Clock::now() >= answer_by_) {
        end_connection(-ETIMEDOUT, "no answer from the broker in time");
      }
    }
  }
  // What the callbacks reported, with the client let go.
  deliver();
  return true;
}

void Link::emit(Event &&e) noexcept {
  try {
    events_out_.push_back(std::move(e));
  } catch (...) {
    // Out of memory: lost like a message the broker dropped; a waiter for
    // a Done waits out its deadline.
  }
}

void Link::emit_done(Done done, int rc) noexcept {
  if (!done) return;
  Event e(Event::Kind::done);
  e.done = std::move(done);
  e.rc = rc;
  emit(std::move(e));
}

void Link::deliver() noexcept {
  if (events_out_.empty()) return;
  std::vector<Event> events;
  events.swap(events_out_);
  for (Event &e : events) {
    try {
      switch (e.kind) {
        case Event::Kind::connected:
          // The owner restores what it had before any caller may use the
          // new connection, so that nothing a caller asks for is taken
          // for the old one.
          {
            std::lock_guard<std::mutex> lock(mu_);
            restoring_ = e.connection == ended_ && accepted_;
          }
          try {
            events_.connected();
          } catch (...) {
            std::lock_guard<std::mutex> lock(mu_);
            restoring_ = false;
            throw;
          }
          {
            std::lock_guard<std::mutex> lock(mu_);
            restoring_ = false;
            // Unless it ended meanwhile (within the same round).
            if (e.connection == ended_ && accepted_) {
              connected_ = true;
              failure_final_ = false;
              failure_absent_ = false;
              why_.clear();
              cv_.notify_all();
            }
          }
          break;
        case Event::Kind::lost: events_.lost(); break;
        case Event::Kind::message:
          // Before the call: what it queued is made or woken for after the
          // round, even when it fails part way.
          handed_values_ = true;
          events_.message(std::move(e.message));
          break;
        case Event::Kind::done: e.done(e.rc); break;
      }
    } catch (...) {
      // Out of memory in the owner: that event is lost, the rest go on.
    }
  }
  // Kept for the next round, so that steady traffic allocates no vector.
  events.clear();
  if (events_out_.empty()) events_out_.swap(events);
}

bool Link::close_due() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!closing_) return false;
    if (Clock::now() >= close_by_) return true;
  }
  for (const auto &[mid, f] : in_flight_)
    if (f.publication) return false;
  return true;
}

int64_t Link::keepalive_due_s() const {
  return std::min(heard_s_, sent_s_) + kKeepaliveSeconds;
}

int Link::poll_timeout_ms() {
  // Nothing but what is due wakes the loop: an idle process sleeps from
  // one keepalive to the next.
  Clock::time_point until = Clock::time_point::max();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ops_.empty() || (attempt_now_ && !mosq_)) return 0;
    for (const Timer &t : timers_) until = std::min(until, t.at);
    if (closing_) until = std::min(until, close_by_);
    // Closing, no attempt follows a connection's end.
    if (!mosq_ && !closing_) until = std::min(until, next_attempt_);
  }
  if (mosq_ && !accepted_) until = std::min(until, answer_by_);
  if (mosq_ && accepted_) {
    // The client's clock counts whole seconds of the same clock as
    // steady_clock: a little past the second at which it pings, or gives
    // up on a ping unanswered.
    const Clock::time_point ping{std::chrono::seconds(keepalive_due_s())};
    until = std::min(until, ping + milliseconds(5));
  }
  if (until == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
  return static_cast<int>(
      std::clamp<long>(left.count() + 1, 0, kMaxWait.count()));
}

void Link::attempt() {
  std::string why;
  int rc = 0;
  bool absent = false;  // the broker is not up: its start mends it
  mosquitto *m = mosquitto_new(client_id_.c_str(), true, this);
  if (!m) {
    rc = -ENOMEM;
    why = "out of memory";
  }
  std::string user;
  credentials::Secret password;
  if (!rc) {
    const int mrc =
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (mrc != MOSQ_ERR_SUCCESS) {
      rc = -EPROTONOSUPPORT;
      why = std::string("libmosquitto cannot speak MQTT 5: ") +
            mosquitto_strerror(mrc);
    }
  }
  if (!rc) {
    mosquitto_connect_v5_callback_set(m, on_connect);
    mosquitto_publish_v5_callback_set(m, on_publish);
    mosquitto_subscribe_v5_callback_set(m, on_subscribe);
    mosquitto_message_v5_callback_set(m, on_message);
    const char *u = std::getenv("KIVIPC_BROKER_USER");
    if (u && *u) {
      user = u;
      if (!read_password(&password, &why)) rc = -EACCES;
      else if (mosquitto_username_pw_set(
                   m, user.c_str(), password.empty() ? nullptr
                                                     : password.c_str()))
        rc = -ENOMEM, why = "out of memory";
      password.wipe();
    }
  }
  mosquitto_property *props = nullptr;
  if (!rc && mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                          kMaxPacket) != MOSQ_ERR_SUCCESS) {
    // Without it the broker would send what the loop cannot be sure to take.
    rc = -ENOMEM;
    why = "out of memory";
  }
  if (!rc) {
    errno = 0;
    // Port 0: the host is the path of a Unix socket. The connect does not
    // block; the broker's answer comes through the loop.
    int mrc = mosquitto_connect_bind_v5(m, path_.c_str(), 0, kKeepaliveSeconds,
                                        nullptr, props);
    if (mrc != MOSQ_ERR_SUCCESS) {
      const int err = mrc == MOSQ_ERR_ERRNO && errno ? errno : 0;
      rc = err ? -err : from_mosq(mrc);
      why = err ? connect_failure(err, path_) : mosquitto_strerror(mrc);
      if (err) absent = broker_absent(err, path_, &why);
    }
  }
  mosquitto_property_free_all(&props);
  if (rc) {
    if (m) mosquitto_destroy(m);
    std::lock_guard<std::mutex> lock(mu_);
    ++failures_;
    failure_rc_ = rc;
    // A busy broker's accept queue drains, and one that is not up starts;
    // every other answer stands until someone changes something.
    failure_final_ = rc != -EAGAIN && !absent;
    failure_absent_ = absent;
    if (rc != -EAGAIN) why_ = why;
    backoff_ = rc == -EAGAIN ? kBusyRetry
                             : std::clamp(backoff_ * 2, kBackoffFirst,
                                          kBackoffMax);
    next_attempt_ = Clock::now() + backoff_;
    cv_.notify_all();
    return;
  }
  mosq_ = m;
  accepted_ = false;
  heard_s_ = sent_s_ = client_seconds();
  marker_mid_ = 0;
  pending_why_.clear();
  answer_by_ = Clock::now() + bound_;
  // Sent behind the CONNECT, not after its answer: the broker takes the
  // two in order, and the connection is accepted one round trip sooner.
  // A client that will not send it yet sends it on the answer.
  subscribe_marker();
}

void Link::subscribe_marker() {
  const int rc = mosquitto_subscribe_v5(mosq_, &marker_mid_,
                                        marker_topic_.c_str(), 1, 0, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) marker_mid_ = 0;
}

void Link::end_connection(int rc, const std::string &why, bool absent) {
  ++ended_;
  mosquitto *m = std::exchange(mosq_, nullptr);
  const bool was_accepted = std::exchange(accepted_, false);
  mosquitto_destroy(m);
  auto in_flight = std::move(in_flight_);
  auto markers = std::move(markers_);
  in_flight_.clear();
  markers_.clear();
  {
    std::lock_guard<std::mutex> lock(mu_);
    connected_ = false;
    why_ = why;
    if (!was_accepted) {
      ++failures_;
      failure_rc_ = rc;
      // No answer in time may be a broker that hangs for now; the rest is
      // an answer.
      failure_final_ = rc != -ETIMEDOUT && !absent;
      failure_absent_ = absent;
    }
    backoff_ = was_accepted ? kBackoffFirst
                            : std::clamp(backoff_ * 2, kBackoffFirst,
                                         kBackoffMax);
    next_attempt_ = Clock::now() + backoff_;
    cv_.notify_all();
  }
  for (auto &[mid, f] : in_flight) emit_done(std::move(f.done), -ECONNRESET);
  for (auto &[token, done] : markers) emit_done(std::move(done), -ECONNRESET);
  if (was_accepted) emit(Event(Event::Kind::lost));
}

void Link::on_connect(mosquitto *, void *obj, int reason, int,
                      const mosquitto_property *) {
  Link &l = *static_cast<Link *>(obj);
  if (reason != 0) {
    switch (reason) {
      case 1:  // the version 3 answer to an unknown protocol level
      case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
        l.refused_rc_ = -EPROTONOSUPPORT;
        l.pending_why_ = "protocol refused: the broker does not speak MQTT 5";
        break;
      case 4:
      case 5:
      case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
      case MQTT_RC_NOT_AUTHORIZED:
        l.refused_rc_ = -EACCES;
        l.pending_why_ = "not authorized by the broker";
        break;
      default:
        l.refused_rc_ = -ECONNREFUSED;
        l.pending_why_ = "refused by the broker (reason " +
                         std::to_string(reason) + ")";
    }
    // The loop ends the connection once the callback has returned.
    return;
  }
  // The marker topic is subscribed before anything that waits for a
  // marker, and the connection is not taken without it: every flush would
  // wait out its bound.
  if (l.marker_mid_) return;
  const int rc = mosquitto_subscribe_v5(l.mosq_, &l.marker_mid_,
                                        l.marker_topic_.c_str(), 1, 0, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    l.marker_mid_ = 0;
    l.refused_rc_ = from_mosq(rc);
    l.pending_why_ = std::string("cannot subscribe to the marker topic: ") +
                     mosquitto_strerror(rc);
  }
}

void Link::accept() {
  accepted_ = true;
  marker_mid_ = 0;
  backoff_ = milliseconds(0);
  // Callers may use the connection once the owner has been told (deliver):
  // it restores what it had first, so that nothing a caller asks for is
  // taken for the old connection.
  emit(Event(Event::Kind::connected, ended_));
}

void Link::on_subscribe(mosquitto *, void *obj, int mid, int count,
                        const int *granted, const mosquitto_property *) {
  Link &l = *static_cast<Link *>(obj);
  const int rc = count > 0 ? from_reason(granted[0]) : -EIO;
  if (!l.accepted_ && mid == l.marker_mid_) {
    if (rc == 0) {
      l.accept();
    } else {
      l.refused_rc_ = rc;
      l.pending_why_ =
          "the broker refused this client its marker topic (reason " +
          std::to_string(count > 0 ? granted[0] : -1) + ")";
    }
    return;
  }
  l.finish(mid, rc);
}

void Link::on_message(mosquitto *, void *obj, const mosquitto_message *msg,
                      const mosquitto_property *props) {
  Link &l = *static_cast<Link *>(obj);
  // The client acknowledges it as it returns: a packet out.
  if (msg->qos > 0) l.sent_s_ = client_seconds();
  const char *payload = static_cast<const char *>(msg->payload);
  const size_t len = msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen)
                                         : 0;
  if (l.marker_topic_ == msg->topic) {
    const std::string text(payload ? payload : "", payload ? len : 0);
    const uint64_t token = std::strtoull(text.c_str(), nullptr, 10);
    // Markers come back in the order they went out.
    while (!l.markers_.empty() && l.markers_.begin()->first <= token) {
      Done done = std::move(l.markers_.begin()->second);
      l.markers_.erase(l.markers_.begin());
      l.emit_done(std::move(done), 0);
    }
    return;
  }
  try {
    Message m;
    m.topic = msg->topic;
    m.retained = msg->retain;
    if (len) m.value.bytes.assign(payload, len);
    read_properties(props, boot_clock_ns(), &m.value);
    Event e(Event::Kind::message);
    e.message = std::move(m);
    l.emit(std::move(e));
  } catch (...) {
    // Out of memory: the value is lost, like one the broker dropped.
  }
}

}  // namespace kiv::broker
