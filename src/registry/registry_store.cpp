/*
 * Keeps identities in two hash maps, one by fingerprint hash and one by server ID, under a single
 * reader/writer lock. Each map holds its own copy of a server's identity, so Put and Remove change
 * both while holding the lock alone. Lookups share the lock and return copies, which later changes
 * do not touch.
 */
#include "registry/registry_store.h"

#include <algorithm>
#include <mutex>

namespace qor99::registry {

std::optional<engine::Identity> MemoryRegistryStore::ByFingerprintHash(
    std::string_view hash) const {
  std::shared_lock lock(mutex_);
  auto it = by_fingerprint_.find(std::string(hash));
  if (it == by_fingerprint_.end()) return std::nullopt;
  return it->second;
}

std::optional<engine::Identity> MemoryRegistryStore::ByServerID(std::string_view server_id) const {
  std::shared_lock lock(mutex_);
  auto it = by_server_id_.find(std::string(server_id));
  if (it == by_server_id_.end()) return std::nullopt;
  return it->second;
}

void MemoryRegistryStore::Put(const std::string& hash, const engine::Identity& identity) {
  std::unique_lock lock(mutex_);
  by_fingerprint_.insert_or_assign(hash, identity);
  if (identity.type == engine::kIdentityServer) {
    // Pointing a server ID at a new fingerprint leaves the old fingerprint's entry in place, which
    // is why Remove compares fingerprints before erasing from this map.
    by_server_id_.insert_or_assign(identity.server_id, identity);
  }
}

std::optional<engine::Identity> MemoryRegistryStore::Remove(std::string_view hash,
                                                            std::string_view only_server_id) {
  std::unique_lock lock(mutex_);
  auto it = by_fingerprint_.find(std::string(hash));
  if (it == by_fingerprint_.end()) return std::nullopt;
  // Tested under the same lock as the erase, so no registration can slip in between check and
  // removal.
  if (!only_server_id.empty() &&
      (it->second.type != engine::kIdentityServer || it->second.server_id != only_server_id)) {
    return std::nullopt;
  }
  // Taken out before the erase destroys the entry; its type and server ID are still needed below.
  engine::Identity removed = std::move(it->second);
  by_fingerprint_.erase(it);
  if (removed.type == engine::kIdentityServer) {
    auto server = by_server_id_.find(removed.server_id);
    // Only this identity's own entry: the server ID may meanwhile belong to
    // another registration.
    if (server != by_server_id_.end() &&
        engine::GetIdentityFingerprintHash(server->second.fingerprint) == hash) {
      by_server_id_.erase(server);
    }
  }
  return removed;
}

std::vector<std::pair<std::string, engine::Identity>> MemoryRegistryStore::NonServerEntries()
    const {
  std::vector<std::pair<std::string, engine::Identity>> entries;
  {
    // Held only while copying; the sort works on the copy.
    std::shared_lock lock(mutex_);
    for (const auto& [hash, identity] : by_fingerprint_) {
      if (identity.type != engine::kIdentityServer) entries.emplace_back(hash, identity);
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

}  // namespace qor99::registry
