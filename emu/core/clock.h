#ifndef ZQ70_EMU_CORE_CLOCK_H
#define ZQ70_EMU_CORE_CLOCK_H

#include <chrono>
#include <cstdint>

namespace emu {
// The model runs in real time: programs' own sleeps and time-outs stand.
using Clock = std::chrono::steady_clock;

// The longest latency or delay a description or a fault may give: as long
// as a kernel's delay in milliseconds (an int) reaches, about 24.8 days,
// far below what adding it (and the others) to the clock would overflow.
constexpr uint64_t kMaxLatencyMs = 2147483647;
} // namespace emu

#endif
