/*
 * Runs a sign-in from its first request to its end: Init stores a pending entry under a fresh
 * code, an approval is checked against it, and the outcome goes to the entry's callback URL or
 * waits for a poller. Both approval routes are split in two, a Begin half that checks and claims
 * the entry and FinishApproval that settles it once the caller has sent the callback. The shared
 * state is store_, plus two per-client limiters for new sign-ins and failed approvals. Handlers
 * return a SignInReply holding the response and its audit events rather than writing either out.
 */
#include "signin/flow.h"

#include "common/encoding.h"
#include "common/format.h"
#include "common/secure.h"
#include "engine/mnemonic.h"
#include "engine/pepper.h"
#include "engine/signin_identity.h"
#include "signin/rules.h"

namespace qor99::signin {

namespace {

// Audit event names, not response texts: kAuthError marks refusals on the API routes, kPageError
// those on the verification page.
constexpr const char* kAuthError = "API_AUTH_ERROR";
constexpr const char* kPageError = "AUTH_ERROR";
constexpr std::string_view kVersion = "2.0.0";

constexpr const char* kUsernameFormat =
    "Username must be in format: firstname.lastname:word1-word2-word3.kavo";
constexpr const char* kInvalidRequest = "Invalid request format";
constexpr const char* kIdentityMismatch = "Identity proof does not match username";
constexpr const char* kApprovalBusy = "Approval already in progress";
constexpr const char* kAlreadyApproved = "Sign-in already approved";
constexpr const char* kInvalidOrExpiredPage = "Invalid or expired authentication code";
// Length after hex decoding, so a proof arrives as 64 hex digits.
constexpr size_t kProofBytes = 32;
constexpr const char* kTooManyRequests = "Too many requests, try again later";
constexpr const char* kSignInLocked = "Too many failed approvals, start a new sign-in";
constexpr const char* kClientOverBudget = "Too many failed approvals, try again later";

json::Value errorBody(std::string_view message) {
  json::Value body = json::Value::object();
  body["error"] = std::string(message);
  return body;
}

// Error shape for the master-secret route. The "success" member matters beyond the client:
// failedApproval looks for it to decide which shape its lock-out reply takes.
json::Value failureBody(std::string_view message) {
  json::Value body = json::Value::object();
  body["success"] = false;
  body["error"] = std::string(message);
  return body;
}

SignInReply jsonReply(int status, json::Value body) {
  SignInReply reply;
  reply.status = status;
  reply.json = std::move(body);
  return reply;
}

// An error reply with one audit event.
SignInReply refuse(int status, std::string_view error, const char* event, std::string message,
                   std::string details) {
  SignInReply reply = jsonReply(status, errorBody(error));
  reply.audit.push_back({event, std::move(message), std::move(details)});
  return reply;
}

SignInReply errorPage(int status, std::string_view message) {
  SignInReply reply;
  reply.status = status;
  reply.kind = SignInReply::Kind::kHtml;
  reply.text = renderErrorPage(message);
  return reply;
}

SignInReply plainText(int status, std::string_view message) {
  SignInReply reply;
  reply.status = status;
  reply.kind = SignInReply::Kind::kText;
  reply.text = std::string(message);
  return reply;
}

// Builds audit details, for example pair("user", "a", "code", "b") gives "user=a, code=b".
std::string pair(const char* a, std::string_view x, const char* b, std::string_view y) {
  std::string text(a);
  text.append("=").append(x).append(", ").append(b).append("=").append(y);
  return text;
}

}  // namespace

// store_, inits_ and failures_ are built from options_, not from the moved-from parameter. Members
// initialise in declaration order, so options_ has to stay declared ahead of those three in the
// class.
SignInFlow::SignInFlow(TimerQueue& timers, AuditSink expiry_audit, Options options)
    : timers_(timers),
      expiry_audit_(std::move(expiry_audit)),
      options_(std::move(options)),
      store_(std::make_shared<MemoryPendingAuthStore>(options_.max_total, options_.max_per_client)),
      inits_(options_.init_rate),
      failures_(options_.failure_budget) {}

SignInFlow::SignInFlow(TimerQueue& timers, AuditSink expiry_audit)
    : SignInFlow(timers, std::move(expiry_audit), Options{}) {}

// The comparison is strict, so an entry read exactly at expires_at still counts as live, with
// secondsLeft giving 0. Handlers call this themselves because the expiry timer runs separately and
// may not have fired yet when a request arrives.
bool SignInFlow::expired(const PendingAuth& entry) const {
  return options_.now() > entry.expires_at;
}

// Rounds down and never goes negative: 90.7 seconds left gives 90, and 0.4 gives 0 although the
// entry has not expired yet.
long SignInFlow::secondsLeft(const PendingAuth& entry) const {
  auto left = entry.expires_at - options_.now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
}

// Empty pepper_hex or reason leaves that field out of the JSON instead of sending an empty string.
// The proof route passes no pepper, so the receiver sees the field only for master-secret
// approvals.
SecureString SignInFlow::CallbackBody(std::string_view code, bool success,
                                      std::string_view username, std::string_view pepper_hex,
                                      std::string_view reason) {
  // Written straight into wiping storage: the pepper passes through no other buffer.
  json::ObjectWriter body;
  body.String("code", code).Bool("success", success).String("username", username);
  if (!pepper_hex.empty()) body.String("pepper", pepper_hex);
  if (!reason.empty()) body.String("reason", reason);
  return body.Finish();
}

// --- Init ------------------------------------------------------------------------------

SignInReply SignInFlow::Init(std::string_view body, std::string_view host,
                             std::string_view client_address) {
  // An owned copy, because the expiry timer captures it and runs long after the view passed in may
  // have gone.
  const std::string client(client_address);
  json::Reader request(body);
  std::string username = request.String("username");
  std::string server_addr = request.String("server_addr");
  std::string server_id = request.String("server_id");
  // One check after the three reads covers the whole body, so no field may be used above this
  // point.
  if (!request.Ok()) {
    return refuse(400, kInvalidRequest, kAuthError, kInvalidRequest, request.Failure()->Message());
  }
  if (username.empty()) {
    return refuse(400, "Username is required", kAuthError, "Missing username", client);
  }
  if (username.size() > kMaxSignInFieldBytes) {
    return refuse(400, "Username must be at most 256 bytes", kAuthError, "Username too long",
                  client);
  }
  if (!IsValidSignInUsername(username)) {
    return refuse(400, kUsernameFormat, kAuthError, "Invalid username format", client);
  }
  if (server_addr.empty()) {
    return refuse(400, "Server address is required", kAuthError, "Missing server address", client);
  }
  if (server_addr.size() > kMaxSignInFieldBytes) {
    return refuse(400, "Server address must be at most 256 bytes", kAuthError,
                  "Server address too long", client);
  }
  if (!IsValidServerAddress(server_addr)) {
    return refuse(400, "Invalid server address", kAuthError, "Invalid server address", client);
  }
  // Only the length is checked: unlike the username and server address, an empty server ID is
  // accepted.
  if (server_id.size() > kMaxSignInFieldBytes) {
    return refuse(400, "Server ID must be at most 256 bytes", kAuthError, "Server ID too long",
                  client);
  }
  // Charged after validation, so a malformed request costs the client nothing from its rate.
  // Requests that fail further down, for instance because the store is full, have already paid.
  if (!inits_.Take(client, options_.now()))
    return refuse(429, kTooManyRequests, kAuthError, kTooManyRequests, client);
  ::qor99::Result<std::string> code = generateAuthCode();
  if (!code) {
    return refuse(500, "Internal server error", kAuthError, "Failed to generate auth code",
                  code.error().Message());
  }

  // The entry carries the callback URL worked out now, so an approval sends to the address given
  // at Init and takes no address from the approving request.
  PendingAuth entry;
  entry.code = *code;
  entry.username = username;
  entry.server_addr = server_addr;
  entry.server_id = server_id;
  entry.callback_url = CallbackURL(server_addr, *code);
  entry.client_address = client;
  // expires_at is derived from the stored created_at rather than from a second clock reading, so
  // the two differ by exactly the configured lifetime.
  entry.created_at = options_.now();
  entry.expires_at = entry.created_at + options_.lifetime;
  // The total limit and the per-client limit give the same answer, so the caller cannot tell which
  // was reached. Returning here also skips the timer below, which would otherwise release a slot
  // for an entry that was not inserted.
  switch (store_->Insert(std::move(entry))) {
    case PendingAuthStore::InsertStatus::kInserted:
      break;
    case PendingAuthStore::InsertStatus::kFull:
    case PendingAuthStore::InsertStatus::kClientFull:
      return refuse(503, "Too many pending sign-ins", kAuthError, "Too many pending sign-ins",
                    client);
  }

  // The sign-in's place in the store is given back only here, whatever
  // happened to the sign-in before.
  timers_.After(options_.lifetime, [weak = std::weak_ptr<PendingAuthStore>(store_), code = *code,
                                    client, sink = expiry_audit_] {
    // The timer holds a weak pointer and its own copies of the code, client and sink, not this
    // flow. If the flow and its store are gone by the time it fires, there is nothing to clean up.
    std::shared_ptr<PendingAuthStore> store = weak.lock();
    if (!store) return;
    std::optional<PendingAuth> taken = store->Take(code);
    store->ReleaseSlot(client);
    // An entry that was approved, cancelled or removed by a handler earlier yields nothing from
    // Take, so no expiry event is logged for it. Its slot has still been released above.
    if (taken && sink) {
      sink({"API_AUTH_EXPIRED", "Auth request expired",
            pair("code", code, "user", taken->username)});
    }
  });

  const std::string verify_url = VerifyURL(host, *code, username, options_.scheme());
  const long expires_in = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(options_.lifetime).count());
  json::Value reply_body = json::Value::object();
  reply_body["success"] = true;
  reply_body["code"] = *code;
  reply_body["verify_url"] = verify_url;
  json::SetIfNotEmpty(reply_body, "expires_in", expires_in);
  SignInReply reply = jsonReply(200, std::move(reply_body));
  reply.audit.push_back({"API_AUTH_INIT", "Auth flow initiated via API",
                         Sprintf("user=%s, code=%s, server=%s, url=%s", username.c_str(),
                                 code->c_str(), server_addr.c_str(), verify_url.c_str())});
  return reply;
}

