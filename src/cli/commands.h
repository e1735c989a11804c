// The commands of the command-line session.
//
// Each command prints its dialogue and results on standard output and returns
// the exit status: 0 on success, 1 after the one red line that names the
// failure. Deriving commands ask for the master secret and an optional
// passphrase without echo, derive a purpose-bound proof from them ("base" for
// identities, "wallet" for wallets) and work from the proof only, so their
// words equal what the browser console shows for the same ASCII input. Every
// secret, proof and mnemonic is held in a self-wiping buffer and wiped when
// the command is done with it.
//
// Thread safety: commands run on the main thread, one per process.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cli/session.h"
#include "engine/identity.h"

namespace qor99::cli {

// The wallet's word count when none is given: per mode.
inline constexpr int64_t kDefaultQor99Words = 27;
inline constexpr int64_t kDefaultBip39Words = 24;

// "generate": asks user or device unless --identity chose, then derives it.
// Answers it cannot use (another type, an index that is not a number or out of
// range) get a red line saying so, and the question again.
int handleGenerate(const CLISettings& settings, std::span<const std::string> args);

// "identity": the user identity for --identity's user index (1 by default),
// asking for the index when --identity named a device.
int handleIdentity(const CLISettings& settings, std::span<const std::string> args);

// "device": the device identity for --identity's device ID (1000 by default),
// asking for the ID when --identity named a user.
int handleDevice(const CLISettings& settings, std::span<const std::string> args);

// Derives and shows the user identity for the index (0: ask for it first),
// tagged with the settings' mode. Fails with "❌ Invalid user index: <i> (must
// be 1-999)" outside 1..999.
int handleUserGenerate(const CLISettings& settings, int64_t index);

// Derives and shows the device identity for the ID (0: ask for it first),
// tagged with the settings' mode. Fails with "❌ Invalid device ID: <id> (must
// be 1000-9999999)" outside the range.
int handleDeviceGenerate(const CLISettings& settings, int64_t device_id);

// Prints a user identity: index, mode, names, fingerprints, closing hints.
void displayUserIdentity(const engine::KAVOIdentity& identity);

// Prints a device identity: ID, mode, device name and FQDN, fingerprints, hints.
void displayDeviceIdentity(const engine::KAVOIdentity& identity);

// "wallet": a wallet mnemonic of --words words (asked for when not given; 27,
// or 24 in the bip39 mode, by default), shown in batches. The count must be
// one `verify` accepts (engine::CheckWalletWordCount): a --words outside them
// fails with a red line before anything is asked, a typed one is asked again.
// A display that timed out before its last batch fails the command with a red
// line saying how many words were shown, instead of the closing success lines.
int handleWallet(const CLISettings& settings, std::span<const std::string> args);

// "verify": checks a typed mnemonic's words, and the checksum of a BIP-39 one
// (its diagnostic lines go to the settings' debug sink). A valid QOR-99
// mnemonic gets a line saying what was checked (it has no checksum); a count
// no mode allows is refused with the allowed counts.
int handleVerify(const CLISettings& settings);

// "validate": derives 10 000 wallet mnemonics of the mode's default length
// from random proofs and tests each word position's frequencies against the
// uniform distribution (chi-square, validation.h); one line per position with
// the statistic, its degrees of freedom and p-value. Fails with a red line
// when a position is not uniform, or when the word list cannot be loaded.
int handleValidate(const CLISettings& settings);

}  // namespace qor99::cli
