// SPDX-License-Identifier: MIT
// The primitives of platform.h on POSIX systems: Linux first, with what
// macOS and the BSDs need where they differ. Owners, modes and attributes
// are in meta_posix.cpp.
//
// Map:
//	the process		pf_start, the streams, errors
//	the source		opening, status, reading, the lease
//	the folder		checks, what its file system is like, locks, sync
//	files the run makes	create, write, rename, exchange, remove
//	what holds a name	a look, and what locks and leases say of it
//	signals			removing what the run made, then ending as asked

#include "platform.h"

#include "fault_hook.h"
#include "posix_common.h"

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
#elif defined(__APPLE__)
#include <sys/param.h>
#include <sys/mount.h>
#elif defined(__NetBSD__)
#include <sys/statvfs.h>
#else
#include <sys/param.h>
#include <sys/mount.h>
#endif

#include <cerrno>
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

int posix_errno;

pf_result posix_failed(pf_result r)
{
	posix_errno = errno;
	return r;
}

bool posix_faulty(const char *op)
{
	int e = fl_fault(op);
	if (e != 0)
		errno = e;
	return e != 0;
}

void posix_info(const struct stat &st, pf_info &info)
{
	info.kind = S_ISREG(st.st_mode) ? pf_regular : S_ISDIR(st.st_mode) ? pf_folder
	    : S_ISLNK(st.st_mode) ? pf_link : pf_other;
	info.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
	info.size = static_cast<std::uint64_t>(st.st_size);
#if defined(__APPLE__)
	const struct timespec &m = st.st_mtimespec, &c = st.st_ctimespec;
#else
	const struct timespec &m = st.st_mtim, &c = st.st_ctim;
#endif
	static_assert(sizeof info.marks / sizeof info.marks[0] == 7);
	info.marks[mark_mode] = st.st_mode;
	info.marks[mark_uid] = st.st_uid;
	info.marks[mark_gid] = st.st_gid;
	info.marks[3] = static_cast<std::uint64_t>(m.tv_sec);
	info.marks[4] = static_cast<std::uint64_t>(m.tv_nsec);
	info.marks[5] = static_cast<std::uint64_t>(c.tv_sec);
	info.marks[6] = static_cast<std::uint64_t>(c.tv_nsec);
}

// Whether the error says there is no such file at the name.
static bool gone(int e)
{
	return e == ENOENT || e == ENOTDIR;
}

// --- The process -------------------------------------------------------------

int pf_error()
{
	return posix_errno;
}

const char *pf_error_text(int error)
{
	return std::strerror(error);
}

bool pf_same_marks(const pf_info &a, const pf_info &b)
{
	return std::memcmp(a.marks, b.marks, sizeof a.marks) == 0;
}

void pf_start()
{
	// A reader that goes away, or a file grown to its limit, makes writes
	// fail rather than end the run.
	signal(SIGPIPE, SIG_IGN);
	signal(SIGXFSZ, SIG_IGN);
	// A file opened now must never land on standard error or output,
	// where messages would be written into it.
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) == -1 &&
		    open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) == -1)
			std::exit(1);
}

bool pf_is_terminal(int stream)
{
	// Asked once a stream: what it is does not change during a run.
	static signed char known[3] = {-1, -1, -1};
	if (stream < 0 || stream > 2)
		return isatty(stream) == 1;
	if (known[stream] == -1)
		known[stream] = isatty(stream) == 1;
	return known[stream] == 1;
}

bool pf_stream_missing(int)
{
	return false;	// pf_start gave each its /dev/null
}

bool pf_may_give_files()
{
	return geteuid() == 0;
}

int pf_not_permitted()
{
	return EPERM;
}

bool pf_same_name(const char *a, const char *b)
{
	return std::strcmp(a, b) == 0;
}

bool pf_open_keeps_writers_out()
{
	return false;
}

void pf_nap_tenth()
{
	struct timespec ts = {0, 100000000L};
	while (nanosleep(&ts, &ts) == -1 && errno == EINTR)
		;
}

// --- The source --------------------------------------------------------------

