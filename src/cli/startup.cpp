#include "cli/startup.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/settings.h"
#include "terminal/banner.h"
#include "terminal/output.h"
#include "terminal/state.h"
#include "wordlists/wordlists.h"

namespace qor99::cli {

StartupResult StartUp(int argc, char** argv) {
  log::Print("🔐 Verifying wordlist integrity...");
  if (Result<> verified = wordlists::VerifyWordlists(); !verified) {
    log::FatalMultiline("❌ CRITICAL: Wordlist verification failed: " + verified.error().Message());
  }
  if (Result<> loaded = wordlists::EnsureWordlistLoaded(); !loaded) {
    log::Fatalf("❌ CRITICAL: Failed to load wordlists: %s\n", loaded.error().Message().c_str());
  }
  if (Result<wordlists::WordlistInfo> info = wordlists::GetWordlistInfo(); !info) {
    log::Printf("⚠️  Warning: Could not get wordlist info: %s", info.error().Message().c_str());
  } else {
    log::Printf("✅ Wordlists verified: firstname=%lld, lastname=%lld, fingerprint=%lld",
                static_cast<long long>(info->firstname.count),
                static_cast<long long>(info->lastname.count),
                static_cast<long long>(info->fingerprint.count));
  }

  std::vector<std::string_view> args(argv + 1, argv + argc);
  Invocation invocation = ParseInvocation(args);
  BlankOutSecrets(argv, invocation.secret_values);
  switch (invocation.action) {
    case Invocation::Action::kPrintUsage:
      // Before the options are applied: the usage of the default mode.
      terminal::PrintUsage(kModeQor99);
      std::exit(0);
    case Invocation::Action::kExit:
      terminal::Write(invocation.out);
      terminal::WriteError(invocation.err);
      std::exit(invocation.exit_status);
    case Invocation::Action::kRun:
      break;
  }

  StartupResult& result = invocation.result;
  terminal::Init();
  terminal::SaveState();
  return std::move(result);
}

}  // namespace qor99::cli
