// SPDX-License-Identifier: MIT
// The replacement of a source by its conversion, and the making of new
// files beside a tape: the one sequence of checks and steps that keeps the
// user's file whole, for every platform, over the primitives of
// platform.h. It says why a step failed as a reason and its facts, never
// in words; the run words them.
//
// A conversion uses it in this order:
//
//	rp_open_source			the one file the run converts, and
//					whether its folder can take the result
//	rp_read_source ...		its bytes, from the first, read once
//	rp_dialogue(true/false)		around questions to a person
//	rp_lock_folder			the folder's lock, tried before waited for
//	rp_make_tempfile		beside it, under that lock
//	rp_write_tempfile ...
//	rp_finish_tempfile		the source's owner and access, synced
//	rp_commit			checked, then put in the source's place
//
// and rp_abandon on every failure once the source is open.
#ifndef VELTROP_REPLACE_H
#define VELTROP_REPLACE_H

#include <cstddef>
#include <cstdint>

#include "platform.h"

// Made in the source's own folder, so that the final rename stays on one
// file system. Every run in a folder uses this name, under the folder's lock.
constexpr char tempfile[] = "tmpqavconv.$$$";
// Where a file system whose rename over a file is no single step keeps the
// source's old bytes for a moment, while the new file takes its name.
constexpr char oldfile[] = "tmpqavconv.old";

enum rp_why : std::uint8_t {
	rp_ok,
	rp_open_failed,		// the source can't be opened at all
	rp_source_busy,		// another program has it open for writing
	rp_examine_failed,	// nor its status had
	rp_not_regular,		// a folder, FIFO, device, socket...
	rp_path_too_long,
	rp_folder_failed,	// its folder can't be opened
	rp_is_tempfile,		// the source is the temporary file itself
	rp_read_failed,
	rp_folder_fixed,	// the folder lets nothing be renamed or removed
	rp_folder_sticky,	// and lets nobody but the owner replace the source
	rp_lock_busy,		// another run or program holds the folder's lock
	rp_lock_failed,
	rp_temp_failed,		// the holder says what holds the name, if anything
	rp_write_failed,
	rp_owner_failed,	// kept says what the owner would have been
	rp_mode_failed,
	rp_attrs_failed,	// extended attributes or the ACL
	rp_sync_failed,
	rp_close_failed,
	rp_source_changed,	// since it was read
	rp_source_opened,	// for writing by another program since it was read
	rp_source_gone,		// removed or renamed since it was read
	rp_temp_replaced,	// the temporary file is no longer this run's
	rp_close_source_failed,
	rp_rename_failed,
	rp_swap_failed,		// both names changed during the exchange
	rp_old_left,		// converted, the old bytes at the temporary name
	rp_close_after_failed,	// converted, the new file then failed to close
	rp_folder_sync_failed,	// converted, but its folder not on the disk
};

// What holds the temporary name, when that is why it can't be made.
enum rp_holder : std::uint8_t {
	holder_none,
	holder_folder,		// a folder, never removed
	holder_other_user,	// owner: another user's file, never touched
	holder_just_made,	// by another run, again and again
	holder_just_locked,	// by another run, right after it was made
	holder_still_locked,	// seconds: a lock not let go, maybe a dead client's
	holder_being_written,	// locked by a run through another mount
	holder_open_elsewhere,	// open for writing by another program
	holder_other_mount,	// may be a run's through a mount that shares no locks
	holder_in_use,		// open, and not shared, in another run or program
	holder_cant_remove,	// an earlier run's, which can't be removed: error
	holder_old_bytes,	// oldfile: the old bytes of a conversion cut short
};

struct rp_result {
	rp_why why = rp_ok;
	int error = 0;		// the system's code, where it gave one
	rp_holder holder = holder_none;
	const char *name = tempfile;	// the name held
	pf_owner owner{};	// holder_other_user
	int seconds = 0;	// holder_still_locked
	int folder = -1;	// new files: the folder that name, or the failure, is in
};

// The folder of the file converted, and the path of a name in it, as
// messages show them.
const pf_dir &rp_folder();

rp_result rp_open_source(const char *path, std::uint64_t &size);
// Reads the next bytes of the source into buf; got is less than n only at
// its end.
rp_result rp_read_source(std::uint8_t *buf, std::size_t n, std::size_t &got);
// The run lets go of the first n bytes it holds of what it read, which come
// before all the rest; they are kept here, for rp_commit to compare.
void rp_dropped(const std::uint8_t *p, std::size_t n);
// While a person is asked, no writer of the source is held up; a writer who
// came meanwhile is found when the asking ends.
void rp_dialogue(bool begins);
// Takes the folder's lock, kept until the process exits. Without wait,
// rp_lock_busy if another run or program holds it.
rp_result rp_lock_folder(bool wait);
// Creates the temporary file afresh, under the folder's lock; a file
// found at its name is cleared only when it is provably nobody's work.
rp_result rp_make_tempfile();
rp_result rp_write_tempfile(const std::uint8_t *p, std::size_t n);

