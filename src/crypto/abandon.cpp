/*
 * Links each thread's nested scopes into a stack through one thread-local pointer, so they must
 * end in reverse order of creation.
 */
#include "crypto/abandon.h"

#include <utility>

namespace qor99::crypto {
namespace {

thread_local const std::function<bool()>* current_check = nullptr;

}  // namespace

AbandonScope::AbandonScope(std::function<bool()> abandoned)
    : abandoned_(std::move(abandoned)), outer_(current_check) {
  current_check = &abandoned_;
}

AbandonScope::~AbandonScope() { current_check = outer_; }

const std::function<bool()>* AbandonCheck() { return current_check; }

// An empty function counts as not abandoned; calling it would throw.
bool Abandoned() { return current_check != nullptr && *current_check && (*current_check)(); }

}  // namespace qor99::crypto