// --- Status and result ------------------------------------------------------------------

SignInReply SignInFlow::Status(std::string_view code) {
  // Answers 200 for any non-empty code. A code that was cancelled, already delivered or never
  // issued gets the same "expired" body as one that ran out, so the reply does not tell these
  // cases apart.
  if (code.empty()) return jsonReply(400, errorBody("Missing code parameter"));
  std::optional<PendingAuth> entry = store_->Find(code);
  if (entry && !expired(*entry)) {
    json::Value body = json::Value::object();
    body["success"] = true;
    body["status"] = "pending";
    body["username"] = entry->username;
    json::SetIfNotEmpty(body, "expires_in", secondsLeft(*entry));
    return jsonReply(200, std::move(body));
  }
  // Found but past its time: remove it now instead of waiting for the timer. The client's slot
  // stays taken until the timer releases it.
  if (entry) store_->Take(code);
  json::Value body = json::Value::object();
  body["success"] = true;
  body["status"] = "expired";
  return jsonReply(200, std::move(body));
}

// Polling side of the proof route, used when the callback could not be delivered: finishProof then
// leaves an AuthResult on the entry, and this hands it over. Expiry is checked first, so a result
// not collected within the lifetime is dropped and reported as expired.
SignInReply SignInFlow::FetchResult(std::string_view code) {
  if (code.empty()) return jsonReply(400, errorBody("Missing code parameter"));
  json::Value expired_body = json::Value::object();
  expired_body["status"] = "expired";
  std::optional<PendingAuth> entry = store_->Find(code);
  if (!entry) return jsonReply(200, std::move(expired_body));
  if (expired(*entry)) {
    store_->Take(code);
    return jsonReply(200, std::move(expired_body));
  }
  // No value here is reported as "pending". The code below reads taken->result without testing it,
  // so it relies on TakeWithResult returning only entries that have a result.
  std::optional<PendingAuth> taken = store_->TakeWithResult(code);
  if (!taken) {
    json::Value body = json::Value::object();
    body["status"] = "pending";
    return jsonReply(200, std::move(body));
  }
  json::Value body = json::Value::object();
  body["status"] = "approved";
  body["success"] = true;
  json::SetIfNotEmpty(body, "username", taken->result->username);
  SignInReply reply = jsonReply(200, std::move(body));
  reply.audit.push_back(
      {"API_AUTH_RESULT", "Auth result delivered", "user=" + taken->result->username});
  return reply;
}

