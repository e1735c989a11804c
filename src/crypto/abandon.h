// Work for a caller that no longer wants it: the key derivations that may
// take long - PBKDF2 with many iterations, Argon2id waiting for its memory -
// ask now and then whether their caller still waits for the result, and stop
// when it does not.
//
// An `AbandonScope` installs that question for the calling thread while it
// lives (the web service installs "has the request's client gone?" around
// each request it runs on its workers). Without one, nothing is ever
// abandoned. A derivation that stops fails with `kAbandonedMessage`.
//
// Thread safety: each thread has its own question; a scope belongs to the
// thread that made it.
#pragma once

#include <functional>
#include <string_view>

namespace qor99::crypto {

inline constexpr std::string_view kAbandonedMessage = "abandoned: the client has gone";

class AbandonScope {
 public:
  // `abandoned` is asked from this thread only, while the scope lives.
  explicit AbandonScope(std::function<bool()> abandoned);
  ~AbandonScope();
  AbandonScope(const AbandonScope&) = delete;
  AbandonScope& operator=(const AbandonScope&) = delete;

 private:
  std::function<bool()> abandoned_;
  const std::function<bool()>* outer_;
};

// The calling thread's question, or null when no scope is installed.
const std::function<bool()>* AbandonCheck();

// True when a scope is installed and says the work is abandoned.
bool Abandoned();

}  // namespace qor99::crypto
