/*
 * Turns the argument list into a request for the usage, an exit with text and status, or the
 * values start-up runs with. The option setters fill a local OptionValues; ParseInvocation checks
 * those values against each other and then hands them to the StartupResult, with the arguments
 * from the command onwards. The checks run in a fixed order and the first failure decides the
 * exit. Besides the arguments, the environment variable QOR99_DATABASE is read.
 */
#include "cli/invocation.h"

#include <cstring>

#include "cli/value_syntax.h"
#include "common/format.h"
#include "common/settings.h"
#include "common/unicode.h"
#include "terminal/banner.h"

namespace qor99::cli {
namespace {

// The option values as parsed, before they are sorted into the result.
struct OptionValues {
  // The initial values double as the defaults in the listing, because AddText, AddInt and
  // AddDuration turn the target into text when the option is defined. Changing one here changes
  // the behaviour and the help together.
  std::string mode{kModeQor99};
  IdentityFlag identity;
  int64_t words = 0;
  SecureString passphrase;
  int64_t stretch = 0;
  bool debug = false;
  std::string web;
  std::string trust_proxy;
  std::string external_url;
  std::string listen;
  bool version = false;
  bool dev = false;
  std::chrono::nanoseconds verify_interval = std::chrono::hours(1);
  std::string tls_cert;
  std::string tls_key;
  std::string token_file;
  // Taken from web::Options, so the limit has one default to maintain and the listing shows that
  // same number.
  int64_t max_servers = web::Options().max_servers;
  std::string data_dir;
  std::string database;
  std::string data_key_file;
  bool migrate = false;
  std::string import_tokens;
};

// --words is decimal only: "027" is 27, as a person means it.
Result<> setWords(std::string_view text, int64_t& words) {
  // `words` is written only after a successful parse, so a rejected text leaves the earlier count
  // in place.
  Result<int64_t> value = ParseDecimal(text);
  if (!value) return std::unexpected(value.error());
  words = *value;
  return {};
}

// The program's options, bound to `values`, in the order they are defined.
OptionSet defineOptions(OptionValues& values) {
  // The setters keep pointers and references into `values`, so it must stay alive and in place for
  // as long as the returned set is used for parsing.
  OptionSet options("qor99", "[options] <command> [arguments]",
                    "Run \"qor99 --help\" for the commands, word counts and examples.");
  options.AddText("mode", &values.mode, "mode", "Generation mode: qor99 or bip39");
  options.AddValue(
      "identity", [&values](std::string_view text) { return values.identity.Set(text); },
      "type number", "Identity in format: user <1-999> or device <1000-9999999>", "");
  // Uses setWords, as takeWordsAfterCommand does, so a count reads the same before and after the
  // command. The "0" is plain text for the listing and has to be kept equal to the initial value
  // of `words` by hand.
  options.AddValue(
      "words", [&values](std::string_view text) { return setWords(text, values.words); }, "count",
      "Word count for wallet, in decimal: 9 to 99 in steps of 9 (qor99) or 12 or 24 (bip39)", "0");
  options.AddSecret("passphrase", &values.passphrase, "phrase",
                    "Passphrase for wallet/identity generation (CLI mode only)");
  options.AddInt("stretch", &values.stretch, "factor", "Extra stretching factor for QOR-99");
  options.AddBool("debug", &values.debug, "Enable debug output");
  options.AddText("web", &values.web, "mode",
                  "Web server mode: internal (local) or external (all interfaces)");
  options.AddOptionalValue(
      "trust-proxy",
      [&values](std::string_view text) -> Result<> {
        values.trust_proxy.assign(text);
        return {};
      },
      "networks",
      "Trust the reverse proxies at these addresses or networks for the client address "
      "(X-Forwarded-For, Forwarded; bare: the proxy on this host), listen on 127.0.0.1 (unless "
      "--web external or --listen) and leave out the external-access warning",
      std::string(web::kLocalProxies),
      [](std::string_view text) {
        // An address or network list, not a command.
        return !text.empty() &&
               text.find_first_not_of("0123456789abcdefABCDEF.:/, ") == std::string_view::npos &&
               text.find_first_of("0123456789:") != std::string_view::npos;
      });
  options.AddText(
      "external-url", &values.external_url, "url",
      "External URL when behind reverse proxy e.g., " + std::string(terminal::kExampleExternalURL));
  options.AddText("listen", &values.listen, "address", "Custom listen address");
  options.AddBool("version", &values.version, "Show version");
  options.AddBool("dev", &values.dev, "Development mode - serve frontend from disk");
  options.AddDuration("verify-interval", &values.verify_interval, "duration",
                      "Wordlist re-verification interval");
  options.AddText("tls-cert", &values.tls_cert, "file",
                  "Serve HTTPS with this PEM certificate (chain); needs --tls-key");
  options.AddText("tls-key", &values.tls_key, "file",
                  "PEM private key of --tls-cert (mode 0600 or stricter)");
  options.AddText("data-dir", &values.data_dir, "dir",
                  "Where the web service keeps log/qor99/audit.log, data/qor99/tokens.json and "
                  "data/identities (default: the working directory)");
  options.AddText("token-file", &values.token_file, "file",
                  "Read the access token from this file, or write a new one there (mode 0600)");
  // The setter sets no lower limit of its own; ParseInvocation refuses values below 1 after
  // parsing.
  options.AddInt("max-servers", &values.max_servers, "count",
                 "Most enrolled ZELK servers kept; registrations beyond are refused");
  options.AddText("database", &values.database, "url",
                  "Keep the shared state in this PostgreSQL database (postgresql://...; default: "
                  "$QOR99_DATABASE, else memory and tokens.json)");
  options.AddText("data-key-file", &values.data_key_file, "file",
                  "The data key that seals secrets in the database (64 hex digits, mode 0600)");
  options.AddBool("migrate", &values.migrate,
                  "Bring the database's schema up to this program's and exit (needs --database)");
  options.AddText("import-tokens", &values.import_tokens, "file",
                  "Copy a tokens.json (and the registry.json beside it) into the database and "
                  "exit (needs --database)");
  return options;
}

// Reads --words (-words, --words=N) among the arguments after the command,
// where a person naturally writes it ("wallet --words 18"), and takes it out
// of them; a later one wins. The message of a value it cannot read, as the
// option parser words it.
Result<> takeWordsAfterCommand(std::vector<std::string>& args, int64_t& words) {
  // The kept arguments are collected apart and replace `args` at the end, so `args` is unchanged
  // on failure and the views into it stay valid during the loop. `words` may by then hold an
  // earlier, valid count.
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Index 0 is the command and is kept however it is spelled, even as "--words" following a "--"
    // terminator.
    if (i == 0 || !(arg.starts_with("--words") || arg.starts_with("-words"))) {
      rest.push_back(args[i]);
      continue;
    }
    std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::string value;
    if (name == "words") {
      if (i + 1 >= args.size()) return Fail("option --words needs a value");
      // The next argument is the value whatever it looks like, and the increment skips it: "wallet
      // --words 18 x" leaves "wallet" and "x".
      value = args[++i];
    } else if (name.starts_with("words=")) {
      // 6 is the length of "words=". With "--words=" the value is empty and goes to setWords like
      // any other.
      value = std::string(name.substr(6));
    } else {
      rest.push_back(args[i]);  // another word that merely begins so
      continue;
    }
    if (Result<> set = setWords(value, words); !set) {
      return Fail("invalid value \"" + value + "\" for option --words: " + set.error().Message());
    }
  }
  args = std::move(rest);
  return {};
}

// `result` keeps its defaults here, so a caller has to look at `action` before using it.
Invocation exit(int status, std::string out, std::string err = {}) {
  Invocation invocation;
  invocation.action = Invocation::Action::kExit;
  invocation.exit_status = status;
  invocation.out = std::move(out);
  invocation.err = std::move(err);
  return invocation;
}

}  // namespace

