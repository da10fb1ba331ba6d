// Internal to the host library: the process's one MQTT 5 connection to a
// broker on a Unix socket, and the loop thread that owns it.
//
// The loop works the libmosquitto client through its external loop
// interface, over poll(), so descriptor numbers do not matter. Callers write
// their publications themselves, under the lock the loop holds while it
// works the client (never while it waits), and hand it everything else;
// they wait for the broker's answer with a deadline, holding no lock. The
// loop connects, reconnects with backoff when the connection ends, and tells
// its owner through LinkEvents and the Done callbacks, always on the thread
// running the loop (a Done of an operation refused at once: on the caller's)
// and with no lock of the link held: what the client's callbacks report is
// queued and handed over once the loop has let the client go. So an event
// may call any function of the link, and take any lock of its owner,
// without deadlocking with a caller.
//
// Who runs the loop: until something needs it between calls, the caller
// that waits (for the connection, a publication's answer, the close) runs
// the loop's rounds itself, and the loop thread stays parked. A command
// that connects, publishes and exits then crosses no thread: each step's
// answer is read by the thread that waits for it. The loop thread takes the
// loop for good, once no caller runs it, as soon as anything but those
// three is asked for (a subscription, a marker, a beat, a timer, a
// publication not waited for), when a second caller would wait while one
// runs it, when a call's wait ended without its answer or without a
// connection, or when the loop has been left alone for kDriveGrace: the
// keepalive, a lost connection's reconnect and the re-assertion of what was
// published are then the thread's, as before. A caller's rounds never
// handle what the thread would (no subscription is made on them, so no
// message reaches the owner on a caller's thread).
//
// The thread is made parked when the link starts, for all of that. A
// process that says it is brief (brief_process(): a command that publishes
// and exits) has it made only when it is first wanted, which may be never:
// making a thread and ending a process that has two cost a command more
// than its hand-offs did. Such a process keeps no idle connection: past
// one and a half keepalives of silence the broker ends it (a session gone,
// not exited), and the next call finds it lost, fails, and hands the
// reconnect to the thread; a lost connection is seen only by a call.
//
// A connection counts as accepted once the broker has taken both the
// connection and the subscription to its marker topic (without which no
// flush could end); the client sets no will: the broker's plugin marks a
// session that ends without a DISCONNECT as gone.
#pragma once

#include <cerrno>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "../dispatcher.h"
#include "../value.h"

namespace kiv::broker {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a call waits for the broker: KIVIPC_BROKER_TIMEOUT_MS, or 5 s.
milliseconds wait_bound();
// Whether the process says it ends soon after its calls
// (KIVIPC_BROKER_BRIEF set, and not to 0): its link makes its thread only
// once the thread is wanted (see Link), and nothing keeps an idle
// connection meanwhile.
bool brief_process();

// Every packet this client may be sent: the topic, the properties and the
// value at their bounds (link.cpp derives it); a broker drops for this
// client what is larger.
extern const uint32_t kMaxPacket;

struct Message {
  std::string topic;
  Value value;
  bool retained = false;  // sent because of a subscription, not a change
};

class LinkEvents {
 public:
  // The broker accepted a new connection; nothing is subscribed on it yet.
  virtual void connected() = 0;
  // The connection ended; operations in flight got -ECONNRESET.
  virtual void lost() = 0;
  virtual void message(Message &&m) = 0;
  // After messages: the loop's thread may make the calls they queued
  // itself, lending the loop meanwhile (Dispatcher::call_back_here). True
  // when it did; the loop is the calling thread's again by then.
  virtual bool call_back(Dispatcher::Loop &) { return false; }
  // A thread asks for the loop's work and may wait for it: should it be
  // the loop's own thread calling back, the loop is to be read by another
  // now (Dispatcher::hasten). Any thread, with the link's lock held.
  virtual void wants_loop() noexcept {}

 protected:
  ~LinkEvents() = default;
};

class Link final : public Dispatcher::Loop {
 public:
  using Done = std::function<void(int)>;

  // `client_id` is the connection's MQTT client id, which no other process
  // may learn: one that knew it could take the connection over.
  Link(std::string path, std::string client_id, LinkEvents &events);
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  // Starts the loop (its thread, parked, unless the process is brief);
  // throws std::system_error when it cannot.
  void start();

  // Waits until the broker has accepted the connection, at most until the
  // deadline: 0, or a negative errno value with why() saying what failed.
  // A failure that waiting cannot mend (no directory for the socket, a file
  // that is no socket, permission denied, the protocol or the client
  // refused) returns at once. With `until_absent`, so does an attempt that
  // finds the broker not up (no socket in its directory, or nobody
  // accepting on it), with -ENOTCONN; the loop goes on trying.
  int wait_connected(Clock::time_point deadline, bool until_absent = false);
  bool connected();
  std::string why();

