// SPDX-License-Identifier: MIT
// Disk names made from tape names: the characters kept, the extension, the
// fallback to the tape's file name, and names made distinct across a run;
// and the names checked by cpmtools, which must take each as it is.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "disk_name.h"
#include "harness.h"

namespace {

// A tape header's name field: the bytes, padded with spaces to ten.
std::string field(const std::string &name)
{
	// Text past ten bytes is lost here, so a row can only test what fits a header. Short text gets
	// trailing spaces, which is why "" becomes a field of ten blanks, while ten zero bytes pass
	// through unchanged.
	std::string f = name.substr(0, 10);
	f.resize(10, ' ');
	return f;
}

std::vector<disk_name> names(const std::vector<std::string> &texts)
{
	std::vector<disk_name> v;
	for (const std::string &t : texts) {
		// The braces zero the whole array, and copy() adds no terminator of its own. Stopping one
		// byte short of the size leaves at least one zero after the text.
		disk_name d{};
		t.copy(d.data(), d.size() - 1);
		v.push_back(d);
	}
	return v;
}

// The name stays empty unless the status is disk_name_made, so callers check the status first.
struct made {
	disk_name_result r;
	std::string name;
};

// Runs make_disk_name once on the padded field. The place is the file's position on its tape,
// counted from 1, and given holds the names already handed out in the run.
made make(const std::string &tape_name, const char *path, std::size_t place,
    const std::vector<std::string> &given = {})
{
	std::vector<disk_name> g = names(given);
	disk_name out;
	// Filling with a byte that isn't zero makes a tail left unwritten show up: for "game" the loop
	// below wants zeros from index 4 to the end of the array.
	out.fill('x');
	// Kept in a local variable because the call gets a bare pointer into it.
	std::string f = field(tape_name);
	made m;
	m.r = make_disk_name(reinterpret_cast<const std::uint8_t *>(f.data()), path, place,
	    g.data(), g.size(), out);
	if (m.r.status == disk_name_made) {
		// Ended by zeros, whatever it held before.
		std::size_t n = std::string(out.data(), out.size()).find('\0');
		EXPECT_NE(n, std::string::npos);
		for (std::size_t i = n; i < out.size(); i++)
			EXPECT_EQ(out[i], '\0') << tape_name;
		m.name = std::string(out.data(), n);
	}
	return m;
}


}	// namespace

TEST(DiskName, FromTheTapeName)
{
	const struct {
		const char *what;
		std::string tape_name;
		const char *name;
		// Whether part of the tape name was lost. Folding capitals doesn't count ("GAME" is
		// false), nor do the padding spaces, but a dropped blank or a dropped last dot does ("my
		// game" and "game." are true).
		bool cut;
	} cases[] = {
		{"plain", "loader", "loader", false},
		{"capitals folded", "GAME", "game", false},
		{"digits", "Level2", "level2", false},
		{"all ten, no dot", "manicminer", "manicmin", true},
		{"an extension", "screen.scr", "screen.scr", false},
		{"an extension cut to 3", "prog.code", "prog.cod", true},
		{"an extension with capitals", "DATA.BIN", "data.bin", false},
		{"a blank inside", "my game", "mygame", true},
		{"blanks first", "   intro", "intro", true},
		{"odd characters", "a-b_c!d*e?", "abcde", true},
		{"quotes and colons", "\"x\":y;,<=", "xy", true},
		{"a dot first", ".bas", "bas", true},
		{"dots first", "..x.y", "x.y", true},
		{"several dots: the last one parts", "a.b.c", "ab.c", true},
		{"a version", "v1.2.bas", "v12.bas", true},
		{"a dot last", "game.", "game", true},
		{"a dot before odd characters only", "game.!!", "game", true},
		{"the last dot with a name character after it", "a.b.!", "a.b", true},
		{"a base of nine, then a dot", "abcdefghi.", "abcdefgh", true},
		{"a base of nine cut, its extension kept", "abcdefghi.b", "abcdefgh", true},
		{"keywords", "\xef\xaf" "run", "run", true},
		{"keywords only around letters", "a\xa5\xff" "b", "ab", true},
		{"block graphics and UDGs", "\x80\x8f" "x\x90\xa4y", "xy", true},
		{"pound, arrow and copyright", "\x60\x5e\x7f" "z", "z", true},
		{"INK with a digit for its value", "\x10" "1game", "game", true},
		{"PAPER with a letter for its value", "\x11" "xy", "y", true},
		{"AT with two values", "\x16" "ABc", "c", true},
		{"TAB with two values", "\x17" "12c3", "c3", true},
		{"a colour code last", "game\x10", "game", true},
		{"other control codes", "\x06g\x08\x0d" "a\x0em", "gam", true},
		{"an extension from letters after graphics", "x.\x80y", "x.y", true},
		{"com10 is no device", "com10", "com10", false},
		{"lpt alone is no device", "lpt", "lpt", false},
		{"console is no device", "console", "console", false},
		{"digits only", "12345", "12345", false},
	};
	// A colour code takes the byte after it along, whatever that byte is: "\x11" "xy" leaves "y".
	// AT and TAB take two, so "\x17" "12c3" leaves "c3". Literals are split after such escapes
	// because a hex escape would otherwise swallow the digits or letters a to f that follow.
	for (const auto &c : cases) {
		made m = make(c.tape_name, "/tapes/other.tap", 1);
		ASSERT_EQ(m.r.status, disk_name_made) << c.what;
		EXPECT_EQ(m.name, c.name) << c.what;
		EXPECT_EQ(m.r.from, disk_name_tape) << c.what;
		EXPECT_EQ(m.r.cut, c.cut) << c.what;
		// With nothing given and a tape called other.tap, no row can clash, so a number here would
		// be a mistake.
		EXPECT_FALSE(m.r.numbered) << c.what;
		EXPECT_TRUE(is_disk_name(m.name.data(), m.name.size())) << c.what;
	}
}

