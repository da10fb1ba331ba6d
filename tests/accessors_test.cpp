// The typed accessors, one body for all seven families.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "records.h"
#include "support.h"

namespace {

// Binds a family's exported functions to its structure type.
#define FAMILY(T, entry)                                              \
  struct T##_family {                                                 \
    using Record = T;                                                 \
    static constexpr int index = entry;                               \
    static constexpr const char *name = #T;                           \
    static constexpr auto getcfg = T##_getcfg;                        \
    static constexpr auto free = T##_free;                            \
    static constexpr auto clone = T##_clone;                          \
    static constexpr auto setcfg = T##_setcfg;                        \
    static constexpr auto reg = T##_register;                         \
    static constexpr auto reg_cbdata = T##_register_cbdata;           \
    static constexpr auto unreg = T##_unregister;                     \
    static constexpr auto reg_with = T##_register_with_cbdata;        \
    static constexpr auto unreg_with = T##_unregister_with_cbdata;    \
  };
// Runs one set of tests over all seven channel structures, by tying each one's exported functions
// and its table index to a type that the typed suite is instantiated with. Records published
// through setcfg come back through the host's delivery, where Received stores deep copies; a test
// calls kivipc_flush before it takes them out. The service retains the last value of a state, so a
// new registration may first deliver an old one, which tests flush and clear away before
// publishing what they check. Failures are provoked with kivtest plans, and the call counters show
// how far an accessor got.
FAMILY(ata_sync, 1)
FAMILY(cable_sync, 2)
FAMILY(wifi_sync, 3)
FAMILY(dsl_sync, 4)
FAMILY(fiber_sync, 5)
FAMILY(mobile_sync, 6)
FAMILY(meshwan_sync, 7)
#undef FAMILY

using Families =
    ::testing::Types<ata_sync_family, cable_sync_family, wifi_sync_family,
                     dsl_sync_family, fiber_sync_family, mobile_sync_family,
                     meshwan_sync_family>;

// What the user functions received: a deep copy of each record and the
// context it came with.
template <typename F>
struct Received {
  using T = typename F::Record;
  // The record is a clone owned by whoever takes the item, to be released with F::free.
  struct Item {
    T *record;
    void *context;
  };
  // Static because a plain user function gets no context through which to find a collector; each
  // family has its own set. The mutex covers deliveries that arrive while the test thread reads.
  static inline std::mutex mu;
  static inline std::vector<Item> items;

  static void plain(T *r) { add(r, nullptr); }
  static void with_context(T *r, void *ctx) { add(r, ctx); }
  // The notifier frees its record as soon as the user function returns, so keeping the bare
  // pointer would leave it dangling.
  static void add(T *r, void *ctx) {
    std::lock_guard<std::mutex> lock(mu);
    items.push_back({F::clone(r), ctx});
  }
  // The returned vector is move-constructed while the lock is still held, which leaves items empty
  // for the next round.
  static std::vector<Item> take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::move(items);
  }
  // Frees outside the lock, since take has already moved the items out.
  static void clear() {
    for (Item &i : take()) F::free(i.record);
  }
};

template <typename F>
class Accessors : public test::LibraryTest {
 protected:
  using T = typename F::Record;
  using R = Received<F>;

  // Unregistering first stops further deliveries to R. Its result is ignored because a test may
  // have unregistered already. The clearing comes last, to free copies that arrived in the
  // meantime.
  void TearDown() override {
    F::unreg(ep, kState);
    test::LibraryTest::TearDown();
    R::clear();
  }

  const config_struct_desc *desc() const { return &OZSYNC_STATES_struct[F::index]; }

  // A record with every member set, owned by the test.
  test::Owned<T> filled(unsigned seed) {
    // Starts from a record of the library's own making, so that F::free is the matching release
    // for it and for what fill puts into it.
    T *r = F::getcfg();
    EXPECT_NE(r, nullptr);
    test::fill(desc(), r, seed);
    return test::Owned<T>(r, F::free);
  }

  // One key serves all families, so a value retained from an earlier test may even hold the bytes
  // of another structure.
  static constexpr const char *kState = "STATE_TEST_ACCESSORS";
  test::Endpoint ep{"accessors"};
};

TYPED_TEST_SUITE(Accessors, Families);

