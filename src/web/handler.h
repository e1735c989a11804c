// What a handler of the service works with: the request and reply values of
// the HTTP library (http/), named in the service's own namespace so that the
// handlers and their tests read as the steps they perform.
//
// Nothing new is defined here; every name is the HTTP library's.
#pragma once

#include "http/message.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/router.h"

namespace qor99::web {

using http::ClientAddress;
using http::Handler;
using http::Headers;
using http::HTTPRequest;
using http::kHTMLContentType;
using http::kJSONContentType;
using http::kPlainTextContentType;
using http::LaterReply;
using http::PeerAddress;
using http::Request;
using http::Response;
using http::Router;
using http::SendAPIError;
using http::sendAPIResponse;
using http::SendPlainTextError;
using http::SendSecretJSON;

}  // namespace qor99::web
