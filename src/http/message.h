// The HTTP messages handlers see: a parsed request and the reply they fill.
//
// These are plain values, independent of the HTTP library that reads and
// writes them on the wire (see listener.h), so handlers and their tests need
// nothing of it. Header names are matched without regard to case; the path is
// URL-decoded, the query parameters are decoded with "+" as a blank.
//
// Thread safety: plain values; one thread at a time.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace qor99::http {

// Header fields in the order they were added; names are matched without
// regard to ASCII case. A flat list with room for a few fields inside it: a
// message has a handful of fields, and scanning a few short names costs less
// than a tree and its allocations.
class Headers {
 public:
  using value_type = std::pair<std::string, std::string>;
  using Fields = boost::container::small_vector<value_type, 4>;
  using iterator = Fields::iterator;
  using const_iterator = Fields::const_iterator;

  // Adds a field after every other (after the others of its name too).
  void emplace(std::string_view name, std::string_view value);
  // The first field named `name`, or `end()`.
  const_iterator find(std::string_view name) const;
  iterator find(std::string_view name);
  // How many fields are named `name`.
  size_t count(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  // Removes every field named `name`.
  void erase(std::string_view name);
  // Replaces the fields named `name` by one with `value`, in the first one's place.
  void Set(std::string_view name, std::string_view value);

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }
  void reserve(size_t count) { fields_.reserve(count); }
  iterator begin() { return fields_.begin(); }
  iterator end() { return fields_.end(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }

 private:
  Fields fields_;
};

using Params = std::multimap<std::string, std::string, std::less<>>;

struct HTTPRequest {
  std::string method;       // as sent ("GET", "POST", ...)
  std::string target;       // the request target as sent, query included
  std::string path;         // the target's path, URL-decoded
  Params params;            // the query parameters, decoded
  Headers headers;          // every header field, in the order received
  std::string remote_addr;  // the peer's address ("127.0.0.1", "::1")
  int remote_port = 0;
  // The client's address when the peer is a trusted proxy that forwarded it
  // (proxies.h); empty otherwise.
  std::string forwarded_for;

  // The first value of the query parameter `name`, or "".
  std::string GetParamValue(std::string_view name) const;
  // The first value of the header `name`, or "".
  std::string GetHeaderValue(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// A reply being built. `status`, the headers and the body are sent as they are
// when the handler returns, unless the handler took the reply over for later
// (Request::ReplyLater).
class Response {
 public:
  Response() = default;
  Response(Response&& other) noexcept;
  Response& operator=(Response&& other) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  // Wipes the body when it was marked secret.
  ~Response();

  int status = 200;
  Headers headers;
  std::string body;
  // The route that answered, as the dispatcher names it for the listener's
  // metrics (metrics.h): a text that outlives the reply, such as the
  // router's own pattern; empty when none did.
  std::string_view route;

  // Replaces the header `name` by one field with `value`.
  void SetHeader(std::string_view name, std::string_view value);
  // The first value of the header `name`, or "".
  std::string GetHeaderValue(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Sets the body and its "Content-Type".
  void SetContent(std::string content, std::string_view content_type);
  // Like `SetContent`, for a body that carries a secret: it is wiped when the
  // reply is dropped, after it has been sent.
  void SetSecretContent(std::string content, std::string_view content_type);

  bool Secret() const { return secret_; }
  // True once a handler has taken the reply over to send it later.
  bool Deferred() const { return deferred_; }

 private:
  friend struct Request;
  friend class LaterReply;
  void wipe() noexcept;
  bool secret_ = false;
  bool deferred_ = false;
};

// %XX sequences decoded (invalid ones kept as they are); with `plus_as_space`
// a "+" becomes a blank, as in query strings.
std::string DecodeURLComponent(std::string_view text, bool plus_as_space);

// The parameters of a query string ("a=1&b=x+y"), decoded.
Params ParseQuery(std::string_view query);

// Fills `path` and `params` of `request` from its `target`.
void SplitTarget(HTTPRequest& request);

}  // namespace qor99::http
