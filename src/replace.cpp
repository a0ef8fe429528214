// SPDX-License-Identifier: MIT
// The replacement of a source by its conversion: the one sequence of
// checks and steps, for every platform. What each step asks of the system
// is a primitive of platform.h; what to do when a step can't be done is
// decided here, and only here.
//
// Why the source's path holds either the old bytes or the whole converted
// file at every moment:
//
//  - The source is opened once, by the path given, and every byte of the
//    conversion comes from that one open file. Its name, the path as
//    given and its folder's path must still lead to it at each check.
//  - The new file is made beside it, under a name of its own, created
//    exclusively, under the folder's lock and a record lock of its own,
//    and kept open until it has taken the source's name; nothing is
//    renamed that this run did not write.
//  - It is given the source's owner and access before anyone else may
//    read it, and put on the disk before its name changes.
//  - Just before the replacement the source is read once more, through a
//    fresh open of its name, and every byte compared: a rewrite that
//    shows in nothing but the bytes is found too.
//  - The names are then exchanged in one step where the file system can,
//    and checked after; elsewhere renamed, in one step where a rename
//    over a file is atomic, and otherwise in steps that leave a whole
//    copy under some name at every moment.
//  - A found file at the temporary name is removed only when it is
//    provably nobody's work in progress.
//  - A signal on the way removes what this run made, if it is still its
//    own; once the source's name holds the new file, the run finishes.
//
// The temporary file's states:
//
//	none --create (O_EXCL)--> made --write, finish--> made
//	made --rename or exchange--> committed
//	made --rp_abandon, signal--> none (removed, if its name still leads to it)
//	made --name taken by another program--> foreign (left alone)
//	made --renames in steps cut, the source not put back--> left (kept
//	beside the old bytes, both named)
//	committed --swap back--> made

#include "replace.h"

#include "bytes.h"

#include <cstdio>
#include <cstring>

