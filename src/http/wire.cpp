/*
 * Turns the parser's callbacks into a filled request, and a response into one contiguous reply.
 * Beast calls the reader in message order: request line, fields, then the body as plain pieces or
 * as chunks, and the data goes into the request and buffer given to the constructor. An error set
 * in a callback ends the parse. A reply shares none of that state: its size is estimated first,
 * then it is written front to back.
 */
#include "http/wire.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <string_view>

#include "common/unicode.h"
#include "http/tls.h"

namespace qor99::http::wire {
namespace {

namespace bhttp = boost::beast::http;

// Room for the status line, the length and the closing fields of a reply.
constexpr size_t kReplyFrame = 96;

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void appendNumber(Bytes& out, uint64_t number) {
  char digits[24];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
  (void)error;  // 24 digits hold every 64-bit number
  out.insert(out.end(), digits, end);
}

}  // namespace

RequestReader::RequestReader(HTTPRequest& request, Bytes& body, size_t header_bytes,
                             size_t max_fields, uint64_t body_bytes)
    : request_(request), body_(body), max_fields_(max_fields) {
  header_limit(static_cast<std::uint32_t>(header_bytes));
  body_limit(body_bytes);
}

void RequestReader::on_request_impl(bhttp::verb, TextView method_text, TextView target, int,
                                    ErrorCode&) {
  request_.method.assign(method_text.data(), method_text.size());
  request_.target.assign(target.data(), target.size());
}

void RequestReader::on_response_impl(int, TextView, int, ErrorCode&) {}

void RequestReader::on_field_impl(bhttp::field, TextView name_text, TextView value, ErrorCode& ec) {
  // Checked before storing: with a limit of 100, a field that arrives when 100 are held is not
  // stored and the read fails.
  if (request_.headers.size() >= max_fields_) {
    ec = bhttp::error::header_limit;
    return;
  }
  request_.headers.emplace(std::string_view(name_text.data(), name_text.size()),
                           std::string_view(value.data(), value.size()));
}

void RequestReader::on_header_impl(ErrorCode&) {}

// A chunked body declares no length, so its buffer grows as the chunks arrive.
void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode&) {
  // The parser has refused a declared length above the body limit already.
  if (length) body_.reserve(static_cast<size_t>(*length));
}

size_t RequestReader::on_body_impl(TextView piece, ErrorCode&) {
  body_.insert(body_.end(), piece.begin(), piece.end());
  // Reports the whole piece as consumed; after a smaller count the parser would offer the rest
  // again.
  return piece.size();
}

void RequestReader::on_chunk_header_impl(std::uint64_t, TextView, ErrorCode&) {}

size_t RequestReader::on_chunk_body_impl(std::uint64_t, TextView piece, ErrorCode&) {
  body_.insert(body_.end(), piece.begin(), piece.end());
  return piece.size();
}

void RequestReader::on_finish_impl(ErrorCode&) {}

void FormatReply(const Response& response, bool head, bool keep_alive, bool secure_cookies,
                 Bytes& out) {
  // The four extra bytes per field are the colon, the space and the line end: "Allow: GET" counts
  // 5 + 3 + 4 = 12. This is only an estimate, as marking a cookie may lengthen it; the buffer then
  // grows.
  size_t size = kReplyFrame + (head ? 0 : response.body.size());
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
  out.clear();
  out.reserve(size);

  const auto status = static_cast<unsigned>(response.status);
  append(out, "HTTP/1.1 ");
  appendNumber(out, status);
  out.push_back(' ');
  boost::beast::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
  append(out, std::string_view(reason.data(), reason.size()));
  append(out, "\r\n");
  for (const auto& [name, value] : response.headers) {
    // Skipped in any letter case, so that the reply carries one length, the one written below.
    if (unicode::EqualFoldASCII(name, "Content-Length")) continue;
    append(out, name);
    append(out, ": ");
    if (secure_cookies && unicode::EqualFoldASCII(name, "Set-Cookie")) {
      append(out, MarkCookieSecure(value));
    } else {
      append(out, value);
    }
    append(out, "\r\n");
  }
  append(out, "Content-Length: ");
  // A reply to HEAD still states the length of the body it leaves out.
  appendNumber(out, response.body.size());
  append(out, "\r\n");
  if (!keep_alive) append(out, "Connection: close\r\n");
  append(out, "\r\n");
  if (!head) append(out, response.body);
}

}  // namespace qor99::http::wire
