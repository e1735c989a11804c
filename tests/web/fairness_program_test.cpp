// One client cannot take the built program's service from the others: each
// test plays an attacker on some loopback addresses (127.0.0.0/8 is all
// loopback) or, behind a trusted proxy, under forwarded addresses, and checks
// what another client gets meanwhile - its requests of the same kind
// succeed, /health answers, and a place the attacker gave up comes back.
// Outcomes only: nothing here measures time or memory (bench/web/abuse.sh
// replays the same attacks at full size and measures them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support.h"
#include "support/eventually.h"
#include "support/raw_connection.h"
#include "support/sample_identities.h"
#include "support/zelk_peer.h"
#include "web_program.h"

namespace qor99::web {
namespace {

using qor99::test_support::Eventually;
using qor99::testing::RawConnection;
using qor99::testing::SimulatedZelkServer;
using ::testing::AnyOf;
using testing::TempDirectory;
using testing::WebProgram;

constexpr const char* kTooManyRequests = "Too many requests, try again later";
constexpr const char* kTooManyPolls = "Too many waiting polls";

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;

  std::string Member(const char* name) const {
    json::Value value = json::Parse(body).value_or(json::Value());
    return value.is_object() && value.contains(name) && value[name].is_string()
               ? value[name].get<std::string>()
               : std::string();
  }
};

std::string JSON(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Value value = json::Value::object();
  for (const auto& [key, text] : members) value[key] = text;
  return json::Marshal(value);
}

// A request as a client writes it, with `headers` (each line ending in CRLF).
std::string RequestText(int port, const std::string& method, const std::string& target,
                        const std::string& body, const std::string& headers) {
  std::string text = method + " " + target +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers;
  if (method != "GET") {
    text +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

Reply ParseReply(const std::string& text) {
  Reply reply;
  if (!text.starts_with("HTTP/1.1 ") || text.size() < 12) return reply;
  reply.status = std::stoi(text.substr(9, 3));
  size_t end = text.find("\r\n\r\n");
  if (end != std::string::npos) reply.body = text.substr(end + 4);
  return reply;
}

// The loopback addresses 127.0.0.2 and up, as seen in /proc/net/tcp.
std::string ProcAddress(const std::string& dotted) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  char text[9];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", d, c, b, a);
  return text;
}

// Connections to `port` from `source` whose service side is in one of the
// kernel's `states` ("01" established, "08" CLOSE_WAIT: closed by the client
// and not yet by the service).
size_t ServiceSideConnections(int port, const std::string& source,
                              std::initializer_list<std::string_view> states) {
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  const std::string remote = ProcAddress(source) + ":";
  std::ifstream table("/proc/net/tcp");
  size_t count = 0;
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state;
    fields >> slot >> local_address >> remote_address >> state;
    if (local_address == local && remote_address.starts_with(remote) &&
        std::ranges::find(states, state) != states.end())
      ++count;
  }
  return count;
}

// Connections to `port` from `source` that the client has closed and the
// service has not yet.
size_t ClosedByClientOnly(int port, const std::string& source) {
  return ServiceSideConnections(port, source, {"08"});
}

// Connections to `port` from `source` that the service has not closed yet:
// open, or closed by the client only.
size_t OpenOnServiceSide(int port, const std::string& source) {
  return ServiceSideConnections(port, source, {"01", "08"});
}

class FairnessProgramTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    port_ = testing::FreePort();
    std::vector<std::string> args = {"--web", "internal", "--listen",
                                     "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    program_ = std::make_unique<WebProgram>(QOR99_PROGRAM, args, work_.path(), port_);
    ASSERT_TRUE(program_->running()) << program_->Err();
  }

  // One request on a connection of its own from `source`, with `headers`.
  Reply send(const std::string& source, const std::string& method, const std::string& target,
             const std::string& body = "", const std::string& headers = "") const {
    RawConnection connection(port_, std::chrono::seconds(90), source);
    if (!connection.connected() ||
        !connection.Send(RequestText(port_, method, target, body, headers))) {
      return {};
    }
    return ParseReply(connection.ReadResponse());
  }

  bool healthy(const std::string& source = "127.0.0.1") const {
    return send(source, "GET", "/health").status == 200;
  }

  Reply initSignIn(const std::string& source, const std::string& username,
                   const SimulatedZelkServer& peer, const std::string& headers = "") const {
    return send(source, "POST", "/api/auth/init",
                JSON({{"username", username}, {"server_addr", peer.address()}}), headers);
  }

  Reply setUp(const std::string& source, const std::string& headers = "") const {
    return send(source, "POST", "/api/server/setup", "{}", headers);
  }

