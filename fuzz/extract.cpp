// SPDX-License-Identifier: MIT
// Whole extraction runs: a child process runs the program's own run,
// convert_main with --extract, under AddressSanitizer and
// UndefinedBehaviorSanitizer, on up to three tapes made from the input,
// and hands the coverage it reached back to the fuzzer. The input:
//
//	offset	size	content
//	0	1	k: the number of tapes, 1 + k % 3
//	1	2	l1, then l1 bytes: the first tape; and so on for each
//
// a tape's bytes cut short where the input ends. What a user relies on
// must hold: status 0 or 1, never another or a signal; no temporary file
// left; the tapes unchanged; after status 1 the folder holds the tapes
// alone; after status 0, each tape is one that can be taken apart, and
// there is a file for every file on it, each with a valid +3DOS header
// whose type and length are its own and, but for a BASIC loader whose
// names were put in, exactly the tape header's values and the data.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert.h"
#include "model.h"
#include "tape_image.h"

using model::check;

// The fuzzer's coverage counters, copied back from the child; see run.cpp.
static std::uint8_t *counters;
static std::size_t counters_len;
static std::uint8_t *shared_counters;

extern "C" void __real___sanitizer_cov_8bit_counters_init(std::uint8_t *, std::uint8_t *);
extern "C" void __wrap___sanitizer_cov_8bit_counters_init(std::uint8_t *start, std::uint8_t *stop)
{
	if (counters == nullptr) {
		counters = start;
		counters_len = static_cast<std::size_t>(stop - start);
	}
	__real___sanitizer_cov_8bit_counters_init(start, stop);
}

__attribute__((section("__libfuzzer_extra_counters"))) static std::uint8_t reached[64];

extern "C" const char *__asan_default_options()
{
	return "exitcode=86:quarantine_size_mb=8";
}

extern "C" const char *__ubsan_default_options()
{
	return "exitcode=86:halt_on_error=1:print_stacktrace=1";
}

static std::string base;	// the scratch folder
static std::string folder;	// base/in, where the tapes are

static void write_all(const std::string &path, const std::string &bytes)
{
	std::FILE *f = std::fopen(path.c_str(), "wb");
	check(f != nullptr, "can't make a scratch file");
	check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() &&
	    std::fclose(f) == 0, "can't write a scratch file");
}

static std::string read_all(const std::string &path)
{
	std::FILE *f = std::fopen(path.c_str(), "rb");
	check(f != nullptr, "can't open a scratch file");
	std::string s;
	char buf[65536];
	for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
		s.append(buf, n);
	std::fclose(f);
	return s;
}

