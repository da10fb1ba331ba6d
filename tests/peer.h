// What the two-process tests and their peer program agree on: one record per
// channel and seed, published through the channel's own notify, and a line
// of text for a record that holds every member, so that what a listener got
// compares with what the publisher sent.
#pragma once

#include <ozsync/ozsync.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace peer {

// ATA records go out on this port.
constexpr uint32_t kAtaPort = 2;

inline constexpr std::string_view kChannels[] = {
    "ata", "cable", "wifi", "dsl", "fiber", "mobile", "meshwan"};

// The values of the record for seed; distinct per seed in every member.
struct Values {
  ozsync_state state;
  unsigned long ds, us;
  int32_t small;  // 1..3: standards, modes
  std::string text;
};

inline Values values(unsigned seed) {
  return {seed % 2 ? SYNC_SHOWTIME : SYNC_TRAINING, 1000ul + seed,
          500ul + seed, static_cast<int32_t>(seed % 3 + 1),
          "if" + std::to_string(seed)};
}

// Publishes the record of channel for seed; the channel's result, or -1 for
// a channel with no such name.
inline int notify(std::string_view channel, kivipc_handle h, unsigned seed) {
  const Values v = values(seed);
  if (channel == "ata")
    return ozsync_notify_ata(h, kAtaPort, v.state, v.ds, v.us, v.text.c_str());
  if (channel == "cable")
    return ozsync_notify_cable(h, v.state, v.ds, v.us, 100ul + seed,
                               v.text.c_str());
  if (channel == "wifi") {
    ozsync_wifi_info info{1, v.ds, v.us, v.ds / 2, v.us / 2,
                          static_cast<int32_t>(seed % 100), v.text.c_str()};
    return ozsync_notify_wifi(h, v.state, &info);
  }
  if (channel == "dsl") {
    ozsync_dsl_info info{};
    info.version = 1;
    info.standard = v.small;
    info.phy_rate_us = v.us * 2;
    info.phy_rate_ds = v.ds * 2;
    info.rate_us = v.us;
    info.rate_ds = v.ds;
    return ozsync_notify_dsl(h, v.state, &info);
  }
  if (channel == "fiber") {
    ozsync_fiber_info info{2, v.small, v.us, v.ds,
                           static_cast<uint32_t>(1500 + seed)};
    return ozsync_notify_fiber(h, v.state, &info);
  }
  if (channel == "mobile") {
    ozsync_mobile_info info{};
    info.version = 1;
    info.opmode = v.small;
    info.rat = v.small + 1;
    info.rate_ds = v.ds;
    info.rate_us = v.us;
    info.max_cnt = static_cast<int32_t>(seed);
    return ozsync_notify_mobile(h, v.state, &info);
  }
  if (channel == "meshwan")
    return ozsync_notify_meshwan(h, v.state, static_cast<uint32_t>(v.ds),
                                 static_cast<uint32_t>(v.us));
  return -1;
}

// Room for a record of any channel.
union Buffer {
  ata_sync ata;
  cable_sync cable;
  wifi_sync wifi;
  dsl_sync dsl;
  fiber_sync fiber;
  mobile_sync mobile;
  meshwan_sync meshwan;
};

// Listens to channel on h into b through the channel's own listen.
inline int listen(std::string_view channel, kivipc_handle h, Buffer &b,
                  ozsync_listen_cb cb, void *ctx) {
  if (channel == "ata") return ozsync_listen_ata(h, kAtaPort, &b.ata, cb, ctx);
  if (channel == "cable") return ozsync_listen_cable(h, &b.cable, cb, ctx);
  if (channel == "wifi") return ozsync_listen_wifi(h, &b.wifi, cb, ctx);
  if (channel == "dsl") return ozsync_listen_dsl(h, &b.dsl, cb, ctx);
  if (channel == "fiber") return ozsync_listen_fiber(h, &b.fiber, cb, ctx);
  if (channel == "mobile") return ozsync_listen_mobile(h, &b.mobile, cb, ctx);
  if (channel == "meshwan") return ozsync_listen_meshwan(h, &b.meshwan, cb, ctx);
  return -1;
}

