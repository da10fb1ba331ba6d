/*
 * Turns channel words into links, links into names and state keys, and a state key back into its
 * link, then starts or stops listening on a link. A Link points into the kChannels table instead
 * of copying a row, and the row's type decides how it is handled: only ATA adds a port number to
 * its name and key. A command fills an Endpoint through open_endpoint first, then hands its handle
 * to listen_link, and later to stop_link with the same link.
 */
#include "tools/links.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <kivmeta.h>

namespace ozcli {

namespace {

constexpr const char *kBrokerVariable = "KIVIPC_BROKER";
constexpr const char *kEndpointName = "ozsync-cli";

}  // namespace

// The outer loop runs over the table, not the words, so a repeated word adds no second link and an
// unknown one is ignored. Only whole channel words match: "ata" gives the four ports, while "ata2"
// gives nothing here.
std::vector<Link> links_of(const std::vector<std::string> &words) {
  std::vector<Link> links;
  for (const Channel &c : kChannels) {
    bool wanted = words.empty();
    for (const std::string &w : words) wanted = wanted || w == c.word;
    if (!wanted) continue;
    if (c.type == sync_type_ata)
      for (uint32_t port = 0; port < kAtaPorts; ++port) links.push_back({&c, port});
    else
      links.push_back({&c, 0});
  }
  return links;
}

std::string link_name(const Link &link) {
  std::string name = link.channel->word;
  if (link.channel->type == sync_type_ata) name += std::to_string(link.port);
  return name;
}

std::string state_key(const Link &link) {
  std::string key = link.channel->state_key;
  if (link.channel->type == sync_type_ata) key += std::to_string(link.port);
  return key;
}

// Undoes state_key. Channels other than ATA must match their key exactly; ATA needs its key plus
// at least one more character, so the bare ATA key names no link.
std::optional<Link> link_of_state(std::string_view state) {
  for (const Channel &c : kChannels) {
    const std::string_view key = c.state_key;
    if (state == key && c.type != sync_type_ata) return Link{&c, 0};
    if (c.type != sync_type_ata || state.size() <= key.size() ||
        state.substr(0, key.size()) != key)
      continue;
    // A port's number, in plain decimal.
    const std::string_view digits = state.substr(key.size());
    uint32_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The whole rest must be digits that fit 32 bits, with no leading zero: "0" and "12" pass,
    // "07", "1x" and "" do not. Each port thus has one spelling, the one state_key writes. The
    // port is not held to kAtaPorts.
    if (ec == std::errc() && end == digits.data() + digits.size() &&
        (digits.size() == 1 || digits[0] != '0'))
      return Link{&c, port};
  }
  return std::nullopt;
}

// The port field is 0 for other channels too, so the type has to tell "port 0" from "no port".
std::optional<long long> port_of(const Link &link) {
  if (link.channel->type != sync_type_ata) return std::nullopt;
  return link.port;
}

std::vector<std::string> link_words() {
  std::vector<std::string> words;
  for (const Channel &c : kChannels) words.emplace_back(c.word);
  for (const Link &l : links_of({"ata"})) words.push_back(link_name(l));
  return words;
}

// For port 2 of ATA both "ata" and "ata2" match, but "ata1" does not.
bool names_link(const std::string &word, const Link &link) {
  return word == link.channel->word || word == link_name(link);
}

int listen_link(kivipc_handle ep, const Link &link, ozsync_listen_cb cb, void *ctx) {
  // No buffers: each listener copies into its own storage, and the mobile
  // channel hands over the decoded record.
  switch (link.channel->type) {
    case sync_type_ata: return ozsync_listen_ata(ep, link.port, nullptr, cb, ctx);
    case sync_type_cable: return ozsync_listen_cable(ep, nullptr, cb, ctx);
    case sync_type_wifi: return ozsync_listen_wifi(ep, nullptr, cb, ctx);
    case sync_type_dsl: return ozsync_listen_dsl(ep, nullptr, cb, ctx);
    case sync_type_fiber: return ozsync_listen_fiber(ep, nullptr, cb, ctx);
    case sync_type_mobile: return ozsync_listen_mobile(ep, nullptr, cb, ctx);
    case sync_type_meshwan: return ozsync_listen_meshwan(ep, nullptr, cb, ctx);
    default: return -1;
  }
}

void stop_link(kivipc_handle ep, const Link &link) {
  switch (link.channel->type) {
    case sync_type_ata: ozsync_listen_stop_ata(ep, link.port); break;
    case sync_type_cable: ozsync_listen_stop_cable(ep); break;
    case sync_type_wifi: ozsync_listen_stop_wifi(ep); break;
    case sync_type_dsl: ozsync_listen_stop_dsl(ep); break;
    case sync_type_fiber: ozsync_listen_stop_fiber(ep); break;
    case sync_type_mobile: ozsync_listen_stop_mobile(ep); break;
    case sync_type_meshwan: ozsync_listen_stop_meshwan(ep); break;
    default: break;
  }
}

bool open_endpoint(Endpoint &ep) {
  const char *broker = getenv(kBrokerVariable);
  // A variable set to the empty string counts as not set.
  if (!broker || !*broker) {
    fprintf(stderr, "ozsync: no broker configured: set %s to the path of the broker's socket\n",
            kBrokerVariable);
    return false;
  }
  ep.h = kivipc_create(kEndpointName);
  // The host says why: no socket, permission denied, the protocol refused,
  // not authorized, no answer in time. An endpoint that would connect
  // once the broker starts is no use to a command that ends now.
  char why[256] = "";
  kivipc_broker_error(why, sizeof why);
  // A handle alone does not prove a connection, so a reason in the buffer fails the call as well.
  // The handle then stays in ep, whose destructor releases it.
  if (!ep.h || *why) {
    fprintf(stderr, "ozsync: cannot connect to the broker at %s%s%s\n", broker,
            *why ? ": " : "", why);
    return false;
  }
  return true;
}

}  // namespace ozcli
