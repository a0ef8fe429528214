// SPDX-License-Identifier: MIT
// The file layer on POSIX systems: Linux first, with what macOS and the BSDs
// need where they differ.
//
// The temporary file is made with O_EXCL in the source's folder under the
// folder's flock, which makes runs on one machine take turns, and carries
// a record lock for as long as this run may write it, which other clients
// of a network file system see too; it stays open, and locked, until it
// has replaced the source. A file found at the temporary name is removed
// only when it is provably nobody's work in progress. Before the rename
// the run checks that the temporary name still names its own file and the
// source's name the very file it read, unchanged, byte for byte. On Linux
// the two names are then exchanged in one step, and checked once more:
// whatever another program put at either name meanwhile is swapped back,
// so that no one's file is ever lost or lands at the other name.
//
// On Linux the source carries a read lease for the whole run, which the
// kernel grants only while nobody has the file open for writing and breaks
// when somebody opens it so: a writer who comes meanwhile is noticed, and
// the run refuses rather than replace what that writer is working on.
//
// An ordinary signal (SIGINT, SIGHUP, SIGTERM...) removes the temporary
// file before it takes its course; SIGPIPE is ignored, so that a closed
// pipe is a failed write like any other.

#include "file_layer.h"

#include "fault_hook.h"
#include "source_copy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#elif defined(__APPLE__)
#include <sys/param.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#elif defined(__NetBSD__)
#include <sys/statvfs.h>
#else
#include <sys/param.h>
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Files past 2 GiB must be measured, and files dated past 2038 examined,
// on 32-bit builds too; the build asks for 64-bit offsets and, from glibc,
// 64-bit times.
static_assert(sizeof(off_t) >= 8, "off_t must be 64 bits wide");
#if defined(__GLIBC__)
static_assert(sizeof(time_t) >= 8, "time_t must be 64 bits wide");
#endif

static const char *given_path;	// the source as the user named it
static char real_path[PATH_MAX];	// the file a link leads to
static char folder_path[PATH_MAX];
static const char *source_name;	// its last component
static int src = -1;		// the source, open for reading
static struct stat src_st;	// as it was when opened
static std::uint64_t read_total;	// bytes read from it
static int folder = -1;
static int tmp = -1;		// the temporary file while it is open
static struct stat tmp_st;	// which file that is
static volatile sig_atomic_t tmp_made;	// made by this run and not yet renamed
static int last_errno;
static char holder[PATH_MAX + 256];
static bool lock_gone;		// another run's lock on the temporary name went
static char owner_change[128];	// who owns the converted file, if not the source's owner
static bool group_kept = true;	// the source's group is the converted file's

#if defined(__linux__)
// The source while it carries a read lease, and whether a writer broke it.
static volatile sig_atomic_t lease_fd = -1;
static volatile sig_atomic_t lease_broken;

// A writer who opens the source breaks the lease, which signals this
// process. The lease is let go at once, so that the writer is not held up;
// the run then refuses at its next check. The lease's own state tells its
// break from any other signal of the kind.
static void lease_signal(int)
{
	int e = errno;
	int fd = lease_fd;
	if (fd != -1 && fcntl(fd, F_GETLEASE) != F_RDLCK) {
		lease_broken = 1;
		lease_fd = -1;
		fcntl(fd, F_SETLEASE, F_UNLCK);
	}
	errno = e;
}
#endif

static fl_status failed(fl_status st)
{
	last_errno = errno;
	return st;
}

// In the test build, whether the operation is to fail now, with errno set.
static bool faulty(const char *op)
{
	int e = fl_fault(op);
	if (e != 0)
		errno = e;
	return e != 0;
}

void fl_start()
{
	// A reader that goes away makes writes fail rather than end the run.
	signal(SIGPIPE, SIG_IGN);
	// A file opened now must never land on standard error or output,
	// where messages would be written into it.
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) == -1 &&
		    open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) == -1)
			std::exit(1);
}

static bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

#if defined(__APPLE__)
#define st_mtime_of(st) (st).st_mtimespec
#define st_ctime_of(st) (st).st_ctimespec
#else
#define st_mtime_of(st) (st).st_mtim
#define st_ctime_of(st) (st).st_ctim
#endif

static bool same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Splits path into its folder and last component.
static fl_status split_path(const char *path)
{
	const char *slash = std::strrchr(path, '/');
	if (slash == nullptr) {
		std::strcpy(folder_path, ".");
		source_name = path;
		return fl_ok;
	}
	std::size_t n = slash == path ? 1 : static_cast<std::size_t>(slash - path);
	if (n >= sizeof folder_path)
		return fl_path_too_long;
	std::memcpy(folder_path, path, n);
	folder_path[n] = '\0';
	source_name = slash + 1;
	return fl_ok;
}

// A link is followed to the file it leads to, which is converted in its own
// folder; the link stays as it is.
static fl_status find_folder(const char *path)
{
	struct stat l;
	if (lstat(path, &l) == -1)
		return failed(fl_examine_failed);
	if (!S_ISLNK(l.st_mode))
		return split_path(path);
	if (realpath(path, real_path) == nullptr)
		return errno == ENAMETOOLONG ? fl_path_too_long : failed(fl_examine_failed);
	return split_path(real_path);
}

