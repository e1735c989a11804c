#include "enrol/flow.h"

#include <atomic>
#include <utility>

#include "common/encoding.h"
#include "common/format.h"
#include "common/log.h"
#include "common/secure.h"
#include "crypto/crypto.h"
#include "engine/identity.h"
#include "engine/identity_json.h"
#include "engine/mnemonic.h"
#include "engine/proof_identity.h"
#include "engine/server_keys.h"
#include "signin/rules.h"
#include "wordlists/wordlists.h"

namespace qor99::enrol {

namespace {

constexpr std::string_view kVersion = "2.0.0";
constexpr int64_t kUserIndexMin = 1;
constexpr int64_t kUserIndexMax = 999;
constexpr int64_t kDeviceIDMin = 1000;
constexpr int64_t kDeviceIDMax = 9999999;
constexpr size_t kProofBytes = 32;
constexpr size_t kRegistrationTokenBytes = 32;

json::Value errorBody(std::string_view message) {
  json::Value body = json::Value::object();
  body["error"] = std::string(message);
  return body;
}

EnrolReply jsonReply(int status, json::Value body) {
  EnrolReply reply;
  reply.status = status;
  reply.json = std::move(body);
  return reply;
}

EnrolReply errorReply(int status, std::string_view message) {
  return jsonReply(status, errorBody(message));
}

// An error reply with one audit event.
EnrolReply refuse(int status, std::string_view error, const char* event, std::string message,
                  std::string details) {
  EnrolReply reply = errorReply(status, error);
  reply.audit.push_back({event, std::move(message), std::move(details)});
  return reply;
}

EnrolReply errorPage(int status, std::string_view message) {
  EnrolReply reply;
  reply.status = status;
  reply.kind = EnrolReply::Kind::kHtml;
  reply.text = signin::renderErrorPage(message);
  return reply;
}

EnrolReply plainText(int status, std::string_view message) {
  EnrolReply reply;
  reply.status = status;
  reply.kind = EnrolReply::Kind::kText;
  reply.text = std::string(message);
  return reply;
}

std::string tooLong(std::string_view name) {
  return std::string(name) + " must be at most 256 bytes";
}

// 32 random bytes as 64 lower-case hex characters; fails rather than use
// bytes the source did not fill.
Result<SecureString> generateRegistrationToken() {
  Result<SecureBytes> bytes = crypto::RandomBytes(kRegistrationTokenBytes);
  if (!bytes) return std::unexpected(bytes.error());
  std::string hex = HexEncode(*bytes);
  SecureString token(hex);
  SecureWipe(hex.data(), hex.size());
  return token;
}

std::optional<EnrolReply> checkTypeAndRange(std::string_view type, int64_t index,
                                            int64_t device_id) {
  if (type == "user") {
    if (index < kUserIndexMin || index > kUserIndexMax) {
      return errorReply(
          400, Sprintf("User index must be between %d and %d", static_cast<int>(kUserIndexMin),
                       static_cast<int>(kUserIndexMax)));
    }
    return std::nullopt;
  }
  if (type == "server") {
    if (device_id < kDeviceIDMin || device_id > kDeviceIDMax) {
      return errorReply(
          400, Sprintf("Device ID must be between %d and %d", static_cast<int>(kDeviceIDMin),
                       static_cast<int>(kDeviceIDMax)));
    }
    return std::nullopt;
  }
  return errorReply(400, "Type must be 'user' or 'server'");
}

EnrolReply registeredReply(const engine::Identity& identity,
                           std::vector<signin::AuditEvent> audit) {
  json::Value body = json::Value::object();
  body["success"] = true;
  body["identity"] = engine::ToJSON(identity);
  body["fingerprint"] = identity.fingerprint;
  EnrolReply reply = jsonReply(200, std::move(body));
  reply.audit = std::move(audit);
  return reply;
}

// The refusal of a server registration beyond the token database's maximum.
EnrolReply serverLimitReached(const registry::TokenDatabase& tokens, std::string_view server_id) {
  const size_t max = tokens.MaxServers();
  return refuse(
      503, Sprintf("Server limit reached: this service holds its maximum of %zu servers", max),
      "SERVER_REGISTER_ERROR", "Server limit reached",
      Sprintf("server=%.*s, max=%zu", static_cast<int>(server_id.size()), server_id.data(), max));
}

std::string serverCodePair(std::string_view server_id, std::string_view code) {
  std::string text = "server=";
  text.append(server_id).append(", code=").append(code);
  return text;
}

}  // namespace

// The members of a registration request, read once.
struct EnrolmentFlow::Registration {
  std::string code;
  SecureString proof;
  SecureString master_secret;
  SecureString passphrase;
  int64_t index = 0;
  int64_t device_id = 0;
  int64_t version = 0;
  std::string type;
  std::string server_id;
  std::string remote;
  // Admitted by a registration's own token rather than the access token.
  bool by_registration_token = false;
};

EnrolmentFlow::EnrolmentFlow(TimerQueue& timers, registry::IdentityRegistry& registry,
                             registry::TokenDatabase& tokens, AuditSink expiry_audit,
                             Options options)
    : timers_(timers),
      registry_(registry),
      tokens_(tokens),
      expiry_audit_(std::move(expiry_audit)),
      options_(std::move(options)),
      store_(std::make_shared<MemoryPendingRegistrationStore>(
          options_.max_total, options_.max_per_client, options_.max_waiting_polls,
          options_.max_waiting_polls_per_client)),
      setups_(options_.setup_rate),
      next_poll_id_(std::make_shared<std::atomic<uint64_t>>(1)) {
  if (!options_.console) options_.console = [](std::string_view line) { log::Print(line); };
}

EnrolmentFlow::EnrolmentFlow(TimerQueue& timers, registry::IdentityRegistry& registry,
                             registry::TokenDatabase& tokens, AuditSink expiry_audit)
    : EnrolmentFlow(timers, registry, tokens, std::move(expiry_audit), Options{}) {}

void EnrolmentFlow::SetSignIns(SignIns sign_ins) { sign_ins_ = std::move(sign_ins); }

void EnrolmentFlow::print(std::string_view line) const { options_.console(line); }

bool EnrolmentFlow::expired(Clock::time_point expires_at) const {
  return options_.now() > expires_at;
}

// --- Setup -------------------------------------------------------------------------------

EnrolReply EnrolmentFlow::Setup(std::string_view body, std::string_view base_url,
                                std::string_view client_address) {
  constexpr const char* kSetupError = "SERVER_SETUP_ERROR";
  const std::string client(client_address);
  json::Reader request(body);
  std::string server_id = request.String("server_id");  // accepted and ignored
  std::string address = request.String("address");
  if (!request.Ok()) {
    return refuse(400, "Invalid request", kSetupError, "Invalid request",
                  request.Failure()->Message());
  }
  if (server_id.size() > kMaxFieldBytes) {
    return refuse(400, tooLong("server_id"), kSetupError, "Field too long", client);
  }
  if (address.size() > kMaxFieldBytes) {
    return refuse(400, tooLong("address"), kSetupError, "Field too long", client);
  }
  Result<std::string> code = signin::generateAuthCode();
  if (!code) {
    return refuse(500, "Internal server error", kSetupError, "Failed to generate code",
                  code.error().Message());
  }
  Result<SecureString> token = generateRegistrationToken();
  if (!token) {
    return refuse(500, "Internal server error", kSetupError, "Failed to generate code",
                  token.error().Message());
  }

  const std::string link = std::string(base_url) + "/register-identity?code=" + *code +
                           "&type=server&id=" + std::string(kPendingServerID);
  SecureString register_url(link);
  register_url.append("&token=").append(token->View());

  PendingServerRegistration entry;
  entry.code = *code;
  entry.address = address;
  entry.client_address = client;
  entry.token = std::move(*token);
  entry.created_at = options_.now();
  entry.expires_at = entry.created_at + options_.lifetime;
  switch (store_->Insert(std::move(entry))) {
    case PendingRegistrationStore::InsertStatus::kInserted:
      break;
    case PendingRegistrationStore::InsertStatus::kFull:
    case PendingRegistrationStore::InsertStatus::kClientFull:
      return refuse(503, "Too many pending registrations", kSetupError,
                    "Too many pending registrations", client);
  }

  // The registration's place under the caps is given back only here.
  timers_.After(options_.lifetime, [weak = std::weak_ptr<PendingRegistrationStore>(store_),
                                    code = *code, client, sink = expiry_audit_] {
    std::shared_ptr<PendingRegistrationStore> store = weak.lock();
    if (!store) return;
    const bool removed = store->Remove(code);
    store->ReleaseSlot(client);
    if (removed && sink) {
      sink({"SERVER_SETUP_EXPIRED", "Server setup expired code=" + code, "INFO"});
    }
  });

  // A registration whose page nobody opened in time holds no place after that.
  timers_.After(options_.unopened_lifetime, [weak = std::weak_ptr<PendingRegistrationStore>(store_),
                                             code = *code, sink = expiry_audit_] {
    std::shared_ptr<PendingRegistrationStore> store = weak.lock();
    if (!store) return;
    std::optional<PendingServerRegistration> entry = store->Find(code);
    if (!entry || entry->opened || !store->Remove(code)) return;
    if (sink) {
      sink({"SERVER_SETUP_EXPIRED", "Server setup expired code=" + code + " (page never opened)",
            "INFO"});
    }
  });

  json::Value reply_body = json::Value::object();
  reply_body["success"] = true;
  reply_body["code"] = *code;
  reply_body["register_url"] = std::string(register_url.View());
  reply_body["expires_in"] = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(options_.lifetime).count());
  EnrolReply reply = jsonReply(200, std::move(reply_body));
  // The audited link leaves the registration token out.
  reply.audit.push_back(
      {"SERVER_SETUP_INIT", "Server setup initiated code=" + *code + ", url=" + link, "INFO"});
  return reply;
}