// --- Approval by proof ---------------------------------------------------------------------

SignInReply SignInFlow::Approve(std::string_view body, std::string_view client_address,
                                const CallbackSender& send) {
  // Blocking form of the two halves, with the send in between. A SignInReply from the first half
  // is final and nothing is sent; a PendingApproval means the entry is claimed and must reach
  // FinishApproval.
  ApprovalStep step = BeginApprove(body, client_address);
  if (SignInReply* reply = std::get_if<SignInReply>(&step)) return std::move(*reply);
  PendingApproval& approval = std::get<PendingApproval>(step);
  ::qor99::Result<> sent = send(approval.callback_url, approval.callback_body);
  return FinishApproval(std::move(approval), sent);
}

// Checks run from the shape of the request, through the client's failure budget and the stored
// entry, to proof of identity. The claim comes last so that a refused attempt never blocks someone
// else's. After a PendingApproval is returned the claim is still held, and FinishApproval is what
// ends it, so the caller must call that even when the send failed.
ApprovalStep SignInFlow::BeginApprove(std::string_view body, std::string_view client_address) {
  const std::string client(client_address);
  json::Reader request(body);
  std::string code = request.String("code");
  SecureString proof = request.Secret("proof");
  std::string username = request.String("username");
  std::string fingerprint = request.String("fingerprint");
  SecureString base_proof = request.Secret("base_proof");
  json::Value base_proof_list = request.Member("base_proofs");
  // Tested before the proofs are collected, so CollectBaseProofs works on values from a body that
  // parsed. The single "base_proof" and the list "base_proofs" are merged there into one vector.
  if (!request.Ok()) return refuse(400, kInvalidRequest, kAuthError, kInvalidRequest, client);
  ::qor99::Result<std::vector<SecureString>> base_proofs =
      CollectBaseProofs(std::move(base_proof), std::move(base_proof_list));
  if (!base_proofs) {
    return refuse(400, kInvalidRequest, kAuthError, kInvalidRequest, base_proofs.error().Message());
  }
  if (code.empty()) return refuse(400, "Missing code", kAuthError, "Missing code", client);
  if (proof.empty()) return refuse(400, "Missing proof", kAuthError, "Missing proof", client);
  if (username.empty()) {
    return refuse(400, "Missing username", kAuthError, "Missing username", client);
  }
  if (!IsValidSignInUsername(username)) {
    return refuse(400, kUsernameFormat, kAuthError, "Invalid username format", client);
  }
  {
    ::qor99::Result<Bytes> decoded = HexDecode(proof);
    if (!decoded) {
      return refuse(400, "Invalid proof format", kAuthError, "Invalid proof format", client);
    }
    // The length is saved first because the decoded bytes are wiped straight away; only their
    // number is needed. For example, 62 hex digits decode to 31 bytes and are refused with "got
    // 31, want 32" in the audit.
    const size_t length = decoded->size();
    SecureWipe(decoded->data(), decoded->size());
    if (length != kProofBytes) {
      return refuse(400, "Invalid proof length", kAuthError, "Invalid proof length",
                    Sprintf("got %zu, want 32", length));
    }
  }
  proof.Wipe();  // the proof itself is not examined further
  // Comes before the store lookup and the identity check, so a client that has used up its
  // failures learns nothing about the code and causes no further work.
  if (std::optional<SignInReply> refused = overBudget(client, kAuthError)) return *refused;

  // Find returns the entry by value. The fields used further down come from this copy and stay
  // valid if another request removes the stored one, which is why the claim below has to ask the
  // store again.
  std::optional<PendingAuth> entry = store_->Find(code);
  if (!entry) {
    return refuse(404, "Invalid or expired code", kAuthError, "Invalid or expired code", code);
  }
  if (username != entry->username) {
    // Counted as a failed approval: it uses up the client's budget and moves the sign-in towards
    // its lock-out, as does an identity mismatch below.
    return failedApproval(refuse(403, "Username mismatch", kAuthError, "Username mismatch",
                                 pair("expected", entry->username, "got", username)),
                          code, client);
  }
  if (expired(*entry)) {
    store_->Take(code);
    return refuse(410, "Authentication code expired", kAuthError, "Authentication code expired",
                  code);
  }
  ::qor99::Result<bool> owns = engine::AnyBaseProofMatchesUsername(*base_proofs, username);
  // The proofs have served their purpose, so they are dropped before either outcome is handled.
  base_proofs->clear();
  // Two different tests: !owns means the check could not be carried out, which is a 500 and is not
  // held against the client; !*owns means it ran and the username did not match, which counts as a
  // failure.
  if (!owns) {
    return refuse(500, "Internal server error", kAuthError, "Identity check failed",
                  owns.error().Message());
  }
  if (!*owns) {
    return failedApproval(refuse(403, kIdentityMismatch, kAuthError, "Identity proof mismatch",
                                 pair("user", username, "code", code)),
                          code, client);
  }
  // Makes sure one approval at a time sends the callback. Between Find and here the entry may have
  // been cancelled or timed out (kGone), claimed by a parallel request (kBusy), or approved with
  // its result still waiting for a poller (kApproved).
  switch (store_->ClaimCallback(code)) {
    case PendingAuthStore::ClaimStatus::kClaimed:
      break;
    case PendingAuthStore::ClaimStatus::kGone:
      return refuse(404, "Invalid or expired code", kAuthError, "Invalid or expired code", code);
    case PendingAuthStore::ClaimStatus::kBusy:
      return refuse(409, kApprovalBusy, kAuthError, kApprovalBusy, code);
    case PendingAuthStore::ClaimStatus::kApproved:
      return refuse(409, kAlreadyApproved, kAuthError, kAlreadyApproved, code);
  }

  // Prepared before the send so that its audit event precedes those added by finishProof. The
  // status is left at the SignInReply default.
  SignInReply reply;
  reply.audit.push_back({"API_AUTH_APPROVE", "Auth approved via zero-knowledge proof",
                         Sprintf("user=%s, code=%s, fingerprint=%s", entry->username.c_str(),
                                 code.c_str(), fingerprint.c_str())});
  PendingApproval approval;
  approval.kind = PendingApproval::Kind::kProof;
  approval.code = code;
  approval.username = entry->username;
  approval.callback_url = entry->callback_url;
  approval.callback_body = CallbackBody(code, true, entry->username, "", "");
  approval.reply = std::move(reply);
  return approval;
}

