// The bytes on the wire of one connection: the request reader that Beast's
// parser fills, and the reply written as one buffer.
//
// `RequestReader` is Beast's HTTP/1.1 request parser with the fields going
// straight into the connection's `HTTPRequest` (a flat list, no copy through
// Beast's own field container) and the body into the connection's body
// buffer. A parser reads one message: the connection makes a new one, in
// place, for every request; the request value and the buffers it fills are
// the connection's and live as long as it.
//
// `FormatReply` writes a whole reply (status line, fields, length, body) into
// one buffer, so that it goes out in a single write.
//
// Private to the listener, like connection.h; Beast stays out of every other
// header. Thread safety: plain values, one thread at a time.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/secure.h"
#include "http/message.h"

namespace qor99::http::wire {

// Request bodies carry secrets and proofs, replies tokens and mnemonics:
// every block that held them is wiped when it is given back.
using Bytes = std::vector<char, WipingAllocator<char>>;

class RequestReader final : public boost::beast::http::basic_parser<true> {
 public:
  // Fills `request` (method, target, headers) and `body`, which must be empty.
  // Beyond `max_fields` header fields the read fails with
  // `http::error::header_limit`, as beyond `header_bytes`; beyond `body_bytes`
  // of body with `http::error::body_limit`.
  RequestReader(HTTPRequest& request, Bytes& body, size_t header_bytes, size_t max_fields,
                uint64_t body_bytes);

 private:
  using ErrorCode = boost::beast::error_code;
  using TextView = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, TextView method_text, TextView target,
                       int version, ErrorCode& ec) override;
  void on_response_impl(int status, TextView reason, int version, ErrorCode& ec) override;
  void on_field_impl(boost::beast::http::field name, TextView name_text, TextView value,
                     ErrorCode& ec) override;
  void on_header_impl(ErrorCode& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode& ec) override;
  size_t on_body_impl(TextView piece, ErrorCode& ec) override;
  void on_chunk_header_impl(std::uint64_t size, TextView extensions, ErrorCode& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, TextView piece, ErrorCode& ec) override;
  void on_finish_impl(ErrorCode& ec) override;

  HTTPRequest& request_;
  Bytes& body_;
  const size_t max_fields_;
};

// Writes `response` as HTTP/1.1 into `out` (replacing what it held): the
// status line with the standard reason, the response's fields in their order
// (a Set-Cookie marked Secure when `secure_cookies`), "Content-Length" of the
// body, "Connection: close" unless `keep_alive`, and the body unless `head`.
// A "Content-Length" field of the response is replaced by the body's length.
void FormatReply(const Response& response, bool head, bool keep_alive, bool secure_cookies,
                 Bytes& out);

}  // namespace qor99::http::wire
