/*
 * Loads a 32-byte data key and uses it to seal and open values bound to one column and one row.
 * `Load` and `FromBytes` both end in `fromKey`, which derives the row-key digest's key, so a
 * `DataKey` exists only with both keys set. `Seal` and `Open` use the first key and must build the
 * same associated data; `RowKey` uses only the second.
 */
#include "database/sealing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/encoding.h"
#include "common/format.h"
#include "crypto/crypto.h"

namespace qor99::database {
namespace {

// Closes the file on every return from `Load`. It cannot be copied: two owners would close the
// same number twice, and the second close could hit a file another thread had just opened.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// The zero byte keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would give
// the same bytes.
Bytes associatedData(std::string_view column, std::string_view row) {
  Bytes data;
  data.reserve(column.size() + 1 + row.size());
  data.insert(data.end(), column.begin(), column.end());
  data.push_back(0);
  data.insert(data.end(), row.begin(), row.end());
  return data;
}

// The HKDF label of the row-key digest's key.
constexpr std::string_view kRowKeyLabel = "qor99 database row key";

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

Result<DataKey> DataKey::Load(const std::string& path) {
  const char* shown = path.c_str();
  // Non-blocking, so that a FIFO given by mistake cannot stall the start.
  Descriptor fd(::open(shown, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) return Fail(Sprintf("data key file %s: %s", shown, std::strerror(errno)));
  struct stat status {};
  // The checks ask the open descriptor, not the path, so the file checked is the file read even if
  // the path is replaced meanwhile.
  if (::fstat(fd.Get(), &status) != 0)
    return Fail(Sprintf("data key file %s: %s", shown, std::strerror(errno)));
  if (!S_ISREG(status.st_mode)) return Fail(Sprintf("data key file %s: not a regular file", shown));
  // Mode 0640 leaves 040 under this mask and is refused; 0600 leaves 0 and passes.
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Fail(Sprintf(
        "data key file %s is open to group or others (mode %04o); make it private: chmod 600 %s",
        shown, static_cast<unsigned>(status.st_mode & 07777), shown));
  }
  SecureString text;
  // Caps the read at 257 bytes, however large the file is.
  text.resize(kMaxDataKeyFileBytes + 1);
  size_t size = 0;
  while (size < text.size()) {
    ssize_t n = ::read(fd.Get(), text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Sprintf("data key file %s: %s", shown, std::strerror(errno)));
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  // Drops the unread tail, which would otherwise count towards the length tested below.
  text.resize(size);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const auto bad = [&] { return Fail(Sprintf("data key file %s must hold 64 hex digits", shown)); };
  if (text.size() != 2 * kDataKeyBytes) return bad();
  for (char c : text) {
    if (!isHexDigit(c)) return bad();
  }
  Result<SecureBytes> key = SecureHexDecode(text);
  if (!key) return bad();
  return fromKey(std::move(*key));
}

Result<DataKey> DataKey::FromBytes(ByteView key) {
  if (key.size() != kDataKeyBytes) return Fail("data key must be 32 bytes");
  return fromKey(SecureBytes(key.begin(), key.end()));
}

// The key is moved only after the derivation has read it. Changing the label would change every
// row key, and rows stored under the old ones would no longer be found.
Result<DataKey> DataKey::fromKey(SecureBytes key) {
  Result<SecureBytes> row_key = crypto::HkdfSha256(key, {}, AsBytes(kRowKeyLabel), kDataKeyBytes);
  if (!row_key) return Wrap("data key", row_key.error());
  return DataKey(std::move(key), std::move(*row_key));
}

std::string DataKey::RowKey(std::string_view table, std::string_view text) const {
  return HexEncode(crypto::HmacSha256(row_key_, associatedData(table, text)));
}

// Each call draws a new nonce, so sealing the same text twice gives different values, and sealed
// values cannot be compared for equality. A 5-byte plaintext becomes 1 + 12 + 5 + 16 = 34 bytes.
Result<Bytes> DataKey::Seal(ByteView plaintext, std::string_view column,
                            std::string_view row) const {
  Result<SecureBytes> nonce = crypto::RandomBytes(kSealNonceBytes);
  if (!nonce) return Wrap("sealing failed", nonce.error());
  Result<Bytes> sealed =
      crypto::Aes256GcmSeal(key_, *nonce, plaintext, associatedData(column, row));
  if (!sealed) return Wrap("sealing failed", sealed.error());
  Bytes value;
  value.reserve(1 + kSealNonceBytes + sealed->size());
  value.push_back(kSealVersion);
  value.insert(value.end(), nonce->begin(), nonce->end());
  value.insert(value.end(), sealed->begin(), sealed->end());
  return value;
}

Result<SecureBytes> DataKey::Open(ByteView sealed, std::string_view column,
                                  std::string_view row) const {
  // The shortest value is 29 bytes, an empty plaintext. The size is tested first, so neither
  // `sealed[0]` nor the slices below reach past the end.
  if (sealed.size() < 1 + kSealNonceBytes + kSealTagBytes || sealed[0] != kSealVersion)
    return Fail("sealed value is malformed");
  Result<SecureBytes> opened =
      crypto::Aes256GcmOpen(key_, sealed.subspan(1, kSealNonceBytes),
                            sealed.subspan(1 + kSealNonceBytes), associatedData(column, row));
  // A wrong key, altered bytes and a wrong column or row all give this one message.
  if (!opened) return Fail("sealed value does not open with this data key");
  return opened;
}

}  // namespace qor99::database
