// A device's broker bridged to a central one over loopback TCP, as for a
// fleet: the device's states appear at the centre under fleet/<device>/,
// where any MQTT client of the central broker reads them.
#include <gtest/gtest.h>

#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <kivconfig.h>
#include <ozsync/ozsync.h>

#include <string>

#include "broker_support.h"
#include "peer.h"

namespace {

using namespace std::chrono_literals;
using test::Broker;

// A loopback port that was free a moment ago.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A plain MQTT client at the centre: what it last got for one topic, as the
// record it decodes to.
class CentralReader {
 public:
  CentralReader(const std::string &socket, const std::string &topic) {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(
        m_, [](mosquitto *, void *self, const mosquitto_message *msg,
               const mosquitto_property *) {
          static_cast<CentralReader *>(self)->got(msg);
        });
    connected_ = mosquitto_connect(m_, socket.c_str(), 0, 10) == 0 &&
                 mosquitto_subscribe(m_, nullptr, topic.c_str(), 1) == 0;
  }
  CentralReader(const CentralReader &) = delete;
  CentralReader &operator=(const CentralReader &) = delete;
  ~CentralReader() {
    mosquitto_destroy(m_);
    mosquitto_lib_cleanup();
  }

  bool connected() const { return connected_; }

  // Serves the connection for `limit`, or until `want` has been read.
  bool read_until(const std::string &want, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (last_ != want && std::chrono::steady_clock::now() < end)
      if (mosquitto_loop(m_, 20, 1) != MOSQ_ERR_SUCCESS) return false;
    return last_ == want;
  }
  bool retained() const { return retained_; }

 private:
  void got(const mosquitto_message *msg) {
    auto *rec = static_cast<dsl_sync *>(
        config_buf2struct(msg->payload, static_cast<size_t>(msg->payloadlen),
                          OZSYNC_STATES_struct, OZSYNC_STATES_dsl_sync_struct));
    last_ = rec ? peer::describe(sync_type_dsl, rec) : "undecodable";
    retained_ = msg->retain;
    dsl_sync_free(rec);
  }

  mosquitto *m_ = nullptr;
  bool connected_ = false;
  std::string last_;
  bool retained_ = false;
};

TEST(Bridge, DeviceRecordReachesTheCentre) {
  const int port = free_port();
  Broker central("listener " + std::to_string(port) + " 127.0.0.1\n"
                 "allow_anonymous true\n");
  ASSERT_TRUE(central.started());
  Broker device("connection central\n"
                "address 127.0.0.1:" + std::to_string(port) + "\n"
                "cleansession true\n"
                "restart_timeout 1\n"
                "topic kivipc/state/# out 1 \"\" fleet/dev1/\n");
  ASSERT_TRUE(device.started());

  const std::string topic = "fleet/dev1/kivipc/state/STATE_DSL_SYNC_STATE";
  CentralReader live(central.socket(), topic);
  ASSERT_TRUE(live.connected());

  // The bridge may still be connecting: publish on the device until the
  // centre reads one.
  const std::map<std::string, std::string> on_device{
      {"KIVIPC_BROKER", device.socket()}};
  unsigned seed = 0;
  bool crossed = false;
  while (!crossed && seed < 50) {
    ++seed;
    ASSERT_EQ(test::run(test::peer_command(
                            {"notify", "dsl", std::to_string(seed)}),
                        on_device),
              0);
    crossed = live.read_until(peer::expected("dsl", seed), 200ms);
  }
  EXPECT_TRUE(crossed) << "nothing crossed the bridge";

  // The centre keeps it for readers that come later.
  CentralReader late(central.socket(), topic);
  ASSERT_TRUE(late.connected());
  EXPECT_TRUE(late.read_until(peer::expected("dsl", seed), 5s));
  EXPECT_TRUE(late.retained());
}

}  // namespace
