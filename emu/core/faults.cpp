/*
 * Builds the fault table from the X-macro list and turns a name with its argument text into a
 * switched-on entry of a FaultConfig. set() looks the row up, checks the argument by the row's
 * kind and only then stores, so a refused call changes nothing but err. FaultSet::number() later
 * parses the stored text.
 */
#include "core/faults.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/clock.h"

namespace emu {

const FaultInfo kFaultCatalogue[kFaultCount] = {
#define ZQ70_EMU_FAULT_ROW(id, name, arg, what) {Fault::id, name, FaultArg::arg, what},
	ZQ70_EMU_FAULTS(ZQ70_EMU_FAULT_ROW)
#undef ZQ70_EMU_FAULT_ROW
};

const FaultInfo *fault_by_name(const std::string &name)
{
	for (const FaultInfo &f : kFaultCatalogue)
		if (name == f.name)
			return &f;
	return nullptr;
}

const char *fault_arg_syntax(FaultArg a)
{
	switch (a) {
	case FaultArg::None: return "";
	case FaultArg::Text: return "[=TEXT]";
	case FaultArg::LevelText: return "[=LEVEL:TEXT]";
	case FaultArg::Count: return "[=N]";
	case FaultArg::Millis: return "[=MS]";
	}
	return "";
}

static bool plain_number(const std::string &s)
{
	// At most 18 digits, so the largest value, 999999999999999999, fits 64 bits and std::stoull
	// cannot throw in set().
	if (s.empty() || s.size() > 18)
		return false;
	for (char c : s)
		if (c < '0' || c > '9')
			return false;
	return true;
}

bool FaultConfig::set(const std::string &name, const std::string &a, std::string &err)
{
	const FaultInfo *f = fault_by_name(name);
	if (!f) {
		err = "unknown fault " + name;
		return false;
	}
	bool ok = true;
	switch (f->arg) {
	case FaultArg::None: ok = a.empty(); break;
	case FaultArg::Text:
	case FaultArg::LevelText: break; // "N:TEXT" with N in 0-7, or TEXT alone
	case FaultArg::Count: ok = a.empty() || plain_number(a); break;
	// A time the clock's arithmetic takes without overflowing.
	case FaultArg::Millis: ok = a.empty() || (plain_number(a) && std::stoull(a) <= kMaxLatencyMs); break;
	}
	if (!ok) {
		err = "fault " + name + ": bad argument \"" + a + "\" (expected " + name + fault_arg_syntax(f->arg) +
		      ")";
		return false;
	}
	size_t i = static_cast<size_t>(f->id);
	on[i] = true;
	arg[i] = a;
	return true;
}

uint64_t FaultSet::number(Fault f, uint64_t def) const
{
	const std::string &a = arg(f);
	// An explicit "0" gives 0, not def; only an empty argument selects the default.
	return a.empty() ? def : strtoull(a.c_str(), nullptr, 10);
}

} // namespace emu
