// Argon2id (RFC 9106, version 0x13), behind the process-wide memory gate.
//
// One derivation of the context path holds 256 MiB for its whole run; without
// a bound, a burst of parallel requests would allocate until the machine runs
// out. Each call therefore leases its memory from one gate first.
//
// The memory is p lanes of q blocks each, cut into four slices; a lane's part
// of a slice is a segment. Within a slice the segments of the lanes depend
// only on earlier slices, so the lanes of a slice are filled in parallel and
// the threads meet at a barrier before the next slice. Most of the time goes
// into the block function (argon2_block.h) and into waiting for the memory
// holding each block's pseudo-random reference, which huge pages make cheaper
// to find (one translation per 2 MiB instead of per 4 KiB).
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/secure.h"
#include "crypto/abandon.h"
#include "crypto/argon2.h"
#include "crypto/argon2_block.h"
#include "crypto/blake2b.h"

namespace qor99::crypto {
namespace {

constexpr uint64_t kMiB = 1024;  // in KiB
constexpr uint64_t kMinBudgetKib = 256 * kMiB;
constexpr uint64_t kMaxBudgetKib = 1024 * kMiB;
// How often a derivation waiting for memory asks whether its caller has gone.
constexpr std::chrono::milliseconds kAbandonPoll{100};

constexpr uint32_t kVersion = 0x13;
constexpr uint32_t kTypeArgon2id = 2;
constexpr uint32_t kSlices = 4;  // synchronisation points per pass
constexpr uint32_t kMinOutputSize = 4;
constexpr uint32_t kMinSaltSize = 8;
constexpr uint32_t kMaxLanes = 0xffffff;
constexpr uint64_t kMaxInputSize = std::numeric_limits<uint32_t>::max();
constexpr size_t kH0Size = 64;
constexpr size_t kAddressesPerBlock = kArgon2BlockWords;
constexpr size_t kHugePageSize = size_t{2} << 20;

uint64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;  // unknown: the floor applies
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

void storeLE32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void blockFromBytes(Argon2Block& block, const uint8_t* bytes) {
  for (size_t i = 0; i < kArgon2BlockWords; ++i) {
    uint64_t word = 0;
    for (int b = 7; b >= 0; --b) word = (word << 8) | bytes[8 * i + b];
    block.words[i] = word;
  }
}

void bytesFromBlock(uint8_t* bytes, const Argon2Block& block) {
  for (size_t i = 0; i < kArgon2BlockWords; ++i) {
    for (int b = 0; b < 8; ++b) bytes[8 * i + b] = static_cast<uint8_t>(block.words[i] >> (8 * b));
  }
}

Argon2BlockFunction blockFunction(Argon2Implementation implementation) {
  switch (implementation) {
    case Argon2Implementation::kAVX512:
      return Argon2BlockAVX512;
    case Argon2Implementation::kAVX2:
      return Argon2BlockAVX2;
    case Argon2Implementation::kPortable:
      break;
  }
  return Argon2BlockPortable;
}

// The checks of the reference library, in its order and with its texts.
Result<void> checkParameters(const Argon2Inputs& inputs, const Argon2Params& params) {
  const char* problem = nullptr;
  if (params.length < kMinOutputSize) {
    problem = "Output is too short";
  } else if (params.length > kMaxInputSize) {
    problem = "Output is too long";
  } else if (inputs.password.size() > kMaxInputSize) {
    problem = "Password is too long";
  } else if (inputs.salt.size() < kMinSaltSize) {
    problem = "Salt is too short";
  } else if (inputs.salt.size() > kMaxInputSize) {
    problem = "Salt is too long";
  } else if (inputs.secret.size() > kMaxInputSize) {
    problem = "Secret is too long";
  } else if (inputs.associated_data.size() > kMaxInputSize) {
    problem = "Associated data is too long";
  } else if (params.memory_kib < 2 * kSlices ||
             params.memory_kib < uint64_t{2} * kSlices * params.lanes) {
    problem = "Memory cost is too small";
  } else if (params.time_cost < 1) {
    problem = "Time cost is too small";
  } else if (params.lanes < 1) {
    problem = "Too few lanes";
  } else if (params.lanes > kMaxLanes) {
    problem = "Too many lanes";
  }
  if (problem != nullptr) return Fail(Sprintf("argon2id: %s", problem));
  return {};
}

// H'^T (RFC 9106, section 3.3): BLAKE2b stretched to out.size() bytes, over
// the concatenation of `parts`.
void hashLong(std::span<uint8_t> out, std::initializer_list<ByteView> parts) {
  uint8_t length[4];
  storeLE32(length, static_cast<uint32_t>(out.size()));
  if (out.size() <= kBlake2bMaxDigestSize) {
    Blake2b hash(out.size());
    hash.Update(length);
    for (ByteView part : parts) hash.Update(part);
    hash.Final(out);
    return;
  }
  // Each 64-byte link contributes its first half; the last one is whole and
  // as long as what remains.
  uint8_t link[kBlake2bMaxDigestSize];
  {
    Blake2b hash(kBlake2bMaxDigestSize);
    hash.Update(length);
    for (ByteView part : parts) hash.Update(part);
    hash.Final(link);
  }
  constexpr size_t kHalf = kBlake2bMaxDigestSize / 2;
  size_t done = 0;
  while (out.size() - done > kBlake2bMaxDigestSize) {
    std::memcpy(out.data() + done, link, kHalf);
    done += kHalf;
    Blake2b hash(std::min(out.size() - done, kBlake2bMaxDigestSize));
    hash.Update(link);
    hash.Final(std::span(link, std::min(out.size() - done, kBlake2bMaxDigestSize)));
  }
  std::memcpy(out.data() + done, link, out.size() - done);
  SecureWipe(link, sizeof link);
}

// The blocks of one call, allocated once; wiped and freed on destruction.
class Memory {
 public:
  explicit Memory(size_t blocks) : blocks_(new (std::nothrow) Argon2Block[blocks]), count_(blocks) {
    if (blocks_ != nullptr) adviseHugePages();
  }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  ~Memory() {
    if (blocks_ == nullptr) return;
    SecureWipe(blocks_, count_ * sizeof(Argon2Block));
    delete[] blocks_;
  }

