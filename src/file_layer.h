// SPDX-License-Identifier: MIT
// The file layer: all that a conversion asks of the system, behind one
// small set of operations, with one implementation a platform
// (file_posix.cpp, file_windows.cpp). Nothing else in the program makes a
// system call.
//
// A run uses it in this order:
//
//	fl_start
//	fl_open_source			the one file the run converts, and
//					whether its folder can take the result
//	fl_read_source ...		its bytes, from the first, read once
//	fl_lock_folder			the folder's lock, tried before waited for
//	fl_make_tempfile		beside it, under that lock
//	fl_write_tempfile ...
//	fl_finish_tempfile		the source's attributes, synced
//	fl_commit			checked, then renamed over the source
//
// and fl_abandon on every failure once the source is open. Each operation
// returns fl_ok or what failed; fl_error_text then gives the system's
// reason in words.
#ifndef VELTROP_FILE_LAYER_H
#define VELTROP_FILE_LAYER_H

#include <cstddef>
#include <cstdint>

// Made in the source's own folder, so that the final rename stays on one
// file system. Every run in a folder uses this name, under the folder's lock.
constexpr char tempfile[] = "tmpqavconv.$$$";

enum fl_status {
	fl_ok,
	fl_open_failed,		// the source can't be opened at all
	fl_source_busy,		// another program has it open for writing
	fl_examine_failed,	// nor its status had
	fl_not_regular,		// a folder, FIFO, device, socket...
	fl_path_too_long,
	fl_folder_failed,	// its folder can't be opened
	fl_is_tempfile,		// the source is the temporary file itself
	fl_read_failed,
	fl_folder_fixed,	// the folder lets nothing be renamed or removed
	fl_folder_sticky,	// and lets nobody but the owner replace the source
	fl_lock_busy,		// another run or program holds the folder's lock
	fl_lock_failed,
	fl_temp_failed,		// see fl_temp_holder for what holds the name
	fl_write_failed,
	fl_owner_failed,
	fl_mode_failed,
	fl_attrs_failed,	// extended attributes or the ACL
	fl_sync_failed,
	fl_close_failed,
	fl_source_changed,	// since it was read
	fl_source_opened,	// for writing by another program since it was read
	fl_source_gone,		// removed or renamed since it was read
	fl_temp_replaced,	// the temporary file is no longer this run's
	fl_close_source_failed,
	fl_rename_failed,
	fl_swap_failed,		// both names changed during the rename
	fl_old_left,		// converted, the old bytes at the temporary name
	fl_close_after_failed,	// converted, the new file then failed to close
	fl_folder_sync_failed,	// after the rename: the file is converted
};

// Makes the standard streams safe to use: open, and binary where the
// platform would translate; a closed pipe fails writes, and ends nothing.
void fl_start();

// Opens the file the path names, following links, and takes its size. A
// link is not replaced: the file it leads to is converted in its own folder.
// A source open for writing elsewhere is refused, and so is a folder that
// could not take the temporary file or let it replace the source; where
// the system can tell, a writer who comes later is noticed too.
fl_status fl_open_source(const char *path, std::uint64_t &size);

// Reads the next bytes of the source into buf; got is less than n only at
// its end.
fl_status fl_read_source(std::uint8_t *buf, std::size_t n, std::size_t &got);

// The run lets go of the first n bytes it holds of what it read, which come
// before all the rest; they are kept here, for fl_commit to compare.
void fl_dropped(const std::uint8_t *p, std::size_t n);

// Takes the folder's lock, kept until the process exits. Without wait,
// fl_lock_busy if another run or program holds it.
fl_status fl_lock_folder(bool wait);

// Creates the temporary file afresh, under the folder's lock. From then on
// until the commit, an ordinary signal (interrupt, hang-up, terminate)
// removes it and then ends the run as the signal would have.
fl_status fl_make_tempfile();

fl_status fl_write_tempfile(const std::uint8_t *p, std::size_t n);

// Gives the temporary file the source's owner, permissions, ACL and
// extended attributes, as far as the file system holds them, and puts it
// on the disk. It stays open, and this run's, until the commit. Where the
// owner or group can't be kept, nobody gains access by it: the group bits
// of a group not kept grant nothing and the set-id bits are cleared; root,
// who may give files away, refuses.
fl_status fl_finish_tempfile();

// Checks that the path given still leads to the file that was read, and
// that it holds every byte read, unchanged: those dropped, then the n the
// run still holds, the last it read. Checks that the temporary file is
// still this run's, then puts it in the source's place, closes it and
// syncs the folder.
fl_status fl_commit(const std::uint8_t *held, std::size_t n);

// Removes the temporary file if this run made it and has not committed it;
// false, with fl_error_text saying why, if it is there and can't go.
bool fl_abandon();

// The folder of the file converted, for messages.
const char *fl_folder();

// The system's words for the last failure.
const char *fl_error_text();

// After fl_temp_failed: what holds the temporary name and why this run
// can't clear it, or an empty text when nothing does.
const char *fl_temp_holder();

// Given by the run: says on standard error that it waits for another run,
// seen on another client or mount, to finish with the temporary file.
void fl_say_waiting();

// The temporary file's path beside the source, for messages.
const char *fl_temp_path();

// After fl_finish_tempfile: who owns the converted file when that is not
// who owned the source, as in "owned by uid 2002, not uid 2001 as before",
// or an empty text when the owner and group are kept.
const char *fl_owner_change();

// Whether standard output (1) or standard error (2) is a terminal.
bool fl_is_terminal(int stream);

// Whether the program was started without that standard stream and it
// could not be given one: its writes fail, and that was the starter's wish.
bool fl_stream_missing(int stream);

#ifdef _WIN32
// The arguments of wmain in UTF-8, for the rest of the program.
char **fl_args(int argc, wchar_t **argv);
#endif

#endif
