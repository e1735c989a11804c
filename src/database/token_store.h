// The server token database's two stores (`registry::TokenStore`) in the
// shared database: tables `servers` and `bootstrap_tokens`.
//
// A server record is kept as two columns: its public part as JSON text
// (`servers.record`, the record's tokens.json form without its secrets) and
// its secrets - the two private keys, the pepper, the master mnemonic and the
// bootstrap token - as one sealed value (`servers.secrets`, sealing.h). A
// bootstrap token is sealed too (`bootstrap_tokens.token`); its expiry and
// delivery flag are plain. Each call is one statement (`UpdateServer` one
// transaction with the row locked), so every instance sees every change at
// once and none overwrites another's.
//
// The interface cannot fail, so a call the database does not answer is
// reported through `console` ("Database error: <cause>") and answers as if
// nothing were stored (a write is lost); the service answers 503 instead of
// calling while the pool knows the database is unreachable (web/database_gate.h).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "database/pool.h"
#include "database/sealing.h"
#include "registry/token_database.h"

namespace qor99::database {

class DatabaseTokenStore final : public registry::TokenStore {
 public:
  using Console = std::function<void(std::string_view)>;
  // `pool` and `key` must outlive the store.
  DatabaseTokenStore(Pool& pool, const DataKey& key, Console console = {});

  std::optional<registry::ServerRegistration> Server(std::string_view server_id) const override;
  bool HasServer(std::string_view server_id) const override;
  size_t ServerCount() const override;
  void PutServer(const std::string& server_id, registry::ServerRegistration record) override;
  void DeleteServer(std::string_view server_id) override;
  bool UpdateServer(std::string_view server_id,
                    const std::function<void(registry::ServerRegistration&)>& change) override;
  std::vector<std::string> FindServers(
      const std::function<bool(const registry::ServerRegistration&)>& match) const override;
  std::optional<registry::BootstrapTokenInfo> Token(std::string_view server_id) const override;
  void PutToken(const std::string& server_id, registry::BootstrapTokenInfo info) override;
  void DeleteToken(std::string_view server_id) override;
  // One conditional UPDATE: of racing instances, one marks it.
  std::optional<registry::BootstrapTokenInfo> DeliverToken(std::string_view server_id) override;
  std::vector<std::pair<std::string, registry::ServerRegistration>> Servers() const override;
  std::vector<std::pair<std::string, registry::BootstrapTokenInfo>> Tokens() const override;

 private:
  void report(const Error& error) const;
  Result<registry::ServerRegistration> decodeServer(std::string_view server_id,
                                                    std::string_view record,
                                                    ByteView secrets) const;
  Result<registry::BootstrapTokenInfo> decodeToken(std::string_view server_id, ByteView token,
                                                   std::string_view expires_at,
                                                   bool delivered) const;

  Pool& pool_;
  const DataKey& key_;
  Console console_;
};

}  // namespace qor99::database
