// SPDX-License-Identifier: MIT
// What only Windows has: devices and pipes by name, attributes, access
// control lists, names that lead to one file in several ways, sharing
// modes, and its own kind of link.

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "harness.h"
#include "windows_common.h"

namespace {

const std::string th = tape_header_bytes(3, "win", 3, 0, 0);
const std::string old = "ZXF1" + th + "abc";
const std::string converted = expected_plus3(th, "abc");

DWORD attributes(const std::string &path)
{
	return GetFileAttributesW(wide_path(path).c_str());
}

// The access control list as text, or empty when the system keeps none.
std::string dacl_text(const std::string &path)
{
	PSECURITY_DESCRIPTOR sd;
	if (GetNamedSecurityInfoW(wide_path(path).c_str(), SE_FILE_OBJECT,
		DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
		return "";
	char *text = nullptr;
	std::string s;
	if (ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1,
		DACL_SECURITY_INFORMATION, &text, nullptr)) {
		s = text;
		LocalFree(text);
	}
	LocalFree(sd);
	return s;
}

bool set_dacl(const std::string &path, const char *sddl)
{
	PSECURITY_DESCRIPTOR sd;
	if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd,
		nullptr))
		return false;
	BOOL present, defaulted;
	PACL dacl;
	bool ok = GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
	    SetNamedSecurityInfoW(wide_path(path).data(), SE_FILE_OBJECT,
		DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
		dacl, nullptr) == ERROR_SUCCESS;
	LocalFree(sd);
	return ok;
}

using WindowsFiles = Scratch;

TEST_F(WindowsFiles, NotRegularFiles)
{
	ASSERT_EQ(mkdir(at("folder").c_str(), 0755), 0);
	// A pipe that waits for a client: the run must not read it.
	std::string pipe = "\\\\.\\pipe\\veltrop-test-" + std::to_string(GetCurrentProcessId());
	HANDLE server = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 4,
	    512, 512, 0, nullptr);
	ASSERT_NE(server, INVALID_HANDLE_VALUE);
	for (const std::string &name : {std::string("folder"), std::string("NUL"), pipe}) {
		SCOPED_TRACE(name);
		run_result r = run_veltrop({name}, {.cwd = dir, .timeout = 10});
		EXPECT_EQ(r.signal, 0);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "error: " + name + " is not a regular file\n");
	}
	CloseHandle(server);
	EXPECT_EQ(list_dir(at("folder")).size(), 0u);
	EXPECT_FALSE(exists(at(tmpname)));
}

TEST_F(WindowsFiles, SourceIsTheTemporaryFile)
{
	// Names are the same whatever their case, a file may have a short name
	// beside its long one, and a hard link is the file itself.
	ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
	write_file(at(tmpname), old);
	write_file(at("sub/hard"), old);
	ASSERT_EQ(link(at("sub/hard").c_str(), (at("sub/") + tmpname).c_str()), 0);
	std::vector<std::string> names = {tmpname, "./" + std::string(tmpname),
		".\\TMPQAVCONV.$$$", "sub/hard"};
	wchar_t s[MAX_PATH];
	DWORD n = GetShortPathNameW(wide_path(at(tmpname)).c_str(), s, MAX_PATH);
	ASSERT_GT(n, 0u);
	std::wstring shortname(s, n);
	shortname = shortname.substr(shortname.find_last_of(L"\\/") + 1);
	if (shortname != L"tmpqavconv.$$$") {
		char u[MAX_PATH];
		int k = WideCharToMultiByte(CP_UTF8, 0, shortname.c_str(),
		    static_cast<int>(shortname.size()), u, MAX_PATH, nullptr, nullptr);
		names.push_back(std::string(u, static_cast<std::size_t>(k)));
	}
	for (const auto &arg : names) {
		SCOPED_TRACE(arg);
		run_result r = run_veltrop({arg}, {.cwd = dir});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "error: " + arg + " is the temporary file " + tmpname +
		    "; rename it first\n");
		EXPECT_EQ(read_file(at(tmpname)), old);
		EXPECT_EQ(read_file(at("sub/hard")), old);
	}
}

