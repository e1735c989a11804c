// qor99: the KAVO Mnemonic System.
#include "cli/session.h"
#include "cli/startup.h"
#include "frontend/frontend.h"
#include "registry/process.h"
#include "terminal/interrupt.h"
#include "terminal/output.h"
#include "terminal/screen.h"
#include "web/run.h"
#include "wordlists/wordlists.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only
  // the signal thread ever sees SIGINT and SIGTERM.
  qor99::terminal::BlockInterruptSignals();
  qor99::wordlists::Initialize();
  qor99::registry::Initialize();
  qor99::terminal::AtInterrupt(qor99::registry::FlushAtExit);
  qor99::cli::StartupResult start = qor99::cli::StartUp(argc, argv);
  switch (start.path) {
    case qor99::cli::Path::kWeb: {
      const qor99::cli::WebValues& values = start.web;
      qor99::web::Options options;
      options.mode = values.mode;
      options.trust_proxy = values.trust_proxy;
      options.dev = values.dev;
      options.external_url = values.external_url;
      options.listen = values.listen.value_or("");
      options.verify_interval = values.verify_interval;
      options.tls_cert = values.tls_cert;
      options.tls_key = values.tls_key;
      qor99::web::Run(options, qor99::embedded::FrontendFiles());
      break;
    }
    case qor99::cli::Path::kCommandLine:
      if (int status = qor99::cli::RunSession(std::move(start.session)); status != 0) return status;
      break;
  }
  qor99::terminal::Reset();
  return 0;
}
