/*
 * Turns JSON posts into wallet words, base mnemonics or identities by way of the functions held in
 * `derive_`. Each handler checks the method, reads the body, validates, derives, replies and
 * audits, in that order, and returns at the first step that fails. Two handlers put a base
 * mnemonic into `sessions_` under the request's query token and answer only that it worked;
 * handleIdentityFromMnemonic reads it back, so one of them must have succeeded before it with the
 * same token. The remaining handlers put their result in the reply and keep nothing.
 */
#include "web/generation_api.h"

#include <optional>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/format.h"
#include "common/json.h"
#include "common/settings.h"
#include "common/unicode.h"
#include "engine/constants.h"
#include "engine/identity_json.h"
#include "engine/mnemonic.h"
#include "web/handler.h"
#include "web/token.h"

namespace qor99::web {
namespace {

constexpr const char* kPathGenerateWithProof = "/api/generate-with-proof";
constexpr const char* kPathBaseMnemonicWithProof = "/api/get-base-mnemonic-with-proof";
constexpr const char* kPathIdentityFromMnemonic = "/api/identity/from-mnemonic";
constexpr const char* kPathBaseMnemonic = "/api/get-base-mnemonic";
constexpr const char* kPathServerGenerate = "/api/server/generate";
constexpr const char* kPathGenerate = "/api/generate";
constexpr const char* kPathIdentity = "/api/identity";
constexpr const char* kPathIdentityMnemonic = "/api/identity/mnemonic";

// Mode numbers as request bodies carry them. They hide the `::qor99` constants of the same names
// inside this namespace, which is why wordCountRefusal writes the `::qor99::` prefix when it
// translates one into the other.
constexpr int kModeQor99 = 0;
constexpr int kModeBip39 = 1;
// Two hex digits make one byte, so 64 digits decode to the 32 proof bytes.
constexpr size_t kProofHexLength = 64;
// Either kind of identity: user indexes, then device IDs.
constexpr int64_t kMinIdentityIndex = engine::kMinUserIndex;
// Two handlers spell these bounds out in their error texts, so a change of the engine's limits
// needs both texts changed as well.
constexpr int64_t kMaxIdentityIndex = engine::kMaxDeviceID;
// The wallet derivation of these endpoints never adds stretching.
constexpr int64_t kNoStretching = 0;

constexpr const char* kMethodNotAllowed = "Method not allowed";
constexpr const char* kInvalidRequest = "Invalid request";
constexpr const char* kInvalidMode = "Invalid mode";
// The number is written out here while the handlers compare with engine::kMinSecretBytes; the two
// have to change together.
constexpr const char* kSecretTooShort = "Secret must be at least 8 characters";

bool isPost(const Request& request) { return request.http.method == "POST"; }

bool isKnownMode(int64_t mode) { return mode == kModeQor99 || mode == kModeBip39; }

// Why the mode cannot give `word_count` words, checked before any derivation:
// the terminal's rule (engine::CheckWalletWordCount), so that every wallet
// made here passes `verify`. Nothing when the count is fine.
std::optional<std::string> wordCountRefusal(int64_t mode, int64_t word_count) {
  // A mode other than kModeQor99 is judged by the BIP-39 rule, so callers must pass isKnownMode
  // first; otherwise a mode of 7 would be checked as if it were 1.
  Result<> allowed = engine::CheckWalletWordCount(
      mode == kModeQor99 ? ::qor99::kModeQor99 : ::qor99::kModeBip39, word_count);
  if (allowed) return std::nullopt;
  return allowed.error().Message();
}

// The proof checks shared by the proof endpoints, in their order: the 32 proof
// bytes, or the error text to reply with.
Result<SecureBytes> decodeProof(std::string_view proof) {
  // Tested before the length so that an empty proof gets its own message instead of a length
  // error.
  if (proof.empty()) return Fail("Proof required");
  // With the length settled before decoding, a proof that decodes is exactly 32 bytes. A proof of
  // 62 digits stops here, while 64 characters with a "g" among them reach the decoder and fail as
  // a format error.
  if (proof.size() != kProofHexLength) return Fail("Invalid proof length");
  Result<SecureBytes> bytes = SecureHexDecode(proof);
  if (!bytes) return Fail("Invalid proof format");
  return bytes;
}

// The key a base mnemonic is stored and found under: the query token only.
std::string sessionKey(const Request& request) {
  // Storing and looking up both take their key from here, so a client has to send the same query
  // token on both calls to find its mnemonic again.
  return request.http.GetParamValue(kTokenQueryParameter);
}

// Sets the value first and `success` second; olderSuccess makes the same two assignments in the
// opposite order, and that is the only difference between them.
json::Value successWith(const char* key, json::Value value) {
  json::Value reply = json::Value::object();
  reply[key] = std::move(value);
  reply["success"] = true;
  return reply;
}

// For the handlers that keep the mnemonic in the session: the reply confirms the work without
// carrying any words.
json::Value successOnly() {
  json::Value reply = json::Value::object();
  reply["success"] = true;
  return reply;
}

// `WebResponse` / `IdentityResponse` of the older style: success first.
json::Value olderSuccess(const char* key, json::Value value) {
  json::Value reply = json::Value::object();
  reply["success"] = true;
  reply[key] = std::move(value);
  return reply;
}

// The older reply style: status 200, text/plain, the error inside the record.
void sendOlderStyle(Response& response, const json::Value& value) {
  response.status = 200;
  response.SetContent(json::Encode(value), kPlainTextContentType);
}

void sendOlderStyleError(Response& response, std::string_view message) {
  json::Value reply = json::Value::object();
  reply["success"] = false;
  reply["error"] = std::string(message);
  sendOlderStyle(response, reply);
}

}  // namespace

// The in-memory store is made at once, so `sessions_` is set even if UseSessions is never called;
// the handlers dereference it without a check. The logger is held as a plain pointer and not
// owned, so it must outlive this object.
GenerationAPI::GenerationAPI(Derivations derivations, const audit::Logger* audit_logger,
                             TimerQueue& timers, TimerQueue::Clock::duration session_lifetime)
    : derive_(std::move(derivations)),
      audit_logger_(audit_logger),
      sessions_(std::make_shared<store::MemoryBaseMnemonicSessions>(timers, session_lifetime)) {}

void GenerationAPI::Register(Router& router, const std::function<Handler(Handler)>& guard,
                             const std::function<Handler(Handler)>& heavy) {
  // Makes a Handler from a member function. The inner lambda outlives this call, so it copies
  // `this` and the member pointer; the object must therefore stay alive and in place as long as
  // the router can serve these routes.
  auto bind = [this](void (GenerationAPI::*handler)(const Request&, Response&)) -> Handler {
    return [this, handler](const Request& request, Response& response) {
      (this->*handler)(request, response);
    };
  };
  // This helper and the next one capture by reference, which holds because they are called only
  // before Register returns.
  auto quick = [&](const char* path, void (GenerationAPI::*handler)(const Request&, Response&)) {
    router.Handle(path, guard(bind(handler)));
  };
  auto stretching = [&](const char* path,
                        void (GenerationAPI::*handler)(const Request&, Response&)) {
    // The guard is the outer wrapper, so it is entered first and decides whether `heavy` is
    // reached at all. `heavy` is tested because it defaults to an empty function, and calling an
    // empty std::function throws.
    router.Handle(path, guard(heavy ? heavy(bind(handler)) : bind(handler)));
  };
  stretching(kPathBaseMnemonic, &GenerationAPI::handleGetBaseMnemonic);
  stretching(kPathServerGenerate, &GenerationAPI::handleServerGenerate);
  quick(kPathGenerateWithProof, &GenerationAPI::handleGenerateWithProof);
  quick(kPathBaseMnemonicWithProof, &GenerationAPI::handleGetBaseMnemonicWithProof);
  quick(kPathIdentityFromMnemonic, &GenerationAPI::handleIdentityFromMnemonic);
  stretching(kPathGenerate, &GenerationAPI::handleGenerate);
  stretching(kPathIdentity, &GenerationAPI::handleIdentity);
  stretching(kPathIdentityMnemonic, &GenerationAPI::handleIdentityMnemonic);
}

// "POST" and 200 are written in, so call this only at the end of a handler, after the method check
// and a successful reply. It logs the route constant passed in, not the requested URL, whose query
// can carry the token.
void GenerationAPI::auditSuccess(const Request& request, const char* path) const {
  if (audit_logger_ != nullptr)
    audit_logger_->LogAPIEvent(path, "POST", ClientAddress(request.http), 200);
}

void GenerationAPI::handleGenerateWithProof(const Request& request, Response& response) {
  if (!isPost(request)) return SendAPIError(response, kMethodNotAllowed, 405);
  // The fields are read first and the reader is asked once, through Ok(), whether all went well;
  // no value may be used before that check. The other handlers follow the same pattern.
  json::Reader body(request.body);
  SecureString proof = body.Secret("proof");
  int64_t mode = body.Int("mode");
  int64_t word_count = body.Int("wordCount");
  if (!body.Ok()) return SendAPIError(response, kInvalidRequest, 400);
  // The checks run in a fixed order of proof, mode, word count, so a request wrong in several ways
  // is told about the proof first.
  Result<SecureBytes> proof_bytes = decodeProof(proof);
  if (!proof_bytes) return SendAPIError(response, proof_bytes.error().Message(), 400);
  if (!isKnownMode(mode)) return SendAPIError(response, kInvalidMode, 400);
  if (auto refusal = wordCountRefusal(mode, word_count))
    return SendAPIError(response, *refusal, 400);

  // The proof bytes serve directly as the entropy. The mode is known to be one of two by now, so
  // the second branch can only mean BIP-39.
  Result<SecureString> mnemonic =
      mode == kModeQor99 ? derive_.derive_mnemonic_from_entropy(*proof_bytes, word_count)
                         : derive_.derive_bip39_mnemonic_from_entropy(*proof_bytes, word_count);
  // The caller's input has passed its checks by this point, so a failure is reported as 500 and
  // not as 400.
  if (!mnemonic) return SendAPIError(response, mnemonic.error().Message(), 500);
  SendSecretJSON(response, successWith("result", std::string(mnemonic->View())), 200);
  auditSuccess(request, kPathGenerateWithProof);
}

void GenerationAPI::handleGetBaseMnemonicWithProof(const Request& request, Response& response) {
  if (!isPost(request)) return SendAPIError(response, kMethodNotAllowed, 405);
  json::Reader body(request.body);
  SecureString proof = body.Secret("proof");
  if (!body.Ok()) return SendAPIError(response, kInvalidRequest, 400);
  Result<SecureBytes> proof_bytes = decodeProof(proof);
  if (!proof_bytes) return SendAPIError(response, proof_bytes.error().Message(), 400);

  // The count is fixed and not read from the body, because handleIdentityFromMnemonic refuses a
  // stored mnemonic with any other number of words.
  Result<SecureString> mnemonic =
      derive_.derive_mnemonic_from_entropy(*proof_bytes, engine::kBaseMnemonicWords);
  if (!mnemonic) return SendAPIError(response, mnemonic.error().Message(), 500);
  // Stored before the reply is filled in, so a client that sees success can ask for an identity
  // straight away.
  sessions_->Store(sessionKey(request), std::move(*mnemonic));
  sendAPIResponse(response, successOnly(), 200);
  auditSuccess(request, kPathBaseMnemonicWithProof);
}

void GenerationAPI::handleIdentityFromMnemonic(const Request& request, Response& response) {
  if (!isPost(request)) return SendAPIError(response, kMethodNotAllowed, 405);
  json::Reader body(request.body);
  int64_t index = body.Int("index");
  if (!body.Ok()) return SendAPIError(response, kInvalidRequest, 400);
  // Looked up before the index is checked: a request with no session and a bad index gets the 401,
  // which tells the client to regenerate.
  std::optional<SecureString> mnemonic = sessions_->Lookup(sessionKey(request));
  if (!mnemonic) return SendAPIError(response, "Session expired - please regenerate identity", 401);
  // The words are views and not copies, so `mnemonic` has to stay alive and unchanged until the
  // derivation below has returned.
  std::vector<std::string_view> words = unicode::Fields(*mnemonic);
  // A 500, since the words come from the store and not from this request.
  if (words.size() != engine::kBaseMnemonicWords)
    return SendAPIError(response, "Stored mnemonic is invalid", 500);
  // Both ends are allowed: with the bounds the message gives, 1 and 9999999 pass while 0 and
  // 10000000 are refused.
  if (index < kMinIdentityIndex || index > kMaxIdentityIndex) {
    return SendAPIError(response, "Index must be between 1 and 9999999", 400);
  }

  Result<engine::KAVOIdentity> identity = derive_.derive_identity_from_mnemonic(words, index);
  if (!identity) return SendAPIError(response, identity.error().Message(), 500);
  sendAPIResponse(response, successWith("identity", engine::ToJSON(*identity)), 200);
  auditSuccess(request, kPathIdentityFromMnemonic);
}

void GenerationAPI::handleGetBaseMnemonic(const Request& request, Response& response) {
  if (!isPost(request)) return SendAPIError(response, kMethodNotAllowed, 405);
  json::Reader body(request.body);
  SecureString secret = body.Secret("secret");
  SecureString passphrase = body.Secret("passphrase");
  if (!body.Ok()) return SendAPIError(response, kInvalidRequest, 400);
  // Refuses a short secret before the costly derivation starts. The size is counted in bytes.
  if (secret.size() < engine::kMinSecretBytes) return SendAPIError(response, kSecretTooShort, 400);

  Result<SecureString> mnemonic = derive_.derive_base_identity_mnemonic(secret, passphrase);
  // Wiped as soon as the derivation has returned and before its result is looked at, so the
  // failure path clears them too. Moving this above the call would derive from emptied input.
  secret.Wipe();
  passphrase.Wipe();
  if (!mnemonic) return SendAPIError(response, mnemonic.error().Message(), 500);
  sessions_->Store(sessionKey(request), std::move(*mnemonic));
  sendAPIResponse(response, successOnly(), 200);
  auditSuccess(request, kPathBaseMnemonic);
}

// Shared by handleServerGenerate and handleGenerate, so both routes run the same derivation and
// differ only in checks and reply style. Any mode other than kModeQor99 falls to BIP-39, so
// callers check the mode first.
Result<SecureString> GenerationAPI::deriveWallet(int64_t mode, std::string_view secret,
                                                 std::string_view passphrase,
                                                 int64_t word_count) const {
  return mode == kModeQor99
             ? derive_.derive_wallet_mnemonic(secret, passphrase, word_count, kNoStretching)
             : derive_.derive_bip39_mnemonic(secret, passphrase, word_count);
}

void GenerationAPI::handleServerGenerate(const Request& request, Response& response) {
  if (!isPost(request)) return SendAPIError(response, kMethodNotAllowed, 405);
  json::Reader body(request.body);
  SecureString secret = body.Secret("secret");
  SecureString passphrase = body.Secret("passphrase");
  int64_t mode = body.Int("mode");
  int64_t word_count = body.Int("wordCount");
  if (!body.Ok()) return SendAPIError(response, kInvalidRequest, 400);
  if (secret.size() < engine::kMinSecretBytes) return SendAPIError(response, kSecretTooShort, 400);
  if (!isKnownMode(mode)) return SendAPIError(response, kInvalidMode, 400);
  // Needs the known mode from the line above, and comes before deriveWallet so that an impossible
  // count costs no stretching.
  if (auto refusal = wordCountRefusal(mode, word_count))
    return SendAPIError(response, *refusal, 400);

  Result<SecureString> mnemonic = deriveWallet(mode, secret, passphrase, word_count);
  secret.Wipe();
  passphrase.Wipe();
  if (!mnemonic) return SendAPIError(response, mnemonic.error().Message(), 500);
  SendSecretJSON(response, olderSuccess("result", std::string(mnemonic->View())), 200);
  auditSuccess(request, kPathServerGenerate);
}

// Does the work of handleServerGenerate for clients of the older style: once the method is
// accepted, even an unreadable body is answered with status 200 and the error inside the record.
void GenerationAPI::handleGenerate(const Request& request, Response& response) {
  if (!isPost(request)) return SendPlainTextError(response, kMethodNotAllowed, 405);
  json::Reader body(request.body);
  SecureString secret = body.Secret("secret");
  SecureString passphrase = body.Secret("passphrase");
  int64_t mode = body.Int("mode");
  int64_t word_count = body.Int("wordCount");
  if (!body.Ok()) return sendOlderStyleError(response, kInvalidRequest);
  // The older endpoints leave the rule for secrets to `validate_secret` and pass its message on,
  // where the newer ones compare the length themselves and send a fixed text.
  if (Result<> valid = derive_.validate_secret(secret); !valid) {
    return sendOlderStyleError(response, valid.error().Message());
  }
  if (!isKnownMode(mode)) return sendOlderStyleError(response, kInvalidMode);
  if (auto refusal = wordCountRefusal(mode, word_count))
    return sendOlderStyleError(response, *refusal);

  Result<SecureString> mnemonic = deriveWallet(mode, secret, passphrase, word_count);
  secret.Wipe();
  passphrase.Wipe();
  if (!mnemonic) return sendOlderStyleError(response, mnemonic.error().Message());
  // The content type is given explicitly to match sendOlderStyle, so successes and failures of
  // this route look alike to the client.
  SendSecretJSON(response, olderSuccess("result", std::string(mnemonic->View())), 200,
                 kPlainTextContentType);
  auditSuccess(request, kPathGenerate);
}

void GenerationAPI::handleIdentity(const Request& request, Response& response) {
  if (!isPost(request)) return SendPlainTextError(response, kMethodNotAllowed, 405);
  json::Reader body(request.body);
  SecureString secret = body.Secret("secret");
  SecureString passphrase = body.Secret("passphrase");
  // The field is called `identityIndex` here but `index` in handleIdentityFromMnemonic; clients
  // depend on both names.
  int64_t index = body.Int("identityIndex");
  if (!body.Ok()) return sendOlderStyleError(response, kInvalidRequest);
  if (Result<> valid = derive_.validate_secret(secret); !valid) {
    return sendOlderStyleError(response, valid.error().Message());
  }
  // Same inclusive range as in handleIdentityFromMnemonic, checked before the derivation so that a
  // bad index costs no stretching.
  if (index < kMinIdentityIndex || index > kMaxIdentityIndex) {
    return sendOlderStyleError(response, "Identity index must be between 1 and 9999999");
  }

  // Goes from the secret to the identity in one request, without reading or writing `sessions_`.
  Result<engine::KAVOIdentity> identity = derive_.derive_kavo_identity(secret, passphrase, index);
  secret.Wipe();
  passphrase.Wipe();
  if (!identity) return sendOlderStyleError(response, identity.error().Message());
  sendOlderStyle(response, olderSuccess("identity", engine::ToJSON(*identity)));
  auditSuccess(request, kPathIdentity);
}

void GenerationAPI::handleIdentityMnemonic(const Request& request, Response& response) {
  if (!isPost(request)) return SendPlainTextError(response, kMethodNotAllowed, 405);
  json::Reader body(request.body);
  SecureString secret = body.Secret("secret");
  SecureString passphrase = body.Secret("passphrase");
  if (!body.Ok()) return sendOlderStyleError(response, kInvalidRequest);
  if (Result<> valid = derive_.validate_secret(secret); !valid) {
    return sendOlderStyleError(response, valid.error().Message());
  }

  // The last argument is fixed at 1; the body has no field that could change it. The words go back
  // in the reply and are not stored, so this call does not prepare a session for
  // handleIdentityFromMnemonic.
  Result<SecureString> mnemonic = derive_.derive_identity_mnemonic(secret, passphrase, 1);
  secret.Wipe();
  passphrase.Wipe();
  if (!mnemonic) return sendOlderStyleError(response, mnemonic.error().Message());
  SendSecretJSON(response, olderSuccess("result", std::string(mnemonic->View())), 200,
                 kPlainTextContentType);
  auditSuccess(request, kPathIdentityMnemonic);
}

}  // namespace qor99::web
