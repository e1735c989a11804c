// The console's files as built into the program: the proof constants the
// script carries must be the program's own, and every file the page refers to
// must be in the embedded set (a missing one would be a 404 in the browser).
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/embedded.h"
#include "common/encoding.h"
#include "common/secret_forms.h"
#include "crypto/crypto.h"
#include "engine/constants.h"
#include "frontend/frontend.h"

namespace qor99 {
namespace {

std::string Embedded(std::string_view name) {
  auto bytes = FindEmbedded(embedded::FrontendFiles(), name);
  EXPECT_TRUE(bytes.has_value()) << name << " is not embedded";
  return bytes ? std::string(*bytes) : std::string();
}

// The value of `const NAME = <literal>;` in the script, without quotes.
std::string ScriptConstant(const std::string& script, const std::string& name,
                           const char* file = "qor.js") {
  const std::regex pattern("const " + name + R"re(\s*=\s*(?:'([^']*)'|"([^"]*)"|([0-9_]+))\s*;)re");
  std::smatch match;
  if (!std::regex_search(script, match, pattern)) {
    ADD_FAILURE() << file << " declares no constant " << name;
    return {};
  }
  for (int group = 1; group <= 3; ++group) {
    if (match[group].matched) {
      std::string value = match[group].str();
      if (group == 3) std::erase(value, '_');
      return value;
    }
  }
  return {};
}

TEST(ConsoleFiles, ProofConstantsAreTheProgramsOwn) {
  // The console's proof module carries them.
  const std::string script = Embedded("frontend/console/proof.js");
  auto constant = [&](const char* name) {
    return ScriptConstant(script, name, "console/proof.js");
  };
  EXPECT_EQ(constant("PROOF_SALT_PREFIX"), engine::kProofSaltPrefix);
  EXPECT_EQ(constant("PROOF_SALT_SUFFIX"), engine::kProofSaltSuffix);
  EXPECT_EQ(constant("PROOF_PURPOSE_BASE"), engine::kProofPurposeBase);
  EXPECT_EQ(constant("PROOF_PURPOSE_WALLET"), engine::kProofPurposeWallet);
  EXPECT_EQ(constant("PROOF_ITERATIONS"), std::to_string(engine::kProofIterations));
  EXPECT_EQ(constant("PROOF_BITS"), std::to_string(engine::kProofSize * 8));
}

TEST(ConsoleFiles, PageCarriesTheConfigurationBlock) {
  const std::string page = Embedded("frontend/qor.html");
  const std::regex block(
      R"re(<script id="app-config" type="application/json">\s*\{\s*"version":\s*"\{\{VERSION\}\}",\s*)re"
      R"re("token":\s*"\{\{TOKEN\}\}",\s*"allowedChars":\s*"\{\{ALLOWED_CHARS\}\}",\s*)re"
      R"re("timezones":\s*"\{\{TIMEZONES\}\}"\s*\}\s*</script>)re");
  EXPECT_TRUE(std::regex_search(page, block));
}

// The embedded front-end file names.
std::set<std::string> EmbeddedNames() {
  std::set<std::string> names;
  for (const EmbeddedFile& file : embedded::FrontendFiles()) names.insert(std::string(file.name));
  return names;
}

// Checks that no src or href of `page` leaves the origin and that every
// /static/ one names an embedded file; returns how many /static/ ones there are.
int CheckPageReferences(const std::string& page, const std::set<std::string>& names) {
  const std::regex page_ref(R"re((?:src|href)="([^"]*)")re");
  int static_refs = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), page_ref);
       it != std::sregex_iterator(); ++it) {
    const std::string ref = (*it)[1].str();
    EXPECT_EQ(ref.find("//"), std::string::npos) << "page refers to another origin: " << ref;
    if (ref.starts_with("/static/")) {
      ++static_refs;
      EXPECT_TRUE(names.contains("frontend/" + ref.substr(8))) << ref;
    }
  }
  return static_refs;
}

// Every /static/ reference of the page and every url() of the stylesheet
// (relative to /static/) names an embedded file, and nothing comes from
// another origin.
TEST(ConsoleFiles, EveryReferencedFileIsEmbedded) {
  const std::set<std::string> names = EmbeddedNames();
  // stylesheet, encoder, PBKDF2, secret forms, script
  EXPECT_GE(CheckPageReferences(Embedded("frontend/qor.html"), names), 5);

  const std::string css = Embedded("frontend/qor.css");
  const std::regex css_ref(R"re(url\("([^"]*)"\))re");
  int fonts = 0;
  for (auto it = std::sregex_iterator(css.begin(), css.end(), css_ref);
       it != std::sregex_iterator(); ++it) {
    const std::string ref = (*it)[1].str();
    EXPECT_EQ(ref.find("//"), std::string::npos) << "stylesheet refers to another origin: " << ref;
    EXPECT_TRUE(names.contains("frontend/" + ref)) << ref;
    ++fonts;
  }
  EXPECT_GE(fonts, 1);
}

// The module specifiers a script names after "from" or a bare "import",
// resolved against the script's own embedded name ("frontend/qor.js" importing
// "./console/page.js" gives "frontend/console/page.js"). A specifier that is
// not relative ("./", "../") is returned as it stands, prefixed with "?", so
// that the caller reports it. Found by plain search (see below on regular
// expressions over whole scripts).
std::vector<std::string> ModuleImports(const std::string& name, const std::string& script) {
  std::vector<std::string> found;
  for (const std::string_view keyword : {"from '", "import '"}) {
    for (size_t at = script.find(keyword); at != std::string::npos;
         at = script.find(keyword, at + 1)) {
      const size_t begin = at + keyword.size();
      const size_t end = script.find('\'', begin);
      if (end == std::string::npos) break;
      std::string specifier = script.substr(begin, end - begin);
      std::string base = name.substr(0, name.rfind('/'));
      if (specifier.starts_with("./")) {
        specifier.erase(0, 2);
      } else if (specifier.starts_with("../")) {
        while (specifier.starts_with("../")) {
          specifier.erase(0, 3);
          base = base.substr(0, base.rfind('/'));
        }
      } else {
        found.push_back("?" + specifier);
        continue;
      }
      found.push_back(base + "/" + specifier);
    }
  }
  return found;
}

// The console script is an ES module: every module it imports, directly or
// through another, is embedded (a missing one would stop the whole page), and
// the page preloads exactly those modules.
TEST(ConsoleFiles, EveryImportedModuleIsEmbeddedAndPreloaded) {
  const std::set<std::string> names = EmbeddedNames();
  const std::string page = Embedded("frontend/qor.html");
  EXPECT_NE(page.find(R"(<script type="module" src="/static/qor.js"></script>)"),
            std::string::npos);

  std::set<std::string> modules;
  std::vector<std::string> pending = {"frontend/qor.js"};
  while (!pending.empty()) {
    const std::string module = pending.back();
    pending.pop_back();
    for (const std::string& imported : ModuleImports(module, Embedded(module))) {
      EXPECT_FALSE(imported.starts_with("?")) << module << " imports a non-relative " << imported;
      EXPECT_TRUE(names.contains(imported)) << module << " imports " << imported;
      if (names.contains(imported) && modules.insert(imported).second) pending.push_back(imported);
    }
  }
  EXPECT_GE(modules.size(), 4u);

  std::set<std::string> preloaded;
  const std::regex preload(R"re(<link rel="modulepreload" href="/static/([^"]+)">)re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), preload);
       it != std::sregex_iterator(); ++it)
    preloaded.insert("frontend/" + (*it)[1].str());
  EXPECT_EQ(preloaded, modules);
}

// The page's policy admits scripts from the service only: the console's
// scripts run without inline code, eval or HTML written from text.
TEST(ConsoleFiles, ScriptsNeedNothingThePolicyForbids) {
  const std::string page = Embedded("frontend/qor.html");
  EXPECT_NE(page.find(R"(content="default-src 'self'; )"), std::string::npos);
  EXPECT_EQ(page.find("unsafe-"), std::string::npos);
  // The one script element without src is the configuration block, which is
  // data, not code.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  const std::regex inline_script(R"re(<script(?![^>]*\ssrc=)[^>]*>)re");
  int blocks = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), inline_script);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[0].str(), R"(<script id="app-config" type="application/json">)");
    ++blocks;
  }
  EXPECT_EQ(blocks, 1);
  EXPECT_FALSE(std::regex_search(page, std::regex(R"re(\son[a-z]+\s*=)re"))) << "inline handler";

  for (const EmbeddedFile& file : embedded::FrontendFiles()) {
    const std::string_view name = file.name;
    if (!name.ends_with(".js") || name.starts_with("frontend/vendor/")) continue;
    const std::string script(file.bytes);
    for (const char* banned : {"eval(", "new Function", "innerHTML", "outerHTML",
                               "insertAdjacentHTML", "document.write"})
      EXPECT_EQ(script.find(banned), std::string::npos) << name << " uses " << banned;
  }
}

