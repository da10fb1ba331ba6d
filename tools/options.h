// What the ozsync command's subcommands share in reading their options.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

namespace ozcli {

struct Names;

// CLI11 converts integers with strtoull(..., 0): "-1" would become the
// largest value, "010" eight. Every integer option therefore passes through
// this check first, which accepts plain decimal within [lo, hi] only and
// hands on the canonical digits; the message when it refuses, else "".
std::string check_decimal(std::string &text, int64_t lo, uint64_t hi);
// One of the library's names for a value, or a number, handed on as the
// number's digits.
std::string check_named(std::string &text, const Names &names);

CLI::Validator decimal_range(int64_t lo, uint64_t hi);
CLI::Validator named(const Names &names);

template <typename T>
CLI::Validator decimal(T lo, T hi) {
  return decimal_range(static_cast<int64_t>(lo), static_cast<uint64_t>(hi));
}

}  // namespace ozcli
