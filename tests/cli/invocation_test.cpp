/*
 * Checks how a command line becomes an Invocation, which says whether to print the usage, to exit
 * at once with given texts and a status, or to run with a filled StartupResult. The tests call
 * ParseInvocation in this process and read texts and statuses from the returned fields, so no
 * output has to be captured. Input the option parser rejects ends with status 2 and the option
 * listing on err; values that parse but are refused afterwards end with status 1 and one line on
 * out. The last test hands the reported secret_values on to BlankOutSecrets, which overwrites the
 * argument strings themselves.
 */
#include "cli/invocation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace qor99::cli {
namespace {

using Action = Invocation::Action;

// Takes the vector by value so that a braced list can be passed directly. The program's name is
// not part of the list: index 0 is the first real argument, and reported argument positions count
// from there.
Invocation Parse(std::vector<std::string_view> args) { return ParseInvocation(args); }

// -h and --help win wherever they stand: after a command, after "--", behind an unknown option and
// behind a mode that would be refused. The search for them therefore has to come before option
// errors and the mode check can end the call.
TEST(ParseInvocation, HelpAnywhereShowsTheUsage) {
  for (std::vector<std::string_view> args :
       std::vector<std::vector<std::string_view>>{{"--help"},
                                                  {"-h"},
                                                  {"generate", "--help"},
                                                  {"--mode", "bip39", "-h"},
                                                  {"--bogus", "--help"},
                                                  {"--", "wallet", "-h"},
                                                  {"--mode=BIP39", "--help"}}) {
    EXPECT_EQ(Parse(args).action, Action::kPrintUsage) << args.front();
  }
}

// The cases also fix the order of the checks. Option values are parsed first, so "--version
// --stretch=0x" ends with status 2; the version comes next, and the mode check follows it. -help
// and --h are answered by the option parser with the listing, unlike --help and -h, which lead to
// the usage.
TEST(ParseInvocation, ExitsWithTheirTextsAndStatuses) {
  const std::string listing = OptionListing();
  struct Case {
    // An option takes a single argument as its value. In "--identity user 2" the value is just
    // "user", which lacks its number and is refused; the pair has to be given as one argument,
    // such as "user 2". The failure labels below call front(), so a case needs at least one
    // argument.
    std::vector<std::string_view> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--version"}, 0, "QOR-99 v2.0.0\n", ""},
      {{"-version", "--mode", "nope"},
       0,
       "QOR-99 v2.0.0\n",
       ""},  // the version comes before the mode check
      {{"--mode", "BIP39"}, 1, "❌ Invalid mode: BIP39 (must be qor99 or bip39)\n", ""},
      {{"--mode="}, 1, "❌ Invalid mode:  (must be qor99 or bip39)\n", ""},
      {{"--web", "internal", "--tls-cert", "cert.pem"},
       1,
       "❌ --tls-cert and --tls-key go together: give both or neither\n",
       ""},
      {{"--tls-key=key.pem", "--tls-cert="},
       1,
       "❌ --tls-cert and --tls-key go together: give both or neither\n",
       ""},
      {{"-help"}, 0, listing, ""},
      {{"--h"}, 0, listing, ""},
      {{"--bogus"}, 2, "", "qor99: unknown option: --bogus\n\n" + listing},
      {{"--identity", "user", "2"},
       2,
       "",
       "qor99: invalid value \"user\" for option --identity: identity must be in format: user "
       "<1-999> or device "
       "<1000-9999999>\n\n" +
           listing},
      {{"--identity=user 0"},
       2,
       "",
       "qor99: invalid value \"user 0\" for option --identity: user identity must be between 1 and "
       "999\n\n" +
           listing},
      {{"--words", "ten"},
       2,
       "",
       "qor99: invalid value \"ten\" for option --words: not an integer\n\n" + listing},
      {{"--version", "--stretch=0x"},
       2,
       "",
       "qor99: invalid value \"0x\" for option --stretch: not an integer\n\n" + listing},
      {{"export-console"}, 1, "❌ Usage: qor99 export-console FILE\n", ""},
      {{"export-console", ""}, 1, "❌ Usage: qor99 export-console FILE\n", ""},
      {{"--mode", "bip39", "export-console", "a.html", "b.html"},
       1,
       "❌ Usage: qor99 export-console FILE\n",
       ""},
  };
  for (const Case& c : cases) {
    Invocation invocation = Parse(c.args);
    ASSERT_EQ(invocation.action, Action::kExit) << c.args.front();
    EXPECT_EQ(invocation.exit_status, c.status) << c.args.front();
    EXPECT_EQ(invocation.out, c.out);
    EXPECT_EQ(invocation.err, c.err);
  }
}

// Whole lines are searched for, with their indent and line break, so a change to a help text, a
// placeholder or a shown default has to be made here too. The help texts start in one column,
// three blanks after "--verify-interval <duration>", the widest entry among these.
TEST(ParseInvocation, ListingNamesEveryOptionWithItsHelp) {
  const std::string listing = OptionListing();
  for (const char* line : {
           "  --debug                        Enable debug output\n",
           "  --dev                          Development mode - serve frontend from disk\n",
           "  --external-url <url>           External URL when behind reverse proxy e.g., "
           "https://qor99.example.com\n",
           "  --identity <type number>       Identity in format: user <1-999> or device "
           "<1000-9999999>\n",
           "  --listen <address>             Custom listen address\n",
           "  --mode <mode>                  Generation mode: qor99 or bip39 (default \"qor99\")\n",
           "  --passphrase <phrase>          Passphrase for wallet/identity generation (CLI mode "
           "only)\n",
           "  --stretch <factor>             Extra stretching factor for QOR-99 (default 0)\n",
           "  --tls-cert <file>              Serve HTTPS with this PEM certificate (chain); needs "
           "--tls-key\n",
           "  --tls-key <file>               PEM private key of --tls-cert (mode 0600 or "
           "stricter)\n",
           "  --token-file <file>            Read the access token from this file, or write a "
           "new one there (mode 0600)\n",
           "  --max-servers <count>          Most enrolled ZELK servers kept; registrations "
           "beyond are refused (default 2000)\n",
           "  --data-key-file <file>         The data key that seals secrets in the database (64 "
           "hex digits, mode 0600)\n",
           "  --migrate                      Bring the database's schema up to this program's and "
           "exit (needs --database)\n",
           "  --trust-proxy [<networks>]     Trust the reverse proxies at these addresses or "
           "networks for the client address (X-Forwarded-For, Forwarded; bare: the proxy on this "
           "host), listen on 127.0.0.1 (unless --web external or --listen) and leave out the "
           "external-access warning\n",
           "  --data-dir <dir>               Where the web service keeps log/qor99/audit.log, "
           "data/qor99/tokens.json and data/identities (default: the working directory)\n",
           "  --verify-interval <duration>   Wordlist re-verification interval (default 1h)\n",
           "  --version                      Show version\n",
           "  --web <mode>                   Web server mode: internal (local) or external (all "
           "interfaces)\n",
           "  --words <count>                Word count for wallet, in decimal: 9 to 99 in steps "
           "of 9 (qor99) or 12 or 24 (bip39) (default 0)\n",
       }) {
    EXPECT_NE(listing.find(line), std::string::npos) << line;
  }
  // find returns npos, the largest value, for a missing name, so a missing --words would pass
  // here. The loop above has already looked for both lines; this one checks their order.
  EXPECT_LT(listing.find("--debug"), listing.find("--words"));
}

// A non-empty --web value selects the web path, and only the exact word "external" gives the
// external mode: "yes" and "EXTERNAL" both fall back to internal. "--web=" counts as not given,
// and a --web after the command "generate" is left unread.
TEST(ParseInvocation, PathAndWebValues) {
  struct Case {
    std::vector<std::string_view> args;
    Path path;
    std::string web_mode;
    std::optional<std::string> listen;
  } cases[] = {
      {{}, Path::kCommandLine, "internal", std::nullopt},
      {{"--web", "internal"}, Path::kWeb, "internal", std::nullopt},
      {{"--web=external"}, Path::kWeb, "external", std::nullopt},
      {{"--web", "yes"}, Path::kWeb, "internal", std::nullopt},
      {{"--web", "EXTERNAL"}, Path::kWeb, "internal", std::nullopt},
      {{"--web="}, Path::kCommandLine, "internal", std::nullopt},
      {{"--web", "external", "--listen", ""}, Path::kWeb, "external", std::nullopt},
      {{"--listen", "127.0.0.1:9991", "-web", "x"}, Path::kWeb, "internal", "127.0.0.1:9991"},
      {{"generate", "--web", "external"}, Path::kCommandLine, "internal", std::nullopt},
  };
  for (const Case& c : cases) {
    Invocation invocation = Parse(c.args);
    ASSERT_EQ(invocation.action, Action::kRun);
    // The number of arguments serves as the label because the first case has none, and front() on
    // an empty vector is undefined.
    EXPECT_EQ(invocation.result.path, c.path) << c.args.size();
    EXPECT_EQ(invocation.result.web.mode, c.web_mode);
    EXPECT_EQ(invocation.result.web.listen, c.listen);
  }
}

TEST(ParseInvocation, TrustProxyTakesNetworksOrStandsAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string trusted;
    std::vector<std::string> rest;
  };
  for (const Case& c : std::vector<Case>{
           {{"--trust-proxy", "--web", "internal"}, "127.0.0.1,::1", {}},
           {{"--trust-proxy", "10.0.0.0/8,::1", "--web", "internal"}, "10.0.0.0/8,::1", {}},
           {{"--trust-proxy=192.0.2.7"}, "192.0.2.7", {}},
           {{"--trust-proxy", "wallet"}, "127.0.0.1,::1", {"wallet"}},
           {{"--web", "internal"}, "", {}},
       }) {
    // The cases own their arguments as strings, and the views made here point into them. The
    // range-for keeps the temporary vector alive until the loop ends, so the views stay valid
    // during the call.
    Invocation invocation = Parse(std::vector<std::string_view>(c.args.begin(), c.args.end()));
    ASSERT_EQ(invocation.action, Action::kRun) << c.args[0];
    EXPECT_EQ(invocation.result.web.trust_proxy, c.trusted) << c.args.size();
    EXPECT_EQ(invocation.result.session.args, c.rest) << c.args.size();
  }
}

