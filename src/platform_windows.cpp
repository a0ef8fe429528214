// SPDX-License-Identifier: MIT
// The primitives of platform.h on Windows, through the wide-character API
// so that any file name works. Owners, the ACL and attributes are in
// meta_windows.cpp.
//
// Map:
//	names			UTF-8 and the generalized form that keeps a lone
//				surrogate; paths the API takes at any length
//	the process		pf_start, the streams, errors
//	the source		opened sharing no writes; status, reading
//	the folder		its right to take a file, its mutex
//	files the run makes	made with no sharing, renamed by their handle
//	what holds a name	a file that opens with no sharing is nobody's
//	the console		Ctrl-C, Ctrl-Break and closing remove what the run made

#include "platform.h"

#include "fault_hook.h"
#include "windows_common.h"

#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

constexpr wchar_t wtempfile_max[] = L"tmpqavconv.$$$";	// the longest name a run makes

DWORD win_error;

pf_result win_failed(pf_result r)
{
	win_error = GetLastError();
	return r;
}

bool win_faulty(const char *op)
{
	int e = fl_fault(op);
	if (e != 0)
		SetLastError(static_cast<DWORD>(e));
	return e != 0;
}

// --- Names -------------------------------------------------------------------
//
// UTF-16 holds names that UTF-8 can't: a surrogate with no partner. Such a
// unit is written as UTF-8 would write its value (three bytes from 0xED),
// which well-formed UTF-8 never holds, so that every name comes back to
// the very units it was.

static std::size_t put_utf8(char *out, std::uint32_t cp)
{
	if (cp < 0x80) {
		out[0] = static_cast<char>(cp);
		return 1;
	}
	if (cp < 0x800) {
		out[0] = static_cast<char>(0xc0 | cp >> 6);
		out[1] = static_cast<char>(0x80 | (cp & 0x3f));
		return 2;
	}
	if (cp < 0x10000) {
		out[0] = static_cast<char>(0xe0 | cp >> 12);
		out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3f));
		out[2] = static_cast<char>(0x80 | (cp & 0x3f));
		return 3;
	}
	out[0] = static_cast<char>(0xf0 | cp >> 18);
	out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3f));
	out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3f));
	out[3] = static_cast<char>(0x80 | (cp & 0x3f));
	return 4;
}

bool win_narrow(const wchar_t *s, std::size_t len, char *out, std::size_t n)
{
	std::size_t k = 0;
	for (std::size_t i = 0; i < len; i++) {
		std::uint32_t cp = static_cast<std::uint16_t>(s[i]);
		if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < len &&
		    static_cast<std::uint16_t>(s[i + 1]) >= 0xdc00 &&
		    static_cast<std::uint16_t>(s[i + 1]) <= 0xdfff) {
			cp = 0x10000 + ((cp - 0xd800) << 10) + (static_cast<std::uint16_t>(s[i + 1]) - 0xdc00);
			i++;
		}
		if (k + 5 > n)
			return false;
		k += put_utf8(out + k, cp);
	}
	out[k] = '\0';
	return true;
}

bool win_widen(const char *s, wchar_t *out, std::size_t n)
{
	const auto *p = reinterpret_cast<const unsigned char *>(s);
	std::size_t k = 0;
	while (*p != 0) {
		std::uint32_t cp;
		std::size_t len;
		if (p[0] < 0x80) {
			cp = p[0];
			len = 1;
		} else if (p[0] >= 0xc2 && p[0] <= 0xdf) {
			cp = p[0] & 0x1fu;
			len = 2;
		} else if (p[0] >= 0xe0 && p[0] <= 0xef) {
			cp = p[0] & 0x0fu;
			len = 3;
		} else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
			cp = p[0] & 0x07u;
			len = 4;
		} else {
			return false;
		}
		for (std::size_t i = 1; i < len; i++) {
			if ((p[i] & 0xc0) != 0x80)
				return false;
			cp = cp << 6 | (p[i] & 0x3fu);
		}
		if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
			return false;	// overlong, or past Unicode
		if (k + 3 > n)
			return false;
		if (cp >= 0x10000) {
			out[k++] = static_cast<wchar_t>(0xd800 + ((cp - 0x10000) >> 10));
			out[k++] = static_cast<wchar_t>(0xdc00 + ((cp - 0x10000) & 0x3ff));
		} else {
			out[k++] = static_cast<wchar_t>(cp);
		}
		p += len;
	}
	out[k] = L'\0';
	return true;
}

