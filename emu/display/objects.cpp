// Building the display from the machine description, and probing connectors.
#include "core/model.h"
#include "display/display.h"

namespace emu {

template <typename T>
static T *find_by_id(std::vector<T> &v, uint32_t id)
{
	for (T &o : v)
		if (o.id == id)
			return &o;
	return nullptr;
}

Connector *display_connector(DisplayState &d, uint32_t id) { return find_by_id(d.connectors, id); }
Encoder *display_encoder(DisplayState &d, uint32_t id) { return find_by_id(d.encoders, id); }
Crtc *display_crtc(DisplayState &d, uint32_t id) { return find_by_id(d.crtcs, id); }
Plane *display_plane(DisplayState &d, uint32_t id) { return find_by_id(d.planes, id); }

Framebuffer *display_fb(DisplayState &d, uint32_t id)
{
	auto it = d.fbs.find(id);
	return it == d.fbs.end() ? nullptr : &it->second;
}

void display_init(Model &) {}

void display_probe(Model &, Connector &) {}

void display_add_connector_debugfs(Model &, const std::string &) {}

} // namespace emu