// Refuses a source that some process has open for writing, and takes the
// lease that tells of one who opens it later. Where no lease can be had
// (another user's file, a network or FUSE file system, leases turned off),
// the run goes on without.
static fl_status take_lease()
{
#if defined(__linux__)
	struct sigaction sa = {};
	sa.sa_handler = lease_signal;
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	sigset_t io;
	sigemptyset(&io);
	sigaddset(&io, SIGIO);
	if (sigaction(SIGIO, &sa, nullptr) == -1 || sigprocmask(SIG_UNBLOCK, &io, nullptr) == -1)
		return fl_ok;
	if (fcntl(src, F_SETLEASE, F_RDLCK) == 0)
		lease_fd = src;
	else if (errno == EAGAIN)
		return fl_source_busy;
#endif
	return fl_ok;
}

// Whether a writer has opened the source since its lease was taken.
static bool source_opened()
{
#if defined(__linux__)
	int fd = lease_fd;
	return lease_broken || (fd != -1 && fcntl(fd, F_GETLEASE) != F_RDLCK);
#else
	return false;
#endif
}

// Once the source is closed, which ends its lease: whether a writer broke
// the lease up to then. A break signalled during the close is taken as the
// close returns, before this.
static bool lease_released()
{
#if defined(__linux__)
	lease_fd = -1;
	return lease_broken != 0;
#else
	return false;
#endif
}

// A folder that is append-only or immutable lets a file be made but never
// renamed or removed, so the temporary file could neither replace the
// source nor go away again.
static bool folder_fixed()
{
#if defined(__linux__)
	int flags = 0;
	if (ioctl(folder, FS_IOC_GETFLAGS, &flags) == -1)
		return false;	// no such flags on this file system
	return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#elif defined(UF_APPEND)
	struct stat st;
	return fstat(folder, &st) == 0 &&
	    (st.st_flags & (UF_APPEND | UF_IMMUTABLE | SF_APPEND | SF_IMMUTABLE)) != 0;
#else
	return false;
#endif
}

// Whether the folder can take the temporary file and let it replace the
// source, found before anything is asked: write and search access for the
// effective ids, which a read-only mount refuses too, and in a sticky
// folder, a source that is neither this user's nor in this user's folder.
static fl_status check_folder()
{
	if (folder_fixed())
		return fl_folder_fixed;
	if (faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == -1 && errno != ENOSYS &&
	    errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP)
		return failed(fl_temp_failed);
	struct stat f;
	uid_t me = geteuid();
	if (fstat(folder, &f) == 0 && (f.st_mode & S_ISVTX) != 0 && me != 0 &&
	    src_st.st_uid != me && f.st_uid != me) {
		errno = EPERM;
		return failed(fl_folder_sticky);
	}
	return fl_ok;
}

fl_status fl_open_source(const char *path, std::uint64_t &size)
{
	given_path = path;
	// No waiting on a FIFO, no terminal taken, and nothing read before it
	// is known to be a regular file.
	src = faulty("open") ? -1 : open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (src == -1)
		return failed(fl_open_failed);
	if (fstat(src, &src_st) == -1)
		return failed(fl_examine_failed);
	if (!S_ISREG(src_st.st_mode))
		return fl_not_regular;
	if (fcntl(src, F_SETFL, 0) == -1)
		return failed(fl_read_failed);
	fl_status st = take_lease();
	if (st != fl_ok)
		return st;

	st = find_folder(path);
	if (st != fl_ok)
		return st;
	folder = open(folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (folder == -1)
		return failed(fl_folder_failed);

	// The name must lead to the file opened, or a link changed meanwhile.
	struct stat named, t;
	if (fstatat(folder, source_name, &named, AT_SYMLINK_NOFOLLOW) == -1 ||
	    !same_file(named, src_st))
		return fl_source_changed;
	// Making the temporary file removes whatever has its name, so the
	// source must not be that file, by name or by any other link.
	if (std::strcmp(source_name, tempfile) == 0 ||
	    (fstatat(folder, tempfile, &t, AT_SYMLINK_NOFOLLOW) == 0 && same_file(t, src_st)))
		return fl_is_tempfile;
	if ((st = check_folder()) != fl_ok)
		return st;

	size = static_cast<std::uint64_t>(src_st.st_size);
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
		ssize_t r = faulty("read") ? -1 : read(src, buf + got, n - got);
		if (r == -1 && errno == EINTR)
			continue;
		if (r == -1)
			return failed(fl_read_failed);
		if (r == 0)
			break;
		got += static_cast<std::size_t>(r);
		read_total += static_cast<std::uint64_t>(r);
	}
	return fl_ok;
}