// "export-console FILE" is decided before the session, which would ask for a
// secret; after --web, the command line is not read at all.
TEST(ParseInvocation, ExportConsoleTakesItsFile) {
  Invocation invocation = Parse({"--debug", "export-console", "out/qor99-offline.html"});
  ASSERT_EQ(invocation.action, Action::kRun);
  EXPECT_EQ(invocation.result.path, Path::kExportConsole);
  EXPECT_EQ(invocation.result.export_file, "out/qor99-offline.html");
  // In the first list export-console comes after the command wallet and is therefore one of its
  // arguments, not a command. In the second, --web decides the path.
  for (std::vector<std::string_view> args : std::vector<std::vector<std::string_view>>{
           {"wallet", "export-console", "x.html"},
           {"--web", "internal", "export-console", "x.html"}}) {
    Invocation other = Parse(args);
    ASSERT_EQ(other.action, Action::kRun);
    EXPECT_NE(other.result.path, Path::kExportConsole) << args.front();
    EXPECT_EQ(other.result.export_file, "");
  }
}

TEST(ParseInvocation, EveryValueReachesTheResult) {
  // Mixes both ways of giving a value and puts --dev right after --trust-proxy, which must leave
  // the latter bare. Options end at "wallet", so the later "--mode nope" is neither applied nor
  // refused but lands in the session's arguments.
  Invocation invocation =
      Parse({"--mode=bip39", "--identity", "device 5000", "--words", "012", "--passphrase",
             "pass word", "--stretch=-2", "--debug", "--trust-proxy", "--dev", "--external-url",
             "https://qor99.example.com", "--verify-interval=1h30m", "wallet", "--mode", "nope",
             "extra"});
  ASSERT_EQ(invocation.action, Action::kRun);
  const StartupResult& result = invocation.result;
  EXPECT_EQ(result.mode, "bip39");
  EXPECT_TRUE(result.debug);
  EXPECT_EQ(result.stretch, -2);
  EXPECT_EQ(result.web.trust_proxy, "127.0.0.1,::1");  // given bare
  EXPECT_TRUE(result.web.dev);
  EXPECT_EQ(result.web.external_url, "https://qor99.example.com");
  EXPECT_EQ(result.web.verify_interval, std::chrono::minutes(90));
  EXPECT_EQ(result.session.identity.type, "device");
  EXPECT_EQ(result.session.identity.value, 5000);
  // "012" is read as decimal; read as octal it would be 10.
  EXPECT_EQ(result.session.words, 12);
  EXPECT_EQ(result.session.passphrase.View(), "pass word");
  EXPECT_EQ(result.session.args, (std::vector<std::string>{"wallet", "--mode", "nope", "extra"}));
  ASSERT_EQ(invocation.secret_values.size(), 1u);
  // Counted from 0, --mode=bip39 is argument 0, --identity and its value are 1 and 2, --words and
  // its value 3 and 4, --passphrase is 5 and "pass word" is 6.
  EXPECT_EQ(invocation.secret_values[0].argument, 6u);
}

