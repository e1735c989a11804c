/*
 * Checks OptionSet by itself, with a small set of made-up options that write into a Values struct.
 * MakeOptions binds the set to the fields, Parse runs it over an argument list, and the tests then
 * compare the fields with the ParseOutcome, which tells the status, the message, where parsing
 * stopped and where secret values sit. The listing is tested without parsing, from the start
 * values of the fields.
 */
#include "cli/option_set.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qor99::cli {
namespace {

using std::chrono::nanoseconds;
using Status = ParseOutcome::Status;

// One option of every kind, bound to plain fields.
struct Values {
  bool flag = false;
  // The start values differ from zero and empty so that a test can tell an untouched field from
  // one that was set, and so that the listing has defaults to show.
  int64_t number = 7;
  std::string text = "start";
  nanoseconds interval = std::chrono::hours(1);
  SecureString secret;
  std::string custom;
};

// The set keeps pointers to the fields, and the custom option keeps a reference to the struct. The
// Values object must therefore outlive the set and must not move before parsing is done.
OptionSet MakeOptions(Values& values) {
  OptionSet options("prog", "[options] <command>", "See the manual.");
  options.AddBool("flag", &values.flag, "A switch");
  options.AddInt("number", &values.number, "count", "A number");
  options.AddText("text", &values.text, "word", "A text");
  options.AddDuration("interval", &values.interval, "duration", "A duration");
  options.AddSecret("secret", &values.secret, "phrase", "A secret");
  options.AddValue(
      "custom",
      [&values](std::string_view text) -> Result<> {
        // The text given to Fail ends up after "invalid value ... for option --custom: " in the
        // message. Checking before assigning leaves the field unchanged when the value is refused.
        if (text != "yes" && text != "no") return Fail("must be yes or no");
        values.custom = text;
        return {};
      },
      "yes|no", "A custom value", "");
  return options;
}

struct Parsed {
  ParseOutcome outcome;
  Values values;
};

// The set is bound to parsed.values and used up before parsed is returned, so no pointer into the
// struct is followed after it may have moved.
Parsed Parse(std::vector<std::string_view> args) {
  Parsed parsed;
  OptionSet options = MakeOptions(parsed.values);
  parsed.outcome = options.Parse(args);
  return parsed;
}

TEST(OptionSet, SyntaxForms) {
  struct Case {
    std::vector<std::string_view> args;
    // Index of the first argument the parser did not take. A "--" is consumed, so "-- --flag"
    // gives 1; a single "-" is an ordinary argument that ends the options, so "- --flag" gives 0.
    size_t first_unparsed;
    // A switch takes a value only after "=". In "--flag false" the switch is turned on and "false"
    // is left over at index 1.
    bool flag;
    // Integers follow their prefix: "0x1F" is 31, "0o11" is 9, and a leading zero means octal, so
    // "027" is 2 * 8 + 7 = 23.
    int64_t number;
    std::string text;
    nanoseconds interval;
  } cases[] = {
      {{}, 0, false, 7, "start", std::chrono::hours(1)},
      {{"-flag"}, 1, true, 7, "start", std::chrono::hours(1)},
      {{"--flag"}, 1, true, 7, "start", std::chrono::hours(1)},
      {{"--flag=false"}, 1, false, 7, "start", std::chrono::hours(1)},
      {{"-flag=0", "-flag=T"}, 2, true, 7, "start", std::chrono::hours(1)},
      {{"--flag", "false"}, 1, true, 7, "start", std::chrono::hours(1)},  // "false" is the command
      {{"-number", "12"}, 2, false, 12, "start", std::chrono::hours(1)},
      {{"--number=0x1F"}, 1, false, 31, "start", std::chrono::hours(1)},
      {{"--number", "-3"}, 2, false, -3, "start", std::chrono::hours(1)},  // a value may start with
                                                                           // a dash
      {{"--number=027"}, 1, false, 23, "start", std::chrono::hours(1)},
      {{"--number=0b11", "--number=0o11"},
       2,
       false,
       9,
       "start",
       std::chrono::hours(1)},  // last one wins
      {{"--text", "a b"}, 2, false, 7, "a b", std::chrono::hours(1)},
      {{"--text="}, 1, false, 7, "", std::chrono::hours(1)},
      {{"--text=x=y"}, 1, false, 7, "x=y", std::chrono::hours(1)},
      {{"--text", "--"}, 2, false, 7, "--", std::chrono::hours(1)},
      {{"--interval", "1h30m"}, 2, false, 7, "start", std::chrono::minutes(90)},
      {{"-interval=1.5s"}, 1, false, 7, "start", std::chrono::milliseconds(1500)},
      {{"--", "--flag"}, 1, false, 7, "start", std::chrono::hours(1)},
      {{"generate", "--flag"}, 0, false, 7, "start", std::chrono::hours(1)},
      {{"-", "--flag"}, 0, false, 7, "start", std::chrono::hours(1)},
      {{"--flag", "wallet", "--number", "5"}, 1, true, 7, "start", std::chrono::hours(1)},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The arguments are joined into the label, which also works for the case without arguments.
    for (std::string_view arg : c.args) shown.append(arg).append(" ");
    Parsed parsed = Parse(c.args);
    ASSERT_EQ(parsed.outcome.status, Status::kOk) << shown << parsed.outcome.message;
    EXPECT_EQ(parsed.outcome.first_unparsed, c.first_unparsed) << shown;
    EXPECT_EQ(parsed.values.flag, c.flag) << shown;
    EXPECT_EQ(parsed.values.number, c.number) << shown;
    EXPECT_EQ(parsed.values.text, c.text) << shown;
    EXPECT_EQ(parsed.values.interval, c.interval) << shown;
  }
}

// Parsing stops at the first error: in "--flag --custom x --bogus" the bad value is reported and
// the unknown option is not reached. An integer that is too large gets a message of its own, apart
// from text that is no integer.
TEST(OptionSet, Errors) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown option: --bogus"},
      // Unknown or malformed options are named without their values.
      {{"-bogus=1"}, "unknown option: -bogus"},
      {{"--passphrse=MyS3cretPass"}, "unknown option: --passphrse"},
      {{"---flag"}, "bad option syntax: ---flag"},
      {{"---flag=secret"}, "bad option syntax: ---flag"},
      {{"-=x"}, "bad option syntax: -="},
      // What was typed is shown with its control characters escaped.
      {{"--number", "\x1b]0;T\x07\x1b[2J1"},
       "invalid value \"\\x1b]0;T\\x07\\x1b[2J1\" for option --number: not an integer"},
      {{"--bo\x1bgus"}, "unknown option: --bo\\x1bgus"},
      {{"--number"}, "option --number needs a value"},
      {{"--number=abc"}, "invalid value \"abc\" for option --number: not an integer"},
      {{"--number", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for option --number: out of range for a 64-bit "
       "integer"},
      {{"--flag=maybe"},
       "invalid value \"maybe\" for option --flag: not a boolean (true or false)"},
      {{"--flag="}, "invalid value \"\" for option --flag: not a boolean (true or false)"},
      {{"--interval", "90"},
       "invalid value \"90\" for option --interval: missing unit after a number (ns, us, ms, s, m "
       "or h)"},
      {{"--custom=maybe"}, "invalid value \"maybe\" for option --custom: must be yes or no"},
      {{"--flag", "--custom", "x", "--bogus"},
       "invalid value \"x\" for option --custom: must be yes or no"},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.args);
    EXPECT_EQ(parsed.outcome.status, Status::kError) << c.message;
    EXPECT_EQ(parsed.outcome.message, c.message);
  }
}