// The tape name gives way to the tape's file name and the file's place.
TEST(DiskName, FromTheTapesFileName)
{
	const struct {
		const char *what;
		// A std::string, not a C string, so that the row of ten zero bytes keeps its length.
		std::string tape_name;
		// A plain pointer, so that a row can pass no path at all.
		const char *path;
		std::size_t place;
		const char *name;
		// Why the tape name was passed over: no usable character was left in it, or what was left
		// names a device.
		disk_name_from from;
	} cases[] = {
		{"blank", "", "/tapes/Jet Set.tzx", 3, "jetset3", disk_name_empty},
		{"zero bytes", std::string(10, '\0'), "game.tap", 1, "game1", disk_name_empty},
		{"odd characters only", "!?*-_", "game.tap", 2, "game2", disk_name_empty},
		{"dots only", "..........", "game.tap", 2, "game2", disk_name_empty},
		{"tokens only", "\xef\xef\xaf", "game.tap", 4, "game4", disk_name_empty},
		{"a colour code and its value only", "\x10" "a", "g.tap", 1, "g1", disk_name_empty},
		{"a device", "CON", "game.tap", 1, "game1", disk_name_device},
		{"a device with an extension", "nul.txt", "game.tap", 5, "game5",
		    disk_name_device},
		{"a numbered device", "COM1", "game.tap", 1, "game1", disk_name_device},
		{"a numbered printer", "lpt9.bin", "game.tap", 1, "game1", disk_name_device},
		{"a file name with no extension", "", "/t/GAME", 2, "game2", disk_name_empty},
		{"a file name of dots", "", "/t/a.b.tzx", 7, "ab7", disk_name_empty},
		{"a file name with a dot first", "", "/t/.tap", 1, "tap1", disk_name_empty},
		{"a folder with a dot", "", "/t/x.y/zap", 1, "zap1", disk_name_empty},
		{"a Windows path", "", "C:\\tapes\\Zap.tzx", 1, "zap1", disk_name_empty},
		{"a file name with nothing usable", "", "/t/\xe2\x82\xac.tap", 6, "tape6",
		    disk_name_empty},
		{"an empty path", "", "", 1, "tape1", disk_name_empty},
		{"no path", "", nullptr, 2, "tape2", disk_name_empty},
		{"a long file name cut for the place", "", "averylongname.tzx", 12, "averyl12",
		    disk_name_empty},
		{"eight digits of place", "", "game.tap", 12345678, "12345678",
		    disk_name_empty},
		{"a file name that comes out a device", "", "/t/com.tap", 1, "com12",
		    disk_name_empty},
	};
	// The place is kept whole and the file name gives up letters for it: place 12 leaves 8 - 2 =
	// 6, so "averylongname" gives "averyl12", and a place of eight digits leaves no letters. For
	// com.tap at place 1 the result "com1" is itself a device, so a 2 is added: "com12".
	for (const auto &c : cases) {
		made m = make(c.tape_name, c.path, c.place);
		ASSERT_EQ(m.r.status, disk_name_made) << c.what;
		EXPECT_EQ(m.name, c.name) << c.what;
		EXPECT_EQ(m.r.from, c.from) << c.what;
		EXPECT_TRUE(is_disk_name(m.name.data(), m.name.size())) << c.what;
	}
	// A place that can't be written within 8 characters.
	EXPECT_EQ(make("", "game.tap", 123456789).r.status, disk_name_none);
	// Places count from 1, so 0 is refused, but only when the place is needed: the next check
	// passes 0 with a usable name and succeeds.
	EXPECT_EQ(make("", "game.tap", 0).r.status, disk_name_none);
	// A tape name that can be used needs no place.
	EXPECT_EQ(make("game", "x.tap", 0).name, "game");
}