// Opens the file at path as another program would, with the given sharing.
HANDLE hold(const std::string &path, DWORD access, DWORD share)
{
	return CreateFileW(wide_path(path).c_str(), access, share, nullptr, OPEN_ALWAYS, 0, nullptr);
}

TEST_F(WindowsFiles, HeldAtTheTemporaryName)
{
	const std::string line = std::string("error: couldn't write temporary file\n./") +
	    tmpname + " ";
	const std::string in_use = line + "is open in another run or program; try again "
	    "when it is done\n";
	struct plant {
		const char *name;
		DWORD access, share;	// a handle kept open on it while the run goes
		DWORD attrs;
		bool converts;
	} plants[] = {
		{"stale", 0, 0, FILE_ATTRIBUTE_NORMAL, true},
		{"stale and read-only", 0, 0, FILE_ATTRIBUTE_READONLY, true},
		{"stale and hidden", 0, 0, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, true},
		{"being written, sharing nothing", GENERIC_WRITE, 0, FILE_ATTRIBUTE_NORMAL, false},
		{"open for reading, sharing all", GENERIC_READ,
			FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_ATTRIBUTE_NORMAL,
			false},
	};
	for (const auto &p : plants) {
		SCOPED_TRACE(p.name);
		write_file(at("f"), old);
		write_file(at(tmpname), "someone's");
		ASSERT_TRUE(SetFileAttributesW(wide_path(at(tmpname)).c_str(), p.attrs));
		HANDLE h = INVALID_HANDLE_VALUE;
		if (p.access != 0) {
			h = hold(at(tmpname), p.access, p.share);
			ASSERT_NE(h, INVALID_HANDLE_VALUE);
		}
		run_result r = run_veltrop({"f"}, {.cwd = dir});
		if (h != INVALID_HANDLE_VALUE)
			CloseHandle(h);
		EXPECT_EQ(r.status, p.converts ? 0 : 1) << r.err;
		EXPECT_EQ(read_file(at("f")), p.converts ? converted : old);
		if (p.converts) {
			EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
		} else {
			EXPECT_EQ(r.err.substr(r.err.rfind("error:")), in_use);
			EXPECT_EQ(read_file(at(tmpname)), "someone's");
			remove_tree(at(tmpname));
		}
	}

	// A folder is never removed, nor anything in it.
	write_file(at("f"), old);
	ASSERT_EQ(mkdir(at(tmpname).c_str(), 0755), 0);
	write_file(at(tmpname) + "/inside", "kept");
	run_result r = run_veltrop({"f"}, {.cwd = dir});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err.substr(r.err.rfind("error:")), line + "is a folder, which is never "
	    "removed; remove it to convert in this folder\n");
	EXPECT_EQ(read_file(at(tmpname) + "/inside"), "kept");
	EXPECT_EQ(read_file(at("f")), old);
}

