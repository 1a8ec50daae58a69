// EDIDs: the one a monitor of the description sends, built from its modes,
// and the modes an EDID written to a connector's override file gives.
#ifndef ZQ70_EMU_DISPLAY_EDID_H
#define ZQ70_EMU_DISPLAY_EDID_H

#include <drm_mode.h>

#include <cstdint>
#include <string>
#include <vector>

#include "display/desc.h"

namespace emu {

// A base block with the preferred mode (else the first) as its first
// detailed timing and the monitor's name; with EdidKind::Cea a CEA extension
// listing the modes that have video codes (and the HDMI 3D bit when the
// monitor has stereo modes) and the rest as its detailed timings.
std::vector<uint8_t> edid_build(const ConnectorDesc &c, const std::string &monitor_name);

// Whether the bytes are an EDID a kernel takes: whole 128-byte blocks, the
// header, the blocks it counts present, every block summing to 0.
bool edid_valid(const std::vector<uint8_t> &e);

// The modes an EDID gives, in the order a probe lists them (detailed
// timings, the first preferred; established and standard timings; the CEA
// video codes and detailed timings), duplicates left out; stereo modes (the
// HDMI 3D formats every 3D monitor has) go to stereo.
void edid_parse(const std::vector<uint8_t> &e, std::vector<drm_mode_modeinfo> &modes,
		std::vector<drm_mode_modeinfo> &stereo);

} // namespace emu

#endif
