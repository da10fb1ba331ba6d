// Internal to the host library: the MQTT 5 user properties that travel
// beside a state's value, the names they go by and what this process
// believes of them.
//
// Trust boundary: read_properties() reads properties that another process
// wrote, through a broker that may or may not have stamped them itself (a
// broker without the guard plugin passes a peer's words on as they are), and
// treats them as hostile. Whatever fails its rule is unknown, never an
// error and never a guess: a time counts only when it is a decimal of this
// boot (its boot identity equal to this process's) and not ahead of this
// boot's clock, a time in state only as such a time no later than the
// value's; a change number (and a count of updates, with one) only as a decimal in 1..2^63-1; a session
// word only as 16 lower-case hexadecimal characters (it becomes part of a
// topic, so "#" or "+" must never pass); a publisher only as 1 to
// KIVIPC_NAME_MAX printable ASCII characters. A key given twice is unknown.
// Other properties are ignored. Nothing here trusts a length it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../value.h"
#include "../wire.h"
#include "kivipc.h"

typedef struct mqtt5__property mosquitto_property;

namespace kiv::broker {

using wire::kBootChars;
using wire::kBootProperty;
using wire::kDecimalChars;
using wire::kPublishedProperty;
using wire::kPublisherProperty;
using wire::kSeqProperty;
using wire::kSessionChars;
using wire::kSessionProperty;
using wire::kSinceProperty;
using wire::kUpdatesProperty;

// This boot's identity, read once; empty when the kernel does not say (then
// no peer's time is believed).
const std::string &this_boot();

// Whether s is a session word that may be put in a topic.
bool valid_session(std::string_view s) noexcept;

// Reads the kivipc-* properties of a message into v (published_ns,
// publisher, session, seq, since_ns, updates); what is absent or fails its rule stays unknown.
// `now_ns` is CLOCK_BOOTTIME when the message was read.
void read_properties(const mosquitto_property *props, int64_t now_ns,
                     Value *v);

}  // namespace kiv::broker
