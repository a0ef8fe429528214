// SPDX-License-Identifier: MIT
// Owners, modes, ACLs and extended attributes on POSIX systems: the
// primitives of platform.h that carry them from the source to the file
// that replaces it.

#include "platform.h"

#include "posix_common.h"

#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/xattr.h>
#elif defined(__APPLE__)
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstring>

// Errors that say the file system holds no such thing, rather than that
// setting it went wrong.
static bool not_held(int err)
{
	return err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP;
}

pf_result pf_give_owner(pf_handle src, const pf_info &si, pf_handle tmp, pf_kept &kept)
{
	(void)src;
	int fd = static_cast<int>(tmp);
	uid_t uid = static_cast<uid_t>(si.marks[mark_uid]);
	gid_t gid = static_cast<gid_t>(si.marks[mark_gid]);
	kept.owner = kept.group = true;
	kept.setid = (si.marks[mark_mode] & (S_ISUID | S_ISGID)) != 0;
	struct stat now;
	if (fstat(fd, &now) == -1)
		return posix_failed(pf_failed);
	// Only root may give a file away, but a member of the source's group
	// may still give it that; a file system that holds no owners has
	// nothing to keep.
	bool differs = now.st_uid != uid || now.st_gid != gid;
	if (posix_faulty("owner") || (differs && fchown(fd, uid, gid) == -1)) {
		if (not_held(errno))
			return pf_ok;
		if (errno != EPERM)
			return posix_failed(pf_failed);
		if (now.st_gid != gid && fchown(fd, static_cast<uid_t>(-1), gid) == -1 &&
		    errno != EPERM)
			return posix_failed(pf_failed);
	}
	// What the file system made of it, which may not be what was asked.
	if (differs && fstat(fd, &now) == -1)
		return posix_failed(pf_failed);
	kept.owner = now.st_uid == uid;
	kept.group = now.st_gid == gid;
	kept.owner_now = {static_cast<unsigned long>(now.st_uid), ""};
	kept.owner_was = {static_cast<unsigned long>(uid), ""};
	kept.group_now = {static_cast<unsigned long>(now.st_gid), ""};
	kept.group_was = {static_cast<unsigned long>(gid), ""};
	return pf_ok;
}

#if defined(__linux__) || defined(__APPLE__)
// Largest list of names and largest value the kernel hands out.
static char xattr_names[65536];
static char xattr_value[65536];

constexpr char acl_access[] = "system.posix_acl_access";
constexpr char acl_nfs4[] = "system.nfs4_acl";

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

// Copies the source's extended attributes, its ACL among them; acl_set
// tells whether an ACL was set, which then holds the group's and the
// others' rights.
static pf_result copy_xattrs(int src, int tmp, const pf_access &how, bool &acl_set)
{
	acl_set = false;
	ssize_t len = posix_faulty("attrs") ? -1 : flistxattr(src, xattr_names, sizeof xattr_names);
	if (len == -1)
		return not_held(errno) ? pf_ok : posix_failed(pf_failed);
	for (ssize_t at = 0; at < len;) {
		const char *name = xattr_names + at;
		at += static_cast<ssize_t>(std::strlen(name)) + 1;
		ssize_t v = fgetxattr(src, name, xattr_value, sizeof xattr_value);
		if (v == -1) {
			if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP)
				continue;
			return posix_failed(pf_failed);
		}
		// Such a file is refused rather than its attributes lost.
		if (how.user_attrs_unsafe && std::strncmp(name, "user.", 5) == 0) {
			posix_errno = EOPNOTSUPP;
			return pf_failed;
		}
		bool acl = std::strcmp(name, acl_access) == 0 || std::strcmp(name, acl_nfs4) == 0;
		if (how.drop_group && std::strcmp(name, acl_access) == 0)
			acl_drop_group(xattr_value, static_cast<std::size_t>(v));
		if (fsetxattr(tmp, name, xattr_value, static_cast<std::size_t>(v), 0) == -1) {
			if ((errno == EPERM || errno == EACCES) && privileged_name(name))
				continue;
			if (errno == ENOTSUP || errno == EOPNOTSUPP)
				continue;
			return posix_failed(pf_failed);
		}
		if (acl)
			acl_set = true;
	}
	return pf_ok;
}

