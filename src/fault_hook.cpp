// The fault hook of the test build; see fault_hook.h.

#include "fault_hook.h"

#include <cstdlib>
#include <cstring>

int fl_fault(const char *op)
{
	static const char *spec = std::getenv("VELTROP_FAULT");
	static unsigned long calls;
	if (spec == nullptr)
		return 0;
	std::size_t n = std::strlen(op);
	if (std::strncmp(spec, op, n) != 0 || spec[n] != ':')
		return 0;
	char *end;
	long code = std::strtol(spec + n + 1, &end, 10);
	unsigned long from = *end == ':' ? std::strtoul(end + 1, nullptr, 10) : 1;
	return ++calls >= from ? static_cast<int>(code) : 0;
}
