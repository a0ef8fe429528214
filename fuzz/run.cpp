// SPDX-License-Identifier: MIT
// Whole conversions: a child process runs the program's own conversion,
// convert_main, under AddressSanitizer and UndefinedBehaviorSanitizer on a file made from
// the input, with answers from the input on standard input, and hands the
// coverage it reached back to the fuzzer. The input:
//
//	offset	size	content
//	0	2	w: with bit 15 set, the file starts with the run's buffer
//			size + (w & 0xff) - 128 bytes of white space, cycling
//			from the kind that bits 8 to 10 pick
//	2	2	file length l
//	4	l	the file's bytes, behind that white space
//	4 + l	any	the answers
//
// What a user relies on must hold: status 0 or 1, never another or a
// signal; no temporary file left; after status 1 the file as it was; after
// status 0 a valid +3DOS header and exactly the expected bytes, which the
// model says for a QAV file and a headerless one. For a tape image the
// reader's answer, which fuzz_tape_image holds to a model of its own, says
// which file the run must convert.
//
// The comparisons the model makes guide the fuzzer too, since those the
// child makes are lost with it:
//
// Options for scripts/fuzz: -use_value_profile=1
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert.h"
#include "replace.h"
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

__attribute__((section("__libfuzzer_extra_counters"))) static std::uint8_t reached[128];

static void clean_up()
{
	for (std::string name : {std::string("in/f"), std::string("in/") + tempfile,
	    std::string("answers"), std::string("out"), std::string("err")})
		unlink((base + "/" + name).c_str());
	rmdir(folder.c_str());
	rmdir(base.c_str());
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	child::start("run");
	std::atexit(clean_up);
	return 0;
}

// Converts base/in/f as the program does, in a child; returns its wait
// status.
static int run_conversion()
{
	std::fflush(nullptr);
	std::memcpy(shared_counters, counters, counters_len);
	pid_t pid = fork();
	check(pid != -1, "can't fork");
	if (pid == 0) {
		redirect(0, base + "/answers", O_RDONLY);
		redirect(1, base + "/out", O_WRONLY | O_CREAT | O_TRUNC);
		redirect(2, base + "/err", O_WRONLY | O_CREAT | O_TRUNC);
		if (chdir(folder.c_str()) == -1)
			_exit(99);
		// A run that hangs ends by the signal, which the parent reports.
		signal(SIGALRM, SIG_DFL);
		alarm(100);
		on_exit(child::exit_child, nullptr);
		char prog[] = "veltrop", arg[] = "f";
		char *argv[] = {prog, arg, nullptr};
		std::exit(convert_main(2, argv));
	}
	int status;
	while (waitpid(pid, &status, 0) == -1)
		check(errno == EINTR, "can't wait for the run");
	for (std::size_t i = 0; i < counters_len; i++)
		if (shared_counters[i] > counters[i])
			counters[i] = shared_counters[i];
	return status;
}

static std::string reports(unsigned total, unsigned checksum)
{
	char s[128];
	std::snprintf(s, sizeof s,
	    "\nConverting file: f\nPLUS3DOS length = %u\nPLUS3DOS checksum byte = %u\n", total,
	    checksum);
	return s;
}

