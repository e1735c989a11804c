#include "web/run.h"

#include <malloc.h>

#include <cstdlib>

#include "audit/logger.h"
#include "common/format.h"
#include "common/log.h"
#include "database/token_store.h"
#include "http/tls.h"
#include "registry/process.h"
#include "store/file_io.h"
#include "terminal/interrupt.h"
#include "terminal/output.h"
#include "web/data_paths.h"
#include "web/derivations.h"
#include "web/registry_api.h"
#include "web/server.h"
#include "web/shared_database.h"
#include "web/token.h"
#include "web/token_file.h"
#include "wordlists/wordlists.h"

namespace qor99::web {
namespace {

// The exit status of a refused option value.
constexpr int kBadOptionStatus = 2;

// Blocks from this size up are mapped on their own and unmapped when freed.
constexpr int kMapThreshold = 128 * 1024;
// A thread's heap gives back free memory at its top beyond this much.
constexpr int kTrimThreshold = 1024 * 1024;

// Keeps memory that a burst of large requests took from staying with the
// process. glibc raises both thresholds above each large block freed (up to
// 32 and 64 MiB), after which the workers' heaps keep what parsing a large
// body took for good: malloc_trim gives back free blocks inside a heap but
// not the free top of a thread's heap. Fixed thresholds stop that: large
// blocks stay mapped on their own, and a heap gives its top back beyond a
// mebibyte. Bodies of a mebibyte of short members sent for 30 s took the
// resident size from 11 MB to 45 MB for good; with this, it is back at
// 12 MB a second after (bench/web/abuse.sh, attack json).
void keepMemoryReturnable() {
  // A refusal leaves glibc's own behaviour, which serves as well otherwise.
  (void)::mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace

void Run(const Options& options, std::string_view mode, DebugSink debug,
         std::span<const EmbeddedFile> frontend) {
  keepMemoryReturnable();
  if (options.verify_interval <= std::chrono::nanoseconds::zero()) {
    static constexpr char kRefusal[] =
        "❌ Invalid --verify-interval: the word-list re-verification interval must be positive (for "
        "example 30m or "
        "1h)\n";
    terminal::WriteError(kRefusal);
    std::exit(kBadOptionStatus);
  }

  http::TrustedProxies proxies;
  if (!options.trust_proxy.empty()) {
    Result<http::TrustedProxies> parsed = http::TrustedProxies::Parse(options.trust_proxy);
    if (!parsed) {
      terminal::WriteError("❌ Invalid --trust-proxy: " + parsed.error().Message() +
                           " (give addresses or networks such as 127.0.0.1 or 10.0.0.0/8, "
                           "separated by commas)\n");
      std::exit(kBadOptionStatus);
    }
    proxies = std::move(*parsed);
  }

  std::shared_ptr<http::TLSContext> tls;
  if (!options.tls_cert.empty() || !options.tls_key.empty()) {
    Result<std::shared_ptr<http::TLSContext>> loaded =
        http::LoadTLSContext(options.tls_cert, options.tls_key);
    if (!loaded) log::Fatalf("❌ Cannot serve HTTPS: %s", loaded.error().Message().c_str());
    tls = std::move(*loaded);
    log::Printf("🔐 TLS certificate loaded from %s", options.tls_cert.c_str());
  }

  terminal::SetupSignalHandler();
  Result<DataPaths> paths = ResolveDataPaths(options.data_dir);
  if (!paths) log::Fatalf("❌ %s", paths.error().Message().c_str());
  // What the service writes stays its owner's: directories left open to
  // group or others are made private before anything is written to them.
  Result<std::vector<std::string>> tightened = store::MakeDirectoriesPrivate(
      {paths->base + "/log", paths->audit_directory, paths->identity_directory});
  if (!tightened) log::Fatal("❌ Cannot keep the data private: " + tightened.error().Message());
  for (const std::string& line : *tightened) log::Print("⚠️ " + line);
  // The shared database, when there is one: opened (or a database command
  // run and the process ended) before anything is read.
  std::optional<SharedDatabase> shared = OpenSharedDatabase(options);
  std::unique_ptr<registry::TokenStore> shared_tokens;
  if (shared) {
    shared_tokens = std::make_unique<database::DatabaseTokenStore>(
        *shared->pool, *shared->key, [](std::string_view line) { log::Print(std::string(line)); });
  }
  registry::Initialize(paths->token_directory, std::move(shared_tokens),
                       shared ? std::move(shared->registry) : nullptr);
  registry::ProcessTokenDatabase().SetMaxServers(static_cast<size_t>(options.max_servers));
  audit::Logger audit_logger(true, paths->audit_directory);
  wordlists::StartPeriodicIntegrityCheck(options.verify_interval);

  Server server(frontend, options.dev, &audit_logger, EngineDerivations(mode, std::move(debug)));
  ServerConfig config;
  config.mode = options.mode;
  config.trust_proxy = !proxies.Empty();
  config.trusted_proxies = std::move(proxies);
  config.custom_addr = options.listen.value_or("");
  config.external_url = options.external_url;
  config.tls = std::move(tls);
  server.SetConfig(config);
  server.SetIdentityDirectory(paths->identity_directory);
  if (shared) server.UseDatabase(*shared);

  SecureString token;
  if (options.token_file.empty()) {
    Result<SecureString> fresh = GenerateToken();
    if (!fresh) log::Fatalf("❌ Failed to generate token: %s", fresh.error().Message().c_str());
    token = std::move(*fresh);
  } else {
    Result<TokenFromFile> kept = ReadOrCreateTokenFile(options.token_file);
    if (!kept) log::Fatal("❌ " + kept.error().Message());
    token = std::move(kept->token);
    log::Printf(kept->created ? "🔐 Access token written to %s" : "🔐 Access token read from %s",
                options.token_file.c_str());
  }
  server.SetToken(token);

  if (std::string base_url = ChooseBaseURL(options, server.ListenPort(), getLocalIP);
      !base_url.empty()) {
    server.SetBaseURL(std::move(base_url));
  }

  server.KeepRemovingAbandonedServers();
  // Once the address is bound: what is printed then is true.
  server.Start([&paths, &token](int) {
    for (const std::string& line : DataPathLines(*paths)) log::Print(line);
    log::Printf("🔐 Access token: %s", token.c_str());
    log::Print("📋 Save this token - you'll need it for API access");
  });
  // No notification reaches a poll of the server once it has ended.
  if (shared) shared->listener.reset();
  (void)audit_logger.Close();
}

}  // namespace qor99::web