// Stops it again, releasing the strings of the buffer.
inline void stop(std::string_view channel, kivipc_handle h) {
  if (channel == "ata") ozsync_listen_stop_ata(h, kAtaPort);
  if (channel == "cable") ozsync_listen_stop_cable(h);
  if (channel == "wifi") ozsync_listen_stop_wifi(h);
  if (channel == "dsl") ozsync_listen_stop_dsl(h);
  if (channel == "fiber") ozsync_listen_stop_fiber(h);
  if (channel == "mobile") ozsync_listen_stop_mobile(h);
  if (channel == "meshwan") ozsync_listen_stop_meshwan(h);
}

inline std::string common(const char *channel, const common_sync &c) {
  char buf[128];
  snprintf(buf, sizeof buf, "%s state=%d ds=%lu us=%lu", channel,
           static_cast<int>(c.sync_state), c.sync_rate_ds, c.sync_rate_us);
  return buf;
}

inline std::string str(const char *s) { return s ? s : "(null)"; }

// Every member of a record a listener received, as one line.
inline std::string describe(sync_types type, const void *record) {
  char buf[256];
  switch (type) {
    case sync_type_ata: {
      auto *r = static_cast<const ata_sync *>(record);
      snprintf(buf, sizeof buf, " nr=%u ifname=%s", r->nr,
               str(r->ifname).c_str());
      return common("ata", r->common) + buf;
    }
    case sync_type_cable: {
      auto *r = static_cast<const cable_sync *>(record);
      snprintf(buf, sizeof buf, " initstate=%s pktlen=%lu",
               str(r->initstate).c_str(), r->extended_packet_length);
      return common("cable", r->common) + buf;
    }
    case sync_type_wifi: {
      auto *r = static_cast<const wifi_sync *>(record);
      snprintf(buf, sizeof buf, " avg=%lu/%lu quality=%d ifname=%s",
               r->rate_ds_avg, r->rate_us_avg, static_cast<int>(r->quality),
               str(r->ifname).c_str());
      return common("wifi", r->common) + buf;
    }
    case sync_type_dsl: {
      auto *r = static_cast<const dsl_sync *>(record);
      snprintf(buf, sizeof buf, " standard=%d phy=%lu/%lu",
               static_cast<int>(r->dsl_standard), r->phy_rate_ds,
               r->phy_rate_us);
      return common("dsl", r->common) + buf;
    }
    case sync_type_fiber: {
      auto *r = static_cast<const fiber_sync *>(record);
      snprintf(buf, sizeof buf, " standard=%d frame=%u",
               static_cast<int>(r->fiber_standard), r->max_frame_size);
      return common("fiber", r->common) + buf;
    }
    case sync_type_mobile: {
      auto *r = static_cast<const mobile_sync *>(record);
      snprintf(buf, sizeof buf, " opmode=%d rat=%d count=%d",
               static_cast<int>(r->opmode), static_cast<int>(r->rat),
               static_cast<int>(r->dp_count));
      return common("mobile", r->common) + buf;
    }
    case sync_type_meshwan:
      return common("meshwan",
                    static_cast<const meshwan_sync *>(record)->common);
    default:
      return "invalid";
  }
}

// The line describe() gives for the record notify() sends, written out
// member by member rather than computed by the library.
inline std::string expected(std::string_view channel, unsigned seed) {
  const Values v = values(seed);
  char head[128];
  snprintf(head, sizeof head, "%.*s state=%d ds=%lu us=%lu",
           static_cast<int>(channel.size()), channel.data(),
           static_cast<int>(v.state), v.ds, v.us);
  char tail[160] = "";
  if (channel == "ata")
    snprintf(tail, sizeof tail, " nr=%u ifname=%s", kAtaPort, v.text.c_str());
  else if (channel == "cable")
    snprintf(tail, sizeof tail, " initstate=%s pktlen=%lu", v.text.c_str(),
             100ul + seed);
  else if (channel == "wifi")
    snprintf(tail, sizeof tail, " avg=%lu/%lu quality=%u ifname=%s", v.ds / 2,
             v.us / 2, seed % 100, v.text.c_str());
  else if (channel == "dsl")
    snprintf(tail, sizeof tail, " standard=%d phy=%lu/%lu", v.small,
             v.ds * 2, v.us * 2);
  else if (channel == "fiber")
    snprintf(tail, sizeof tail, " standard=%d frame=%u", v.small, 1500 + seed);
  else if (channel == "mobile")
    snprintf(tail, sizeof tail, " opmode=%d rat=%d count=%u", v.small,
             v.small + 1, seed);
  return std::string(head) + tail;
}

}  // namespace peer
