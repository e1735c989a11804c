/*
 * Renders metrics by appending to one growing string, so output order is call order and Family has
 * to be called before its samples. Sample and Histogram open each sample line through startSample,
 * which ends with the separating space, then add the value and line feed themselves.
 */
#include "common/prometheus.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace qor99::prometheus {
namespace {

// Appends `text` with backslash and line feed escaped, and the double quote
// too for a label value.
void appendEscaped(std::string& out, std::string_view text, bool label_value) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && label_value) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

std::string formatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Plain decimals where they stay short (0.0001 rather than 1e-04), the
  // shortest exponent form beyond.
  const double magnitude = std::fabs(value);
  // Zero lies below the lower limit, so it is tested apart.
  const bool plain = magnitude == 0 || (magnitude >= 1e-9 && magnitude < 1e15);
  char digits[64];
  auto [end, error] =
      plain ? std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed)
            : std::to_chars(digits, digits + sizeof digits, value);
  if (error != std::errc()) return "NaN";  // 64 characters hold every such number
  return std::string(digits, end);
}

}  // namespace

void TextWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  appendEscaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void TextWriter::startSample(std::string_view name, std::string_view suffix, Labels labels,
                             std::string_view le) {
  text_ += name;
  text_ += suffix;
  if (labels.empty() && le.empty()) {
    text_ += ' ';
    return;
  }
  text_ += '{';
  bool first = true;
  for (const auto& [label, value] : labels) {
    if (!first) text_ += ',';
    first = false;
    text_ += label;
    text_ += "=\"";
    appendEscaped(text_, value, true);
    text_ += '"';
  }
  // `le` goes in unescaped: Histogram passes only formatted numbers or "+Inf". With no other
  // labels `first` is still true, giving {le="0.5"} without a leading comma.
  if (!le.empty()) {
    if (!first) text_ += ',';
    text_ += "le=\"";
    text_ += le;
    text_ += '"';
  }
  text_ += "} ";
}

void TextWriter::Sample(std::string_view name, Labels labels, double value) {
  startSample(name, {}, labels);
  text_ += formatNumber(value);
  text_ += '\n';
}

// Keeps counters exact, where a double would round some whole numbers above 2^53.
void TextWriter::Sample(std::string_view name, Labels labels, uint64_t value) {
  startSample(name, {}, labels);
  text_ += std::to_string(value);
  text_ += '\n';
}

void TextWriter::Histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                           std::span<const uint64_t> counts, double sum) {
  uint64_t cumulative = 0;
  // Runs one step past the bounds for the "+Inf" bucket. Bounds {0.1, 1} with counts {3, 2, 1}
  // give buckets 3, 5 and 6.
  for (size_t i = 0; i <= bounds.size(); ++i) {
    // Missing counts add zero; entries beyond the "+Inf" bucket are ignored.
    cumulative += i < counts.size() ? counts[i] : 0;
    std::string le = i < bounds.size() ? formatNumber(bounds[i]) : "+Inf";
    startSample(name, "_bucket", labels, le);
    text_ += std::to_string(cumulative);
    text_ += '\n';
  }
  startSample(name, "_sum", labels);
  text_ += formatNumber(sum);
  text_ += '\n';
  startSample(name, "_count", labels);
  // Reuses the running total, so "_count" equals the "+Inf" bucket, as the format requires.
  text_ += std::to_string(cumulative);
  text_ += '\n';
}

}  // namespace qor99::prometheus