TEST(ParseInvocation, TheTokenFileAndTheMaximumOfServersReachTheWebValues) {
  Invocation invocation =
      Parse({"--web", "internal", "--token-file", "/var/lib/qor99/token", "--max-servers=25"});
  ASSERT_EQ(invocation.action, Action::kRun);
  EXPECT_EQ(invocation.result.web.token_file, "/var/lib/qor99/token");
  EXPECT_EQ(invocation.result.web.max_servers, 25);
  Invocation plain = Parse({"--web", "internal"});
  EXPECT_EQ(plain.result.web.token_file, "");
  // Compared with a default-constructed web::Options, so the test holds when the default changes;
  // the listing test spells the number out.
  EXPECT_EQ(plain.result.web.max_servers, web::Options().max_servers);
  // Both are well-formed integers, so the option parser accepts them, "-3" included despite its
  // dash. The range check afterwards refuses them, hence status 1 and a text on out instead of
  // status 2 with the listing.
  for (const char* bad : {"0", "-3"}) {
    Invocation refused = Parse({"--web", "internal", "--max-servers", bad});
    EXPECT_EQ(refused.action, Action::kExit) << bad;
    EXPECT_EQ(refused.exit_status, 1) << bad;
    EXPECT_EQ(refused.out, "❌ --max-servers must be at least 1\n") << bad;
  }
}

