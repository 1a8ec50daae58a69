// The display: today the console (/dev/tty0 and its text/graphics mode);
// connectors, CRTCs, planes and their timing come here too.
#ifndef ZQ70_EMU_DISPLAY_DISPLAY_H
#define ZQ70_EMU_DISPLAY_DISPLAY_H

#include <cstdint>

namespace emu {

struct NodeKind;

struct DisplayState {
	int console_mode = 0; // KD_TEXT; KD_GRAPHICS is 1
	uint64_t console_mode_sets = 0;
};

extern const NodeKind kConsoleNode;

} // namespace emu

#endif
