// Concurrency stress, bounded in count: publishers on every channel while
// listeners start and stop on several endpoints. Every record a listener
// receives was published and is whole, each publisher's records arrive in
// order, and once a stop has returned no callback of that listener runs.
// Sanitizer builds add the memory and race checks.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

// Runs two publisher threads on each of seven channels against three listener threads, which open
// and close sessions until the publishers are done. The numbers in a record are computed from the
// publisher's id and its count, so a callback can recover both from the downstream rate and check
// the other members against them. Callbacks note what they find in their Session, and the test
// reads those notes once all its threads are joined. Sessions stay in one vector until the test
// ends, which keeps the buffers and the callback context valid after a stop.
constexpr int kChannels = 7;
constexpr int kPublishersPerChannel = 2;
constexpr uint32_t kRecords = 1000;  // per publisher
// Must stay above kRecords plus the small offsets added to a rate, or n would spill into the id.
// Publisher 3's record 42 has rate 3000042: dividing gives 3, the remainder gives 42.
constexpr unsigned long kIdScale = 1000000;
// Both ATA publishers and the sessions use this one port, and torn() expects it back in nr.
constexpr uint32_t kAtaPort = 2;

// A publisher's n-th record: every member derives from (id, n), so a record
// whose members do not belong together is torn.
struct Stamp {
  int id;
  uint32_t n;
  unsigned long ds() const { return static_cast<unsigned long>(id) * kIdScale + n; }
  // The fixed distance of 7 exposes a record that pairs one publication's downstream rate with
  // another's upstream rate.
  unsigned long us() const { return ds() + 7; }
  std::string text() const { return "p" + std::to_string(id) + "-" + std::to_string(n); }
};

int publish(int channel, kivipc_handle h, const Stamp &s) {
  std::string text = s.text();
  switch (channel) {
    case sync_type_ata:
      return ozsync_notify_ata(h, kAtaPort, SYNC_SHOWTIME, s.ds(), s.us(), text.c_str());
    case sync_type_cable:
      return ozsync_notify_cable(h, SYNC_SHOWTIME, s.ds(), s.us(), s.n, text.c_str());
    case sync_type_wifi: {
      // Filled by position, like the other input records here. The averages are one above the
      // plain rates, so a mix-up of the two pairs shows in torn().
      ozsync_wifi_info i = {1, s.ds(), s.us(), s.ds() + 1, s.us() + 1,
                            static_cast<int32_t>(s.n), text.c_str()};
      return ozsync_notify_wifi(h, SYNC_SHOWTIME, &i);
    }
    case sync_type_dsl: {
      // Upstream comes before downstream here and in the fiber record, while wifi and mobile put
      // downstream first. The first pair is the phy rates, again one higher than the line rates.
      ozsync_dsl_info i = {0, 2, {}, s.us() + 1, s.ds() + 1, s.us(), s.ds()};
      return ozsync_notify_dsl(h, SYNC_SHOWTIME, &i);
    }
    case sync_type_fiber: {
      ozsync_fiber_info i = {2, 5, s.us(), s.ds(), s.n};
      return ozsync_notify_fiber(h, SYNC_SHOWTIME, &i);
    }
    case sync_type_mobile: {
      ozsync_mobile_info i = {1, 2, 7, {}, s.ds(), s.us(), static_cast<int32_t>(s.n)};
      return ozsync_notify_mobile(h, SYNC_SHOWTIME, &i);
    }
    case sync_type_meshwan:
      // The casts lose nothing: the largest value, from publisher 14, is 14001007 and fits in 32
      // bits.
      return ozsync_notify_meshwan(h, SYNC_SHOWTIME, static_cast<uint32_t>(s.ds()),
                                   static_cast<uint32_t>(s.us()));
  }
  // A channel without a case gets a value that fails the callers' comparison with 0.
  return -100;
}

