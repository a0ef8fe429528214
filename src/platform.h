// SPDX-License-Identifier: MIT
// What the replacement asks of the system, one small step at a time: the
// primitives that platform_posix.cpp and platform_windows.cpp (with
// meta_posix.cpp and meta_windows.cpp for owners, modes and attributes)
// each give in their system's own way. They make the system calls and
// nothing else: no policy, no retries, no text for the user. What to do
// when a step can't be done is decided by the sequence in replace.cpp.
//
// Each primitive returns a pf_result; pf_error() then gives the system's
// own code for the last failure (an errno value, or a Win32 error code),
// and pf_error_text() its words.
//
// Names of files are given as a folder and a name in it. Paths and names
// are UTF-8; on Windows a name that UTF-16 holds but UTF-8 can't (a lone
// surrogate) travels in the generalized form of UTF-8 that keeps it, so
// that every name read from the command line reaches the same file.
#ifndef VELTROP_PLATFORM_H
#define VELTROP_PLATFORM_H

#include <cstddef>
#include <cstdint>

// A file or folder the system has open: a descriptor, or a HANDLE.
using pf_handle = std::intptr_t;
constexpr pf_handle pf_none = -1;

enum pf_result : std::uint8_t {
	pf_ok,
	pf_gone,	// no such name (or it went meanwhile)
	pf_exists,	// the name is taken
	pf_busy,	// held by someone else: a lock, a lease, a sharing mode
	pf_cant,	// this system or file system can't do it at all
	pf_denied,	// not allowed to this user
	pf_failed,	// anything else: pf_error() says what
};

// The system's code for the last failure, and its words for a code.
int pf_error();
const char *pf_error_text(int error);

// Which file an open file or a name is, whatever its name.
struct pf_id {
	std::uint64_t volume;
	std::uint64_t index;
};

inline bool pf_same(const pf_id &a, const pf_id &b)
{
	return a.volume == b.volume && a.index == b.index;
}

enum pf_kind : std::uint8_t {
	pf_regular,
	pf_folder,
	pf_link,	// a name that leads elsewhere, looked at itself
	pf_other,	// a FIFO, device, socket...
};

// A file's status. The marks are what changes whenever the file does,
// compared only for being equal: its mode, owner, group and times (POSIX),
// or its attributes and times (Windows).
struct pf_info {
	pf_kind kind;
	pf_id id;
	std::uint64_t size;
	std::uint64_t marks[7];
};

bool pf_same_marks(const pf_info &a, const pf_info &b);

// Who owns a file, for messages: a user id, or a SID as text.
struct pf_owner {
	unsigned long number;
	char name[192];		// empty where the number says it
};

// A folder the run works in: open, with its path as the messages show it
// and as the system wants it. pf_no_dir is one not opened yet; a table of
// them, filled as they are opened, costs nothing at start-up.
struct pf_dir {
	pf_handle h;
	const char *shown;	// the folder, as the user would name it
	const char *prefix;	// what stands before a name in it, in messages
	void *sys;		// the platform's own form of its path
	pf_handle lock;		// its lock, where that is an object of its own
};
constexpr pf_dir pf_no_dir = {pf_none, "", "", nullptr, pf_none};

// What the file system that holds a folder is like.
enum pf_locks : std::uint8_t {
	locks_local,	// one machine's locks and open files are all there is
	locks_shared,	// record locks reach every client (NFS, SMB 2 and later)
	locks_here,	// a network file system that keeps locks to this machine
	locks_unknown,	// another mount of the folder may lock apart (FUSE...)
};

struct pf_fs {
	pf_locks locks;
	bool rename_atomic;	// a rename over a file is one step, crash or not
	bool caches;		// it may answer a read of a file from what it held before
	bool user_attrs_unsafe;	// setting a user attribute has crashed its client
};

// --- The process ---------------------------------------------------------

// Makes the standard streams safe to use: open, and binary where the
// system would translate; a closed pipe, or a file grown past its limit,
// fails a write rather than ending the run.
void pf_start();
bool pf_is_terminal(int stream);
// Whether the program was started without that stream and it could not be
// given one: writes to it fail, as whoever started the run wished.
bool pf_stream_missing(int stream);
// Whether this user may give files away to others (root), and the code
// for a step refused for want of that.
bool pf_may_give_files();
int pf_not_permitted();
// Whether two names in one folder are the same name to the file system.
bool pf_same_name(const char *a, const char *b);
void pf_nap_tenth();