namespace {

enum temp_state : std::uint8_t {
	temp_none,
	temp_made,
	temp_foreign,
	temp_left,
	temp_committed,
};

const char *given_path;		// the source as the user named it
char source_name[1024];		// its name in its folder
pf_handle src = pf_none;	// the source, open for reading
pf_info src_info;		// as it was when opened
std::uint64_t read_total;	// bytes read from it
bool read_to_end;		// and whether that was all of it
pf_dir folder = pf_no_dir;
pf_id folder_id;		// which folder that is
pf_fs fs;

// Whether the run has waited since the source was opened, for a person or
// another run: what may have changed meanwhile is looked at before anything
// is made, rather than only at the commit.
bool waited;

// The lease that tells of writers of the source (see pf_lease).
bool leased;			// held now
bool lease_dropped;		// let go while a person was asked
bool writer_came;		// a writer had it open when it was taken again

pf_handle tmp = pf_none;	// the temporary file while it is open
pf_info tmp_info;		// which file that is
temp_state state;
int armed = -1;			// its slot among the names signals remove

rp_result fail(rp_why why, int error = 0)
{
	rp_result r;
	r.why = why;
	r.error = error;
	return r;
}

rp_result sys_fail(rp_why why)
{
	return fail(why, pf_error());
}

rp_result held(rp_holder holder, int error = 0)
{
	rp_result r = fail(rp_temp_failed, error);
	r.holder = holder;
	return r;
}

// --- What was read of the source, to compare it once more --------------
//
// The run holds the bytes it read, and hands them over for the comparison,
// but for those it drops as it reads on: the white space before a tape
// file's magic. Those are kept here as they were, for as far as the copy
// reaches, which is more than any real file has before its magic; of any
// beyond it a 64-bit digest is kept and compared. Untouched pages of the
// copy cost nothing: only as much of it as the run drops is ever in memory.

std::uint8_t copy[1 << 16];
std::uint64_t dropped;		// bytes dropped in all

constexpr std::uint64_t fnv_basis = 14695981039346656037ull;
constexpr std::uint64_t fnv_prime = 1099511628211ull;
std::uint64_t digest = fnv_basis;	// of the dropped bytes beyond the copy

std::uint64_t fnv(std::uint64_t h, const std::uint8_t *p, std::size_t n)
{
	for (std::size_t i = 0; i < n; i++)
		h = (h ^ p[i]) * fnv_prime;
	return h;
}

// Of n bytes at offset at, how many lie within the copy.
std::size_t in_copy(std::uint64_t at, std::size_t n)
{
	if (at >= sizeof copy)
		return 0;
	std::uint64_t room = sizeof copy - at;
	return room < n ? static_cast<std::size_t>(room) : n;
}

// The second reading's n bytes at offset at, against what was read there
// first: the copy and the digest for the dropped bytes, the bytes the run
// holds for the rest.
struct second_reading {
	const std::uint8_t *held;
	std::uint64_t digest_again = fnv_basis;
	bool differs = false;
};

void compare(second_reading &s, std::uint64_t at, const std::uint8_t *p, std::size_t n)
{
	if (at >= dropped) {
		if (!same_bytes(p, s.held + (at - dropped), n))
			s.differs = true;
		return;
	}
	std::size_t k = in_copy(at, n);
	if (k > 0 && std::memcmp(copy + at, p, k) != 0)
		s.differs = true;
	s.digest_again = fnv(s.digest_again, p + k, n - k);
}

// --- The source -----------------------------------------------------------

// Whether the source's name, and the path as given, still lead to the
// file read, unchanged since.
rp_result check_source()
{
	pf_info named, now, by_path;
	pf_result r = pf_info_at(folder, source_name, named);
	if (r == pf_gone)
		return fail(rp_source_gone);
	if (r != pf_ok)
		return sys_fail(rp_examine_failed);
	if (!pf_same(named.id, src_info.id))
		return fail(rp_source_changed);
	if (pf_info_of(src, now) != pf_ok)
		return sys_fail(rp_examine_failed);
	if (now.size != src_info.size || !pf_same_marks(now, src_info))
		return fail(rp_source_changed);
	// A folder renamed meanwhile still holds the file, but under a path
	// the user never named, while the one named may lead elsewhere by now.
	r = pf_info_path(given_path, by_path);
	if (r == pf_gone)
		return fail(rp_source_gone);
	if (r != pf_ok)
		return sys_fail(rp_examine_failed);
	if (!pf_same(by_path.id, src_info.id) || pf_folder_still(folder, folder_id) != pf_ok)
		return fail(rp_source_gone);
	// A writer may yet change it, or has changed it within one tick of
	// the clock.
	if (writer_came || (leased && pf_lease_broken()))
		return fail(rp_source_opened);
	return {};
}

// Reads the source once more from its first byte, as far as it was read,
// through a fresh open of its name (a file system that caches may answer
// the first open from what it held before) and compares: a rewrite of the
// same size within the file system's clock tick changes none of what its
// status shows.
std::uint8_t second_read[1 << 20];

rp_result reread_source(const std::uint8_t *held, std::size_t n)
{
	if (dropped + n != read_total)
		return fail(rp_source_changed);	// not what was read: never replaced
	pf_handle h;
	pf_info info;
	pf_result r = pf_open_again(folder, source_name, fs.caches, h, info);
	if (r == pf_gone)
		return fail(rp_source_gone);
	if (r != pf_ok)
		return sys_fail(rp_read_failed);
	rp_result why;
	if (!pf_same(info.id, src_info.id) || info.size != src_info.size ||
	    !pf_same_marks(info, src_info))
		why = fail(rp_source_changed);
	second_reading s{held};
	for (std::uint64_t at = 0; why.why == rp_ok && at < read_total;) {
		std::size_t want = read_total - at < sizeof second_read
		    ? static_cast<std::size_t>(read_total - at) : sizeof second_read;
		if (at < dropped && dropped - at < want)
			want = static_cast<std::size_t>(dropped - at);
		std::size_t got;
		if (pf_read_at(h, second_read, want, at, got) != pf_ok) {
			why = sys_fail(rp_read_failed);
			break;
		}
		compare(s, at, second_read, got);
		if (got == 0 || s.differs)
			why = fail(rp_source_changed);
		at += got;
	}
	// What was all of the file must still be all of it.
	if (why.why == rp_ok && read_to_end) {
		std::size_t got;
		if (pf_read_at(h, second_read, 1, read_total, got) != pf_ok)
			why = sys_fail(rp_read_failed);
		else if (got != 0)
			why = fail(rp_source_changed);
	}
	if (why.why == rp_ok && dropped > sizeof copy && s.digest_again != digest)
		why = fail(rp_source_changed);
	if (pf_close(h) != pf_ok && why.why == rp_ok)
		why = sys_fail(rp_read_failed);
	return why;
}

// --- What holds the temporary name ----------------------------------------

// How long a run waits for another run's lock on the temporary file. A
// live run holds it while it writes, syncs and renames, seconds at most;
// a lock held much longer is more likely a dead client's.
constexpr int lock_wait_tenths = 300;

// How often a name that went or came back is looked at again, and a
// temporary file made anew, before the run gives up: runs on other clients
// may make the file again and again while this one waits its turn.
constexpr int looks_max = 20;

enum look : std::uint8_t {
	look_clear,	// nothing holds the name now
	look_again,	// what held it went, or another took its place
	look_held,	// something holds it that stays: the result says what
};

// Whether a regular file of ours at the temporary name may be a live
// run's. Its record lock shows a run on any client that shares locks; a
// read lease, granted only while no process on this machine has the file
// open for writing, shows a run through any other mount of this machine,
// since a FUSE daemon writes through the file it serves. A locked file is
// another run's work: it is waited for, saying so.
look judge_found(pf_found &f, rp_result &why)
{
	rp_trust trust = rp_trust_of(fs);
	pf_use lock = pf_lock_use(f);
	// A run on another client locks the file a moment after it makes it;
	// an unlocked file is looked at once more a little later.
	if (lock == use_none && trust == trust_locks) {
		pf_nap_tenth();
		lock = pf_lock_use(f);
	}
	if (lock == use_lock) {
		rp_say_waiting();
		for (int i = 0; i < lock_wait_tenths; i++) {
			pf_nap_tenth();
			if (pf_lock_use(f) != use_lock)
				return look_again;
		}
		if (trust == trust_locks) {
			why = held(holder_still_locked);
			why.seconds = lock_wait_tenths / 10;
		} else {
			why = held(holder_being_written);
		}
		return look_held;
	}
	// A network file system grants a lease as its server delegates, which
	// tells nothing of writers elsewhere: there the lock speaks alone.
	pf_use lease = trust == trust_locks ? use_unknown : pf_lease_use(f);
	if (lease == use_writer) {
		why = held(holder_open_elsewhere);
		return look_held;
	}
	bool lock_known = lock == use_none, lease_known = lease == use_none;
	switch (trust) {
	case trust_local:
		if (lock_known || lease_known)
			return look_clear;
		break;
	case trust_locks:
		if (lock_known)
			return look_clear;
		break;
	case trust_none:
		break;
	}
	why = held(holder_other_mount);
	return look_held;
}

// One look at what holds the temporary name, and its removal when it is a
// dead run's: never following a link, never touching a folder or another
// user's file, and never a file that a live run may still be writing.
look clear_once(rp_result &why)
{
	pf_found f;
	switch (pf_look(folder, tempfile, f)) {
	case pf_ok:
		break;
	case pf_gone:
		return look_clear;
	case pf_busy:
		why = held(holder_in_use);
		return look_held;
	default:
		why = sys_fail(rp_temp_failed);
		return look_held;
	}
	look l = look_clear;
	if (f.kind == pf_folder) {
		why = held(holder_folder);
		l = look_held;
	} else if (!f.mine) {
		why = held(holder_other_user);
		why.owner = f.owner;
		l = look_held;
	} else if (f.kind == pf_regular) {
		pf_id looked = f.id;
		switch (pf_open_found(folder, tempfile, f)) {
		case pf_ok:
			l = !pf_same(f.id, looked) ? look_again : judge_found(f, why);
			break;
		case pf_gone:
			l = look_again;
			break;
		default:
			why = sys_fail(rp_temp_failed);
			l = look_held;
			break;
		}
	}
	if (l == look_clear) {
		// Only what was examined goes: the name must still lead to it.
		switch (pf_remove_found(folder, tempfile, f)) {
		case pf_ok:
		case pf_gone:
			break;
		case pf_busy:
			l = look_again;
			break;
		default:
			why = held(holder_cant_remove, pf_error());
			l = look_held;
			break;
		}
	}
	pf_forget(f);
	return l;
}

rp_result clear_tempname()
{
	for (int looks = 0; looks < looks_max; looks++) {
		rp_result why;
		switch (clear_once(why)) {
		case look_clear:
			return {};
		case look_again:
			// A client's cache may show the name for a moment after
			// the server has let it go.
			if (looks > 0)
				pf_nap_tenth();
			break;
		case look_held:
			return why;
		}
	}
	return held(holder_just_made);
}

// Makes the file and notes which file it is, with no signal in between
// that could leave it unknown.
pf_result create_tempfile()
{
	pf_hold_signals();
	pf_result r = pf_create(folder, tempfile, tmp, tmp_info);
	if (r == pf_ok) {
		state = temp_made;
		armed = pf_arm(folder, tempfile, tmp_info.id, tmp);
	}
	pf_release_signals();
	return r;
}

// Whether the name still leads to the file id.
bool name_holds(const char *name, const pf_id &id)
{
	pf_info t;
	return pf_info_at(folder, name, t) == pf_ok && pf_same(t.id, id);
}

// The clean-up on signals no longer removes the temporary file.
void disarm()
{
	if (armed != -1)
		pf_disarm(armed);
	armed = -1;
}

// The temporary file is someone else's now, and left alone.
rp_result foreign(rp_why why)
{
	state = temp_foreign;
	disarm();
	return fail(why);
}

// Closes the temporary file, which ends its lock; only once it has replaced
// the source, or its name could be taken for a dead run's.
bool close_tempfile()
{
	pf_handle h = tmp;
	tmp = pf_none;
	return pf_close(h, true) == pf_ok;
}

// Closes the source. On a system that keeps writers out while it is open
// this comes after the replacement; elsewhere before, which ends its lease:
// a writer who opened it up to then has been signalled by the time the
// close returns.
rp_result close_source()
{
	pf_handle h = src;
	src = pf_none;
	if (pf_close(h) != pf_ok)
		return sys_fail(rp_close_source_failed);
	if (leased && pf_lease_broken())
		return fail(rp_source_opened);
	return {};
}

// Swaps the names back after an exchange that can't stand, provided the
// temporary name still holds what the exchange put there. Otherwise yet
// another program has been at it, and both names are left as they are.
rp_result swap_back(rp_result why, const pf_id &put)
{
	if (!name_holds(tempfile, put) || pf_exchange(folder, tempfile, source_name) != pf_ok)
		return sys_fail(rp_swap_failed);
	state = temp_made;
	return why;
}

// Exchanges the two names in one step, so that no moment passes in which
// another program could put a file at either of them unseen, then checks
// what the exchange moved and swaps back what it should not have. pf_cant
// in cant where the file system can't exchange.
rp_result replace_by_exchange(bool &cant)
{
	cant = false;
	switch (pf_exchange(folder, tempfile, source_name)) {
	case pf_ok:
		break;
	case pf_cant:
		cant = true;
		return {};
	case pf_gone:
		if (!name_holds(tempfile, tmp_info.id))
			return foreign(rp_temp_replaced);
		return fail(rp_source_gone);
	default:
		return sys_fail(rp_rename_failed);
	}
	state = temp_committed;
	// The source's name must now hold this run's file, and the temporary
	// name the file read: a file put at the temporary name, or a source
	// saved anew, just before the exchange goes back where it was.
	bool ours = name_holds(source_name, tmp_info.id);
	pf_info at_tmp;
	if (pf_info_at(folder, tempfile, at_tmp) != pf_ok)
		return sys_fail(rp_swap_failed);
	if (!pf_same(at_tmp.id, src_info.id))
		return swap_back(fail(rp_source_changed), at_tmp.id);
	if (!ours) {
		rp_result r = swap_back(fail(rp_temp_replaced), at_tmp.id);
		if (r.why == rp_temp_replaced)
			foreign(rp_temp_replaced);
		return r;
	}

	// The new file is in place; the old one at the temporary name still has
	// its way back until both files are closed.
	if (!close_tempfile())
		return swap_back(sys_fail(rp_close_failed), at_tmp.id);
	rp_result r = close_source();
	if (r.why != rp_ok)
		return swap_back(r, at_tmp.id);
	if (pf_remove_if(folder, tempfile, src_info.id) == pf_failed) {
		rp_result left = sys_fail(rp_old_left);
		left.name = tempfile;
		return left;
	}
	return {};
}

// Renames the temporary file over the source, where the file system can't
// exchange names: the checks just before are all there is. Where a rename
// over a file is no single step, the source first goes to a name of its
// own, so that a whole copy stays under some name at every moment: the new
// file at the temporary name while the source moves, the old one while the
// new file takes its name.
rp_result replace_by_rename()
{
	bool keep_open = pf_open_keeps_writers_out();
	rp_result r;
	if (!keep_open && (r = close_source()).why != rp_ok)
		return r;
	if (fs.rename_atomic) {
		pf_result p = pf_rename(folder, tmp, tempfile, source_name, true);
		// A file still open, even one that lets others remove it, can't be
		// replaced on every system.
		if (p == pf_busy && keep_open) {
			if ((r = close_source()).why != rp_ok)
				return r;
			p = pf_rename(folder, tmp, tempfile, source_name, true);
		}
		if (p != pf_ok)
			return sys_fail(rp_rename_failed);
		state = temp_committed;
	} else {
		if (keep_open && (r = close_source()).why != rp_ok)
			return r;
		switch (pf_rename(folder, pf_none, source_name, oldfile, false)) {
		case pf_ok:
			break;
		case pf_exists: {
			rp_result h = held(holder_old_bytes);
			h.name = oldfile;
			return h;
		}
		default:
			return sys_fail(rp_rename_failed);
		}
		if (pf_rename(folder, tmp, tempfile, source_name, false) != pf_ok) {
			rp_result why = sys_fail(rp_rename_failed);
			if (pf_rename(folder, pf_none, oldfile, source_name, false) != pf_ok) {
				// Neither can take the source's name: both copies
				// stay where the message says they are.
				state = temp_left;
				disarm();
				rp_result h = held(holder_old_bytes, why.error);
				h.why = rp_rename_failed;
				h.name = oldfile;
				return h;
			}
			return why;
		}
		state = temp_committed;
		if (pf_remove_if(folder, oldfile, src_info.id) == pf_failed) {
			rp_result left = sys_fail(rp_old_left);
			left.name = oldfile;
			return left;
		}
	}
	// The source's handle, kept open through the rename, only reads.
	if (keep_open && src != pf_none) {
		pf_handle h = src;
		src = pf_none;
		if (pf_close(h) != pf_ok) {
			close_tempfile();
			return sys_fail(rp_close_after_failed);
		}
	}
	if (!close_tempfile())
		return sys_fail(rp_close_after_failed);
	return {};
}

} // namespace

