// Headerless sources: the console dialogue driven through a pipe.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string menu =
    "What type should it be ?:\n\t0=BASIC\n\t1=Number Array\n"
    "\t2=Chr. Array\n\t3=CODE\nDefault is (3) CODE\n";
const std::string invalid = "Invalid type, using type 3\n";
const std::string converting = "\nConverting file: f\n";

std::string bytes(std::size_t n, unsigned seed = 1)
{
	std::string s(n, '\0');
	for (std::size_t i = 0; i < n; i++)
		s[i] = static_cast<char>(i * 31 + seed);
	return s;
}

// A header built for a headerless file: its name is ten zero bytes.
std::string built(std::uint8_t type, std::size_t length, unsigned p1, unsigned p2)
{
	std::string th = tape_header_bytes(type, "", static_cast<unsigned>(length), p1, p2);
	th.replace(1, 10, std::string(10, '\0'));
	return th;
}

struct row {
	std::string name;
	std::string file;
	std::string input;
	int status;
	std::string out;
	std::string err;
	std::optional<std::string> after;	// nothing: unchanged
};

// The dialogue up to the type's section heading.
std::string asked(std::uint8_t type, std::size_t size, const std::string &note = "")
{
	std::string s = "f is not a QAV file\n" + menu + note +
	    "Making header for file: f with length = " + std::to_string(size) + "\n";
	if (type == 0)
		s += "BASIC file:\n";
	if (type == 3)
		s += "CODE file:\n";
	return s;
}

// The prompts of a type's whole dialogue; each has no line end.
std::string prompts(std::uint8_t type)
{
	return type == 0 ? "AUTO-Line: BAS-Length: " : type == 3 ? "Start address: " : "";
}

// A conversion whose answers build the header th.
row converts(const std::string &name, const std::string &file, const std::string &input,
    const std::string &th, const std::string &note = "")
{
	std::string p3 = expected_plus3(th, file);
	std::size_t len = file.size();
	return {name, file, input, 0, reports("f", p3),
		asked(static_cast<std::uint8_t>(th[0]), len, note) +
		    prompts(static_cast<std::uint8_t>(th[0])) + display(th) + "reading " +
		    std::to_string(len) + " bytes\n", p3};
}

// A dialogue that ends at an answer that is no number.
// A dialogue that ends at the prompt for field, whose answer is no number.
row no_answer(const std::string &name, const std::string &input, std::uint8_t type,
    const std::string &shown, const std::string &field)
{
	std::string f = bytes(20);
	return {name, f, input, 1, converting, asked(type, f.size()) + shown +
		"\nerror: no number given for " + field + "\n", {}};
}

