// Who published a state's value and when, whether that publisher runs, and
// the state's kept history (kivmeta.h), the same in process and over a
// broker.
#include <gtest/gtest.h>

#include <kivipc.h>
#include <kivmeta.h>
#include <kivtest.h>

#include <time.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "waiting.h"

namespace {

int64_t boot_ns() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Seen {
  std::mutex mu;
  std::vector<kivmeta_value> metas;
  std::vector<std::string> values;
};

int remember(kivipc_handle, const char *, const void *bytes, size_t len,
             void *user) {
  auto *seen = static_cast<Seen *>(user);
  kivmeta_value meta;
  EXPECT_EQ(kivmeta_delivering(&meta), 0);
  std::lock_guard<std::mutex> lock(seen->mu);
  seen->metas.push_back(meta);
  seen->values.emplace_back(static_cast<const char *>(bytes), len);
  return 0;
}

int set(kivipc_handle h, const char *state, const std::string &v) {
  return kivipc_state_set(h, state, v.data(), v.size());
}

class Meta : public ::testing::Test {
 protected:
  void SetUp() override {
    publisher = kivipc_create("meta publisher");
    listener = kivipc_create("meta listener");
    ASSERT_NE(publisher, nullptr);
    ASSERT_NE(listener, nullptr);
  }
  void TearDown() override {
    kivipc_destroy(publisher);
    kivipc_destroy(listener);
    kivipc_flush();
  }
  kivipc_handle publisher = nullptr, listener = nullptr;
};

TEST_F(Meta, DeliveredValuesSayWhoPublishedThemAndWhen) {
  Seen seen;
  ASSERT_EQ(kivipc_state_register_notifier(listener, "T.meta", remember, &seen),
            0);
  const int64_t before = boot_ns();
  ASSERT_EQ(set(publisher, "T.meta", "up"), 0);
  const int64_t after = boot_ns();
  kivipc_flush();
  std::lock_guard<std::mutex> lock(seen.mu);
  ASSERT_EQ(seen.values, std::vector<std::string>{"up"});
  const kivmeta_value &m = seen.metas[0];
  EXPECT_GE(m.published_ns, before);
  EXPECT_LE(m.published_ns, after);
  EXPECT_STREQ(m.publisher, "meta publisher");
  // The broker numbers every value it takes; in process only the history
  // is numbered.
  const char *broker = getenv("KIVIPC_BROKER");
  EXPECT_EQ(m.seq, broker && *broker ? 1u : 0u);
  ASSERT_STRNE(m.session, "");
  // Over a broker the session's word follows the first value at once.
  EXPECT_TRUE(test::eventually([&] {
    return kivmeta_session_alive(listener, m.session) == 1;
  }));

  kivmeta_value outside;
  EXPECT_EQ(kivmeta_delivering(&outside), -ENOENT);
  EXPECT_EQ(kivmeta_delivering(nullptr), -EINVAL);
  EXPECT_EQ(kivmeta_session_alive(listener, ""), -ENOENT);
  EXPECT_EQ(kivmeta_session_alive(nullptr, m.session), -EINVAL);
}

struct Kept {
  std::vector<kivmeta_value> metas;
  std::vector<std::string> values;
};

int keep(const kivmeta_value *meta, const void *bytes, size_t len, void *ctx) {
  auto *k = static_cast<Kept *>(ctx);
  k->metas.push_back(*meta);
  k->values.emplace_back(static_cast<const char *>(bytes), len);
  return 0;
}

TEST_F(Meta, HistoryKeepsTheNewestValuesInOrderForALaterReader) {
  for (int i = 1; i <= 40; ++i)
    ASSERT_EQ(set(publisher, "T.history", std::to_string(i)), 0);
  kivipc_destroy(publisher);
  publisher = nullptr;
  Kept kept;
  EXPECT_EQ(kivmeta_history(listener, "T.history", keep, &kept), 40);
  ASSERT_EQ(kept.values.size(), size_t{KIVMETA_HISTORY_KEPT});
  for (size_t i = 0; i < kept.values.size(); ++i) {
    const uint64_t seq = 40 - KIVMETA_HISTORY_KEPT + 1 + i;
    EXPECT_EQ(kept.metas[i].seq, seq);
    EXPECT_EQ(kept.values[i], std::to_string(seq));
    EXPECT_STREQ(kept.metas[i].publisher, "meta publisher");
    if (i) {
      EXPECT_GE(kept.metas[i].published_ns, kept.metas[i - 1].published_ns);
    }
  }

  Kept none;
  EXPECT_EQ(kivmeta_history(listener, "T.never", keep, &none), 0);
  EXPECT_TRUE(none.values.empty());
  EXPECT_EQ(kivmeta_history(listener, "bad name", keep, &none), -EINVAL);
  EXPECT_EQ(kivmeta_history(listener, "T.history", nullptr, nullptr), -EINVAL);
  EXPECT_EQ(kivmeta_history(nullptr, "T.history", keep, &none), -EINVAL);
}

TEST_F(Meta, AStopInTheWalkEndsIt) {
  for (int i = 1; i <= 3; ++i)
    ASSERT_EQ(set(publisher, "T.walk", std::to_string(i)), 0);
  int calls = 0;
  auto first_only = [](const kivmeta_value *, const void *, size_t,
                       void *ctx) {
    ++*static_cast<int *>(ctx);
    return 1;
  };
  EXPECT_EQ(kivmeta_history(listener, "T.walk", first_only, &calls), 3);
  EXPECT_EQ(calls, 1);
}

}  // namespace