// --- Poll --------------------------------------------------------------------------------

void EnrolmentFlow::Poll(const PollRequest& request, std::function<void(EnrolReply)> answer) {
  std::string code;
  {
    json::Reader body(request.body);
    code = body.String("code");
    if (!body.Ok()) return answer(errorReply(400, "Invalid request"));
  }
  if (code.empty()) return answer(errorReply(400, "Code required"));
  if (code.size() > kMaxFieldBytes) return answer(errorReply(400, tooLong("code")));

  print("🔍 Poll handler waiting for result on code: " + code);
  auto status_reply = [](const char* status) {
    json::Value value = json::Value::object();
    value["status"] = status;
    return jsonReply(200, std::move(value));
  };

  const uint64_t poll_id = next_poll_id_->fetch_add(1);
  PollWaiter waiter = [answer, code, console = options_.console,
                       status_reply](PollDelivery delivery) {
    switch (delivery.kind) {
      case PollDelivery::Kind::kResult:
        console("✅ Received result for code " + code);
        answer(jsonReply(200, engine::ToJSON(*delivery.result)));
        return;
      case PollDelivery::Kind::kClosed:
        console("✅ Received result for code " + code);
        answer(jsonReply(200, json::Value()));
        return;
      case PollDelivery::Kind::kPending:
        console("⏱️ Poll timeout for code " + code);
        answer(status_reply("pending"));
        return;
      case PollDelivery::Kind::kGone:
        // Its client has gone: the answer reaches nobody.
        answer(status_reply("pending"));
        return;
    }
  };

  Poller poller{.client_address = std::string(request.client_address),
                .waiter = std::move(waiter),
                .gone = request.client_gone};
  switch (store_->Wait(code, poll_id, std::move(poller), options_.now())) {
    case PendingRegistrationStore::WaitStatus::kWaiting:
      timers_.After(options_.poll_timeout,
                    [weak = std::weak_ptr<PendingRegistrationStore>(store_), code, poll_id] {
                      if (std::shared_ptr<PendingRegistrationStore> store = weak.lock())
                        store->TimeOut(code, poll_id);
                    });
      if (request.on_client_gone) {
        request.on_client_gone(
            [weak = std::weak_ptr<PendingRegistrationStore>(store_), code, poll_id] {
              if (std::shared_ptr<PendingRegistrationStore> store = weak.lock())
                store->Abandon(code, poll_id);
            });
      }
      return;
    case PendingRegistrationStore::WaitStatus::kDelivered:
      return;
    case PendingRegistrationStore::WaitStatus::kNotFound:
      print("🔍 No pending registration found for code: " + code);
      return answer(status_reply("not_found"));
    case PendingRegistrationStore::WaitStatus::kExpired:
      print("🔍 Pending registration expired for code: " + code);
      return answer(status_reply("expired"));
    case PendingRegistrationStore::WaitStatus::kBusy:
    case PendingRegistrationStore::WaitStatus::kClientBusy:
      return answer(errorReply(503, "Too many waiting polls"));
  }
}

