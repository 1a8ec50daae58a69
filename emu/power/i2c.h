// The I2C buses and the MSR device: their node kinds and the bus list.
#ifndef ZQ70_EMU_POWER_I2C_H
#define ZQ70_EMU_POWER_I2C_H

#include <string>
#include <vector>

namespace emu {

class Model;
struct NodeKind;

struct I2cBus {
	std::string name;
	int connector = -1;   // the connector whose monitor is on it (index), -1: none
	bool foreign = false; // the platform's adapter, not the GPU's
};

// The machine's adapters, /dev/i2c-0 on.
std::vector<I2cBus> i2c_buses(Model &m);
// /sys/class/i2c-dev and the adapters' directories under their devices.
void i2c_add_sysfs(Model &m);
// The paths of the machine's I2C and MSR nodes, for its /dev.
std::vector<std::string> power_dev_nodes(Model &m);

extern const NodeKind kMsrNode;
extern const NodeKind kI2cNode;

} // namespace emu

#endif