const pf_dir &rp_folder()
{
	return folder;
}

rp_trust rp_trust_of(const pf_fs &f)
{
	switch (f.locks) {
	case locks_local:
		return trust_local;
	case locks_shared:
		return trust_locks;
	case locks_here:
	case locks_unknown:
		break;
	}
	return trust_none;
}

// Opens a file to read, as a source or a tape: one that is regular.
static rp_result open_to_read(const char *path, pf_handle &h, pf_info &info)
{
	switch (pf_open_source(path, h, info)) {
	case pf_ok:
		break;
	case pf_busy:
		return fail(rp_source_busy);
	default:
		return sys_fail(rp_open_failed);
	}
	if (info.kind != pf_regular)
		return fail(rp_not_regular);
	return {};
}

rp_result rp_open_source(const char *path, std::uint64_t &size)
{
	given_path = path;
	rp_result opened = open_to_read(path, src, src_info);
	if (opened.why != rp_ok)
		return opened;
	switch (pf_lease(src)) {
	case pf_ok:
		leased = true;
		break;
	case pf_busy:
		return fail(rp_source_busy);
	default:
		break;	// no lease here: writers go unseen
	}

	switch (pf_open_folder_of(path, src, folder, source_name, sizeof source_name)) {
	case pf_ok:
		break;
	case pf_cant:
		return fail(rp_path_too_long);
	case pf_gone:
		return sys_fail(rp_examine_failed);
	default:
		return sys_fail(rp_folder_failed);
	}
	pf_info f;
	if (pf_info_of(folder.h, f) != pf_ok)
		return sys_fail(rp_folder_failed);
	folder_id = f.id;
	// The name must lead to the file opened, or a link changed meanwhile.
	if (!name_holds(source_name, src_info.id))
		return fail(rp_source_changed);
	// Making the temporary file removes whatever has its name, so the
	// source must not be that file, by name or by any other link; nor the
	// name its old bytes take for a moment where renames go in steps.
	fs = pf_fs_of(folder);
	static const char *const held_names[] = {tempfile, oldfile};
	for (const char *name : held_names) {
		if (name == oldfile && fs.rename_atomic)
			break;
		if (pf_same_name(source_name, name) || name_holds(name, src_info.id)) {
			rp_result r = fail(rp_is_tempfile);
			r.name = name;
			return r;
		}
	}
	switch (pf_check_folder(folder, src_info)) {
	case folder_ok:
		break;
	case folder_fixed:
		return fail(rp_folder_fixed);
	case folder_no_write:
		return sys_fail(rp_temp_failed);
	case folder_sticky:
		return sys_fail(rp_folder_sticky);
	}
	size = src_info.size;
	return {};
}

