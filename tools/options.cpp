/*
 * Checks an option's text and rewrites it in place as canonical decimal digits, or returns a
 * message that refuses it. The validators at the end wrap these checks for CLI11, which takes an
 * empty message as success.
 */
#include "tools/options.h"

#include <charconv>
#include <optional>

#include "tools/format.h"

namespace ozcli {

std::string check_decimal(std::string &text, int64_t lo, uint64_t hi) {
  const char *begin = text.data(), *end = begin + text.size();
  bool ok = false;
  std::string canonical;
  // With lo at 0 or above, "-5" goes to the unsigned branch, where from_chars accepts no minus
  // sign.
  if (lo < 0 && !text.empty() && text[0] == '-') {
    int64_t v = 0;
    auto [at, ec] = std::from_chars(begin, end, v);
    ok = ec == std::errc() && at == end && v >= lo;
    canonical = std::to_string(v);
  } else {
    uint64_t v = 0;
    auto [at, ec] = std::from_chars(begin, end, v);
    // A negative lo is never cast, as it would become a huge lower bound.
    ok = ec == std::errc() && at == end && v <= hi && (lo <= 0 || v >= static_cast<uint64_t>(lo));
    canonical = std::to_string(v);
  }
  if (!ok)
    return "'" + text + "' is not a decimal number from " + std::to_string(lo) + " to " +
           std::to_string(hi);
  text = canonical;
  return {};
}

std::string check_named(std::string &text, const Names &names) {
  const std::optional<int32_t> v = parse_value(names, text);
  if (!v) return "'" + text + "' is neither " + name_list(names) + " nor a number";
  text = std::to_string(*v);
  return {};
}

CLI::Validator decimal_range(int64_t lo, uint64_t hi) {
  return CLI::Validator([lo, hi](std::string &t) { return check_decimal(t, lo, hi); }, "");
}

CLI::Validator named(const Names &names) {
  // Held by reference: names must outlive the validator.
  return CLI::Validator([&names](std::string &t) { return check_named(t, names); }, "");
}

}  // namespace ozcli