// Second half of both approval routes, to be called once for each PendingApproval with the outcome
// of the send. The body is wiped first because on the master-secret route it contains the pepper,
// and nothing after the send needs it.
SignInReply SignInFlow::FinishApproval(PendingApproval approval, const ::qor99::Result<>& sent) {
  approval.callback_body.Wipe();
  return approval.kind == PendingApproval::Kind::kProof ? finishProof(approval, sent)
                                                        : finishSecret(approval, sent);
}

// Treats the approval as successful whether or not the callback got through. A delivered callback
// removes the entry; a failed one stores the result on it, so that FetchResult can deliver it
// instead.
SignInReply SignInFlow::finishProof(PendingApproval& approval, const ::qor99::Result<>& sent) {
  const std::string& code = approval.code;
  const std::string& username = approval.username;
  // Only the reply is moved out, so the references to code and username above stay valid.
  SignInReply reply = std::move(approval.reply);
  json::Value reply_body = json::Value::object();
  reply_body["success"] = true;
  if (sent) {
    store_->Take(code);
    reply_body["message"] = "Authentication successful";
    reply.audit.push_back(
        {"API_AUTH_APPROVE", "Auth approved with callback", pair("user", username, "code", code)});
  } else {
    reply.audit.push_back({kAuthError, "Callback to ZELK server failed",
                           pair("user", username, "error", sent.error().Message())});
    // Gives up the claim and leaves the result in one call. With kGone the entry vanished during
    // the send, so there is nowhere to put the result and no further event is logged.
    switch (store_->ReleaseCallback(code, AuthResult{true, username})) {
      case PendingAuthStore::PutStatus::kStored:
        reply.audit.push_back({"API_AUTH_SUCCESS", "Auth result sent to poller",
                               pair("user", username, "code", code)});
        break;
      case PendingAuthStore::PutStatus::kFull:
        reply.audit.push_back({"API_AUTH_WARNING", "Result channel full", "code=" + code});
        break;
      case PendingAuthStore::PutStatus::kGone:
        break;
    }
    reply_body["message"] = "Authentication successful (callback pending)";
  }
  reply.json = std::move(reply_body);
  return reply;
}

