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
#include "child.h"
#include "model.h"
#include "tape_image.h"

using model::check;
using child::base;
using child::counters;
using child::counters_len;
using child::shared_counters;
using child::folder;
using child::entries;
using child::read_all;
using child::redirect;
using child::write_all;

__attribute__((section("__libfuzzer_extra_counters"))) static std::uint8_t reached[64];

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
	child::start("extract");
	std::atexit(clean_up);
	return 0;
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
		on_exit(child::exit_child, nullptr);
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