TEST_F(WindowsFiles, SourceHeldByAnotherProgram)
{
	// A program with the source open for writing would write on into a file
	// no longer there: that is refused, and said. One that shares no reading
	// keeps the run from opening it at all.
	const std::string busy = "error: f is open for writing by another program; try "
	    "again when it is done\n";
	struct {
		const char *name;
		DWORD access, share;
		std::string err;
	} holders[] = {
		{"writing, sharing all", GENERIC_WRITE,
			FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, busy},
		{"appending, sharing reading", FILE_APPEND_DATA, FILE_SHARE_READ, busy},
		{"reading, sharing no reading", GENERIC_READ, 0,
			std::string(VELTROP_BIN) + ": can't open f\n\n" +
			system_error_text(ERROR_SHARING_VIOLATION) + "\n"},
	};
	for (const auto &c : holders) {
		SCOPED_TRACE(c.name);
		write_file(at("f"), old);
		HANDLE h = hold(at("f"), c.access, c.share);
		ASSERT_NE(h, INVALID_HANDLE_VALUE);
		run_result r = run_veltrop({"f"}, {.cwd = dir});
		CloseHandle(h);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(read_file(at("f")), old);
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
}

TEST_F(WindowsFiles, AttributesAndAclKept)
{
	const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
	    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
	for (DWORD a : {DWORD(FILE_ATTRIBUTE_NORMAL), DWORD(FILE_ATTRIBUTE_READONLY),
		 DWORD(FILE_ATTRIBUTE_HIDDEN), DWORD(FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE),
		 DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE)}) {
		SCOPED_TRACE(a);
		write_file(at("f"), old);
		ASSERT_TRUE(SetFileAttributesW(wide_path(at("f")).c_str(), a));
		DWORD before = attributes(at("f"));
		ASSERT_EQ(before & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
		    a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
		run_result r = run_veltrop({"f"}, {.cwd = dir});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(read_file(at("f")), converted);
		EXPECT_EQ(attributes(at("f")) & kept, before & kept);
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}

	// An access control list of its own, protected from the folder's.
	write_file(at("fresh"), "");
	write_file(at("f"), old);
	ASSERT_TRUE(set_dacl(at("f"), "D:P(A;;FA;;;OW)(A;;FA;;;WD)"));
	std::string acl = dacl_text(at("f"));
	// Where the system holds less than a list (wine keeps Unix modes), it
	// must still differ from a new file's, or nothing would be shown.
	ASSERT_NE(acl, dacl_text(at("fresh")));
	remove_tree(at("fresh"));
	run_result r = run_veltrop({"f"}, {.cwd = dir});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("f")), converted);
	EXPECT_EQ(dacl_text(at("f")), acl);
}

TEST_F(WindowsFiles, ReadOnlyKeptWhenTheMoveFails)
{
	// The source loses read-only for the move only, and gets it back when
	// the move fails.
	write_file(at("f"), old, 0444);
	ASSERT_NE(attributes(at("f")) & FILE_ATTRIBUTE_READONLY, 0u);
	run_result r = run_veltrop({"f"}, {.cwd = dir,
		.env = {"VELTROP_FAULT=rename:" + std::to_string(ERROR_SHARING_VIOLATION)},
		.faults = true});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(read_file(at("f")), old);
	EXPECT_NE(attributes(at("f")) & FILE_ATTRIBUTE_READONLY, 0u);
	EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
}

TEST_F(WindowsFiles, TheLastMomentBeforeTheMove)
{
	// Held just before the move: the source is still open, sharing no
	// writing, so a program that would write it now is refused rather
	// than losing its write to a file about to be replaced; and a
	// read-only source is still read-only, whatever ends the run there.
	for (bool readonly : {false, true}) {
		for (bool killed : {false, true}) {
			SCOPED_TRACE(std::string(readonly ? "read-only" : "writable") +
			    (killed ? ", killed there" : ", let go"));
			remove_tree(at(tmpname));
			write_file(at("f"), old, readonly ? 0444 : 0644);
			DWORD writer_error = 0;
			DWORD attrs_then = 0;
			run_result r = run_veltrop({"f"}, {.cwd = dir, .env = {"VELTROP_HOLD=rename"},
				.faults = true, .steps = {{"held before rename\n", [&] {
				HANDLE w = CreateFileW(wide_path(at("f")).c_str(), FILE_WRITE_DATA,
				    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
				    OPEN_EXISTING, 0, nullptr);
				writer_error = w == INVALID_HANDLE_VALUE ? GetLastError() : 0;
				if (w != INVALID_HANDLE_VALUE)
					CloseHandle(w);
				attrs_then = attributes(at("f"));
			}, "\n", false, false, killed}}});
			// A read-only file refuses a writer anyway, for the one reason
			// or the other.
			if (readonly) {
				EXPECT_NE(writer_error, 0u);
			} else {
				EXPECT_EQ(writer_error, DWORD(ERROR_SHARING_VIOLATION));
			}
			EXPECT_EQ((attrs_then & FILE_ATTRIBUTE_READONLY) != 0, readonly);
			EXPECT_EQ((attributes(at("f")) & FILE_ATTRIBUTE_READONLY) != 0, readonly);
			if (killed) {
				EXPECT_EQ(read_file(at("f")), old);
			} else {
				EXPECT_EQ(r.status, 0) << r.err;
				EXPECT_EQ(read_file(at("f")), converted);
				EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
			}
		}
	}
}

