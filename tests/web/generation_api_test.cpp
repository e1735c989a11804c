#include "web/generation_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "reply_support.h"
#include "support.h"

namespace qor99::web {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using Method = void (GenerationAPI::*)(const Request&, Response&);

const std::string kProof = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kProofUpper = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";

class GenerationAPITest : public ::testing::Test {
 protected:
  GenerationAPITest() : api_(engine_.Table(), audit_.logger(), timers_) {}

  Reply Call(Method handler, const std::string& method, const std::string& body,
             const std::string& target = "/api?token=" + kToken, Pairs headers = {}) {
    HTTPRequest http = MakeRequest(method, target, headers);
    Response response;
    (api_.*handler)(Request{http, body}, response);
    return Read(response);
  }

  FakeEngine engine_;
  AuditTrail audit_;
  TimerQueue timers_;
  GenerationAPI api_;
};

std::string ErrorBody(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }
std::string OlderError(const std::string& message) {
  return "{\"success\":false,\"error\":\"" + message + "\"}\n";
}

struct Refusal {
  const char* what;
  std::string method;
  std::string body;
  int status;
  std::string message;
};

// Runs refusals against one handler of the new reply style: each gets its
// status and {"error": message}, runs no derivation and is not audited.
void ExpectRefusals(GenerationAPITest* test, const std::function<Reply(const Refusal&)>& call,
                    const std::vector<Refusal>& refusals, FakeEngine& engine,
                    const AuditTrail& audit) {
  for (const Refusal& refusal : refusals) {
    Reply reply = call(refusal);
    EXPECT_EQ(reply.status, refusal.status) << refusal.what;
    EXPECT_EQ(reply.body, ErrorBody(refusal.message)) << refusal.what;
    EXPECT_EQ(reply.content_type, "application/json") << refusal.what;
  }
  EXPECT_EQ(engine.derivations.load(), 0) << "a refused request reached a derivation";
  EXPECT_THAT(audit.Lines(), ::testing::IsEmpty());
  (void)test;
}

const std::string kProof63 = kProof.substr(0, 63);
const std::string kProofG = kProof.substr(0, 63) + "g";

TEST_F(GenerationAPITest, GenerateWithProofRefusesInOrderBeforeAnyDerivation) {
  auto body = [](const std::string& proof, const std::string& rest) {
    return "{\"proof\":\"" + proof + "\"" + rest + "}";
  };
  const std::vector<Refusal> refusals = {
      {"GET", "GET", body(kProof, ",\"mode\":0,\"wordCount\":9"), 405, "Method not allowed"},
      {"PUT", "PUT", "", 405, "Method not allowed"},
      {"empty body", "POST", "", 400, "Invalid request"},
      {"not JSON", "POST", "proof=abc", 400, "Invalid request"},
      {"an array", "POST", "[1,2]", 400, "Invalid request"},
      {"mode as text", "POST", body(kProof, ",\"mode\":\"0\",\"wordCount\":9"), 400,
       "Invalid request"},
      {"proof as number", "POST", "{\"proof\":5}", 400, "Invalid request"},
      {"fractional count", "POST", body(kProof, ",\"wordCount\":9.5"), 400, "Invalid request"},
      {"no proof", "POST", "{\"mode\":0,\"wordCount\":9}", 400, "Proof required"},
      {"empty proof and bad mode", "POST", body("", ",\"mode\":7"), 400, "Proof required"},
      {"63 characters", "POST", body(kProof63, ",\"mode\":0,\"wordCount\":9"), 400,
       "Invalid proof length"},
      {"65 characters", "POST", body(kProof + "0", ""), 400, "Invalid proof length"},
      {"a g", "POST", body(kProofG, ",\"mode\":0,\"wordCount\":9"), 400, "Invalid proof format"},
      {"bad format before bad mode", "POST", body(kProofG, ",\"mode\":2"), 400,
       "Invalid proof format"},
      {"mode 2", "POST", body(kProof, ",\"mode\":2,\"wordCount\":9"), 400, "Invalid mode"},
      {"mode -1", "POST", body(kProof, ",\"mode\":-1,\"wordCount\":9"), 400, "Invalid mode"},
      {"mode before count", "POST", body(kProof, ",\"mode\":2,\"wordCount\":0"), 400,
       "Invalid mode"},
      {"missing count", "POST", body(kProof, ",\"mode\":0"), 400,
       "invalid QOR-99 word count: 0 (must be 9 to 99 in steps of 9)"},
      {"count 0", "POST", body(kProof, ",\"wordCount\":0"), 400,
       "invalid QOR-99 word count: 0 (must be 9 to 99 in steps of 9)"},
      {"negative count", "POST", body(kProof, ",\"wordCount\":-9"), 400,
       "invalid QOR-99 word count: -9 (must be 9 to 99 in steps of 9)"},
      {"count 100", "POST", body(kProof, ",\"wordCount\":100"), 400,
       "invalid QOR-99 word count: 100 (must be 9 to 99 in steps of 9)"},
      {"huge count", "POST", body(kProof, ",\"wordCount\":4000000000000"), 400,
       "invalid QOR-99 word count: 4000000000000 (must be 9 to 99 in steps of 9)"},
      {"BIP-39 count 18", "POST", body(kProof, ",\"mode\":1,\"wordCount\":18"), 400,
       "invalid BIP39 word count: 18 (must be 12 or 24)"},
      {"BIP-39 missing count", "POST", body(kProof, ",\"mode\":1"), 400,
       "invalid BIP39 word count: 0 (must be 12 or 24)"},
      {"BIP-39 count -2^63", "POST", body(kProof, ",\"mode\":1,\"wordCount\":-9223372036854775808"),
       400, "invalid BIP39 word count: -9223372036854775808 (must be 12 or 24)"},
  };
  ExpectRefusals(
      this,
      [&](const Refusal& r) {
        return Call(&GenerationAPI::handleGenerateWithProof, r.method, r.body);
      },
      refusals, engine_, audit_);
}

TEST_F(GenerationAPITest, GenerateWithProofDerivesWordsInEitherMode) {
  struct Case {
    std::string body;
    std::string result;
  };
  const Case cases[] = {
      {"{\"proof\":\"" + kProof + "\",\"mode\":0,\"wordCount\":9}", FakeWords("e0123w", 9)},
      {"{\"proof\":\"" + kProofUpper + "\",\"wordCount\":18}", FakeWords("e0123w", 18)},
      {"{\"proof\":\"" + kProof + "\",\"mode\":0,\"wordCount\":99}", FakeWords("e0123w", 99)},
      {"{\"PROOF\":\"" + kProof + "\",\"Mode\":1,\"wordcount\":24,\"extra\":[1]}",
       FakeWords("b0123w", 24)},
      {"{\"proof\":\"" + kProof + "\",\"mode\":1,\"wordCount\":12} trailing",
       FakeWords("b0123w", 12)},
  };
  for (const Case& c : cases) {
    Reply reply = Call(&GenerationAPI::handleGenerateWithProof, "POST", c.body);
    EXPECT_EQ(reply.status, 200) << c.body;
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, "{\"result\":\"" + c.result + "\",\"success\":true}\n") << c.body;
  }
  std::vector<std::string> lines = audit_.Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (const std::string& line : lines)
    EXPECT_EQ(line, "API: POST /api/generate-with-proof from 192.0.2.7 - Status: 200");
}