// --- Registration pages -------------------------------------------------------------------

EnrolReply EnrolmentFlow::Page(const RegisterPageRequest& request,
                               const ::qor99::Result<const RegisterTemplate*>& templates) {
  const bool server_route = request.route == RegisterPageRequest::Route::kServer;
  const char* error_event = server_route ? "SERVER_REGISTER_ERROR" : "IDENTITY_REGISTER_ERROR";
  const char* page_event = server_route ? "SERVER_REGISTER_PAGE" : "IDENTITY_REGISTER_PAGE";

  if (!templates) {
    EnrolReply reply = plainText(500, "Internal server error");
    reply.audit.push_back({error_event, "Failed to load templates", templates.error().Message()});
    return reply;
  }
  auto finish = [](EnrolReply reply) {
    reply.cors = true;
    return reply;
  };
  if (request.method == "OPTIONS") {
    EnrolReply reply;
    reply.kind = EnrolReply::Kind::kEmpty;
    return finish(std::move(reply));
  }

  const std::string code(request.code);
  const std::string type = server_route ? std::string("server") : std::string(request.type);
  const std::string identifier(server_route ? request.server : request.id);
  if (code.empty() || type.empty() || identifier.empty()) {
    return finish(errorPage(400, "Missing required parameters"));
  }
  if (code.size() > kMaxFieldBytes || type.size() > kMaxFieldBytes ||
      identifier.size() > kMaxFieldBytes) {
    return finish(errorPage(400, "Parameter too long"));
  }

  Clock::time_point expires_at;
  if (server_route || type == "server") {
    std::optional<PendingServerRegistration> entry = store_->Find(code);
    if (!entry) {
      EnrolReply reply = errorPage(404, "Invalid or expired registration code");
      reply.audit.push_back({page_event, "Invalid or expired code",
                             server_route
                                 ? "code=" + code + ", server=" + identifier
                                 : "code=" + code + ", type=" + type + ", id=" + identifier});
      return finish(std::move(reply));
    }
    if (expired(entry->expires_at)) {
      store_->Remove(code);
      return finish(errorPage(410, "Registration code expired"));
    }
    store_->MarkOpened(code);
    expires_at = entry->expires_at;
  } else {
    std::optional<signin::PendingAuth> entry =
        sign_ins_.find ? sign_ins_.find(code) : std::optional<signin::PendingAuth>();
    if (!entry) {
      EnrolReply reply = errorPage(404, "Invalid or expired registration code");
      reply.audit.push_back({page_event, "Invalid or expired code",
                             "code=" + code + ", type=" + type + ", id=" + identifier});
      return finish(std::move(reply));
    }
    if (entry->username != identifier) {
      EnrolReply reply = errorPage(403, "Username mismatch");
      reply.audit.push_back(
          {page_event, "Username mismatch", "expected=" + entry->username + ", got=" + identifier});
      return finish(std::move(reply));
    }
    if (expired(entry->expires_at)) {
      if (sign_ins_.take) sign_ins_.take(code);
      return finish(errorPage(410, "Registration code expired"));
    }
    expires_at = entry->expires_at;
  }

  RegisterPageValues values;
  values.code = code;
  values.type = type;
  // The placeholder of the setup link (it stays in the page's proof) is shown
  // as what it stands for: the server ID comes from the registration itself.
  values.identifier = type == "server" && identifier == kPendingServerID
                          ? std::string(kPendingServerIDShown)
                          : identifier;
  auto left = expires_at - options_.now();
  values.expires_in =
      left <= Clock::duration::zero()
          ? 0
          : static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
  values.base_url = std::string(request.base_url);
  values.version = std::string(kVersion);
  Result<std::string> page = (*templates)->Render(values);
  if (!page) {
    EnrolReply reply = plainText(500, "Internal server error");
    reply.audit.push_back({error_event, "Failed to render template", page.error().Message()});
    return finish(std::move(reply));
  }
  EnrolReply reply;
  reply.kind = EnrolReply::Kind::kHtml;
  reply.text = std::move(*page);
  return finish(std::move(reply));
}