static bool ends_with(const std::string &s, const std::string &end)
{
	return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The tape header display, on a stream that is no terminal.
static std::string display(const std::uint8_t *th)
{
	model::fields f = model::tape_fields(th);
	std::string s(reinterpret_cast<const char *>(th + 1), 10);
	char v[128] = "";
	if (f.type == 0)
		std::snprintf(v, sizeof v, "\nBASIC\nLength: %u\nAUTO-Line: %u\nBAS-Length: %u\n",
		    f.length, f.param1, f.param2);
	else if (f.type == 3)
		std::snprintf(v, sizeof v, "\nCODE\nLength: %u\nStart: %u\n", f.length, f.param1);
	else
		std::snprintf(v, sizeof v, "\n");
	return s + v + "\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 4)
		return 0;
	unsigned w = model::le16(data);
	std::size_t l = model::le16(data + 2);
	if (l > size - 4)
		l = size - 4;
	std::string file;
	if (w & 0x8000) {
		static const char blanks[] = " \t\n\v\f\r";
		file.resize(source_buffer_size + (w & 0xff) - 128);
		for (std::size_t i = 0; i < file.size(); i++)
			file[i] = blanks[((w >> 8 & 7) + i) % 6];
	}
	file.append(reinterpret_cast<const char *>(data + 4), l);
	const std::string answers(reinterpret_cast<const char *>(data + 4 + l), size - 4 - l);
	write_all(folder + "/f", file);
	write_all(base + "/answers", answers);

	int ws = run_conversion();
	std::string err = read_all(base + "/err"), out = read_all(base + "/out");
	if (!WIFEXITED(ws) || (WEXITSTATUS(ws) != 0 && WEXITSTATUS(ws) != 1)) {
		std::fprintf(stderr, "the program's standard error:\n%s\n", err.c_str());
		check(false, WIFEXITED(ws) ? "exit status neither 0 nor 1" : "killed by a signal");
	}
	const int status = WEXITSTATUS(ws);
	check(entries(folder) == std::vector<std::string>{"f"}, "a file left beside the source");
	const std::string after = read_all(folder + "/f");
	if (status == 1)
		check(after == file, "refused, but the file is changed");

	// The path the model takes.
	const auto *p = reinterpret_cast<const std::uint8_t *>(file.data());
	const std::size_t n = file.size();
	std::size_t k = 0;
	while (k < n && model::blank(p[k]))
		k++;
	unsigned path;
	if (n - k >= 4 && std::memcmp(p + k, "ZXF1", 4) == 0) {
		path = 0;
		const std::uint8_t *th = p + k + 4;
		bool whole = n - k - 4 >= 17 && n - k - 21 >= model::le16(th + 11);
		check(status == (whole ? 0 : 1), "tape file: status");
		if (whole) {
			model::fields f = model::tape_fields(th);
			std::string want = model::plus3(f) + file.substr(k + 21, f.length);
			check(after == want, "tape file: converted bytes");
			check(out == reports(f.length + 128, static_cast<std::uint8_t>(want[127])),
			    "tape file: reports");
			check(err == display(th) + "reading " + std::to_string(f.length) + " bytes\n",
			    "tape file: messages");
		}
	} else if (model::plus3_header_at(p, n)) {
		path = 1;
		check(status == 1, "+3DOS file: status");
	} else if (err.find("is not a QAV file\n") == std::string::npos) {
		// Taken as a tape image. The reader, which fuzz_tape_image holds
		// to a model of its own, says what the run must do with it: it
		// reads only a file that the run's buffer holds whole.
		path = 2;
		check(n < source_buffer_size, "tape image: read, but not all in the buffer");
		tape_image t = read_tape_image(p, n);
		check(t.verdict != tape_none, "neither headerless nor a tape image");
		check(status == (t.verdict == tape_one_file ? 0 : 1), "tape image: status");
		if (status == 0) {
			model::fields f = model::tape_fields(p + t.header_at);
			check(t.data_at + f.length <= n, "tape image: data beyond the file");
			std::string want = model::plus3(f) + file.substr(t.data_at, f.length);
			check(after == want, "tape image: converted bytes");
			check(out == reports(f.length + 128, static_cast<std::uint8_t>(want[127])),
			    "tape image: reports");
			check(err == display(p + t.header_at) + "reading " +
			    std::to_string(f.length) + " bytes\n", "tape image: messages");
		}
	} else {
		path = 3;
		std::size_t pos = 0;
		int type = n > 65535 ? -1 : model::filetype(answers, pos);
		model::fields f;
		bool ok = type != -1 &&
		    model::headerless_fields(static_cast<unsigned>(type), n, answers, pos, f);
		check(status == (ok ? 0 : 1), "headerless file: status");
		if (ok) {
			std::string want = model::plus3(f) + file;
			check(after == want, "headerless file: converted bytes");
			check(out == reports(f.length + 128, static_cast<std::uint8_t>(want[127])),
			    "headerless file: reports");
			std::uint8_t th[17] = {static_cast<std::uint8_t>(f.type)};
			th[11] = static_cast<std::uint8_t>(f.length & 0xff);
			th[12] = static_cast<std::uint8_t>(f.length >> 8);
			th[13] = static_cast<std::uint8_t>(f.param1 & 0xff);
			th[14] = static_cast<std::uint8_t>(f.param1 >> 8);
			th[15] = static_cast<std::uint8_t>(f.param2 & 0xff);
			th[16] = static_cast<std::uint8_t>(f.param2 >> 8);
			check(ends_with(err, display(th) + "reading " + std::to_string(f.length) +
			    " bytes\n"), "headerless file: display");
		}
	}

	// The path and status, and the last line of the messages.
	reached[path * 2 + static_cast<unsigned>(status)] = 1;
	std::size_t last = err.rfind('\n', err.empty() ? 0 : err.size() - 2);
	std::string line = err.substr(last == std::string::npos ? 0 : last);
	unsigned h = 0;
	for (char c : line)
		if (c < '0' || c > '9')	// the same message with other numbers
			h = h * 31 + static_cast<unsigned char>(c);
	reached[16 + h % 112] = 1;
	return 0;
}