// --- Cancel ------------------------------------------------------------------------------

SignInReply SignInFlow::Cancel(std::string_view body) {
  json::Reader request(body);
  std::string code = request.String("code");
  if (!request.Ok()) return jsonReply(400, errorBody(kInvalidRequest));
  if (code.empty()) return jsonReply(400, errorBody("Missing code"));
  // Cancelling is repeatable: an unknown or already finished code also gets success, but an audit
  // event is added only when an entry was really removed.
  json::Value reply_body = json::Value::object();
  reply_body["success"] = true;
  SignInReply reply = jsonReply(200, std::move(reply_body));
  if (std::optional<PendingAuth> taken = store_->Take(code)) {
    reply.audit.push_back(
        {"API_AUTH_CANCEL", "Auth cancelled via API", pair("user", taken->username, "code", code)});
  }
  return reply;
}

// --- Verification page and master-secret approval ---------------------------------------------

SignInReply SignInFlow::Verify(const VerifyRequest& request,
                               const ::qor99::Result<const Templates*>& templates,
                               const CallbackSender& send) {
  // Same sequence as Approve. A GET always ends at the next line, since showing the page yields a
  // finished reply and no approval.
  ApprovalStep step = BeginVerify(request, templates);
  if (SignInReply* reply = std::get_if<SignInReply>(&step)) return std::move(*reply);
  PendingApproval& approval = std::get<PendingApproval>(step);
  ::qor99::Result<> sent = send(approval.callback_url, approval.callback_body);
  return FinishApproval(std::move(approval), sent);
}

