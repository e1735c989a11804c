/*
 * Parses command-line options from a table and prints their listing. The Add methods turn a target
 * or setter into an Option whose `set` stores the value; Parse and Listing work from these entries
 * alone. Parse walks the arguments once and stores each value as it meets it, so values read
 * before an error stay stored. Defaults become text when an option is added, so a target must hold
 * its default by then and must outlive parsing.
 */
#include "cli/option_set.h"

#include <algorithm>

#include "cli/value_syntax.h"
#include "common/format.h"
#include "common/unicode.h"

namespace qor99::cli {
namespace {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out.append(text).append("\"");
  return out;
}

}  // namespace

OptionSet::OptionSet(std::string program, std::string synopsis, std::string footer)
    : program_(std::move(program)), synopsis_(std::move(synopsis)), footer_(std::move(footer)) {}

void OptionSet::add(Option option) { options_.push_back(std::move(option)); }

void OptionSet::AddBool(std::string name, bool* target, std::string help) {
  // No placeholder or default text is set, so the listing shows just the name and help. A value
  // after "=" goes through ParseBool.
  add({.name = std::move(name),
       .is_bool = true,
       .set = [target](std::string_view text) -> Result<> {
         Result<bool> value = ParseBool(text);
         if (!value) return std::unexpected(value.error());
         *target = *value;
         return {};
       },
       .help = std::move(help)});
}

void OptionSet::AddInt(std::string name, int64_t* target, std::string placeholder,
                       std::string help) {
  add({.name = std::move(name),
       .set = [target](std::string_view text) -> Result<> {
         Result<int64_t> value = ParseInteger(text);
         if (!value) return std::unexpected(value.error());
         *target = *value;
         return {};
       },
       .placeholder = std::move(placeholder),
       .help = std::move(help),
       .default_text = std::to_string(*target)});
}

void OptionSet::AddText(std::string name, std::string* target, std::string placeholder,
                        std::string help) {
  // An empty default gives an empty default_text, which Listing leaves out; any other is shown in
  // quotes, as in (default "qor99").
  add({.name = std::move(name),
       .set = [target](std::string_view text) -> Result<> {
         target->assign(text);
         return {};
       },
       .placeholder = std::move(placeholder),
       .help = std::move(help),
       .default_text = target->empty() ? std::string() : quoted(*target)});
}

void OptionSet::AddSecret(std::string name, SecureString* target, std::string placeholder,
                          std::string help) {
  // is_secret makes Parse record where the value sits. No default_text is set, so the target's
  // content does not reach the listing.
  add({.name = std::move(name),
       .is_secret = true,
       .set = [target](std::string_view text) -> Result<> {
         *target = SecureString(text);
         return {};
       },
       .placeholder = std::move(placeholder),
       .help = std::move(help)});
}

void OptionSet::AddDuration(std::string name, std::chrono::nanoseconds* target,
                            std::string placeholder, std::string help) {
  add({.name = std::move(name),
       .set = [target](std::string_view text) -> Result<> {
         Result<std::chrono::nanoseconds> value = ParseDuration(text);
         if (!value) return std::unexpected(value.error());
         *target = *value;
         return {};
       },
       .placeholder = std::move(placeholder),
       .help = std::move(help),
       .default_text = FormatDuration(*target)});
}

void OptionSet::AddValue(std::string name, std::function<Result<>(std::string_view)> set,
                         std::string placeholder, std::string help, std::string default_text) {
  // The setter is opaque, so the caller supplies the default as text and must keep it in step with
  // the real one.
  add({.name = std::move(name),
       .set = std::move(set),
       .placeholder = std::move(placeholder),
       .help = std::move(help),
       .default_text = std::move(default_text)});
}

void OptionSet::AddOptionalValue(std::string name, std::function<Result<>(std::string_view)> set,
                                 std::string placeholder, std::string help, std::string bare_value,
                                 std::function<bool(std::string_view)> takes) {
  // Having a bare_value is what marks the value as optional. `takes` is asked only about a
  // separate next argument, not about a value after "=".
  add({.name = std::move(name),
       .set = std::move(set),
       .placeholder = std::move(placeholder),
       .help = std::move(help),
       .bare_value = std::move(bare_value),
       .takes = std::move(takes)});
}

