// The display: connectors, encoders, CRTCs and planes built from the machine
// description, the framebuffers programs add, the properties and blobs the
// mode-setting requests report, the vblank timer with its flips and events,
// the compositor that scans the bound framebuffers out at every vblank and
// the pipe CRCs it computes, the connectors' debugfs controls, and the
// console (/dev/tty0).
//
// Files of this folder:
//   desc.h/.cpp    the "display" section of a machine description
//   objects.cpp    building the objects from the description, EDIDs, probes
//   kms.cpp        the mode-setting request table (GETRESOURCES ... RMFB)
//   vblank.cpp     the display timer, WAIT_VBLANK, PAGE_FLIP and events
//   events.cpp     the files' event space and the delivery of their events
//   compose.cpp    the scanned-out picture and its CRC
//   debugfs.cpp    the CRC control and data files, connector force/EDID files
//   console.cpp    /dev/tty0
#ifndef ZQ70_EMU_DISPLAY_DISPLAY_H
#define ZQ70_EMU_DISPLAY_DISPLAY_H

#include <drm_mode.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"

namespace emu {

class Model;
struct Ctx;
struct DdcPort;
struct DrmReq;
struct File;
struct NodeKind;
struct Obj;
using ObjRef = std::shared_ptr<Obj>;

// A property object as GETPROPERTY reports it.
struct Property {
	uint32_t id = 0;
	std::string name;
	uint32_t flags = 0;                                 // DRM_MODE_PROP_*
	std::vector<uint64_t> values;                       // range bounds, or enum/bitmask values
	std::vector<std::pair<uint64_t, std::string>> enums; // enum or bitmask entries
};

// An object's property and its current value (for a blob property: the
// blob id, 0 for none).
struct PropValue {
	uint32_t prop = 0;
	uint64_t value = 0;
};

struct Blob {
	uint32_t id = 0;
	std::vector<uint8_t> data;
};

// A connector's connection, as GETCONNECTOR reports it.
inline constexpr uint32_t kConnected = 1, kDisconnected = 2, kConnectionUnknown = 3;

// The connector's debugfs "force" state.
enum class Force { Unspecified, Off, On, Digital };

struct Connector {
	uint32_t id = 0;
	uint32_t type = 0;    // DRM_MODE_CONNECTOR_*
	uint32_t type_id = 1; // the N of "HDMI-A-N"
	std::string name;     // "<type name>-<type id>", as debugfs names its directory
	// What the hardware reports at a probe (from the description).
	uint32_t hw_status = kDisconnected;
	uint32_t mm_width = 0, mm_height = 0;
	std::vector<uint8_t> hw_edid;                // empty: no EDID
	std::vector<drm_mode_modeinfo> edid_modes;  // the modes the monitor's own EDID gives
	std::vector<drm_mode_modeinfo> fixed_modes; // modes of a forced connector without EDID
	std::vector<drm_mode_modeinfo> stereo_modes; // shown only to a client with the stereo cap
	std::vector<uint32_t> encoders;
	// Controls (debugfs), taking effect at the next probe.
	Force force = Force::Unspecified;
	std::vector<uint8_t> edid_override; // empty: none
	// The state of the last probe, as GETCONNECTOR reports it.
	uint32_t status = kDisconnected;
	std::vector<drm_mode_modeinfo> modes;
	uint32_t edid_blob = 0;
	// The link and power state.
	uint32_t encoder = 0; // current encoder id, 0 = none
	uint64_t dpms = DRM_MODE_DPMS_ON;
	std::vector<PropValue> props; // in the order GETCONNECTOR lists them
};

struct Encoder {
	uint32_t id = 0;
	uint32_t type = 0; // DRM_MODE_ENCODER_*
	uint32_t possible_crtcs = 0, possible_clones = 0;
	uint32_t crtc = 0; // current CRTC id, 0 = none
};

struct Framebuffer {
	uint32_t id = 0;
	uint64_t owner = 0; // the file that added it; removed at its release
	ObjRef obj;         // the object of plane 0 (the formats modelled are single-plane)
	uint32_t width = 0, height = 0;
	uint32_t pitch = 0, offset = 0;
	uint32_t format = 0; // fourcc (ADDFB's bpp/depth pairs map to one)
	uint32_t bpp = 0, depth = 0;
	uint32_t tiling = 0; // the object's tiling when the fb was added
};

enum class PlaneType { Overlay = 0, Primary = 1, Cursor = 2 };

struct Plane {
	uint32_t id = 0;
	PlaneType type = PlaneType::Overlay;
	uint32_t possible_crtcs = 0; // bit i: CRTC index i
	std::vector<uint32_t> formats;
	uint32_t rotations = 0; // supported rotation bits; 0: no "rotation" property
	uint32_t rotation = DRM_MODE_ROTATE_0;
	// Current state. A primary or cursor plane mirrors its CRTC's primary
	// framebuffer or cursor when set through the legacy requests.
	uint32_t crtc = 0, fb = 0; // ids, 0 = off
	int32_t crtc_x = 0, crtc_y = 0;
	uint32_t crtc_w = 0, crtc_h = 0;
	uint32_t src_x = 0, src_y = 0, src_w = 0, src_h = 0; // 16.16
	std::vector<PropValue> props;
};

// A vblank request waiting for its sequence: a blocking WAIT_VBLANK (woken
// through the model's condition) or an event to send to a file.
struct VblankWait {
	uint64_t file = 0;
	uint32_t target = 0;
	bool event = false;
	uint64_t user_data = 0;
	uint64_t seq = 0;  // the blocking request's number; its reply is filled in when done
	bool done = false; // set with reply_seq and reply_ts when the target is reached
	uint32_t reply_seq = 0;
	int64_t reply_ts_us = 0;
};

struct PendingFlip {
	uint64_t file = 0;
	uint32_t fb = 0;
	bool event = false;
	uint64_t user_data = 0;
	uint32_t target = 0; // the vblank at which it completes
	uint32_t shown = 0;  // the CRTC's framebuffer at the request
};

// A pipe's CRC capture (debugfs "zq70_display_crc_ctl", "zq70_pipe_X_crc").
struct CrcEntry {
	uint32_t frame = 0;
	std::array<uint32_t, 5> words{};
};

struct CrcPipe {
	std::string source = "none";
	std::deque<CrcEntry> entries; // oldest first, bounded
	std::array<uint32_t, 5> prev{}; // the words of the frame before (for a fault)
	bool have_prev = false;
	bool skipped = false; // the last frame got no line: the timer was late
};

struct Crtc {
	uint32_t id = 0;
	int index = 0; // the pipe
	// Mode-setting state.
	bool enabled = false; // a mode is set
	drm_mode_modeinfo mode{};
	uint32_t fb = 0;      // primary framebuffer id, as GETCRTC reports it
	uint32_t scan_fb = 0; // the one the compositor scans out (fb, but for a fault)
	uint32_t x = 0, y = 0;
	uint64_t dpms = DRM_MODE_DPMS_ON; // the lowest DPMS of its connectors
	// The legacy cursor.
	ObjRef cursor;
	uint32_t cursor_w = 0, cursor_h = 0;
	int32_t cursor_x = 0, cursor_y = 0;
	uint32_t gamma_size = 256;
	// Vblank timing: the counter runs whether or not the CRTC is lit, at
	// the period of its mode (or the description's idle period).
	uint32_t counter = 0;           // the last vblank processed by the timer
	Clock::time_point last_vblank;  // when it was processed (nominal time)
	std::chrono::nanoseconds period{16666667};
	int64_t last_ts_us = 0; // the nominal timestamp of vblank `counter`
	Clock::time_point t0; // nominal time of vblank `base`, since the last rate change
	uint32_t base = 0, rate = 60; // vblank n comes at t0 + (n - base) s / rate
	std::vector<VblankWait> waits;
	std::unique_ptr<PendingFlip> flip;
	CrcPipe crc;
	bool lit() const { return enabled && fb != 0 && dpms == DRM_MODE_DPMS_ON; }
};

// A file's events on their way: the packets sent to its descriptor that it
// may not have read yet, and the events its descriptor could not take yet
// (sent before any new one).
struct EventQueue {
	struct Packet {
		uint32_t events = 0;
		uint32_t truesize = 0; // what the packet holds of the socket's send buffer
	};
	std::deque<Packet> sent;                 // oldest first
	std::vector<drm_event_vblank> backlog; // oldest first
};

struct VblankTimer;

// A CRTC as runtime power last saw it (power.cpp): lit, holding its
// reference, driving a connector other than eDP (a power well).
struct CrtcPower {
	bool lit = false, holds = false, well = false;
};

struct DisplayState {
	std::vector<Connector> connectors; // resource order
	std::vector<Encoder> encoders;
	std::vector<Crtc> crtcs; // index = pipe
	std::vector<Plane> planes;
	std::map<uint32_t, Framebuffer> fbs;
	std::map<uint32_t, Property> props;
	std::map<uint32_t, Blob> blobs;
	uint32_t next_id = 100; // for framebuffers, blobs and properties made at run time
	// The console (/dev/tty0).
	int console_mode = 0; // KD_TEXT; KD_GRAPHICS is 1
	uint64_t console_mode_sets = 0;
	// Counters for the report.
	uint64_t vblanks = 0, flips = 0, events_sent = 0;
	// Framebuffers added over the run (a program that should reuse its
	// framebuffers shows here), and the most alive at once (one that should
	// remove them before it makes others shows here).
	uint64_t fbs_added = 0;
	size_t fbs_peak = 0;
	// SETCRTC requests over the run (a program's count of mode sets).
	uint64_t mode_sets = 0;
	// Runtime power: each CRTC as it last saw it, by pipe, and the CRTCs
	// lit or switched off (the modesets a fault counts).
	std::vector<CrtcPower> crtc_power;
	uint64_t power_modesets = 0;
	std::shared_ptr<VblankTimer> timer; // the display timer while it runs (vblank.cpp)
	std::map<uint64_t, EventQueue> events; // by file id (events.cpp)
};

// ---- objects.cpp ------------------------------------------------------------
// Builds the display the description has (connectors, encoders, CRTCs,
// planes, properties) and probes every connector once, as at boot.
void display_init(Model &m);
Connector *display_connector(DisplayState &d, uint32_t id);
Encoder *display_encoder(DisplayState &d, uint32_t id);
Crtc *display_crtc(DisplayState &d, uint32_t id);
Plane *display_plane(DisplayState &d, uint32_t id);
// The CRTC a connector is driven by, through its encoder (null: none).
Crtc *display_connector_crtc(DisplayState &d, const Connector &k);
Framebuffer *display_fb(DisplayState &d, uint32_t id);
// Takes the force and EDID-override controls into account (a GETCONNECTOR
// with count_modes 0): status, modes and the EDID blob are re-read.
// suspended: the GPU was runtime-suspended when the probe came (where the
// faults of a probe that finds the hardware asleep strike).
void display_probe(Model &m, Connector &c, bool suspended = false);
// One directory per connector in the GPU's debugfs directory, named as the
// connector ("eDP-1"), holding "force" and "edid_override".
void display_add_connector_debugfs(Model &m, const std::string &dri_dir);
const char *display_force_name(Force f); // as the force file reads it

// ---- power.cpp --------------------------------------------------------------
// Brings the CRTCs' runtime-power references up to date with what is lit:
// each lit CRTC holds one, and power is told how many are lit. Called
// wherever a CRTC may light or go dark (or change the connectors it
// drives): the switch-off, the commits of SETCRTC and SETPLANE, DPMS.
void display_power_sync(Model &m);
// A connector probed under a short reference (GETCONNECTOR with
// count_modes 0, a connector's status or edid file): the GPU is awake for
// it, and the faults of its path strike here. c null: the reference alone.
void display_probe_powered(Ctx &x, Connector *c);
// What the display redoes as the GPU runtime-resumes (faults only).
void display_runtime_resume(Model &m);

// ---- kms.cpp ----------------------------------------------------------------
// The file is going: its framebuffers are removed (switching off what shows
// them) and its pending events dropped.
void display_release_file(Model &m, File &f);
// GET_PIPE_FROM_CRTC_ID, the driver's request.
long display_pipe_from_crtc(DrmReq &r);

// ---- vblank.cpp -------------------------------------------------------------
// The display timer thread: started after the model is built, stopped
// before it goes.
void display_timer_start(Model &m);
void display_timer_stop(Model &m);
long display_wait_vblank(DrmReq &r); // DRM_IOCTL_WAIT_VBLANK
long display_page_flip(DrmReq &r);   // DRM_IOCTL_MODE_PAGE_FLIP
// A CRTC was lit (a modeset or DPMS on): returns at the next vblank
// boundary, as a real modeset takes at least a frame.
int display_crtc_on(Ctx &x, Crtc &c);
// A CRTC goes dark (disable or DPMS off): pending flips complete at their
// vblank first (the call waits), then pending vblank events are sent at once.
int display_crtc_off(Ctx &x, Crtc &c);
// Drops what a file had pending (events, flips).
void display_vblank_release(Model &m, File &f);
// The timestamp clock GET_CAP reports (1: monotonic).
uint64_t display_timestamp_monotonic(Model &m);

// ---- events.cpp -------------------------------------------------------------
// Room in the file's event space for one more event: 0 or -ENOMEM.
int display_reserve_event(Model &m, uint64_t file);
// Sends each file its events (in order, after what its descriptor could not
// take before); none is dropped.
void display_send_events(Model &m, std::map<uint64_t, std::vector<drm_event_vblank>> &files);

// ---- compose.cpp / debugfs.cpp ----------------------------------------------
// Called by the timer at each vblank of a lit CRTC: computes the picture and,
// when the pipe captures, its CRC line.
void display_scanout(Model &m, Crtc &c);
// The GPU's debugfs directory's display files: CRC control and data, one
// directory per connector ("<name>/force", "<name>/edid_override").
void display_add_debugfs(Model &m, const std::string &dri_dir);

// ---- ddc.cpp ----------------------------------------------------------------
// Each connector's DDC lines, in resource order, and the EDID its monitor
// answers with on them (the I2C buses' hooks).
std::vector<DdcPort> display_ddc_ports(Model &m);
std::vector<uint8_t> display_ddc_edid(Model &m, int connector);

// ---- sysfs.cpp --------------------------------------------------------------
// Each connector's directory under the card's directory card_dir (card:
// "card0"), "<card>-<connector>", and its link in class/drm.
void display_add_sysfs(Model &m, const std::string &card_dir, const std::string &card);

extern const NodeKind kConsoleNode;

} // namespace emu

#endif
