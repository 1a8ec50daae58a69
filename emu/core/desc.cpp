/*
 * Turns JSON values into typed C++ ones and remembers which keys were read. A get tests has(),
 * fetches through raw(), which marks the key, then checks type and range before it writes to out,
 * so an absent key keeps the caller's default. Failures leave as a DescError carrying the dotted
 * path. The Desc refers to the JSON without copying it, so the JSON must outlive it and its nested
 * Descs. Call finish() last, on nested Descs too, since each has its own set of read keys.
 */
#include "core/desc.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace emu {

Desc::Desc(const nlohmann::json &j, std::string path) : j_(j), path_(std::move(path))
{
	if (!j_.is_object())
		throw DescError((path_.empty() ? std::string("the description") : path_) + ": expected an object");
}

void Desc::fail(const char *key, const std::string &what) const { throw DescError(name(key) + ": " + what); }

const nlohmann::json &Desc::raw(const char *key)
{
	read_.insert(key);
	// at() throws the JSON library's own exception for a missing key, so callers of raw(),
	// object() and objects() test has() first.
	return j_.at(key);
}

void Desc::get(const char *key, bool &out)
{
	if (!has(key))
		return;
	const auto &v = raw(key);
	if (!v.is_boolean())
		fail(key, "expected true or false");
	out = v.get<bool>();
}

void Desc::get(const char *key, std::string &out)
{
	if (!has(key))
		return;
	const auto &v = raw(key);
	if (!v.is_string())
		fail(key, "expected a string");
	out = v.get<std::string>();
}

void Desc::get(const char *key, double &out)
{
	if (!has(key))
		return;
	const auto &v = raw(key);
	if (!v.is_number())
		fail(key, "expected a number");
	out = v.get<double>();
}

// Reads an integer within [lo, hi]: the signed value is returned, the
// unsigned one (for values above INT64_MAX) is left in u.
int64_t Desc::integer(const char *key, int64_t lo, uint64_t hi, uint64_t &u)
{
	const auto &v = raw(key);
	bool neg = false;
	uint64_t mag = 0;
	if (v.is_number_unsigned()) {
		mag = v.get<uint64_t>();
	} else if (v.is_number_integer()) {
		int64_t s = v.get<int64_t>();
		neg = s < 0;
		// Negating after the cast to unsigned also works for INT64_MIN, whose magnitude 2^63 no
		// int64_t holds.
		mag = neg ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
	} else if (v.is_string()) {
		std::string s = v.get<std::string>();
		const char *p = s.c_str();
		neg = *p == '-';
		if (neg)
			p++;
		char *end;
		errno = 0;
		// Base 0 takes the base from the prefix: "0x10" gives 16, "10" gives 10 and "010" gives 8.
		mag = strtoull(p, &end, 0);
		if (!*p || *p == '-' || *p == '+' || *end || errno)
			fail(key, "expected an integer, not \"" + s + "\"");
	} else {
		fail(key, "expected an integer");
	}
	// Adding 1 before negating lo avoids overflow at the lowest value: for INT_MIN the limit
	// becomes 2147483647 + 1 = 2147483648.
	bool in_range = neg ? (lo < 0 && mag <= static_cast<uint64_t>(-(lo + 1)) + 1) : mag <= hi;
	if (!in_range)
		fail(key, lo < 0 ? "out of range" : (neg ? "must not be negative" : "out of range"));
	u = mag;
	return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

void Desc::get(const char *key, uint64_t &out)
{
	if (!has(key))
		return;
	uint64_t u;
	integer(key, 0, UINT64_MAX, u);
	out = u;
}

void Desc::get(const char *key, uint32_t &out)
{
	if (!has(key))
		return;
	uint64_t u;
	integer(key, 0, UINT32_MAX, u);
	out = static_cast<uint32_t>(u);
}

void Desc::get(const char *key, int &out)
{
	if (!has(key))
		return;
	uint64_t u;
	out = static_cast<int>(integer(key, INT_MIN, INT_MAX, u));
}

void Desc::get(const char *key, long &out)
{
	if (!has(key))
		return;
	uint64_t u;
	out = static_cast<long>(integer(key, LONG_MIN, LONG_MAX, u));
}

void Desc::latency(const char *key, uint64_t &out, uint64_t unit_us)
{
	if (!has(key))
		return;
	// The limit is converted to the caller's unit: 2147483647 for unit_us 1000, 2147483647000 for
	// unit_us 1. unit_us must not be 0.
	uint64_t most = kMaxLatencyMs * 1000 / unit_us, u;
	integer(key, 0, UINT64_MAX, u);
	if (u > most)
		fail(key, "out of range (at most " + std::to_string(most) + ")");
	out = u;
}

void Desc::latency(const char *key, long &out, uint64_t unit_us)
{
	// The present value goes in as the default, so an absent key brings it back unchanged.
	uint64_t u = static_cast<uint64_t>(out);
	latency(key, u, unit_us);
	out = static_cast<long>(u);
}

void Desc::get(const char *key, std::vector<std::string> &out, const std::vector<std::string> &allowed)
{
	if (!has(key))
		return;
	const auto &v = raw(key);
	if (!v.is_array())
		fail(key, "expected a list");
	// A list in the description replaces the default list instead of adding to it.
	out.clear();
	for (const auto &e : v) {
		if (!e.is_string())
			fail(key, "expected a list of strings");
		std::string s = e.get<std::string>();
		bool ok = false;
		for (const auto &a : allowed)
			ok = ok || a == s;
		if (!ok)
			fail(key, "unknown value \"" + s + "\"");
		out.push_back(s);
	}
}

Desc Desc::object(const char *key) { return Desc(raw(key), name(key)); }

std::vector<Desc> Desc::objects(const char *key)
{
	const auto &v = raw(key);
	if (!v.is_array())
		fail(key, "expected a list");
	std::vector<Desc> out;
	for (size_t i = 0; i < v.size(); i++)
		out.emplace_back(v[i], name(key) + "[" + std::to_string(i) + "]");
	return out;
}

void Desc::finish() const
{
	// Only this object's own keys are compared; a nested object counts as read once raw() has
	// fetched it.
	for (auto it = j_.begin(); it != j_.end(); ++it)
		if (!read_.count(it.key()))
			throw DescError("unknown key " + name(it.key().c_str()));
}

} // namespace emu