// The sign-in approval page: its own salt pieces and the console's base proof
// pieces are the program's, its inline script is the one its security policy
// admits, and the server's values appear only escaped, in text or quoted
// attributes, never inside the script.
TEST(SignInPageFiles, ProofConstantsAreTheProgramsOwn) {
  const std::string page = Embedded("frontend/verify.html");
  auto constant = [&](const char* name) { return ScriptConstant(page, name, "verify.html"); };
  EXPECT_EQ(constant("SIGNIN_SALT_PREFIX"), engine::kSigninSaltPrefix);
  EXPECT_EQ(constant("SIGNIN_SALT_SEPARATOR"), engine::kSigninSaltSeparator);
  EXPECT_EQ(constant("SIGNIN_SALT_SUFFIX"), engine::kSigninSaltSuffix);
  EXPECT_EQ(constant("SIGNIN_BITS"), std::to_string(engine::kSigninProofOutputSize * 8));
  EXPECT_EQ(constant("PROOF_SALT_PREFIX"), engine::kProofSaltPrefix);
  EXPECT_EQ(constant("PROOF_SALT_SUFFIX"), engine::kProofSaltSuffix);
  EXPECT_EQ(constant("PROOF_PURPOSE_BASE"), engine::kProofPurposeBase);
  EXPECT_EQ(constant("PROOF_ITERATIONS"), std::to_string(engine::kProofIterations));
  EXPECT_EQ(constant("PROOF_BITS"), std::to_string(engine::kProofSize * 8));
}

