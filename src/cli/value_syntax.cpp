#include "cli/value_syntax.h"

#include <limits>

#include "common/format.h"

namespace qor99::cli {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Digits in the base, as a magnitude; fails on an empty text, a foreign
// character, or a magnitude above 2^63.
Result<uint64_t> parseMagnitude(std::string_view digits, int base) {
  if (digits.empty()) return Fail("not an integer");
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    int digit = digitValue(c);
    if (digit >= base) return Fail("not an integer");
    if (magnitude > (kMaxMagnitude - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
      overflow = true;
    if (!overflow)
      magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (overflow) return Fail("out of range for a 64-bit integer");
  return magnitude;
}

Result<int64_t> applySign(bool negative, uint64_t magnitude) {
  if (negative) {
    if (magnitude == kMaxMagnitude) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude == kMaxMagnitude) return Fail("out of range for a 64-bit integer");
  return static_cast<int64_t>(magnitude);
}

bool takeSign(std::string_view& text) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return false;
  bool negative = text[0] == '-';
  text.remove_prefix(1);
  return negative;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr const char* kNotADuration =
    "not a duration (numbers with units ns, us, ms, s, m, h, e.g. 90s or 1h30m)";

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};
constexpr Unit kUnits[] = {{"ns", 1},
                           {"us", 1'000},
                           {"ms", 1'000'000},
                           {"s", 1'000'000'000},
                           {"m", 60'000'000'000},
                           {"h", 3'600'000'000'000}};

}  // namespace

Result<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return Fail("not a boolean (true or false)");
}

Result<int64_t> ParseInteger(std::string_view text) {
  bool negative = takeSign(text);
  int base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x':
      case 'X':
        base = 16;
        text.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        text.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        text.remove_prefix(2);
        break;
      default:
        base = 8;
        text.remove_prefix(1);
        break;
    }
  }
  Result<uint64_t> magnitude = parseMagnitude(text, base);
  if (!magnitude) return std::unexpected(magnitude.error());
  return applySign(negative, *magnitude);
}

Result<int64_t> ParseDecimal(std::string_view text) {
  bool negative = takeSign(text);
  Result<uint64_t> magnitude = parseMagnitude(text, 10);
  if (!magnitude) return std::unexpected(magnitude.error());
  return applySign(negative, *magnitude);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  bool negative = takeSign(text);
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return Fail(kNotADuration);
  // Whole nanoseconds, kept exact; a fraction adds its (rounded-down) share
  // of the unit. The magnitude may reach 2^63 only for a negative duration.
  uint64_t total = 0;
  while (!text.empty()) {
    if (text[0] != '.' && !isDigit(text[0])) return Fail(kNotADuration);
    uint64_t whole = 0;
    bool whole_overflow = false;
    size_t digits = 0;
    while (digits < text.size() && isDigit(text[digits])) {
      uint64_t digit = static_cast<uint64_t>(text[digits] - '0');
      if (whole > (kMaxMagnitude - digit) / 10) whole_overflow = true;
      if (!whole_overflow) whole = whole * 10 + digit;
      ++digits;
    }
    bool has_whole = digits > 0;
    text.remove_prefix(digits);
    // The fraction as numerator / denominator; digits beyond what 64 bits hold
    // no longer change the result.
    uint64_t numerator = 0, denominator = 1;
    bool has_fraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      size_t n = 0;
      while (n < text.size() && isDigit(text[n])) {
        if (denominator <= std::numeric_limits<uint64_t>::max() / 10) {
          numerator = numerator * 10 + static_cast<uint64_t>(text[n] - '0');
          denominator *= 10;
        }
        ++n;
      }
      has_fraction = n > 0;
      text.remove_prefix(n);
    }
    if (!has_whole && !has_fraction) return Fail(kNotADuration);
    size_t unit_length = 0;
    while (unit_length < text.size() && text[unit_length] != '.' && !isDigit(text[unit_length]))
      ++unit_length;
    if (unit_length == 0) return Fail("missing unit after a number (ns, us, ms, s, m or h)");
    std::string_view unit_name = text.substr(0, unit_length);
    text.remove_prefix(unit_length);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return Fail(Sprintf("unknown unit \"%.*s\" (use ns, us, ms, s, m or h)",
                          static_cast<int>(unit_name.size()), unit_name.data()));
    }
    if (whole_overflow || whole > kMaxMagnitude / unit->nanoseconds) return Fail("out of range");
    uint64_t part = whole * unit->nanoseconds;
    if (numerator > 0) {
      part += static_cast<uint64_t>(static_cast<unsigned __int128>(numerator) * unit->nanoseconds /
                                    denominator);
      if (part > kMaxMagnitude) return Fail("out of range");
    }
    if (part > kMaxMagnitude - total) return Fail("out of range");
    total += part;
  }
  Result<int64_t> signed_total = applySign(negative, total);
  if (!signed_total) return Fail("out of range");
  return std::chrono::nanoseconds(*signed_total);
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  int64_t count = duration.count();
  if (count == 0) return "0s";
  std::string text = count < 0 ? "-" : "";
  uint64_t left =
      count < 0 ? uint64_t{0} - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  // Appends value / scale with its fraction digits trimmed, then the unit.
  auto append_decimal = [&text](uint64_t value, uint64_t scale, const char* unit) {
    text += std::to_string(value / scale);
    uint64_t fraction = value % scale;
    if (fraction != 0) {
      std::string digits = std::to_string(scale + fraction).substr(1);
      digits.erase(digits.find_last_not_of('0') + 1);
      text += "." + digits;
    }
    text += unit;
  };
  constexpr uint64_t kSecond = 1'000'000'000, kMinute = 60 * kSecond, kHour = 60 * kMinute;
  if (left < 1'000) {
    append_decimal(left, 1, "ns");
  } else if (left < 1'000'000) {
    append_decimal(left, 1'000, "us");
  } else if (left < kSecond) {
    append_decimal(left, 1'000'000, "ms");
  } else {
    if (left >= kHour) text += std::to_string(left / kHour) + "h";
    left %= kHour;
    if (left >= kMinute) text += std::to_string(left / kMinute) + "m";
    left %= kMinute;
    if (left != 0) append_decimal(left, kSecond, "s");
  }
  return text;
}

}  // namespace qor99::cli
