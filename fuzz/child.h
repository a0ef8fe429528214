// SPDX-License-Identifier: MIT
// What the fuzz targets of whole runs share: each runs the program's own
// code in a child, under the sanitizers, in a scratch folder of its own,
// and hands the coverage the child reached back to the fuzzer through the
// counters' registration (the target is linked with --wrap for it).
// A target includes it once: it defines the hooks the sanitizers and the
// linker look for.
#ifndef VELTROP_FUZZ_CHILD_H
#define VELTROP_FUZZ_CHILD_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model.h"

namespace child {

// The fuzzer's coverage counters, which the child copies back on its way
// out: what the run reached in the child counts for the input. The
// instrumented code hands them to the fuzzer at start-up.
inline std::uint8_t *counters;
inline std::size_t counters_len;
inline std::uint8_t *shared_counters;

inline std::string base;	// the scratch folder
inline std::string folder;	// base/in, where the files are

inline void write_all(const std::string &path, const std::string &bytes)
{
	std::FILE *f = std::fopen(path.c_str(), "wb");
	model::check(f != nullptr, "can't make a scratch file");
	model::check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() &&
	    std::fclose(f) == 0, "can't write a scratch file");
}

inline std::string read_all(const std::string &path)
{
	std::FILE *f = std::fopen(path.c_str(), "rb");
	model::check(f != nullptr, "can't open a scratch file");
	std::string s;
	char buf[65536];
	for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
		s.append(buf, n);
	std::fclose(f);
	return s;
}

// The names in a folder, in order.
inline std::vector<std::string> entries(const std::string &path)
{
	std::vector<std::string> names;
	DIR *d = opendir(path.c_str());
	model::check(d != nullptr, "can't list the scratch folder");
	while (struct dirent *e = readdir(d))
		if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
			names.push_back(e->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	return names;
}

// Makes the scratch folder, named for the target, with its "in" folder,
// and the memory the child hands its coverage back in.
inline void start(const char *target)
{
	const char *tmp = std::getenv("TMPDIR");
	std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
	    "/veltrop-fuzz-" + target + ".XXXXXX";
	std::vector<char> name(tmpl.begin(), tmpl.end());
	name.push_back('\0');
	model::check(mkdtemp(name.data()) != nullptr, "can't make a scratch folder");
	base = name.data();
	folder = base + "/in";
	model::check(mkdir(folder.c_str(), 0755) == 0, "can't make a scratch folder");
	model::check(counters_len > 0, "no coverage counters");
	void *m = mmap(nullptr, counters_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
	    -1, 0);
	model::check(m != MAP_FAILED, "no shared memory");
	shared_counters = static_cast<std::uint8_t *>(m);
}

// The child's way out, whether the run returns or exits: its coverage
// handed back, its streams flushed, and none of the fuzzer's own exit
// handlers run.
inline void exit_child(int status, void *)
{
	std::fflush(stdout);
	std::fflush(stderr);
	std::memcpy(shared_counters, counters, counters_len);
	_exit(status);
}

inline void redirect(int fd, const std::string &path, int flags)
{
	int f = open(path.c_str(), flags, 0644);
	if (f == -1 || dup2(f, fd) == -1)
		_exit(99);
	close(f);
}

} // namespace child

extern "C" void __real___sanitizer_cov_8bit_counters_init(std::uint8_t *, std::uint8_t *);
extern "C" void __wrap___sanitizer_cov_8bit_counters_init(std::uint8_t *start,
    std::uint8_t *stop)
{
	// The program is linked statically into the target: one module.
	if (child::counters == nullptr) {
		child::counters = start;
		child::counters_len = static_cast<std::size_t>(stop - start);
	}
	__real___sanitizer_cov_8bit_counters_init(start, stop);
}

// A sanitizer's finding in the child must not pass for a refusal, status
// 1. And each run forks the fuzzer, which costs with every page it holds:
// AddressSanitizer's store of freed memory is kept small.
extern "C" const char *__asan_default_options()
{
	return "exitcode=86:quarantine_size_mb=8";
}

extern "C" const char *__ubsan_default_options()
{
	return "exitcode=86:halt_on_error=1:print_stacktrace=1";
}

#endif