  // Registers a server for a setup reply's code, as its registration page does.
  Reply registerServer(const Reply& setup) const {
    const std::string url = setup.Member("register_url");
    const std::string token = url.substr(url.find("&token=") + 7);
    json::Value body = json::Value::object();
    body["code"] = setup.Member("code");
    body["proof"] = std::string(64, 'a');
    body["type"] = "server";
    body["device_id"] = 1000;
    body["server_id"] = "pending";
    return send("127.0.0.1", "POST", "/api/identity/register?token=" + token, json::Marshal(body));
  }

  // A poll for `code` from `source` on a connection of its own, left open.
  std::unique_ptr<RawConnection> startPoll(const std::string& source, const std::string& code,
                                           const std::string& headers = "") const {
    auto connection = std::make_unique<RawConnection>(port_, std::chrono::seconds(90), source);
    EXPECT_TRUE(connection->connected());
    EXPECT_TRUE(connection->Send(
        RequestText(port_, "POST", "/api/server/poll", JSON({{"code", code}}), headers)));
    return connection;
  }

  // Of polls just started by one client beyond its share, exactly one is
  // refused (whichever the service took last): waits for it and returns it.
  static Reply refusedPoll(std::vector<std::unique_ptr<RawConnection>>& polls) {
    size_t refused = polls.size();
    Eventually([&] {
      for (size_t i = 0; i < polls.size(); ++i) {
        if (polls[i]->Readable()) refused = i;
      }
      return refused < polls.size();
    });
    if (refused == polls.size()) return {};
    Reply reply = ParseReply(polls[refused]->ReadResponse());
    polls.erase(polls.begin() + static_cast<std::ptrdiff_t>(refused));
    return reply;
  }

  TempDirectory work_;
  int port_ = 0;
  std::unique_ptr<WebProgram> program_;
};

// Attack: bodies of a mebibyte of short members (their parse once took time
// in the square of their size) sent without pause to the open endpoints.
TEST_F(FairnessProgramTest, BodiesOfManyShortMembersStallNobody) {
  start();
  std::string flood = "{";
  for (int i = 10000; flood.size() < (1 << 20) - 16; ++i)
    flood += "\"" + std::to_string(i) + "\":0,";
  flood.back() = '}';
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> unanswered{0};
  std::vector<std::thread> attackers;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    for (const char* path : {"/api/server/setup", "/api/auth/cancel"}) {
      attackers.emplace_back([&, source, path] {
        while (!stop) (send(source, "POST", path, flood).status != 0 ? answered : unanswered)++;
      });
    }
  }
  ASSERT_TRUE(Eventually([&] { return answered >= 2; }));

  const std::string other = "127.0.0.4";
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(healthy(other)) << round;
    Reply setup = setUp(other);
    EXPECT_EQ(setup.status, 200) << setup.body;
    EXPECT_EQ(setup.Member("code").size(), 64u);
  }
  stop = true;
  for (std::thread& attacker : attackers) attacker.join();
  EXPECT_EQ(unanswered, 0);
  EXPECT_TRUE(healthy());
}

// Attack: many connections from several addresses keep the workers busy with
// wrong approvals and master-secret guesses for their own sign-ins.
TEST_F(FairnessProgramTest, WrongApprovalsFromSeveralAddressesLeaveOthersTheirApprovals) {
  static const test_support::MnemonicOwner owner =
      test_support::SampleOwner("correct horse battery", "staple", 7);
  start();
  SimulatedZelkServer peer;
  std::atomic<bool> stop{false};
  std::atomic<int> turned_away{0};
  std::vector<std::thread> attackers;
  // Ten addresses with four requests under way each.
  for (int address = 0; address < 10; ++address) {
    const std::string source = "127.0.0." + std::to_string(2 + address);
    const std::string code = initSignIn(source, owner.username, peer).Member("code");
    ASSERT_EQ(code.size(), 64u);
    for (int connection = 0; connection < 4; ++connection) {
      attackers.emplace_back([&, source, code, connection] {
        for (int guess = 0; !stop; ++guess) {
          Reply reply = connection % 2 == 0
                            ? send(source, "POST", "/api/auth/approve",
                                   JSON({{"code", code},
                                         {"proof", std::string(64, 'a')},
                                         {"username", owner.username},
                                         {"base_proof", std::string(64, '7')}}))
                            : send(source, "POST", "/verify/" + code + "?user=" + owner.username,
                                   JSON({{"master_secret", "guess number " + std::to_string(guess)},
                                         {"passphrase", ""}}));
          if (reply.status == 503 || reply.status == 429) ++turned_away;
        }
      });
    }
  }
  // The attackers are turned away: beyond their share of the workers' queue,
  // or for the approvals they got wrong.
  ASSERT_TRUE(Eventually([&] { return turned_away > 0; }));

  const std::string other = "127.0.0.99";
  for (int round = 0; round < 3; ++round) {
    const std::string code = initSignIn(other, owner.username, peer).Member("code");
    ASSERT_EQ(code.size(), 64u) << round;
    Reply approved = send(other, "POST", "/api/auth/approve",
                          JSON({{"code", code},
                                {"proof", std::string(64, 'a')},
                                {"username", owner.username},
                                {"base_proof", owner.base_proof}}));
    EXPECT_EQ(approved.status, 200) << round << " " << approved.body;
    EXPECT_EQ(approved.Member("message"), "Authentication successful") << round;
    EXPECT_TRUE(healthy(other)) << round;
  }
  stop = true;
  for (std::thread& attacker : attackers) attacker.join();
  EXPECT_EQ(peer.WaitForRequests(3).size(), 3u);
}