TEST(ParseInvocation, TheSharedDatabaseReachesTheWebValues) {
  ::unsetenv("QOR99_DATABASE");
  // The variable is removed beforehand, since a value inherited from the shell that runs the tests
  // would turn up as the database here.
  Invocation plain = Parse({"--web", "internal"});
  EXPECT_EQ(plain.result.web.database, "");
  EXPECT_FALSE(plain.result.web.migrate);

  Invocation given = Parse({"--web", "internal", "--database", "postgresql://db/q",
                            "--data-key-file", "/etc/qor99/data-key"});
  EXPECT_EQ(given.result.web.database, "postgresql://db/q");
  EXPECT_EQ(given.result.web.data_key_file, "/etc/qor99/data-key");

  // The environment stands in for a missing option, never for a given one.
  ::setenv("QOR99_DATABASE", "postgresql://env/q", 1);
  // The variable is read anew by each call, as the same arguments gave no database before setenv.
  // It belongs to the whole process, so it has to be removed again before the refusals below and
  // before other tests run.
  EXPECT_EQ(Parse({"--web", "internal"}).result.web.database, "postgresql://env/q");
  EXPECT_EQ(Parse({"--web", "internal", "--database", "postgresql://db/q"}).result.web.database,
            "postgresql://db/q");
  // The database commands run without --web.
  Invocation migrate = Parse({"--migrate"});
  EXPECT_EQ(migrate.result.path, Path::kWeb);
  EXPECT_TRUE(migrate.result.web.migrate);
  Invocation import = Parse({"--import-tokens", "tokens.json"});
  EXPECT_EQ(import.result.path, Path::kWeb);
  EXPECT_EQ(import.result.web.import_tokens, "tokens.json");
  ::unsetenv("QOR99_DATABASE");

  // With the variable gone, the same two command lines that ran above are refused.
  for (std::vector<std::string_view> args :
       {std::vector<std::string_view>{"--migrate"}, {"--import-tokens", "tokens.json"}}) {
    Invocation refused = Parse(args);
    EXPECT_EQ(refused.action, Action::kExit);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "❌ --migrate and --import-tokens need --database URL\n");
  }
}

TEST(ParseInvocation, TLSFilesAndDataDirectoryReachTheWebValues) {
  Invocation invocation = Parse({"--web", "external", "--tls-cert", "c.pem", "-tls-key=k.pem",
                                 "--data-dir", "/var/lib/qor99"});
  ASSERT_EQ(invocation.action, Action::kRun);
  EXPECT_EQ(invocation.result.web.tls_cert, "c.pem");
  EXPECT_EQ(invocation.result.web.tls_key, "k.pem");
  EXPECT_EQ(invocation.result.web.data_dir, "/var/lib/qor99");
  // Giving neither TLS file is as valid as giving both; a lone one is refused, as the exit cases
  // show.
  Invocation plain = Parse({"--web", "external"});
  ASSERT_EQ(plain.action, Action::kRun);
  EXPECT_EQ(plain.result.web.tls_cert, "");
  EXPECT_EQ(plain.result.web.tls_key, "");
  EXPECT_EQ(plain.result.web.data_dir, "");
}