rp_result rp_read_source(std::uint8_t *buf, std::size_t n, std::size_t &got)
{
	if (pf_read(src, buf, n, got) != pf_ok)
		return sys_fail(rp_read_failed);
	read_total += got;
	if (got < n)
		read_to_end = true;
	return {};
}

void rp_dropped(const std::uint8_t *p, std::size_t n)
{
	std::size_t k = in_copy(dropped, n);
	if (k > 0)
		std::memcpy(copy + dropped, p, k);
	digest = fnv(digest, p + k, n - k);
	dropped += n;
}

void rp_dialogue(bool begins)
{
	waited = true;
	if (begins) {
		if (leased) {
			writer_came = pf_lease_broken();
			pf_lease_drop();
			leased = false;
			lease_dropped = true;
		}
		return;
	}
	if (!lease_dropped)
		return;
	lease_dropped = false;
	switch (pf_lease(src)) {
	case pf_ok:
		leased = true;
		break;
	case pf_busy:
		writer_came = true;
		break;
	default:
		break;
	}
}

rp_result rp_lock_folder(bool wait)
{
	waited = waited || wait;
	switch (pf_lock_folder(folder, wait)) {
	case pf_ok:
	case pf_cant:	// no such locks: the temporary file's own lock must do
		return {};
	case pf_busy:
		return fail(rp_lock_busy);
	default:
		return sys_fail(rp_lock_failed);
	}
}