pf_result pf_open_source(const char *path, pf_handle &h, pf_info &info)
{
	// No waiting on a FIFO, no terminal taken, and nothing read before it
	// is known to be a regular file.
	int fd = posix_faulty("open") ? -1 : open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd == -1)
		return posix_failed(pf_failed);
	h = fd;
	struct stat st;
	if (fstat(fd, &st) == -1)
		return posix_failed(pf_failed);
	posix_info(st, info);
	if (info.kind == pf_regular && fcntl(fd, F_SETFL, 0) == -1)
		return posix_failed(pf_failed);
	return pf_ok;
}

// The folder the run works in: its path, and the name of the file there.
static char real_path[PATH_MAX];	// the file a link leads to
static char folder_path[PATH_MAX];
static char folder_prefix[PATH_MAX + 1];

pf_result pf_open_folder_of(const char *path, pf_handle, pf_dir &d, char *name, std::size_t n)
{
	// A link is followed to the file it leads to, which is converted in
	// its own folder; the link stays as it is.
	struct stat l;
	if (lstat(path, &l) == -1)
		return posix_failed(pf_gone);
	if (S_ISLNK(l.st_mode)) {
		if (realpath(path, real_path) == nullptr)
			return errno == ENAMETOOLONG ? pf_cant : posix_failed(pf_gone);
		path = real_path;
	}
	const char *slash = std::strrchr(path, '/');
	const char *base = slash == nullptr ? path : slash + 1;
	std::size_t len = slash == nullptr ? 0 : slash == path ? 1
	    : static_cast<std::size_t>(slash - path);
	if (len >= sizeof folder_path || std::strlen(base) >= n)
		return pf_cant;
	if (slash == nullptr) {
		std::strcpy(folder_path, ".");
	} else {
		std::memcpy(folder_path, path, len);
		folder_path[len] = '\0';
	}
	std::strcpy(name, base);
	std::strcpy(folder_prefix, folder_path);
	if (std::strcmp(folder_path, "/") != 0)
		std::strcat(folder_prefix, "/");
	d.shown = folder_path;
	d.prefix = folder_prefix;
	d.sys = folder_path;
	int fd = open(folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd == -1)
		return posix_failed(pf_failed);
	d.h = fd;
	return pf_ok;
}

pf_result pf_open_folder(const char *path, pf_dir &d)
{
	d = {pf_none, nullptr, nullptr, nullptr, pf_none};	// for pf_close_folder
	const char *slash = std::strrchr(path, '/');
	std::size_t len = slash == nullptr ? 1 : slash == path ? 1
	    : static_cast<std::size_t>(slash - path);
	char *folder = static_cast<char *>(std::malloc(len + 1));
	char *prefix = static_cast<char *>(std::malloc(len + 2));
	if (folder == nullptr || prefix == nullptr) {
		std::free(folder);
		std::free(prefix);
		errno = ENOMEM;
		return posix_failed(pf_failed);
	}
	if (slash == nullptr)
		std::strcpy(folder, ".");
	else {
		std::memcpy(folder, path, len);
		folder[len] = '\0';
	}
	std::snprintf(prefix, len + 2, "%s%s", folder, std::strcmp(folder, "/") == 0 ? "" : "/");
	d.shown = folder;
	d.prefix = prefix;
	d.sys = folder;
	int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd == -1)
		return posix_failed(pf_failed);
	d.h = fd;
	return pf_ok;
}

void pf_close_folder(pf_dir &d)
{
	if (d.h != pf_none)
		close(static_cast<int>(d.h));
	std::free(const_cast<char *>(d.shown));
	std::free(const_cast<char *>(d.prefix));
	d = pf_no_dir;
}

pf_result pf_folder_still(const pf_dir &d, const pf_id &id)
{
	struct stat named;
	if (stat(static_cast<const char *>(d.sys), &named) == -1)
		return posix_failed(pf_gone);
	return static_cast<std::uint64_t>(named.st_dev) == id.volume &&
	    static_cast<std::uint64_t>(named.st_ino) == id.index ? pf_ok : pf_gone;
}

