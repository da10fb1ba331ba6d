// Internal to the broker client (client.cpp, field.cpp): the topics of the
// states and of what the broker's plugin writes beside them.
#pragma once

#include <string_view>

namespace kiv::broker {

constexpr std::string_view kStatePrefix = "kivipc/state/";
constexpr std::string_view kHistoryPrefix = "kivipc/history/";
// A session's word, written by the broker's plugin alone: "alive" from a
// connection's first publication, "exited" after its DISCONNECT, "gone"
// when it ended otherwise.
constexpr std::string_view kSessionPrefix = "kivipc/session/";
// A session's beats as the plugin saw them (kivmeta_alive_every()):
// "<interval ms> <CLOCK_BOOTTIME ns> <boot>", retained, the plugin's alone.
constexpr std::string_view kAlivePrefix = "kivipc/alive/";
// What keeps the broker from saving, retained, the plugin's alone: "ok"
// while every save succeeds.
constexpr std::string_view kUnsavedTopic = "kivipc/broker/unsaved";

}  // namespace kiv::broker
