// The display's debugfs files: pipe CRC control and data, connector controls.
#include "core/model.h"
#include "display/display.h"

namespace emu {

void display_add_debugfs(Model &, const std::string &) {}

} // namespace emu
