// The command's metrics: the exposition of a device's links and of a fleet
// as the centre holds it, and the tiny HTTP server that answers /metrics,
// tried on loopback with well-behaved and hostile clients. That Prometheus
// itself accepts the outputs is tests/metrics-check's part (promtool).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ozsync/ozsync.h>

#include "tools/http.h"
#include "tools/metrics.h"

namespace {

using namespace ozcli;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The samples of an exposition, by the series' text (name and labels), and
// a check of the format's rules that this test can see: each family's HELP
// and TYPE once, before its samples, and no family split by another.
std::map<std::string, std::string> samples(const std::string &text) {
  std::map<std::string, std::string> out;
  std::set<std::string> finished;
  std::string current;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_FALSE(finished.count(name)) << "family split: " << name;
      if (!current.empty()) finished.insert(current);
      current = name;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      EXPECT_EQ(line.substr(7, current.size()), current) << line;
      continue;
    }
    const size_t sp = line.rfind(' ');
    EXPECT_NE(sp, std::string::npos) << line;
    const std::string series = line.substr(0, sp);
    EXPECT_EQ(series.substr(0, current.size()), current) << "outside its family: " << line;
    EXPECT_FALSE(out.count(series)) << "twice: " << line;
    out[series] = line.substr(sp + 1);
  }
  return out;
}

LinkSample dsl_showtime() {
  LinkSample s;
  s.link = "dsl";
  s.channel = "dsl";
  s.has_record = true;
  s.decodes = true;
  s.state = SYNC_SHOWTIME;
  s.up = true;
  s.age_s = 7;
  s.changes = 14;
  s.rate_ds_kbit = 100000;
  s.rate_us_kbit = 40000;
  s.publisher_alive = 1;
  return s;
}

TEST(LinkExposition, ShowsWhatStatusKnowsInBaseUnits) {
  LinkSample mobile;
  mobile.link = "mobile";
  mobile.channel = "mobile";
  mobile.has_record = true;
  mobile.decodes = false;  // a foreign writer's value
  LinkSample fiber;        // no record: no series at all
  fiber.link = fiber.channel = "fiber";
  LinkSample ata = dsl_showtime();
  ata.link = "ata2";
  ata.channel = "ata";
  ata.state = 42;  // a state without a name
  ata.up = false;
  ata.since_s = 3;
  ata.updates = 9;
  ata.publisher_alive = 0;
  ata.rate_ds_kbit = 4294967295UL;  // the largest a record carries

  const auto m = samples(link_exposition({dsl_showtime(), mobile, fiber, ata}, false));
  const std::map<std::string, std::string> want = {
      {R"(ozsync_link_state{link="dsl",channel="dsl",state="showtime"})", "1"},
      {R"(ozsync_link_state{link="dsl",channel="dsl",state="no_sync"})", "0"},
      {R"(ozsync_link_state{link="mobile",channel="mobile",state="undecodable"})", "1"},
      {R"(ozsync_link_state{link="mobile",channel="mobile",state="showtime"})", "0"},
      {R"(ozsync_link_state{link="ata2",channel="ata",state="42"})", "1"},
      {R"(ozsync_link_up{link="dsl",channel="dsl"})", "1"},
      {R"(ozsync_link_up{link="mobile",channel="mobile"})", "0"},
      {R"(ozsync_link_up{link="ata2",channel="ata"})", "0"},
      {R"(ozsync_link_publication_age_seconds{link="dsl",channel="dsl"})", "7"},
      {R"(ozsync_link_state_seconds{link="ata2",channel="ata"})", "3"},
      {R"(ozsync_link_state_changes_total{link="dsl",channel="dsl"})", "14"},
      {R"(ozsync_link_updates_total{link="ata2",channel="ata"})", "9"},
      // kbit/s to bytes/s: 100000 kbit/s are 12.5 MB/s.
      {R"(ozsync_link_rate_downstream_bytes_per_second{link="dsl",channel="dsl"})", "12500000"},
      {R"(ozsync_link_rate_upstream_bytes_per_second{link="dsl",channel="dsl"})", "5000000"},
      {R"(ozsync_link_rate_downstream_bytes_per_second{link="ata2",channel="ata"})",
       "536870911875"},
      {R"(ozsync_link_publisher_alive{link="dsl",channel="dsl"})", "1"},
      {R"(ozsync_link_publisher_alive{link="ata2",channel="ata"})", "0"},
      {"ozsync_broker_saves", "0"},
  };
  for (const auto &[series, value] : want) {
    ASSERT_TRUE(m.count(series)) << series;
    EXPECT_EQ(m.at(series), value) << series;
  }
  // What is not known is left out, not shown as zero: the rates of a value
  // that does not decode, the publisher of a foreign one, a link without a
  // record.
  for (const auto &[series, value] : m) {
    EXPECT_EQ(series.find("fiber"), std::string::npos) << series;
    if (series.find("mobile") != std::string::npos) {
      EXPECT_TRUE(series.rfind("ozsync_link_state{", 0) == 0 ||
                  series.rfind("ozsync_link_up{", 0) == 0)
          << series;
    }
  }
  EXPECT_FALSE(m.count(R"(ozsync_link_state_seconds{link="dsl",channel="dsl"})"));
}