TYPED_TEST(Accessors, GetcfgGivesDefaultsOfItsOwnEntry) {
  auto *r = TypeParam::getcfg();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(test::is_default(this->desc(), r));
  TypeParam::free(r);
  // Plans the next allocation, and no later one, to fail; the result argument is ignored for this
  // kind.
  kivtest_fail(KIVTEST_ALLOC, 1, 0, 0);
  EXPECT_EQ(TypeParam::getcfg(), nullptr);
}

// Every register function delivers the published record, decoded whole,
// with the context it was given.
TYPED_TEST(Accessors, PublishedRecordsReachEveryKindOfRegistration) {
  using R = typename TestFixture::R;
  // Just its address matters, as the context expected back.
  int ctx = 0;
  ozsync_cbdata *cbdata = nullptr;
  // Kind 0 is the plain function, 1 the pair kept by the host, 2 the pair allocated by the
  // library.
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    int r = kind == 0   ? TypeParam::reg(this->ep, this->kState, R::plain)
            : kind == 1 ? TypeParam::reg_cbdata(this->ep, this->kState,
                                                R::with_context, &ctx)
                        : TypeParam::reg_with(this->ep, this->kState,
                                              R::with_context, &cbdata, &ctx);
    ASSERT_EQ(r, 0);
    kivipc_flush();
    R::clear();  // the retained value of the kind before

    auto rec = this->filled(static_cast<unsigned>(kind));
    ASSERT_EQ(TypeParam::setcfg(this->ep, this->kState, rec.get()), 0);
    kivipc_flush();
    auto got = R::take();
    // Nothing is unregistered between the kinds, so exactly one item also shows that a
    // registration replaces the earlier one for the same handle and state.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(test::differs(this->desc(), rec.get(), got[0].record), "");
    EXPECT_EQ(got[0].context, kind == 0 ? nullptr : &ctx);
    TypeParam::free(got[0].record);
  }
  // The registration of kind 2 is still in place here and its pair is still held; this ends the
  // one and releases the other.
  EXPECT_EQ(TypeParam::unreg_with(this->ep, this->kState, &cbdata), 0);
  EXPECT_EQ(cbdata, nullptr);
}

TYPED_TEST(Accessors, SetcfgPassesTheServiceResultAndRefusesWhatCannotBeEncoded) {
  auto rec = this->filled(1);
  // Checks that both a negative and a positive result come through unchanged, not reduced to -1 or
  // 0.
  for (int planned : {-5, 3}) {
    kivtest_fail(KIVTEST_STATE_SET, 1, planned, 0);
    EXPECT_EQ(TypeParam::setcfg(this->ep, this->kState, rec.get()), planned);
  }
  // Zeroes the counter that the two calls above raised, so that the last check can expect 0
  // publications.
  kivtest_reset();
  kivtest_fail(KIVTEST_ENCODE, 1, -ENOSPC, 0);
  EXPECT_EQ(TypeParam::setcfg(this->ep, this->kState, rec.get()), -1);
  EXPECT_EQ(kivtest_calls(KIVTEST_STATE_SET), 0u);
}

TYPED_TEST(Accessors, CloneIsDeepAndAFailedCopyGivesDefaults) {
  auto rec = this->filled(2);
  auto copy = test::Owned<typename TestFixture::T>(TypeParam::clone(rec.get()),
                                                   TypeParam::free);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), rec.get());
  EXPECT_EQ(test::differs(this->desc(), rec.get(), copy.get()), "");

  // Each allocation of the copy in turn: never a partial copy, never a leak.
  for (unsigned n = 1;; ++n) {
    // The counter has to start at zero for each n, or the comparison below would include earlier
    // rounds.
    kivtest_reset();
    kivtest_fail(KIVTEST_ALLOC, n, 0, 0);
    auto *c = TypeParam::clone(rec.get());
    // Suppose a copy needs 3 allocations. With n = 3 the third fails and the default record makes
    // a fourth call, 4 > 3, so it failed. With n = 4 the copy makes its 3 calls, 3 > 4 is false,
    // the copy is whole and the loop ends.
    bool failed = kivtest_calls(KIVTEST_ALLOC) > n;  // a default was made
    // In the last round the plan has not fired yet; left in place, it would hit a later
    // allocation.
    kivtest_reset();
    ASSERT_NE(c, nullptr) << n;
    if (failed)
      EXPECT_TRUE(test::is_default(this->desc(), c)) << n;
    else
      EXPECT_EQ(test::differs(this->desc(), rec.get(), c), "") << n;
    TypeParam::free(c);
    if (!failed) break;
  }
  // Here the copy itself reports an error, without any allocation being made to fail.
  kivtest_fail(KIVTEST_COPY, 1, -ENOMEM, 0);
  auto *c = TypeParam::clone(rec.get());
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(test::is_default(this->desc(), c));
  TypeParam::free(c);
}

