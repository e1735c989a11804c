/*
 * Holds the data side of an HTTP exchange: a header list that keeps insertion order and matches
 * names by ASCII case folding, the request's lookups, a reply body that can be marked secret, and
 * the parsing of a request target. `SplitTarget` cuts the target at the first '?' and fills the
 * path and parameters through `DecodeURLComponent`. On the reply side, `secret_` travels with the
 * body, and `wipe` reads it whenever a body is replaced or destroyed.
 */
#include "http/message.h"

#include <algorithm>
#include <utility>

#include "common/secure.h"
#include "common/unicode.h"

namespace qor99::http {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An absent name and an empty value both give an empty string; `HasHeader` tells them apart for
// headers.
template <class Map>
std::string firstValue(const Map& map, std::string_view name) {
  auto found = map.find(name);
  return found == map.end() ? std::string() : found->second;
}

bool sameName(std::string_view a, std::string_view b) { return unicode::EqualFoldASCII(a, b); }

}  // namespace

// Appends without looking for the name, so repeated fields are kept; `Set` is the one that
// replaces.
void Headers::emplace(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

Headers::const_iterator Headers::find(std::string_view name) const {
  return std::find_if(fields_.begin(), fields_.end(),
                      [name](const value_type& field) { return sameName(field.first, name); });
}

Headers::iterator Headers::find(std::string_view name) {
  return std::find_if(fields_.begin(), fields_.end(),
                      [name](const value_type& field) { return sameName(field.first, name); });
}

size_t Headers::count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(fields_.begin(), fields_.end(),
                    [name](const value_type& field) { return sameName(field.first, name); }));
}

void Headers::erase(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(),
                     [name](const value_type& field) { return sameName(field.first, name); }),
      fields_.end());
}

// Overwrites the first match in place, spelling included, and drops later ones: with x-a: 1, B: 2,
// X-A: 3, setting X-A to 9 leaves X-A: 9, B: 2.
void Headers::Set(std::string_view name, std::string_view value) {
  iterator first = find(name);
  if (first == end()) return emplace(name, value);
  first->first.assign(name);
  first->second.assign(value);
  fields_.erase(
      std::remove_if(first + 1, fields_.end(),
                     [name](const value_type& field) { return sameName(field.first, name); }),
      fields_.end());
}

std::string HTTPRequest::GetParamValue(std::string_view name) const {
  return firstValue(params, name);
}

std::string HTTPRequest::GetHeaderValue(std::string_view name) const {
  return firstValue(headers, name);
}

bool HTTPRequest::HasHeader(std::string_view name) const { return headers.contains(name); }

Response::Response(Response&& other) noexcept
    : status(other.status),
      headers(std::move(other.headers)),
      body(std::move(other.body)),
      route(other.route),
      secret_(other.secret_),
      deferred_(other.deferred_) {
  // A moved-from string has an unspecified value, so it is emptied explicitly. `secret_` stays set
  // in `other`, so its destructor still wipes whatever buffer it holds.
  other.body.clear();
}

Response& Response::operator=(Response&& other) noexcept {
  // Without this check, self-assignment would wipe the body it is meant to keep.
  if (this != &other) {
    wipe();
    status = other.status;
    headers = std::move(other.headers);
    body = std::move(other.body);
    other.body.clear();
    route = other.route;
    secret_ = other.secret_;
    deferred_ = other.deferred_;
  }
  return *this;
}

Response::~Response() { wipe(); }

void Response::wipe() noexcept {
  // Covers the capacity, not just the size, because a cleared or shortened string can leave old
  // bytes beyond its end.
  if (secret_) SecureWipe(body.data(), body.capacity());
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  headers.Set(name, value);
}

std::string Response::GetHeaderValue(std::string_view name) const {
  return firstValue(headers, name);
}

bool Response::HasHeader(std::string_view name) const { return headers.contains(name); }

void Response::SetContent(std::string content, std::string_view content_type) {
  // Must come before `secret_` changes, since the flag still describes the old body, and before
  // the assignment, which may release the old buffer.
  wipe();
  secret_ = false;
  body = std::move(content);
  SetHeader("Content-Type", content_type);
}

void Response::SetSecretContent(std::string content, std::string_view content_type) {
  wipe();
  secret_ = true;
  body = std::move(content);
  SetHeader("Content-Type", content_type);
}

std::string DecodeURLComponent(std::string_view text, bool plus_as_space) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie within the text. An incomplete or invalid escape is kept literally:
    // "100%" and "%zz" come out unchanged.
    if (c == '%' && i + 2 < text.size()) {
      int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%41", 4 << 4 | 1 is 65, 'A'. The result is not decoded again, so "%2541" gives
        // "%41".
        decoded.push_back(static_cast<char>(high << 4 | low));
        i += 2;
        continue;
      }
    }
    decoded.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return decoded;
}

Params ParseQuery(std::string_view query) {
  Params params;
  size_t start = 0;
  // `start` may equal the size (empty query or trailing '&'), which yields an empty pair that is
  // skipped; the next step then ends the loop.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      // Without '=', `eq` is npos and the whole pair becomes the name, with an empty value.
      // Splitting precedes decoding, so "a=1%262" gives a the value "1&2".
      std::string_view name = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
      params.emplace(DecodeURLComponent(name, true), DecodeURLComponent(value, true));
    }
    start = end + 1;
  }
  return params;
}

void SplitTarget(HTTPRequest& request) {
  std::string_view target = request.target;
  size_t query = target.find('?');
  // '+' stays literal in a path, unlike in a query. An escaped "%3F" becomes part of the path, as
  // the split is already made.
  request.path = DecodeURLComponent(target.substr(0, query), false);
  request.params.clear();
  if (query != std::string_view::npos) request.params = ParseQuery(target.substr(query + 1));
}

}  // namespace qor99::http
