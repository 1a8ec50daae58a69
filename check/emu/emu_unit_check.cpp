// The emulated machine's parts that need no machine: the fault catalogue
// against the table in emu/README.md, and machine descriptions, whose
// unknown or mistyped keys must be refused by name.
#include <dirent.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/faults.h"
#include "machine/machine.h"

// A generation-8 device of the machine's table, as gen8.json has it.
#define GEN8_ID "0x8c02"

namespace {

using emu::FaultConfig;
using emu::kFaultCatalogue;
using emu::Machine;

// A path that can't be opened gives an empty string rather than an error. For the README this ends
// as an empty fault map, which MatchesTheReadmeTable turns into a failure naming the path.
std::string slurp(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// The rows of the README's fault table: "`name[=ARG]`" -> what it breaks.
std::map<std::string, std::string> readme_faults()
{
	std::map<std::string, std::string> rows;
	std::istringstream in(slurp(EMU_README));
	std::string line;
	// Rows count only after the header line has been seen, so other tables earlier in the README
	// are passed over. The flag is never cleared, because the first line that is not a row ends
	// the loop.
	bool in_table = false;
	while (std::getline(in, line)) {
		// rfind with position 0 can match only at the start of the line, so this is a prefix test
		// that doesn't search the rest.
		if (line.rfind("| fault |", 0) == 0) {
			in_table = true;
			continue;
		}
		if (!in_table)
			continue;
		if (line.rfind("|---", 0) == 0)
			continue;
		if (line.rfind("| `", 0) != 0)
			break;
		// The separator is four characters long, so the text starts at end + 4. In "| `a` | b |"
		// end is 4 and the size 11: the name is substr(3, 1) = "a" and the text substr(8, 1) =
		// "b".
		size_t end = line.find("` | ");
		// Requiring end + 6 characters leaves room for a closing " |" apart from the separator. In
		// "| `a` | |" the two share a space: the size is 9 and end + 4 is 8, so the length taken
		// below would be 9 - 2 - 8, which wraps as an unsigned value.
		if (end == std::string::npos || line.size() < end + 6 || line.compare(line.size() - 2, 2, " |") != 0) {
			// A non-fatal failure, so one run reports every malformed row of the table. The row is
			// left out of the map, and the catalogue comparison may then report its fault as
			// absent too.
			ADD_FAILURE() << "malformed fault row: " << line;
			continue;
		}
		rows[line.substr(3, end - 3)] = line.substr(end + 4, line.size() - 2 - (end + 4));
	}
	return rows;
}

TEST(FaultCatalogue, MatchesTheReadmeTable)
{
	std::map<std::string, std::string> readme = readme_faults();
	ASSERT_FALSE(readme.empty()) << "no fault table in " << EMU_README;
	// Keys join the name and its argument syntax, as in "mmap-gtt-refused[=N]", so a fault whose
	// argument kind differs from the README fails just as a renamed one does.
	std::map<std::string, std::string> catalogue;
	for (const emu::FaultInfo &f : kFaultCatalogue)
		catalogue[std::string(f.name) + emu::fault_arg_syntax(f.arg)] = f.what;
	// The comparison runs both ways: this loop finds faults the README lacks or words differently,
	// and the last one finds README rows with no fault behind them.
	for (auto &[name, what] : catalogue) {
		auto it = readme.find(name);
		if (it == readme.end()) {
			ADD_FAILURE() << "fault " << name << " is not in the README's table";
			continue;
		}
		EXPECT_EQ(it->second, what) << "what " << name << " breaks differs from the README";
	}
	for (auto &[name, what] : readme)
		EXPECT_TRUE(catalogue.count(name)) << "the README lists " << name << ", which the catalogue lacks";
}

TEST(FaultCatalogue, NamesAreUniqueAndIndexed)
{
	for (size_t i = 0; i < emu::kFaultCount; i++) {
		// FaultConfig's on and arg are indexed by the fault's id, and the catalogue by position.
		// The two must agree, so a new fault has to take the same place in the enum and in the
		// table.
		EXPECT_EQ(static_cast<size_t>(kFaultCatalogue[i].id), i);
		// Comparing addresses rather than names is what catches duplicates: a name held by two
		// entries can resolve to only one of them, and the check fails at the other.
		EXPECT_EQ(emu::fault_by_name(kFaultCatalogue[i].name), &kFaultCatalogue[i]);
	}
}

// A fault is switched on by a catalogue name with an argument of its kind.
TEST(FaultConfig, RefusesUnknownNamesAndArgumentsOfTheWrongKind)
{
	struct Case {
		const char *name, *arg;
		const char *err; // null: accepted
	} cases[] = {
		{"wait-unknown", "", nullptr},
		{"mmap-gtt-refused", "3", nullptr},
		{"mmap-gtt-refused", "", nullptr},
		{"freq-read-stall", "3000", nullptr},
		{"kernel-message", "6:some text", nullptr},
		{"kernel-warning", "any text: at all", nullptr},
		{"wait-unknwn", "", "unknown fault wait-unknwn"},
		{"", "", "unknown fault "},
		{"wait-unknown", "1", "fault wait-unknown: bad argument \"1\" (expected wait-unknown)"},
		{"mmap-gtt-refused", "three", "fault mmap-gtt-refused: bad argument \"three\" (expected mmap-gtt-refused[=N])"},
		{"freq-read-stall", "-5", "fault freq-read-stall: bad argument \"-5\" (expected freq-read-stall[=MS])"},
		// A time the clock can add: at most 2^31 - 1 ms.
		{"busy-during-resume", "2147483647", nullptr},
		{"busy-during-resume", "2147483648",
		 "fault busy-during-resume: bad argument \"2147483648\" (expected busy-during-resume[=MS])"},
		{"forcewake-expires", "999999999999999999",
		 "fault forcewake-expires: bad argument \"999999999999999999\" (expected forcewake-expires[=MS])"},
	};
	for (const Case &c : cases) {
		// Each case starts from a fresh configuration, so a fault switched on by an earlier row
		// can't satisfy the check of a later one.
		FaultConfig f;
		std::string err;
		bool ok = f.set(c.name, c.arg, err);
		if (!c.err) {
			EXPECT_TRUE(ok) << c.name << "=" << c.arg << ": " << err;
			// The lookup is dereferenced without a null check, so an accepted row must use a name
			// that is in the catalogue.
			EXPECT_TRUE(f.on[static_cast<size_t>(emu::fault_by_name(c.name)->id)]);
		} else {
			EXPECT_FALSE(ok) << c.name << "=" << c.arg;
			EXPECT_EQ(err, c.err);
		}
	}
}

// Applies the text to m and folds the result into one string: empty means accepted, anything else
// is the error. A refusal that left err empty would therefore read as acceptance.
std::string describe(const std::string &text, Machine &m)
{
	std::string err;
	return emu::apply_description(m, text, err) ? "" : err;
}

// Every key of a description is read by its section: an unknown or
// mistyped one is an error that names it, never the default machine.
TEST(MachineDescription, RefusesUnknownAndMistypedKeysByName)
{
	// A null err here still means refused, unlike in the other tables: only the common prefix of
	// the message is checked. Some rows lean on the default machine, such as freq_rpn 700, which
	// is refused because it breaks the order with frequencies the row leaves unset.
	struct Case {
		const char *json, *err;
	} cases[] = {
		{R"({"nmae": "x"})", "unknown key nmae"},
		{R"({"gpu": {"gtt_sise": 4096}})", "unknown key gpu.gtt_sise"},
		{R"({"gpu": 5})", "gpu: expected an object"},
		{R"({"gpu": {"llc": "yes"}})", "gpu.llc: expected true or false"},
		{R"({"gpu": {"device_id": "0xzz"}})", "gpu.device_id: expected an integer, not \"0xzz\""},
		{R"({"gpu": {"device_id": 4294967296}})", "gpu.device_id: out of range"},
		{R"({"gpu": {"rings": ["render", "blitter"]}})", "gpu.rings: unknown value \"blitter\""},
		{R"({"gpu": {"gtt_size": -1}})", "gpu.gtt_size: must not be negative"},
		{R"({"timing": {"latency_us": -5}})", "timing.latency_us: must not be negative"},
		{R"({"timing": {"copy_pixels": 1}})", "timing.copy_pixels: expected true or false"},
		{R"({"timing": {"fill_px_per_s": 0}})", "timing.fill_px_per_s: must be positive"},
		{R"({"drm": {"cards": [{"index": 0}, {"index": 1, "drivr": "x"}]}})", "unknown key drm.cards[1].drivr"},
		{R"({"drm": {"cards": {"index": 0}}})", "drm.cards: expected a list"},
		{R"({"pci": {"audio": true, "pch_device": 1}})", "unknown key pci.pch_device"},
		{R"({"power": {"rc6_ratio": "1"}})", "power.rc6_ratio: expected a number"},
		{R"({"power": {"freq_rpn": 700}})", "power.freq_rpn: frequencies must satisfy 0 < RPn <= RP1 <= RP0"},
		{R"({"kmsg": {"capacty": 4}})", "unknown key kmsg.capacty"},
		{R"({"modules": {"prefault_disable": null}})", "modules.prefault_disable: expected true or false"},
		{R"({"faults": {"wait-unknwn": ""}})", "faults.wait-unknwn: unknown fault wait-unknwn"},
		{R"({"faults": ["wait-unknown"]})", "faults: expected an object of fault names"},
		{R"({"gpu": {})", nullptr}, // bad JSON: the parser's own message
	};
	for (const Case &c : cases) {
		Machine m = emu::default_machine();
		std::string err = describe(c.json, m);
		// Fatal, so the first description wrongly accepted ends the test and later rows are not
		// tried.
		ASSERT_FALSE(err.empty()) << c.json << " was accepted";
		EXPECT_EQ(err.rfind("bad machine description: ", 0), 0u) << err;
		if (c.err) {
			EXPECT_EQ(err, std::string("bad machine description: ") + c.err) << c.json;
		}
	}
}

// A description must be a machine that can exist: sizes its addresses can
// hold, one card per index, and the rings its generation has.
TEST(MachineDescription, RefusesMachinesThatCannotExist)
{
	// Many rows sit on either side of a limit. For gtt_size, 0x100000000 passes and one page more,
	// 0x100001000, is refused, while a generation-8 device may have 0x200000000. The latency_us
	// limit is the millisecond limit times 1000. A gtt_size of 0x1000000 alone is refused on
	// account of the default aperture, so the next row sets both.
	struct Case {
		const char *json, *err; // err null: accepted
	} cases[] = {
		{R"({"gpu": {"gtt_size": 0}})", "gpu.gtt_size: must be a nonzero multiple of 4096"},
		{R"({"gpu": {"aperture_size": 0}})", "gpu.aperture_size: must be a nonzero multiple of 4096"},
		{R"({"gpu": {"gtt_size": "0xffffffffffffffff"}})", "gpu.gtt_size: must be a nonzero multiple of 4096"},
		{R"({"gpu": {"gtt_size": "0xfffffffffffff000"}})", "gpu.gtt_size: larger than the GPU's addresses reach"},
		{R"({"gpu": {"gtt_size": "0x100000000"}})", nullptr}, // 4 GiB: what 32-bit addresses reach
		{R"({"gpu": {"gtt_size": "0x100001000"}})", "gpu.gtt_size: larger than the GPU's addresses reach"},
		{R"({"gpu": {"device_id": "GEN8", "gtt_size": "0x200000000"}})", nullptr},
		{R"({"gpu": {"gtt_size": "0x1000000"}})", "gpu.aperture_size: larger than gtt_size"},
		{R"({"gpu": {"gtt_size": "0x1000000", "aperture_size": "0x1000000"}})", nullptr},
		{R"({"gpu": {"mmio_size": 0}})", "gpu.mmio_size: must be a nonzero multiple of 4096"},
		{R"({"gpu": {"fences": -1}})", "gpu.fences: must be 0 to 32"},
		{R"({"gpu": {"rings": ["render"]}})", "gpu.rings: a generation-7 GPU has a blitter ring"},
		{R"({"gpu": {"rings": ["render", "blt"]}})", nullptr},
		{R"({"gpu": {"device_id": "0x5a40", "rings": ["render", "blt"]}})", "gpu.rings: generation 5 has no blitter ring"},
		{R"({"gpu": {"device_id": "0x5a40", "rings": ["render"]}})", nullptr},
		{R"({"gpu": {"device_id": "0x4a00", "rings": ["render", "bsd"]}})", "gpu.rings: generation 4 has no video ring"},
		{R"({"gpu": {"device_id": "0x5a40", "rings": ["render", "vebox"]}})",
		 "gpu.rings: this device has no video enhancement ring"},
		{R"({"gpu": {"device_id": "0x8c42", "gen": 1}})", "gpu.gen: generation 1 is outside 2 to 9"},
		{R"({"timing": {"hangcheck_ms": -1}})", "timing.hangcheck_ms: must not be negative"},
		{R"({"timing": {"max_outstanding": -3}})", "timing.max_outstanding: must not be negative"},
		// Latencies the clock can add (at most 2^31 - 1 ms), never negative;
		// the GPU's autosuspend delay is an int.
		{R"({"timing": {"latency_us": 2147483647000}})", nullptr},
		{R"({"timing": {"latency_us": 2147483647001}})", "timing.latency_us: out of range (at most 2147483647000)"},
		{R"({"timing": {"latency_us": "0xffffffffffffffff"}})",
		 "timing.latency_us: out of range (at most 2147483647000)"},
		{R"({"timing": {"hangcheck_ms": 9223372036854775807}})",
		 "timing.hangcheck_ms: out of range (at most 2147483647)"},
		{R"({"power": {"suspend_latency_ms": 2147483647}})", nullptr},
		{R"({"power": {"suspend_latency_ms": 2147483648}})",
		 "power.suspend_latency_ms: out of range (at most 2147483647)"},
		{R"({"power": {"resume_latency_ms": 9223372036854775807}})",
		 "power.resume_latency_ms: out of range (at most 2147483647)"},
		{R"({"power": {"resume_latency_ms": -1}})", "power.resume_latency_ms: must not be negative"},
		{R"({"power": {"pc8_entry_latency_ms": 18446744073709551615}})",
		 "power.pc8_entry_latency_ms: out of range (at most 2147483647)"},
		{R"({"power": {"pc8_entry_latency_ms": -9223372036854775808}})",
		 "power.pc8_entry_latency_ms: must not be negative"},
		{R"({"power": {"autosuspend_delay_ms": -2147483648}})", nullptr},
		{R"({"power": {"autosuspend_delay_ms": 2147483648}})", "power.autosuspend_delay_ms: out of range"},
		{R"({"drm": {"cards": [{"index": 0}, {"index": 0, "driver": "other"}]}})",
		 "drm.cards[1].index: card0 is listed twice"},
		{R"({"drm": {"cards": [{"index": 64}]}})", "drm.cards[0].index: out of range"},
	};
	for (const Case &c : cases) {
		std::string json = c.json;
		// Macros aren't expanded inside string literals, so rows write "GEN8" and the real id is
		// put in here. The 6 characters replaced include both quotes, which the replacement brings
		// back.
		size_t at = json.find("\"GEN8\"");
		if (at != std::string::npos)
			json.replace(at, 6, "\"" GEN8_ID "\"");
		Machine m = emu::default_machine();
		std::string err = describe(json, m);
		if (c.err) {
			EXPECT_EQ(err, std::string("bad machine description: ") + c.err) << json;
		} else {
			EXPECT_EQ(err, "") << json;
		}
	}
}

TEST(MachineDescription, AppliesEachSectionOverTheDefault)
{
	Machine m = emu::default_machine();
	// The aperture is set along with the smaller gtt_size because it may not exceed it. The
	// assertion is fatal, since the checks below mean nothing if the description was refused.
	ASSERT_EQ(describe(R"({"name": "t", "gpu": {"gtt_size": "0x1000000", "aperture_size": "0x800000", "rings": ["render", "blt"]},
	                     "timing": {"latency_us": 7, "max_outstanding": 0},
	                     "drm": {"cards": [{"index": 1, "render": false}]},
	                     "power": {"rc6p": false}, "kmsg": {"capacity": 0},
	                     "faults": {"mmap-gtt-refused": "2", "wait-unknown": true}})",
	                m),
	          "");
	EXPECT_EQ(m.name, "t");
	EXPECT_EQ(m.gpu.gtt_size, 16u << 20);
	EXPECT_TRUE(m.gpu.has_blt);
	// The rings key gives the whole set, so a ring it doesn't list is off.
	EXPECT_FALSE(m.gpu.has_bsd || m.gpu.has_vebox);
	EXPECT_EQ(m.timing.latency_us, 7u);
	EXPECT_EQ(m.timing.max_outstanding, 1u); // at least one request per ring
	// The cards list replaces the default's cards instead of adding to them. The size must be
	// asserted before cards[0] is read.
	ASSERT_EQ(m.drm.cards.size(), 1u);
	EXPECT_EQ(m.drm.cards[0].index, 1);
	EXPECT_FALSE(m.drm.cards[0].render);
	EXPECT_FALSE(m.power.rc6p);
	// The description asks for 0, and as with max_outstanding the value is raised to 1 rather than
	// refused.
	EXPECT_EQ(m.kmsg.capacity, 1u);
	EXPECT_TRUE(m.faults.on[static_cast<size_t>(emu::Fault::MmapGttRefused)]);
	// The argument is kept as the text that was given, not as a number.
	EXPECT_EQ(m.faults.arg[static_cast<size_t>(emu::Fault::MmapGttRefused)], "2");
	// A fault that takes no argument can be switched on with true in place of an empty string.
	EXPECT_TRUE(m.faults.on[static_cast<size_t>(emu::Fault::WaitUnknown)]);
}

// Every description in the tree is one the machine accepts.
TEST(MachineDescription, EveryShippedDescriptionParses)
{
	int n = 0;
	// The macro must expand to a comma-separated list of string literals, which the braces turn
	// into the list walked here.
	for (const char *dir : {EMU_MACHINES_DIRS}) {
		DIR *d = opendir(dir);
		ASSERT_NE(d, nullptr) << dir;
		while (struct dirent *e = readdir(d)) {
			std::string f = e->d_name;
			// Six characters is the shortest name with something before ".json". Testing the size
			// first also keeps size() - 5 from wrapping on short entries such as "." and "..".
			if (f.size() < 6 || f.compare(f.size() - 5, 5, ".json") != 0)
				continue;
			Machine m = emu::default_machine();
			std::string err;
			// Non-fatal, so every bad description is reported in one run and the loop still
			// reaches closedir.
			EXPECT_TRUE(emu::load_machine(m, std::string(dir) + "/" + f, err)) << err;
			n++;
		}
		closedir(d);
	}
	// Without a minimum count, directories holding no .json files would let the test pass having
	// checked nothing. Files that failed to load are counted too.
	EXPECT_GT(n, 10);
}

} // namespace