TEST_F(GenerationAPITest, GenerateWithProofPassesEngineRefusalsOnAs500) {
  engine_.fail_with = "wordlist integrity check failed: checksum mismatch";
  Reply failed = Call(&GenerationAPI::handleGenerateWithProof, "POST",
                      "{\"proof\":\"" + kProof + "\",\"wordCount\":9}");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, ErrorBody("wordlist integrity check failed: checksum mismatch"));
  EXPECT_THAT(audit_.Lines(), ::testing::IsEmpty());
}

TEST_F(GenerationAPITest, BaseMnemonicWithProofRefusesLikeGenerate) {
  const std::vector<Refusal> refusals = {
      {"GET", "GET", "{\"proof\":\"" + kProof + "\"}", 405, "Method not allowed"},
      {"empty body", "POST", "", 400, "Invalid request"},
      {"no proof", "POST", "{}", 400, "Proof required"},
      {"63 characters", "POST", "{\"proof\":\"" + kProof63 + "\"}", 400, "Invalid proof length"},
      {"a g", "POST", "{\"proof\":\"" + kProofG + "\"}", 400, "Invalid proof format"},
  };
  ExpectRefusals(
      this,
      [&](const Refusal& r) {
        return Call(&GenerationAPI::handleGetBaseMnemonicWithProof, r.method, r.body);
      },
      refusals, engine_, audit_);
  EXPECT_EQ(api_.Sessions().Size(), 0u);
}

