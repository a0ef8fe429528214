// SPDX-License-Identifier: MIT
#include "convert.h"

#ifdef _WIN32
#include "platform.h"

// Windows passes the arguments in UTF-16, which holds any file name.
int wmain(int argc, wchar_t **argv)
{
	return convert_main(argc, pf_args(argc, argv));
}
#else
int main(int argc, char **argv)
{
	return convert_main(argc, argv);
}
#endif
