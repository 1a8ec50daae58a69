// The mode-setting properties between the display's object and request
// files: creating them, finding an object's, keeping values in step.
#ifndef ZQ70_EMU_DISPLAY_PROPS_H
#define ZQ70_EMU_DISPLAY_PROPS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "display/display.h"

namespace emu {

// A new property (its id from the display's run-time ids).
uint32_t prop_create(DisplayState &d, const std::string &name, uint32_t flags,
		     std::vector<std::pair<uint64_t, std::string>> enums = {}, std::vector<uint64_t> values = {});
// The property of that name in an object's list, or null.
PropValue *prop_of(DisplayState &d, std::vector<PropValue> &list, const char *name);
// Sets the value of the named property in the list, if the object has it.
void prop_set(DisplayState &d, std::vector<PropValue> &list, const char *name, uint64_t value);

} // namespace emu

#endif