TEST_F(WindowsFiles, NameThatUtf8CantHold)
{
	// A name with a surrogate that has no partner, which UTF-16 allows and
	// UTF-8 can't hold: the file named is the one converted, never the one
	// whose name holds U+FFFD in its place.
	const std::wstring lone = wide_path(dir) + L"\\X\xd800";
	const std::wstring replaced = wide_path(dir) + L"\\X\xfffd";
	for (const std::wstring &path : {lone, replaced}) {
		HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
		    FILE_ATTRIBUTE_NORMAL, nullptr);
		if (h == INVALID_HANDLE_VALUE && path == lone && under_wine())
			GTEST_SKIP() << "wine keeps names as the host's UTF-8, which holds no lone "
			    "surrogate; WindowsNames.LoneSurrogateKept has the conversion";
		ASSERT_NE(h, INVALID_HANDLE_VALUE);
		DWORD w;
		ASSERT_TRUE(WriteFile(h, old.data(), static_cast<DWORD>(old.size()), &w, nullptr));
		CloseHandle(h);
	}
	// The generalized UTF-8 the program reads such a name in: U+D800 as
	// UTF-8 would write its value.
	run_result r = run_veltrop({"X\xed\xa0\x80"}, {.cwd = dir});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(dir + "/X\xed\xa0\x80"), converted);
	EXPECT_EQ(read_file(dir + "/X\xef\xbf\xbd"), old);
}

TEST(WindowsNames, LoneSurrogateKept)
{
	// Every name of UTF-16 comes back from the program's UTF-8 as the very
	// units it was: pairs as one character, a surrogate alone as itself.
	const std::wstring names[] = {L"plain", L"caf\xe9", L"\xd83d\xde00",
		L"X\xd800", L"\xdc00Y", L"\xd800\xd800", L"\xdbff\xdfff\xdc00"};
	for (const std::wstring &w : names) {
		SCOPED_TRACE(testing::PrintToString(std::vector<unsigned>(w.begin(), w.end())));
		char utf8[64];
		ASSERT_TRUE(win_narrow(w.data(), w.size(), utf8, sizeof utf8));
		wchar_t back[64];
		ASSERT_TRUE(win_widen(utf8, back, 64));
		EXPECT_EQ(std::wstring(back), w);
	}
	// What is no name in it at all is refused, never guessed at.
	wchar_t out[16];
	for (const char *bad : {"\xff", "\xc0\x80", "\xe0\x80\x80", "\xf4\x90\x80\x80", "a\x80"})
		EXPECT_FALSE(win_widen(bad, out, 16)) << bad;
}

TEST_F(WindowsFiles, LinkedSource)
{
	// The file a link leads to is converted in its own folder, where the
	// temporary file goes too; the link stays as it is.
	ASSERT_EQ(mkdir(at("real").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(at("links").c_str(), 0755), 0);
	write_file(at("real/target"), old);
	std::wstring link = wide_path(at("links/f"));
	bool made = CreateSymbolicLinkW(link.c_str(), L"..\\real\\target",
	    SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
	DWORD a = GetFileAttributesW(link.c_str());
	if (!made || a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
		GTEST_SKIP() << "no symbolic link could be made here (wine's "
		    "CreateSymbolicLinkW makes none, and Windows needs developer mode or a "
		    "privilege)";
	run_result r = run_veltrop({"links/f"}, {.cwd = dir});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("real/target")), converted);
	EXPECT_NE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
	EXPECT_EQ(list_dir(at("real")), std::vector<std::string>{"target"});
	EXPECT_EQ(list_dir(at("links")), std::vector<std::string>{"f"});
}

} // namespace