  Argon2Block* Blocks() const { return blocks_; }

 private:
  // Asks for transparent huge pages on the aligned inside of the area. Only a
  // hint: where the kernel declines, the blocks are as good, just slower.
  void adviseHugePages() const {
    const auto begin = reinterpret_cast<uintptr_t>(blocks_);
    const uintptr_t first = (begin + kHugePageSize - 1) & ~(kHugePageSize - 1);
    const uintptr_t last = (begin + count_ * sizeof(Argon2Block)) & ~(kHugePageSize - 1);
    if (last > first) {
      (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // a hint
    }
  }

  Argon2Block* blocks_;
  size_t count_;
};

// The shape of one call's memory.
struct Layout {
  uint32_t lanes;
  uint32_t lane_length;     // blocks per lane
  uint32_t segment_length;  // blocks per lane and slice
  uint32_t blocks;          // all lanes
  uint32_t passes;
};

// The position, within its lane, of the block that block `index` of the
// segment (pass, slice) refers to, from the pseudo-random `j1` (RFC 9106,
// section 3.4.2).
uint32_t referenceIndex(const Layout& layout, uint32_t pass, uint32_t slice, uint32_t index,
                        bool same_lane, uint32_t j1) {
  // The blocks that may be referred to: in the first pass, those of the
  // finished slices; later, those of the three other slices, as they were
  // last written. In its own lane a block also sees the blocks of its segment
  // before it, except its immediate predecessor; in another lane it never
  // sees that lane's last finished block when it is the first of its segment.
  uint64_t area = pass == 0 ? uint64_t{slice} * layout.segment_length
                            : uint64_t{layout.lane_length} - layout.segment_length;
  if (same_lane) {
    area = area + index - 1;
  } else if (index == 0) {
    area -= 1;
  }
  const uint64_t x = (uint64_t{j1} * j1) >> 32;
  const uint64_t relative = area - 1 - ((area * x) >> 32);
  const uint64_t start =
      pass == 0 || slice == kSlices - 1 ? 0 : uint64_t{slice + 1} * layout.segment_length;
  return static_cast<uint32_t>((start + relative) % layout.lane_length);
}

// The pseudo-random block of addresses for data-independent addressing.
struct AddressGenerator {
  Argon2Block input{};
  Argon2Block addresses{};

