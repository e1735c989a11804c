// qor99: the KAVO Mnemonic System.
#include "cli/export_console.h"
#include "cli/session.h"
#include "cli/startup.h"
#include "common/debug_sink.h"
#include "frontend/frontend.h"
#include "frontend/offline_console.h"
#include "registry/process.h"
#include "terminal/interrupt.h"
#include "terminal/output.h"
#include "terminal/screen.h"
#include "web/run.h"
#include "wordlists/wordlists.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only
  // the signal thread ever sees SIGINT and SIGTERM; the signal thread starts
  // at once, so that an interrupt during the start (reading a large token
  // database, say) ends the program rather than waiting for the start to end.
  qor99::terminal::BlockInterruptSignals();
  qor99::terminal::SetupSignalHandler();
  qor99::wordlists::Initialize();
  // The token database is loaded by the web path alone; a pending save of it
  // is written when an interrupt ends the process.
  qor99::terminal::AtInterrupt(qor99::registry::FlushAtExit);
  qor99::cli::StartupResult start = qor99::cli::StartUp(argc, argv);
  qor99::DebugSink debug = start.debug ? qor99::StandardOutputDebugSink() : nullptr;
  switch (start.path) {
    case qor99::cli::Path::kWeb:
      qor99::web::Run(start.web, start.mode, std::move(debug), qor99::embedded::FrontendFiles());
      break;
    case qor99::cli::Path::kExportConsole:
      if (int status =
              qor99::cli::ExportConsole(start.export_file, qor99::embedded::OfflineConsolePage());
          status != 0)
        return status;
      break;
    case qor99::cli::Path::kCommandLine:
      if (int status =
              qor99::cli::RunSession(std::move(start.session), start.mode, std::move(debug));
          status != 0)
        return status;
      break;
  }
  qor99::terminal::Reset();
  return 0;
}