char **pf_args(int argc, wchar_t **wargv)
{
	char **argv = static_cast<char **>(std::calloc(static_cast<std::size_t>(argc) + 1,
	    sizeof *argv));
	for (int i = 0; argv != nullptr && i < argc; i++) {
		std::size_t len = std::wcslen(wargv[i]), n = 4 * len + 5;
		argv[i] = static_cast<char *>(std::malloc(n));
		if (argv[i] == nullptr || !win_narrow(wargv[i], len, argv[i], n))
			std::exit(1);
	}
	if (argv == nullptr)
		std::exit(1);
	return argv;
}

// A path the API takes whatever its length: long ones go in full, with the
// prefix that lifts the old limit. out holds wpath_max units.
static pf_result api_path(const wchar_t *path, wchar_t *out)
{
	DWORD n = GetFullPathNameW(path, wpath_max - 8, out + 8, nullptr);
	if (n == 0)
		return win_failed(pf_failed);
	if (n >= wpath_max - 8)
		return pf_cant;
	wchar_t *full = out + 8;
	constexpr DWORD room = sizeof wtempfile_max / sizeof *wtempfile_max;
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
	return pf_ok;
}

// The full path of a name in the folder, for the API.
static wchar_t name_buf[wpath_max];

const wchar_t *win_path_in(const pf_dir &d, const char *name)
{
	const wchar_t *folder = static_cast<const wchar_t *>(d.sys);
	std::size_t n = std::wcslen(folder);
	std::wmemcpy(name_buf, folder, n);
	if (!win_widen(name, name_buf + n, wpath_max - n))
		name_buf[n] = L'\0';
	return name_buf;
}

// --- The process -------------------------------------------------------------

static UINT console_cp;		// the console's output code page, to restore
static bool missing[3];		// standard streams started without, still so
static char error_text[1024];

int pf_error()
{
	return static_cast<int>(win_error);
}

const char *pf_error_text(int error)
{
	wchar_t w[512];
	DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
	    nullptr, static_cast<DWORD>(error), 0, w, sizeof w / sizeof *w, nullptr);
	while (n > 0 && (w[n - 1] == L'\r' || w[n - 1] == L'\n'))
		n--;
	if (n == 0 || !win_narrow(w, n, error_text, sizeof error_text))
		std::snprintf(error_text, sizeof error_text, "error %lu",
		    static_cast<unsigned long>(static_cast<DWORD>(error)));
	return error_text;
}

bool pf_same_marks(const pf_info &a, const pf_info &b)
{
	return std::memcmp(a.marks, b.marks, sizeof a.marks) == 0;
}

static void restore_console()
{
	SetConsoleOutputCP(console_cp);
}

void pf_start()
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
	if (pf_is_terminal(1) || pf_is_terminal(2)) {
		console_cp = GetConsoleOutputCP();
		if (console_cp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
			std::atexit(restore_console);
	}
}

bool pf_is_terminal(int stream)
{
	DWORD mode;
	HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(stream));
	return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

bool pf_stream_missing(int stream)
{
	return stream >= 0 && stream < 3 && missing[stream];
}

bool pf_may_give_files()
{
	return false;	// where the owner can't be kept, it is said, not refused
}

int pf_not_permitted()
{
	return ERROR_ACCESS_DENIED;
}

bool pf_same_name(const char *a, const char *b)
{
	static wchar_t wa[wpath_max], wb[wpath_max];
	return win_widen(a, wa, wpath_max) && win_widen(b, wb, wpath_max) &&
	    CompareStringOrdinal(wa, -1, wb, -1, TRUE) == CSTR_EQUAL;
}

bool pf_open_keeps_writers_out()
{
	return true;
}

void pf_nap_tenth()
{
	Sleep(100);
}

// --- The source --------------------------------------------------------------

static bool read_change_time(HANDLE h, LARGE_INTEGER &t)
{
	FILE_BASIC_INFO b;
	if (!GetFileInformationByHandleEx(h, FileBasicInfo, &b, sizeof b))
		return false;
	t = b.ChangeTime;
	return true;
}