EnrolReply EnrolmentFlow::Approve() {
  return errorReply(400, "Use /api/identity/register for server registration");
}

// --- Identity registration ----------------------------------------------------------------

EnrolReply EnrolmentFlow::Register(const RegisterRequest& request) {
  const std::string remote(request.remote);
  auto unauthorized = [&remote] {
    return refuse(401, "Unauthorized", "IDENTITY_REGISTER", "Unauthorized attempt", remote);
  };
  if (!request.access_token && request.other_token.empty()) return unauthorized();

  Registration registration;
  registration.remote = remote;
  {
    json::Reader reader(request.body);
    registration.code = reader.String("code");
    registration.proof = reader.Secret("proof");
    registration.master_secret = reader.Secret("master_secret");
    registration.passphrase = reader.Secret("passphrase");
    registration.index = reader.Int("identity_index");
    registration.device_id = reader.Int("device_id");
    registration.version = reader.Int("version");
    registration.type = reader.String("type");
    registration.server_id = reader.String("server_id");
    if (!reader.Ok()) {
      if (!request.access_token) return unauthorized();
      return refuse(400, "Invalid request", "IDENTITY_REGISTER_ERROR", "Invalid request",
                    reader.Failure()->Message());
    }
  }

  // Without the access token, only a registration's own token admits a
  // request: a proof registration of that one server, once.
  bool claimed = false;
  if (!request.access_token) {
    if (registration.proof.empty() || registration.type != "server" || registration.code.empty() ||
        registration.code.size() > kMaxFieldBytes ||
        !store_->ClaimToken(registration.code, request.other_token, options_.now())) {
      return unauthorized();
    }
    claimed = true;
    registration.by_registration_token = true;
  }

  EnrolReply reply;
  if (registration.code.size() > kMaxFieldBytes) {
    reply = errorReply(400, tooLong("code"));
  } else if (registration.type.size() > kMaxFieldBytes) {
    reply = errorReply(400, tooLong("type"));
  } else if (registration.server_id.size() > kMaxFieldBytes) {
    reply = errorReply(400, tooLong("server_id"));
  } else if (!registration.proof.empty()) {
    reply = registerWithProof(registration);
  } else if (!registration.master_secret.empty()) {
    reply = registerWithSecret(registration);
  } else {
    reply = errorReply(400, "Either proof or master_secret is required");
  }
  if (claimed && reply.status != 200) store_->ReleaseToken(registration.code);
  return reply;
}