// After rp_finish_tempfile: what was kept of the source's owner, and what
// the run did about what was not.
struct rp_kept {
	pf_kept ids;
	bool changed;		// the owner or the group is not the source's
	bool refused;		// root refuses rather than give the file away
	bool group_no_access;	// the group not kept gets no rights
	bool setid_cleared;
};

// Gives the temporary file the source's owner, permissions, ACL and
// extended attributes, as far as the file system holds them, and puts it
// on the disk. It stays open, and this run's, until the commit.
rp_result rp_finish_tempfile(rp_kept &kept);

// Checks that the path given still leads to the file that was read, and
// that it holds every byte read, unchanged: those dropped, then the n the
// run still holds, the last it read. Checks that the temporary file is
// still this run's, then puts it in the source's place, closes it and
// syncs the folder. Once the source's name holds the new file, the run
// goes on to the end, whatever signal comes.
rp_result rp_commit(const std::uint8_t *held, std::size_t n);

// Removes the temporary file if this run made it and has not committed it.
// A failure to remove it, with its error, when it is there and can't go.
rp_result rp_abandon();

// Given by the run: says that it waits for another run, seen on another
// client or mount, to finish with the temporary file.
void rp_say_waiting();

// --- New files beside a tape ----------------------------------------------
//
// Taking a tape apart makes new files and replaces none. A run uses it in
// this order, for tapes in as many folders as it is given:
//
//	rp_open_tape ... rp_read_tape ... rp_close_tape		each tape, read once
//	rp_name_taken_in					each name, refused
//								when taken already
//	rp_lock_folders, rp_lock_folder_of			every folder's lock
//	rp_new_file, rp_write_new ..., rp_done_new		each file, written to
//								a temporary name
//	rp_commit_new						all of them at once
//
// and rp_abandon_new on every failure. Each file is written under a
// temporary name of its own, created exclusively, and the commit puts them
// all on the disk, checks that each temporary name still leads to this
// run's file, gives each its name in a step that never replaces a file,
// and syncs each folder once; until it is done, a signal or a failure
// takes every file of the run away again, each only while its name still
// leads to it. Once the names are given, the run finishes. A failure
// about a file or a folder gives its name, where there is one, and the
// folder it is in.

// The temporary names of the files a run makes: this, and a number.
constexpr char newfile_prefix[] = "tmpqavx.";
// The most files and folders one run makes and works in. A tape gives one
// file or more, so no run reads more tapes than it makes files. Each folder
// stays open for the run, within the 1024 files a process may have open
// by default, with room for the streams and the tape.
constexpr std::size_t new_files_max = 1 << 16;
constexpr std::size_t new_folders_max = 1000;

// Further reasons for new files.
constexpr rp_why rp_name_taken = static_cast<rp_why>(rp_folder_sync_failed + 1);	// name
constexpr rp_why rp_too_many = static_cast<rp_why>(rp_folder_sync_failed + 2);

// Opens the tape to read, and the folder beside it, as the path names it
// (once for each folder, however many tapes are in it): folder says which.
// The tapes are numbered from 0 in the order they are opened.
rp_result rp_open_tape(const char *path, std::uint64_t &size, int &where);
rp_result rp_read_tape(std::uint8_t *buf, std::size_t n, std::size_t &got);
void rp_close_tape();
const pf_dir &rp_folder_at(int folder);
// Whether the name is taken in the folder, by a file of any kind.
bool rp_name_taken_in(int folder, const char *name);
// The folder's lock, tried before waited for, as rp_lock_folder.
rp_result rp_lock_folder_of(int folder, bool wait);
// Tries every folder's lock, in one order for every run, so that two runs
// never each hold a folder the other waits for. On a failure, at is the
// folder: for rp_lock_busy, the one another run or program holds, for the
// run to wait for (rp_lock_folder_of) before it tries the rest again.
rp_result rp_lock_folders(int &at);
// Makes the file that is to have the name beside the tape it comes from,
// under a temporary name, with the access the tape has, as far as the
// file-creation mask allows.
rp_result rp_new_file(int tape, const char *name, int &file);
rp_result rp_write_new(int file, const std::uint8_t *p, std::size_t n);
// The file is whole: what it needs before the commit.
rp_result rp_done_new(int file);
rp_result rp_commit_new();
// Takes back every file of the run; the first that is still there and
// can't go, with its error.
rp_result rp_abandon_new();

// How far the locks of a file system can be trusted to tell a live run's
// temporary file from a dead one's, from what it is like.
enum rp_trust : std::uint8_t {
	trust_local,	// one machine's locks and leases are all there is
	trust_locks,	// record locks reach every client
	trust_none,	// another mount of the folder may lock apart
};
rp_trust rp_trust_of(const pf_fs &fs);

#endif