// Attack: one address opens sign-ins and setups without end, and cancelling
// sign-ins once freed no place.
TEST_F(FairnessProgramTest, OneAddressOpensOnlyItsShareAndACancelGivesAPlaceBack) {
  start();
  SimulatedZelkServer peer;
  const std::string user = "ada.lovelace:apple-banana.kavo";
  const std::string greedy = "127.0.0.2";
  const std::string other = "127.0.0.3";
  struct Case {
    const char* what;
    std::function<Reply(const std::string&)> open;
    int attempts;
    size_t share;
    const char* cap;  // the refusal at the client's share, beside the rate limit's
  };
  const std::vector<Case> cases = {
      {"sign-ins", [&](const std::string& source) { return initSignIn(source, user, peer); }, 40,
       32, "Too many pending sign-ins"},
      {"setups", [&](const std::string& source) { return setUp(source); }, 20, 8,
       "Too many pending registrations"},
  };
  std::vector<std::string> greedy_sign_ins;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> opened;
    for (int i = 0; i < c.attempts; ++i) {
      Reply reply = c.open(greedy);
      if (reply.status == 200) {
        opened.push_back(reply.Member("code"));
      } else {
        EXPECT_THAT(reply.status, AnyOf(429, 503));
        EXPECT_THAT(reply.Member("error"), AnyOf(kTooManyRequests, c.cap));
      }
    }
    EXPECT_EQ(opened.size(), c.share);
    Reply others = c.open(other);
    EXPECT_EQ(others.status, 200) << others.body;
    if (greedy_sign_ins.empty()) greedy_sign_ins = opened;
  }
  EXPECT_TRUE(healthy());

  // A cancelled sign-in's place comes back: once the rate allows, the same
  // address opens one again (its 32 would hold for five minutes otherwise).
  ASSERT_FALSE(greedy_sign_ins.empty());
  Reply cancelled =
      send(greedy, "POST", "/api/auth/cancel", JSON({{"code", greedy_sign_ins.front()}}));
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_TRUE(Eventually([&] { return initSignIn(greedy, user, peer).status == 200; },
                         test_support::kEventuallyDeadline, std::chrono::milliseconds(100)));
}

// Attack: behind the reverse proxy every client shares the proxy's address,
// so one client's sign-ins, setups and polls locked everyone else out.
TEST_F(FairnessProgramTest, BehindATrustedProxyEachForwardedClientHasItsOwnShare) {
  start({"--trust-proxy", "127.0.0.1"});
  SimulatedZelkServer peer;
  const std::string user = "ada.lovelace:apple-banana.kavo";
  const std::string proxy = "127.0.0.1";
  const std::string greedy = "X-Forwarded-For: 198.51.100.1\r\n";
  const std::string other = "X-Forwarded-For: 203.0.113.9, 198.51.100.2\r\n";

  int sign_ins = 0;
  for (int i = 0; i < 40; ++i) sign_ins += initSignIn(proxy, user, peer, greedy).status == 200;
  EXPECT_EQ(sign_ins, 32);
  Reply greedy_setup;
  int setups = 0;
  for (int i = 0; i < 20; ++i) {
    Reply reply = setUp(proxy, greedy);
    if (reply.status == 200) {
      ++setups;
      greedy_setup = reply;
    }
  }
  EXPECT_EQ(setups, 8);
  std::vector<std::unique_ptr<RawConnection>> polls;
  for (int i = 0; i < 9; ++i)
    polls.push_back(startPoll(proxy, greedy_setup.Member("code"), greedy));
  Reply refused = refusedPoll(polls);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Member("error"), kTooManyPolls);

  // A forged header from a peer that is no proxy counts for that peer.
  int forged = 0;
  for (int i = 0; i < 40; ++i) forged += initSignIn("127.0.0.2", user, peer, other).status == 200;
  EXPECT_EQ(forged, 32);

  // Another client behind the same proxy is served.
  EXPECT_EQ(initSignIn(proxy, user, peer, other).status, 200);
  Reply setup = setUp(proxy, other);
  ASSERT_EQ(setup.status, 200) << setup.body;
  std::unique_ptr<RawConnection> poll = startPoll(proxy, setup.Member("code"), other);
  Reply registered = registerServer(setup);
  ASSERT_EQ(registered.status, 200) << registered.body;
  Reply result = ParseReply(poll->ReadResponse());
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.Member("server_id").size(), 32u) << result.body;
  EXPECT_TRUE(healthy());
}

