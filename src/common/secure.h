// Memory that holds secrets.
//
// `SecureBytes` and `SecureString` wipe their storage (with OPENSSL_cleanse,
// which the compiler may not optimise away) whenever it is released: at
// destruction, on reallocation while growing, and on `Wipe()`. Use them for
// every buffer that holds a master secret, passphrase, proof, key, pepper or
// mnemonic. `ConstantTimeEquals` is the one comparison for tokens and secrets.
//
// Like the standard containers they wrap, these types are not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor99 {

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void SecureWipe(void* data, size_t size) noexcept;

// True when both texts have the same bytes. The time taken depends only on the
// length of `a` (and returns at once when the lengths differ).
bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept;

// An allocator that wipes every block before giving it back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept {
    SecureWipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A byte buffer for secrets.
class SecureBytes : public std::vector<uint8_t, WipingAllocator<uint8_t>> {
 public:
  using Base = std::vector<uint8_t, WipingAllocator<uint8_t>>;
  using Base::Base;
  SecureBytes(std::string_view bytes) : Base(bytes.begin(), bytes.end()) {}  // NOLINT
  // Zeros the contents and empties the buffer (its capacity is kept, wiped).
  void Wipe() noexcept {
    SecureWipe(data(), size());
    clear();
  }
  std::string_view View() const noexcept { return {reinterpret_cast<const char*>(data()), size()}; }
};

// A text buffer for secrets. Short texts live inside the object itself (the
// small-string buffer), so the destructor wipes that too.
class SecureString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
 public:
  using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
  using Base::Base;
  SecureString(std::string_view text) : Base(text.data(), text.size()) {}  // NOLINT
  SecureString(const SecureString&) = default;
  // The moved-from string is wiped on purpose: its inline buffer may still hold
  // the text.
  SecureString(SecureString&& other) noexcept : Base(std::move(other)) {
    other.Wipe();  // NOLINT(bugprone-use-after-move)
  }
  SecureString& operator=(const SecureString&) = default;
  SecureString& operator=(SecureString&& other) noexcept {
    Wipe();
    Base::operator=(std::move(other));
    other.Wipe();  // NOLINT(bugprone-use-after-move): wiped on purpose, as above
    return *this;
  }
  ~SecureString() { Wipe(); }
  // Zeros the contents (including the inline buffer) and empties the text.
  void Wipe() noexcept {
    SecureWipe(data(), capacity());
    clear();
  }
  std::string_view View() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return View(); }  // NOLINT
};

}  // namespace qor99