pf_result pf_open_again(const pf_dir &d, const char *name, bool uncached, pf_handle &h,
    pf_info &info)
{
	int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
	int fd = -1;
#if defined(O_DIRECT)
	// Read past the caches of a FUSE or network file system, to the file
	// itself; where that is not allowed, as it comes.
	if (uncached)
		fd = openat(static_cast<int>(d.h), name, flags | O_DIRECT);
	if (fd == -1 && (!uncached || errno == EINVAL))
#endif
		fd = openat(static_cast<int>(d.h), name, flags);
	if (fd == -1)
		return posix_failed(gone(errno) || errno == ELOOP ? pf_gone : pf_failed);
	struct stat st;
	if (fstat(fd, &st) == -1) {
		pf_result r = posix_failed(pf_failed);
		close(fd);
		return r;
	}
#if defined(POSIX_FADV_DONTNEED)
	if (uncached)
		posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
	(void)uncached;
	posix_info(st, info);
	h = fd;
	return pf_ok;
}

pf_result pf_info_of(pf_handle h, pf_info &info)
{
	struct stat st;
	if (fstat(static_cast<int>(h), &st) == -1)
		return posix_failed(pf_failed);
	posix_info(st, info);
	return pf_ok;
}

pf_result pf_info_at(const pf_dir &d, const char *name, pf_info &info)
{
	struct stat st;
	if (fstatat(static_cast<int>(d.h), name, &st, AT_SYMLINK_NOFOLLOW) == -1)
		return posix_failed(gone(errno) ? pf_gone : pf_failed);
	posix_info(st, info);
	return pf_ok;
}

pf_result pf_info_path(const char *path, pf_info &info)
{
	struct stat st;
	if (stat(path, &st) == -1)
		return posix_failed(gone(errno) ? pf_gone : pf_failed);
	posix_info(st, info);
	return pf_ok;
}

pf_result pf_read(pf_handle h, std::uint8_t *buf, std::size_t n, std::size_t &got)
{
	got = 0;
	while (got < n) {
		ssize_t r = posix_faulty("read") ? -1 : read(static_cast<int>(h), buf + got, n - got);
		if (r == -1 && errno == EINTR)
			continue;
		if (r == -1)
			return posix_failed(pf_failed);
		if (r == 0)
			break;
		got += static_cast<std::size_t>(r);
	}
	return pf_ok;
}

pf_result pf_read_at(pf_handle h, std::uint8_t *buf, std::size_t n, std::uint64_t at,
    std::size_t &got)
{
	got = 0;
	while (got < n) {
		ssize_t r = pread(static_cast<int>(h), buf + got, n - got,
		    static_cast<off_t>(at + got));
		if (r == -1 && errno == EINTR)
			continue;
		if (r == -1)
			return posix_failed(pf_failed);
		if (r == 0)
			break;
		got += static_cast<std::size_t>(r);
	}
	return pf_ok;
}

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

// Before any lease is taken: a writer's break must never end the run.
static bool catch_lease_signal()
{
	static bool caught;
	if (caught)
		return true;
	struct sigaction sa = {};
	sa.sa_handler = lease_signal;
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	sigset_t io;
	sigemptyset(&io);
	sigaddset(&io, SIGIO);
	caught = sigaction(SIGIO, &sa, nullptr) == 0 &&
	    sigprocmask(SIG_UNBLOCK, &io, nullptr) == 0;
	return caught;
}
#endif

pf_result pf_lease(pf_handle h)
{
#if defined(__linux__)
	if (!catch_lease_signal())
		return posix_failed(pf_cant);
	int fd = static_cast<int>(h);
	if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
		lease_fd = fd;
		return pf_ok;
	}
	return posix_failed(errno == EAGAIN ? pf_busy : pf_cant);
#else
	(void)h;
	return pf_cant;
#endif
}

void pf_lease_drop()
{
#if defined(__linux__)
	int fd = lease_fd;
	lease_fd = -1;
	lease_broken = 0;
	if (fd != -1)
		fcntl(fd, F_SETLEASE, F_UNLCK);
#endif
}

bool pf_lease_broken()
{
#if defined(__linux__)
	int fd = lease_fd;
	return lease_broken || (fd != -1 && fcntl(fd, F_GETLEASE) != F_RDLCK);
#else
	return false;
#endif
}