// Names are not checked for duplicates when added; the first one defined is found. The pointer
// leads into options_, so it should not be kept across a further add.
const OptionSet::Option* OptionSet::find(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

ParseOutcome OptionSet::Parse(std::span<const std::string_view> args) {
  ParseOutcome outcome;
  // Messages quote what was typed: control characters in it are shown
  // escaped, never sent to the terminal.
  auto fail = [&outcome](std::string_view message) {
    outcome.status = ParseOutcome::Status::kError;
    outcome.message = unicode::EscapeControls(message);
    return outcome;
  };
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // An empty argument and a lone "-" are shorter than two characters, so they end the options
    // like a command does.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      // The terminator is consumed, so first_unparsed points behind it.
      ++i;
      break;
    }
    size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      // Named without a value it may carry (it may be a mistyped secret).
      size_t equals_at = arg.find('=');
      // Cuts at the "=" but keeps at least one character after the dashes, so the fault stays
      // visible: "---key=abc" is shown as "---key" and "--=abc" as "--=".
      std::string_view shown = equals_at == std::string_view::npos
                                   ? arg
                                   : arg.substr(0, std::max(equals_at, dashes + 1));
      return fail(Sprintf("bad option syntax: %.*s", static_cast<int>(shown.size()), shown.data()));
    }
    size_t equals = body.find('=');
    std::string_view name = body.substr(0, equals);
    bool has_value = equals != std::string_view::npos;
    std::string_view value = has_value ? body.substr(equals + 1) : std::string_view();
    size_t value_argument = i;
    // Right for a value after "=": "--words=18" has two dashes and a five-letter name, so the
    // value starts at 8. The branches below reset both positions when the value is the next
    // argument.
    size_t value_offset = dashes + name.size() + 1;
    ++i;
    const Option* option = find(name);
    if (option == nullptr) {
      // Reached only when no option of that name is defined, so a program could define its own
      // "help" or "h".
      if (name == "help" || name == "h") {
        outcome.status = ParseOutcome::Status::kHelp;
        outcome.first_unparsed = i;
        return outcome;
      }
      // Named without its value: --passphrse=... must not echo the passphrase.
      std::string_view shown = arg.substr(0, dashes + name.size());
      return fail(Sprintf("unknown option: %.*s", static_cast<int>(shown.size()), shown.data()));
    }
    if (option->is_bool) {
      // A bare switch does not consume the next argument: in "--debug wallet", "wallet" remains
      // the command.
      if (!has_value) value = "true";
    } else if (option->bare_value && !has_value) {
      // An argument that is not taken stays at `i`, where the loop reads it next as an option or
      // as the command.
      if (i < args.size() && !args[i].starts_with('-') && option->takes(args[i])) {
        value = args[i];
        value_argument = i;
        value_offset = 0;
        ++i;
      } else {
        value = *option->bare_value;
      }
    } else if (!has_value) {
      // A required value is taken even if it begins with a dash: "--mode --debug" sets the mode to
      // "--debug". Only the end of the arguments is an error.
      if (i >= args.size()) return fail(Sprintf("option --%s needs a value", option->name.c_str()));
      value = args[i];
      value_argument = i;
      value_offset = 0;
      ++i;
    }
    // Recorded at each occurrence, so a repeated secret leaves one span per value, although only
    // the last is kept in the target.
    if (option->is_secret)
      outcome.secret_values.push_back({value_argument, value_offset, value.size()});
    // The message quotes the value. AddSecret is the one method that marks an option secret and
    // its setter returns no error, so a secret is not quoted here.
    if (Result<> stored = option->set(value); !stored) {
      return fail(Sprintf("invalid value %s for option --%s: %s", quoted(value).c_str(),
                          option->name.c_str(), stored.error().Message().c_str()));
    }
  }
  outcome.first_unparsed = i;
  return outcome;
}

std::string OptionSet::Listing() const {
  // Pointers are sorted instead of the options, which keeps options_ in definition order.
  std::vector<const Option*> sorted;
  for (const Option& option : options_) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  // Gives three forms: "  --debug", "  --mode <mode>" and "  --trust-proxy [<networks>]".
  auto left_column = [](const Option& option) {
    std::string text = "  --" + option.name;
    if (option.bare_value) {
      text += " [<" + option.placeholder + ">]";
    } else if (!option.is_bool) {
      text += " <" + option.placeholder + ">";
    }
    return text;
  };
  size_t width = 0;
  for (const Option* option : sorted) width = std::max(width, left_column(*option).size());
  // Leaves three blanks after the longest entry. As no entry is wider than the maximum, the
  // unsigned subtraction in the padding below cannot wrap.
  width += 3;

  std::string text = "Usage: " + program_ + " " + synopsis_ + "\n\nOptions:\n";
  for (const Option* option : sorted) {
    std::string line = left_column(*option);
    line.append(width - line.size(), ' ');
    line += option->help;
    if (!option->default_text.empty()) line += " (default " + option->default_text + ")";
    text += line + "\n";
  }
  text +=
      "\nAn option takes one or two dashes; its value follows as the next argument or after \"=\"\n"
      "(--name value, --name=value). Options end at the first other argument or at \"--\".\n";
  if (!footer_.empty()) text += footer_ + "\n";
  return text;
}

}  // namespace qor99::cli