// At this level -h and --h mean the same as -help, even with a value attached as in "--h=1".
// ParseInvocation treats -h differently and answers it with the usage.
TEST(OptionSet, HelpRequests) {
  for (std::vector<std::string_view> args : std::vector<std::vector<std::string_view>>{
           {"-help"}, {"--help"}, {"-h"}, {"--h"}, {"--flag", "-help"}, {"--h=1"}}) {
    EXPECT_EQ(Parse(args).outcome.status, Status::kHelp) << args.back();
  }
  // After the command nothing is parsed, help included.
  EXPECT_EQ(Parse({"cmd", "-help"}).outcome.status, Status::kOk);
}

TEST(OptionSet, ReportsWhereSecretValuesSit) {
  Parsed parsed =
      Parse({"--secret", "hunter2", "--flag", "-secret=swordfish", "cmd", "--secret=late"});
  ASSERT_EQ(parsed.outcome.status, Status::kOk);
  EXPECT_EQ(parsed.values.secret.View(), "swordfish");
  // Two positions, though one value survives: "hunter2" was overridden by "swordfish" but still
  // stands in the arguments. "--secret=late" follows the command, so it is neither parsed nor
  // reported.
  ASSERT_EQ(parsed.outcome.secret_values.size(), 2u);
  EXPECT_EQ(parsed.outcome.secret_values[0].argument, 1u);
  EXPECT_EQ(parsed.outcome.secret_values[0].offset, 0u);
  EXPECT_EQ(parsed.outcome.secret_values[0].length, 7u);
  EXPECT_EQ(parsed.outcome.secret_values[1].argument, 3u);
  // "-secret=" has 8 characters, so the value starts at offset 8 of its argument. A value given as
  // its own argument, like "hunter2" above, starts at 0.
  EXPECT_EQ(parsed.outcome.secret_values[1].offset, 8u);
  EXPECT_EQ(parsed.outcome.secret_values[1].length, 9u);
}

// The options are added with flag first and custom last, but listed by name. Help texts start
// three blanks after the widest entry, "--interval <duration>", so a longer entry moves the
// column. Text defaults are quoted, numbers and durations are not, and the secret and the switch
// show no default.
TEST(OptionSet, ListingIsSortedAlignedWithDefaults) {
  Values values;
  EXPECT_EQ(
      MakeOptions(values).Listing(),
      "Usage: prog [options] <command>\n"
      "\n"
      "Options:\n"
      "  --custom <yes|no>       A custom value\n"
      "  --flag                  A switch\n"
      "  --interval <duration>   A duration (default 1h)\n"
      "  --number <count>        A number (default 7)\n"
      "  --secret <phrase>       A secret\n"
      "  --text <word>           A text (default \"start\")\n"
      "\n"
      "An option takes one or two dashes; its value follows as the next argument or after \"=\"\n"
      "(--name value, --name=value). Options end at the first other argument or at \"--\".\n"
      "See the manual.\n");
}

}  // namespace
}  // namespace qor99::cli