pf_result pf_close(pf_handle h, bool written)
{
	int fd = static_cast<int>(h);
	bool closed = close(fd) == 0;
	int e = errno;
#if defined(__linux__)
	// A break signalled during the close is taken as it returns, before
	// this; the lease ends with the file.
	if (fd == lease_fd)
		lease_fd = -1;
#endif
	if ((written && posix_faulty("close")) || !closed) {
		if (closed)
			e = errno;
		posix_errno = e;
		return pf_failed;
	}
	return pf_ok;
}

// --- The folder --------------------------------------------------------------

// A folder that is append-only or immutable lets a file be made but never
// renamed or removed.
static bool append_only(int fd)
{
#if defined(__linux__)
	int flags = 0;
	if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == -1)
		return false;	// no such flags on this file system
	return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#elif defined(UF_APPEND)
	struct stat st;
	return fstat(fd, &st) == 0 &&
	    (st.st_flags & (UF_APPEND | UF_IMMUTABLE | SF_APPEND | SF_IMMUTABLE)) != 0;
#else
	(void)fd;
	return false;
#endif
}

pf_folder_verdict pf_check_folder(const pf_dir &d, const pf_info &src)
{
	int fd = static_cast<int>(d.h);
	if (append_only(fd))
		return folder_fixed;
	// Write and search access for the effective ids, which a read-only
	// mount refuses too.
	if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == -1 && errno != ENOSYS &&
	    errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP) {
		posix_failed(pf_failed);
		return folder_no_write;
	}
	// In a sticky folder only the file's owner, the folder's owner and root
	// may replace the file.
	struct stat f;
	uid_t me = geteuid();
	if (fstat(fd, &f) == 0 && (f.st_mode & S_ISVTX) != 0 && me != 0 &&
	    src.marks[mark_uid] != me && f.st_uid != me) {
		posix_errno = EPERM;
		return folder_sticky;
	}
	return folder_ok;
}

#if defined(__linux__)
// A line of /proc/self/mountinfo: id, parent, major:minor, root, mount
// point, options, optional fields, "-", the file system's type, its
// source, its own options.
static const char *mount_type(const char *line, std::size_t &len)
{
	const char *sep = std::strstr(line, " - ");
	if (sep == nullptr) {
		len = 0;
		return "";
	}
	const char *type = sep + 3;
	len = std::strcspn(type, " ");
	return type;
}

pf_fs pf_fs_classify(unsigned long type, const char *line)
{
	pf_fs fs = {locks_unknown, true, false, false};
	std::size_t tlen;
	const char *t = line != nullptr ? mount_type(line, tlen) : (tlen = 0, "");
	auto type_is = [&](const char *name) {
		return std::strlen(name) == tlen && std::strncmp(t, name, tlen) == 0;
	};
	auto has = [&](const char *option) {
		return line != nullptr && std::strstr(line, option) != nullptr;
	};
	switch (type) {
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
		fs.locks = locks_local;
		break;
	case NFS_SUPER_MAGIC:
	case 0xfe534d42UL:	// SMB 2 and 3: byte-range locks are the server's
		// Mounts that keep record locks on this machine alone (NFS's
		// nolock or local_lock, SMB's nobrl) never see other
		// clients' locks. Not knowing counts as alone.
		fs.locks = line == nullptr || has(",nobrl") || has(",nolock") ||
		    has("local_lock=posix") || has("local_lock=all") ? locks_here : locks_shared;
		fs.caches = true;
		break;
	case 0xff534d42UL:	// SMB1: its locks were not seen by other clients
		fs.locks = locks_unknown;
		fs.caches = true;
		fs.user_attrs_unsafe = true;
		break;
	case FUSE_SUPER_MAGIC:
		// A FUSE daemon may answer from what it holds, and may rename
		// over a file in several writes, of which a crash can leave
		// some done: only those known to pass a rename on whole are
		// taken to.
		fs.caches = true;
		fs.rename_atomic = type_is("fuse.sshfs") || type_is("fuse.bindfs");
		break;
	default:
		break;
	}
	return fs;
}