TEST(SignInPageFiles, InlineScriptIsTheOneThePolicyAdmits) {
  const std::string page = Embedded("frontend/verify.html");
  // Found by plain search: a regular expression over the whole script
  // recurses once per character in libstdc++ and overflows the stack under
  // AddressSanitizer.
  const std::string open_tag = "<script>";
  const size_t start = page.find(open_tag);
  ASSERT_NE(start, std::string::npos);
  const size_t body = start + open_tag.size();
  const size_t end = page.find("</script>", body);
  ASSERT_NE(end, std::string::npos);
  const std::string script = page.substr(body, end - body);
  const auto digest = crypto::Sha256({AsBytes(script)});
  const std::string policy = "'sha256-" + Base64Encode(digest) + "'";
  EXPECT_NE(page.find(policy), std::string::npos)
      << "the Content-Security-Policy must admit the inline script: " << policy;
  EXPECT_EQ(script.find("{{"), std::string::npos) << "no template value inside script";
}

TEST(SignInPageFiles, ValuesOnlyEscapedInTextOrQuotedAttributes) {
  const std::string page = Embedded("frontend/verify.html");
  EXPECT_EQ(page.find("{{{"), std::string::npos);
  EXPECT_EQ(page.find("{{&"), std::string::npos);
  const std::regex tag(R"re(\{\{([^}]*)\}\})re");
  std::set<std::string> used;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), tag); it != std::sregex_iterator();
       ++it) {
    used.insert((*it)[1].str());
    // In element text: the tag sits between ">" and "<" (a quoted attribute
    // would be between quotes; the page has none).
    const size_t at = static_cast<size_t>(it->position());
    const size_t open = page.rfind('<', at);
    const size_t close = page.rfind('>', at);
    EXPECT_TRUE(close != std::string::npos && (open == std::string::npos || close > open))
        << "template value outside element text: " << (*it)[0].str();
  }
  EXPECT_EQ(used, (std::set<std::string>{"Code", "User", "ServerAddr", "ExpiresIn"}));
}

TEST(SignInPageFiles, EveryReferencedFileIsEmbedded) {
  const std::set<std::string> names = EmbeddedNames();
  // auth.css, pbkdf2.js, secret_forms.js
  EXPECT_EQ(CheckPageReferences(Embedded("frontend/verify.html"), names), 3);
}