  AddressGenerator(const Layout& layout, uint32_t pass, uint32_t lane, uint32_t slice) {
    input.words[0] = pass;
    input.words[1] = lane;
    input.words[2] = slice;
    input.words[3] = layout.blocks;
    input.words[4] = layout.passes;
    input.words[5] = kTypeArgon2id;
  }

  void Next(Argon2BlockFunction block) {
    static constexpr Argon2Block kZero{};
    ++input.words[6];
    block(kZero, input, addresses, false);
    block(kZero, addresses, addresses, false);
  }
};

// Asks for a block's sixteen cache lines ahead of use.
inline void prefetch(const Argon2Block& block) {
  const char* bytes = reinterpret_cast<const char*>(&block);
  for (size_t offset = 0; offset < kArgon2BlockSize; offset += 64)
    __builtin_prefetch(bytes + offset);
}

// One lane's way through its segment of a slice: which block comes next and
// which block that one refers to, asked for from memory one step ahead.
class SegmentCursor {
 public:
  SegmentCursor(Argon2Block* memory, const Layout& layout, Argon2BlockFunction block, uint32_t pass,
                uint32_t slice, uint32_t lane)
      : memory_(memory),
        layout_(layout),
        block_(block),
        pass_(pass),
        slice_(slice),
        lane_(lane),
        // Argon2id: the first half of the first pass takes its references from
        // a pseudo-random sequence independent of the password, the rest from
        // the previous block's contents.
        data_independent_(pass == 0 && slice < kSlices / 2),
        // The first two blocks of each lane come from the initial hash.
        index_(pass == 0 && slice == 0 ? 2 : 0),
        generator_(layout, pass, lane, slice) {
    if (data_independent_ && index_ % kAddressesPerBlock != 0) generator_.Next(block_);
    locateReference();
  }

  bool Done() const { return index_ == layout_.segment_length; }

  // Computes the next block of the segment, then locates the following one's
  // reference and asks for it.
  void Step() {
    Argon2Block* lane_blocks = memory_ + size_t{lane_} * layout_.lane_length;
    const uint32_t column = slice_ * layout_.segment_length + index_;
    block_(previous(), *reference_, lane_blocks[column], pass_ != 0);
    if (++index_ < layout_.segment_length) locateReference();
  }

 private:
  const Argon2Block& previous() const {
    const uint32_t column = slice_ * layout_.segment_length + index_;
    const Argon2Block* lane_blocks = memory_ + size_t{lane_} * layout_.lane_length;
    return lane_blocks[column == 0 ? layout_.lane_length - 1 : column - 1];
  }

  // The block that block `index` of the segment refers to, given the
  // pseudo-random word it is chosen by.
  const Argon2Block& reference(uint32_t index, uint64_t random) const {
    // The first slice of the first pass can refer only to its own lane.
    const uint32_t ref_lane =
        pass_ == 0 && slice_ == 0 ? lane_ : static_cast<uint32_t>((random >> 32) % layout_.lanes);
    const uint32_t ref_index = referenceIndex(layout_, pass_, slice_, index, ref_lane == lane_,
                                              static_cast<uint32_t>(random));
    return memory_[size_t{ref_lane} * layout_.lane_length + ref_index];
  }