// The line of /proc/self/mountinfo for the mount that holds fd, or nullptr.
static const char *mount_line(int fd)
{
	static char buf[16384];
	struct stat st;
	if (fstat(fd, &st) == -1)
		return nullptr;
	int mi = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
	if (mi == -1)
		return nullptr;
	char want[32];
	std::snprintf(want, sizeof want, " %u:%u ", major(st.st_dev), minor(st.st_dev));
	const char *found = nullptr;
	std::size_t have = 0;
	ssize_t r;
	while (found == nullptr && (r = read(mi, buf + have, sizeof buf - 1 - have)) > 0) {
		have += static_cast<std::size_t>(r);
		buf[have] = '\0';
		char *line = buf, *nl;
		while (found == nullptr && (nl = std::strchr(line, '\n')) != nullptr) {
			*nl = '\0';
			if (std::strstr(line, want) != nullptr)
				found = line;
			else
				line = nl + 1;
		}
		if (found != nullptr)
			break;
		have = static_cast<std::size_t>(buf + have - line);
		if (have == sizeof buf - 1)
			break;	// a line longer than any mount's
		std::memmove(buf, line, have);
	}
	close(mi);
	return found;
}
#endif

pf_fs pf_fs_of(const pf_dir &d)
{
	int fd = static_cast<int>(d.h);
#if defined(__linux__)
	struct statfs fs;
	if (fstatfs(fd, &fs) == -1)
		return {locks_unknown, false, true, false};
	unsigned long type = static_cast<unsigned long>(fs.f_type);
	bool needs_line = type == NFS_SUPER_MAGIC || type == 0xfe534d42UL || type == FUSE_SUPER_MAGIC;
	return pf_fs_classify(type, needs_line ? mount_line(fd) : nullptr);
#else
	// NetBSD tells the file system's kind through statvfs, macOS and the
	// other BSDs through statfs.
#if defined(__NetBSD__)
	struct statvfs fs;
	if (fstatvfs(fd, &fs) == -1)
		return {locks_unknown, false, true, false};
	bool local = (fs.f_flag & ST_LOCAL) != 0;
#else
	struct statfs fs;
	if (fstatfs(fd, &fs) == -1)
		return {locks_unknown, false, true, false};
	bool local = (fs.f_flags & MNT_LOCAL) != 0;
#endif
	bool fuse = std::strncmp(fs.f_fstypename, "fuse", 4) == 0 ||
	    std::strncmp(fs.f_fstypename, "macfuse", 7) == 0 ||
	    std::strncmp(fs.f_fstypename, "osxfuse", 7) == 0;
	if (std::strcmp(fs.f_fstypename, "nfs") == 0)
		return {locks_shared, true, true, false};
	if (local && !fuse)
		return {locks_local, true, false, false};
	return {locks_unknown, !fuse, true, false};
#endif
}

pf_result pf_lock_folder(pf_dir &d, bool wait)
{
	int how = wait ? LOCK_EX : LOCK_EX | LOCK_NB;
	while ((posix_faulty("lock") ? -1 : flock(static_cast<int>(d.h), how)) == -1) {
		if (errno == EINTR)
			continue;
		if (errno == EWOULDBLOCK && !wait)
			return posix_failed(pf_busy);
		if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == EBADF)
			return posix_failed(pf_cant);
		return posix_failed(pf_failed);
	}
	return pf_ok;
}

pf_result pf_sync_folder(const pf_dir &d)
{
	// A file system that cannot sync a folder on its own (EINVAL) has
	// nothing more to do.
	if (posix_faulty("folder_sync") || fsync(static_cast<int>(d.h)) == -1)
		return posix_failed(errno == EINVAL ? pf_cant : pf_failed);
	return pf_ok;
}

pf_result pf_sync_all(const pf_dir &d)
{
#if defined(__linux__)
	if (posix_faulty("sync") || syncfs(static_cast<int>(d.h)) == -1)
		return posix_failed(pf_failed);
	return pf_ok;
#else
	(void)d;
	return pf_cant;
#endif
}

