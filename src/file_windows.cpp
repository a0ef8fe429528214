// SPDX-License-Identifier: MIT
// The file layer on Windows, through the wide-character API so that any
// file name works; the rest of the program speaks UTF-8.
//
// The temporary file is made with CREATE_NEW and no sharing in the source's
// folder, under a named mutex of that folder (its volume and file index),
// which makes the runs of this machine take turns; while this run writes
// it, nobody else can open it. A file found at the temporary name is
// removed only when it can be opened with no sharing, so that no live run
// holds it. Before the move the run checks that the temporary name still
// names its own file and the source's name the very file it read,
// unchanged, byte for byte. MOVEFILE_WRITE_THROUGH returns only once the
// move is on the disk, so there is no folder to flush afterwards.
//
// The source is opened sharing no write access: a program that has it open
// for writing keeps the run from opening it, and none can open it so while
// the run holds it.
//
// Ctrl-C, Ctrl-Break and closing the console remove the temporary file
// before the process ends as it would have.

#include "file_layer.h"

#include "fault_hook.h"
#include "source_copy.h"

#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// The longest path the wide API takes, in UTF-16 units.
constexpr DWORD wpath_max = 32768;
constexpr wchar_t wtempfile[] = L"tmpqavconv.$$$";

static wchar_t src_path[wpath_max];	// the file converted, for the API
static const wchar_t *src_name;		// its last component, in src_path
static wchar_t folder_path[wpath_max];	// its folder with the separator
static wchar_t tmp_path[wpath_max];	// the temporary file beside it
static char folder_text[3 * wpath_max];	// the folder, for messages
static char folder_prefix[3 * wpath_max];	// what goes before tempfile there
static HANDLE src = INVALID_HANDLE_VALUE;	// the source, open for reading
static BY_HANDLE_FILE_INFORMATION src_info;	// as it was when opened
static std::uint64_t read_total;	// bytes read from it
static LARGE_INTEGER src_changed;	// its change time then
static HANDLE folder = INVALID_HANDLE_VALUE;
static BY_HANDLE_FILE_INFORMATION folder_info;
static HANDLE tmp = INVALID_HANDLE_VALUE;	// while it is open
static BY_HANDLE_FILE_INFORMATION tmp_info;	// which file that is
static bool tmp_made;		// made by this run and not yet moved
static CRITICAL_SECTION tmp_lock;	// the two above, against the console's handler
static DWORD last_error;
static char error_text[1024];
static char holder[3 * wpath_max + 512];
static UINT console_cp;		// the console's output code page, to restore
static bool missing[3];		// standard streams started without, still so

static fl_status failed(fl_status st)
{
	last_error = GetLastError();
	return st;
}

// In the test build, whether the operation is to fail now, with the
// system's last error set.
static bool faulty(const char *op)
{
	int e = fl_fault(op);
	if (e != 0)
		SetLastError(static_cast<DWORD>(e));
	return e != 0;
}

// UTF-8 to UTF-16, into out of n units; false if it does not fit.
static bool widen(const char *s, wchar_t *out, DWORD n)
{
	return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, out,
	    static_cast<int>(n)) > 0;
}

// UTF-16 of len units (-1 up to the terminator) to UTF-8, terminated.
static bool narrow(const wchar_t *s, int len, char *out, std::size_t n)
{
	int k = WideCharToMultiByte(CP_UTF8, 0, s, len, out, static_cast<int>(n - 1),
	    nullptr, nullptr);
	if (k <= 0 && len != 0)
		return false;
	out[k] = '\0';
	if (len == -1 && k > 0)
		out[k - 1] = '\0';
	return true;
}

char **fl_args(int argc, wchar_t **wargv)
{
	char **argv = static_cast<char **>(std::calloc(static_cast<std::size_t>(argc) + 1,
	    sizeof *argv));
	for (int i = 0; argv != nullptr && i < argc; i++) {
		int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
		argv[i] = n > 0 ? static_cast<char *>(std::malloc(static_cast<std::size_t>(n)))
		    : nullptr;
		if (argv[i] == nullptr ||
		    WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, argv[i], n, nullptr, nullptr) != n)
			std::exit(1);
	}
	if (argv == nullptr)
		std::exit(1);
	return argv;
}

static void restore_console()
{
	SetConsoleOutputCP(console_cp);
}