// Attack: polls left waiting by clients that went away held every place.
TEST_F(FairnessProgramTest, AbandonedPollsHoldOnlyTheirClientsShareAndGiveItBack) {
  start();
  const std::string greedy = "127.0.0.2";
  const std::string other = "127.0.0.3";
  Reply greedy_setup = setUp(greedy);
  ASSERT_EQ(greedy_setup.status, 200);
  std::vector<std::unique_ptr<RawConnection>> polls;
  for (int i = 0; i < 9; ++i) polls.push_back(startPoll(greedy, greedy_setup.Member("code")));
  Reply refused = refusedPoll(polls);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Member("error"), kTooManyPolls);

  // Another client's poll waits for its registration and gets the result.
  Reply setup = setUp(other);
  ASSERT_EQ(setup.status, 200);
  std::unique_ptr<RawConnection> poll = startPoll(other, setup.Member("code"));
  EXPECT_TRUE(healthy(other));
  ASSERT_EQ(registerServer(setup).status, 200);
  Reply result = ParseReply(poll->ReadResponse());
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.Member("server_id").size(), 32u) << result.body;

  // The first client goes away without waiting for its answers; once the
  // service has seen its connections end (it answers their polls and closes
  // them), its next poll takes their place (rather than being refused for
  // thirty seconds) and is answered.
  for (auto& abandoned : polls) abandoned->Close();
  ASSERT_TRUE(Eventually([&] { return OpenOnServiceSide(port_, greedy) == 0; }))
      << OpenOnServiceSide(port_, greedy);
  std::unique_ptr<RawConnection> again = startPoll(greedy, greedy_setup.Member("code"));
  ASSERT_EQ(registerServer(greedy_setup).status, 200);
  Reply answered = ParseReply(again->ReadResponse());
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.Member("server_id").size(), 32u) << answered.body;
  // And the abandoned connections are closed.
  EXPECT_TRUE(Eventually([&] { return ClosedByClientOnly(port_, greedy) == 0; }));
  EXPECT_TRUE(healthy());
}

// Attack: polls sent and closed at once, again and again. A poll whose client
// has gone gives its place back as soon as the service sees its connection
// end, not at its time-out: the service answers it then (no time-out is
// reported) and closes its side, and the client polls again within its share.
TEST_F(FairnessProgramTest, APollWhoseClientHasGoneGivesItsPlaceBackAtOnce) {
  start();
  const std::string client = "127.0.0.4";
  Reply setup = setUp(client);
  ASSERT_EQ(setup.status, 200);
  const std::string code = setup.Member("code");
  std::vector<std::unique_ptr<RawConnection>> polls;
  for (int i = 0; i < 9; ++i) polls.push_back(startPoll(client, code));
  EXPECT_EQ(refusedPoll(polls).status, 503);  // beyond the client's share of 8
  ASSERT_TRUE(Eventually([&] { return OpenOnServiceSide(port_, client) == 8; }))
      << OpenOnServiceSide(port_, client);

  polls.back()->Close();
  polls.pop_back();
  ASSERT_TRUE(Eventually([&] { return OpenOnServiceSide(port_, client) == 7; }))
      << OpenOnServiceSide(port_, client);
  EXPECT_THAT(program_->Out(), ::testing::Not(::testing::HasSubstr("Poll timeout")));

  std::unique_ptr<RawConnection> again = startPoll(client, code);
  ASSERT_EQ(registerServer(setup).status, 200);
  Reply answered = ParseReply(again->ReadResponse());
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.Member("server_id").size(), 32u) << answered.body;
  EXPECT_THAT(program_->Out(), ::testing::Not(::testing::HasSubstr("Poll timeout")));
  EXPECT_TRUE(healthy(client));
}

}  // namespace
}  // namespace qor99::web
