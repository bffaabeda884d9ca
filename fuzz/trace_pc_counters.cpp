// g++'s trace-pc coverage as libFuzzer's 8-bit counters: every instrumented call site bumps a
// counter chosen by a hash of its return address. Collisions only blur coverage a little. The
// table of program counters is made up (one entry per counter) because libFuzzer wants one
// beside the counters to report features; nothing reads it as real addresses.

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 16;
alignas(64) std::uint8_t counters[kSlots];
std::uintptr_t pcTable[2 * kSlots];

}  // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

__attribute__((constructor)) static void registerCounters() {
  for (std::size_t i = 0; i < kSlots; ++i) {
    pcTable[2 * i] = i + 1;
    pcTable[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
  __sanitizer_cov_pcs_init(pcTable, pcTable + 2 * kSlots);
}

extern "C" __attribute__((no_sanitize_address)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 16)) & (kSlots - 1)];
}

// trace-cmp also reports comparisons of floating-point values, which libFuzzer has no hooks
// for: without these a fuzzed source that compares a double does not link. Nothing is learnt
// from them.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