TYPED_TEST(Accessors, UndecodableBytesReachTheUserAsDefaults) {
  using R = typename TestFixture::R;
  ASSERT_EQ(TypeParam::reg(this->ep, this->kState, R::plain), 0);
  kivipc_flush();
  R::clear();  // what an earlier test left as the retained value
  const unsigned char garbage[] = {0xff, 0x00, 0x13};
  // Goes past setcfg, which could not produce such bytes.
  ASSERT_EQ(kivipc_state_set(this->ep, this->kState, garbage, sizeof garbage), 0);
  kivipc_flush();
  auto got = R::take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(test::is_default(this->desc(), got[0].record));
  TypeParam::free(got[0].record);

  // When not even a default can be made, nothing is called.
  kivtest_fail(KIVTEST_DECODE, 1, -EINVAL, 0);
  // The decode plan takes away the record and this one the fallback, so decode_or_default gives
  // null.
  kivtest_fail(KIVTEST_ALLOC, 1, 0, 0);
  ASSERT_EQ(kivipc_state_set(this->ep, this->kState, garbage, sizeof garbage), 0);
  kivipc_flush();
  EXPECT_TRUE(R::take().empty());
}

TYPED_TEST(Accessors, NullUserFunctionsDecodeAndFreeQuietly) {
  auto rec = this->filled(3);
  // The null function travels as a null user pointer, which the notifier checks before calling.
  ASSERT_EQ(TypeParam::reg(this->ep, this->kState, nullptr), 0);
  ASSERT_EQ(TypeParam::setcfg(this->ep, this->kState, rec.get()), 0);
  kivipc_flush();
  ASSERT_EQ(TypeParam::reg_cbdata(this->ep, this->kState, nullptr, nullptr), 0);
  ASSERT_EQ(TypeParam::setcfg(this->ep, this->kState, rec.get()), 0);
  kivipc_flush();
  // Each value was decoded (and, under ASan, freed).
  EXPECT_GE(kivtest_calls(KIVTEST_DECODE), 2u);
}