// Whether the source's name still leads to the file read, unchanged since.
static fl_status check_source()
{
	struct stat named, now;
	if (fstatat(folder, source_name, &named, AT_SYMLINK_NOFOLLOW) == -1)
		return errno == ENOENT ? fl_source_gone : failed(fl_examine_failed);
	if (!same_file(named, src_st))
		return fl_source_changed;
	if (fstat(src, &now) == -1)
		return failed(fl_examine_failed);
	if (now.st_size != src_st.st_size || now.st_mode != src_st.st_mode ||
	    now.st_uid != src_st.st_uid || now.st_gid != src_st.st_gid ||
	    !same_time(st_mtime_of(now), st_mtime_of(src_st)) ||
	    !same_time(st_ctime_of(now), st_ctime_of(src_st)))
		return fl_source_changed;
	// The path as the user gave it must lead there too: a folder renamed
	// meanwhile still holds the file, but under a path the user never
	// named, while the one named may lead elsewhere by now.
	struct stat by_path, dir, dir_named;
	if (stat(given_path, &by_path) == -1)
		return errno == ENOENT || errno == ENOTDIR ? fl_source_gone
		    : failed(fl_examine_failed);
	if (!same_file(by_path, src_st))
		return fl_source_gone;
	if (fstat(folder, &dir) == -1 || stat(folder_path, &dir_named) == -1 ||
	    !same_file(dir, dir_named))
		return fl_source_gone;
	// A writer may yet change it, or has changed it within one tick of
	// the clock.
	if (source_opened())
		return fl_source_opened;
	return fl_ok;
}

// Reads the source once more from its first byte, as far as it was read,
// and compares, the bytes dropped with their record and the rest with those
// held: a rewrite of the same size within the file system's clock tick
// changes none of what fstat shows.
static std::uint8_t second_read[16384];

static fl_status reread_source(const std::uint8_t *held, std::size_t n)
{
	std::uint64_t dropped = sc_length();
	if (dropped + n != read_total)
		return fl_source_changed;	// not what was read: never replaced
	sc_start_compare();
	for (std::uint64_t at = 0; at < read_total;) {
		std::size_t want = read_total - at < sizeof second_read
		    ? static_cast<std::size_t>(read_total - at) : sizeof second_read;
		if (at < dropped && dropped - at < want)
			want = static_cast<std::size_t>(dropped - at);
		ssize_t r = pread(src, second_read, want, static_cast<off_t>(at));
		if (r == -1 && errno == EINTR)
			continue;
		if (r == -1)
			return failed(fl_read_failed);
		std::size_t k = static_cast<std::size_t>(r);
		if (k == 0 || (at < dropped ? !sc_compare(second_read, k)
		    : std::memcmp(second_read, held + (at - dropped), k) != 0))
			return fl_source_changed;
		at += k;
	}
	return sc_same() ? fl_ok : fl_source_changed;
}

// How far the file system's locks can be trusted to tell a live run's
// temporary file from a dead one's.
enum lock_trust {
	trust_local,	// one machine's locks and open files are all there is
	trust_locks,	// record locks reach every client (NFS, SMB 2 and later)
	trust_none,	// another mount of the folder may lock apart (FUSE, ...)
};

#if defined(__linux__)
// Whether the mount that holds fd keeps record locks on this machine alone
// (NFS's nolock or local_lock, SMB's nobrl), so that other clients' locks
// are never seen. Not knowing counts as alone.
static bool locks_stay_here(int fd)
{
	static char buf[16384];
	struct stat st;
	if (fstat(fd, &st) == -1)
		return true;
	int mi = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
	if (mi == -1)
		return true;
	// A line: id, parent, major:minor, root, mount point, options, ...
	char want[32];
	std::snprintf(want, sizeof want, " %u:%u ", major(st.st_dev), minor(st.st_dev));
	bool found = false, alone = true;
	std::size_t have = 0;
	ssize_t r;
	while (!found && (r = read(mi, buf + have, sizeof buf - 1 - have)) > 0) {
		have += static_cast<std::size_t>(r);
		buf[have] = '\0';
		char *line = buf, *nl;
		while (!found && (nl = std::strchr(line, '\n')) != nullptr) {
			*nl = '\0';
			if (std::strstr(line, want) != nullptr) {
				found = true;
				alone = std::strstr(line, ",nobrl") != nullptr ||
				    std::strstr(line, ",nolock") != nullptr ||
				    std::strstr(line, "local_lock=posix") != nullptr ||
				    std::strstr(line, "local_lock=all") != nullptr;
			}
			line = nl + 1;
		}
		have = static_cast<std::size_t>(buf + have - line);
		if (have == sizeof buf - 1)
			break;	// a line longer than any mount's
		std::memmove(buf, line, have);
	}
	close(mi);
	return alone;
}
#endif