// Chooses by method: GET renders the page, POST approves with the master secret, anything else
// gets 405. The code and user are checked before the method, so a PUT with an unknown code gets
// 404, not 405.
ApprovalStep SignInFlow::BeginVerify(const VerifyRequest& request,
                                     const ::qor99::Result<const Templates*>& templates) {
  if (request.code.empty()) return jsonReply(400, errorBody("Missing authentication code"));
  if (request.user.empty()) return jsonReply(400, errorBody("Missing username parameter"));
  std::optional<PendingAuth> entry = store_->Find(request.code);
  if (!entry) {
    SignInReply reply = errorPage(404, kInvalidOrExpiredPage);
    reply.audit.push_back(
        {"VERIFY_ERROR", "Session not found",
         Sprintf("code=%s, user=%s, remote=%s", std::string(request.code).c_str(),
                 std::string(request.user).c_str(), std::string(request.remote).c_str())});
    return reply;
  }
  // Built before the method is looked at because both branches log it. They differ in the reply:
  // GET answers with an HTML page, POST with JSON.
  const std::string mismatch = pair("expected", entry->username, "got", request.user);
  if (request.method == "GET") {
    if (request.user != entry->username) {
      SignInReply reply = errorPage(403, "Username mismatch");
      reply.audit.push_back({kPageError, "Username mismatch", mismatch});
      return reply;
    }
    return verifyPage(request, templates);
  }
  if (request.method == "POST") {
    if (request.user != entry->username) {
      return refuse(403, "Username mismatch", kPageError, "Username mismatch", mismatch);
    }
    return verifyWithSecret(request);
  }
  return plainText(405, "Method not allowed");
}

SignInReply SignInFlow::verifyPage(const VerifyRequest& request,
                                   const ::qor99::Result<const Templates*>& templates) {
  // A template load failure is passed in as a value and matters only here, so master-secret
  // approval by POST keeps working without templates.
  if (!templates) {
    SignInReply reply = plainText(500, "Internal server error");
    reply.audit.push_back({kPageError, "Failed to load templates", templates.error().Message()});
    return reply;
  }
  // Looked up again, as the entry may have been removed since BeginVerify read its copy; the 404
  // and username checks are repeated for that reason.
  std::optional<PendingAuth> entry = store_->Find(request.code);
  if (!entry) return errorPage(404, kInvalidOrExpiredPage);
  if (request.user != entry->username) {
    SignInReply reply = errorPage(403, "Username mismatch");
    reply.audit.push_back(
        {kPageError, "Username mismatch", pair("expected", entry->username, "got", request.user)});
    return reply;
  }
  if (expired(*entry)) {
    store_->Take(request.code);
    return errorPage(410, "Authentication code expired");
  }
  VerifyPageValues values;
  values.code = entry->code;
  values.user = std::string(request.user);
  values.server_addr = entry->server_addr;
  values.server_id = entry->server_id;
  values.expires_in = secondsLeft(*entry);
  values.base_url = std::string(request.base_url);
  values.version = std::string(kVersion);
  ::qor99::Result<std::string> page = (*templates)->RenderVerify(values);
  if (!page) {
    SignInReply reply = plainText(500, "Internal server error");
    reply.audit.push_back({kPageError, "Failed to render template", page.error().Message()});
    return reply;
  }
  SignInReply reply;
  reply.kind = SignInReply::Kind::kHtml;
  reply.text = std::move(*page);
  return reply;
}