// A folder's default ACL gives each new file an ACL of its own; the
// converted file carries the source's ACL or none, never its folder's.
static pf_result drop_inherited_acl(int tmp)
{
#if defined(__linux__)
	ssize_t n = fgetxattr(tmp, acl_access, nullptr, 0);
	if (n >= 0 && fremovexattr(tmp, acl_access) == -1 && errno != ENODATA) {
		// Some servers (SMB1's unix extensions) show every file an ACL
		// made from its mode, and can't remove it: three entries, the
		// owner's, the group's and the others', inherit nothing.
		if ((errno == ENOTSUP || errno == EOPNOTSUPP) &&
		    static_cast<std::size_t>(n) == acl_header + 3 * acl_entry)
			return pf_ok;
		return posix_failed(pf_failed);
	}
#else
	(void)tmp;
#endif
	return pf_ok;
}
#else
static pf_result copy_xattrs(int, int, const pf_access &, bool &acl_set)
{
	acl_set = false;
	return posix_faulty("attrs") ? posix_failed(pf_failed) : pf_ok;
}

static pf_result drop_inherited_acl(int)
{
	return pf_ok;
}
#endif

// Sets the mode if it is not that already. A file system that holds no
// modes is no failure, nor one that sets them its own way and refuses.
static pf_result set_mode(int fd, mode_t &now, mode_t want, const pf_access &how)
{
	if (!posix_faulty("mode") && (now == want || fchmod(fd, want) == 0)) {
		now = want;
		return pf_ok;
	}
	if (not_held(errno) || (errno == EPERM && how.modes_imposed))
		return pf_ok;
	return posix_failed(pf_failed);
}

pf_result pf_copy_access(pf_handle src, const pf_info &si, pf_handle tmp, const pf_info &ti,
    const pf_access &how, pf_step &failed)
{
	int fd = static_cast<int>(tmp);
	mode_t mode = static_cast<mode_t>(si.marks[mark_mode] & 07777);
	if (how.drop_group)
		mode &= static_cast<mode_t>(~S_IRWXG);
	if (how.clear_setid)
		mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
	mode_t now = static_cast<mode_t>(ti.marks[mark_mode] & 07777);
	failed = step_attrs;
	if (drop_inherited_acl(fd) != pf_ok)
		return pf_failed;
	// The owner's rights first, and nobody else's: with an ACL the group's
	// bits are its mask, which would open the file to the whole group
	// until the ACL is in place.
	failed = step_mode;
	if (set_mode(fd, now, mode & static_cast<mode_t>(~(S_IRWXG | S_IRWXO)), how) != pf_ok)
		return pf_failed;
	failed = step_attrs;
	bool acl_set;
	if (copy_xattrs(static_cast<int>(src), fd, how, acl_set) != pf_ok)
		return pf_failed;
	// Without an ACL, the rest of the mode; an ACL set has given it.
	failed = step_mode;
	if (!acl_set && set_mode(fd, now, mode, how) != pf_ok)
		return pf_failed;
	return pf_ok;
}

pf_result pf_set_new_mode(pf_handle h, const pf_info &like)
{
	// The mask is read by setting it, and set back at once.
	mode_t mask = umask(077);
	umask(mask);
	mode_t want = static_cast<mode_t>(like.marks[mark_mode] & 0666 & ~mask);
	struct stat st;
	int fd = static_cast<int>(h);
	if (fstat(fd, &st) == -1)
		return posix_failed(pf_failed);
	mode_t now = st.st_mode & 07777;
	pf_access how{};
	pf_info made;
	posix_info(st, made);
	how.modes_imposed = pf_modes_imposed(made);
	return set_mode(fd, now, want, how);
}