static lock_trust folder_trust(int fd)
{
#if defined(__linux__)
	struct statfs fs;
	if (fstatfs(fd, &fs) == -1)
		return trust_none;
	switch (static_cast<unsigned long>(fs.f_type)) {
	case EXT4_SUPER_MAGIC:	// ext2 and ext3 too
	case XFS_SUPER_MAGIC:
	case BTRFS_SUPER_MAGIC:
	case TMPFS_MAGIC:
	case RAMFS_MAGIC:
	case MSDOS_SUPER_MAGIC:	// vfat and msdos
	case 0x2011bab0UL:	// exfat
	case 0x5346544eUL:	// ntfs3
	case F2FS_SUPER_MAGIC:
	case OVERLAYFS_SUPER_MAGIC:
	case 0x2fc12fc1UL:	// zfs
		return trust_local;
	case NFS_SUPER_MAGIC:
	case 0xfe534d42UL:	// SMB 2 and 3: byte-range locks are the server's
		return locks_stay_here(fd) ? trust_none : trust_locks;
	default:
		// SMB1 among them: its locks were not seen by other clients.
		return trust_none;
	}
#else
	// NetBSD tells the file system's kind through statvfs, macOS and the
	// other BSDs through statfs.
#if defined(__NetBSD__)
	struct statvfs fs;
	if (fstatvfs(fd, &fs) == -1)
		return trust_none;
	bool local = (fs.f_flag & ST_LOCAL) != 0;
#else
	struct statfs fs;
	if (fstatfs(fd, &fs) == -1)
		return trust_none;
	bool local = (fs.f_flags & MNT_LOCAL) != 0;
#endif
	if (std::strcmp(fs.f_fstypename, "nfs") == 0)
		return trust_locks;
	if (local && std::strncmp(fs.f_fstypename, "fuse", 4) != 0 &&
	    std::strncmp(fs.f_fstypename, "macfuse", 7) != 0 &&
	    std::strncmp(fs.f_fstypename, "osxfuse", 7) != 0)
		return trust_local;
	return trust_none;
#endif
}

// Says what holds the temporary name, for the line after the message.
__attribute__((format(printf, 1, 2))) static fl_status held(const char *fmt, ...)
{
	int n = std::snprintf(holder, sizeof holder, "%s%s%s ",
	    folder_path, std::strcmp(folder_path, "/") == 0 ? "" : "/", tempfile);
	va_list ap;
	va_start(ap, fmt);
	if (n > 0 && static_cast<std::size_t>(n) < sizeof holder)
		std::vsnprintf(holder + n, sizeof holder - static_cast<std::size_t>(n), fmt, ap);
	va_end(ap);
	return fl_temp_failed;
}

// How long a run waits for another run's lock on the temporary file. A
// live run holds it while it writes, syncs and renames, seconds at most;
// a lock held much longer is more likely a dead client's.
constexpr int lock_wait_tenths = 300;

static void nap_tenth()
{
	struct timespec ts = {0, 100000000L};
	while (nanosleep(&ts, &ts) == -1 && errno == EINTR)
		;
}

// Whether a record lock is held on the file; known tells whether the file
// system could say.
static bool locked(int fd, bool &known)
{
	struct flock lk = {};
	lk.l_type = F_RDLCK;
	lk.l_whence = SEEK_SET;
	known = fcntl(fd, F_GETLK, &lk) == 0;
	return known && lk.l_type != F_UNLCK;
}

// Whether a regular file of ours at the temporary name may be a live run's.
// Its record lock shows a run on any client that shares locks; a read
// lease, granted only while no process on this machine has the file open
// for writing, shows a run through any other mount of this machine,
// since a FUSE daemon writes through the file it serves. A locked file is
// another run's work: it is waited for, saying so, and once the lock is
// gone lock_gone is set, for the name to be looked at again.
static fl_status check_stale(int fd)
{
	lock_trust trust = folder_trust(fd);
	bool lock_known;
	bool lock = locked(fd, lock_known);
	// A run on another client locks the file a moment after it makes it;
	// an unlocked file is looked at once more a little later.
	if (!lock && lock_known && trust == trust_locks) {
		nap_tenth();
		lock = locked(fd, lock_known);
	}
	if (lock) {
		fl_say_waiting();
		for (int i = 0; i < lock_wait_tenths; i++) {
			nap_tenth();
			if (!locked(fd, lock_known)) {
				lock_gone = true;
				return fl_temp_failed;
			}
		}
		if (trust == trust_locks)
			return held("is still locked after %d s; the lock may belong to a "
			    "client that died while it converted, which the server keeps "
			    "until that client restarts and tells it so, or until the "
			    "server's administrator releases it; try again after that\n",
			    lock_wait_tenths / 10);
		return held("is being written by another run; try again when it is done\n");
	}

	bool lease_known = false;
#if defined(__linux__)
	// A network file system grants a lease as its server delegates, which
	// tells nothing of writers elsewhere: there the lock speaks alone.
	if (trust != trust_locks) {
		if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
			lease_known = true;
			fcntl(fd, F_SETLEASE, F_UNLCK);
		} else if (errno == EAGAIN) {
			return held("is open for writing by another program; try again when "
			    "it is done\n");
		}
	}
#endif
	switch (trust) {
	case trust_local:
		if (lock_known || lease_known)
			return fl_ok;
		break;
	case trust_locks:
		if (lock_known)
			return fl_ok;
		break;
	case trust_none:
		break;
	}
	return held("may be a run's work in progress through another mount of "
	    "this folder, which this file system can't tell; remove it if no "
	    "conversion is running there\n");
}