// Empty when the record in the buffer is whole, else what is wrong.
std::string torn(sync_types type, const void *record) {
  auto *c = static_cast<const common_sync *>(record);
  // The downstream rate is taken as the truth and the stamp rebuilt from it; every other member is
  // then judged against that stamp.
  Stamp s{static_cast<int>(c->sync_rate_ds / kIdScale),
          static_cast<uint32_t>(c->sync_rate_ds % kIdScale)};
  if (c->sync_state != SYNC_SHOWTIME) return "state";
  if (c->sync_rate_us != s.us()) return "us";
  // A null string counts as a mismatch and is not dereferenced.
  auto same = [&](const char *str) { return str && s.text() == str; };
  switch (type) {
    case sync_type_ata: {
      auto *r = static_cast<const ata_sync *>(record);
      return r->nr == kAtaPort && same(r->ifname) ? "" : "ata members";
    }
    case sync_type_cable: {
      auto *r = static_cast<const cable_sync *>(record);
      return r->extended_packet_length == s.n && same(r->initstate) ? "" : "cable members";
    }
    case sync_type_wifi: {
      auto *r = static_cast<const wifi_sync *>(record);
      return r->rate_ds_avg == s.ds() + 1 && r->rate_us_avg == s.us() + 1 &&
                     r->quality == static_cast<int32_t>(s.n) && same(r->ifname)
                 ? ""
                 : "wifi members";
    }
    case sync_type_dsl: {
      auto *r = static_cast<const dsl_sync *>(record);
      return r->dsl_standard == 2 && r->phy_rate_ds == s.ds() + 1 &&
                     r->phy_rate_us == s.us() + 1
                 ? ""
                 : "dsl members";
    }
    case sync_type_fiber: {
      auto *r = static_cast<const fiber_sync *>(record);
      return r->fiber_standard == 5 && r->max_frame_size == s.n ? "" : "fiber members";
    }
    case sync_type_mobile: {
      auto *r = static_cast<const mobile_sync *>(record);
      return r->opmode == 2 && r->rat == 7 && r->dp_count == static_cast<int32_t>(s.n)
                 ? ""
                 : "mobile members";
    }
    // The record holds common alone, which has been checked already.
    case sync_type_meshwan: return "";
    default: return "type";
  }
}

// One listen-to-stop span of one endpoint on every channel.
struct Session {
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  std::mutex mu;
  // Kept per publisher, because two publishers on one channel have no order between them.
  std::map<std::pair<int, int>, long> last;  // (channel, publisher) -> n
  std::vector<std::string> faults;
  long received = 0;
  // Buffers outlive the session: the mobile channel's process-wide pointer
  // may still name one after its listener stopped.
  ata_sync ata{};
  cable_sync cable{};
  wifi_sync wifi{};
  dsl_sync dsl{};
  fiber_sync fiber{};
  mobile_sync mobile{};
  meshwan_sync meshwan{};

  static void callback(sync_types type, void *record, void *context) {
    auto *self = static_cast<Session *>(context);
    // Tested before the lock is taken, so time spent waiting for the mutex cannot make a callback
    // count as late. That is also why late is atomic.
    if (self->stopped.load()) ++self->late;
    auto *c = static_cast<const common_sync *>(record);
    int id = static_cast<int>(c->sync_rate_ds / kIdScale);
    long n = static_cast<long>(c->sync_rate_ds % kIdScale);
    std::lock_guard<std::mutex> lock(self->mu);
    ++self->received;
    std::string why = torn(type, record);
    if (!why.empty()) self->faults.push_back("torn " + why);
    auto key = std::make_pair(static_cast<int>(type), id);
    auto it = self->last.find(key);
    // A repeat is a fault as well as a step back. A gap is not: 5 followed by 9 passes, and a
    // session may begin at any n.
    if (it != self->last.end() && n <= it->second)
      self->faults.push_back("order: " + std::to_string(n) + " after " +
                             std::to_string(it->second));
    // Updated even after a fault, so 9, 5, 6 reports one fault and not two.
    self->last[key] = n;
  }

  void listen(kivipc_handle h) {
    auto cb = callback;
    EXPECT_EQ(ozsync_listen_ata(h, kAtaPort, &ata, cb, this), 0);
    EXPECT_EQ(ozsync_listen_cable(h, &cable, cb, this), 0);
    EXPECT_EQ(ozsync_listen_wifi(h, &wifi, cb, this), 0);
    EXPECT_EQ(ozsync_listen_dsl(h, &dsl, cb, this), 0);
    EXPECT_EQ(ozsync_listen_fiber(h, &fiber, cb, this), 0);
    EXPECT_EQ(ozsync_listen_mobile(h, &mobile, cb, this), 0);
    EXPECT_EQ(ozsync_listen_meshwan(h, &meshwan, cb, this), 0);
  }