  // Publishes v retained with QoS 1 and waits for the acknowledgement;
  // `then`, if given, runs once the publication is handed over, before the
  // wait.
  int publish(const std::string &topic, const ValuePtr &v,
              Clock::time_point deadline,
              const std::function<void()> &then = nullptr);
  // The same, not waited for (done, if given, gets the answer).
  int publish_async(const std::string &topic, const ValuePtr &v,
                    Done done = nullptr);
  // Subscribes (QoS 0, retained values sent at every subscription); done
  // gets the broker's answer on the loop thread. -ENOTCONN at once, with
  // done never called, while there is no connection.
  int subscribe(const std::string &topic, Done done);
  void unsubscribe(const std::string &topic);
  // Sends a marker to this connection's own topic; done(0) once it is back,
  // when every message the broker queued for this client before it has been
  // handed to LinkEvents::message(). -ENOTCONN at once without a connection.
  int marker(Done done);
  // Tells the broker's plugin that this process's main loop runs and will
  // say so again within interval_ms (0: it no longer promises to); not kept,
  // not answered. -ENOTCONN at once without a connection.
  int beat(uint64_t interval_ms);
  // Runs fn on the loop thread after delay.
  void after(milliseconds delay, std::function<void()> fn);
  // Ends the connection for good: with `farewell`, first a farewell to
  // the broker's plugin (kivipc/farewell/<client id>), which then marks this
  // connection's session exited rather than gone; then a DISCONNECT once
  // every publication handed over has been answered, or at the deadline.
  // Waits at most until then. Nothing reconnects afterwards.
  void close(Clock::time_point deadline, bool farewell);

  const std::string &path() const { return path_; }

  // Around fork() (fork.cpp): every started link's client is held while
  // the process forks, so that the child finds it whole; in the child, where
  // no loop thread runs, each link is left for good, its descriptors closed
  // so that the parent's connection is the parent's alone.
  static void prepare_fork() noexcept;
  static void after_fork(bool child) noexcept;

  // Dispatcher::Loop: the loop's rounds on a thread lent to it while its
  // own makes the calls; a round that waits ends on wake().
  void rounds(const std::atomic<bool> &released) noexcept override;
  void wake() noexcept override;

 private:
  struct Result {
    bool done = false;
    int rc = 0;
  };
  enum class Kind { publish, subscribe, unsubscribe, marker, farewell, beat };
  struct Op {
    Kind kind;
    std::string topic;
    ValuePtr value;
    Done done;
  };
  struct Timer {
    Clock::time_point at;
    std::function<void()> fn;
  };

  // What the client's callbacks report, handed to the owner once the
  // client lock is let go (deliver()), in the order it happened.
  struct Event {
    enum class Kind { connected, lost, message, done };
    explicit Event(Kind k, uint64_t c = 0) : kind(k), connection(c) {}
    Kind kind;
    uint64_t connection;  // connected: connections ended before it
    Message message;
    Done done;
    int rc = 0;
  };

  int submit(Op op);
  int wait_result(const std::shared_ptr<Result> &r, Clock::time_point deadline);
  Done resolver(const std::shared_ptr<Result> &r);

  // Loop thread only.
  static void *thread_main(void *link) noexcept;
  [[noreturn]] void run() noexcept;
  // Until the loop is the thread's (see the top of this file).
  void park() noexcept;
  // One turn of the loop: the operations handed over, one wait, what the
  // client read, and what that told the owner. A caller's round (`ready`
  // given, under mu_ when called) waits at most until `until`, and not at
  // all once ready() holds; it does nothing once the thread is wanted, and
  // says so with false.
  bool round(const std::function<bool()> *ready = nullptr,
             Clock::time_point until = Clock::time_point::max()) noexcept;
  // Callers, with mu_ held by `lock`: the loop's rounds on the calling
  // thread until ready() or the deadline, when the loop is parked and no
  // other caller runs it; whatever it could not do, the caller then waits
  // for as before (the loop thread does it).
  void drive(std::unique_lock<std::mutex> &lock, Clock::time_point deadline,
             const std::function<bool()> &ready);
  // Whether a caller may run the loop now (drive), with mu_ held.
  bool drivable_locked() const;
  // The loop is the thread's from now on, with mu_ held.
  void want_locked();
  // Wakes the parked thread to take the loop, or makes it (brief_).
  void hand_to_thread_locked();
  // The loop thread, parked, once: 0 or an errno value.
  int make_thread_locked() noexcept;
  void attempt();
  void accept();
  void subscribe_marker();
  bool close_due();
  // 0 once the operation is handed to the client (its Done then comes as
  // an event), else a negative errno value, with its Done not called.
  int execute(Op &op);
  void emit(Event &&e) noexcept;
  void emit_done(Done done, int rc) noexcept;
  void deliver() noexcept;
  void end_connection(int rc, const std::string &why, bool absent = false);
  void finish(int mid, int rc);
  void run_timers();
  int poll_timeout_ms();
  // The client's second at which its keepalive pings (or gives up).
  int64_t keepalive_due_s() const;

  static void on_connect(mosquitto *, void *, int, int,
                         const mosquitto_property *);
  static void on_publish(mosquitto *, void *, int, int,
                         const mosquitto_property *);
  static void on_subscribe(mosquitto *, void *, int, int, const int *,
                           const mosquitto_property *);
  static void on_message(mosquitto *, void *, const mosquitto_message *,
                         const mosquitto_property *);