TEST_F(GenerationAPITest, BaseMnemonicIsStoredUnderTheQueryTokenAndIdentitiesFollow) {
  Reply stored = Call(&GenerationAPI::handleGetBaseMnemonicWithProof, "POST",
                      "{\"proof\":\"" + kProof + "\"}");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, "{\"success\":true}\n");
  ASSERT_TRUE(api_.Sessions().Lookup(kToken));
  EXPECT_EQ(api_.Sessions().Lookup(kToken)->View(), FakeWords("e0123w", 9));

  // Any number of indexes, from the same stored words.
  for (int64_t index : {1, 999, 1000, 9999999}) {
    Reply identity = Call(&GenerationAPI::handleIdentityFromMnemonic, "POST",
                          "{\"index\":" + std::to_string(index) + "}");
    EXPECT_EQ(identity.status, 200) << index;
    EXPECT_EQ(identity.body,
              "{\"identity\":{\"identity_index\":" + std::to_string(index) +
                  ",\"first_name\":\"e0123w0\",\"last_name\":\"e0123w8\",\"full_name\":"
                  "\"e0123w0.e0123w8\",\"user_identity\":\"" +
                  (index < 1000 ? "user.kavo" : "device.kavo") +
                  "\",\"fingerprint\":\"fp\",\"full_fp\":\"full-fp\",\"mode\":\"qor99\","
                  "\"created_at\":1700000000},\"success\":true}\n");
  }
  EXPECT_THAT(
      audit_.Lines(),
      ElementsAre("API: POST /api/get-base-mnemonic-with-proof from 192.0.2.7 - Status: 200",
                  "API: POST /api/identity/from-mnemonic from 192.0.2.7 - Status: 200",
                  "API: POST /api/identity/from-mnemonic from 192.0.2.7 - Status: 200",
                  "API: POST /api/identity/from-mnemonic from 192.0.2.7 - Status: 200",
                  "API: POST /api/identity/from-mnemonic from 192.0.2.7 - Status: 200"));
}

TEST_F(GenerationAPITest, IdentityFromMnemonicChecksSessionThenWordsThenIndex) {
  // Before anything is stored, even a bad index gets the session answer.
  for (const char* body : {"{\"index\":1}", "{\"index\":0}"}) {
    Reply reply = Call(&GenerationAPI::handleIdentityFromMnemonic, "POST", body);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, ErrorBody("Session expired - please regenerate identity"));
  }
  Call(&GenerationAPI::handleGetBaseMnemonicWithProof, "POST", "{\"proof\":\"" + kProof + "\"}");
  engine_.derivations = 0;

  const std::vector<Refusal> refusals = {
      {"GET", "GET", "{\"index\":1}", 405, "Method not allowed"},
      {"empty body", "POST", "", 400, "Invalid request"},
      {"index as text", "POST", "{\"index\":\"1\"}", 400, "Invalid request"},
      {"no index", "POST", "{}", 400, "Index must be between 1 and 9999999"},
      {"index 0", "POST", "{\"index\":0}", 400, "Index must be between 1 and 9999999"},
      {"index -1", "POST", "{\"index\":-1}", 400, "Index must be between 1 and 9999999"},
      {"index 10000000", "POST", "{\"index\":10000000}", 400,
       "Index must be between 1 and 9999999"},
  };
  for (const Refusal& refusal : refusals) {
    Reply reply = Call(&GenerationAPI::handleIdentityFromMnemonic, refusal.method, refusal.body);
    EXPECT_EQ(reply.status, refusal.status) << refusal.what;
    EXPECT_EQ(reply.body, ErrorBody(refusal.message)) << refusal.what;
  }
  EXPECT_EQ(engine_.derivations.load(), 0);
}

TEST_F(GenerationAPITest, TheSessionKeyIsTheQueryTokenNotTheHeader) {
  Call(&GenerationAPI::handleGetBaseMnemonicWithProof, "POST", "{\"proof\":\"" + kProof + "\"}");
  // The same token, but in the header: the lookup key is the empty query value.
  Reply by_header = Call(&GenerationAPI::handleIdentityFromMnemonic, "POST", "{\"index\":1}",
                         "/api", {{"X-Access-Token", kToken}});
  EXPECT_EQ(by_header.status, 401);
  EXPECT_EQ(by_header.body, ErrorBody("Session expired - please regenerate identity"));

  // A header-only store lands under the empty key, which header-only lookups find.
  Call(&GenerationAPI::handleGetBaseMnemonicWithProof, "POST",
       "{\"proof\":\"" + kProofUpper + "\"}", "/api", {{"X-Access-Token", kToken}});
  ASSERT_TRUE(api_.Sessions().Lookup(""));
  Reply header_again = Call(&GenerationAPI::handleIdentityFromMnemonic, "POST", "{\"index\":5}",
                            "/api", {{"X-Access-Token", kToken}});
  EXPECT_EQ(header_again.status, 200);
}