bool win_info(HANDLE h, pf_info &info)
{
	BY_HANDLE_FILE_INFORMATION b;
	LARGE_INTEGER changed;
	if (!GetFileInformationByHandle(h, &b) || !read_change_time(h, changed))
		return false;
	bool dir = (b.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
	bool link = (b.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
	info.kind = link ? pf_link : dir ? pf_folder
	    : GetFileType(h) == FILE_TYPE_DISK ? pf_regular : pf_other;
	info.id = {b.dwVolumeSerialNumber,
		static_cast<std::uint64_t>(b.nFileIndexHigh) << 32 | b.nFileIndexLow};
	info.size = static_cast<std::uint64_t>(b.nFileSizeHigh) << 32 | b.nFileSizeLow;
	std::memset(info.marks, 0, sizeof info.marks);
	info.marks[0] = b.dwFileAttributes;
	info.marks[1] = static_cast<std::uint64_t>(b.ftLastWriteTime.dwHighDateTime) << 32 |
	    b.ftLastWriteTime.dwLowDateTime;
	info.marks[2] = static_cast<std::uint64_t>(changed.QuadPart);
	return true;
}

// Opens what a name leads to itself, a link rather than its target, only
// to look at it: such a handle never stands in anyone's way.
HANDLE win_open_entry(const wchar_t *path, DWORD access, DWORD share)
{
	return CreateFileW(path, access, share, nullptr, OPEN_EXISTING,
	    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

static bool gone(DWORD e)
{
	return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

// Which file a name leads to, unfollowed or followed.
static pf_result info_by_path(const wchar_t *path, bool follow, pf_info &info)
{
	HANDLE h = follow ? CreateFileW(path, FILE_READ_ATTRIBUTES, share_all, nullptr,
	    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
	    : win_open_entry(path, FILE_READ_ATTRIBUTES, share_all);
	if (h == INVALID_HANDLE_VALUE)
		return win_failed(gone(GetLastError()) ? pf_gone : pf_failed);
	pf_result r = win_info(h, info) ? pf_ok : win_failed(pf_failed);
	CloseHandle(h);
	return r;
}

static wchar_t src_path[wpath_max];	// the source, for the API

// After the source could not be opened for a sharing violation: whether
// it can be opened when others' writing is shared too, which tells that
// some program has it open for writing rather than sharing no reading.
static bool open_for_writing()
{
	HANDLE h = CreateFileW(src_path, GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
	    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	CloseHandle(h);
	return true;
}

pf_result pf_open_source(const char *path, pf_handle &h, pf_info &info)
{
	static wchar_t wide[wpath_max];
	if (!win_widen(path, wide, wpath_max)) {
		win_error = ERROR_INVALID_NAME;
		return pf_failed;
	}
	if (api_path(wide, src_path) != pf_ok) {
		win_error = ERROR_FILENAME_EXCED_RANGE;
		return pf_failed;
	}
	// Others may read it, and rename or remove it, which the checks before
	// the move notice; nobody may write it while it is open. A folder
	// opens too, only to be refused as not a regular file.
	HANDLE s = win_faulty("open") ? INVALID_HANDLE_VALUE
	    : CreateFileW(src_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
		  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
	if (s == INVALID_HANDLE_VALUE) {
		DWORD e = GetLastError();
		if (e == ERROR_SHARING_VIOLATION && open_for_writing())
			return pf_busy;
		win_error = e;
		return pf_failed;
	}
	h = reinterpret_cast<pf_handle>(s);
	// Devices such as NUL or CON, and pipes, are not disk files.
	if (GetFileType(s) != FILE_TYPE_DISK) {
		info = {};
		info.kind = pf_other;
		return pf_ok;
	}
	if (!win_info(s, info))
		return win_failed(pf_failed);
	if (info.kind == pf_link)
		info.kind = pf_regular;	// opened through the link, the file itself
	return pf_ok;
}

// A folder's own strings, kept for the run; nullptr when memory is out.
static char *copy_text(const char *s, std::size_t n)
{
	char *c = static_cast<char *>(std::malloc(n + 1));
	if (c != nullptr) {
		std::memcpy(c, s, n);
		c[n] = '\0';
	}
	return c;
}

// The folder as the messages name it: the user's own words for it, up to
// the last separator, or "." for none; a root keeps its separator. prefix
// is what goes before a name there. False when memory is out.
static bool name_folder(const char *path, pf_dir &d)
{
	std::size_t cut = 0;
	for (std::size_t i = 0; path[i] != '\0'; i++)
		if (path[i] == '/' || path[i] == '\\' || (i == 1 && path[i] == ':'))
			cut = i + 1;
	const char *words = cut == 0 ? "./" : path;
	std::size_t n = cut == 0 ? 2 : cut;
	bool root = cut == 1 || (cut <= 3 && path[1] == ':') || std::strspn(path, "/\\") == cut;
	std::size_t shown = cut == 0 ? 1 : !root && (path[cut - 1] == '/' || path[cut - 1] == '\\')
	    ? cut - 1 : cut;
	char *p = copy_text(words, n), *f = copy_text(words, shown);
	if (p == nullptr || f == nullptr) {
		std::free(p);
		std::free(f);
		win_error = ERROR_NOT_ENOUGH_MEMORY;
		return false;
	}
	d.prefix = p;
	d.shown = f;
	return true;
}

// Opens the folder that the first at units of full name, with its
// separator: the API's form of its path is kept for the names in it.
static pf_result open_folder_part(const wchar_t *full, std::size_t at, pf_dir &d)
{
	auto *folder = static_cast<wchar_t *>(std::malloc((at + 1) * sizeof(wchar_t)));
	if (folder == nullptr)
		return win_failed(pf_failed);
	std::wmemcpy(folder, full, at);
	folder[at] = L'\0';
	d.sys = folder;
	HANDLE f = CreateFileW(at > 0 ? folder : L".", FILE_READ_ATTRIBUTES, share_all, nullptr,
	    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (f == INVALID_HANDLE_VALUE)
		return win_failed(pf_failed);
	d.h = reinterpret_cast<pf_handle>(f);
	return pf_ok;
}

pf_result pf_open_folder_of(const char *path, pf_handle src, pf_dir &d, char *name, std::size_t n)
{
	// A link is followed to the file it leads to, which is converted in
	// its own folder; the link stays as it is. The name is a link when what
	// it names itself is not the file that opening it reached.
	pf_info named, opened;
	if (info_by_path(src_path, false, named) != pf_ok)
		return pf_gone;
	HANDLE s = reinterpret_cast<HANDLE>(src);
	if (!win_info(s, opened))
		return win_failed(pf_gone);
	static wchar_t full[wpath_max];
	if (pf_same(named.id, opened.id)) {
		std::wcscpy(full, src_path);
		if (!name_folder(path, d))
			return pf_failed;
	} else {
		DWORD k = GetFinalPathNameByHandleW(s, full, wpath_max,
		    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
		if (k == 0)
			return win_failed(pf_gone);
		if (k >= wpath_max)
			return pf_cant;
		// Messages show it without the prefix of the long form.
		static wchar_t unc[wpath_max];
		const wchar_t *shown = full;
		if (std::wcsncmp(shown, L"\\\\?\\UNC\\", 8) == 0) {
			unc[0] = unc[1] = L'\\';
			std::wcscpy(unc + 2, shown + 8);
			shown = unc;
		} else if (std::wcsncmp(shown, L"\\\\?\\", 4) == 0) {
			shown += 4;
		}
		static char text[4 * wpath_max];
		if (!win_narrow(shown, std::wcslen(shown), text, sizeof text))
			return win_failed(pf_gone);
		if (!name_folder(text, d))
			return pf_failed;
	}
	// The folder, with its separator, and the name in it.
	const wchar_t *sep = std::wcsrchr(full, L'\\');
	std::size_t at = sep == nullptr ? 0 : static_cast<std::size_t>(sep - full) + 1;
	if (std::wcslen(full) + sizeof wtempfile_max / sizeof *wtempfile_max > wpath_max ||
	    !win_narrow(full + at, std::wcslen(full + at), name, n))
		return pf_cant;
	return open_folder_part(full, at, d);
}

pf_result pf_open_folder(const char *path, pf_dir &d)
{
	d = {pf_none, nullptr, nullptr, nullptr, pf_none};	// for pf_close_folder
	static wchar_t wide[wpath_max], full[wpath_max];
	if (!win_widen(path, wide, wpath_max)) {
		win_error = ERROR_INVALID_NAME;
		return pf_failed;
	}
	if (api_path(wide, full) != pf_ok) {
		win_error = ERROR_FILENAME_EXCED_RANGE;
		return pf_failed;
	}
	if (!name_folder(path, d))
		return pf_failed;
	const wchar_t *sep = std::wcsrchr(full, L'\\');
	return open_folder_part(full, sep == nullptr ? 0 : static_cast<std::size_t>(sep - full) + 1, d);
}

void pf_close_folder(pf_dir &d)
{
	if (d.h != pf_none)
		CloseHandle(reinterpret_cast<HANDLE>(d.h));
	if (d.lock != pf_none)
		CloseHandle(reinterpret_cast<HANDLE>(d.lock));
	std::free(const_cast<char *>(d.shown));
	std::free(const_cast<char *>(d.prefix));
	std::free(d.sys);
	d = pf_no_dir;
}

pf_result pf_folder_still(const pf_dir &d, const pf_id &id)
{
	pf_info named;
	const wchar_t *folder = static_cast<const wchar_t *>(d.sys);
	if (info_by_path(folder[0] != L'\0' ? folder : L".", true, named) != pf_ok)
		return win_failed(pf_gone);
	return pf_same(id, named.id) ? pf_ok : pf_gone;
}

pf_result pf_open_again(const pf_dir &d, const char *name, bool, pf_handle &h, pf_info &info)
{
	HANDLE a = CreateFileW(win_path_in(d, name), GENERIC_READ, share_all, nullptr,
	    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (a == INVALID_HANDLE_VALUE)
		return win_failed(gone(GetLastError()) ? pf_gone : pf_failed);
	if (!win_info(a, info)) {
		pf_result r = win_failed(pf_failed);
		CloseHandle(a);
		return r;
	}
	h = reinterpret_cast<pf_handle>(a);
	return pf_ok;
}

pf_result pf_info_of(pf_handle h, pf_info &info)
{
	if (!win_info(reinterpret_cast<HANDLE>(h), info))
		return win_failed(pf_failed);
	if (info.kind == pf_link)
		info.kind = pf_regular;
	return pf_ok;
}

pf_result pf_info_at(const pf_dir &d, const char *name, pf_info &info)
{
	return info_by_path(win_path_in(d, name), false, info);
}

pf_result pf_info_path(const char *path, pf_info &info)
{
	static wchar_t wide[wpath_max], full[wpath_max];
	if (!win_widen(path, wide, wpath_max) || api_path(wide, full) != pf_ok) {
		win_error = ERROR_INVALID_NAME;
		return pf_failed;
	}
	return info_by_path(full, true, info);
}

pf_result pf_read(pf_handle h, std::uint8_t *buf, std::size_t n, std::size_t &got)
{
	got = 0;
	while (got < n) {
		DWORD want = n - got > 1u << 30 ? 1u << 30 : static_cast<DWORD>(n - got);
		DWORD r = 0;
		if (win_faulty("read") || !ReadFile(reinterpret_cast<HANDLE>(h), buf + got, want, &r,
			nullptr))
			return win_failed(pf_failed);
		if (r == 0)
			break;
		got += r;
	}
	return pf_ok;
}

pf_result pf_read_at(pf_handle h, std::uint8_t *buf, std::size_t n, std::uint64_t at,
    std::size_t &got)
{
	got = 0;
	while (got < n) {
		DWORD want = n - got > 1u << 30 ? 1u << 30 : static_cast<DWORD>(n - got);
		OVERLAPPED o = {};
		o.Offset = static_cast<DWORD>(at + got);
		o.OffsetHigh = static_cast<DWORD>((at + got) >> 32);
		DWORD r = 0;
		if (!ReadFile(reinterpret_cast<HANDLE>(h), buf + got, want, &r, &o)) {
			if (GetLastError() == ERROR_HANDLE_EOF)
				break;
			return win_failed(pf_failed);
		}
		if (r == 0)
			break;
		got += r;
	}
	return pf_ok;
}

pf_result pf_close(pf_handle h, bool written)
{
	bool closed = CloseHandle(reinterpret_cast<HANDLE>(h)) != 0;
	if (!closed)
		return win_failed(pf_failed);
	if (written && win_faulty("close"))
		return win_failed(pf_failed);
	return pf_ok;
}

// Nobody may open the source for writing while the run has it open, so
// there is no writer to watch for.
pf_result pf_lease(pf_handle)
{
	return pf_cant;
}

void pf_lease_drop()
{
}

bool pf_lease_broken()
{
	return false;
}

// --- The folder --------------------------------------------------------------

pf_folder_verdict pf_check_folder(const pf_dir &d, const pf_info &)
{
	// A handle asking for the right to add a file is refused where the
	// folder's ACL or a write-protected volume denies it.
	const wchar_t *folder = static_cast<const wchar_t *>(d.sys);
	HANDLE h = CreateFileW(folder[0] != L'\0' ? folder : L".", FILE_ADD_FILE, share_all,
	    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (h != INVALID_HANDLE_VALUE) {
		CloseHandle(h);
		return folder_ok;
	}
	DWORD e = GetLastError();
	if (e != ERROR_ACCESS_DENIED && e != ERROR_WRITE_PROTECT)
		return folder_ok;
	win_error = e;
	return folder_no_write;
}

pf_fs pf_fs_of(const pf_dir &)
{
	// A file opened with no sharing is nobody else's on any client of a
	// share too: the server keeps the sharing modes.
	return {locks_local, true, false, false};
}

// The folder's lock: a mutex named after the folder's identity, which every
// user's runs on this machine can take, kept until the process exits; one
// that died holding it leaves it abandoned, and ours.
pf_result pf_lock_folder(pf_dir &d, bool wait)
{
	HANDLE folder_lock = reinterpret_cast<HANDLE>(d.lock);
	if (d.lock == pf_none) {
		if (win_faulty("lock"))
			return win_failed(pf_failed);
		pf_info f;
		if (!win_info(reinterpret_cast<HANDLE>(d.h), f))
			return win_failed(pf_failed);
		wchar_t name[96];
		std::swprintf(name, sizeof name / sizeof *name, L"Global\\veltrop-%08lx-%016llx",
		    static_cast<unsigned long>(f.id.volume),
		    static_cast<unsigned long long>(f.id.index));
		PSECURITY_DESCRIPTOR sd = nullptr;
		if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x100001;;;WD)",
			SDDL_REVISION_1, &sd, nullptr))
			return win_failed(pf_failed);
		SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
		HANDLE m = CreateMutexExW(&sa, name, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
		DWORD e = GetLastError();
		LocalFree(sd);
		if (m == nullptr) {
			win_error = e;
			return pf_failed;
		}
		folder_lock = m;
		d.lock = reinterpret_cast<pf_handle>(m);
	}
	DWORD w = WaitForSingleObject(folder_lock, wait ? INFINITE : 0);
	if (w == WAIT_TIMEOUT && !wait)
		return pf_busy;
	if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED)
		return win_failed(pf_failed);
	return pf_ok;
}

// A rename by handle is flushed as it is made (see pf_rename); what that
// flush said is told here.
static DWORD rename_flush_error;

pf_result pf_sync_folder(const pf_dir &)
{
	if (win_faulty("folder_sync"))
		return win_failed(pf_failed);
	if (rename_flush_error != 0) {
		win_error = rename_flush_error;
		return pf_failed;
	}
	return pf_cant;
}

pf_result pf_sync_all(const pf_dir &)
{
	return pf_cant;
}

bool pf_can_sync_all()
{
	return false;
}

pf_result pf_set_new_mode(pf_handle, const pf_info &)
{
	return pf_ok;	// a new file's access comes from its folder
}

// --- Files the run makes -----------------------------------------------------

pf_result pf_create(const pf_dir &d, const char *name, pf_handle &h, pf_info &info)
{
	if (win_faulty("create"))
		return win_failed(pf_failed);
	// CREATE_NEW never follows a link at the name: it fails on it.
	HANDLE t = CreateFileW(win_path_in(d, name), GENERIC_WRITE | GENERIC_READ | DELETE |
	    READ_CONTROL | WRITE_DAC | WRITE_OWNER, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
	    nullptr);
	if (t == INVALID_HANDLE_VALUE) {
		DWORD e = GetLastError();
		win_error = e;
		return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? pf_exists : pf_failed;
	}
	if (!win_info(t, info)) {
		pf_result r = win_failed(pf_failed);
		FILE_DISPOSITION_INFO del = {TRUE};
		SetFileInformationByHandle(t, FileDispositionInfo, &del, sizeof del);
		CloseHandle(t);
		return r;
	}
	h = reinterpret_cast<pf_handle>(t);
	return pf_ok;
}

bool pf_modes_imposed(const pf_info &)
{
	return false;
}

pf_result pf_lock_file(pf_handle)
{
	return pf_ok;	// made with no sharing: nobody else can open it
}

pf_result pf_write(pf_handle h, const std::uint8_t *p, std::size_t n)
{
	while (n > 0) {
		DWORD want = n > 1u << 30 ? 1u << 30 : static_cast<DWORD>(n);
		DWORD w = 0;
		if (win_faulty("write") || !WriteFile(reinterpret_cast<HANDLE>(h), p, want, &w, nullptr))
			return win_failed(pf_failed);
		if (w == 0) {
			win_error = ERROR_WRITE_FAULT;
			return pf_failed;
		}
		p += w;
		n -= w;
	}
	return pf_ok;
}

pf_result pf_sync(pf_handle h)
{
	if (win_faulty("sync") || !FlushFileBuffers(reinterpret_cast<HANDLE>(h)))
		return win_failed(pf_failed);
	return pf_ok;
}

pf_result pf_exchange(const pf_dir &, const char *, const char *)
{
	return pf_cant;
}

// Sets the attributes of the file a name leads to, through a handle on it.
static bool set_attributes_at(const wchar_t *path, DWORD attrs)
{
	HANDLE h = win_open_entry(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all);
	if (h == INVALID_HANDLE_VALUE)
		return false;
	FILE_BASIC_INFO b = {};	// times of zero stay as they are
	b.FileAttributes = attrs != 0 ? attrs : FILE_ATTRIBUTE_NORMAL;
	bool ok = SetFileInformationByHandle(h, FileBasicInfo, &b, sizeof b) != 0;
	DWORD e = GetLastError();
	CloseHandle(h);
	SetLastError(e);
	return ok;
}

// Renames the file the handle is on; the target a full path.
static bool rename_handle(HANDLE h, const wchar_t *to, bool replace, bool ex)
{
	static union {
		FILE_RENAME_INFO info;
		char bytes[sizeof(FILE_RENAME_INFO) + wpath_max * sizeof(wchar_t)];
	} r;
	std::size_t len = std::wcslen(to);
	std::memset(&r.info, 0, sizeof r.info);
	if (ex) {
		// Replacing a file that is still open, as the source is, and
		// read-only, as it may be, without touching it first.
		constexpr DWORD replace_if_exists = 0x1, posix_semantics = 0x2,
		    ignore_readonly = 0x40;
		r.info.Flags = (replace ? replace_if_exists : 0) | posix_semantics | ignore_readonly;
	} else {
		r.info.ReplaceIfExists = replace;
	}
	r.info.FileNameLength = static_cast<DWORD>(len * sizeof(wchar_t));
	std::wmemcpy(r.info.FileName, to, len + 1);
	constexpr auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
	return SetFileInformationByHandle(h, ex ? rename_info_ex : FileRenameInfo, &r.info,
	    static_cast<DWORD>(sizeof r.info + len * sizeof(wchar_t))) != 0;
}

static bool exists_error(DWORD e)
{
	return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
}

pf_result pf_rename(const pf_dir &d, pf_handle h, const char *from, const char *to, bool replace)
{
	if (win_faulty("rename"))
		return win_failed(pf_failed);
	static wchar_t target[wpath_max];
	std::wcscpy(target, win_path_in(d, to));
	if (h == pf_none) {
		static wchar_t source[wpath_max];
		std::wcscpy(source, win_path_in(d, from));
		if (!MoveFileExW(source, target, (replace ? MOVEFILE_REPLACE_EXISTING : 0) |
			MOVEFILE_WRITE_THROUGH))
			return win_failed(exists_error(GetLastError()) ? pf_exists
			    : gone(GetLastError()) ? pf_gone : pf_failed);
		return pf_ok;
	}
	// The very file written is renamed, whatever its name leads to by
	// now. Where the system knows POSIX semantics, over a file still
	// open and read-only; elsewhere over one closed, read-only only once
	// it is so no more.
	HANDLE t = reinterpret_cast<HANDLE>(h);
	bool ok = rename_handle(t, target, replace, true);
	DWORD e = GetLastError();
	if (!ok && e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION && !exists_error(e)) {
		ok = rename_handle(t, target, replace, false);
		e = GetLastError();
		if (!ok && replace && e == ERROR_ACCESS_DENIED) {
			DWORD attrs = GetFileAttributesW(target);
			if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
			    set_attributes_at(target, attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
				ok = rename_handle(t, target, replace, false);
				e = GetLastError();
				if (!ok)
					set_attributes_at(target, attrs);
			}
		}
	}
	if (!ok) {
		win_error = e;
		if (exists_error(e))
			return pf_exists;
		if (gone(e))
			return pf_gone;
		// A file that is open can't be replaced without POSIX semantics.
		return replace && (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION)
		    ? pf_busy : pf_failed;
	}
	// On the disk as it returns, as a move made with MOVEFILE_WRITE_THROUGH.
	rename_flush_error = FlushFileBuffers(t) ? 0 : GetLastError();
	return pf_ok;
}

// Removes the file the handle, opened with DELETE, is on; a read-only one
// loses that first, or it could not go.
bool win_remove(HANDLE h)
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
	FILE_DISPOSITION_INFO del = {TRUE};
	return SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del) != 0;
}

pf_result pf_remove_if(const pf_dir &d, const char *name, const pf_id &id)
{
	if (win_faulty("remove"))
		return win_failed(pf_failed);
	HANDLE h = win_open_entry(win_path_in(d, name), DELETE | FILE_READ_ATTRIBUTES |
	    FILE_WRITE_ATTRIBUTES, 0);
	if (h == INVALID_HANDLE_VALUE)
		return win_failed(gone(GetLastError()) ? pf_gone : pf_failed);
	pf_info info;
	pf_result r = pf_ok;
	if (!win_info(h, info))
		r = win_failed(pf_failed);
	else if (!pf_same(info.id, id))
		r = pf_busy;
	else if (!win_remove(h))
		r = win_failed(pf_failed);
	CloseHandle(h);
	return r;
}

pf_result pf_remove_open(const pf_dir &d, pf_handle h, const char *name, const pf_id &id)
{
	// Still open, the handle removes the very file it is on.
	if (h != pf_none)
		return win_remove(reinterpret_cast<HANDLE>(h)) ? pf_ok : win_failed(pf_failed);
	return pf_remove_if(d, name, id);
}

// --- What holds a name -------------------------------------------------------

pf_result pf_look(const pf_dir &d, const char *name, pf_found &f)
{
	// Opened with no sharing, it is provably nobody's open file now, and
	// stays so while this handle holds it.
	HANDLE h = win_open_entry(win_path_in(d, name), DELETE | FILE_READ_ATTRIBUTES |
	    FILE_WRITE_ATTRIBUTES | READ_CONTROL, 0);
	if (h == INVALID_HANDLE_VALUE) {
		DWORD e = GetLastError();
		win_error = e;
		return gone(e) ? pf_gone : e == ERROR_SHARING_VIOLATION ? pf_busy : pf_denied;
	}
	f.h = reinterpret_cast<pf_handle>(h);
	pf_info info;
	if (!win_info(h, info))
		return win_failed(pf_failed);
	f.kind = info.kind;
	f.id = info.id;
	f.mine = !win_others_file(h, f.owner);
	return pf_ok;
}

pf_result pf_open_found(const pf_dir &, const char *, pf_found &)
{
	return pf_ok;	// open already, and held
}

pf_use pf_lock_use(const pf_found &)
{
	return use_none;
}

pf_use pf_lease_use(const pf_found &)
{
	return use_none;
}

pf_result pf_remove_found(const pf_dir &, const char *, pf_found &f)
{
	return win_remove(reinterpret_cast<HANDLE>(f.h)) ? pf_ok : win_failed(pf_failed);
}

void pf_forget(pf_found &f)
{
	if (f.h != pf_none)
		CloseHandle(reinterpret_cast<HANDLE>(f.h));
	f.h = pf_none;
}

// --- The console -------------------------------------------------------------
//
// Ctrl-C, Ctrl-Break and closing the console run a handler in a thread of
// its own. It removes each armed file, by its handle, and keeps the lock:
// the run goes no further while the process ends. While the run holds the
// lock itself, through a step that must be done whole, the handler waits.

struct armed_file {
	bool on;
	HANDLE h;
};
static armed_file armed[1 << 16];
static int armed_top;
static CRITICAL_SECTION armed_lock;
static bool lock_made;

static void make_lock()
{
	if (!lock_made) {
		InitializeCriticalSection(&armed_lock);
		lock_made = true;
	}
}

static BOOL WINAPI on_console_event(DWORD)
{
	EnterCriticalSection(&armed_lock);
	for (int i = 0; i < armed_top; i++)
		if (armed[i].on)
			win_remove(armed[i].h);
	return FALSE;	// on to the default, which ends the process
}

int pf_arm(const pf_dir &, const char *, const pf_id &, pf_handle h)
{
	make_lock();
	static bool handler;
	if (!handler)
		handler = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
	EnterCriticalSection(&armed_lock);
	int slot = armed_top < static_cast<int>(sizeof armed / sizeof armed[0]) ? armed_top++ : -1;
	if (slot != -1)
		armed[slot] = {true, reinterpret_cast<HANDLE>(h)};
	LeaveCriticalSection(&armed_lock);
	return slot;
}

void pf_disarm(int slot)
{
	make_lock();
	EnterCriticalSection(&armed_lock);
	if (slot >= 0 && slot < armed_top)
		armed[slot].on = false;
	LeaveCriticalSection(&armed_lock);
}

void pf_take_signals()
{
	// The console's events are taken as they come, by their handler.
}

void pf_hold_signals()
{
	make_lock();
	EnterCriticalSection(&armed_lock);
}

void pf_release_signals()
{
	LeaveCriticalSection(&armed_lock);
}