// One look at what holds the temporary name. When another run's lock on
// it has just gone, lock_gone is set and the name must be looked at again.
static fl_status clear_once()
{
	struct stat t;
	if (fstatat(folder, tempfile, &t, AT_SYMLINK_NOFOLLOW) == -1)
		return errno == ENOENT ? fl_ok : failed(fl_temp_failed);
	if (S_ISDIR(t.st_mode))
		return held("is a folder, which is never removed; remove it to "
		    "convert in this folder\n");
	if (t.st_uid != geteuid())
		return held("belongs to another user (uid %lu), whose files are never "
		    "touched; ask them or an administrator to remove it\n",
		    static_cast<unsigned long>(t.st_uid));
	if (S_ISREG(t.st_mode)) {
		int fd = openat(folder, tempfile,
		    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
		if (fd == -1)
			return errno == ENOENT ? fl_ok : failed(fl_temp_failed);
		struct stat o;
		fl_status st = fstat(fd, &o) == -1 ? failed(fl_temp_failed)
		    : !same_file(o, t) ? held("was just made by another run; try again when "
			"it is done\n")
		    : check_stale(fd);
		close(fd);
		if (st != fl_ok)
			return st;
	}
	// Only what was examined goes: the name must still lead to it.
	struct stat again;
	if (fstatat(folder, tempfile, &again, AT_SYMLINK_NOFOLLOW) == 0 && !same_file(again, t))
		return held("was just made by another run; try again when it is done\n");
	if (unlinkat(folder, tempfile, 0) == -1 && errno != ENOENT)
		return held("is left by an earlier run and can't be removed: %s\n",
		    std::strerror(errno));
	return fl_ok;
}

// Clears what a dead run left at the temporary name, never following a
// link, never touching a folder or another user's file, and never a file
// that a live run may still be writing: that one is waited for.
static fl_status clear_tempname()
{
	fl_status st;
	do {
		lock_gone = false;
		st = clear_once();
	} while (lock_gone);
	return st;
}

// The signals that end a run from outside, but for SIGKILL, which leaves
// the temporary file to the stale-file rule, as a power cut does.
constexpr int fatal_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXCPU, SIGXFSZ};
static sigset_t fatal_set;
static sigset_t old_mask;

// Removes the temporary file, if its name still leads to this run's own,
// then lets the signal do what it would have done, so that whoever started
// the run learns what ended it. Only async-signal-safe calls.
static void on_signal(int sig)
{
	struct stat t;
	if (tmp_made && fstatat(folder, tempfile, &t, AT_SYMLINK_NOFOLLOW) == 0 &&
	    same_file(t, tmp_st))
		unlinkat(folder, tempfile, 0);
	struct sigaction dfl = {};
	dfl.sa_handler = SIG_DFL;
	sigaction(sig, &dfl, nullptr);
	raise(sig);	// taken once the handler returns
}

// Holds the signals off while the temporary file changes hands: while it
// is made and its identity taken, and while it replaces the source.
static void hold_signals()
{
	sigprocmask(SIG_BLOCK, &fatal_set, &old_mask);
}