  void stop(kivipc_handle h) {
    EXPECT_EQ(ozsync_listen_stop_ata(h, kAtaPort), 0);
    EXPECT_EQ(ozsync_listen_stop_cable(h), 0);
    EXPECT_EQ(ozsync_listen_stop_wifi(h), 0);
    EXPECT_EQ(ozsync_listen_stop_dsl(h), 0);
    EXPECT_EQ(ozsync_listen_stop_fiber(h), 0);
    EXPECT_EQ(ozsync_listen_stop_mobile(h), 0);
    EXPECT_EQ(ozsync_listen_stop_meshwan(h), 0);
    // Set only when the last stop has returned; until then channels not yet stopped may still call
    // back.
    stopped = true;
  }
};

class Stress : public test::LibraryTest {};

TEST_F(Stress, PublishersAndListenersOnEveryChannel) {
  // Whatever an earlier test left retained is not a publisher's record.
  {
    test::Endpoint h("stress-reset");
    // Id 0 belongs to no publisher, as theirs start at 1, yet its record is whole: rates 0 and 7,
    // text "p0-0". A session that receives it finds no fault.
    for (int ch = 1; ch <= kChannels; ++ch) ASSERT_EQ(publish(ch, h, {0, 0}), 0);
  }
  // Starts at the full 14 before any thread runs, so a listener cannot see 0 while publishers are
  // still being created.
  std::atomic<int> publishing{kChannels * kPublishersPerChannel};
  std::vector<std::thread> threads;
  for (int ch = 1; ch <= kChannels; ++ch) {
    for (int k = 0; k < kPublishersPerChannel; ++k) {
      // Ids run from 1 to 14 without a clash: channel 3 with k 1 gives 1 + 4 + 1 = 6.
      int id = 1 + (ch - 1) * kPublishersPerChannel + k;
      threads.emplace_back([ch, id, &publishing] {
        std::string name = "stress-publisher-" + std::to_string(id);
        test::Endpoint h(name.c_str());
        for (uint32_t n = 1; n <= kRecords; ++n)
          EXPECT_EQ(publish(ch, h, {id, n}), 0);
        --publishing;
      });
    }
  }

  std::mutex sessions_mu;
  // Holds pointers because the library keeps each Session's address as context: growing the vector
  // moves the pointers and leaves the sessions in place.
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<std::thread> listeners;
  for (int l = 0; l < 3; ++l) {
    listeners.emplace_back([l, &publishing, &sessions, &sessions_mu] {
      std::string name = "stress-listener-" + std::to_string(l);
      test::Endpoint h(name.c_str());
      // The condition comes last, so each listener runs at least one session even if the
      // publishers finish first.
      do {
        auto s = std::make_unique<Session>();
        // Taken before the move empties s; the session can then be used without holding
        // sessions_mu.
        Session *raw = s.get();
        {
          std::lock_guard<std::mutex> lock(sessions_mu);
          sessions.push_back(std::move(s));
        }
        raw->listen(h);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        raw->stop(h);
      } while (publishing.load() > 0);
    });
  }
  // Publishers go first: the listeners' loops end only once the count has reached 0.
  for (auto &t : threads) t.join();
  for (auto &t : listeners) t.join();
  kivipc_flush();

  long received = 0;
  for (auto &s : sessions) {
    // Callbacks write these fields under the same lock, whatever thread they run on.
    std::lock_guard<std::mutex> lock(s->mu);
    EXPECT_EQ(s->late.load(), 0) << "a callback ran after its stop returned";
    EXPECT_TRUE(s->faults.empty()) << s->faults.size() << " faults, first: "
                                   << (s->faults.empty() ? "" : s->faults[0]);
    received += s->received;
  }
  // Without this the test would pass when nothing was delivered, since no record means no fault.
  // An exact count is not possible, as sessions miss what is published between them.
  EXPECT_GT(received, 0);
  // The received total may exceed the 14000 published, because three endpoints can each get the
  // same record.
  printf("stress: %zu listener sessions received %ld records of %d published\n",
         sessions.size(), received,
         static_cast<int>(kChannels * kPublishersPerChannel * kRecords));
}

}  // namespace
