// Internal to the broker link (link.cpp, operations.cpp): libmosquitto's
// results as errno values, and the clock its keepalive counts in.
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace kiv::broker {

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