TEST_F(GenerationAPITest, AStoredMnemonicThatIsNotNineWordsIsReported) {
  engine_.base_words = 8;
  Call(&GenerationAPI::handleGetBaseMnemonic, "POST", "{\"secret\":\"correct horse\"}");
  Reply reply = Call(&GenerationAPI::handleIdentityFromMnemonic, "POST", "{\"index\":1}");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, ErrorBody("Stored mnemonic is invalid"));
}

TEST_F(GenerationAPITest, SessionsExpire) {
  ManualClock clock;
  TimerQueue timers(clock);
  GenerationAPI api(engine_.Table(), nullptr, timers);
  HTTPRequest store = MakeRequest("POST", "/api?token=" + kToken);
  Response stored;
  const std::string proof_body = "{\"proof\":\"" + kProof + "\"}";
  api.handleGetBaseMnemonicWithProof(Request{store, proof_body}, stored);
  ASSERT_EQ(stored.status, 200);
  ASSERT_TRUE(clock.Advance(store::BaseMnemonicSessions::kLifetime));
  Response after;
  api.handleIdentityFromMnemonic(Request{store, "{\"index\":1}"}, after);
  EXPECT_EQ(after.status, 401);
}

TEST_F(GenerationAPITest, LegacyBaseMnemonicChecksTheSecretLengthAndStores) {
  const std::vector<Refusal> refusals = {
      {"GET", "GET", "{\"secret\":\"correct horse\"}", 405, "Method not allowed"},
      {"empty body", "POST", "", 400, "Invalid request"},
      {"secret as number", "POST", "{\"secret\":12345678}", 400, "Invalid request"},
      {"no secret", "POST", "{}", 400, "Secret must be at least 8 characters"},
      {"7 bytes", "POST", "{\"secret\":\"1234567\"}", 400, "Secret must be at least 8 characters"},
      {"three 2-byte characters", "POST", "{\"secret\":\"äöü\"}", 400,
       "Secret must be at least 8 characters"},
  };
  ExpectRefusals(
      this,
      [&](const Refusal& r) {
        return Call(&GenerationAPI::handleGetBaseMnemonic, r.method, r.body);
      },
      refusals, engine_, audit_);

  // Eight bytes pass the length check; the engine's own rules still apply.
  Reply digits = Call(&GenerationAPI::handleGetBaseMnemonic, "POST", "{\"secret\":\"12345678\"}");
  EXPECT_EQ(digits.status, 500);
  EXPECT_EQ(digits.body,
            ErrorBody("secret cannot be numbers only - please include letters or symbols"));

  Reply stored = Call(&GenerationAPI::handleGetBaseMnemonic, "POST",
                      "{\"secret\":\"äöüß\",\"passphrase\":\"p\"}");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, "{\"success\":true}\n");
  EXPECT_EQ(api_.Sessions().Lookup(kToken)->View(), FakeWords("base8w", 9));
  EXPECT_THAT(audit_.Lines(),
              ElementsAre("API: POST /api/get-base-mnemonic from 192.0.2.7 - Status: 200"));
}