// The registration pages: one template under two names, values only in
// element text, scripts whose salt pieces are the program's own and which
// never write HTML.
TEST(RegistrationPageFiles, TemplateValuesAndReferences) {
  const std::string page = Embedded("frontend/register-identity.html");
  EXPECT_EQ(Embedded("frontend/register-server.html"), page);
  EXPECT_EQ(page.find("{{{"), std::string::npos);
  EXPECT_EQ(page.find("{{&"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos) << "no inline script";
  const std::regex tag(R"re(\{\{([^}]*)\}\})re");
  std::set<std::string> used;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), tag); it != std::sregex_iterator();
       ++it) {
    used.insert((*it)[1].str());
    const size_t at = static_cast<size_t>(it->position());
    const size_t open = page.rfind('<', at);
    const size_t close = page.rfind('>', at);
    EXPECT_TRUE(close != std::string::npos && (open == std::string::npos || close > open))
        << "template value outside element text: " << (*it)[0].str();
  }
  EXPECT_EQ(used, (std::set<std::string>{"Code", "Type", "Identifier", "ExpiresIn"}));
  // auth.css, pbkdf2.js, secret_forms.js, register-identity.js
  EXPECT_EQ(CheckPageReferences(page, EmbeddedNames()), 4);
}

TEST(RegistrationPageFiles, SaltPiecesAreTheProgramsOwn) {
  const std::string script = Embedded("frontend/register-identity.js");
  auto constant = [&](const char* name) {
    return ScriptConstant(script, name, "register-identity.js");
  };
  EXPECT_EQ(constant("REGISTER_SALT_PREFIX"), engine::kRegisterSaltPrefix);
  EXPECT_EQ(constant("REGISTER_SALT_SEPARATOR"), engine::kRegisterSaltSeparator);
  EXPECT_EQ(constant("REGISTER_SALT_SUFFIX"), engine::kRegisterSaltSuffix);
  EXPECT_EQ(constant("REGISTER_BITS"), std::to_string(engine::kRegisterProofOutputSize * 8));
  EXPECT_EQ(constant("PROOF_ITERATIONS"), std::to_string(engine::kProofIterations));

  const std::string legacy = Embedded("frontend/register-server.js");
  auto old = [&](const char* name) { return ScriptConstant(legacy, name, "register-server.js"); };
  EXPECT_EQ(old("LEGACY_SERVER_SALT_PREFIX"), engine::kLegacyServerSaltPrefix);
  EXPECT_EQ(old("LEGACY_USER_SALT_PREFIX"), engine::kLegacyUserSaltPrefix);
  EXPECT_EQ(old("LEGACY_SALT_SUFFIX"), engine::kLegacySaltSuffix);
  EXPECT_EQ(old("LEGACY_BITS"), std::to_string(engine::kProofSize * 8));
  EXPECT_EQ(old("PROOF_ITERATIONS"), std::to_string(engine::kProofIterations));

  for (const std::string* text : {&script, &legacy}) {
    EXPECT_EQ(text->find("innerHTML"), std::string::npos);
    EXPECT_EQ(text->find("outerHTML"), std::string::npos);
    EXPECT_EQ(text->find("insertAdjacentHTML"), std::string::npos);
    EXPECT_EQ(text->find("document.write"), std::string::npos);
  }
}

// Every page that takes a secret warns in the program's own words when the
// typed text has other forms, through the one shared script.
TEST(SecretFormsFiles, TheWarningIsTheProgramsOwnAndEveryPageLoadsIt) {
  const std::string script = Embedded("frontend/secret_forms.js");
  EXPECT_EQ(ScriptConstant(script, "OTHER_FORMS_WARNING", "secret_forms.js"), kOtherFormsWarning);
  for (const char* page : {"frontend/qor.html", "frontend/verify.html",
                           "frontend/register-identity.html", "frontend/register-server.html"}) {
    const std::string html = Embedded(page);
    const size_t forms = html.find(R"(<script src="/static/secret_forms.js"></script>)");
    EXPECT_NE(forms, std::string::npos) << page;
    // Before the page's own script, which uses it.
    EXPECT_LT(forms, html.rfind("<script")) << page;
    EXPECT_NE(html.find(R"(id="formsNote")"), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace qor99
