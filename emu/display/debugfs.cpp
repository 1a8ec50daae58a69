// The display's debugfs files: pipe CRC control and data, connector controls.
//
// "zq70_display_crc_ctl" takes one command per write, "pipe <letter>
// <source>" (a trailing newline allowed), and lists each pipe's source when
// read. "zq70_pipe_<letter>_crc" hands out the pipe's CRC lines, each read
// as many whole lines as fit and are there, waiting for the first.
#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "core/model.h"
#include "display/desc.h"
#include "display/display.h"
#include "sysfs/tree.h"

namespace emu {

namespace {

// A line: the frame in 8 decimal places and five words in 8 hex places,
// blank-separated, and the line end.
constexpr size_t kCrcLine = 54;
// The frame field holds 8 digits: a counter past them (a machine booted
// with a high counter) shows its low digits, so that every line stays
// whole and parses.
constexpr uint32_t kFrameField = 100000000;

// The sources the control file knows; the ones a pipe cannot produce are
// refused there.
enum class SourceUse { Any, Sprite, Never };
struct CrcSource {
	const char *name;
	SourceUse use;
};
constexpr CrcSource kCrcSources[] = {
	{"none", SourceUse::Any},   {"plane1", SourceUse::Any}, {"plane2", SourceUse::Sprite},
	{"pf", SourceUse::Any},     {"pipe", SourceUse::Never}, {"TV", SourceUse::Never},
	{"DP-B", SourceUse::Never}, {"DP-C", SourceUse::Never}, {"DP-D", SourceUse::Never},
	{"auto", SourceUse::Any},
};

std::string pipe_name(int index) { return std::string(1, static_cast<char>('A' + index)); }

bool has_sprite(const DisplayState &d, const Crtc &c)
{
	for (const Plane &p : d.planes)
		if (p.type == PlaneType::Overlay && (p.possible_crtcs & (1u << c.index)))
			return true;
	return false;
}

int crc_command(Model &m, const std::string &cmd)
{
	if (m.machine.display.crc == CrcSupport::None)
		return -ENODEV;
	std::string s = cmd;
	if (!s.empty() && s.back() == '\n')
		s.pop_back();
	std::istringstream in(s);
	std::vector<std::string> words;
	for (std::string w; in >> w;)
		words.push_back(w);
	if (words.size() != 3 || words[0] != "pipe" || words[1].size() != 1 || words[1][0] < 'A' || words[1][0] > 'Z')
		return -EINVAL;
	const CrcSource *src = nullptr;
	for (const CrcSource &c : kCrcSources)
		if (words[2] == c.name)
			src = &c;
	if (!src)
		return -EINVAL;
	size_t index = static_cast<size_t>(words[1][0] - 'A');
	bool none = words[2] == "none";
	DisplayState &d = m.display;
	if (index >= d.crtcs.size())
		return none ? 0 : -EINVAL;
	Crtc &c = d.crtcs[index];
	if (none) {
		c.crc.source = "none";
		c.crc.entries.clear();
		c.crc.have_prev = false;
		m.notify(); // readers waiting for a line give up
		return 0;
	}
	if (src->use == SourceUse::Never || (src->use == SourceUse::Sprite && !has_sprite(d, c)))
		return -EINVAL;
	if (c.crc.source != "none")
		return -EBUSY;
	c.crc.source = src->name;
	return 0;
}

std::string crc_list(Model &m)
{
	std::string s;
	for (const Crtc &c : m.display.crtcs)
		s += "pipe " + pipe_name(c.index) + " " + c.crc.source + "\n";
	return s;
}

ssize_t crc_read(Ctx &x, size_t index, char *buf, size_t n)
{
	if (n < kCrcLine)
		return -EINVAL;
	Model &m = x.m;
	auto pipe = [&m, index]() -> CrcPipe & { return m.display.crtcs[index].crc; };
	if (pipe().source == "none")
		return -EINVAL;
	if (pipe().entries.empty() && x.nonblock)
		return -EAGAIN;
	// Capture on a CRTC that is off waits until it is lit again.
	int r = x.block([&] { return pipe().source == "none" || !pipe().entries.empty(); });
	if (r < 0)
		return r;
	CrcPipe &crc = pipe();
	if (crc.source == "none")
		return -EINVAL;
	size_t lines = std::min(n / kCrcLine, crc.entries.size());
	for (size_t i = 0; i < lines; i++) {
		const CrcEntry &e = crc.entries.front();
		char line[kCrcLine + 1];
		if (m.faults.inject(Fault::CrcUnparsable))
			snprintf(line, sizeof line, "%8s %8s %8s %8s %8s %8s\n", "????????", "????????", "????????",
				 "????????", "????????", "????????");
		else
			snprintf(line, sizeof line, "%8u %8x %8x %8x %8x %8x\n", e.frame % kFrameField, e.words[0],
				 e.words[1], e.words[2], e.words[3], e.words[4]);
		memcpy(buf + i * kCrcLine, line, kCrcLine);
		crc.entries.pop_front();
	}
	return static_cast<ssize_t>(lines * kCrcLine);
}

} // namespace

void display_add_debugfs(Model &m, const std::string &dri_dir)
{
	display_add_connector_debugfs(m, dri_dir);
	// A kernel from before pipe CRCs has neither the control nor the data
	// files.
	if (m.machine.display.crc == CrcSupport::NoControl)
		return;
	SysfsFile ctl;
	ctl.show = [](Ctx &x) { return crc_list(x.m); };
	ctl.store = [](Ctx &x, const std::string &s) { return crc_command(x.m, s); };
	sysfs_add_file(dri_dir + "/zq70_display_crc_ctl", std::move(ctl));
	for (const Crtc &c : m.display.crtcs) {
		SysfsFile data;
		size_t index = static_cast<size_t>(c.index);
		data.read = [index](Ctx &x, char *buf, size_t n) { return crc_read(x, index, buf, n); };
		sysfs_add_file(dri_dir + "/zq70_pipe_" + pipe_name(c.index) + "_crc", std::move(data));
	}
}

} // namespace emu
