// GCC instruments code with __sanitizer_cov_trace_pc, which libFuzzer no longer supports; it
// reads 8-bit counters instead. The link redirects the hook here (--wrap), and this maps every
// instrumented call site onto a fixed table of counters by its return address. Built without
// coverage and without sanitizer checks: it runs at every branch of the instrumented code.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);

namespace {

constexpr std::size_t kSlots = 1 << 16;
std::uint8_t counters[kSlots];
std::uintptr_t pcTable[2 * kSlots];

struct Registration {
  Registration() {
    for (std::size_t i = 0; i < kSlots; ++i) pcTable[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
    __sanitizer_cov_pcs_init(pcTable, pcTable + 2 * kSlots);
  }
} registration;

}  // namespace

extern "C" void __wrap___sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  counters[(pc ^ (pc >> 15)) & (kSlots - 1)]++;
}

// Floating-point comparisons have no libFuzzer counterpart.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