  void locateReference() {
    uint64_t random = 0;
    if (data_independent_) {
      if (index_ % kAddressesPerBlock == 0) generator_.Next(block_);
      random = generator_.addresses.words[index_ % kAddressesPerBlock];
    } else {
      random = previous().words[0];
    }
    reference_ = &reference(index_, random);
    prefetch(*reference_);
  }

  Argon2Block* memory_;
  const Layout& layout_;
  Argon2BlockFunction block_;
  uint32_t pass_;
  uint32_t slice_;
  uint32_t lane_;
  bool data_independent_;
  uint32_t index_;
  AddressGenerator generator_;
  const Argon2Block* reference_ = nullptr;
};

// Fills the segments of lanes first_lane, first_lane + stride, ... in slice
// `slice` of pass `pass`, one block of each lane in turn: while one lane's
// block is computed, the memory the next lane's block refers to is on its way.
void fillSegments(Argon2Block* memory, const Layout& layout, Argon2BlockFunction block,
                  uint32_t pass, uint32_t slice, uint32_t first_lane, uint32_t stride) {
  constexpr size_t kMaxInterleaved = 8;
  for (uint32_t lane = first_lane; lane < layout.lanes;) {
    std::optional<SegmentCursor> cursors[kMaxInterleaved];
    size_t count = 0;
    for (; count < kMaxInterleaved && lane < layout.lanes; ++count, lane += stride) {
      cursors[count].emplace(memory, layout, block, pass, slice, lane);
    }
    // Every segment of a slice has the same length.
    while (!cursors[0]->Done()) {
      for (size_t i = 0; i < count; ++i) cursors[i]->Step();
    }
  }
}

// Overwrites the stack below the caller, where the block function and
// fillSegments kept their copies of blocks.
__attribute__((noinline)) void wipeStack() {
  uint8_t area[32 * kArgon2BlockSize];
  SecureWipe(area, sizeof area);
}

// The processors this thread may run on (at least 1).
uint32_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<uint32_t>(std::max(1, CPU_COUNT(&set)));
}

// Runs every segment of every pass, the lanes of each slice in parallel: on
// as many threads as lanes, at most one per usable processor, each thread
// filling its share of the lanes interleaved.
void fillMemory(Argon2Block* memory, const Layout& layout, Argon2BlockFunction block) {
  const uint32_t wanted = std::min(layout.lanes, usableProcessors());
  // Lane l goes to thread l mod threads; the number of threads is fixed once
  // the helpers are started.
  std::atomic<uint32_t> threads{wanted};
  // The slice being filled; changed only between slices, by the barrier's
  // completion step, which every thread's wait synchronises with.
  uint32_t pass = 0;
  uint32_t slice = 0;
  auto next_slice = [&]() noexcept {
    if (++slice == kSlices) {
      slice = 0;
      ++pass;
    }
  };
  std::barrier sync(static_cast<std::ptrdiff_t>(wanted), next_slice);
  std::atomic<bool> started{false};
  auto work = [&](uint32_t thread) {
    started.wait(false);
    const uint32_t stride = threads.load();
    while (pass < layout.passes) {
      fillSegments(memory, layout, block, pass, slice, thread, stride);
      sync.arrive_and_wait();
    }
    wipeStack();
  };
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(wanted - 1);
    while (helpers.size() + 1 < wanted) {
      helpers.emplace_back(work, static_cast<uint32_t>(helpers.size() + 1));
    }
  } catch (const std::exception&) {
    // Fewer threads than wished: the ones there share the lanes.
    threads.store(static_cast<uint32_t>(helpers.size() + 1));
    for (size_t missing = wanted - 1 - helpers.size(); missing > 0; --missing) {
      sync.arrive_and_drop();
    }
  }
  started.store(true);
  started.notify_all();
  work(0);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace

uint64_t DefaultArgon2BudgetKib(uint64_t physical_bytes) {
  return std::clamp(physical_bytes / 4 / 1024, kMinBudgetKib, kMaxBudgetKib);
}

MemoryGate& Argon2MemoryGate() {
  // Never destroyed: derivations on other threads may still be waiting at it
  // while the process exits.
  static MemoryGate& gate = *new MemoryGate(DefaultArgon2BudgetKib(physicalMemoryBytes()));
  return gate;
}

Result<SecureBytes> Argon2id(ByteView password, ByteView salt, const Argon2Params& params) {
  return Argon2id(Argon2Inputs{.password = password, .salt = salt}, params);
}

Result<SecureBytes> Argon2id(const Argon2Inputs& inputs, const Argon2Params& params) {
  if (Result<void> valid = checkParameters(inputs, params); !valid) {
    return std::unexpected(valid.error());
  }
  const Argon2BlockFunction block = blockFunction(CurrentArgon2Implementation());
  // At least two blocks per segment, and a whole number of segments.
  const uint32_t segment_length = params.memory_kib / (kSlices * params.lanes);
  const Layout layout{.lanes = params.lanes,
                      .lane_length = segment_length * kSlices,
                      .segment_length = segment_length,
                      .blocks = segment_length * kSlices * params.lanes,
                      .passes = params.time_cost};

  // A caller that has gone stops waiting for memory (abandon.h).
  MemoryGate::Lease lease;
  if (const std::function<bool()>* abandoned = AbandonCheck()) {
    std::optional<MemoryGate::Lease> granted =
        Argon2MemoryGate().AcquireUnless(params.memory_kib, *abandoned, kAbandonPoll);
    if (!granted) return Fail("argon2id: " + std::string(kAbandonedMessage));
    lease = std::move(*granted);
  } else {
    lease = Argon2MemoryGate().Acquire(params.memory_kib);
  }
  Memory memory(layout.blocks);
  if (memory.Blocks() == nullptr) return Fail("argon2id: Memory allocation error");
  Argon2Block* const blocks = memory.Blocks();

  // H0, followed by room for the block number and the lane of each first block.
  uint8_t seed[kH0Size + 8];
  {
    Blake2b hash(kH0Size);
    auto add_number = [&](uint64_t value) {
      uint8_t bytes[4];
      storeLE32(bytes, static_cast<uint32_t>(value));
      hash.Update(bytes);
    };
    auto add_bytes = [&](ByteView bytes) {
      add_number(bytes.size());
      hash.Update(bytes);
    };
    add_number(params.lanes);
    add_number(params.length);
    add_number(params.memory_kib);
    add_number(params.time_cost);
    add_number(kVersion);
    add_number(kTypeArgon2id);
    add_bytes(inputs.password);
    add_bytes(inputs.salt);
    add_bytes(inputs.secret);
    add_bytes(inputs.associated_data);
    hash.Final(std::span(seed, kH0Size));
  }
  uint8_t bytes[kArgon2BlockSize];
  for (uint32_t lane = 0; lane < layout.lanes; ++lane) {
    for (uint32_t column = 0; column < 2; ++column) {
      storeLE32(seed + kH0Size, column);
      storeLE32(seed + kH0Size + 4, lane);
      hashLong(bytes, {seed});
      blockFromBytes(blocks[size_t{lane} * layout.lane_length + column], bytes);
    }
  }
  SecureWipe(seed, sizeof seed);

  fillMemory(blocks, layout, block);

  // The tag: H' of the xor of every lane's last block.
  Argon2Block& last = blocks[layout.lane_length - 1];
  for (uint32_t lane = 1; lane < layout.lanes; ++lane) {
    const Argon2Block& other = blocks[size_t{lane} * layout.lane_length + layout.lane_length - 1];
    for (size_t i = 0; i < kArgon2BlockWords; ++i) last.words[i] ^= other.words[i];
  }
  bytesFromBlock(bytes, last);
  SecureBytes out(params.length);
  hashLong(out, {bytes});
  SecureWipe(bytes, sizeof bytes);
  return out;
}

}  // namespace qor99::crypto
