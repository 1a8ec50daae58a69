// Reading one section of a machine description. Each subsystem parses its
// own section with a Desc: every key it reads is marked, a value of the
// wrong type is an error naming the key, and finish() makes any key left
// unread an error, so that a misspelt key never falls back to the default
// machine unnoticed.
#ifndef ZQ70_EMU_CORE_DESC_H
#define ZQ70_EMU_CORE_DESC_H

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"

namespace emu {

// A description error; what() names the key ("gpu.gtt_size: ...").
struct DescError : std::runtime_error {
	using std::runtime_error::runtime_error;
};

class Desc {
      public:
	// j must be an object; path is its place in the description ("gpu",
	// "drm.cards[1]", or "" for the top level).
	Desc(const nlohmann::json &j, std::string path);

	bool has(const char *key) const { return j_.contains(key); }
	// Each get leaves out unchanged when the key is absent.
	void get(const char *key, bool &out);
	void get(const char *key, std::string &out);
	void get(const char *key, double &out);
	// Integers: a JSON number or a "0x..."/decimal string, checked against
	// the range of the type (negative values only for signed types).
	void get(const char *key, uint64_t &out);
	void get(const char *key, uint32_t &out);
	void get(const char *key, int &out);
	void get(const char *key, long &out);
	// A latency or delay in units of unit_us microseconds: not negative,
	// and at most kMaxLatencyMs, so that adding it to the clock (and to the
	// other latencies) cannot overflow.
	void latency(const char *key, uint64_t &out, uint64_t unit_us);
	void latency(const char *key, long &out, uint64_t unit_us);
	// A list of strings, each one of `allowed`.
	void get(const char *key, std::vector<std::string> &out, const std::vector<std::string> &allowed);
	// A nested object or a list of objects.
	Desc object(const char *key);
	std::vector<Desc> objects(const char *key);
	// The raw value, for a section with a shape of its own.
	const nlohmann::json &raw(const char *key);

	// Every key of the object was read.
	void finish() const;
	[[noreturn]] void fail(const char *key, const std::string &what) const;
	std::string name(const char *key) const { return path_.empty() ? key : path_ + "." + key; }

      private:
	int64_t integer(const char *key, int64_t lo, uint64_t hi, uint64_t &u);
	const nlohmann::json &j_;
	std::string path_;
	std::set<std::string> read_;
};

} // namespace emu

#endif