// Word counts are decimal wherever they are written, and --words is read
// after the command too (the later one wins); other options there are not.
TEST(ParseInvocation, WordsAreDecimalAndReadAfterTheCommand) {
  const std::string listing = OptionListing();
  struct Case {
    std::vector<std::string_view> args;
    int64_t words;
    // What is left for the session once --words and its value are taken out, in either form, and
    // "--" is dropped. The name has to match in full: "--wordsmith" stays where it is and leaves
    // the count at 0.
    std::vector<std::string> rest;
  } cases[] = {
      {{"--words", "027", "wallet"}, 27, {"wallet"}},
      {{"wallet", "--words", "18"}, 18, {"wallet"}},
      {{"wallet", "-words=027", "extra"}, 27, {"wallet", "extra"}},
      {{"--words=9", "wallet", "--words", "36"}, 36, {"wallet"}},
      {{"wallet", "--wordsmith"}, 0, {"wallet", "--wordsmith"}},
      {{"--words", "18", "--", "wallet"}, 18, {"wallet"}},
  };
  for (const Case& c : cases) {
    Invocation invocation = Parse(c.args);
    ASSERT_EQ(invocation.action, Action::kRun) << invocation.err;
    EXPECT_EQ(invocation.result.session.words, c.words) << c.args.front();
    EXPECT_EQ(invocation.result.session.args, c.rest);
  }
  // --words does not accept the prefixes other integer options do: "0x1b" would be 27 and "0b11"
  // would be 3, yet both are refused. A bad or missing value after the command gives the same kind
  // of message, status and listing as one before it.
  struct Refusal {
    std::vector<std::string_view> args;
    std::string message;
  } refusals[] = {
      {{"--words", "0x1b", "wallet"}, "invalid value \"0x1b\" for option --words: not an integer"},
      {{"wallet", "--words", "ten"}, "invalid value \"ten\" for option --words: not an integer"},
      {{"wallet", "--words=0b11"}, "invalid value \"0b11\" for option --words: not an integer"},
      {{"wallet", "--words"}, "option --words needs a value"},
  };
  for (const Refusal& r : refusals) {
    Invocation invocation = Parse(r.args);
    ASSERT_EQ(invocation.action, Action::kExit);
    EXPECT_EQ(invocation.exit_status, 2);
    EXPECT_EQ(invocation.err, "qor99: " + r.message + "\n\n" + listing);
  }
}

TEST(ParseInvocation, OptionsAfterTheCommandAreNotParsed) {
  Invocation invocation = Parse({"generate", "--mode", "bip39"});
  ASSERT_EQ(invocation.action, Action::kRun);
  EXPECT_EQ(invocation.result.mode, "qor99");
  EXPECT_EQ(invocation.result.session.args,
            (std::vector<std::string>{"generate", "--mode", "bip39"}));
  // An empty command line is a normal run with defaults, not a request for the usage.
  Invocation defaults = Parse({});
  EXPECT_EQ(defaults.result.session.identity.type, "");
  EXPECT_EQ(defaults.result.session.words, 0);
  EXPECT_EQ(defaults.result.web.verify_interval, std::chrono::hours(1));
  EXPECT_TRUE(defaults.result.session.args.empty());
}

TEST(BlankOutSecrets, OverwritesOnlyThePassphraseBytes) {
  // Writable arrays rather than pointers to literals, because BlankOutSecrets writes into the
  // strings; writing to a literal is undefined.
  char program[] = "qor99", option[] = "--passphrase", value[] = "hunter2",
       joined[] = "--passphrase=swordfish", command[] = "wallet";
  char* argv[] = {program, option, value, joined, command, nullptr};
  // The views skip the program's name, while BlankOutSecrets below gets the full argv. Argument 1
  // in secret_values is therefore argv[2], and the two must keep to this shift of one or the wrong
  // string is overwritten.
  std::vector<std::string_view> args(argv + 1, argv + 5);
  Invocation invocation = ParseInvocation(args);
  ASSERT_EQ(invocation.action, Action::kRun);
  EXPECT_EQ(invocation.result.session.passphrase.View(), "swordfish");
  // Both passphrases are blanked, though the later one wins: the overridden "hunter2" is just as
  // visible in argv. Each byte is replaced by one x, so lengths and the "--passphrase=" prefix of
  // 13 characters stay as they were.
  BlankOutSecrets(argv, invocation.secret_values);
  EXPECT_STREQ(argv[1], "--passphrase");
  EXPECT_STREQ(argv[2], "xxxxxxx");
  EXPECT_STREQ(argv[3], "--passphrase=xxxxxxxxx");
  EXPECT_STREQ(argv[4], "wallet");
  EXPECT_EQ(invocation.result.session.passphrase.View(), "swordfish");  // the copy is kept
}

}  // namespace
}  // namespace qor99::cli
