// The display's debugfs files: pipe CRC control and data, connector controls.
#include "core/model.h"
#include "display/display.h"

namespace emu {

void display_add_debugfs(Model &m, const std::string &dri_dir) { display_add_connector_debugfs(m, dri_dir); }

} // namespace emu
