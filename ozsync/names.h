// Internal: each channel's word and the state key it publishes under, the
// one list that the channels, the ozsync command and the tests that check
// the roles table read. Not installed: a foreign reader finds the keys in
// the README's table of states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include <ozsync/ozsync.h>

namespace ozsync::names {

struct ChannelName {
  const char *word;       // as in ozsync_notify_<word>
  sync_types type;
  const char *state_key;  // ATA: the port's number follows it
};

inline constexpr ChannelName kChannels[] = {
    {"ata", sync_type_ata, "STATE_ATA_SYNC_STATE"},
    {"cable", sync_type_cable, "STATE_CABLE_SYNC_STATE"},
    {"wifi", sync_type_wifi, "STATE_WIFI_SYNC_STATE"},
    {"dsl", sync_type_dsl, "STATE_DSL_SYNC_STATE"},
    {"fiber", sync_type_fiber, "STATE_FIBER_SYNC_STATE"},
    {"mobile", sync_type_mobile, "STATE_MOBILE_SYNC_STATE"},
    {"meshwan", sync_type_meshwan, "STATE_MESHWAN_SYNC_STATE"},
};

// The ATA ports that can be listened for.
inline constexpr uint32_t kAtaPorts = 4;

// In the order of the sync types, which start at 1 with ATA.
constexpr bool in_type_order() {
  for (size_t i = 0; i < std::size(kChannels); ++i)
    if (kChannels[i].type != static_cast<sync_types>(i + 1)) return false;
  return true;
}
static_assert(in_type_order(), "kChannels in the order of sync_types");

// A channel's names; null for a type that is no channel.
constexpr const ChannelName *of(sync_types type) {
  const auto i = static_cast<size_t>(type);
  return i >= 1 && i <= std::size(kChannels) ? &kChannels[i - 1] : nullptr;
}

}  // namespace ozsync::names