TEST_F(GenerationAPITest, ServerGenerateChecksSecretModeAndCountInOrder) {
  const std::vector<Refusal> refusals = {
      {"GET", "GET", "", 405, "Method not allowed"},
      {"empty body", "POST", "", 400, "Invalid request"},
      {"mode as text", "POST", "{\"secret\":\"correct horse\",\"mode\":\"1\"}", 400,
       "Invalid request"},
      {"short secret before bad mode", "POST", "{\"secret\":\"short\",\"mode\":2}", 400,
       "Secret must be at least 8 characters"},
      {"mode 2", "POST", "{\"secret\":\"correct horse\",\"mode\":2,\"wordCount\":9}", 400,
       "Invalid mode"},
      {"count 0", "POST", "{\"secret\":\"correct horse\",\"mode\":0}", 400,
       "invalid QOR-99 word count: 0 (must be 9 to 99 in steps of 9)"},
      {"count -5", "POST", "{\"secret\":\"correct horse\",\"wordCount\":-5}", 400,
       "invalid QOR-99 word count: -5 (must be 9 to 99 in steps of 9)"},
      {"count 100", "POST", "{\"secret\":\"correct horse\",\"wordCount\":100}", 400,
       "invalid QOR-99 word count: 100 (must be 9 to 99 in steps of 9)"},
      {"BIP-39 count -3", "POST", "{\"secret\":\"correct horse\",\"mode\":1,\"wordCount\":-3}", 400,
       "invalid BIP39 word count: -3 (must be 12 or 24)"},
      {"BIP-39 count 2^31", "POST",
       "{\"secret\":\"correct horse\",\"mode\":1,\"wordCount\":2147483648}", 400,
       "invalid BIP39 word count: 2147483648 (must be 12 or 24)"},
  };
  ExpectRefusals(
      this,
      [&](const Refusal& r) {
        return Call(&GenerationAPI::handleServerGenerate, r.method, r.body);
      },
      refusals, engine_, audit_);

  Reply qor99 =
      Call(&GenerationAPI::handleServerGenerate, "POST",
           "{\"secret\":\"correct horse\",\"passphrase\":\"pp\",\"mode\":0,\"wordCount\":18}");
  EXPECT_EQ(qor99.status, 200);
  EXPECT_EQ(qor99.content_type, "application/json");
  EXPECT_EQ(qor99.body, "{\"success\":true,\"result\":\"" + FakeWords("wal13.2.0.w", 18) + "\"}\n");
  Reply bip = Call(&GenerationAPI::handleServerGenerate, "POST",
                   "{\"secret\":\"correct horse\",\"mode\":1,\"wordCount\":12}");
  EXPECT_EQ(bip.body, "{\"success\":true,\"result\":\"" + FakeWords("bip13w", 12) + "\"}\n");
  EXPECT_THAT(audit_.Lines(),
              ElementsAre("API: POST /api/server/generate from 192.0.2.7 - Status: 200",
                          "API: POST /api/server/generate from 192.0.2.7 - Status: 200"));
}

// The older reply style: 200 as text/plain with the error in the record; only
// a wrong method gets a plain-text 405.
struct OlderCase {
  const char* what;
  std::string body;
  std::string reply;
};

