// What the ozsync command's subcommands share in reading their options.
#pragma once

#include <charconv>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

namespace ozcli {

// CLI11 converts integers with strtoull(..., 0): "-1" would become the
// largest value, "010" eight. Every integer option therefore passes through
// this transform first, which accepts plain decimal within [lo, hi] only and
// hands on the canonical digits.
template <typename T>
CLI::Validator decimal(T lo, T hi) {
  return CLI::Validator(
      [lo, hi](std::string &text) -> std::string {
        T v{};
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
          return "'" + text + "' is not a decimal number from " + std::to_string(lo) +
                 " to " + std::to_string(hi);
        text = std::to_string(v);
        return {};
      },
      "");
}

}  // namespace ozcli