#ifdef _WIN32
// The arguments of wmain in UTF-8, each name kept whole (see above).
char **pf_args(int argc, wchar_t **argv);
#endif

// --- The source ----------------------------------------------------------

// Opens the file the path names, following links, for reading: never
// waiting on a FIFO, never taking a terminal. On Windows nobody may write
// it while it is open; pf_busy when somebody has it open for writing.
pf_result pf_open_source(const char *path, pf_handle &h, pf_info &info);
// Opens the folder of the file the path leads to (the folder of a link's
// target for a link) and gives the file's name there. pf_gone when the
// path can't be examined, pf_cant when it is too long to hold, pf_failed
// when the folder can't be opened.
pf_result pf_open_folder_of(const char *path, pf_handle src, pf_dir &d, char *name,
    std::size_t n);
// Whether nobody may open the source for writing while the run has it
// open (Windows), rather than that writers are only seen (a lease).
bool pf_open_keeps_writers_out();
// Opens the folder that holds the path's last component, as the path
// names it, links and all: where new files beside it go; pf_close_folder
// lets go of it and all it holds.
pf_result pf_open_folder(const char *path, pf_dir &d);
void pf_close_folder(pf_dir &d);
// Whether the folder's path still leads to the folder that is open, the
// file id.
pf_result pf_folder_still(const pf_dir &d, const pf_id &id);
// Opens the name afresh for reading, never following a link. Uncached, the
// reads go to the file itself rather than to what a cache holds of it.
pf_result pf_open_again(const pf_dir &d, const char *name, bool uncached, pf_handle &h,
    pf_info &info);

pf_result pf_info_of(pf_handle h, pf_info &info);
pf_result pf_info_at(const pf_dir &d, const char *name, pf_info &info);	// unfollowed
pf_result pf_info_path(const char *path, pf_info &info);		// followed

// Reads until n bytes or the end; got is less than n only at the end.
pf_result pf_read(pf_handle h, std::uint8_t *buf, std::size_t n, std::size_t &got);
pf_result pf_read_at(pf_handle h, std::uint8_t *buf, std::size_t n, std::uint64_t at,
    std::size_t &got);
// Closes it; written says it is a file the run wrote, whose close may be
// the first to tell that its writes failed.
pf_result pf_close(pf_handle h, bool written = false);

// A read lease on the source, which the system grants only while nobody
// has it open for writing and breaks when somebody opens it so; the break
// lets it go at once, so that the writer is not held up. pf_busy when
// somebody has it open for writing now, pf_cant where no lease can be had.
pf_result pf_lease(pf_handle h);
void pf_lease_drop();
// Whether the lease taken has been broken since.
bool pf_lease_broken();

// --- The folder ----------------------------------------------------------

enum pf_folder_verdict : std::uint8_t {
	folder_ok,
	folder_fixed,		// append-only or immutable: nothing renamed or removed
	folder_no_write,	// this user can't make a file there
	folder_sticky,		// nor replace this file there
};

// Whether a file can be made in the folder and replace src there.
pf_folder_verdict pf_check_folder(const pf_dir &d, const pf_info &src);
pf_fs pf_fs_of(const pf_dir &d);
#if defined(__linux__)
// What a mount is like, from its file system's type (statfs's f_type) and
// its line of /proc/self/mountinfo, nullptr where there is none.
pf_fs pf_fs_classify(unsigned long type, const char *mount_line);
#endif
// The folder's lock, kept until the process exits; pf_busy without wait
// when someone holds it, pf_cant where the file system has none.
pf_result pf_lock_folder(pf_dir &d, bool wait);
// Puts what the folder holds, its names, on the disk. pf_cant where the
// file system has nothing to do for it.
pf_result pf_sync_folder(const pf_dir &d);
// Puts everything written to the file system that holds the folder on the
// disk at once; pf_cant where each file must be synced on its own.
pf_result pf_sync_all(const pf_dir &d);
// Whether pf_sync_all can be done here, and a file written need not be
// kept open to be put on the disk.
bool pf_can_sync_all();

// --- Files the run makes -------------------------------------------------

// Makes the file anew, for writing, readable by its owner only, never
// following a link at the name; pf_exists when the name is taken. On
// Windows nobody else may open it.
pf_result pf_create(const pf_dir &d, const char *name, pf_handle &h, pf_info &info);
// Whether the file just made shows access it was not given: the file
// system sets modes its own way, and a mode asked for may be refused.
bool pf_modes_imposed(const pf_info &made);
// A record lock on it, which other clients of a network file system see.
pf_result pf_lock_file(pf_handle h);
pf_result pf_write(pf_handle h, const std::uint8_t *p, std::size_t n);
pf_result pf_sync(pf_handle h);

