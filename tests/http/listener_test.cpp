// The listener with a dispatcher of the test's own: what a handler that
// defers its reply learns of a client that goes away meanwhile.
#include "http/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/reply.h"
#include "support/eventually.h"
#include "support/raw_connection.h"

namespace qor99::http {
namespace {

using qor99::test_support::Eventually;
using qor99::testing::RawConnection;

// Defers every reply and keeps the channels; `/early` asks at once to be told
// when the client goes, any other path only when the test says so.
class DeferringDispatcher final : public Dispatcher {
 public:
  void Dispatch(const Request& request, Response& response) const override {
    LaterReply later = request.ReplyLater(response);
    std::lock_guard lock(mutex_);
    if (request.http.path == "/early") watch(request.channel);
    channels_.push_back(request.channel);
    replies_.push_back(std::make_shared<LaterReply>(std::move(later)));
  }

  size_t Deferred() const {
    std::lock_guard lock(mutex_);
    return channels_.size();
  }
  // Asks channel `index` to tell when its client goes.
  void Watch(size_t index) const {
    std::lock_guard lock(mutex_);
    watch(channels_[index]);
  }
  // Answers request `index`.
  void Answer(size_t index) const {
    std::shared_ptr<LaterReply> later;
    {
      std::lock_guard lock(mutex_);
      later = replies_[index];
    }
    Response response;
    response.SetContent("done", "text/plain");
    later->Send(std::move(response));
  }
  bool ClientGone(size_t index) const {
    std::lock_guard lock(mutex_);
    return channels_[index]->ClientGone();
  }

  // Drops the channels (and with them the connections they hold).
  void Clear() {
    std::lock_guard lock(mutex_);
    channels_.clear();
    replies_.clear();
  }

  mutable std::atomic<int> told{0};

 private:
  void watch(const std::shared_ptr<ReplyChannel>& channel) const {
    channel->OnClientGone([this] { ++told; });
  }

  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<ReplyChannel>> channels_;
  mutable std::vector<std::shared_ptr<LaterReply>> replies_;
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_unique<Listener>(dispatcher_, limits_);
    Result<int> port = listener_->Bind("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
    thread_ = std::thread([this] { listener_->Run(); });
  }
  void TearDown() override {
    listener_->Stop();
    thread_.join();
    dispatcher_.Clear();
    listener_.reset();
  }

  std::unique_ptr<RawConnection> request(const std::string& path) const {
    auto connection = std::make_unique<RawConnection>(port_);
    EXPECT_TRUE(connection->Send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    return connection;
  }

  DeferringDispatcher dispatcher_;
  ConnectionLimits limits_;
  std::unique_ptr<Listener> listener_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ListenerTest, ADeferredReplyIsToldOnceWhenItsClientGoes) {
  // Asked while the client is there; and asked only after it has gone.
  std::unique_ptr<RawConnection> early = request("/early");
  std::unique_ptr<RawConnection> late = request("/late");
  ASSERT_TRUE(Eventually([&] { return dispatcher_.Deferred() == 2; }));
  EXPECT_EQ(dispatcher_.told, 0);
  early->Close();
  ASSERT_TRUE(Eventually([&] { return dispatcher_.told == 1; }));
  late->Close();
  ASSERT_TRUE(Eventually([&] { return dispatcher_.ClientGone(1); }));
  dispatcher_.Watch(1);
  ASSERT_TRUE(Eventually([&] { return dispatcher_.told == 2; }));

  // A client that stays is answered and never reported gone, even when asked
  // again after its reply.
  std::unique_ptr<RawConnection> stays = request("/early");
  ASSERT_TRUE(Eventually([&] { return dispatcher_.Deferred() == 3; }));
  dispatcher_.Answer(2);
  std::string reply = stays->ReadResponse();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  EXPECT_TRUE(reply.ends_with("done")) << reply;
  dispatcher_.Watch(2);
  stays->Close();
  // Each report counts once: the answered ones and the closed ones together.
  dispatcher_.Answer(0);
  dispatcher_.Answer(1);
  std::unique_ptr<RawConnection> probe = request("/late");
  ASSERT_TRUE(Eventually([&] { return dispatcher_.Deferred() == 4; }));
  dispatcher_.Answer(3);
  EXPECT_TRUE(probe->ReadResponse().starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(dispatcher_.told, 2);
}

}  // namespace
}  // namespace qor99::http
