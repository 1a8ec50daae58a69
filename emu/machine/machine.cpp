/*
 * Builds a machine description in layers: default_machine() gives the starting point, and
 * apply_description() overwrites what a JSON text names. kSections drives the parsing, and its
 * functions write through the MachineSections view into the same Machine. Errors thrown while
 * parsing are turned into a false return with a message, to which load_machine() adds the path.
 */
#include "machine/machine.h"

#include <fstream>
#include <sstream>

#include "core/desc.h"
#include "zelto_pciids.h"

#ifndef ZQ70_EMU_MACHINES_DIR
#define ZQ70_EMU_MACHINES_DIR "machines"
#endif

namespace emu {

namespace {

void parse_kmsg(Desc &d, MachineSections &mc)
{
	d.get("capacity", mc.kmsg.capacity);
	// A capacity of 0 in the description becomes 1 instead of an error.
	if (mc.kmsg.capacity < 1)
		mc.kmsg.capacity = 1;
}

// The sections, parsed in this order (the GPU's first: its device ID sets
// the defaults that the rest may refine).
struct Section {
	const char *key;
	void (*parse)(Desc &, MachineSections &);
};
const Section kSections[] = {
	{"gpu", parse_gpu},         {"timing", parse_timing}, {"drm", parse_drm},   {"pci", parse_pci},
	{"modules", parse_modules}, {"power", parse_power},   {"kmsg", parse_kmsg},
	{"display", parse_display},
};

} // namespace

MachineSections machine_sections(Machine &m)
{
	return {m.name, m.gpu, m.timing, m.drm, m.pci, m.modules, m.power, m.display, m.kmsg, m.faults};
}

Machine default_machine()
{
	Machine m;
	m.gpu.vendor_id = ZELTO_VENDOR_ID;
	// A generation-7 laptop with every path the suite uses.
	m.gpu.device_id = zelto_pciids::first_with_role(ZELTO_ROLE_TOLMARK);
	m.pci.pch_device_id = 0x3C02;
	// Must follow the device ID above, which the defaults depend on.
	gpu_gen_defaults(m.gpu);
	return m;
}

// Changes m in place, so after a failure m keeps whatever was applied before the error.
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
		Desc top(j, "");
		top.get("name", m.name);
		MachineSections ms = machine_sections(m);
		for (const Section &s : kSections) {
			// A section left out keeps its present values.
			if (!top.has(s.key))
				continue;
			Desc d = top.object(s.key);
			s.parse(d, ms);
			d.finish();
		}
		if (top.has("faults")) {
			const json &f = top.raw("faults");
			if (!f.is_object())
				top.fail("faults", "expected an object of fault names");
			for (auto &[k, v] : f.items()) {
				if (!v.is_string() && !v.is_null() && !v.is_boolean())
					throw DescError("faults." + k + ": expected an argument string");
				// A false value skips the entry and does not clear a fault set earlier; true and
				// null both set it with an empty argument.
				if (v.is_boolean() && !v.get<bool>())
					continue;
				std::string ferr;
				if (!m.faults.set(k, v.is_string() ? v.get<std::string>() : "", ferr))
					throw DescError("faults." + k + ": " + ferr);
			}
		}
		top.finish();
	} catch (const std::exception &e) {
		err = std::string("bad machine description: ") + e.what();
		return false;
	}
	return true;
}

bool load_machine(Machine &m, const std::string &file_or_name, std::string &err)
{
	std::string path = file_or_name;
	// With the default directory, "foo" becomes machines/foo.json, while "foo.json" and "./foo"
	// are opened as given.
	if (path.find('/') == std::string::npos && path.find(".json") == std::string::npos)
		path = std::string(ZQ70_EMU_MACHINES_DIR) + "/" + file_or_name + ".json";
	std::ifstream in(path);
	if (!in) {
		err = "cannot read machine description " + path;
		return false;
	}
	std::stringstream ss;
	ss << in.rdbuf();
	if (!apply_description(m, ss.str(), err)) {
		err = path + ": " + err;
		return false;
	}
	return true;
}

} // namespace emu