EnrolReply EnrolmentFlow::registerWithProof(Registration& registration) {
  Result<Bytes> decoded = HexDecode(registration.proof.View());
  if (!decoded || decoded->size() != kProofBytes) {
    std::string error = decoded ? std::string("<nil>") : decoded.error().Message();
    if (decoded) SecureWipe(decoded->data(), decoded->size());
    return refuse(400, "Invalid proof format - must be 32 bytes hex encoded",
                  "IDENTITY_REGISTER_ERROR", "Invalid proof format",
                  Sprintf("len=%zu, error=%s", registration.proof.size(), error.c_str()));
  }
  SecureBytes proof(
      std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
  SecureWipe(decoded->data(), decoded->size());

  if (std::optional<EnrolReply> refused =
          checkTypeAndRange(registration.type, registration.index, registration.device_id)) {
    return std::move(*refused);
  }
  const int64_t version = registration.version == 0 ? 1 : registration.version;
  const ByteView proof_view(proof.data(), proof.size());

  engine::Identity identity;
  identity.version = version;
  if (registration.type == "user") {
    auto [first, last] = engine::DeriveUserNameFromProof(proof_view, registration.index);
    identity.type = "user";
    identity.index = registration.index;
    identity.fingerprint = engine::DeriveUserFingerprintFromProof(proof_view, registration.index);
    identity.first_name = first;
    identity.last_name = last;
    identity.user_identity = first + "." + last + ":" + identity.fingerprint + ".kavo";
    identity.created_at =
        registry::Timestamp::FromSystem(std::chrono::system_clock::now()).UnixSeconds();
    print(Sprintf("✅ Derived user identity #%03d from proof: %s",
                  static_cast<int>(registration.index), identity.user_identity.c_str()));
    std::vector<signin::AuditEvent> audit;
    audit.push_back({"USER_REGISTERED", "User registered via proof: " + identity.user_identity,
                     Sprintf("fingerprint=%s, index=%lld", identity.fingerprint.c_str(),
                             static_cast<long long>(identity.index))});
    registerUser(identity, audit);
    return registeredReply(identity, std::move(audit));
  }

  const int64_t device_id = registration.device_id;
  const std::string server_id = engine::deriveServerIDFromProof(proof_view, device_id);
  // A full database is known before the key derivations are spent.
  if (!tokens_.HasRoomFor(server_id)) return refuseFull(server_id);
  if (Result<> loaded = wordlists::EnsureWordlistLoaded(); !loaded) {
    return refuse(500, "Internal server error - wordlist not loaded", "SERVER_REGISTER_ERROR",
                  "Wordlist not loaded", loaded.error().Message());
  }
  const std::string fingerprint = engine::DeriveDeviceFingerprintFromProof(proof_view, device_id);
  const std::string device_name = engine::DeriveDeviceNameFromProof(proof_view, device_id);
  print("🔍 Derived server identity from proof:");
  print(Sprintf("   Device ID: %07lld", static_cast<long long>(device_id)));
  print("   Server ID: " + server_id);
  print("   Fingerprint: " + fingerprint);
  print("   Device Name: " + device_name);

  Result<engine::ServerSetupResult> keys =
      engine::deriveServerKeysFromProof(proof_view, server_id, device_id);
  if (!keys) {
    return refuse(500, "Failed to derive server keys", "SERVER_REGISTER_ERROR",
                  "Key derivation failed", keys.error().Message());
  }
  if (keys->fingerprint != fingerprint) {
    print("⚠️  Fingerprint mismatch: derived=" + fingerprint + ", result=" + keys->fingerprint);
    keys->fingerprint = fingerprint;
    keys->device_name = device_name;
  }

  identity.type = "server";
  identity.index = device_id;
  identity.device_id = device_id;
  identity.device_name = device_name;
  identity.fingerprint = fingerprint;
  identity.server_id = server_id;
  identity.dilithium_public_key = keys->dilithium_public;
  identity.ed25519_public_key = keys->ed25519_public;
  identity.created_at =
      registry::Timestamp::FromSystem(std::chrono::system_clock::now()).UnixSeconds();

  std::vector<signin::AuditEvent> audit;
  audit.push_back({"SERVER_REGISTERED", "Server registered via proof: " + server_id,
                   Sprintf("fingerprint=%s, device_id=%lld, device_name=%s", fingerprint.c_str(),
                           static_cast<long long>(device_id), device_name.c_str())});
  EnrolReply reply =
      recordServer(identity, &*keys, registration.by_registration_token, std::move(audit));
  if (reply.status != 200) return reply;
  if (!registration.code.empty()) notifyPoll(registration.code, identity, reply.audit);
  return reply;
}

EnrolReply EnrolmentFlow::registerWithSecret(Registration& registration) {
  if (Result<> valid = engine::ValidateSecret(registration.master_secret.View()); !valid) {
    return refuse(400, valid.error().Message(), "IDENTITY_REGISTER_ERROR", "Invalid master secret",
                  valid.error().Message());
  }
  const int64_t version = registration.version == 0 ? 1 : registration.version;
  if (std::optional<EnrolReply> refused =
          checkTypeAndRange(registration.type, registration.index, registration.device_id)) {
    return std::move(*refused);
  }
  Result<engine::Identity> identity = std::unexpected(Error("no identity"));
  if (registration.type == "user") {
    identity =
        engine::DeriveUserIdentity(registration.master_secret.View(),
                                   registration.passphrase.View(), registration.index, version);
  } else {
    if (registration.server_id.empty()) {
      return errorReply(400, "server_id is required for server registration");
    }
    identity = engine::DeriveServerIdentity(registration.master_secret.View(),
                                            registration.passphrase.View(), registration.server_id,
                                            registration.device_id, version);
  }
  if (!identity) {
    return refuse(500, identity.error().Message(), "IDENTITY_REGISTER_ERROR",
                  "Identity derivation failed", identity.error().Message());
  }

  if (registration.type == "user") {
    std::vector<signin::AuditEvent> audit;
    audit.push_back({"USER_REGISTERED", "User registered: " + identity->user_identity,
                     Sprintf("fingerprint=%s, index=%lld", identity->fingerprint.c_str(),
                             static_cast<long long>(identity->index))});
    registerUser(*identity, audit);
    return registeredReply(*identity, std::move(audit));
  }
  std::vector<signin::AuditEvent> audit;
  audit.push_back({"SERVER_REGISTERED", "Server registered: " + identity->server_id,
                   Sprintf("fingerprint=%s, device_id=%lld", identity->fingerprint.c_str(),
                           static_cast<long long>(identity->device_id))});
  EnrolReply reply =
      recordServer(*identity, nullptr, registration.by_registration_token, std::move(audit));
  if (reply.status != 200) return reply;
  if (!registration.code.empty()) notifyPollLegacy(registration.code, *identity, reply.audit);
  return reply;
}

// A user's registry entry is kept in the registry file; a failed save still
// answers 200 (memory holds the entry, the next save retries) and is audited.
void EnrolmentFlow::registerUser(const engine::Identity& identity,
                                 std::vector<signin::AuditEvent>& audit) {
  if (registry_.Register(identity)) return;
  audit.push_back({"IDENTITY_REGISTER_ERROR", "Failed to save registry after registration",
                   "fingerprint=" + identity.fingerprint});
}

EnrolReply EnrolmentFlow::refuseFull(std::string_view server_id) const {
  print(Sprintf(
      "⚠️ Server registration refused: the token database holds its maximum of %zu servers "
      "(raise it with --max-servers)",
      tokens_.MaxServers()));
  return serverLimitReached(tokens_, server_id);
}

// Lasting record, bootstrap token and registry entry of a registered server.
EnrolReply EnrolmentFlow::recordServer(const engine::Identity& identity,
                                       const engine::ServerSetupResult* keys,
                                       bool by_registration_token,
                                       std::vector<signin::AuditEvent> audit) {
  // The token first: a failing random source then changes nothing.
  Result<std::string> token = registry::generateBootstrapToken();
  if (!token) {
    return refuse(500, "Internal server error", "SERVER_REGISTER_ERROR",
                  "Failed to generate bootstrap token", token.error().Message());
  }
  const registry::Timestamp now = tokens_.Now();
  registry::BootstrapTokenInfo info{*token, now.Add(registry::kBootstrapTokenLifetime)};
  SecureWipe(token->data(), token->size());
  registry::ServerRegistration record = registry::NewServerRegistration(identity, keys, info, now);
  // Anyone may register through a registration token: such a server must
  // bootstrap within a day, or its record is removed.
  record.awaiting_bootstrap = by_registration_token;
  const registry::TokenDatabase::RegisterStatus status =
      tokens_.RegisterServer(std::move(record), info);
  SecureWipe(info.token.data(), info.token.size());
  if (status == registry::TokenDatabase::RegisterStatus::kFull) {
    return refuseFull(identity.server_id);
  }
  registry_.Register(identity);
  if (status == registry::TokenDatabase::RegisterStatus::kNotSaved) {
    audit.push_back({"SERVER_REGISTER_ERROR", "Failed to save token database after registration",
                     "server=" + identity.server_id});
  }
  return registeredReply(identity, std::move(audit));
}

namespace {

// The public part of a registration, for the waiting poll.
std::shared_ptr<const engine::ServerSetupResult> publicResult(const engine::Identity& identity,
                                                              bool with_keys) {
  auto result = std::make_shared<engine::ServerSetupResult>();
  result->server_id = identity.server_id;
  result->fingerprint = identity.fingerprint;
  result->device_name = identity.device_name;
  if (with_keys) {
    result->dilithium_public = identity.dilithium_public_key;
    result->ed25519_public = identity.ed25519_public_key;
  }
  return result;
}

}  // namespace

void EnrolmentFlow::notifyPoll(std::string_view code, const engine::Identity& identity,
                               std::vector<signin::AuditEvent>& audit) {
  const std::string code_text(code);
  print("🔍 Attempting to notify pending registration for code: " + code_text);
  const std::string details = serverCodePair(identity.server_id, code);
  switch (store_->Deliver(code, publicResult(identity, true))) {
    case PendingRegistrationStore::DeliverStatus::kNotFound:
      print("⚠️ No pending registration found for code: " + code_text);
      audit.push_back({"SERVER_APPROVE_WARNING",
                       "Server registered but no pending registration found", details});
      return;
    case PendingRegistrationStore::DeliverStatus::kToPoll:
      print("✅ Result sent to channel for code " + code_text);
      audit.push_back({"SERVER_APPROVE_SUCCESS",
                       "Server approved via identity registration - sent to poller", details});
      return;
    case PendingRegistrationStore::DeliverStatus::kQueued:
      print("📋 No poll waiting for code " + code_text + " - result kept for the next poll");
      audit.push_back({"SERVER_APPROVE_SUCCESS",
                       "Server approved via identity registration - kept for the next poll",
                       details});
      return;
    case PendingRegistrationStore::DeliverStatus::kReplaced:
      print("⚠️ Channel full for code " + code_text + " - creating new");
      audit.push_back({"SERVER_APPROVE_SUCCESS", "Server approved - new channel created", details});
      return;
  }
}

void EnrolmentFlow::notifyPollLegacy(std::string_view code, const engine::Identity& identity,
                                     std::vector<signin::AuditEvent>& audit) {
  const std::string details = serverCodePair(identity.server_id, code);
  switch (store_->Deliver(code, publicResult(identity, false))) {
    case PendingRegistrationStore::DeliverStatus::kNotFound:
      return;
    case PendingRegistrationStore::DeliverStatus::kReplaced:
      print("⚠️ Channel full for code " + std::string(code));
      [[fallthrough]];
    case PendingRegistrationStore::DeliverStatus::kToPoll:
    case PendingRegistrationStore::DeliverStatus::kQueued:
      audit.push_back(
          {"SERVER_APPROVE_SUCCESS", "Server approved via legacy registration", details});
      return;
  }
}

}  // namespace qor99::enrol