rp_result rp_make_tempfile()
{
	rp_result why;
	if (waited) {
		if ((why = check_source()).why != rp_ok)
			return why;
		if (pf_check_folder(folder, src_info) == folder_fixed)	// made so meanwhile
			return fail(rp_folder_fixed);
	}
	// What a conversion cut short in the middle of its steps left.
	if (!fs.rename_atomic) {
		pf_found f;
		pf_result r = pf_look(folder, oldfile, f);
		pf_forget(f);
		if (r != pf_gone) {
			why = held(holder_old_bytes);
			why.name = oldfile;
			return why;
		}
	}

	pf_result r = create_tempfile();
	for (int tries = 0; r == pf_exists; tries++) {
		if (tries == looks_max)
			return held(holder_just_made);
		if ((why = clear_tempname()).why != rp_ok)
			return why;
		// A client's cache may show the name for a moment after the
		// server has let it go.
		if (tries > 0)
			pf_nap_tenth();
		r = create_tempfile();
	}
	if (r != pf_ok)
		return sys_fail(rp_temp_failed);

	// Held for as long as the file is this run's work in progress.
	if (pf_lock_file(tmp) == pf_busy)
		return held(holder_just_locked);
	return {};
}

rp_result rp_write_tempfile(const std::uint8_t *p, std::size_t n)
{
	if (pf_write(tmp, p, n) != pf_ok)
		return sys_fail(rp_write_failed);
	return {};
}