// The master-secret counterpart of BeginApprove, with the same duty on the caller to finish a
// returned PendingApproval. Here the secret itself proves the identity and also yields the pepper
// sent in the callback.
ApprovalStep SignInFlow::verifyWithSecret(const VerifyRequest& request) {
  const std::string code(request.code);
  if (std::optional<SignInReply> refused = overBudget(request.client_address, kPageError))
    return *refused;
  std::optional<PendingAuth> entry = store_->Find(code);
  if (!entry) {
    return refuse(404, kInvalidOrExpiredPage, kPageError, "Invalid or expired code", code);
  }
  if (request.user != entry->username) {
    return refuse(403, "Username mismatch", kPageError, "Username mismatch",
                  pair("expected", entry->username, "got", request.user));
  }
  if (expired(*entry)) {
    store_->Take(code);
    return refuse(410, "Authentication code expired", kPageError, "Authentication code expired",
                  code);
  }
  // Read after the budget, username and expiry checks, so the secret is not extracted from the
  // body for a sign-in that would be refused anyway.
  json::Reader body(request.body);
  SecureString secret = body.Secret("master_secret");
  SecureString passphrase = body.Secret("passphrase");
  if (!body.Ok()) {
    return refuse(400, kInvalidRequest, kPageError, kInvalidRequest,
                  std::string(request.client_address));
  }
  const std::string& username = entry->username;
  if (::qor99::Result<> valid = engine::ValidateSecret(secret); !valid) {
    SignInReply reply = jsonReply(400, failureBody(valid.error().Message()));
    reply.audit.push_back({kPageError, "Invalid master secret", username});
    return reply;
  }
  ::qor99::Result<bool> owns = engine::SecretMatchesUsername(secret, passphrase, username);
  // The conditionals in this block test whether the check ran, not its answer: a Result holding
  // false still converts to true here, giving 403, while an error gives 500.
  if (!owns || !*owns) {
    SignInReply reply = jsonReply(owns ? 403 : 500,
                                  failureBody(owns ? kIdentityMismatch : "Internal server error"));
    reply.audit.push_back({kPageError, owns ? "Identity proof mismatch" : "Identity check failed",
                           owns ? pair("user", username, "code", code) : owns.error().Message()});
    // An error on this side is no wrong guess, so it returns before the failure is counted.
    if (!owns) return reply;
    return failedApproval(std::move(reply), code, request.client_address);
  }
  const PendingAuthStore::ClaimStatus claim = store_->ClaimCallback(code);
  switch (claim) {
    case PendingAuthStore::ClaimStatus::kClaimed:
      break;
    case PendingAuthStore::ClaimStatus::kGone:
      return refuse(404, kInvalidOrExpiredPage, kPageError, "Invalid or expired code", code);
    case PendingAuthStore::ClaimStatus::kBusy:
    case PendingAuthStore::ClaimStatus::kApproved: {
      const char* refusal =
          claim == PendingAuthStore::ClaimStatus::kBusy ? kApprovalBusy : kAlreadyApproved;
      SignInReply reply = jsonReply(409, failureBody(refusal));
      reply.audit.push_back({kPageError, refusal, code});
      return reply;
    }
  }

  SignInReply reply;
  ::qor99::Result<SecureBytes> pepper = engine::DerivePepper(secret, passphrase);
  // Both inputs are wiped before the result is looked at, so the error path drops them early too.
  secret.Wipe();
  passphrase.Wipe();
  if (!pepper) {
    // From the claim onwards an early return must release it, or later attempts would be told that
    // an approval is already in progress. Passing no result leaves the sign-in open for another
    // try.
    store_->ReleaseCallback(code, std::nullopt);
    reply = jsonReply(500, failureBody("Failed to derive authentication material"));
    reply.audit.push_back({kPageError, "Pepper derivation failed",
                           pair("user", username, "error", pepper.error().Message())});
    return reply;
  }
  // The knock words depend on the pepper alone; derive them from it rather
  // than running the pepper's Argon2id a second time.
  size_t knock_count = 0;
  // Not essential to the approval: a failure adds a warning and the sign-in goes on. Only the
  // number of words is kept, for the log; the words themselves go out of scope with this
  // statement.
  if (auto words = engine::DeriveKnockWordsFromPepper(*pepper, username, kKnockWordCount); words) {
    knock_count = words->size();
  } else {
    reply.audit.push_back({"AUTH_WARNING", "Knock words derivation failed",
                           pair("user", username, "error", words.error().Message())});
  }
  reply.audit.push_back({"AUTH_INFO", "Knock words derived",
                         Sprintf("user=%s, count=%zu", username.c_str(), knock_count)});

  // The hex form replaces the raw pepper, which is wiped at once. From here the pepper lives in
  // this string and in the callback body, which FinishApproval wipes.
  const SecureString pepper_hex = SecureHexEncode(*pepper);
  pepper->Wipe();
  PendingApproval approval;
  approval.kind = PendingApproval::Kind::kSecret;
  approval.code = code;
  approval.username = username;
  approval.callback_url = entry->callback_url;
  approval.callback_body = CallbackBody(code, true, username, pepper_hex, "");
  approval.reply = std::move(reply);
  return approval;
}