TEST(LinkExposition, EscapesLabelValues) {
  EXPECT_EQ(label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  // UTF-8 stays; bytes that are not UTF-8 become U+FFFD, one each.
  const std::pair<std::string, std::string> utf8[] = {
      {"g\xc3\xa9r\xc3\xa9", "g\xc3\xa9r\xc3\xa9"},
      {"\xf0\x9f\x93\xa1", "\xf0\x9f\x93\xa1"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xc3", "\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},          // overlong '/'
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
  };
  for (const auto &[in, want] : utf8) EXPECT_EQ(label_value(in), want) << in;
  FleetView v;
  v.record("dev\"ice\n", "dsl", SYNC_SHOWTIME, 1, 1);
  const std::string text = v.exposition({}, true);
  EXPECT_NE(text.find(R"(device="dev\"ice\n")"), std::string::npos) << text;
  samples(text);
}

TEST(FleetExposition, AggregatesByDefaultAndDevicesOnRequest) {
  FleetView v;
  v.connected(true);
  // Three devices in DSL showtime, one training, one that does not decode;
  // bridges: two connected, one down, the others never said.
  for (const char *d : {"a", "b", "c"}) v.record(d, "dsl", SYNC_SHOWTIME, 100000, 40000);
  v.record("d", "dsl", SYNC_TRAINING, 0, 0);
  v.record("e", "dsl", std::nullopt, 0, 0);
  v.record("a", "mobile", SYNC_NO_SYNC, 0, 0);
  v.record("a", "dsl", SYNC_SHOWTIME, 90000, 40000);  // a newer record replaces
  v.bridge("a", true);
  v.bridge("b", true);
  v.bridge("c", false);

  const auto m = samples(v.exposition({}, false));
  const std::map<std::string, std::string> want = {
      {"ozsync_fleet_reader_connected", "1"},
      {R"(ozsync_fleet_devices{reachable="true"})", "2"},
      {R"(ozsync_fleet_devices{reachable="false"})", "1"},
      {R"(ozsync_fleet_devices{reachable="unknown"})", "2"},
      {"ozsync_fleet_devices_unreachable", "1"},
      {R"(ozsync_fleet_links{link="dsl",state="showtime"})", "3"},
      {R"(ozsync_fleet_links{link="dsl",state="training"})", "1"},
      {R"(ozsync_fleet_links{link="dsl",state="undecodable"})", "1"},
      {R"(ozsync_fleet_links{link="dsl",state="no_sync"})", "0"},
      {R"(ozsync_fleet_links{link="mobile",state="no_sync"})", "1"},
      {R"(ozsync_fleet_links{link="mobile",state="showtime"})", "0"},
  };
  for (const auto &[series, value] : want) {
    ASSERT_TRUE(m.count(series)) << series;
    EXPECT_EQ(m.at(series), value) << series;
  }
  // No device's name by default: a million devices are not a million series.
  for (const auto &[series, value] : m) EXPECT_EQ(series.find("device="), std::string::npos);

  const auto one = samples(v.exposition({"a", "nobody"}, false));
  EXPECT_EQ(one.at(R"(ozsync_fleet_device_reachable{device="a"})"), "1");
  EXPECT_EQ(one.at(R"(ozsync_fleet_link_state{device="a",link="dsl",state="showtime"})"), "1");
  EXPECT_EQ(one.at(R"(ozsync_fleet_link_up{device="a",link="mobile"})"), "0");
  EXPECT_EQ(one.at(R"(ozsync_fleet_link_rate_downstream_bytes_per_second{device="a",link="dsl"})"),
            "11250000");
  for (const auto &[series, value] : one)
    if (series.find("device=") != std::string::npos) {
      EXPECT_NE(series.find(R"(device="a")"), std::string::npos) << series;
    }

  const auto all = samples(v.exposition({}, true));
  EXPECT_EQ(all.at(R"(ozsync_fleet_device_reachable{device="c"})"), "0");
  // A device whose bridge never said has no reachability of its own.
  EXPECT_FALSE(all.count(R"(ozsync_fleet_device_reachable{device="d"})"));
  EXPECT_EQ(all.at(R"(ozsync_fleet_link_state{device="e",link="dsl",state="undecodable"})"),
            "1");
  EXPECT_FALSE(all.count(R"(ozsync_fleet_link_rate_downstream_bytes_per_second{device="e",link="dsl"})"));
}

TEST(Query, ValuesAreDecoded) {
  struct Case {
    const char *target, *key, *path;
    std::vector<std::string> values;
  } cases[] = {
      {"/metrics", "device", "/metrics", {}},
      {"/metrics?device=a&device=b%2Fc", "device", "/metrics", {"a", "b/c"}},
      {"/metrics?devices=all", "device", "/metrics", {}},
      {"/metrics?devices=all", "devices", "/metrics", {"all"}},
      {"/x?device", "device", "/x", {""}},
      {"/metrics?device=a+b&device=%zz%4", "device", "/metrics", {"a b", "%zz%4"}},
  };
  for (const Case &c : cases) {
    std::string path;
    EXPECT_EQ(query_values(c.target, c.key, &path), c.values) << c.target;
    EXPECT_EQ(path, c.path) << c.target;
  }
}

// ---- The server, on loopback --------------------------------------------------

// A server on 127.0.0.1 with its own thread, stopped however the test ends.
class Served {
 public:
  explicit Served(std::chrono::milliseconds deadline) : server_(deadline) {
    std::string why;
    ok_ = server_.listen("127.0.0.1:0", &why);
    EXPECT_TRUE(ok_) << why;
    thread_ = std::thread([this] {
      const auto end = Clock::now() + 60s;  // bounded whatever the test does
      while (!stop_ && Clock::now() < end)
        server_.serve(20ms, [this](const std::string &target) {
          ++requests_;
          HttpAnswer a;
          a.body = "target " + target + "\n";
          return a;
        });
    });
  }
  ~Served() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return server_.port(); }
  int requests() const { return requests_; }
  bool ok() const { return ok_; }

 private:
  HttpServer server_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

bool dial(Fd &s, int port) {
  s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return s.fd >= 0 && connect(s.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

// Everything the server sends until it closes, or until `limit`.
std::string read_all(int fd, std::chrono::milliseconds limit, bool *closed = nullptr) {
  std::string out;
  const auto end = Clock::now() + limit;
  if (closed) *closed = false;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string exchange(int port, const std::string &request) {
  Fd s;
  if (!dial(s, port)) return "no connection";
  send(s.fd, request.data(), request.size(), MSG_NOSIGNAL);
  return read_all(s.fd, 3s);
}

TEST(HttpServer, AnswersGetAndRefusesTheRest) {
  Served srv(2s);
  ASSERT_TRUE(srv.ok());
  struct Case {
    std::string request, status_line, body;
  } cases[] = {
      {"GET /metrics?device=a HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 200 OK",
       "target /metrics?device=a\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 405 ", "GET only\n"},
      {"GET\r\n\r\n", "HTTP/1.0 400 ", "bad request\n"},
      {"GET /metrics SMTP\r\n\r\n", "HTTP/1.0 400 ", "bad request\n"},
      {"GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n", "HTTP/1.0 431 ", ""},
  };
  for (const Case &c : cases) {
    const std::string answer = exchange(srv.port(), c.request);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.request.substr(0, 40) << "\n" << answer;
    const size_t head = answer.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << answer;
    EXPECT_EQ(answer.substr(head + 4), c.body);
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"),
              std::string::npos)
        << answer;
  }
  EXPECT_EQ(srv.requests(), 1);
}

TEST(HttpServer, SlowAndIdleClientsAreBoundedInTimeAndNumber) {
  Served srv(300ms);
  ASSERT_TRUE(srv.ok());
  // More idle connections than the server takes at once: the ones past the
  // bound wait in the backlog, every one is closed by its deadline, and a
  // request after them is answered.
  std::vector<Fd> idle(HttpServer::kMaxConnections + 1);
  for (Fd &s : idle) ASSERT_TRUE(dial(s, srv.port()));
  // Half a request, never finished.
  send(idle[0].fd, "GET /metrics HT", 15, MSG_NOSIGNAL);
  const auto start = Clock::now();
  for (Fd &s : idle) {
    bool closed = false;
    read_all(s.fd, 3s, &closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_LT(Clock::now() - start, 2500ms);
  const std::string answer = exchange(srv.port(), "GET /metrics HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK", 0), 0u) << answer;
  EXPECT_EQ(srv.requests(), 1);
}

TEST(HttpServer, RefusesWhatItCannotListenOn) {
  const char *bad[] = {"127.0.0.1", "localhost:9100", "127.0.0.1:99999", "127.0.0.1:x",
                       "[::1", "1.2.3.4.5:80"};
  for (const char *a : bad) {
    HttpServer s;
    std::string why;
    EXPECT_FALSE(s.listen(a, &why)) << a;
    EXPECT_FALSE(why.empty()) << a;
  }
  HttpServer v6;
  std::string why;
  if (v6.listen("[::1]:0", &why)) {
    EXPECT_GT(v6.port(), 0);
  }
}

}  // namespace