// The first to ask keeps the name; later ones get the lowest number that is
// free, also for names made from other tapes earlier in the run.
TEST(DiskName, GivenAlready)
{
	const struct {
		const char *what;
		std::string tape_name;
		const char *path;
		std::size_t place;
		// Names handed out earlier. The tape's own file name counts as taken without being listed
		// here, as the rows with an empty list show.
		std::vector<std::string> given;
		const char *name;
	} cases[] = {
		{"two", "game", "t.tap", 2, {"game"}, "game2"},
		{"three", "game", "t.tap", 3, {"game", "game2"}, "game3"},
		{"the lowest free", "game", "t.tap", 3, {"game", "game3"}, "game2"},
		{"many", "game", "t.tap", 11,
		    {"game", "game2", "game3", "game4", "game5", "game6", "game7", "game8",
			"game9"},
		    "game10"},
		{"case apart", "game", "t.tap", 2, {"GAME"}, "game2"},
		{"a base of eight", "manicminer", "t.tap", 2, {"manicmin"}, "manicmi2"},
		{"a suffix of two digits cuts more", "manicminer", "t.tap", 10,
		    {"manicmin", "manicmi2", "manicmi3", "manicmi4", "manicmi5", "manicmi6",
			"manicmi7", "manicmi8", "manicmi9"},
		    "manicm10"},
		{"a base that ends in digits", "abcdef12", "t.tap", 2, {"abcdef12"}, "abcdef13"},
		{"the extension kept", "p.tap", "t.tap", 2, {"p.tap"}, "p2.tap"},
		{"the tape's own file name", "p.tap", "/x/p.tap", 2, {}, "p2.tap"},
		{"the tape's own file name, case apart", "p.tap", "/x/P.TAP", 2, {}, "p2.tap"},
		{"a fallback given already", "", "/t/jetset.tzx", 3, {"jetset3"}, "jetset32"},
		{"other names cut to the same", "manicmine2", "t.tap", 2, {"manicmin"}, "manicmi2"},
	};
	// Numbers start at 2 and the base is cut so that both fit in eight. "abcdef12" is cut to
	// "abcdef1"; adding 2 gives the taken name again, so 3 is used: "abcdef13".
	for (const auto &c : cases) {
		made m = make(c.tape_name, c.path, c.place, c.given);
		ASSERT_EQ(m.r.status, disk_name_made) << c.what;
		EXPECT_EQ(m.name, c.name) << c.what;
		EXPECT_TRUE(m.r.numbered) << c.what;
		// This compares exact bytes, so for the "GAME" row it is the expected "game2" above that
		// shows case is ignored.
		for (const std::string &g : c.given)
			EXPECT_NE(m.name, g) << c.what;
	}
	// The other side of the rule: base and extension are compared together, and in full, so none
	// of these needs a number.
	const struct {
		const char *what;
		std::string tape_name;
		std::vector<std::string> given;
		const char *name;
	} fresh[] = {
		{"another extension is another name", "p.bin", {"p.tap"}, "p.bin"},
		{"no extension is another name", "p", {"p.tap"}, "p"},
		{"a longer name is another name", "game2", {"game"}, "game2"},
	};
	for (const auto &c : fresh) {
		made m = make(c.tape_name, "t.tap", 1, c.given);
		EXPECT_EQ(m.name, c.name) << c.what;
		EXPECT_FALSE(m.r.numbered) << c.what;
	}

	// Every numbered form taken: no name at all, rather than one given.
	std::vector<std::string> all = {"x1234567"};
	// The fallback for x.tap at place 1234567 is "x1234567". A numbered form keeps the place and
	// drops the letter, giving "12345672" to "12345679"; a two-digit number would need nine
	// characters, so these eight are all there are.
	for (int d = 2; d <= 9; d++)
		all.push_back("1234567" + std::to_string(d));
	EXPECT_EQ(make("", "x.tap", 1234567, all).r.status, disk_name_none);
	// Frees "12345679", the last form, which must then be found.
	all.pop_back();
	EXPECT_EQ(make("", "x.tap", 1234567, all).name, "12345679");
}

