// Test helper: Argon2id computed by libargon2, the reference our own
// implementation is compared with byte for byte. Only tests, fuzz targets and
// benchmarks link libargon2; the program does not.
//
//   Result<Bytes> expected = test_support::ReferenceArgon2id(inputs, params);
#pragma once

#include <argon2.h>

#include <algorithm>
#include <limits>
#include <string>

#include "common/format.h"
#include "crypto/argon2.h"

namespace qor99::test_support {

// Argon2id (version 0x13, as many threads as lanes) of `inputs`, or the
// library's message for a rejection behind "argon2id: ", as our Argon2id
// words it.
inline Result<Bytes> ReferenceArgon2id(const crypto::Argon2Inputs& inputs,
                                       const crypto::Argon2Params& params) {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  if (params.length > kMax || inputs.password.size() > kMax || inputs.salt.size() > kMax ||
      inputs.secret.size() > kMax || inputs.associated_data.size() > kMax) {
    return Fail("argon2id: a length does not fit the reference library's context");
  }
  // The library takes non-const pointers (it may wipe the password); give it
  // copies.
  Bytes password(inputs.password.begin(), inputs.password.end());
  Bytes salt(inputs.salt.begin(), inputs.salt.end());
  Bytes secret(inputs.secret.begin(), inputs.secret.end());
  Bytes associated_data(inputs.associated_data.begin(), inputs.associated_data.end());
  // One byte at least: the library checks for a null output before its length.
  Bytes out(std::max<size_t>(params.length, 1));
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<uint32_t>(params.length);
  context.pwd = password.data();
  context.pwdlen = static_cast<uint32_t>(password.size());
  context.salt = salt.data();
  context.saltlen = static_cast<uint32_t>(salt.size());
  context.secret = secret.data();
  context.secretlen = static_cast<uint32_t>(secret.size());
  context.ad = associated_data.data();
  context.adlen = static_cast<uint32_t>(associated_data.size());
  context.t_cost = params.time_cost;
  context.m_cost = params.memory_kib;
  context.lanes = params.lanes;
  context.threads = params.lanes;
  context.version = ARGON2_VERSION_13;
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int status = argon2_ctx(&context, Argon2_id);
  if (status != ARGON2_OK) return Fail(Sprintf("argon2id: %s", argon2_error_message(status)));
  return out;
}

}  // namespace qor99::test_support