// Works on fresh values that no argument has touched, so the listing shows the built-in defaults.
std::string OptionListing() {
  OptionValues values;
  return defineOptions(values).Listing();
}

// The spans index the arguments without the program name, so they must come from parsing this same
// argv. Only the value changes and its length stays: "--passphrase=abc" has offset 13 and length 3
// and becomes "--passphrase=xxx".
void BlankOutSecrets(char** argv, std::span<const ValueSpan> spans) {
  for (const ValueSpan& span : spans)
    std::memset(argv[span.argument + 1] + span.offset, 'x', span.length);
}

Invocation ParseInvocation(std::span<const std::string_view> args) {
  // Done before parsing, so a bad option elsewhere cannot hide the request. Whole arguments are
  // compared, so a "-h" standing as the value of another option counts too.
  for (std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      Invocation invocation;
      invocation.action = Invocation::Action::kPrintUsage;
      return invocation;
    }
  }

  OptionValues values;
  OptionSet options = defineOptions(values);
  ParseOutcome parsed = options.Parse(args);
  switch (parsed.status) {
    case ParseOutcome::Status::kHelp:
      return exit(0, options.Listing());
    case ParseOutcome::Status::kError:
      return exit(2, "", "qor99: " + parsed.message + "\n\n" + options.Listing());
    case ParseOutcome::Status::kOk:
      break;
  }

  // Comes after parsing but before the checks on values: "--version --mode other" prints the
  // version with status 0, while an unknown option still ends with status 2.
  if (values.version) {
    return exit(
        0, Sprintf("%s v%s\n", std::string(kProgramName).c_str(), std::string(kVersion).c_str()));
  }
  // The mode is echoed as typed, so control characters are escaped before they reach the terminal.
  if (values.mode != kModeQor99 && values.mode != kModeBip39) {
    return exit(1, Sprintf("❌ Invalid mode: %s (must be qor99 or bip39)\n",
                           unicode::EscapeControls(values.mode).c_str()));
  }

  // Comparing the two empty() results is an exclusive or: it is true when exactly one of the files
  // was given.
  if (values.tls_cert.empty() != values.tls_key.empty()) {
    return exit(1, "❌ --tls-cert and --tls-key go together: give both or neither\n");
  }
  if (values.max_servers < 1) return exit(1, "❌ --max-servers must be at least 1\n");
  // --database wins over the environment, which is consulted only while the value is empty. This
  // has to precede the next check, so that --migrate is accepted with just the variable set.
  if (values.database.empty()) {
    if (const char* from_environment = std::getenv("QOR99_DATABASE")) {
      values.database = from_environment;
    }
  }
  if ((values.migrate || !values.import_tokens.empty()) && values.database.empty()) {
    return exit(1, "❌ --migrate and --import-tokens need --database URL\n");
  }

  Invocation invocation;
  invocation.secret_values = std::move(parsed.secret_values);
  StartupResult& result = invocation.result;
  result.mode = values.mode;
  result.debug = values.debug;
  result.stretch = values.stretch;
  // The database commands run in the web path's start-up and end there.
  const bool database_command = values.migrate || !values.import_tokens.empty();
  // --migrate or --import-tokens alone selects kWeb, although --web is empty.
  result.path = values.web.empty() && !database_command ? Path::kCommandLine : Path::kWeb;
  // Every value other than exactly "external" becomes "internal", including the empty one of a
  // database command.
  result.web.mode = values.web == "external" ? "external" : "internal";
  result.web.trust_proxy = values.trust_proxy;
  result.web.dev = values.dev;
  result.web.external_url = values.external_url;
  // Assigned only when given, so that the default in web::Options survives otherwise.
  if (!values.listen.empty()) result.web.listen = values.listen;
  result.web.verify_interval = values.verify_interval;
  result.web.tls_cert = values.tls_cert;
  result.web.tls_key = values.tls_key;
  result.web.token_file = values.token_file;
  result.web.max_servers = values.max_servers;
  result.web.data_dir = values.data_dir;
  result.web.database = values.database;
  result.web.data_key_file = values.data_key_file;
  result.web.migrate = values.migrate;
  result.web.import_tokens = values.import_tokens;
  result.session.identity = values.identity;
  result.session.words = values.words;
  // Moved, not copied, so values.passphrase must not be read after this line.
  result.session.passphrase = std::move(values.passphrase);
  // Parse leaves first_unparsed at most at args.size(), so the range is valid and may be empty.
  // "--mode bip39 wallet --words 12" gives 2 and the arguments "wallet", "--words", "12"; the next
  // step reduces them to "wallet" and sets words to 12.
  result.session.args.assign(args.begin() + static_cast<std::ptrdiff_t>(parsed.first_unparsed),
                             args.end());
  // Has to follow the assignment of session.words, so that a count after the command replaces one
  // before it: "--words 9 wallet --words 18" ends with 18.
  if (Result<> words = takeWordsAfterCommand(result.session.args, result.session.words); !words) {
    return exit(
        2, "",
        "qor99: " + unicode::EscapeControls(words.error().Message()) + "\n\n" + options.Listing());
  }
  // The one command that needs no secret: decided here, before the session
  // would ask for one.
  if (result.path == Path::kCommandLine && !result.session.args.empty() &&
      result.session.args.front() == kExportConsoleCommand) {
    // --words and its count are already gone, so exactly the command and one non-empty FILE must
    // remain.
    if (result.session.args.size() != 2 || result.session.args[1].empty()) {
      return exit(1, "❌ Usage: qor99 export-console FILE\n");
    }
    result.path = Path::kExportConsole;
    result.export_file = result.session.args[1];
  }
  return invocation;
}

}  // namespace qor99::cli
