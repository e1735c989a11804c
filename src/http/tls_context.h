// The TLS settings shared by the listener's connections (see tls.h).
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "http/tls.h"

namespace qor99::http {

class TLSContext {
 public:
  TLSContext() : context_(boost::asio::ssl::context::tls_server) {}
  boost::asio::ssl::context& Context() { return context_; }

 private:
  boost::asio::ssl::context context_;
};

}  // namespace qor99::http