static void release_signals()
{
	sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

// Catches the signals, but for those ignored by whoever started the run
// (nohup, a shell's background job), which stay ignored; one of those
// arriving meanwhile is held off and then discarded.
static void catch_signals()
{
	static bool caught;
	if (caught)
		return;
	caught = true;
	sigemptyset(&fatal_set);
	for (int sig : fatal_signals)
		sigaddset(&fatal_set, sig);
	hold_signals();
	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	sa.sa_mask = fatal_set;
	for (int sig : fatal_signals) {
		struct sigaction old;
		if (sigaction(sig, &sa, &old) == 0 && old.sa_handler == SIG_IGN)
			sigaction(sig, &old, nullptr);
	}
	release_signals();
}

// Makes the file and takes which file it is, with no signal in between
// that could leave it unknown; errno tells why when there is none.
static int create_tempfile()
{
	if (faulty("create"))
		return -1;
	catch_signals();
	hold_signals();
	int fd = openat(folder, tempfile,
	    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
	int e = errno;
	if (fd != -1) {
		if (fstat(fd, &tmp_st) == 0)
			tmp_made = true;
		else
			e = errno;
	}
	release_signals();
	errno = e;
	return fd;
}

// The folder's lock, kept until the process exits, makes the runs of this
// machine take turns. A file system without such locks leaves that to the
// temporary file's own lock.
fl_status fl_lock_folder(bool wait)
{
	int how = wait ? LOCK_EX : LOCK_EX | LOCK_NB;
	while ((faulty("lock") ? -1 : flock(folder, how)) == -1) {
		if (errno == EINTR)
			continue;
		if (errno == EWOULDBLOCK && !wait)
			return fl_lock_busy;
		if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == EBADF)
			break;
		return failed(fl_lock_failed);
	}
	return fl_ok;
}

fl_status fl_make_tempfile()
{
	fl_status st = check_source();
	if (st != fl_ok)
		return st;
	if (folder_fixed())	// made so during the dialogue
		return fl_folder_fixed;

	holder[0] = '\0';
	// Runs on other clients may make the file again and again while this
	// one waits its turn; each time it is waited for anew.
	tmp = create_tempfile();
	for (int tries = 0; tmp == -1 && errno == EEXIST; tries++) {
		if (tries == 20)
			return held("was just made by another run; try again when it is done\n");
		if ((st = clear_tempname()) != fl_ok)
			return st;
		// A client's cache may show the name for a moment after the
		// server has let it go.
		if (tries > 0)
			nap_tenth();
		tmp = create_tempfile();
	}
	if (tmp == -1 || !tmp_made)
		return failed(fl_temp_failed);

	// Held for as long as the file is this run's work in progress.
	struct flock lk = {};
	lk.l_type = F_WRLCK;
	lk.l_whence = SEEK_SET;
	if (fcntl(tmp, F_SETLK, &lk) == -1 && (errno == EAGAIN || errno == EACCES))
		return held("was just locked by another run; try again when it is done\n");
	return fl_ok;
}

fl_status fl_write_tempfile(const std::uint8_t *p, std::size_t n)
{
	while (n > 0) {
		ssize_t w = faulty("write") ? -1 : write(tmp, p, n);
		if (w == -1 && errno == EINTR)
			continue;
		if (w == 0)
			errno = EIO;
		if (w <= 0)
			return failed(fl_write_failed);
		p += w;
		n -= static_cast<std::size_t>(w);
	}
	return fl_ok;
}

// Errors that say the file system holds no such attribute, or will not let
// it be set whoever asks, rather than that setting it went wrong.
static bool not_held(int err)
{
	return err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP || err == EPERM;
}

#if defined(__linux__) || defined(__APPLE__)
// Largest list of names and largest value the kernel hands out.
static char xattr_names[65536];
static char xattr_value[65536];

constexpr char acl_access[] = "system.posix_acl_access";

// A POSIX ACL as Linux hands it out in system.posix_acl_access, each value
// little-endian:
//
//	offset		size	content
//	0		4	version: 2
//	4 + 8k		2	entry k's tag: 0x04 for the file's own group
//	6 + 8k		2	its permissions
//	8 + 8k		4	its user or group id
constexpr std::size_t acl_header = 4, acl_entry = 8, acl_perm = 2;
constexpr unsigned acl_group_obj = 0x04;

// The entry of the file's own group grants nothing: that group is no
// longer the source's.
static void acl_drop_group(char *acl, std::size_t n)
{
	for (std::size_t at = acl_header; at + acl_entry <= n; at += acl_entry) {
		unsigned tag = static_cast<unsigned char>(acl[at]) |
		    static_cast<unsigned>(static_cast<unsigned char>(acl[at + 1])) << 8;
		if (tag == acl_group_obj)
			acl[at + acl_perm] = acl[at + acl_perm + 1] = 0;
	}
}

// Whether a failure to set this attribute is the user's lack of privilege
// over a security or trusted attribute, which is no failure of the run.
static bool privileged_name(const char *name)
{
	return std::strncmp(name, "user.", 5) != 0 &&
	    std::strncmp(name, "system.posix_acl_", 17) != 0;
}

#if defined(__APPLE__)
#define flistxattr(fd, b, n) flistxattr(fd, b, n, 0)
#define fgetxattr(fd, k, b, n) fgetxattr(fd, k, b, n, 0, 0)
#define fsetxattr(fd, k, b, n, f) fsetxattr(fd, k, b, n, 0, f)
#endif

// Whether the temporary file is on an SMB1 share, whose Linux client has
// been seen to crash, and wedge the mount, in setting a user attribute.
static bool user_attrs_unsafe()
{
#if defined(__linux__)
	struct statfs fs;
	return fstatfs(tmp, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == 0xff534d42UL;
#else
	return false;
#endif
}

// Copies the source's extended attributes, its POSIX ACL among them.
static fl_status copy_xattrs()
{
	ssize_t len = faulty("attrs") ? -1 : flistxattr(src, xattr_names, sizeof xattr_names);
	if (len == -1)
		return errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS ? fl_ok
		    : failed(fl_attrs_failed);
	bool no_user_attrs = len > 0 && user_attrs_unsafe();
	for (ssize_t at = 0; at < len;) {
		const char *name = xattr_names + at;
		at += static_cast<ssize_t>(std::strlen(name)) + 1;
		ssize_t v = fgetxattr(src, name, xattr_value, sizeof xattr_value);
		if (v == -1) {
			if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP)
				continue;
			return failed(fl_attrs_failed);
		}
		// Such a file is refused rather than its attributes lost.
		if (no_user_attrs && std::strncmp(name, "user.", 5) == 0) {
			errno = EOPNOTSUPP;
			return failed(fl_attrs_failed);
		}
		if (!group_kept && std::strcmp(name, acl_access) == 0)
			acl_drop_group(xattr_value, static_cast<std::size_t>(v));
		if (fsetxattr(tmp, name, xattr_value, static_cast<std::size_t>(v), 0) == -1) {
			if ((errno == EPERM || errno == EACCES) && privileged_name(name))
				continue;
			if (errno == ENOTSUP || errno == EOPNOTSUPP)
				continue;
			return failed(fl_attrs_failed);
		}
	}
	return fl_ok;
}

// A folder's default ACL gives each new file an ACL of its own; the
// converted file carries the source's ACL or none, never its folder's.
static fl_status drop_inherited_acl()
{
#if defined(__linux__)
	ssize_t n = fgetxattr(tmp, acl_access, nullptr, 0);
	if (n >= 0 && fremovexattr(tmp, acl_access) == -1 && errno != ENODATA) {
		// Some servers (SMB1's unix extensions) show every file an ACL
		// made from its mode, and can't remove it: three entries, the
		// owner's, the group's and the others', inherit nothing.
		if ((errno == ENOTSUP || errno == EOPNOTSUPP) &&
		    static_cast<std::size_t>(n) == acl_header + 3 * acl_entry)
			return fl_ok;
		return failed(fl_attrs_failed);
	}
#endif
	return fl_ok;
}
#else
static fl_status copy_xattrs()
{
	return faulty("attrs") ? failed(fl_attrs_failed) : fl_ok;
}

static fl_status drop_inherited_acl()
{
	return fl_ok;
}
#endif

static int sync_file(int fd)
{
#if defined(F_FULLFSYNC)
	// On macOS only this reaches the disk itself; where the file system
	// cannot do it, fsync is the best there is.
	if (fcntl(fd, F_FULLFSYNC) == 0)
		return 0;
#endif
	return fsync(fd);
}

// Says who owns the converted file, for the line that tells the user.
static void note_owner(const struct stat &now, bool owner_kept, bool refused)
{
	unsigned long uid = now.st_uid, gid = now.st_gid;
	unsigned long was_uid = src_st.st_uid, was_gid = src_st.st_gid;
	int n;
	if (!owner_kept && !group_kept)
		n = std::snprintf(owner_change, sizeof owner_change, "owned by uid %lu and group "
		    "%lu, not uid %lu and group %lu as before", uid, gid, was_uid, was_gid);
	else if (!owner_kept)
		n = std::snprintf(owner_change, sizeof owner_change, "owned by uid %lu, not uid "
		    "%lu as before", uid, was_uid);
	else
		n = std::snprintf(owner_change, sizeof owner_change, "owned by group %lu, not "
		    "group %lu as before", gid, was_gid);
	std::size_t at = n > 0 ? static_cast<std::size_t>(n) : 0;
	if (refused || at >= sizeof owner_change)
		return;
	if (!group_kept)
		at += static_cast<std::size_t>(std::snprintf(owner_change + at,
		    sizeof owner_change - at, "; group %lu gets no access", gid));
	if ((src_st.st_mode & (S_ISUID | S_ISGID)) != 0 && at < sizeof owner_change)
		std::snprintf(owner_change + at, sizeof owner_change - at, "; the set-id bits "
		    "are cleared");
}

// Gives the temporary file the source's owner and group. Only root may
// give a file away, but a member of the source's group may still give it
// that; a file system that holds no owners has nothing to keep. Root, whose
// file would otherwise be its own or nobody's (a root-squashed export), is
// refused: the owner would lose their file.
static fl_status keep_owner(struct stat &now)
{
	if (fstat(tmp, &now) == -1)
		return failed(fl_owner_failed);
	bool differs = now.st_uid != src_st.st_uid || now.st_gid != src_st.st_gid;
	if (faulty("owner") || (differs && fchown(tmp, src_st.st_uid, src_st.st_gid) == -1)) {
		if (errno == ENOSYS || errno == EOPNOTSUPP || errno == ENOTSUP)
			return fl_ok;
		if (errno != EPERM)
			return failed(fl_owner_failed);
		if (now.st_gid != src_st.st_gid &&
		    fchown(tmp, static_cast<uid_t>(-1), src_st.st_gid) == -1 && errno != EPERM)
			return failed(fl_owner_failed);
	}
	// What the file system made of it, which may not be what was asked.
	if (fstat(tmp, &now) == -1)
		return failed(fl_owner_failed);
	bool owner_kept = now.st_uid == src_st.st_uid;
	group_kept = now.st_gid == src_st.st_gid;
	if (owner_kept && group_kept)
		return fl_ok;
	bool refused = !owner_kept && geteuid() == 0;
	note_owner(now, owner_kept, refused);
	if (refused) {
		last_errno = EPERM;
		return fl_owner_failed;
	}
	return fl_ok;
}

fl_status fl_finish_tempfile()
{
	// Ownership first, since changing it may clear the set-id bits.
	struct stat now;
	fl_status st = keep_owner(now);
	if (st != fl_ok)
		return st;
	if ((st = drop_inherited_acl()) != fl_ok)
		return st;
	// Nobody gains by what is not kept: the group bits of another group
	// grant nothing, and a program runs as nobody it did not run as.
	mode_t mode = src_st.st_mode & 07777;
	if (!group_kept)
		mode &= static_cast<mode_t>(~S_IRWXG);
	if (owner_change[0] != '\0')
		mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
	if ((faulty("mode") || ((now.st_mode & 07777) != mode && fchmod(tmp, mode) == -1)) &&
	    !not_held(errno))
		return failed(fl_mode_failed);
	// After the mode, which would otherwise overwrite the ACL's mask.
	if ((st = copy_xattrs()) != fl_ok)
		return st;
	if (faulty("sync") || sync_file(tmp) == -1)
		return failed(fl_sync_failed);
	return fl_ok;
}

// Whether the temporary name still leads to the file this run made.
static bool tempfile_ours()
{
	struct stat t;
	return fstatat(folder, tempfile, &t, AT_SYMLINK_NOFOLLOW) == 0 && same_file(t, tmp_st);
}

// Closes the temporary file, which ends its lock; only once it has replaced
// the source, or its name could be taken for a dead run's.
static bool close_tempfile()
{
	int fd = tmp;
	tmp = -1;
	bool closed = close(fd) == 0;
	return !faulty("close") && closed;
}

#if defined(__linux__)
// Whether the name leads to the file st was taken of.
static bool name_holds(const char *name, const struct stat &st)
{
	struct stat t;
	return fstatat(folder, name, &t, AT_SYMLINK_NOFOLLOW) == 0 && same_file(t, st);
}

static int exchange()
{
	return renameat2(folder, tempfile, folder, source_name, RENAME_EXCHANGE);
}

// Swaps the names back after an exchange that can't stand, provided the
// temporary name still holds what the exchange put there. Otherwise yet
// another program has been at it, and both names are left as they are.
static fl_status swap_back(fl_status why, const struct stat &put)
{
	if (!name_holds(tempfile, put) || exchange() == -1)
		return failed(fl_swap_failed);
	return why;
}

// Exchanges the two names in one step, so that no moment passes in which
// another program could put a file at either of them unseen, then checks
// what the exchange moved and swaps back what it should not have.
static fl_status replace_by_exchange()
{
	if (faulty("rename") || exchange() == -1) {
		if (errno == ENOENT) {
			if (!name_holds(tempfile, tmp_st))
				return fl_temp_replaced;
			return fl_source_gone;
		}
		return failed(fl_rename_failed);
	}
	// The source's name must now hold this run's file, and the temporary
	// name the file read: a file put at the temporary name, or a source
	// saved anew, just before the exchange goes back where it was.
	struct stat at_src, at_tmp;
	bool ours = fstatat(folder, source_name, &at_src, AT_SYMLINK_NOFOLLOW) == 0 &&
	    same_file(at_src, tmp_st);
	if (fstatat(folder, tempfile, &at_tmp, AT_SYMLINK_NOFOLLOW) == -1)
		return failed(fl_swap_failed);
	if (!same_file(at_tmp, src_st))
		return swap_back(fl_source_changed, at_tmp);
	if (!ours)
		return swap_back(fl_temp_replaced, at_tmp);

	// The new file is in place; the old one at the temporary name still has
	// its way back until both files are closed.
	if (!close_tempfile())
		return swap_back(failed(fl_close_failed), at_tmp);
	// A writer who opened the source up to its closing has been signalled
	// by the time the close returns, and gets it back.
	int fd = src;
	src = -1;
	if (close(fd) == -1)
		return swap_back(failed(fl_close_source_failed), at_tmp);
	if (lease_released())
		return swap_back(fl_source_opened, at_tmp);
	tmp_made = false;
	if (name_holds(tempfile, src_st) && unlinkat(folder, tempfile, 0) == -1)
		return failed(fl_old_left);
	return fl_ok;
}
#endif

// Renames the temporary file over the source, where the file system can't
// exchange names: the checks just before are all there is.
static fl_status replace_by_rename()
{
	// A writer who opened the source up to its closing has been signalled
	// by the time the close returns.
	if (src != -1) {
		int fd = src;
		src = -1;
		if (close(fd) == -1)
			return failed(fl_close_source_failed);
	}
	if (lease_released())
		return fl_source_opened;
	if (faulty("rename") || renameat(folder, tempfile, folder, source_name) == -1)
		return failed(fl_rename_failed);
	tmp_made = false;
	if (!close_tempfile())
		return failed(fl_close_after_failed);
	return fl_ok;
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
	hold_signals();
#if defined(__linux__)
	// Only some file systems can exchange (not FUSE, NFS, FAT...).
	st = replace_by_exchange();
	if (st == fl_rename_failed && (last_errno == EINVAL || last_errno == ENOSYS ||
	    last_errno == ENOTSUP || last_errno == EOPNOTSUPP || last_errno == EXDEV))
		st = replace_by_rename();
#else
	st = replace_by_rename();
#endif
	if (st == fl_temp_replaced)
		tmp_made = false;	// someone else's now: left alone
	release_signals();
	if (st != fl_ok)
		return st;
	// A file system that cannot sync a folder on its own (EINVAL) has
	// nothing more to do; any other failure leaves the rename at risk.
	if ((faulty("folder_sync") || fsync(folder) == -1) && errno != EINVAL)
		return failed(fl_folder_sync_failed);
	return fl_ok;
}

bool fl_abandon()
{
	bool gone = true;
	if (tmp_made && tempfile_ours() && unlinkat(folder, tempfile, 0) == -1 &&
	    errno != ENOENT) {
		last_errno = errno;
		gone = false;
	}
	tmp_made = false;
	// Closed only once its name is gone, so that no other run can take it
	// for a dead one's meanwhile.
	if (tmp != -1)
		close(tmp);
	tmp = -1;
	return gone;
}

const char *fl_folder()
{
	return folder_path;
}

const char *fl_error_text()
{
	return std::strerror(last_errno);
}

const char *fl_temp_holder()
{
	return holder;
}

const char *fl_temp_path()
{
	static char path[PATH_MAX + sizeof tempfile + 1];
	std::snprintf(path, sizeof path, "%s%s%s", folder_path,
	    std::strcmp(folder_path, "/") == 0 ? "" : "/", tempfile);
	return path;
}

const char *fl_owner_change()
{
	return owner_change;
}

bool fl_stream_missing(int)
{
	return false;	// fl_start gave each its /dev/null
}

bool fl_is_terminal(int stream)
{
	return isatty(stream) == 1;
}
