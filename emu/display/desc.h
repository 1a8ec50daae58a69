// The display's section of a machine description.
#ifndef ZQ70_EMU_DISPLAY_DESC_H
#define ZQ70_EMU_DISPLAY_DESC_H

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

class Desc;
struct Machine;

// What the GPU's pipe CRCs are: captured, absent (every control write
// answers ENODEV), or a kernel without the control file.
enum class CrcSupport { Yes, None, NoControl };

// "display": the objects (connectors, encoders, CRTCs, planes) and the
// timing and CRC behaviour. The objects' fields are parsed in desc.cpp.
struct DisplayDesc {
	bool present = true;             // false: a GPU without display
	bool universal_planes = true;    // false: SET_CLIENT_CAP(UNIVERSAL_PLANES) refused
	bool timestamp_monotonic = true; // GET_CAP(TIMESTAMP_MONOTONIC); false: real time
	uint32_t counter_start = 0;      // every CRTC's vblank counter at boot
	uint32_t idle_refresh = 60;      // the vblank rate of a CRTC without a mode
	CrcSupport crc = CrcSupport::Yes;
	uint32_t crc_entries = 128; // lines kept per pipe before the oldest is dropped
};

void parse_display(Desc &d, Machine &m);

} // namespace emu

#endif
