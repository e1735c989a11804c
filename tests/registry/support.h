// Shared pieces of the registry tests: a time zone for one test, a clock the
// test moves by hand, and a database on a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "registry/token_database.h"
#include "store/temp_dir.h"
#include "support/time_zone.h"

namespace qor99::registry::testing {

using ZoneGuard = qor99::test_support::ZoneOverride;

// 2026-03-01T09:15:02.5Z
inline Timestamp SomeTime() { return Timestamp::FromUnix(1772356502, 500000000); }

// A wall clock and a monotonic clock that only move when told.
struct ManualClock {
  Timestamp wall = SomeTime();
  std::chrono::steady_clock::time_point monotonic{};
  void Advance(std::chrono::nanoseconds delta) {
    wall = wall.Add(delta);
    monotonic += std::chrono::duration_cast<std::chrono::steady_clock::duration>(delta);
  }
};

// Collects console lines.
struct Console {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

inline TokenDatabaseOptions ManualOptions(const std::string& directory, ManualClock& clock,
                                          Console& console) {
  TokenDatabaseOptions options;
  options.directory = directory;
  options.now = [&clock] { return clock.wall; };
  options.monotonic = [&clock] { return clock.monotonic; };
  options.background_flush = false;
  options.console = [&console](std::string_view line) {
    std::lock_guard lock(console.mutex);
    console.lines.emplace_back(line);
  };
  return options;
}

// A server record as a proof registration makes it.
inline ServerRegistration SampleServer(const std::string& id, const Timestamp& now) {
  ServerRegistration record;
  record.server_id = id;
  record.fingerprint = "fp-" + id;
  record.device_name = "device-" + id;
  record.dilithium_public = Bytes{1, 2, 3};
  record.dilithium_private = SecureBytes{4, 5, 6, 7};
  record.ed25519_public = Bytes{8, 9};
  record.ed25519_private = SecureBytes{10, 11, 12};
  record.pepper = SecureBytes(32, 0x5a);
  record.master_mnemonic = SecureString(std::string(64, 'a'));
  record.registered_at = now;
  record.last_seen = now;
  record.expires_at = now.Add(kServerLifetime);
  record.bootstrap_token = std::string(64, 'b');
  record.token_expires_at = now.Add(kBootstrapTokenLifetime);
  return record;
}

}  // namespace qor99::registry::testing
