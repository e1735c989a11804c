// Metrics written in the Prometheus text exposition format (version 0.0.4),
// the format a Prometheus server scrapes.
//
// `TextWriter` appends metric families to a text: each family starts with its
// "# HELP" and "# TYPE" lines, then its samples, one a line:
//
//   # HELP qor99_http_requests_total Requests answered, by route and status.
//   # TYPE qor99_http_requests_total counter
//   qor99_http_requests_total{route="/health",status="200"} 12
//
// Help texts are escaped (backslash, line feed) and label values too
// (backslash, double quote, line feed), so no text can break a line or end a
// value early. Metric and label names are the caller's constants; they must
// match [a-zA-Z_:][a-zA-Z0-9_:]* (label names without ":"). Whole numbers are
// written in decimal, others in the shortest form that reads back the same;
// infinities as "+Inf" and "-Inf".
//
// `Histogram` writes the "_bucket" samples (cumulative, with "le" labels and
// a last "+Inf" bucket), "_sum" and "_count" of one histogram series.
//
// Thread safety: a plain value, one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qor99::prometheus {

// The content type of a scrape's reply.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A sample's labels: name and value pairs, written in this order.
using Labels = std::span<const std::pair<std::string_view, std::string_view>>;

class TextWriter {
 public:
  // Starts a family: `type` is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample line: `name`, the labels (none when empty) and the value.
  void Sample(std::string_view name, Labels labels, double value);
  void Sample(std::string_view name, Labels labels, uint64_t value);
  // One histogram series named `name`: `counts[i]` observations fell in
  // bucket i, that is at most `bounds[i]` and above the bound before it;
  // `counts` has one more entry, for those above the last bound. `sum` is
  // the sum of all observations.
  void Histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                 std::span<const uint64_t> counts, double sum);

  // The text so far.
  const std::string& Text() const { return text_; }

 private:
  void startSample(std::string_view name, std::string_view suffix, Labels labels,
                   std::string_view le = {});
  std::string text_;
};

}  // namespace qor99::prometheus