  const std::string path_;
  const std::string client_id_;
  const std::string marker_topic_;
  const std::string farewell_topic_;
  const std::string beat_topic_;
  const milliseconds bound_;
  const bool brief_;  // brief_process() when made
  LinkEvents &events_;
  int wake_fd_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;  // connection state and results
  std::vector<Op> ops_;         // handed over, not yet executed
  std::vector<Timer> timers_;
  bool started_ = false;
  bool connected_ = false;
  bool attempt_now_ = false;    // a caller waits for a connection
  uint64_t failures_ = 0;       // attempts that ended unaccepted
  bool failure_final_ = false;  // the last one cannot be mended by waiting
  bool failure_absent_ = false;  // the last one found the broker not up
  bool restoring_ = false;      // the owner is told of a new connection
  int failure_rc_ = -ENOTCONN;
  std::string why_ = "not connected yet";
  bool closing_ = false;            // close() was called
  Clock::time_point close_by_{};    // when it stops waiting for answers
  bool closed_ = false;             // the connection ended for good
  // Who runs the loop: a caller (driving_), or, once wanted_, its thread.
  std::condition_variable park_cv_;  // the parked thread's
  bool driving_ = false;
  bool wanted_ = false;
  bool thread_made_ = false;
  Clock::time_point released_at_{};  // when a caller last let the loop go

  // Held by the loop while it works the client (never while it waits) and
  // by callers writing a publication; everything below is under it.
  std::mutex client_mu_;
  mosquitto *mosq_ = nullptr;
  bool accepted_ = false;
  // When the client last read and last wrote a packet, as it counts
  // (whole seconds), so that the loop sleeps until its keepalive is due.
  int64_t heard_s_ = 0;
  int64_t sent_s_ = 0;
  Clock::time_point answer_by_{};  // CONNACK expected by then
  Clock::time_point next_attempt_{};
  milliseconds backoff_{0};
  struct Flight {
    Done done;
    bool publication = false;
  };
  std::map<int, Flight> in_flight_;  // by message id
  int marker_mid_ = 0;  // the marker topic's subscription, until answered
  std::map<uint64_t, Done> markers_;
  uint64_t marker_sent_ = 0;
  std::string pending_why_;  // why the broker refused the connection
  int refused_rc_ = 0;       // set when it did
  // The thread running the loop's rounds: a caller's while it drives, the
  // loop thread's once wanted, or one lent to it.
  std::atomic<std::thread::id> loop_id_{};
  // Loop thread only.
  std::vector<Event> events_out_;
  bool handed_values_ = false;  // the last round gave the owner messages
  // The loop thread while it calls back (call_back) rather than running a
  // round: a publication of its notifiers is written at once, as any
  // caller's, not queued for a round that a worker takes up once woken.
  std::atomic<std::thread::id> calling_back_{};
  uint64_t ended_ = 0;  // connections ended so far
  Link *next_started_ = nullptr;  // the list of started links, for fork()
};

// SIGPIPE blocked on the calling thread for its lifetime, unless it was
// already: the client writes to the broker's socket on a caller's thread
// too (a publication, a drive's rounds), and a write to a broker that has
// gone must fail, not kill a process that did not ask for it. One raised
// meanwhile is taken before the mask is restored.
class SigpipeHeld {
 public:
  SigpipeHeld() noexcept;
  ~SigpipeHeld();
  SigpipeHeld(const SigpipeHeld &) = delete;
  SigpipeHeld &operator=(const SigpipeHeld &) = delete;

 private:
  bool restore_ = false;
};

// What the link's two files (link.cpp, operations.cpp) share of
// libmosquitto: its results as errno values, and the clock its keepalive
// counts in.

// The client's own clock for its keepalive: whole seconds of
// CLOCK_MONOTONIC, which it compares with the time of its last packet in
// and out.
inline int64_t client_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

inline int from_mosq(int rc) {
  switch (rc) {
    case MOSQ_ERR_SUCCESS: return 0;
    case MOSQ_ERR_NOMEM: return -ENOMEM;
    case MOSQ_ERR_NO_CONN: return -ENOTCONN;
    case MOSQ_ERR_CONN_LOST: return -ECONNRESET;
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_OVERSIZE_PACKET: return -EMSGSIZE;
    // What the socket said: out of memory, or the connection failed under
    // the call (EPIPE, ECONNRESET, ...), which callers are told as such.
    case MOSQ_ERR_ERRNO: return errno == ENOMEM ? -ENOMEM : -ECONNRESET;
    default: return -EIO;
  }
}

// A reason code of the broker's acknowledgement: below 0x80 is success
// (0x10, "no matching subscribers", included).
inline int from_reason(int reason) {
  if (reason < 0x80) return 0;
  switch (reason) {
    case MQTT_RC_NOT_AUTHORIZED: return -EACCES;
    case MQTT_RC_PACKET_TOO_LARGE:
    case MQTT_RC_MESSAGE_RATE_TOO_HIGH: return -EMSGSIZE;
    case MQTT_RC_QUOTA_EXCEEDED: return -EAGAIN;
    default: return -EIO;
  }
}

}  // namespace kiv::broker