rp_result rp_finish_tempfile(rp_kept &kept)
{
	// What came while it was written is taken now. Ownership first,
	// since changing it may clear the set-id bits.
	pf_take_signals();
	kept = {};
	if (pf_give_owner(src, src_info, tmp, kept.ids) != pf_ok)
		return sys_fail(rp_owner_failed);
	kept.changed = !kept.ids.owner || !kept.ids.group;
	// Root, whose file would otherwise be its own or nobody's (a
	// root-squashed export), refuses: the owner would lose their file.
	kept.refused = !kept.ids.owner && pf_may_give_files();
	if (kept.refused)
		return fail(rp_owner_failed, pf_not_permitted());
	// Nobody gains by what is not kept: the group's rights go with a
	// group not kept, and a program runs as nobody it did not run as.
	pf_access how{};
	how.drop_group = !kept.ids.group;
	how.clear_setid = kept.changed;
	how.modes_imposed = pf_modes_imposed(tmp_info);
	how.user_attrs_unsafe = fs.user_attrs_unsafe;
	kept.group_no_access = how.drop_group;
	kept.setid_cleared = how.clear_setid && kept.ids.setid;
	pf_step step = step_mode;
	if (pf_copy_access(src, src_info, tmp, tmp_info, how, step) != pf_ok)
		return sys_fail(step == step_mode ? rp_mode_failed : rp_attrs_failed);
	if (pf_sync(tmp) != pf_ok)
		return sys_fail(rp_sync_failed);
	pf_take_signals();
	return {};
}

rp_result rp_commit(const std::uint8_t *held, std::size_t n)
{
	rp_result why = check_source();
	if (why.why != rp_ok)
		return why;
	if (!name_holds(tempfile, tmp_info.id))
		return foreign(rp_temp_replaced);
	if ((why = reread_source(held, n)).why != rp_ok)
		return why;
	pf_take_signals();

	// A file system whose rename over a file is no single step is not
	// trusted to exchange names in one either.
	pf_hold_signals();
	bool cant = true;
	if (fs.rename_atomic)
		why = replace_by_exchange(cant);
	if (cant)
		why = replace_by_rename();
	if (state != temp_committed) {
		pf_release_signals();
		return why;
	}
	// The source's name holds the new file: from here the run finishes,
	// whatever signal comes, and there is nothing of its own to remove.
	disarm();
	if (why.why != rp_ok)
		return why;
	// Where the file system has nothing to do for a folder, that is all;
	// any other failure leaves the rename at risk.
	pf_result r = pf_sync_folder(folder);
	if (r != pf_ok && r != pf_cant)
		return sys_fail(rp_folder_sync_failed);
	return {};
}

rp_result rp_abandon()
{
	rp_result why;
	if (state == temp_made) {
		pf_result r = pf_remove_open(folder, tmp, tempfile, tmp_info.id);
		if (r != pf_ok && r != pf_gone && r != pf_busy)
			why = sys_fail(rp_temp_failed);
		state = temp_none;
	}
	disarm();
	// Closed only once its name is gone, so that no other run can take it
	// for a dead one's meanwhile.
	// A file removed, or never to be renamed: what its close says changes
	// nothing.
	if (tmp != pf_none)
		pf_close(tmp);
	tmp = pf_none;
	return why;
}

// --- New files beside a tape -------------------------------------------------
//
// A new file's states:
//
//	none --create (O_EXCL), a temporary name--> written --rename, never over
//	a file--> named
//	written --rp_abandon_new, signal--> none (if its name still leads to it)
//	named --rp_abandon_new, before the commit is done--> none (the same)

namespace {

// Plain data, zero until filled, so that no run pays at start-up for the
// folders it does not use.
struct new_folder {
	pf_dir dir;
	pf_id id;
	bool locked;
	bool sync_all;	// its files go on the disk together, at the commit
};
new_folder folders[new_folders_max];
std::size_t folders_used;

// Each tape read, for the access its files get and the folder they go to.
struct new_tape {
	pf_info info;
	int folder;
};
new_tape tapes[new_files_max];
std::size_t tapes_used;

enum new_state : std::uint8_t {
	new_none,
	new_written,
	new_named,
};

struct new_file {
	std::uint16_t folder;
	new_state state;
	pf_handle h;
	pf_id id;
	int armed;
	char temp[sizeof newfile_prefix + 8];
	char name[16];
};
new_file files[new_files_max];
std::size_t files_used;
unsigned long temp_number;	// the last temporary name's

pf_handle tape = pf_none;

// A failure about a name in a folder of the run.
rp_result fail_at(rp_why why, int error, const char *name, std::size_t in)
{
	rp_result r = fail(why, error);
	r.name = name;
	r.folder = static_cast<int>(in);
	return r;
}

// The folder of the given path as the run knows it, opened once.
rp_result folder_for(const char *path, int &index)
{
	pf_dir d = pf_no_dir;
	if (pf_open_folder(path, d) != pf_ok) {
		rp_result r = sys_fail(rp_folder_failed);
		pf_close_folder(d);
		return r;
	}
	pf_info info;
	if (pf_info_of(d.h, info) != pf_ok) {
		rp_result r = sys_fail(rp_folder_failed);
		pf_close_folder(d);
		return r;
	}
	for (std::size_t i = 0; i < folders_used; i++)
		if (pf_same(folders[i].id, info.id)) {
			pf_close_folder(d);
			index = static_cast<int>(i);
			return {};
		}
	if (folders_used == new_folders_max) {
		pf_close_folder(d);
		return fail(rp_too_many);
	}
	// Only a local file system of the kernel's own puts every file on the
	// disk when asked for all at once: a FUSE daemon or a network share is
	// asked only by a sync of each file.
	bool all = pf_can_sync_all() && pf_fs_of(d).locks == locks_local;
	folders[folders_used] = {d, info.id, false, all};
	index = static_cast<int>(folders_used++);
	return {};
}

// Removes what the file's names lead to, where that is still this run's:
// by its handle while it is open, which is the very file on Windows, and
// otherwise by its name, if that still leads to it. False when it is there
// and can't go, with the system's error.
bool take_back(new_file &f, int &error)
{
	const pf_dir &d = folders[f.folder].dir;
	pf_result r = pf_ok;
	if (f.state == new_written)
		r = pf_remove_open(d, f.h, f.temp, f.id);
	else if (f.state == new_named)
		r = pf_remove_open(d, f.h, f.name, f.id);
	error = r == pf_failed ? pf_error() : 0;
	if (f.armed != -1)
		pf_disarm(f.armed);
	f.armed = -1;
	if (f.h != pf_none)
		pf_close(f.h);
	f.h = pf_none;
	f.state = new_none;
	return r != pf_failed;
}

} // namespace