void ExpectOlderStyle(const std::function<Reply(const std::string&, const std::string&)>& call,
                      const std::vector<OlderCase>& cases) {
  Reply get = call("GET", "");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method not allowed\n");
  EXPECT_EQ(get.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(get.nosniff, "nosniff");
  for (const OlderCase& c : cases) {
    Reply reply = call("POST", c.body);
    EXPECT_EQ(reply.status, 200) << c.what;
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << c.what;
    EXPECT_EQ(reply.body, c.reply) << c.what;
  }
}

TEST_F(GenerationAPITest, GenerateAnswersInTheOlderStyle) {
  ExpectOlderStyle(
      [&](const std::string& method, const std::string& body) {
        return Call(&GenerationAPI::handleGenerate, method, body);
      },
      {
          {"empty body", "", OlderError("Invalid request")},
          {"mode as text", "{\"secret\":\"correct horse\",\"mode\":\"0\"}",
           OlderError("Invalid request")},
          {"short secret", "{\"secret\":\"1234567\"}",
           OlderError("secret must be at least 8 characters")},
          {"digits only", "{\"secret\":\"12345678\",\"mode\":0,\"wordCount\":9}",
           OlderError("secret cannot be numbers only - please include letters or symbols")},
          {"mode 2", "{\"secret\":\"12345678 \",\"mode\":2,\"wordCount\":9}",
           OlderError("Invalid mode")},
          {"count 0", "{\"secret\":\"12345678 \",\"mode\":0,\"wordCount\":0}",
           OlderError("invalid QOR-99 word count: 0 (must be 9 to 99 in steps of 9)")},
          {"count 1000", "{\"secret\":\"12345678 \",\"wordCount\":1000}",
           OlderError("invalid QOR-99 word count: 1000 (must be 9 to 99 in steps of 9)")},
          {"bip39 18", "{\"secret\":\"12345678 \",\"mode\":1,\"wordCount\":18}",
           OlderError("invalid BIP39 word count: 18 (must be 12 or 24)")},
          {"qor99 9", "{\"secret\":\"12345678 \",\"mode\":0,\"wordCount\":9}",
           "{\"success\":true,\"result\":\"" + FakeWords("wal9.0.0.w", 9) + "\"}\n"},
          {"bip39 24", "{\"secret\":\"12345678 \",\"mode\":1,\"wordCount\":24}",
           "{\"success\":true,\"result\":\"" + FakeWords("bip9w", 24) + "\"}\n"},
      });
  EXPECT_THAT(audit_.Lines(), ElementsAre("API: POST /api/generate from 192.0.2.7 - Status: 200",
                                          "API: POST /api/generate from 192.0.2.7 - Status: 200"));
}

TEST_F(GenerationAPITest, IdentityAnswersInTheOlderStyle) {
  ExpectOlderStyle(
      [&](const std::string& method, const std::string& body) {
        return Call(&GenerationAPI::handleIdentity, method, body);
      },
      {
          {"empty body", "", OlderError("Invalid request")},
          {"index as text", "{\"secret\":\"correct horse\",\"identityIndex\":\"1\"}",
           OlderError("Invalid request")},
          {"short secret", "{\"secret\":\"short\",\"identityIndex\":1}",
           OlderError("secret must be at least 8 characters")},
          {"index 0", "{\"secret\":\"correct horse\",\"identityIndex\":0}",
           OlderError("Identity index must be between 1 and 9999999")},
          {"no index", "{\"secret\":\"correct horse\"}",
           OlderError("Identity index must be between 1 and 9999999")},
          {"index 10000000", "{\"secret\":\"correct horse\",\"identityIndex\":10000000}",
           OlderError("Identity index must be between 1 and 9999999")},
          {"index 1000 passes the range, not the derivation",
           "{\"secret\":\"correct horse\",\"identityIndex\":1000}",
           OlderError("invalid user index: 1000 (must be 1-999)")},
          {"index 7", "{\"secret\":\"correct horse\",\"identityIndex\":7}",
           "{\"success\":true,\"identity\":{\"identity_index\":7,\"first_name\":\"Ada\",\"last_"
           "name\":\"Lovelace\","
           "\"full_name\":\"Ada.Lovelace\",\"user_identity\":\"Ada.Lovelace:fp.kavo\","
           "\"fingerprint\":\"\","
           "\"full_fp\":\"\",\"mode\":\"qor99\",\"created_at\":0}}\n"},
      });
  EXPECT_THAT(audit_.Lines(), ElementsAre("API: POST /api/identity from 192.0.2.7 - Status: 200"));
}

TEST_F(GenerationAPITest, IdentityMnemonicAnswersInTheOlderStyleForIndexOne) {
  ExpectOlderStyle(
      [&](const std::string& method, const std::string& body) {
        return Call(&GenerationAPI::handleIdentityMnemonic, method, body);
      },
      {
          {"empty body", "", OlderError("Invalid request")},
          {"digits only", "{\"secret\":\"87654321\"}",
           OlderError("secret cannot be numbers only - please include letters or symbols")},
          {"success", "{\"secret\":\"correct horse\",\"passphrase\":\"x\"}",
           "{\"success\":true,\"result\":\"" + FakeWords("id1s13w", 9) + "\"}\n"},
      });
  engine_.fail_with = "wordlist integrity check failed: count mismatch";
  Reply failed =
      Call(&GenerationAPI::handleIdentityMnemonic, "POST", "{\"secret\":\"correct horse\"}");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, OlderError("wordlist integrity check failed: count mismatch"));
  EXPECT_THAT(audit_.Lines(),
              ElementsAre("API: POST /api/identity/mnemonic from 192.0.2.7 - Status: 200"));
}

TEST_F(GenerationAPITest, RegistersEveryRouteBehindTheGuard) {
  Router router;
  int guarded = 0;
  api_.Register(router, [&](Handler handler) {
    ++guarded;
    return handler;
  });
  EXPECT_EQ(router.Patterns(),
            (std::vector<std::string>{"/api/generate", "/api/generate-with-proof",
                                      "/api/get-base-mnemonic", "/api/get-base-mnemonic-with-proof",
                                      "/api/identity", "/api/identity/from-mnemonic",
                                      "/api/identity/mnemonic", "/api/server/generate"}));
  EXPECT_EQ(guarded, 8);
}

}  // namespace
}  // namespace qor99::web
