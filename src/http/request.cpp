/*
 * Passes a reply to its channel after the handler has returned, at most once for each channel
 * held. Send gives the channel up, so a second call does nothing; an object destroyed or assigned
 * over while it still holds one sends a 500 error, so the request still gets an answer.
 */
#include "http/request.h"

#include "http/reply.h"

namespace qor99::http {

LaterReply& LaterReply::operator=(LaterReply&& other) noexcept {
  if (this != &other) {
    if (channel_) {
      Response failed;
      SendAPIError(failed, "Internal Server Error", 500);
      channel_->Send(std::move(failed));
    }
    channel_ = std::move(other.channel_);
  }
  return *this;
}

LaterReply::~LaterReply() {
  if (!channel_) return;
  Response failed;
  SendAPIError(failed, "Internal Server Error", 500);
  channel_->Send(std::move(failed));
}

void LaterReply::Send(Response response) {
  if (!channel_) return;
  // Taken out first, so a call back into this object during the send finds no channel.
  std::shared_ptr<ReplyChannel> channel = std::move(channel_);
  channel_ = nullptr;
  response.deferred_ = false;
  channel->Send(std::move(response));
}

bool LaterReply::ClientGone() const { return channel_ != nullptr && channel_->ClientGone(); }

void LaterReply::OnClientGone(std::function<void()> callback) const {
  if (channel_) channel_->OnClientGone(std::move(callback));
}

}  // namespace qor99::http