const pf_dir &rp_folder_at(int in)
{
	return folders[in].dir;
}

rp_result rp_open_tape(const char *path, std::uint64_t &size, int &in)
{
	if (tapes_used == new_files_max)
		return fail(rp_too_many);
	pf_info info;
	rp_result opened = open_to_read(path, tape, info);
	if (opened.why != rp_ok)
		return opened;
	size = info.size;
	rp_result r = folder_for(path, in);
	if (r.why == rp_ok)
		tapes[tapes_used++] = {info, in};
	return r;
}

rp_result rp_read_tape(std::uint8_t *buf, std::size_t n, std::size_t &got)
{
	if (pf_read(tape, buf, n, got) != pf_ok)
		return sys_fail(rp_read_failed);
	return {};
}

void rp_close_tape()
{
	// Only read: its close changes nothing.
	if (tape != pf_none)
		pf_close(tape);
	tape = pf_none;
}

bool rp_name_taken_in(int in, const char *name)
{
	pf_info info;
	return pf_info_at(folders[in].dir, name, info) != pf_gone;
}

rp_result rp_lock_folder_of(int in, bool wait)
{
	new_folder &f = folders[in];
	if (f.locked)
		return {};
	// With files of the run's own made already, a signal while it waits
	// must still be taken: the lock is tried again and again instead.
	pf_result r;
	if (wait && files_used > 0) {
		while ((r = pf_lock_folder(f.dir, false)) == pf_busy) {
			pf_nap_tenth();
			pf_take_signals();
		}
	} else {
		r = pf_lock_folder(f.dir, wait);
	}
	switch (r) {
	case pf_ok:
	case pf_cant:
		f.locked = true;
		return {};
	case pf_busy:
		return fail(rp_lock_busy);
	default:
		return sys_fail(rp_lock_failed);
	}
}

rp_result rp_lock_folders(int &at)
{
	// In the order of the folders' identity, which is the same for every
	// run: a run only ever waits for a folder that comes after all those
	// it holds, so no two runs can each hold what the other waits for.
	static std::uint16_t order[new_folders_max];
	for (std::size_t i = 0; i < folders_used; i++) {
		std::size_t k = i;
		const pf_id &id = folders[i].id;
		for (; k > 0; k--) {
			const pf_id &before = folders[order[k - 1]].id;
			if (before.volume < id.volume ||
			    (before.volume == id.volume && before.index < id.index))
				break;
			order[k] = order[k - 1];
		}
		order[k] = static_cast<std::uint16_t>(i);
	}
	for (std::size_t i = 0; i < folders_used; i++) {
		rp_result r = rp_lock_folder_of(order[i], false);
		if (r.why != rp_ok) {
			at = order[i];
			return r;
		}
	}
	return {};
}

rp_result rp_new_file(int from, const char *name, int &file)
{
	if (files_used == new_files_max || std::strlen(name) >= sizeof files[0].name)
		return fail(rp_too_many);
	const new_tape &t = tapes[from];
	new_file &f = files[files_used];
	f = {static_cast<std::uint16_t>(t.folder), new_none, pf_none, {}, -1, "", ""};
	std::strcpy(f.name, name);
	const pf_dir &d = folders[t.folder].dir;
	// A name another run left, or holds, is passed over: never touched.
	pf_result r = pf_exists;
	pf_info info;
	for (int tries = 0; r == pf_exists && tries < 1000; tries++) {
		std::snprintf(f.temp, sizeof f.temp, "%s%lu", newfile_prefix, ++temp_number);
		pf_hold_signals();
		r = pf_create(d, f.temp, f.h, info);
		if (r == pf_ok) {
			f.state = new_written;
			f.id = info.id;
			f.armed = pf_arm(d, f.temp, f.id, f.h);
		}
		pf_release_signals();
	}
	if (r != pf_ok)
		return fail_at(rp_temp_failed, pf_error(), f.temp, f.folder);
	file = static_cast<int>(files_used++);
	if (pf_set_new_mode(f.h, t.info) != pf_ok)
		return fail_at(rp_mode_failed, pf_error(), f.temp, f.folder);
	return {};
}