// Two tapes of a loader and its code each, taken apart in one run, and a
// tape that repeats one name over and over.
TEST(DiskName, AcrossARun)
{
	std::vector<std::string> given;
	const struct {
		const char *path;
		std::size_t place;
		std::string tape_name;
		const char *name;
	} files[] = {
		{"/t/one.tap", 1, "loader", "loader"},
		{"/t/one.tap", 2, "code", "code"},
		{"/t/two.tap", 1, "loader", "loader2"},
		{"/t/two.tap", 2, "code", "code2"},
		{"/t/two.tap", 3, "", "two3"},
		{"/t/three.tap", 1, "", "three1"},
		{"/u/three.tap", 1, "", "three12"},
	};
	for (const auto &f : files) {
		made m = make(f.tape_name, f.path, f.place, given);
		// Each name joins the list before the next file is named, as the results depend on it: the
		// second three.tap finds "three1" taken and gets "three12".
		given.push_back(m.name);
		EXPECT_EQ(m.name, f.name);
	}

	std::vector<std::string> many;
	for (std::size_t i = 1; i <= 150; i++) {
		made m = make("loader", "/t/x.tap", i, many);
		ASSERT_EQ(m.r.status, disk_name_made);
		std::string number = std::to_string(i);
		// Before step i the names up to number i - 1 are taken, so the lowest free number is i.
		// The base shrinks as the number grows: "loader10" at 10, "loade100" at 100.
		EXPECT_EQ(m.name, i == 1 ? std::string("loader") :
		    std::string("loader").substr(0, 8 - number.size()) + number);
		for (const std::string &g : many)
			ASSERT_NE(m.name, g);
		many.push_back(m.name);
	}
}

TEST(DiskName, WhatCouldBeMade)
{
	const struct {
		const char *text;
		bool ok;
	} cases[] = {
		{"a", true},
		{"loader", true},
		{"manicmin", true},
		{"p.tap", true},
		{"12345678.123", true},
		{"a.b", true},
		{"", false},
		{"manicmine", false},
		{"p.tape", false},
		{".tap", false},
		{"p.", false},
		{"a.b.c", false},
		{"Game", false},
		{"my game", false},
		{"a-b", false},
		{"a_b", false},
		{"a\"b", false},
		{"con", false},
		{"nul.txt", false},
		{"com0", false},
		{"lpt9.bin", false},
		{"com10", true},
		{"conx", true},
	};
	for (const auto &c : cases) {
		std::string t = c.text;
		EXPECT_EQ(is_disk_name(t.data(), t.size()), c.ok) << t;
		// The same text again through the overload that takes a whole array and has to find the
		// end by itself.
		disk_name d{};
		t.copy(d.data(), d.size() - 1);
		EXPECT_EQ(is_disk_name(d), c.ok) << t;
	}
	// A name with a byte past its end, or none at all.
	EXPECT_FALSE(is_disk_name("game\0x", 6));
	disk_name full;
	// No zero anywhere, so the name has no end within the array.
	full.fill('a');
	EXPECT_FALSE(is_disk_name(full));

	// Every single byte, alone or in the middle of a name, gives a name.
	for (unsigned b = 0; b < 256; b++) {
		// Alone, an unusable byte forces the fallback "x1". In the middle it may take its
		// neighbours along: 0x16 eats "cd" and leaves "ab.e". Only validity is checked, since the
		// result differs from byte to byte.
		for (const std::string &n : {std::string(1, static_cast<char>(b)),
			 "ab" + std::string(1, static_cast<char>(b)) + "cd.e"}) {
			made m = make(n, "/t/x.tap", 1);
			ASSERT_EQ(m.r.status, disk_name_made) << b;
			EXPECT_TRUE(is_disk_name(m.name.data(), m.name.size())) << b << " " << m.name;
		}
	}
}

