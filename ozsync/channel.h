// Internal: what every channel does the same way, written once.
//
// A channel is a constant Channel<T> (its words, keys, accessors and
// messages); listen<C>, stop<C> and relay<C> are the listen sequence, the
// stop sequence and the event relay for it. The messages are functions, not
// format strings, so that the compiler checks every format against its
// arguments. The pieces bind() and unbind() serve channels whose listen and
// stop are their own.
#pragma once

#include <cstring>
#include <memory>
#include <type_traits>

#include <kivlog.h>
#include <ozsync/ozsync.h>

namespace ozsync::channel {

template <typename T>
struct Channel {
  using Record = T;

  const char *word;       // also the tag of a transient endpoint
  const char *state_key;  // null where it is made per call (ATA)
  ozsync_userdata_key *key;
  sync_types type;
  const config_struct_desc *const *desc;  // read at run time
  const char *relay_name;

  T *(*getcfg)();
  void (*free)(T *);
  int (*register_cbdata)(kivipc_handle, const char *, void (*)(T *, void *),
                         void *);
  int (*unregister)(kivipc_handle, const char *);

  void (*listen_failed)(const char *endpoint);
  void (*start_listen)(const char *endpoint);
  void (*stop_listen)(const char *endpoint);
  void (*sync_event)(const T &received, const char *receiver,
                     const char *state);
};

// The listen-failed, start-listen and stop-listen lines of a channel that
// words them the common way; the literal word keeps every format visible to
// the compiler.
#define OZSYNC_LISTEN_LINES(word)                                         \
  .listen_failed =                                                        \
      [](const char *ep) {                                                \
        ozsync_log_err(word " listen failed for endpoint %s", ep);        \
      },                                                                  \
  .start_listen =                                                         \
      [](const char *ep) {                                                \
        ozsync_log(word " start listen for endpoint %s", ep);             \
      },                                                                  \
  .stop_listen = [](const char *ep) {                                     \
    ozsync_log(word " stop listen for endpoint %s", ep);                  \
  }

template <auto &C>
using RecordOf = typename std::remove_cvref_t<decltype(C)>::Record;

// A record released through its family's free on every path.
template <typename T>
using Owned = std::unique_ptr<T, void (*)(T *)>;

// The name ozsync_transient_kivipc(tag) gives the endpoint it makes.
void transient_name(const char *tag, char *buf, size_t cap);

// The endpoint of one publication: the caller's, or a transient one made for
// it. kivipc_destroy() runs on every path, with null for the caller's own.
class Sender {
 public:
  explicit Sender(kivipc_handle caller) : caller_(caller) {}
  Sender(const Sender &) = delete;
  Sender &operator=(const Sender &) = delete;
  ~Sender() { kivipc_destroy(transient_); }

  // False when the caller gave none and no transient endpoint can be made.
  bool open(const char *word) {
    if (!caller_) transient_ = ozsync_transient_kivipc(word);
    return get() != nullptr;
  }
  kivipc_handle get() const { return caller_ ? caller_ : transient_; }
  const char *name() const { return kivipc_get_name(get()); }
  // The name of the endpoint in use, before open(): a refusal that needs no
  // endpoint names the one it would have used without making it (which,
  // over a broker, would wait for a connection).
  const char *name_before_open(const char *word) {
    if (caller_) return kivipc_get_name(caller_);
    transient_name(word, unopened_, sizeof unopened_);
    return unopened_;
  }

 private:
  kivipc_handle caller_;
  kivipc_handle transient_ = nullptr;
  char unopened_[128] = {};
};

// Bad input and a missing record are refused with one error line.
template <auto &C>
bool have_input(const void *info) {
  if (info) return true;
  ozsync_log_err("%s sync notify failed: no input record", C.word);
  return false;
}

template <auto &C>
Owned<RecordOf<C>> make_record() {
  Owned<RecordOf<C>> r(C.getcfg(), C.free);
  if (!r) ozsync_log_err("%s sync notify failed: no record", C.word);
  return r;
}

// Every unsigned long member is published as its low 32 bits, whatever the
// publisher's target: a 32-bit reader cannot hold more, refuses the record
// and hands its listeners defaults instead.
inline unsigned long low32(uint64_t value) {
  return static_cast<uint32_t>(value);
}

// The DSL and fiber rule: showtime needs a known line standard, and a state
// outside 0..7 is never published. A refusal gives kRefused.
constexpr int kRefused = 1;
constexpr bool consistent(ozsync_state state, int32_t standard) {
  if (static_cast<uint32_t>(state) > SYNC_BAD_CABLE) return false;
  return state != SYNC_SHOWTIME || standard != 0;
}

// The event relay: copy the received record into the listener's buffer and
// call back, also when the copy failed.
template <auto &C>
void relay(RecordOf<C> *received, void *context) {
  auto *l = static_cast<ozsync_listener *>(context);
  C.sync_event(*received, kivipc_get_name(l->endpoint),
               ozsync_state2str(received->common.sync_state));
  if (config_copymembers(*C.desc, received, l->data) < 0)
    ozsync_log_err("%s: config_copymembers() failed", C.relay_name);
  if (l->callback) l->callback(C.type, l->data, l->context);
}

// Clears the caller's buffer (also when binding then fails) and binds one
// listener under key.
template <typename T>
ozsync_listener *bind(kivipc_handle endpoint, T *buffer,
                      ozsync_listen_cb callback, void *context,
                      ozsync_userdata_key *key) {
  if (buffer) memset(static_cast<void *>(buffer), 0, sizeof(T));
  return ozsync_listen_set_userdata(endpoint, buffer, callback, context, key);
}

// Releases the listener's buffer strings and detaches it (which releases
// the listener). Only once its notifier is unregistered: see unbind().
template <auto &C>
void release(kivipc_handle endpoint, ozsync_userdata_key *key) {
  if (ozsync_listener *l = ozsync_listen_get_userdata(endpoint, key))
    config_freemembers(*C.desc, l->data);
  ozsync_listen_unset_userdata(endpoint, key);
}

// Unregisters first: once that has returned the host delivers nothing more
// to the listener, so its buffer's strings and the listener itself can go.
// A refused unregistration leaves both as they were, since the notifier may
// still run; a later stop that succeeds releases them. The result is the
// unregistration's.
template <auto &C>
int unbind(kivipc_handle endpoint, ozsync_userdata_key *key,
           const char *state_key) {
  int r = C.unregister(endpoint, state_key);
  if (r >= 0) release<C>(endpoint, key);
  return r;
}

template <auto &C>
int listen(kivipc_handle endpoint, RecordOf<C> *buffer,
           ozsync_listen_cb callback, void *context) {
  static_assert(C.key && C.state_key, "a channel with a fixed key");
  ozsync_listener *l = bind(endpoint, buffer, callback, context, C.key);
  if (!l) {
    C.listen_failed(kivipc_get_name(endpoint));
    return -1;
  }
  C.start_listen(kivipc_get_name(endpoint));
  // On failure the listener stays bound until the stop.
  return C.register_cbdata(endpoint, C.state_key, relay<C>, l);
}

template <auto &C>
int stop(kivipc_handle endpoint) {
  static_assert(C.key && C.state_key, "a channel with a fixed key");
  C.stop_listen(kivipc_get_name(endpoint));
  return unbind<C>(endpoint, C.key, C.state_key);
}

}  // namespace ozsync::channel
