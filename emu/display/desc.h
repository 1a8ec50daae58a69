// The display's section of a machine description.
#ifndef ZQ70_EMU_DISPLAY_DESC_H
#define ZQ70_EMU_DISPLAY_DESC_H

#include <drm_mode.h>

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

class Desc;
struct MachineSections;

// The largest framebuffer, and so the largest mode, in either direction.
constexpr uint32_t kDisplayMaxSize = 8192;

// What the GPU's pipe CRCs are: captured, absent (every control write
// answers ENODEV), or a kernel without the control file.
enum class CrcSupport { Yes, None, NoControl };

// What a connected monitor's EDID holds: nothing (no EDID), the base block
// alone, or the base block and a CEA extension.
enum class EdidKind { None, Base, Cea };

// A connector as the hardware has it: what a probe finds when nothing is
// forced or overridden.
struct ConnectorDesc {
	uint32_t id = 0;
	uint32_t type = DRM_MODE_CONNECTOR_Unknown;
	uint32_t type_id = 1;
	bool connected = false;
	uint32_t mm_width = 0, mm_height = 0;
	EdidKind edid = EdidKind::None;
	std::vector<drm_mode_modeinfo> modes;        // the monitor's modes, in the order a probe lists them
	std::vector<drm_mode_modeinfo> stereo_modes; // the monitor's stereo modes (3D layout in the flags)
	std::vector<drm_mode_modeinfo> fixed_modes;  // what a forced connector without EDID reports
	std::vector<uint32_t> encoders;
	std::vector<std::string> extra_props; // "scaling mode", "audio", "Broadcast RGB", before "EDID" and "DPMS"
};

struct EncoderDesc {
	uint32_t id = 0;
	uint32_t type = DRM_MODE_ENCODER_TMDS;
	uint32_t possible_crtcs = 0; // bit i: CRTC index i
};

struct PlaneDesc {
	uint32_t id = 0;
	int type = 0;                // 0 overlay, 1 primary, 2 cursor (the "type" property's values)
	uint32_t possible_crtcs = 0; // a single bit: the plane's pipe
	std::vector<uint32_t> formats;
	uint32_t rotations = 0; // DRM_MODE_ROTATE_* supported; 0: no "rotation" property
};

// "display": the objects (connectors, encoders, CRTCs, planes) and the
// timing and CRC behaviour.
struct DisplayDesc {
	bool present = true;             // false: a GPU without display
	bool universal_planes = true;    // false: SET_CLIENT_CAP(UNIVERSAL_PLANES) refused, no "type" property
	bool timestamp_monotonic = true; // GET_CAP(TIMESTAMP_MONOTONIC); false: real time
	uint32_t counter_start = 0;      // every CRTC's vblank counter at boot
	uint32_t idle_refresh = 60;      // the vblank rate of a CRTC without a mode
	CrcSupport crc = CrcSupport::Yes;
	uint32_t crc_entries = 128;  // lines kept per pipe before the oldest is dropped
	std::vector<uint32_t> crtcs; // ids, in resource order (index = pipe)
	std::vector<EncoderDesc> encoders;
	std::vector<ConnectorDesc> connectors; // resource order
	std::vector<PlaneDesc> planes;         // resource order
	DisplayDesc();
};

void parse_display(Desc &d, MachineSections &m);

// The modes of the built-in table by name ("1920x1080@60", "1920x1080i@60"),
// with the standard timings; false when there is no such mode.
bool display_mode_by_name(const std::string &name, drm_mode_modeinfo &out);
// The refresh rate the kernel computes from a mode's timings, rounded.
uint32_t display_mode_vrefresh(const drm_mode_modeinfo &m);

} // namespace emu

#endif
