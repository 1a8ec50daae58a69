#ifndef ZQ70_EMU_CORE_CLOCK_H
#define ZQ70_EMU_CORE_CLOCK_H

#include <chrono>

namespace emu {
// The model runs in real time: programs' own sleeps and time-outs stand.
using Clock = std::chrono::steady_clock;
} // namespace emu

#endif