static std::vector<std::string> entries(const std::string &path)
{
	std::vector<std::string> names;
	DIR *d = opendir(path.c_str());
	check(d != nullptr, "can't list the scratch folder");
	while (struct dirent *e = readdir(d))
		if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
			names.push_back(e->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	return names;
}

static void empty_folder()
{
	for (const std::string &name : entries(folder))
		unlink((folder + "/" + name).c_str());
}

static void clean_up()
{
	empty_folder();
	unlink((base + "/out").c_str());
	unlink((base + "/err").c_str());
	rmdir(folder.c_str());
	rmdir(base.c_str());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	const char *tmp = std::getenv("TMPDIR");
	std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
	    "/veltrop-fuzz-extract.XXXXXX";
	std::vector<char> name(tmpl.begin(), tmpl.end());
	name.push_back('\0');
	check(mkdtemp(name.data()) != nullptr, "can't make a scratch folder");
	base = name.data();
	folder = base + "/in";
	check(mkdir(folder.c_str(), 0755) == 0, "can't make a scratch folder");
	std::atexit(clean_up);
	check(counters_len > 0, "no coverage counters");
	void *m = mmap(nullptr, counters_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
	    -1, 0);
	check(m != MAP_FAILED, "no shared memory");
	shared_counters = static_cast<std::uint8_t *>(m);
	return 0;
}

static void child_exit(int status, void *)
{
	std::fflush(stdout);
	std::fflush(stderr);
	std::memcpy(shared_counters, counters, counters_len);
	_exit(status);
}

static void redirect(int fd, const std::string &path, int flags)
{
	int f = open(path.c_str(), flags, 0644);
	if (f == -1 || dup2(f, fd) == -1)
		_exit(99);
	close(f);
}

// Takes the tapes apart as the program does, in a child; returns its wait
// status.
static int run_extraction(std::size_t tapes)
{
	std::fflush(nullptr);
	std::memcpy(shared_counters, counters, counters_len);
	pid_t pid = fork();
	check(pid != -1, "can't fork");
	if (pid == 0) {
		redirect(0, "/dev/null", O_RDONLY);
		redirect(1, base + "/out", O_WRONLY | O_CREAT | O_TRUNC);
		redirect(2, base + "/err", O_WRONLY | O_CREAT | O_TRUNC);
		if (chdir(folder.c_str()) == -1)
			_exit(99);
		signal(SIGALRM, SIG_DFL);
		alarm(100);
		on_exit(child_exit, nullptr);
		static char prog[] = "veltrop", opt[] = "-x", t[3][8] = {"t1.tap", "t2.tap", "t3.tap"};
		char *argv[6] = {prog, opt};
		for (std::size_t i = 0; i < tapes; i++)
			argv[2 + i] = t[i];
		std::exit(convert_main(static_cast<int>(2 + tapes), argv));
	}
	int status;
	while (waitpid(pid, &status, 0) == -1)
		check(errno == EINTR, "can't wait for the run");
	for (std::size_t i = 0; i < counters_len; i++)
		if (shared_counters[i] > counters[i])
			counters[i] = shared_counters[i];
	return status;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 1)
		return 0;
	std::size_t k = 1 + data[0] % 3, at = 1;
	std::vector<std::string> tapes;
	for (std::size_t i = 0; i < k; i++) {
		std::size_t l = at + 2 <= size ? model::le16(data + at) : 0;
		at = std::min(at + 2, size);
		l = std::min(l, size - at);
		tapes.emplace_back(reinterpret_cast<const char *>(data + at), l);
		at += l;
	}
	empty_folder();
	std::vector<std::string> names;
	for (std::size_t i = 0; i < k; i++) {
		names.push_back("t" + std::to_string(i + 1) + ".tap");
		write_all(folder + "/" + names.back(), tapes[i]);
	}

	int ws = run_extraction(k);
	std::string err = read_all(base + "/err");
	if (!WIFEXITED(ws) || (WEXITSTATUS(ws) != 0 && WEXITSTATUS(ws) != 1)) {
		std::fprintf(stderr, "the program's standard error:\n%s\n", err.c_str());
		check(false, WIFEXITED(ws) ? "exit status neither 0 nor 1" : "killed by a signal");
	}
	const int status = WEXITSTATUS(ws);
	for (std::size_t i = 0; i < k; i++)
		check(read_all(folder + "/" + names[i]) == tapes[i], "a tape changed");
	std::vector<std::string> left = entries(folder);
	for (const std::string &name : left)
		check(name.rfind("tmpqavx.", 0) != 0, "a temporary file left");
	reached[status] = 1;
	if (status == 1) {
		check(left == names, "refused, but files are left beside the tapes");
		std::size_t last = err.rfind('\n', err.empty() ? 0 : err.size() - 2);
		unsigned h = 0;
		for (char c : err.substr(last == std::string::npos ? 0 : last))
			if (c < '0' || c > '9')
				h = h * 31 + static_cast<unsigned char>(c);
		reached[2 + h % 62] = 1;
		return 0;
	}

	// Every tape can be taken apart, and each file made is its own, in the
	// order of the report.
	std::size_t files = 0;
	std::string out = read_all(base + "/out");
	std::size_t line = 0;
	for (std::size_t i = 0; i < k; i++) {
		const auto *p = reinterpret_cast<const std::uint8_t *>(tapes[i].data());
		check(tape_can_take_apart(read_tape_image(p, tapes[i].size())),
		    "taken apart, but the reader refuses the tape");
		tape_cursor c{};
		tape_file f;
		while (tape_next_file(p, tapes[i].size(), c, f)) {
			files++;
			// The report line's first word is the file's path.
			check(line < out.size(), "a file made without its report line");
			std::size_t end = out.find(' ', line);
			std::string name = out.substr(line, end - line);
			for (line = out.find('\n', line) + 1; line < out.size() && out[line] == '\t';)
				line = out.find('\n', line) + 1;
			std::string made = read_all(folder + "/" + name);
			const auto *m = reinterpret_cast<const std::uint8_t *>(made.data());
			check(model::plus3_header_at(m, made.size()), "no valid +3DOS header");
			model::fields fs = model::tape_fields(p + f.header_at);
			check(m[15] == fs.type, "another type");
			check(model::le16(m + 16) == made.size() - 128, "a length not the data's");
			std::string want = model::plus3(fs) +
			    tapes[i].substr(f.data_at, f.length);
			check(made == want || fs.type == 0, "not the file the tape holds");
		}
	}
	check(left.size() == k + files, "not a file for each file of the tapes");
	return 0;
}
