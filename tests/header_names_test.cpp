// The header's named values are the numbers the library's names describe.
#include <gtest/gtest.h>

#include <string>

#include "ozsync/ozsync.h"

namespace {

// One row of the table below: a conversion function, the constant passed to it and the exact text
// it must return. Holding the function as a pointer lets one loop check the DSL, fiber and mobile
// families alike.
struct Named {
  // Rows store the functions without a cast, so a converter with another parameter or return type
  // does not compile here.
  const char *(*to_str)(int32_t);
  int value;
  const char *name;
};

// Only constants listed here are checked, so a new one needs its own row. The expected text is
// spelled out rather than derived: OZSYNC_MOBILE_RAT_LTE must give "4G LTE", spaces and case
// included.
TEST(HeaderNames, EachConstantIsTheValueOfItsName) {
  const Named rows[] = {
      {ozsync_dsl_standard2str, OZSYNC_DSL_UNKNOWN, "DSL_UNKNOWN"},
      {ozsync_dsl_standard2str, OZSYNC_DSL_ADSL, "DSL_ADSL"},
      {ozsync_dsl_standard2str, OZSYNC_DSL_VDSL, "DSL_VDSL"},
      {ozsync_dsl_standard2str, OZSYNC_DSL_GFAST, "DSL_GFAST"},
      {ozsync_fiber_standard2str, OZSYNC_FIBER_UNKNOWN, "FIBER_UNKNOWN"},
      {ozsync_fiber_standard2str, OZSYNC_FIBER_AON, "FIBER_AON"},
      {ozsync_fiber_standard2str, OZSYNC_FIBER_GPON, "FIBER_GPON"},
      {ozsync_fiber_standard2str, OZSYNC_FIBER_XGSPON, "FIBER_XGSPON"},
      {ozsync_mobile_opmode2str, OZSYNC_MOBILE_OPMODE_UNKNOWN, "UNKNOWN"},
      {ozsync_mobile_opmode2str, OZSYNC_MOBILE_OPMODE_SERIAL, "Serial"},
      {ozsync_mobile_opmode2str, OZSYNC_MOBILE_OPMODE_NET, "Net"},
      {ozsync_mobile_opmode2str, OZSYNC_MOBILE_OPMODE_VLAN, "VLAN"},
      {ozsync_mobile_rat2str, OZSYNC_MOBILE_RAT_GSM, "2G GSM"},
      {ozsync_mobile_rat2str, OZSYNC_MOBILE_RAT_GSM_COMPACT, "2G GSM Compact"},
      {ozsync_mobile_rat2str, OZSYNC_MOBILE_RAT_UMTS, "3G UMTS"},
      {ozsync_mobile_rat2str, OZSYNC_MOBILE_RAT_GPRS, "2G GPRS"},
      {ozsync_mobile_rat2str, OZSYNC_MOBILE_RAT_HSDPA, "3G HSDPA"},
      {ozsync_mobile_rat2str, OZSYNC_MOBILE_RAT_HSUPA, "3G HSUPA"},
      {ozsync_mobile_rat2str, OZSYNC_MOBILE_RAT_HSDPA_HSUPA, "3G HSDPA & HSUPA"},
      {ozsync_mobile_rat2str, OZSYNC_MOBILE_RAT_LTE, "4G LTE"},
      {ozsync_mobile_rat2str, OZSYNC_MOBILE_RAT_HSPA_PLUS, "3G HSPA+"},
      {ozsync_mobile_rat2str, OZSYNC_MOBILE_RAT_HSDPA_HSPA_PLUS, "3G HSDPA & HSPA+"},
      {ozsync_mobile_rat2str, OZSYNC_MOBILE_RAT_LTE_5GCN, "4G LTE over 5G CN"},
      {ozsync_mobile_rat2str, OZSYNC_MOBILE_RAT_5GCN, "5G CN"},
      {ozsync_mobile_rat2str, OZSYNC_MOBILE_RAT_5G_SA, "5G Standalone"},
      {ozsync_mobile_rat2str, OZSYNC_MOBILE_RAT_5G_NSA, "5G Non-Standalone"},
      {ozsync_mobile_rat2str, OZSYNC_MOBILE_RAT_UNKNOWN, "UNKNOWN"},
  };
  // The std::string makes this compare characters, not pointers, and needs a non-null result.
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the number printed identifies the
  // constant that failed.
  for (const Named &row : rows)
    EXPECT_EQ(std::string(row.to_str(row.value)), row.name) << row.value;
}

}  // namespace