TEST(Headerless, Dialogue)
{
	const std::string b100 = bytes(100), c300 = bytes(300, 7);
	std::vector<row> rows = {
		converts("basic", b100, "0\n10\n100\n", built(0, 100, 10, 100)),
		converts("answers on one line", b100, "0 10 100", built(0, 100, 10, 100)),
		converts("code", c300, "3\n32768\n", built(3, 300, 32768, 0)),
		converts("start address keeps its low 16 bits", c300, "3\n-1\n",
		    built(3, 300, 65535, 0)),
		converts("start address 65536 wraps", c300, "3\n65536\n", built(3, 300, 0, 0)),
		converts("program length keeps its low 16 bits", b100, "0\n1\n70000\n",
		    built(0, 100, 1, 70000 & 0xffff)),
		converts("type 7 is CODE", c300, "7\n16384\n", built(3, 300, 16384, 0), invalid),
		converts("type -1 is CODE", c300, "-1\n16384\n", built(3, 300, 16384, 0), invalid),
		converts("no number for the type is CODE, its line dropped", c300,
		    "x 0\n16384\n", built(3, 300, 16384, 0)),
		// Standard input carries bytes as they are: in Windows' text mode
		// a 0x1A would end it.
		converts("a 0x1A answer is a byte like any other", c300, "\x1a" "3\n5\n",
		    built(3, 300, 5, 0)),
		converts("number array", b100, "1\n", built(1, 100, 0x8100, 0)),
		converts("character array", b100, "2\n", built(2, 100, 0xc100, 0)),
		converts("empty file", "", "3\n0\n", built(3, 0, 0, 0)),
		converts("largest file", bytes(65535), "3\n0\n", built(3, 65535, 0, 0)),
		converts("three characters of the magic", "ZXF\n" + bytes(40), "3\n5\n",
		    built(3, 44, 5, 0)),
		converts("magic wrong in its last character", "ZXF2" + bytes(40), "3\n5\n",
		    built(3, 44, 5, 0)),
		converts("white space first, kept in the data", " \n\tdata", "3\n5\n",
		    built(3, 7, 5, 0)),
		converts("signature without a checksum is just data",
		    "PLUS3DOS" + std::string(120, '\0'), "3\n5\n", built(3, 128, 5, 0)),
		no_answer("auto-start not a number", "0\nx\n5\n", 0, "AUTO-Line: ", "AUTO-Line"),
		no_answer("program length missing", "0\n10\n", 0, "AUTO-Line: BAS-Length: ",
		    "BAS-Length"),
		no_answer("program length out of range", "0\n10\n2147483648\n", 0,
		    "AUTO-Line: BAS-Length: ", "BAS-Length"),
		no_answer("start address missing", "3\n", 3, "Start address: ", "Start address"),
		no_answer("no answers at all", "", 3, "Start address: ", "Start address"),
		no_answer("start address a bare sign", "3\n-\n", 3, "Start address: ",
		    "Start address"),
	};
	// The auto-start line: any answer above 32768, negatives included, is
	// 32768, the value that means "no auto-start".
	for (long long line : {0LL, 10LL, 32767LL, 32768LL, 32769LL, 40000LL, 65535LL,
		 2147483647LL, -5LL, -1LL, -2147483648LL}) {
		unsigned stored = line >= 0 && line <= 32768 ? static_cast<unsigned>(line) : 32768;
		rows.push_back(converts("auto-start " + std::to_string(line), b100,
		    "0\n" + std::to_string(line) + "\n100\n", built(0, 100, stored, 100)));
	}
	std::string converted = expected_plus3(built(3, 20, 0, 0), bytes(20));
	rows.push_back({"already converted", converted, "3\n0\n", 1, converting,
		"error: f already has a +3DOS header\n", {}});

	std::string dir = scratch_dir();
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		write_file(dir + "/f", r.file);
		run_result res = run_veltrop({"f"}, {.cwd = dir, .input = r.input});
		EXPECT_EQ(res.status, r.status);
		EXPECT_EQ(res.out, r.out);
		EXPECT_EQ(res.err, r.err);
		EXPECT_EQ(read_file(dir + "/f"), r.after.value_or(r.file));
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
	remove_tree(dir);
}

TEST(Headerless, TooLongForATapeHeader)
{
	// Refused before anything is asked or written: the source stays whole
	// and a stale temporary file is left alone.
	std::string dir = scratch_dir();
	for (std::size_t size : {65536u, 70000u, 1u << 20}) {
		SCOPED_TRACE(size);
		std::string file = bytes(size);
		write_file(dir + "/f", file);
		write_file(dir + "/" + tmpname, "stale");
		run_result r = run_veltrop({"f"}, {.cwd = dir, .input = "3\n0\n"});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, converting);
		EXPECT_EQ(r.err, "f is not a QAV file\nerror: f is " + std::to_string(size) +
		    " bytes long; a Spectrum file holds at most 65535\n");
		EXPECT_EQ(read_file(dir + "/f"), file);
		EXPECT_EQ(read_file(dir + "/" + tmpname), "stale");
	}
	remove_tree(dir);
}

TEST(Headerless, ConvertedOnceOnly)
{
	// A second run by mistake must not bury the first header in the data,
	// for a tape file as for a headerless one.
	std::string dir = scratch_dir();
	std::string th = tape_header_bytes(0, "prog", 5, 10, 5);
	write_file(dir + "/f", "ZXF1" + th + "12345");
	ASSERT_EQ(run_veltrop({"f"}, {.cwd = dir}).status, 0);
	std::string once = read_file(dir + "/f");
	EXPECT_EQ(once, expected_plus3(th, "12345"));
	run_result r = run_veltrop({"f"}, {.cwd = dir, .input = "3\n0\n"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "error: f already has a +3DOS header\n");
	EXPECT_EQ(read_file(dir + "/f"), once);
	remove_tree(dir);
}

} // namespace