void fl_start()
{
	// A standard stream the program was started without goes to NUL, as
	// on POSIX, rather than failing every write; where the C library can't
	// reopen it (wine's), a report that can't be written still stops the
	// run before it writes a byte. All three carry bytes as they are: in
	// text mode a 0x1A would end the input and every "\n" would go out as
	// "\r\n".
	std::FILE *streams[] = {stdin, stdout, stderr};
	for (int i = 0; i < 3; i++) {
		std::FILE *f = streams[i];
		int fd = _fileno(f);
		HANDLE h = fd < 0 ? nullptr : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
		if (h == nullptr || h == INVALID_HANDLE_VALUE ||
		    (GetFileType(h) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR)) {
			if (std::freopen("NUL", f == stdin ? "rb" : "wb", f) != nullptr)
				fd = _fileno(f);
			else
				missing[i] = true;
		}
		if (fd >= 0)
			_setmode(fd, _O_BINARY);
	}
	std::setvbuf(stderr, nullptr, _IONBF, 0);
	// The messages are UTF-8, which a console shows only in that code page.
	if (fl_is_terminal(1) || fl_is_terminal(2)) {
		console_cp = GetConsoleOutputCP();
		if (console_cp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
			std::atexit(restore_console);
	}
}

static bool same_file(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b)
{
	return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
	    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// Opens what a name leads to itself, a link rather than its target, only
// to look at it: such a handle never stands in anyone's way.
static HANDLE open_entry(const wchar_t *path, DWORD access = FILE_READ_ATTRIBUTES,
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)
{
	return CreateFileW(path, access, share, nullptr, OPEN_EXISTING,
	    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Which file a name leads to, unfollowed; false with the last error set
// if there is none.
static bool entry_info(const wchar_t *path, BY_HANDLE_FILE_INFORMATION &info)
{
	HANDLE h = open_entry(path);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	bool ok = GetFileInformationByHandle(h, &info) != 0;
	DWORD e = GetLastError();
	CloseHandle(h);
	SetLastError(e);
	return ok;
}

static bool gone(DWORD e)
{
	return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}


// Splits a full path for the API into its folder, with the separator, and
// its last component.
static fl_status split_path(const wchar_t *full)
{
	std::size_t n = std::wcslen(full);
	if (n + sizeof wtempfile / sizeof *wtempfile > wpath_max)
		return fl_path_too_long;
	std::wmemcpy(src_path, full, n + 1);
	const wchar_t *sep = std::wcsrchr(src_path, L'\\');
	std::size_t at = sep == nullptr ? 0 : static_cast<std::size_t>(sep - src_path) + 1;
	std::wmemcpy(folder_path, src_path, at);
	folder_path[at] = L'\0';
	src_name = src_path + at;
	std::wmemcpy(tmp_path, folder_path, at);
	std::wmemcpy(tmp_path + at, wtempfile, sizeof wtempfile / sizeof *wtempfile);
	return fl_ok;
}

// The folder as the messages name it: the user's own words for it, up to
// the last separator, or "." for none; a root keeps its separator.
static void name_folder(const char *path)
{
	std::size_t cut = 0;
	for (std::size_t i = 0; path[i] != '\0'; i++)
		if (path[i] == '/' || path[i] == '\\' || (i == 1 && path[i] == ':'))
			cut = i + 1;
	std::memcpy(folder_prefix, path, cut);
	folder_prefix[cut] = '\0';
	if (cut == 0) {
		std::strcpy(folder_text, ".");
		std::strcpy(folder_prefix, "./");
		return;
	}
	std::memcpy(folder_text, path, cut);
	folder_text[cut] = '\0';
	bool root = cut == 1 || (cut <= 3 && path[1] == ':') ||
	    std::strspn(path, "/\\") == cut;
	if (!root && (path[cut - 1] == '/' || path[cut - 1] == '\\'))
		folder_text[cut - 1] = '\0';
}

// A path the API takes whatever its length: long ones go in full, with the
// prefix that lifts the old limit.
static fl_status api_path(const wchar_t *path, wchar_t *out)
{
	DWORD n = GetFullPathNameW(path, wpath_max - 8, out + 8, nullptr);
	if (n == 0)
		return failed(fl_open_failed);
	if (n >= wpath_max - 8)
		return fl_path_too_long;
	wchar_t *full = out + 8;
	constexpr DWORD room = sizeof wtempfile / sizeof *wtempfile;
	const wchar_t *prefix = L"";
	if (n + room >= MAX_PATH && std::wcsncmp(full, L"\\\\?\\", 4) != 0 &&
	    std::wcsncmp(full, L"\\\\.\\", 4) != 0) {
		prefix = std::wcsncmp(full, L"\\\\", 2) == 0 ? L"\\\\?\\UNC" : L"\\\\?\\";
		if (std::wcsncmp(full, L"\\\\", 2) == 0)
			full++;	// \\server\share becomes \\?\UNC\server\share
	}
	std::size_t k = std::wcslen(prefix);
	std::wmemmove(out + k, full, std::wcslen(full) + 1);
	std::wmemcpy(out, prefix, k);
	return fl_ok;
}

// A link is followed to the file it leads to, which is converted in its own
// folder; the link stays as it is. The name is a link when what it names
// itself is not the file that opening it reached.
static fl_status find_folder(const char *path)
{
	BY_HANDLE_FILE_INFORMATION named;
	if (!entry_info(src_path, named))
		return failed(fl_examine_failed);
	if (same_file(named, src_info)) {
		name_folder(path);
		return fl_ok;
	}
	static wchar_t final_path[wpath_max];
	DWORD n = GetFinalPathNameByHandleW(src, final_path, wpath_max,
	    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
	if (n == 0)
		return failed(fl_examine_failed);
	if (n >= wpath_max)
		return fl_path_too_long;
	fl_status st = split_path(final_path);
	if (st != fl_ok)
		return st;
	// Messages show it without the prefix of the long form.
	const wchar_t *shown = final_path;
	static wchar_t unc[wpath_max];
	if (std::wcsncmp(shown, L"\\\\?\\UNC\\", 8) == 0) {
		unc[0] = unc[1] = L'\\';
		std::wcscpy(unc + 2, shown + 8);
		shown = unc;
	} else if (std::wcsncmp(shown, L"\\\\?\\", 4) == 0) {
		shown += 4;
	}
	static char text[3 * wpath_max];
	if (!narrow(shown, -1, text, sizeof text))
		return failed(fl_examine_failed);
	name_folder(text);
	return fl_ok;
}

static bool read_change_time(HANDLE h, LARGE_INTEGER &t)
{
	FILE_BASIC_INFO b;
	if (!GetFileInformationByHandleEx(h, FileBasicInfo, &b, sizeof b))
		return false;
	t = b.ChangeTime;
	return true;
}

// After the source could not be opened for a sharing violation: whether
// it can be opened when others' writing is shared too, which tells that
// some program has it open for writing rather than sharing no reading.
static bool open_for_writing()
{
	HANDLE h = CreateFileW(src_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
	    FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	CloseHandle(h);
	return true;
}

// Whether the folder lets this user make the temporary file there, found
// before anything is asked: a handle asking for that right is refused
// where the folder's ACL or a write-protected volume denies it.
static fl_status check_folder()
{
	HANDLE h = CreateFileW(folder_path[0] != L'\0' ? folder_path : L".", FILE_ADD_FILE,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
	    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h != INVALID_HANDLE_VALUE) {
		CloseHandle(h);
		return fl_ok;
	}
	DWORD e = GetLastError();
	if (e != ERROR_ACCESS_DENIED && e != ERROR_WRITE_PROTECT)
		return fl_ok;
	last_error = e;
	holder[0] = '\0';
	return fl_temp_failed;
}

fl_status fl_open_source(const char *path, std::uint64_t &size)
{
	static wchar_t wide[wpath_max];
	if (!widen(path, wide, wpath_max)) {
		if (GetLastError() == ERROR_INSUFFICIENT_BUFFER)
			return fl_path_too_long;
		return failed(fl_open_failed);
	}
	static wchar_t full[wpath_max + 8];
	fl_status st = api_path(wide, full);
	if (st != fl_ok)
		return st;
	if ((st = split_path(full)) != fl_ok)
		return st;

	// Others may read it, and rename or remove it, which the checks before
	// the move notice; nobody may write it while it is being read. A
	// folder opens too, only to be refused as not a regular file.
	src = faulty("open") ? INVALID_HANDLE_VALUE
	    : CreateFileW(src_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
		  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
		  nullptr);
	if (src == INVALID_HANDLE_VALUE) {
		DWORD e = GetLastError();
		if (e == ERROR_SHARING_VIOLATION && open_for_writing())
			return fl_source_busy;
		SetLastError(e);
		return failed(fl_open_failed);
	}
	// Devices such as NUL or CON, and pipes, are not disk files.
	if (GetFileType(src) != FILE_TYPE_DISK)
		return fl_not_regular;
	if (!GetFileInformationByHandle(src, &src_info) || !read_change_time(src, src_changed))
		return failed(fl_examine_failed);
	if ((src_info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
		return fl_not_regular;

	if ((st = find_folder(path)) != fl_ok)
		return st;
	folder = CreateFileW(folder_path[0] != L'\0' ? folder_path : L".", FILE_READ_ATTRIBUTES,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
	    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (folder == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(folder, &folder_info))
		return failed(fl_folder_failed);

	// The name must lead to the file opened, or a link changed meanwhile.
	BY_HANDLE_FILE_INFORMATION named, t;
	if (!entry_info(src_path, named) || !same_file(named, src_info))
		return fl_source_changed;
	// Making the temporary file removes whatever has its name, so the
	// source must not be that file, by this name, its short name, or any
	// other link.
	if (CompareStringOrdinal(src_name, -1, wtempfile, -1, TRUE) == CSTR_EQUAL ||
	    (entry_info(tmp_path, t) && same_file(t, src_info)))
		return fl_is_tempfile;
	if ((st = check_folder()) != fl_ok)
		return st;

	size = static_cast<std::uint64_t>(src_info.nFileSizeHigh) << 32 | src_info.nFileSizeLow;
	return fl_ok;
}

void fl_dropped(const std::uint8_t *p, std::size_t n)
{
	sc_add(p, n);
}

fl_status fl_read_source(std::uint8_t *buf, std::size_t n, std::size_t &got)
{
	got = 0;
	while (got < n) {
		DWORD want = n - got > 1u << 30 ? 1u << 30 : static_cast<DWORD>(n - got);
		DWORD r = 0;
		if (faulty("read") || !ReadFile(src, buf + got, want, &r, nullptr))
			return failed(fl_read_failed);
		if (r == 0)
			break;
		got += r;
		read_total += r;
	}
	return fl_ok;
}

// Reads the source once more from its first byte, as far as it was read,
// and compares, the bytes dropped with their record and the rest with those
// held: FAT and exFAT keep times to two seconds and ten milliseconds,
// within which a rewrite of the same size shows in nothing but the bytes.
static fl_status reread_source(const std::uint8_t *held, std::size_t n)
{
	static std::uint8_t second_read[16384];
	std::uint64_t dropped = sc_length();
	if (dropped + n != read_total)
		return fl_source_changed;	// not what was read: never replaced
	sc_start_compare();
	for (std::uint64_t at = 0; at < read_total;) {
		DWORD want = read_total - at < sizeof second_read ? static_cast<DWORD>(read_total - at)
		    : static_cast<DWORD>(sizeof second_read);
		if (at < dropped && dropped - at < want)
			want = static_cast<DWORD>(dropped - at);
		OVERLAPPED o = {};
		o.Offset = static_cast<DWORD>(at);
		o.OffsetHigh = static_cast<DWORD>(at >> 32);
		DWORD r = 0;
		if (!ReadFile(src, second_read, want, &r, &o) && GetLastError() != ERROR_HANDLE_EOF)
			return failed(fl_read_failed);
		if (r == 0 || (at < dropped ? !sc_compare(second_read, r)
		    : std::memcmp(second_read, held + (at - dropped), r) != 0))
			return fl_source_changed;
		at += r;
	}
	return sc_same() ? fl_ok : fl_source_changed;
}

// Whether the source's name still leads to the file read, unchanged since.
static fl_status check_source()
{
	BY_HANDLE_FILE_INFORMATION named, now;
	if (!entry_info(src_path, named))
		return gone(GetLastError()) ? fl_source_gone : failed(fl_examine_failed);
	if (!same_file(named, src_info))
		return fl_source_changed;
	LARGE_INTEGER changed;
	if (!GetFileInformationByHandle(src, &now) || !read_change_time(src, changed))
		return failed(fl_examine_failed);
	if (now.nFileSizeHigh != src_info.nFileSizeHigh ||
	    now.nFileSizeLow != src_info.nFileSizeLow ||
	    now.dwFileAttributes != src_info.dwFileAttributes ||
	    CompareFileTime(&now.ftLastWriteTime, &src_info.ftLastWriteTime) != 0 ||
	    changed.QuadPart != src_changed.QuadPart)
		return fl_source_changed;
	return fl_ok;
}

// Says what holds the temporary name, for the line after the message.
__attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2))) static fl_status held(const char *fmt, ...)
{
	int n = std::snprintf(holder, sizeof holder, "%s%s ", folder_prefix, tempfile);
	va_list ap;
	va_start(ap, fmt);
	if (n > 0 && static_cast<std::size_t>(n) < sizeof holder)
		std::vsnprintf(holder + n, sizeof holder - static_cast<std::size_t>(n), fmt, ap);
	va_end(ap);
	return fl_temp_failed;
}

// The user this process runs as, and the owner it gives new files.
static bool token_sids(PSID &user, PSID &owner)
{
	static union {
		TOKEN_USER u;
		char bytes[256];
	} u;
	static union {
		TOKEN_OWNER o;
		char bytes[256];
	} o;
	HANDLE tok;
	if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok))
		return false;
	DWORD n;
	bool ok = GetTokenInformation(tok, TokenUser, &u, sizeof u, &n) &&
	    GetTokenInformation(tok, TokenOwner, &o, sizeof o, &n);
	CloseHandle(tok);
	user = u.u.User.Sid;
	owner = o.o.Owner;
	return ok;
}

// Whether the file's owner is someone other than this user; a file system
// without owners has none.
static bool others_file(HANDLE h, char *who, std::size_t n)
{
	PSID owner, me, mine;
	PSECURITY_DESCRIPTOR sd;
	if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
		nullptr, nullptr, &sd) != ERROR_SUCCESS)
		return false;
	bool others = owner != nullptr && token_sids(me, mine) && !EqualSid(owner, me) &&
	    !EqualSid(owner, mine);
	char *s;
	if (others && ConvertSidToStringSidA(owner, &s)) {
		std::snprintf(who, n, "%s", s);
		LocalFree(s);
	}
	LocalFree(sd);
	return others;
}

// Removes the file the handle, opened with DELETE, is on; a read-only one
// loses that first, or it could not go.
static bool remove_file(HANDLE h)
{
	FILE_BASIC_INFO b;
	if (!GetFileInformationByHandleEx(h, FileBasicInfo, &b, sizeof b))
		return false;
	if ((b.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
		FILE_BASIC_INFO rw = {};
		rw.FileAttributes = b.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
		if (rw.FileAttributes == 0)
			rw.FileAttributes = FILE_ATTRIBUTE_NORMAL;
		if (!SetFileInformationByHandle(h, FileBasicInfo, &rw, sizeof rw))
			return false;
	}
	FILE_DISPOSITION_INFO d = {TRUE};
	return SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d) != 0;
}

// Clears what a dead run left at the temporary name, never following a
// link, never touching a folder or another user's file, and never a file
// that anyone still has open: opening it with no sharing proves that.
static fl_status clear_tempname()
{
	HANDLE h = open_entry(tmp_path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES |
	    READ_CONTROL, 0);
	if (h == INVALID_HANDLE_VALUE) {
		DWORD e = GetLastError();
		if (gone(e))
			return fl_ok;
		if (e == ERROR_SHARING_VIOLATION)
			return held("is open in another run or program; try again when it "
			    "is done\n");
		last_error = e;
		return held("is left by an earlier run and can't be removed: %s\n",
		    fl_error_text());
	}
	BY_HANDLE_FILE_INFORMATION t;
	char who[256] = "";
	fl_status st = fl_ok;
	if (!GetFileInformationByHandle(h, &t))
		st = failed(fl_temp_failed);
	else if ((t.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
	    (t.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
		st = held("is a folder, which is never removed; remove it to convert in "
		    "this folder\n");
	else if (others_file(h, who, sizeof who))
		st = held("belongs to another user (%s), whose files are never touched; "
		    "ask them or an administrator to remove it\n", who);
	else if (!remove_file(h)) {
		last_error = GetLastError();
		st = held("is left by an earlier run and can't be removed: %s\n",
		    fl_error_text());
	}
	CloseHandle(h);
	return st;
}

static HANDLE create_tempfile()
{
	if (faulty("create"))
		return INVALID_HANDLE_VALUE;
	// CREATE_NEW never follows a link at the name: it fails on it.
	return CreateFileW(tmp_path, GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC |
	    WRITE_OWNER, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

static bool exists_error(DWORD e)
{
	return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
}

// Takes the folder's mutex; one that died holding it leaves it abandoned,
// and ours.
static HANDLE folder_lock;

static fl_status wait_lock(bool wait)
{
	DWORD w = WaitForSingleObject(folder_lock, wait ? INFINITE : 0);
	if (w == WAIT_TIMEOUT && !wait)
		return fl_lock_busy;
	if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED)
		return failed(fl_lock_failed);
	return fl_ok;
}

// The folder's lock: a mutex named after the folder's identity, which every
// user's runs on this machine can take, kept until the process exits.
fl_status fl_lock_folder(bool wait)
{
	if (folder_lock != nullptr)
		return wait_lock(wait);
	if (faulty("lock"))
		return failed(fl_lock_failed);
	wchar_t name[96];
	std::swprintf(name, sizeof name / sizeof *name, L"Global\\veltrop-%08lx-%08lx%08lx",
	    folder_info.dwVolumeSerialNumber, folder_info.nFileIndexHigh,
	    folder_info.nFileIndexLow);
	PSECURITY_DESCRIPTOR sd = nullptr;
	if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x100001;;;WD)",
		SDDL_REVISION_1, &sd, nullptr))
		return failed(fl_lock_failed);
	SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
	HANDLE m = CreateMutexExW(&sa, name, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
	DWORD e = GetLastError();
	LocalFree(sd);
	if (m == nullptr) {
		last_error = e;
		return fl_lock_failed;
	}
	folder_lock = m;
	return wait_lock(wait);
}

// Removes the temporary file when the console asks the process to end. The
// handler runs in a thread of its own and keeps the lock: the run goes no
// further while the process ends.
static BOOL WINAPI on_console_event(DWORD)
{
	EnterCriticalSection(&tmp_lock);
	if (tmp != INVALID_HANDLE_VALUE && tmp_made) {
		remove_file(tmp);
	} else if (tmp_made) {
		HANDLE h = open_entry(tmp_path, DELETE | FILE_READ_ATTRIBUTES |
		    FILE_WRITE_ATTRIBUTES, 0);
		BY_HANDLE_FILE_INFORMATION t;
		if (h != INVALID_HANDLE_VALUE) {
			if (GetFileInformationByHandle(h, &t) && same_file(t, tmp_info))
				remove_file(h);
			CloseHandle(h);
		}
	}
	return FALSE;	// on to the default, which ends the process
}

fl_status fl_make_tempfile()
{
	fl_status st = check_source();
	if (st != fl_ok)
		return st;
	InitializeCriticalSection(&tmp_lock);
	SetConsoleCtrlHandler(on_console_event, TRUE);

	holder[0] = '\0';
	tmp = create_tempfile();
	if (tmp == INVALID_HANDLE_VALUE && exists_error(GetLastError())) {
		if ((st = clear_tempname()) != fl_ok)
			return st;
		tmp = create_tempfile();
		if (tmp == INVALID_HANDLE_VALUE && exists_error(GetLastError()))
			return held("was just made by another run; try again when it is done\n");
	}
	if (tmp == INVALID_HANDLE_VALUE)
		return failed(fl_temp_failed);
	tmp_made = true;
	if (!GetFileInformationByHandle(tmp, &tmp_info))
		return failed(fl_temp_failed);
	return fl_ok;
}

fl_status fl_write_tempfile(const std::uint8_t *p, std::size_t n)
{
	while (n > 0) {
		DWORD want = n > 1u << 30 ? 1u << 30 : static_cast<DWORD>(n);
		DWORD w = 0;
		if (faulty("write") || !WriteFile(tmp, p, want, &w, nullptr))
			return failed(fl_write_failed);
		if (w == 0) {
			last_error = ERROR_WRITE_FAULT;
			return fl_write_failed;
		}
		p += w;
		n -= w;
	}
	return fl_ok;
}

// Errors that say the file system holds no such thing, or will not let it
// be set whoever asks, rather than that setting it went wrong.
static bool not_held(DWORD e)
{
	return e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION ||
	    e == ERROR_CALL_NOT_IMPLEMENTED || e == ERROR_PRIVILEGE_NOT_HELD;
}

static char owner_change[512];	// who owns the converted file, if not the source's owner

// Says who owns the converted file, for the line that tells the user.
static void note_owner(PSID now, PSID was)
{
	char *n = nullptr, *w = nullptr;
	if (ConvertSidToStringSidA(now, &n) && ConvertSidToStringSidA(was, &w))
		std::snprintf(owner_change, sizeof owner_change, "owned by %s, not %s as before",
		    n, w);
	LocalFree(n);
	LocalFree(w);
}

// Only a user with the privilege to restore files may hand one to someone
// else; everyone else's files stay their own, which is no failure, but said.
static fl_status copy_owner()
{
	PSID src_owner, tmp_owner;
	PSECURITY_DESCRIPTOR src_sd = nullptr, tmp_sd = nullptr;
	DWORD e = faulty("owner") ? GetLastError()
	    : GetSecurityInfo(src, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &src_owner,
		  nullptr, nullptr, nullptr, &src_sd);
	if (e == ERROR_SUCCESS)
		e = GetSecurityInfo(tmp, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &tmp_owner,
		    nullptr, nullptr, nullptr, &tmp_sd);
	if (e == ERROR_SUCCESS && src_owner != nullptr && tmp_owner != nullptr &&
	    !EqualSid(src_owner, tmp_owner)) {
		e = SetSecurityInfo(tmp, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, src_owner,
		    nullptr, nullptr, nullptr);
		if (e == ERROR_INVALID_OWNER || e == ERROR_ACCESS_DENIED ||
		    e == ERROR_PRIVILEGE_NOT_HELD)
			note_owner(tmp_owner, src_owner);
	}
	LocalFree(src_sd);
	LocalFree(tmp_sd);
	if (e == ERROR_SUCCESS || not_held(e) || e == ERROR_INVALID_OWNER ||
	    e == ERROR_ACCESS_DENIED)
		return fl_ok;
	last_error = e;
	return fl_owner_failed;
}

// The source's access control list, protected from its folder's or not as
// it was; inherited entries come from the folder, which is the same one.
static fl_status copy_acl()
{
	PACL dacl;
	PSECURITY_DESCRIPTOR sd = nullptr;
	DWORD e = faulty("attrs") ? GetLastError()
	    : GetSecurityInfo(src, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
		  &dacl, nullptr, &sd);
	SECURITY_DESCRIPTOR_CONTROL control = 0;
	DWORD revision;
	if (e == ERROR_SUCCESS && !GetSecurityDescriptorControl(sd, &control, &revision))
		e = GetLastError();
	if (e == ERROR_SUCCESS)
		e = SetSecurityInfo(tmp, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION |
		    ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
			: UNPROTECTED_DACL_SECURITY_INFORMATION), nullptr, nullptr, dacl, nullptr);
	LocalFree(sd);
	if (e == ERROR_SUCCESS || not_held(e))
		return fl_ok;
	last_error = e;
	return fl_attrs_failed;
}

// The attributes a file can be given: read-only among them, which the new
// file takes before the move, since a read-only file may still be renamed.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

static bool set_attributes(HANDLE h, DWORD attrs)
{
	FILE_BASIC_INFO b = {};	// times of zero stay as they are
	b.FileAttributes = attrs != 0 ? attrs : FILE_ATTRIBUTE_NORMAL;
	return SetFileInformationByHandle(h, FileBasicInfo, &b, sizeof b) != 0;
}

fl_status fl_finish_tempfile()
{
	fl_status st = copy_owner();
	if (st == fl_ok)
		st = copy_acl();
	if (st != fl_ok)
		return st;
	// After the ACL: where the system keeps both in one place, wine's
	// Unix modes, read-only would otherwise be undone.
	if ((faulty("mode") || !set_attributes(tmp, src_info.dwFileAttributes & kept_attributes)) &&
	    !not_held(GetLastError()))
		return failed(fl_mode_failed);
	if (faulty("sync") || !FlushFileBuffers(tmp))
		return failed(fl_sync_failed);
	EnterCriticalSection(&tmp_lock);
	HANDLE h = tmp;
	tmp = INVALID_HANDLE_VALUE;
	bool closed = CloseHandle(h) != 0;
	LeaveCriticalSection(&tmp_lock);
	if (faulty("close") || !closed)
		return failed(fl_close_failed);
	return fl_ok;
}

// Whether the temporary name still leads to the file this run made.
static bool tempfile_ours()
{
	BY_HANDLE_FILE_INFORMATION t;
	return entry_info(tmp_path, t) && same_file(t, tmp_info);
}

// Sets the source's attributes through a handle on the file checked.
static bool set_source_attributes(DWORD attrs)
{
	HANDLE h = open_entry(src_path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
	BY_HANDLE_FILE_INFORMATION info;
	bool ok = h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) &&
	    same_file(info, src_info) && set_attributes(h, attrs);
	DWORD e = GetLastError();
	if (h != INVALID_HANDLE_VALUE)
		CloseHandle(h);
	SetLastError(e);
	return ok;
}

fl_status fl_commit(const std::uint8_t *held, std::size_t n)
{
	fl_status st = check_source();
	if (st != fl_ok)
		return st;
	if (!tempfile_ours()) {
		tmp_made = false;	// someone else's now: left alone
		return fl_temp_replaced;
	}
	if ((st = reread_source(held, n)) != fl_ok)
		return st;
	// A file still open, even one that lets others remove it, may not be
	// replaced everywhere.
	if (!CloseHandle(src))
		return failed(fl_close_source_failed);
	src = INVALID_HANDLE_VALUE;
	// A read-only file can't be replaced; the new one is read-only already.
	DWORD attrs = src_info.dwFileAttributes;
	bool readonly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
	if (readonly && !set_source_attributes(attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))
		return failed(fl_rename_failed);
	EnterCriticalSection(&tmp_lock);
	if (faulty("rename") ||
	    !MoveFileExW(tmp_path, src_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
		last_error = GetLastError();
		LeaveCriticalSection(&tmp_lock);
		if (readonly)
			set_source_attributes(attrs);
		return fl_rename_failed;
	}
	tmp_made = false;
	LeaveCriticalSection(&tmp_lock);
	return fl_ok;
}

bool fl_abandon()
{
	if (!tmp_made)
		return true;
	EnterCriticalSection(&tmp_lock);
	bool removed = true;
	// Still open, the handle removes the very file it is on.
	if (tmp != INVALID_HANDLE_VALUE) {
		if (!remove_file(tmp)) {
			last_error = GetLastError();
			removed = false;
		}
		CloseHandle(tmp);
		tmp = INVALID_HANDLE_VALUE;
	} else {
		HANDLE h = open_entry(tmp_path, DELETE | FILE_READ_ATTRIBUTES |
		    FILE_WRITE_ATTRIBUTES, 0);
		BY_HANDLE_FILE_INFORMATION t;
		if (h != INVALID_HANDLE_VALUE) {
			if (GetFileInformationByHandle(h, &t) && same_file(t, tmp_info) &&
			    !remove_file(h)) {
				last_error = GetLastError();
				removed = false;
			}
			CloseHandle(h);
		} else if (!gone(GetLastError())) {
			last_error = GetLastError();
			removed = false;
		}
	}
	tmp_made = false;
	LeaveCriticalSection(&tmp_lock);
	return removed;
}

const char *fl_folder()
{
	return folder_text;
}

const char *fl_error_text()
{
	wchar_t w[512];
	DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
	    nullptr, last_error, 0, w, sizeof w / sizeof *w, nullptr);
	while (n > 0 && (w[n - 1] == L'\r' || w[n - 1] == L'\n'))
		n--;
	if (n == 0 || !narrow(w, static_cast<int>(n), error_text, sizeof error_text))
		std::snprintf(error_text, sizeof error_text, "error %lu", last_error);
	return error_text;
}

const char *fl_temp_holder()
{
	return holder;
}

const char *fl_temp_path()
{
	static char path[sizeof folder_prefix + sizeof tempfile];
	std::snprintf(path, sizeof path, "%s%s", folder_prefix, tempfile);
	return path;
}

const char *fl_owner_change()
{
	return owner_change;
}

bool fl_stream_missing(int stream)
{
	return stream >= 0 && stream < 3 && missing[stream];
}

bool fl_is_terminal(int stream)
{
	DWORD mode;
	HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(stream));
	return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}