TYPED_TEST(Accessors, RegisterWithCbdataOwnsItsPairOnlyOnSuccess) {
  using R = typename TestFixture::R;
  // An address that is compared but not dereferenced. Unlike null, it tells an out that was left
  // alone from one that was cleared.
  auto *sentinel = reinterpret_cast<ozsync_cbdata *>(0x1);
  ozsync_cbdata *out = sentinel;

  EXPECT_EQ(TypeParam::reg_with(this->ep, this->kState, R::with_context,
                                nullptr, nullptr),
            -1);
  // Zero calls show that a null out is refused before memory is taken or the service is asked.
  EXPECT_EQ(kivtest_calls(KIVTEST_ALLOC), 0u);
  EXPECT_EQ(kivtest_calls(KIVTEST_REGISTER), 0u);

  kivtest_fail(KIVTEST_ALLOC, 1, 0, 0);
  EXPECT_EQ(TypeParam::reg_with(this->ep, this->kState, R::with_context, &out,
                                nullptr),
            -1);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(kivtest_calls(KIVTEST_REGISTER), 0u);

  // A refused registration releases the pair (ASan would see a leak).
  kivtest_fail(KIVTEST_REGISTER, 1, -7, 0);
  EXPECT_EQ(TypeParam::reg_with(this->ep, this->kState, R::with_context, &out,
                                nullptr),
            -7);
  EXPECT_EQ(out, sentinel);

  // A positive result counts as success, so the pair is handed over and the 4 is returned.
  kivtest_fail(KIVTEST_REGISTER, 1, 4, 0);
  EXPECT_EQ(TypeParam::reg_with(this->ep, this->kState, R::with_context, &out,
                                nullptr),
            4);
  ASSERT_NE(out, sentinel);
  EXPECT_NE(out, nullptr);
  // The planned result registered nothing; the pair is released all the
  // same.
  EXPECT_EQ(TypeParam::unreg_with(this->ep, this->kState, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(TypeParam::unreg_with(this->ep, this->kState, nullptr), 0);
}

// A refused unregistration may leave the notifier running with the pair, so
// the pair stays, and *out with it: records still reach the function through
// it (ASan sees a released pair read). One that succeeds releases it.
TYPED_TEST(Accessors, UnregisterWithCbdataReleasesThePairOnlyOnSuccess) {
  using R = typename TestFixture::R;
  int ctx = 0;
  ozsync_cbdata *out = nullptr;
  ASSERT_EQ(TypeParam::reg_with(this->ep, this->kState, R::with_context, &out,
                                &ctx),
            0);
  // Kept for comparison, since a wrongly cleared out could not show what it held before.
  ozsync_cbdata *const held = out;
  kivtest_fail(KIVTEST_UNREGISTER, 1, -3, 0);
  EXPECT_EQ(TypeParam::unreg_with(this->ep, this->kState, &out), -3);
  EXPECT_EQ(out, held);

  auto rec = this->filled(5);
  ASSERT_EQ(TypeParam::setcfg(this->ep, this->kState, rec.get()), 0);
  kivipc_flush();
  auto got = R::take();
  // Not an ASSERT, so that the loop below still frees whatever arrived.
  EXPECT_EQ(got.size(), 1u);
  for (auto &item : got) {
    EXPECT_EQ(item.context, &ctx);
    EXPECT_EQ(test::differs(this->desc(), item.record, rec.get()), "");
    TypeParam::free(item.record);
  }

  EXPECT_EQ(TypeParam::unreg_with(this->ep, this->kState, &out), 0);
  EXPECT_EQ(out, nullptr);
  // Publishes once more to show that the registration, and not just the pair, is gone.
  ASSERT_EQ(TypeParam::setcfg(this->ep, this->kState, rec.get()), 0);
  kivipc_flush();
  EXPECT_TRUE(R::take().empty());
}

// The service removes notifiers by handle and name, so either unregister
// function ends any registration.
TYPED_TEST(Accessors, EitherUnregisterEndsAnyRegistration) {
  using R = typename TestFixture::R;
  auto rec = this->filled(4);
  ozsync_cbdata *out = nullptr;
  ASSERT_EQ(TypeParam::reg_with(this->ep, this->kState, R::with_context, &out,
                                nullptr),
            0);
  EXPECT_EQ(TypeParam::unreg(this->ep, this->kState), 0);
  // The plain unregister knows nothing of the pair, so the test releases it with the same call the
  // library uses.
  slab_cbcontext_free(out, __FILE__, __LINE__);
  ASSERT_EQ(TypeParam::reg(this->ep, this->kState, R::plain), 0);
  // A plain registration has no pair, hence the null out.
  EXPECT_EQ(TypeParam::unreg_with(this->ep, this->kState, nullptr), 0);
  kivipc_flush();
  // Drops values that the registrations above may have delivered, so the final check sees just
  // what the next publication brings.
  R::clear();
  ASSERT_EQ(TypeParam::setcfg(this->ep, this->kState, rec.get()), 0);
  kivipc_flush();
  EXPECT_TRUE(R::take().empty());
}

TYPED_TEST(Accessors, FreeLeavesTheCallersVariable) {
  auto *r = TypeParam::getcfg();
  auto *keep = r;
  TypeParam::free(r);
  // The pointer goes in by value, so the variable is unchanged although its record is gone; it is
  // compared, not read through.
  EXPECT_EQ(r, keep);
  TypeParam::free(nullptr);
}

TEST(CommonSync, AllocAndFreeThroughTheCallersVariable) {
  common_sync *c = OZSYNC_STATES_common_sync_alloc();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->sync_state, 0);
  EXPECT_EQ(c->sync_rate_ds, 0u);
  EXPECT_EQ(c->sync_rate_us, 0u);
  OZSYNC_STATES_common_sync_free(&c);
  EXPECT_EQ(c, nullptr);
  // c is null by now, so this checks that freeing null through the variable is accepted.
  OZSYNC_STATES_common_sync_free(&c);
}

}  // namespace
