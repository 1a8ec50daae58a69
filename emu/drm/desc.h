// The DRM nodes' section of a machine description.
#ifndef ZQ70_EMU_DRM_DESC_H
#define ZQ70_EMU_DRM_DESC_H

#include <string>
#include <vector>

namespace emu {

class Desc;
struct MachineSections;

struct CardDesc {
	int index = 0;               // /dev/dri/card<index>
	std::string driver = "zq70"; // another name: a node of another driver
	bool render = true;          // a render node renderD<128 + index> beside it
};

// "drm": which card indices exist, and whose they are.
struct DrmDesc {
	std::vector<CardDesc> cards = {CardDesc{}};
};

void parse_drm(Desc &d, MachineSections &m);

} // namespace emu

#endif
