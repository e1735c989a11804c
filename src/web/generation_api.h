// The generation API: words and identities from a proof or from the master
// secret. The endpoint table (paths, bodies, replies, error texts) is in
// docs/api.md; keep it in step with the handlers below.
//
// Proof endpoints take a 32-byte proof (64 hex digits, either case) that the
// browser computed from the secret, so the secret never leaves it. Legacy
// endpoints take the secret and passphrase and run the key stretching; three
// of them answer in the older reply style (always status 200 as text/plain,
// failures as {"success": false, "error": ...}; only a wrong method gets a
// plain-text 405). The other endpoints answer failures as {"error": message}
// with 400, 401 or 500. Word counts are bounded before any derivation. Every
// success is audited as an API event with status 200; failures are not.
// Secrets, proofs and mnemonics are held in wiping buffers throughout.
//
// All routes sit behind the access-token guard. Handlers run concurrently.
#pragma once

#include <functional>
#include <memory>

#include "audit/logger.h"
#include "common/timer_queue.h"
#include "store/base_mnemonic_sessions.h"
#include "web/derivations.h"
#include "web/handler.h"

namespace qor99::web {

class GenerationAPI {
 public:
  // `audit_logger` may be null (nothing is audited then). Sessions live in
  // memory for `session_lifetime` on `timers`, unless `UseSessions` moves
  // them.
  GenerationAPI(
      Derivations derivations, const audit::Logger* audit_logger, TimerQueue& timers,
      TimerQueue::Clock::duration session_lifetime = store::BaseMnemonicSessions::kLifetime);

  // Keeps the base-mnemonic sessions in `sessions` (the shared database)
  // instead of in memory. Called before the routes serve.
  void UseSessions(std::shared_ptr<store::BaseMnemonicSessions> sessions) {
    sessions_ = std::move(sessions);
  }

  // Registers the eight routes, each wrapped by `guard`; the five direct-secret
  // ones, which run the key stretching, also by `heavy` (inside the guard)
  // when it is given.
  void Register(Router& router, const std::function<Handler(Handler)>& guard,
                const std::function<Handler(Handler)>& heavy = {});

  void handleGenerateWithProof(const Request& request, Response& response);
  void handleGetBaseMnemonicWithProof(const Request& request, Response& response);
  void handleIdentityFromMnemonic(const Request& request, Response& response);
  void handleGetBaseMnemonic(const Request& request, Response& response);
  void handleServerGenerate(const Request& request, Response& response);
  void handleGenerate(const Request& request, Response& response);
  void handleIdentity(const Request& request, Response& response);
  void handleIdentityMnemonic(const Request& request, Response& response);

  const store::BaseMnemonicSessions& Sessions() const { return *sessions_; }

 private:
  void auditSuccess(const Request& request, const char* path) const;
  // The wallet of the direct-secret endpoints: QOR-99 (context path, no extra
  // stretching) or BIP-39, by mode.
  Result<SecureString> deriveWallet(int64_t mode, std::string_view secret,
                                    std::string_view passphrase, int64_t word_count) const;

  Derivations derive_;
  const audit::Logger* audit_logger_;
  std::shared_ptr<store::BaseMnemonicSessions> sessions_;
};

}  // namespace qor99::web