// Unlike finishProof, a failed callback fails the approval. The pepper travels only in the
// callback, so no result is left for a poller; the claim is released and the user can submit again
// while the entry lasts.
SignInReply SignInFlow::finishSecret(PendingApproval& approval, const ::qor99::Result<>& sent) {
  const std::string& code = approval.code;
  const std::string& username = approval.username;
  SignInReply reply = std::move(approval.reply);
  if (!sent) {
    store_->ReleaseCallback(code, std::nullopt);
    reply.status = 500;
    reply.json = failureBody("Failed to notify ZELK server. Please try again.");
    reply.audit.push_back({kPageError, "Callback to ZELK server failed",
                           pair("user", username, "error", sent.error().Message())});
    return reply;
  }
  // Removing the entry ends the claim with it, so the code cannot be approved a second time.
  store_->Take(code);
  json::Value success = json::Value::object();
  success["success"] = true;
  success["message"] = "Authentication successful! You can close this window.";
  reply.status = 200;
  reply.json = std::move(success);
  reply.audit.push_back(
      {"AUTH_SUCCESS", "Auth completed successfully", pair("user", username, "code", code)});
  return reply;
}

// Lets a caller ask about the budget without starting an approval; page selects which audit event
// name a refusal carries.
std::optional<SignInReply> SignInFlow::RefuseOverBudget(std::string_view client, bool page) {
  return overBudget(client, page ? kPageError : kAuthError);
}

// No value means the client may go on. This only asks: the budget is spent by failedApproval, so
// successful approvals do not use it up.
std::optional<SignInReply> SignInFlow::overBudget(std::string_view client, const char* event) {
  if (failures_.Has(client, options_.now())) return std::nullopt;
  return refuse(429, kClientOverBudget, event, kClientOverBudget, std::string(client));
}

// Charges one failure to the client and one to the sign-in, then returns either the given refusal
// or a lock-out. The two counts are separate, so changing clients does not reset the count on a
// code.
SignInReply SignInFlow::failedApproval(SignInReply refusal, const std::string& code,
                                       std::string_view client) {
  (void)failures_.Take(client, options_.now());
  // With a limit of 5, counts 1 to 4 return the ordinary refusal, and a count of 5 removes the
  // entry and answers 429.
  if (store_->RecordFailure(code) < options_.max_failed_approvals) return refusal;
  std::optional<PendingAuth> ended = store_->Take(code);
  // Another request may have removed the entry first. Stopping here means the lock event is logged
  // by the one request whose Take succeeded.
  if (!ended) return refusal;  // gone meanwhile
  // Keeps the body shape the caller's route uses: a refusal with a "success" member came from the
  // master-secret route, one without it from the proof route.
  SignInReply reply = refusal.kind == SignInReply::Kind::kJSON && refusal.json.contains("success")
                          ? jsonReply(429, failureBody(kSignInLocked))
                          : jsonReply(429, errorBody(kSignInLocked));
  // The original refusal's events are carried over, so the log shows the last failure followed by
  // the lock.
  reply.audit = std::move(refusal.audit);
  reply.audit.push_back(
      {"API_AUTH_LOCKED", "Auth request ended after failed approvals",
       pair("user", ended->username, "code", code) +
           Sprintf(", client=%.*s", static_cast<int>(client.size()), client.data())});
  return reply;
}

}  // namespace qor99::signin