bool pf_can_sync_all()
{
#if defined(__linux__)
	return true;
#else
	return false;
#endif
}

// --- Files the run makes -----------------------------------------------------

pf_result pf_create(const pf_dir &d, const char *name, pf_handle &h, pf_info &info)
{
	if (posix_faulty("create"))
		return posix_failed(pf_failed);
	int fd = openat(static_cast<int>(d.h), name,
	    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
	if (fd == -1)
		return posix_failed(errno == EEXIST ? pf_exists : pf_failed);
	struct stat st;
	if (fstat(fd, &st) == -1) {
		pf_result r = posix_failed(pf_failed);
		close(fd);
		return r;
	}
	posix_info(st, info);
	h = fd;
	return pf_ok;
}

bool pf_modes_imposed(const pf_info &made)
{
	// Asked for the owner's access alone, it shows more.
	return (made.marks[mark_mode] & 077) != 0;
}

pf_result pf_lock_file(pf_handle h)
{
	struct flock lk = {};
	lk.l_type = F_WRLCK;
	lk.l_whence = SEEK_SET;
	if (fcntl(static_cast<int>(h), F_SETLK, &lk) == -1)
		return posix_failed(errno == EAGAIN || errno == EACCES ? pf_busy : pf_cant);
	return pf_ok;
}

pf_result pf_write(pf_handle h, const std::uint8_t *p, std::size_t n)
{
	while (n > 0) {
		ssize_t w = posix_faulty("write") ? -1 : write(static_cast<int>(h), p, n);
		if (w == -1 && errno == EINTR)
			continue;
		if (w == 0)
			errno = EIO;
		if (w <= 0)
			return posix_failed(pf_failed);
		p += w;
		n -= static_cast<std::size_t>(w);
	}
	return pf_ok;
}

pf_result pf_sync(pf_handle h)
{
	int fd = static_cast<int>(h);
	if (posix_faulty("sync"))
		return posix_failed(pf_failed);
#if defined(F_FULLFSYNC)
	// On macOS only this reaches the disk itself; where the file system
	// cannot do it, fsync is the best there is.
	if (fcntl(fd, F_FULLFSYNC) == 0)
		return pf_ok;
#endif
	if (fsync(fd) == -1)
		return posix_failed(pf_failed);
	return pf_ok;
}

// Errors that say the file system can't do a kind of rename at all.
static bool cant_rename(int e)
{
	return e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP || e == EXDEV;
}

pf_result pf_exchange(const pf_dir &d, const char *a, const char *b)
{
#if defined(__linux__)
	int fd = static_cast<int>(d.h);
	if (posix_faulty("rename") || renameat2(fd, a, fd, b, RENAME_EXCHANGE) == -1)
		return posix_failed(errno == ENOENT ? pf_gone : cant_rename(errno) ? pf_cant : pf_failed);
	return pf_ok;
#else
	(void)d;
	(void)a;
	(void)b;
	return pf_cant;
#endif
}

pf_result pf_rename(const pf_dir &d, pf_handle, const char *from, const char *to, bool replace)
{
	int fd = static_cast<int>(d.h);
	if (posix_faulty("rename"))
		return posix_failed(pf_failed);
	if (replace) {
		if (renameat(fd, from, fd, to) == -1)
			return posix_failed(errno == ENOENT ? pf_gone : pf_failed);
		return pf_ok;
	}
#if defined(__linux__)
	if (renameat2(fd, from, fd, to, RENAME_NOREPLACE) == 0)
		return pf_ok;
	if (!cant_rename(errno) || errno == EXDEV)
		return posix_failed(errno == EEXIST ? pf_exists : errno == ENOENT ? pf_gone
		    : pf_failed);
#endif
	// A second link, then the first let go: never over a file.
	if (linkat(fd, from, fd, to, 0) == 0) {
		if (unlinkat(fd, from, 0) == -1)
			return posix_failed(pf_failed);
		return pf_ok;
	}
	if (errno == EEXIST)
		return posix_failed(pf_exists);
	if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOTSUP && errno != EMLINK &&
	    errno != ENOSYS)
		return posix_failed(errno == ENOENT ? pf_gone : pf_failed);
	// No links here (FAT): the name is looked at first, under the
	// folder's lock.
	struct stat st;
	if (fstatat(fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
		return posix_failed(pf_exists);
	if (errno != ENOENT)
		return posix_failed(pf_failed);
	if (renameat(fd, from, fd, to) == -1)
		return posix_failed(errno == ENOENT ? pf_gone : pf_failed);
	return pf_ok;
}

pf_result pf_remove_if(const pf_dir &d, const char *name, const pf_id &id)
{
	int fd = static_cast<int>(d.h);
	struct stat st;
	if (posix_faulty("remove"))
		return posix_failed(pf_failed);
	if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == -1)
		return posix_failed(gone(errno) ? pf_gone : pf_failed);
	pf_info info;
	posix_info(st, info);
	if (!pf_same(info.id, id))
		return pf_busy;
	if (unlinkat(fd, name, 0) == -1)
		return posix_failed(gone(errno) ? pf_gone : pf_failed);
	return pf_ok;
}

pf_result pf_remove_open(const pf_dir &d, pf_handle, const char *name, const pf_id &id)
{
	// No file can be removed by its descriptor: by its name, if that still
	// leads to it.
	return pf_remove_if(d, name, id);
}

// --- What holds a name -------------------------------------------------------

pf_result pf_look(const pf_dir &d, const char *name, pf_found &f)
{
	struct stat st;
	if (fstatat(static_cast<int>(d.h), name, &st, AT_SYMLINK_NOFOLLOW) == -1)
		return posix_failed(gone(errno) ? pf_gone : pf_failed);
	pf_info info;
	posix_info(st, info);
	f.kind = info.kind;
	f.id = info.id;
	f.mine = st.st_uid == geteuid();
	f.owner = {static_cast<unsigned long>(st.st_uid), ""};
	return pf_ok;
}

pf_result pf_open_found(const pf_dir &d, const char *name, pf_found &f)
{
	int fd = openat(static_cast<int>(d.h), name,
	    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd == -1)
		return posix_failed(gone(errno) ? pf_gone : pf_failed);
	f.h = fd;
	struct stat st;
	if (fstat(fd, &st) == -1)
		return posix_failed(pf_failed);
	pf_info info;
	posix_info(st, info);
	f.id = info.id;
	return pf_ok;
}

pf_use pf_lock_use(const pf_found &f)
{
	struct flock lk = {};
	lk.l_type = F_RDLCK;
	lk.l_whence = SEEK_SET;
	if (fcntl(static_cast<int>(f.h), F_GETLK, &lk) == -1)
		return use_unknown;
	return lk.l_type != F_UNLCK ? use_lock : use_none;
}

pf_use pf_lease_use(const pf_found &f)
{
#if defined(__linux__)
	int fd = static_cast<int>(f.h);
	if (!catch_lease_signal())
		return use_unknown;
	if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
		fcntl(fd, F_SETLEASE, F_UNLCK);
		return use_none;
	}
	return errno == EAGAIN ? use_writer : use_unknown;
#else
	(void)f;
	return use_unknown;
#endif
}