#ifndef _WIN32
namespace {

// A tool of the field, or a skip saying what to install; under CI=true a
// missing tool fails.
bool have(const std::string &tool, const std::string &package)
{
	if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0)
		return true;
	const char *ci = std::getenv("CI");
	// ADD_FAILURE records the failure without leaving the function, so false is still returned and
	// the caller stops there.
	if (ci != nullptr && std::string(ci) == "true")
		ADD_FAILURE() << tool << " is not installed; install Debian's " << package;
	return false;
}

}	// namespace

// cpmtools puts each kind of name on a +3 disk image as it is, and gives it
// back under the same name with the same bytes.
TEST(DiskName, TakenByCpmtools)
{
	if (!have("dskform", "libdsk-utils") || !have("cpmcp", "cpmtools"))
		GTEST_SKIP() << "dskform and cpmcp are missing: install Debian's libdsk-utils and "
				"cpmtools (scripts/install-deps)";
	std::string dir = scratch_dir();
	std::vector<std::string> made_names;
	const char *tape_names[] = {"manicminer", "p.tap", "screen.scr", "12345678", "a",
	    "prog.code", "v1.2.bas"};
	for (const char *t : tape_names) {
		made m = make(t, "/t/x.tap", 1, made_names);
		ASSERT_EQ(m.r.status, disk_name_made);
		made_names.push_back(m.name);
		write_file(dir + "/" + m.name, "bytes of " + m.name);
	}
	// A blank name, to cover the fallback too: the file name is cut to six letters for the place,
	// giving "jetset12".
	made m = make("", "/t/Jet Set Willy.tzx", 12, made_names);
	made_names.push_back(m.name);
	write_file(dir + "/" + m.name, "bytes of " + m.name);

	// Each std::system call starts a new shell, so a change of folder doesn't last and every
	// command has to begin with it.
	std::string cd = "cd '" + dir + "' && ";
	ASSERT_EQ(std::system((cd + "dskform -format pcw180 disk.dsk >/dev/null 2>&1").c_str()), 0);
	// The names go into the command unquoted, which works because a made name holds only small
	// letters, digits and at most one dot.
	for (const std::string &n : made_names)
		ASSERT_EQ(std::system((cd + "cpmcp -f pcw -T dsk disk.dsk " + n + " 0:" + n).c_str()), 0)
		    << n;
	ASSERT_EQ(std::system((cd + "cpmls -f pcw -T dsk disk.dsk >list").c_str()), 0);
	std::string list = read_file(dir + "/list");
	// A folder of its own keeps the copies from the disk image apart from the files they are
	// compared with.
	ASSERT_EQ(std::system((cd + "mkdir back").c_str()), 0);
	for (const std::string &n : made_names) {
		EXPECT_NE(list.find(n), std::string::npos) << n << " not in\n" << list;
		ASSERT_EQ(std::system((cd + "cpmcp -f pcw -T dsk disk.dsk 0:" + n + " back/").c_str()),
		    0) << n;
		// Each file's text contains its own name, so two files swapped on the image would be
		// noticed.
		EXPECT_EQ(read_file(dir + "/back/" + n), "bytes of " + n);
	}
	remove_tree(dir);
}
#endif
