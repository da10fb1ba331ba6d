// The links the ozsync command reads: each channel, and each ATA port the
// library can listen for, with its state key, and the endpoint the command
// reaches the broker with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kivipc.h>
#include <ozsync/ozsync.h>

#include "tools/format.h"

namespace ozcli {

struct Link {
  const Channel *channel;
  uint32_t port;  // ATA only
};

// The links of the named channels, all when none is named, in the order of
// kChannels (ATA on ports 0 to 3), mesh WAN last: whoever sees a mesh WAN
// record arrive knows that every other link is subscribed already.
std::vector<Link> links_of(const std::vector<std::string> &words);

// "dsl", and "ata0" to "ata3" for the ATA ports.
std::string link_name(const Link &link);
// Where the library publishes the link's records: the channel's state key,
// with the port after it for ATA.
std::string state_key(const Link &link);
// The link whose records a state holds (any ATA port), if any.
std::optional<Link> link_of_state(std::string_view state);
// The port of an ATA link; none for the others.
std::optional<long long> port_of(const Link &link);

// Every word a link is named by: the channel words, "ata" standing for its
// four ports, and "ata0" to "ata3".
std::vector<std::string> link_words();
// Whether the word names the link.
bool names_link(const std::string &word, const Link &link);

// Listens through the channel's own function, with no buffer of ours: each
// record is handed to cb, which must take what it needs before it returns.
int listen_link(kivipc_handle ep, const Link &link, ozsync_listen_cb cb, void *ctx);
void stop_link(kivipc_handle ep, const Link &link);

// An endpoint of this program, destroyed on every path.
struct Endpoint {
  kivipc_handle h = nullptr;
  Endpoint() = default;
  Endpoint(const Endpoint &) = delete;
  Endpoint &operator=(const Endpoint &) = delete;
  ~Endpoint() { kivipc_destroy(h); }
};

// Makes the endpoint on the broker that KIVIPC_BROKER names; false, with
// the reason on stderr, when none is named or it cannot be reached. Without
// a broker the host's state service stays inside this process, where a
// publication would reach no one.
bool open_endpoint(Endpoint &ep);

}  // namespace ozcli