pf_result pf_remove_found(const pf_dir &d, const char *name, pf_found &f)
{
	return pf_remove_if(d, name, f.id);
}

void pf_forget(pf_found &f)
{
	if (f.h != pf_none)
		close(static_cast<int>(f.h));
	f.h = pf_none;
}

// --- Signals -----------------------------------------------------------------
//
// Every signal whose default ends the process, but SIGKILL (which leaves
// the run's files to the rule on stale files, as a power cut does), is held
// off while the run has files of its own to remove, and taken at its next
// step: those files go, and then the signal ends the run as it would have,
// so that whoever started it learns what ended it. Signals ignored by
// whoever started the run stay ignored, and those it held off stay so.
// SIGPIPE and SIGXFSZ are ignored from the start, and a lease's SIGIO has a
// handler of its own. (A fault of the program's own can't be held off: the
// system ends it then as it would have.)

struct armed_name {
	volatile sig_atomic_t on;
	int dir;
	char name[20];
	dev_t dev;
	ino_t ino;
};
static armed_name armed[1 << 16];
static int armed_top;
static int armed_now;		// slots on
static sigset_t held_set;	// the signals held off, but for those blocked already
static sigset_t old_mask;
static bool holding;

// Removes each armed name that still leads to its file.
static void remove_armed()
{
	for (int i = 0; i < armed_top; i++) {
		struct stat t;
		if (armed[i].on && fstatat(armed[i].dir, armed[i].name, &t, AT_SYMLINK_NOFOLLOW) == 0 &&
		    t.st_dev == armed[i].dev && t.st_ino == armed[i].ino)
			unlinkat(armed[i].dir, armed[i].name, 0);
	}
}