rp_result rp_write_new(int file, const std::uint8_t *p, std::size_t n)
{
	new_file &f = files[file];
	if (pf_write(f.h, p, n) != pf_ok)
		return fail_at(rp_write_failed, pf_error(), f.temp, f.folder);
	pf_take_signals();
	return {};
}

rp_result rp_done_new(int file)
{
	new_file &f = files[file];
	// Where the whole file system is put on the disk at once, the file
	// need not stay open for it, and so no number of files is too many to
	// make; elsewhere it is put on the disk now. A file renamed by its
	// handle stays open until then.
	if (!folders[f.folder].sync_all && pf_sync(f.h) != pf_ok)
		return fail_at(rp_sync_failed, pf_error(), f.temp, f.folder);
	if (pf_open_keeps_writers_out())
		return {};
	pf_handle h = f.h;
	f.h = pf_none;
	if (pf_close(h, true) != pf_ok)
		return fail_at(rp_close_failed, pf_error(), f.temp, f.folder);
	return {};
}

rp_result rp_commit_new()
{
	// A file system with nothing of its own to do for a sync of all (FAT)
	// may leave the files in the disk's cache, to reach the disk after the
	// names that come next: a sync of the folder makes the disk write
	// what it holds.
	for (std::size_t i = 0; i < folders_used; i++) {
		if (!folders[i].sync_all)
			continue;
		if (pf_sync_all(folders[i].dir) != pf_ok)
			return fail_at(rp_sync_failed, pf_error(), nullptr, i);
		pf_result r = pf_sync_folder(folders[i].dir);
		if (r != pf_ok && r != pf_cant)
			return fail_at(rp_sync_failed, pf_error(), nullptr, i);
	}
	for (std::size_t i = 0; i < files_used; i++) {
		new_file &f = files[i];
		pf_info t;
		if (f.state == new_written &&
		    (pf_info_at(folders[f.folder].dir, f.temp, t) != pf_ok || !pf_same(t.id, f.id))) {
			// Someone else's now: left alone.
			f.state = new_none;
			return fail_at(rp_temp_replaced, 0, f.temp, f.folder);
		}
	}
	// What came meanwhile is taken now. From the first name given to the
	// last folder synced, no signal comes between: the run either takes
	// all back or finishes.
	pf_take_signals();
	pf_hold_signals();
	for (std::size_t i = 0; i < files_used; i++) {
		new_file &f = files[i];
		if (f.state != new_written)
			continue;
		const pf_dir &d = folders[f.folder].dir;
		switch (pf_rename(d, f.h, f.temp, f.name, false)) {
		case pf_ok: {
			f.state = new_named;
			// Another program may have put its own file at the temporary
			// name since it was checked: that goes back where it was,
			// and none of this run's is left to take back.
			pf_info t;
			if (pf_info_at(d, f.name, t) == pf_ok && !pf_same(t.id, f.id)) {
				pf_rename(d, pf_none, f.name, f.temp, false);
				f.state = new_none;
				return fail_at(rp_temp_replaced, 0, f.temp, f.folder);
			}
			break;
		}
		case pf_exists:
			return fail_at(rp_name_taken, 0, f.name, f.folder);
		default:
			return fail_at(rp_rename_failed, pf_error(), f.name, f.folder);
		}
	}
	for (std::size_t i = 0; i < folders_used; i++) {
		pf_result r = pf_sync_folder(folders[i].dir);
		if (r != pf_ok && r != pf_cant)
			return fail_at(rp_folder_sync_failed, pf_error(), nullptr, i);
	}
	for (std::size_t i = 0; i < files_used; i++) {
		new_file &f = files[i];
		if (f.armed != -1)
			pf_disarm(f.armed);
		f.armed = -1;
		if (f.h != pf_none) {
			pf_handle h = f.h;
			f.h = pf_none;
			if (pf_close(h, true) != pf_ok)
				return fail_at(rp_close_after_failed, pf_error(), f.name, f.folder);
		}
	}
	files_used = 0;
	return {};
}

rp_result rp_abandon_new()
{
	rp_result why;
	for (std::size_t i = 0; i < files_used; i++) {
		new_file &f = files[i];
		const char *name = f.state == new_named ? f.name : f.temp;
		int error;
		if (!take_back(f, error) && why.why == rp_ok)
			why = fail_at(rp_temp_failed, error, name, f.folder);
	}
	// What was taken back must be gone for good too.
	for (std::size_t i = 0; i < folders_used; i++)
		pf_sync_folder(folders[i].dir);
	files_used = 0;
	return why;
}
