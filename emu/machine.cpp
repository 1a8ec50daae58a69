/*
 * Builds the description of the emulated machine in layers. default_machine() starts from a device
 * ID and derives the generation's features from it; load_machine() reads a JSON file and hands its
 * text to apply_description(), which changes just the fields the text names. Several descriptions
 * can be laid over one Machine, the later one winning. Parsing and range errors are thrown inside
 * apply_description() and come out as false with a message in err.
 */
#include "machine.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "zelto_pciids.h"

#ifndef ZQ70_EMU_MACHINES_DIR
// This fallback is relative, so names are then looked up under the working directory; a build can
// define another directory.
#define ZQ70_EMU_MACHINES_DIR "machines"
#endif

namespace emu {

// A fault can be switched on only if its name stands here, because known_fault() guards the
// descriptions and the command line alike. The null entry at the end stops that search and must
// stay last.
const FaultInfo kFaults[] = {
	{"kernel-warning", "a kernel warning (level 4) is logged each time a reader seeks to the end "
	                   "of the kernel log, i.e. inside every subtest's window; ARG is its text"},
	{"kernel-message", "every GEM_SW_FINISH makes the driver log a kernel message; ARG is "
	                   "LEVEL:TEXT (level 4 when no level is given)"},
	{"ring-stop-readback", "the ring-stop file reads back 0x1 more than was written"},
	{"no-mmap-version", "GETPARAM 29 (mmap interface version) is unknown: no write-combined maps"},
	{"userptr-unsync-only", "GEM_USERPTR is refused unless the unsynchronised flag is set"},
	{"no-context-param", "the context get- and set-parameter requests are unknown"},
	{"context-getparam-refused", "reading a context parameter is refused"},
	{"no-rtcwake", "the machine has no suspend command"},
	{"mmap-gtt-refused", "GTT mappings are refused once ARG were granted"},
	{"wait-unknown", "GEM_WAIT is an unknown request"},
	{"client-list-endless", "the client list never ends and never shows the caller"},
	{"freq-invalid-accepted", "a frequency limit outside the range is accepted and ignored"},
	{"autosuspend-refused", "the GPU's autosuspend_delay_ms refuses every write"},
	{"drop-caches-ignored", "writes to zq70_gem_drop_caches are accepted and do nothing"},
	{"client-unauthenticated", "GET_CLIENT reports every client as not authenticated"},
	{"wait-ignores-timeout", "GEM_WAIT waits until the object is idle whatever its time-out"},
	{"wait-no-time-left", "a GEM_WAIT that succeeds reports no time left"},
	{"busy-always-idle", "GEM_BUSY answers idle for a busy object"},
	{"set-domain-no-wait", "GEM_SET_DOMAIN moves the object without waiting for the GPU"},
	{"reloc-not-applied", "stale relocations are written back to the caller but not into the batch"},
	{"blit-drops-last-row", "every blit leaves out the last row of its rectangle"},
	{"fill-wrong-colour", "colour fills write the colour's bitwise complement"},
	{"copy-ignores-src-tiling", "copies read a source flagged tiled as if it were linear"},
	{"userptr-not-aliased", "GEM_USERPTR makes an object holding a copy of the user pages"},
	{"caching-not-honoured", "GEM_SET_CACHING is accepted and reported but snooping stays as it was"},
	{"hang-undetected", "a hung request is never reset"},
	{"early-completion", "a request is done at its start and its effects land its cost (at least 1 ms) later"},
	{"freq-limits-unchecked", "gt_min/max_freq_mhz accept values outside [RPn, RP0] (crossing the "
	                          "other limit is still refused)"},
	{"freq-cur-escapes", "gt_cur_freq_mhz reads RP0 whatever the limits"},
	{"freq-read-stall", "reading gt_cur_freq_mhz while a limit differs from its boot value takes "
	                    "ARG ms (2000): a window to signal a program that has the GPU pinned"},
	{"rc6-stuck", "the render C-state residency counters never grow"},
	{"rc6-while-busy", "the render C-state residency counters grow while the GPU is busy too"},
	{"suspend-loses-linear", "suspend to RAM zeroes the contents of every untiled object"},
	{"suspend-scrambles-tiled", "resume restores each tiled object's fence one object off: onto the "
	                            "object mapped through the aperture after it, whose contents are "
	                            "then permuted by the tile layout, while the tiled object's aperture "
	                            "view shows its raw tiles"},
	{nullptr, nullptr},
};

bool known_fault(const std::string &name)
{
	for (const FaultInfo *f = kFaults; f->name; f++)
		if (name == f->name)
			return true;
	return false;
}

// Overwrites the features that follow from the generation, whatever they held before. Callers
// therefore set device_id first and apply explicit choices afterwards.
static void set_gen_defaults(Machine &m)
{
	// A negative answer means that the table does not know the ID; the generation already in m is
	// then used.
	int g = zelto_pciid_gen(m.device_id);
	if (g < 0)
		g = m.gen;
	m.gen = g;
	// Generation 5, for example, gets the bsd ring but no blt ring, 16 fences, no contexts and 4
	// MiB of registers; generation 3 gets neither ring, 8 fences and 512 KiB.
	m.has_bsd = g >= 5;
	m.has_blt = g >= 6;
	m.has_vebox = zelto_is_tolmark(m.device_id) || g >= 8;
	m.llc = g >= 6 && !zelto_is_gen8lp(m.device_id);
	m.aliasing_ppgtt = g >= 6;
	m.fences = g >= 4 ? 16 : 8;
	m.contexts = g >= 6;
	m.mmio_size = g < 5 ? 512u << 10 : 4u << 20;
}

Machine default_machine()
{
	Machine m;
	m.vendor_id = ZELTO_VENDOR_ID;
	// A generation-7 laptop with every path the suite uses.
	m.device_id = zelto_pciids::first_with_role(ZELTO_ROLE_TOLMARK);
	m.pch_device_id = 0x3C02;
	set_gen_defaults(m);
	return m;
}

// JSON has no hexadecimal numbers, so IDs and sizes may also be strings. Base 0 takes the prefix
// into account: "0x1f" gives 31 and "010" gives 8. A string without a number throws, which
// apply_description() turns into an error.
static uint64_t num(const nlohmann::json &v)
{
	if (v.is_string())
		return std::stoull(v.get<std::string>(), nullptr, 0);
	return v.get<uint64_t>();
}

// Fields are written to m as they are read, with no rollback: after a false return m may hold part
// of the description and should not be used further.
bool apply_description(Machine &m, const std::string &text, std::string &err)
{
	using nlohmann::json;
	json j;
	try {
		j = json::parse(text);
	} catch (const std::exception &e) {
		err = std::string("bad machine description: ") + e.what();
		return false;
	}
	try {
		if (j.contains("name"))
			m.name = j["name"].get<std::string>();
		if (j.contains("gpu")) {
			// Indexing a const json object with an absent key is undefined, so each key is tested
			// with contains() before it is read.
			const json &g = j["gpu"];
			// Read ahead of device_id because it is the fallback for an ID outside the table. For
			// a known ID the table's generation replaces it.
			if (g.contains("gen"))
				m.gen = g["gen"].get<int>();
			if (g.contains("device_id")) {
				m.device_id = static_cast<uint32_t>(num(g["device_id"]));
				// Resets rings, LLC, fences and the other derived features, so it has to come
				// before the keys below; an explicit "llc": false then survives beside a device ID
				// that implies true.
				set_gen_defaults(m);
			}
			if (g.contains("revision"))
				m.revision = static_cast<uint32_t>(num(g["revision"]));
			if (g.contains("rings")) {
				// The list replaces the derived rings instead of adding to them: ["render", "blt"]
				// leaves blt alone switched on. "render" is accepted but has no flag to set.
				m.has_bsd = m.has_blt = m.has_vebox = false;
				for (auto &r : g["rings"]) {
					std::string s = r.get<std::string>();
					if (s == "bsd")
						m.has_bsd = true;
					else if (s == "blt")
						m.has_blt = true;
					else if (s == "vebox")
						m.has_vebox = true;
					else if (s != "render")
						throw std::runtime_error("unknown ring " + s);
				}
			}
			if (g.contains("llc"))
				m.llc = g["llc"].get<bool>();
			if (g.contains("aliasing_ppgtt"))
				m.aliasing_ppgtt = g["aliasing_ppgtt"].get<bool>();
			if (g.contains("fences"))
				m.fences = g["fences"].get<int>();
			if (g.contains("mmap_version"))
				m.mmap_version = g["mmap_version"].get<int>();
			if (g.contains("wc_mmap"))
				m.wc_mmap = g["wc_mmap"].get<bool>();
			if (g.contains("contexts"))
				m.contexts = g["contexts"].get<bool>();
			if (g.contains("gtt_size"))
				m.gtt_size = num(g["gtt_size"]);
			if (g.contains("aperture_size"))
				m.aperture_size = num(g["aperture_size"]);
			if (g.contains("mmio_size"))
				m.mmio_size = num(g["mmio_size"]);
		}
		if (j.contains("drm") && j["drm"].contains("cards")) {
			// A given list replaces the default card, so an empty one leaves a machine without
			// cards.
			m.cards.clear();
			for (auto &c : j["drm"]["cards"]) {
				CardDesc d;
				if (c.contains("index"))
					d.index = c["index"].get<int>();
				if (c.contains("driver"))
					d.driver = c["driver"].get<std::string>();
				if (c.contains("render"))
					d.render = c["render"].get<bool>();
				// DRM numbers its primary nodes from 0 to 63 and its render nodes from 128 to 191,
				// so index 63 still fits as renderD191.
				if (d.index < 0 || d.index > 63)
					throw std::runtime_error("card index out of range");
				m.cards.push_back(d);
			}
		}
		if (j.contains("pci")) {
			const json &p = j["pci"];
			if (p.contains("audio"))
				m.audio = p["audio"].get<bool>();
			if (p.contains("pch"))
				m.pch = p["pch"].get<bool>();
			if (p.contains("pch_device_id"))
				m.pch_device_id = static_cast<uint32_t>(num(p["pch_device_id"]));
			if (p.contains("audio_device_id"))
				m.audio_device_id = static_cast<uint32_t>(num(p["audio_device_id"]));
			if (p.contains("audio_class"))
				m.audio_class = static_cast<uint32_t>(num(p["audio_class"]));
		}
		if (j.contains("modules")) {
			const json &p = j["modules"];
			if (p.contains("prefault_disable"))
				m.prefault_param = p["prefault_disable"].get<bool>();
			if (p.contains("lowmemorykiller"))
				m.lowmemorykiller = p["lowmemorykiller"].get<bool>();
			if (p.contains("hda_power_save"))
				m.hda_power_save = p["hda_power_save"].get<bool>();
		}
		if (j.contains("timing")) {
			const json &t = j["timing"];
			if (t.contains("latency_us"))
				m.latency_us = t["latency_us"].get<uint64_t>();
			if (t.contains("fill_px_per_s"))
				m.fill_px_per_s = t["fill_px_per_s"].get<double>();
			if (t.contains("copy_px_per_s"))
				m.copy_px_per_s = t["copy_px_per_s"].get<double>();
			if (t.contains("hangcheck_ms"))
				m.hangcheck_ms = t["hangcheck_ms"].get<uint64_t>();
			// Zero is raised to 1, so that a ring has room for at least one request.
			if (t.contains("max_outstanding"))
				m.max_outstanding = std::max(1u, t["max_outstanding"].get<unsigned>());
			if (t.contains("copy_pixels"))
				m.copy_pixels = t["copy_pixels"].get<bool>();
			// Both rates are checked even if one was given. A request's time is its pixels divided
			// by the rate, which needs a positive divisor.
			if (m.fill_px_per_s <= 0 || m.copy_px_per_s <= 0)
				throw std::runtime_error("timing rates must be positive");
		}
		if (j.contains("power")) {
			const json &p = j["power"];
			if (p.contains("autosuspend_delay_ms"))
				m.autosuspend_delay_ms = p["autosuspend_delay_ms"].get<long>();
			if (p.contains("freq_rpn"))
				m.freq_rpn = p["freq_rpn"].get<uint32_t>();
			if (p.contains("freq_rp1"))
				m.freq_rp1 = p["freq_rp1"].get<uint32_t>();
			if (p.contains("freq_rp0"))
				m.freq_rp0 = p["freq_rp0"].get<uint32_t>();
			// The check sees the merged values, not just those in the text: over the defaults, a
			// freq_rpn of 700 alone is refused because RP1 is still 650.
			if (!(m.freq_rpn <= m.freq_rp1 && m.freq_rp1 <= m.freq_rp0) || m.freq_rpn == 0)
				throw std::runtime_error("frequencies must satisfy 0 < RPn <= RP1 <= RP0");
			if (p.contains("rc6_enable"))
				m.rc6_enable = p["rc6_enable"].get<int>();
			if (p.contains("rc6p"))
				m.rc6p = p["rc6p"].get<bool>();
			if (p.contains("rc6pp"))
				m.rc6pp = p["rc6pp"].get<bool>();
			if (p.contains("rc6_ratio"))
				m.rc6_ratio = p["rc6_ratio"].get<double>();
			if (m.rc6_ratio < 0)
				throw std::runtime_error("rc6_ratio must not be negative");
		}
		if (j.contains("kmsg") && j["kmsg"].contains("capacity"))
			m.kmsg_capacity = j["kmsg"]["capacity"].get<size_t>();
		// Stands outside the key's test, so it also corrects a capacity of 0 that m brought along.
		if (m.kmsg_capacity < 1)
			m.kmsg_capacity = 1;
		if (j.contains("faults")) {
			// Adds to the faults already in m, and a repeated name takes the new argument. A
			// string is the argument; another value, even false, switches the fault on with an
			// empty one.
			for (auto &[k, v] : j["faults"].items()) {
				if (!known_fault(k))
					throw std::runtime_error("unknown fault " + k);
				m.faults[k] = v.is_string() ? v.get<std::string>() : "";
			}
		}
	} catch (const std::exception &e) {
		err = std::string("bad machine description: ") + e.what();
		return false;
	}
	return true;
}

bool load_machine(Machine &m, const std::string &file_or_name, std::string &err)
{
	std::string path = file_or_name;
	// A bare name such as "old" becomes old.json in the machines directory; "./old" and "old.json"
	// are taken as paths, the latter from the working directory.
	if (path.find('/') == std::string::npos && path.find(".json") == std::string::npos)
		path = std::string(ZQ70_EMU_MACHINES_DIR) + "/" + file_or_name + ".json";
	std::ifstream in(path);
	if (!in) {
		err = "cannot read machine description " + path;
		return false;
	}
	std::stringstream ss;
	// An empty file gives an empty text, which the JSON parser refuses, so it ends as an error and
	// not as an unchanged machine.
	ss << in.rdbuf();
	return apply_description(m, ss.str(), err);
}

} // namespace emu