// Holds the signals off, once: those the starter had blocked stay as they
// were.
static void hold()
{
	if (holding)
		return;
	holding = true;
	static sigset_t all;
	static bool all_made;
	if (!all_made) {
		all_made = true;
		// All that end a process by default, but those that can't be
		// held off.
		sigfillset(&all);
		static const int kept[] = {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD,
			SIGCONT, SIGURG, SIGWINCH, SIGPIPE, SIGXFSZ,
#if defined(__linux__)
			SIGIO,
#endif
#if defined(SIGINFO)
			SIGINFO,
#endif
		};
		for (int sig : kept)
			sigdelset(&all, sig);
	}
	sigprocmask(SIG_BLOCK, &all, &old_mask);
	// The mask the system gave back fills only the part of the set it
	// uses; the rest of this one is as it was made, zero.
	static const sigset_t none{};
	held_set = all;
	if (std::memcmp(&old_mask, &none, sizeof none) != 0)
		for (int sig = 1; sig < NSIG; sig++)
			if (sigismember(&old_mask, sig) == 1)
				sigdelset(&held_set, sig);
}

// Lets the signals come again; one held off meanwhile comes now.
static void let_go()
{
	if (!holding)
		return;
	holding = false;
	sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

// The next signal held off since, taken from those waiting, or 0.
static int next_held()
{
#if defined(__APPLE__)
	sigset_t pending;
	if (sigpending(&pending) == -1)
		return 0;
	for (int sig = 1; sig < NSIG; sig++)
		if (sigismember(&pending, sig) == 1 && sigismember(&held_set, sig) == 1)
			return sig;
	return 0;
#else
	struct timespec now = {0, 0};
	int sig;
	while ((sig = sigtimedwait(&held_set, nullptr, &now)) == -1 && errno == EINTR)
		;
	return sig > 0 ? sig : 0;
#endif
}

void pf_take_signals()
{
	if (!holding)
		return;
	int e = errno;
	for (int sig; (sig = next_held()) != 0;) {
		struct sigaction now;
		if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
			continue;	// the starter's wish: dropped
		remove_armed();
		// Taken from those waiting, it is raised again, and ends the run
		// by its default action as the blocks are let go, whoever else
		// may have asked for it meanwhile.
		struct sigaction dfl = {};
		dfl.sa_handler = SIG_DFL;
		sigaction(sig, &dfl, nullptr);
		raise(sig);
		let_go();
		hold();
	}
	errno = e;
}

int pf_arm(const pf_dir &d, const char *name, const pf_id &id, pf_handle)
{
	hold();
	int slot = armed_top;
	if (slot == static_cast<int>(sizeof armed / sizeof armed[0]) ||
	    std::strlen(name) >= sizeof armed[0].name)
		return -1;
	armed_name &a = armed[slot];
	a.dir = static_cast<int>(d.h);
	std::strcpy(a.name, name);
	a.dev = static_cast<dev_t>(id.volume);
	a.ino = static_cast<ino_t>(id.index);
	a.on = 1;
	armed_top = slot + 1;
	armed_now++;
	return slot;
}

void pf_disarm(int slot)
{
	if (slot >= 0 && slot < armed_top && armed[slot].on) {
		armed[slot].on = 0;
		armed_now--;
	}
}

void pf_hold_signals()
{
	hold();
}

void pf_release_signals()
{
	pf_take_signals();
	if (armed_now == 0)
		let_go();
}