// Exchanges two names in one step; pf_cant where the file system can't.
pf_result pf_exchange(const pf_dir &d, const char *a, const char *b);
// Gives the open file h, which the name from leads to, the name to: over a
// file there, or, without replace, never over one (pf_exists). On Windows
// the very file h is renamed, whatever its name leads to by then.
pf_result pf_rename(const pf_dir &d, pf_handle h, const char *from, const char *to,
    bool replace);
// Removes the name if it still leads to the file id; pf_gone if it leads
// nowhere, pf_busy if it leads to another file.
pf_result pf_remove_if(const pf_dir &d, const char *name, const pf_id &id);
// Removes the open file h, which the name led to when it was made.
pf_result pf_remove_open(const pf_dir &d, pf_handle h, const char *name, const pf_id &id);

// --- What holds a name ---------------------------------------------------

// A look at a name found taken, and what the look holds open.
struct pf_found {
	pf_kind kind;
	pf_id id;
	bool mine;		// owned by this process's user
	pf_owner owner;		// otherwise whose
	pf_handle h = pf_none;	// kept open for a closer look, or to remove it by
};

// Looks at what the name leads to, unfollowed: pf_gone when nothing;
// pf_busy when someone has it open and will not share it (Windows).
pf_result pf_look(const pf_dir &d, const char *name, pf_found &f);
// Opens a regular file found, to see who uses it: pf_gone when it went.
pf_result pf_open_found(const pf_dir &d, const char *name, pf_found &f);

enum pf_use : std::uint8_t {
	use_none,	// known to be nobody's
	use_lock,	// a record lock is held on it
	use_writer,	// someone has it open for writing
	use_unknown,	// the file system can't tell
};

// What the record lock on it says, and what a lease would.
pf_use pf_lock_use(const pf_found &f);
pf_use pf_lease_use(const pf_found &f);
// Removes the found file: by the handle where the system can, or by the
// name, if it still leads to it.
pf_result pf_remove_found(const pf_dir &d, const char *name, pf_found &f);
void pf_forget(pf_found &f);

// --- Owners, modes, attributes -------------------------------------------

// What was kept of the source's owner and group, as the file system shows
// it once asked.
struct pf_kept {
	bool owner;
	bool group;
	pf_owner owner_now, owner_was;
	pf_owner group_now, group_was;
	bool setid;	// the source had set-user-ID or set-group-ID bits
};

// Gives the new file the source's owner and group, as far as this user
// may.
pf_result pf_give_owner(pf_handle src, const pf_info &si, pf_handle tmp, pf_kept &kept);

// How the source's permissions are carried over. The group's rights are
// dropped where its group is not kept, the set-id bits where the owner or
// the group is not.
struct pf_access {
	bool drop_group;
	bool clear_setid;
	bool modes_imposed;	// the file system sets modes its own way
	bool user_attrs_unsafe;
};

enum pf_step : std::uint8_t {
	step_mode,
	step_attrs,
};

// Gives the new file the source's permissions, ACL and extended
// attributes, never more access on the way than at the end; failed tells
// which step went wrong.
pf_result pf_copy_access(pf_handle src, const pf_info &si, pf_handle tmp, const pf_info &ti,
    const pf_access &how, pf_step &failed);

// Gives a new file made from a source the access such a copy gets: the
// source's rights to read and write, as far as the user's file-creation
// mask allows.
pf_result pf_set_new_mode(pf_handle h, const pf_info &like);

// --- Signals -------------------------------------------------------------

// Until pf_disarm, every signal that would end the process first removes
// the name, if it still leads to the file id, and then ends it as the
// signal would have. Signals ignored by whoever started the run stay so.
// Several names may be armed at once; each pf_arm gives a slot. h is the
// file, open, where the system removes a file by its handle (Windows).
//
// While names are armed, such a signal may be held off until the run's
// next step, where pf_take_signals takes it (POSIX); elsewhere it is taken
// as it comes.
int pf_arm(const pf_dir &d, const char *name, const pf_id &id, pf_handle h);
void pf_disarm(int slot);
void pf_take_signals();
// Holds those signals off, for a step that must be done whole: one that
// comes meanwhile is taken at the release, and none once the step is done
// for good, when the run holds them off to its end.
void pf_hold_signals();
void pf_release_signals();

#endif
