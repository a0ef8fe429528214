// SPDX-License-Identifier: MIT
// The fault hook of the test build; see fault_hook.h.

#include "fault_hook.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Whether spec names op, and from which of its calls on; spec is
// "op:rest", and rest is left behind the colon.
static bool names(const char *spec, const char *op, const char *&rest)
{
	std::size_t n = std::strlen(op);
	if (spec == nullptr || std::strncmp(spec, op, n) != 0 ||
	    (spec[n] != ':' && spec[n] != '\0'))
		return false;
	rest = spec[n] == ':' ? spec + n + 1 : spec + n;
	return true;
}

static void hold(const char *op)
{
	static const char *spec = std::getenv("VELTROP_HOLD");
	static unsigned long calls;
	const char *rest;
	if (!names(spec, op, rest))
		return;
	unsigned long at = *rest != '\0' ? std::strtoul(rest, nullptr, 10) : 1;
	if (++calls != at)
		return;
	std::fprintf(stderr, "held before %s\n", op);
	std::fflush(stderr);
	for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar())
		;
}

int fl_fault(const char *op)
{
	static const char *spec = std::getenv("VELTROP_FAULT");
	static unsigned long calls;
	hold(op);
	const char *rest;
	if (!names(spec, op, rest) || *rest == '\0')
		return 0;
	char *end;
	long code = std::strtol(rest, &end, 10);
	unsigned long from = *end == ':' ? std::strtoul(end + 1, nullptr, 10) : 1;
	return ++calls >= from ? static_cast<int>(code) : 0;
}
