// SPDX-License-Identifier: MIT
// What a converted file keeps of its source besides the bytes: extended
// attributes and the POSIX ACL, which lives in one of them; and who may
// read it afterwards, which must be nobody who could not read it before.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// A POSIX ACL as the kernel stores it: a version, then entries of tag,
// permissions and id.
std::string acl_entry(std::uint16_t tag, std::uint16_t perm, std::uint32_t id)
{
	std::string e;
	for (unsigned v : {tag, perm}) {
		e += static_cast<char>(v & 0xff);
		e += static_cast<char>(v >> 8);
	}
	for (int i = 0; i < 4; i++)
		e += static_cast<char>(id >> (8 * i) & 0xff);
	return e;
}

// u::rw-, u:1234:rw-, g::r--, m::rw-, o::---, as setfacl -m u:1234:rw-,g::r--
// makes it on a 0640 file; the file's own group, and the others, may be
// given other rights.
std::string sample_acl(std::uint16_t group = 4, std::uint16_t other = 0)
{
	const std::uint32_t none = 0xffffffff;
	return std::string("\x02\x00\x00\x00", 4) + acl_entry(0x01, 6, none) +
	    acl_entry(0x02, 6, 1234) + acl_entry(0x04, group, none) + acl_entry(0x10, 6, none) +
	    acl_entry(0x20, other, none);
}

std::map<std::string, std::string> xattrs(const std::string &path)
{
	std::map<std::string, std::string> m;
	char names[65536], value[65536];
	ssize_t n = listxattr(path.c_str(), names, sizeof names);
	for (ssize_t at = 0; at < n;) {
		std::string name = names + at;
		at += static_cast<ssize_t>(name.size()) + 1;
		ssize_t v = getxattr(path.c_str(), name.c_str(), value, sizeof value);
		if (v >= 0)
			m[name] = std::string(value, static_cast<std::size_t>(v));
	}
	return m;
}

using Attributes = Scratch;

TEST_F(Attributes, AclAndExtendedAttributesKept)
{
	// The set-id bits too, which an ACL, setting the mode's other bits,
	// leaves as the file has them by then.
	const std::string f = at("f");
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	for (unsigned mode : {0640u, 04640u, 02640u}) {
		SCOPED_TRACE(mode);
		remove_tree(f);
		write_file(f, "ZXF1" + th + "abc", mode);
		if (setxattr(f.c_str(), "user.veltrop.note", "side A", 6, 0) == -1)
			GTEST_SKIP() << "the file system of " << dir << " holds no user attributes: "
				     << std::strerror(errno);
		ASSERT_EQ(setxattr(f.c_str(), "user.empty", "", 0, 0), 0);
		std::string acl = sample_acl();
		ASSERT_EQ(setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
		    << std::strerror(errno);
		struct stat before, after;
		ASSERT_EQ(stat(f.c_str(), &before), 0);
		ASSERT_EQ(before.st_mode & 07000, mode & 07000);
		auto want = xattrs(f);
		ASSERT_EQ(want.count("system.posix_acl_access"), 1u);

		run_result r = run_veltrop({"f"}, {.cwd = dir});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(read_file(f), expected_plus3(th, "abc"));
		EXPECT_EQ(xattrs(f), want);
		ASSERT_EQ(stat(f.c_str(), &after), 0);
		// The group bits show the ACL's mask, rw-, as they did before.
		EXPECT_EQ(after.st_mode, before.st_mode);
	}
}

TEST_F(Attributes, SettingThemFails)
{
	// An attribute only the privileged may set is skipped for others; any
	// other failure to keep one stops the run with the source whole.
	NEEDS(geteuid() == 0, "setting a trusted attribute on the source takes root");
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	struct {
		const char *name;
		bool converts;
	} cases[] = {{"trusted.veltrop", true}, {"user.veltrop", false},
		// The user's own file's ACL is no privilege: dropping it could
		// open the file to others.
		{"system.posix_acl_access", false}};
	const std::string acl = sample_acl();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string f = at("f");
		remove_tree(f);	// with the attributes of the row before
		write_file(f, "ZXF1" + th + "abc", 0640);
		std::string v = std::string(c.name).rfind("system.", 0) == 0 ? acl : "v";
		if (setxattr(f.c_str(), c.name, v.data(), v.size(), 0) == -1)
			GTEST_SKIP() << "the file system of " << dir << " holds no " << c.name
				     << ": " << std::strerror(errno);
		run_result r = run_veltrop({"f"}, {.cwd = dir, .prefix = {"strace", "-f", "-qq",
			"-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
			"trace=fsetxattr", "-e", "inject=fsetxattr:error=EPERM"}});
		if (c.converts) {
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(read_file(f), expected_plus3(th, "abc"));
		} else {
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.err.substr(r.err.rfind("error:")), "error: can't keep the "
			    "extended attributes of f: Operation not permitted\n");
			EXPECT_EQ(read_file(f), "ZXF1" + th + "abc");
		}
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
}

TEST_F(Attributes, ReadingThemFails)
{
	// An attribute of the source that can't be read is never dropped: the
	// run stops, with the source whole.
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string f = at("f");
	write_file(f, "ZXF1" + th + "abc", 0640);
	if (setxattr(f.c_str(), "user.veltrop", "v", 1, 0) == -1)
		GTEST_SKIP() << "the file system of " << dir << " holds no user attributes: "
			     << std::strerror(errno);
	run_result r = run_veltrop({"f"}, {.cwd = dir, .prefix = {"strace", "-f", "-qq", "-o",
		"/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=fgetxattr", "-e",
		"inject=fgetxattr:error=EIO"}});
	EXPECT_EQ(r.status, 1);
	ASSERT_NE(r.err.rfind("error:"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.substr(r.err.rfind("error:")), "error: can't keep the extended attributes "
	    "of f: " + system_error_text(EIO) + "\n");
	EXPECT_EQ(read_file(f), "ZXF1" + th + "abc");
	EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
}

std::string last_line(const std::string &s)
{
	std::size_t end = s.size() && s.back() == '\n' ? s.size() - 1 : s.size();
	std::size_t at = s.rfind('\n', end == 0 ? 0 : end - 1);
	return s.substr(at == std::string::npos ? 0 : at + 1);
}

TEST_F(Attributes, FolderDefaultAclGivesNothing)
{
	// A folder's default ACL gives every new file entries of its own; the
	// converted file carries exactly the source's ACL, and none if it had
	// none, so that uid 2003 and gid 2004 read it no more than before.
	const std::string folder = at("shared");
	ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
	const std::uint32_t none = 0xffffffff;
	std::string dflt = std::string("\x02\x00\x00\x00", 4) + acl_entry(0x01, 7, none) +
	    acl_entry(0x02, 7, 2003) + acl_entry(0x04, 5, none) + acl_entry(0x08, 7, 2004) +
	    acl_entry(0x10, 7, none) + acl_entry(0x20, 5, none);
	if (setxattr(folder.c_str(), "system.posix_acl_default", dflt.data(), dflt.size(), 0) == -1)
		GTEST_SKIP() << "the file system of " << dir << " holds no ACLs: " << std::strerror(errno);
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string f = folder + "/f";
	for (bool with_acl : {false, true}) {
		SCOPED_TRACE(with_acl ? "the source has an ACL" : "the source has none");
		remove_tree(f);
		write_file(f, "ZXF1" + th + "abc", 0640);
		if (with_acl) {
			std::string acl = sample_acl();
			ASSERT_EQ(setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(),
			    0), 0) << std::strerror(errno);
		} else {
			ASSERT_EQ(removexattr(f.c_str(), "system.posix_acl_access"), 0);
		}
		auto want = xattrs(f);
		struct stat before, after;
		ASSERT_EQ(stat(f.c_str(), &before), 0);
		run_result r = run_veltrop({"f"}, {.cwd = folder});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(read_file(f), expected_plus3(th, "abc"));
		EXPECT_EQ(xattrs(f), want);
		ASSERT_EQ(stat(f.c_str(), &after), 0);
		EXPECT_EQ(after.st_mode, before.st_mode);
	}
}

TEST_F(Attributes, OwnerOrGroupThatCantBeKept)
{
	// Only root may give a file away, and only a member of a group give a
	// file to it. What can't be kept must give nobody access: the group
	// that the file has instead gets nothing from the group bits, the
	// set-id bits go, and a line says who owns the file now.
	NEEDS(geteuid() == 0, "files of other users and groups, and runs as them, take root");
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string old = "ZXF1" + th + "abc";
	struct {
		const char *name;
		unsigned folder_mode, folder_gid;	// the folder is root's
		unsigned uid, gid, mode;		// the source
		unsigned runner;			// uid and gid
		std::vector<unsigned> groups;		// and the runner's other groups
		unsigned want_uid, want_gid, want_mode;
		std::string warning;			// the last line, or empty
		bool acl = false;			// the source has sample_acl()
		std::uint16_t other = 0;		// with these rights for others
	} rows[] = {
		{"a member of the group converts another member's file", 0775, 2003,
			2001, 2003, 0640, 2002, {2003}, 2002, 2003, 0640,
			"warning: f is now owned by uid 2002, not uid 2001 as before\n"},
		{"a setgid folder, the user in the source's group", 02777, 2004,
			2002, 2003, 0640, 2002, {2003}, 2002, 2003, 0640, ""},
		{"a setgid folder, the user not in the source's group", 02777, 2004,
			2002, 2003, 0640, 2002, {}, 2002, 2004, 0600,
			"warning: f is now owned by group 2004, not group 2003 as before; group "
			"2004 gets no access\n"},
		// The ACL stays, but for its entry of the file's own group; the
		// group bits show the ACL's mask.
		{"a setgid folder, the user not in the source's group, an ACL", 02777, 2004,
			2002, 2003, 0640, 2002, {}, 2002, 2004, 0660,
			"warning: f is now owned by group 2004, not group 2003 as before; group "
			"2004 gets no access\n", true},
		// The ACL's mask is kept, which the others' rights set by a mode
		// would take from the group's bits.
		{"a setgid folder, the user not in the source's group, an ACL, others may read",
			02777, 2004, 2002, 2003, 0644, 2002, {}, 2002, 2004, 0664,
			"warning: f is now owned by group 2004, not group 2003 as before; group "
			"2004 gets no access\n", true, 4},
		// The group is the user's, who may set the set-group-ID bit for it:
		// cleared, and said so.
		{"a 2750 file of the user's own, its group not theirs, a setgid folder of "
			"another group of theirs", 02777, 2004, 2002, 2003, 02750, 2002, {2004},
			2002, 2004, 0700, "warning: f is now owned by group 2004, not group 2003 as "
			"before; group 2004 gets no access; the set-id bits are cleared\n"},
		{"a member of the group converts another member's file, an ACL", 0775, 2003,
			2001, 2003, 0640, 2002, {2003}, 2002, 2003, 0660,
			"warning: f is now owned by uid 2002, not uid 2001 as before\n", true},
		{"a 6775 file of another user, the group kept", 0777, 0,
			2001, 2003, 06775, 2002, {2003}, 2002, 2003, 0775,
			"warning: f is now owned by uid 2002, not uid 2001 as before; the set-id "
			"bits are cleared\n"},
		{"a 6775 file of another user and group", 0777, 0,
			2001, 2003, 06775, 2002, {}, 2002, 2002, 0705,
			"warning: f is now owned by uid 2002 and group 2002, not uid 2001 and group "
			"2003 as before; group 2002 gets no access; the set-id bits are cleared\n"},
	};
	for (const auto &c : rows) {
		SCOPED_TRACE(c.name);
		const std::string folder = at("d");
		remove_tree(folder);
		ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
		ASSERT_EQ(chown(folder.c_str(), 0, c.folder_gid), 0);
		ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
		const std::string f = folder + "/f";
		write_file(f, old, 0600);
		ASSERT_EQ(chown(f.c_str(), c.uid, c.gid), 0);
		ASSERT_EQ(chmod(f.c_str(), c.mode), 0);
		std::string acl = sample_acl(4, c.other);
		if (c.acl && setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(),
			0) == -1)
			GTEST_SKIP() << "the file system of " << dir << " holds no ACLs: "
				     << std::strerror(errno);
		run_result r = run_veltrop({"f"}, {.cwd = folder,
			.prefix = as_user(c.runner, c.runner, c.groups)});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(read_file(f), expected_plus3(th, "abc"));
		struct stat st;
		ASSERT_EQ(stat(f.c_str(), &st), 0);
		EXPECT_EQ(st.st_uid, c.want_uid);
		EXPECT_EQ(st.st_gid, c.want_gid);
		EXPECT_EQ(st.st_mode & 07777, c.want_mode);
		auto kept = xattrs(f);
		if (c.acl) {
			EXPECT_EQ(kept["system.posix_acl_access"],
			    sample_acl(c.want_gid == c.gid ? 4 : 0, c.other));
		} else {
			EXPECT_EQ(kept.count("system.posix_acl_access"), 0u);
		}
		if (c.warning.empty()) {
			EXPECT_EQ(r.err.find("warning:"), std::string::npos) << r.err;
		} else {
			EXPECT_EQ(last_line(r.err), c.warning);
		}
		EXPECT_EQ(list_dir(folder), std::vector<std::string>{"f"});
	}
}

bool have(const char *tool)
{
	return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(Attributes, RootWhereTheOwnerCantBeKept)
{
	// A root-squashed export gives root's new files to nobody, and a user
	// would lose their own file to nobody. Root refuses then, saying why;
	// bindfs makes chown fail for root here, or succeed without effect.
	// With hard_remove, a file removed while open is gone at once, as on
	// the file system below, rather than renamed to .fuse_hidden... until
	// FUSE is told, after the run, that it was closed.
	NEEDS(geteuid() == 0, "mounting a FUSE view of a folder takes root");
	NEEDS(have("bindfs"), "bindfs is missing; scripts/install-deps race installs it, as root");
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string old = "ZXF1" + th + "abc";
	for (const char *how : {"--chown-deny", "--chown-ignore"}) {
		SCOPED_TRACE(how);
		const std::string real = at(std::string("real") + how), view = at(std::string("view") + how);
		ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(view.c_str(), 0755), 0);
		ASSERT_EQ(std::system(("bindfs --no-allow-other -o hard_remove " + std::string(how) +
		    " " + real + " " + view).c_str()), 0);
		struct unmount {
			std::string path;
			~unmount() { umount2(path.c_str(), MNT_DETACH); }
		} guard{view};
		write_file(real + "/f", old, 0644);
		ASSERT_EQ(chown((real + "/f").c_str(), 2001, 2003), 0);
		run_result r = run_veltrop({"f"}, {.cwd = view});
		EXPECT_EQ(r.status, 1);
		ASSERT_NE(r.err.rfind("error:"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.substr(r.err.rfind("error:")), "error: can't set the owner of "
		    "tmpqavconv.$$$: Operation not permitted\nf would be owned by uid 0, not uid "
		    "2001 as before; it is left as it is\n");
		EXPECT_EQ(read_file(real + "/f"), old);
		EXPECT_EQ(list_dir(real), std::vector<std::string>{"f"});
		// Root's own file loses nothing there, and converts.
		write_file(real + "/g", old, 0644);
		r = run_veltrop({"g"}, {.cwd = view});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(read_file(real + "/g"), expected_plus3(th, "abc"));
	}
}

TEST_F(Attributes, NoGroupAccessBeforeTheAcl)
{
	// setfacl -m u:2005:rw on a 0600 file makes its group bits the ACL's
	// mask, rw-, while its group's own entry grants nothing. Until the
	// ACL is on the new file those bits would be the group's own: none of
	// the group may read it in between. Nor may a user the ACL names to
	// deny them what the others may do, through the others' bits. The run
	// is held as it reads the source's ACL to copy it, and they try.
	NEEDS(geteuid() == 0, "files of other groups, and a run as a member of one, take root");
	NEEDS(have("strace") && have("setpriv"), "strace or setpriv is missing; scripts/install-deps "
	    "test installs them, as root");
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	const std::string f = at("f"), tmp = at(tmpname);
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::uint32_t none = 0xffffffff;
	const std::string head = std::string("\x02\x00\x00\x00", 4) + acl_entry(0x01, 6, none);
	struct {
		const char *name;
		std::string acl;
		unsigned mode;			// the source's, once the ACL is on it
		unsigned reader, group;		// who tries
	} cases[] = {
		{"a member of the group", head + acl_entry(0x02, 6, 2005) + acl_entry(0x04, 0, none) +
			acl_entry(0x10, 6, none) + acl_entry(0x20, 0, none), 0660, 2007, 2006},
		{"a user the ACL denies what the others may", head + acl_entry(0x02, 0, 2005) +
			acl_entry(0x04, 0, none) + acl_entry(0x10, 6, none) + acl_entry(0x20, 4, none),
			0664, 2005, 2009},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		remove_tree(f);
		write_file(f, "ZXF1" + th + "abc", 0600);
		ASSERT_EQ(chown(f.c_str(), 0, 2006), 0);
		if (setxattr(f.c_str(), "system.posix_acl_access", c.acl.data(), c.acl.size(), 0) == -1)
			GTEST_SKIP() << "the file system of " << dir << " holds no ACLs: "
				     << std::strerror(errno);
		struct stat before;
		ASSERT_EQ(stat(f.c_str(), &before), 0);
		ASSERT_EQ(before.st_mode & 0777, c.mode);
		const std::string as_reader = "setpriv --reuid=" + std::to_string(c.reader) +
		    " --regid=" + std::to_string(c.group) + " --clear-groups cat ";
		ASSERT_NE(std::system((as_reader + f + " >/dev/null 2>&1").c_str()), 0)
		    << "the ACL lets them read the source";
		unsigned mode_then = 0;
		int read_then = -1;
		run_result r = run_veltrop({"f"}, {.cwd = dir, .hold = {"fgetxattr", {SYS_fgetxattr},
			1, f, [&](int) {
			struct stat st;
			ASSERT_EQ(stat(tmp.c_str(), &st), 0);
			mode_then = st.st_mode & 0777;
			read_then = std::system((as_reader + tmp + " >/dev/null 2>&1").c_str());
		}}});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(mode_then & 077, 0u) << "group or other bits before the ACL";
		EXPECT_NE(read_then, 0) << "they read the file before its ACL";
		EXPECT_EQ(read_file(f), expected_plus3(th, "abc"));
		EXPECT_EQ(xattrs(f),
		    (std::map<std::string, std::string>{{"system.posix_acl_access", c.acl}}));
		struct stat after;
		ASSERT_EQ(stat(f.c_str(), &after), 0);
		EXPECT_EQ(after.st_mode, before.st_mode);
	}
}

TEST_F(Attributes, ModesTheFileSystemImposes)
{
	// A file system that shows modes of its own and refuses a change to
	// them (bindfs with --perms and --chmod-deny stands in for such a
	// one) keeps no modes to carry over: the run converts there.
	NEEDS(geteuid() == 0, "mounting a FUSE view of a folder takes root");
	NEEDS(have("bindfs"), "bindfs is missing; scripts/install-deps race installs it, as root");
	const std::string real = at("real"), view = at("view");
	ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(view.c_str(), 0755), 0);
	ASSERT_EQ(std::system(("bindfs --no-allow-other -o hard_remove --perms=a+r --chmod-deny " +
	    real + " " + view).c_str()), 0);
	struct unmount {
		std::string path;
		~unmount() { umount2(path.c_str(), MNT_DETACH); }
	} guard{view};
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	write_file(real + "/f", "ZXF1" + th + "abc", 0755);
	run_result r = run_veltrop({"f"}, {.cwd = view});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(real + "/f"), expected_plus3(th, "abc"));
	EXPECT_EQ(list_dir(real), std::vector<std::string>{"f"});
}

TEST_F(Attributes, ModeThatCantBeSetIsAFailure)
{
	// Root without CAP_FOWNER (a trimmed container or service) may give
	// the new file its owner but not then change its mode: a 0644 file
	// would come out 0600, a read-only 0400 one writable 0600. That is a
	// failure, with the file as it was.
	NEEDS(geteuid() == 0, "another user's file, and root without a capability, take root");
	NEEDS(have("setpriv"), "setpriv is missing; it comes with util-linux");
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string old = "ZXF1" + th + "abc";
	for (unsigned mode : {0644u, 0640u, 0400u}) {
		SCOPED_TRACE(mode);
		write_file(at("f"), old, mode);
		ASSERT_EQ(chown(at("f").c_str(), 2001, 2001), 0);
		run_result r = run_veltrop({"f"}, {.cwd = dir, .prefix = {"setpriv",
			"--bounding-set=-fowner", "--"}});
		EXPECT_EQ(r.status, 1);
		ASSERT_NE(r.err.rfind("error:"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.substr(r.err.rfind("error:")), "error: can't set the permissions "
		    "of tmpqavconv.$$$: Operation not permitted\n");
		EXPECT_EQ(read_file(at("f")), old);
		struct stat st;
		ASSERT_EQ(stat(at("f").c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 07777, mode);
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
	}
	// A mode the new file has anyway needs no change, and converts.
	write_file(at("f"), old, 0600);
	ASSERT_EQ(chown(at("f").c_str(), 2001, 2001), 0);
	run_result r = run_veltrop({"f"}, {.cwd = dir, .prefix = {"setpriv",
		"--bounding-set=-fowner", "--"}});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(at("f")), expected_plus3(th, "abc"));
}

TEST_F(Attributes, OwnersAndCapabilities)
{
	// Root converting another user's file gives the new file that owner
	// first and then its capabilities, which a change of owner clears. A
	// user converting a file of a group of theirs keeps the group.
	NEEDS(geteuid() == 0, "other users' files and file capabilities take root");
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	const std::string f = at("f");

	write_file(f, "ZXF1" + th + "abc", 0755);
	ASSERT_EQ(chown(f.c_str(), 2001, 2001), 0);
	// Version 2, effective, with CAP_NET_RAW permitted.
	const std::string cap("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00"
	    "\x00\x00\x00\x00\x00\x00\x00\x00", 20);
	if (setxattr(f.c_str(), "security.capability", cap.data(), cap.size(), 0) == -1)
		GTEST_SKIP() << "the file system of " << dir << " holds no capabilities: "
			     << std::strerror(errno);
	auto want = xattrs(f);
	run_result r = run_veltrop({"f"}, {.cwd = dir});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(f), expected_plus3(th, "abc"));
	EXPECT_EQ(xattrs(f), want);
	struct stat st;
	ASSERT_EQ(stat(f.c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, 2001u);
	EXPECT_EQ(st.st_gid, 2001u);

	ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
	write_file(f, "ZXF1" + th + "abc", 0640);
	ASSERT_EQ(chown(f.c_str(), 2001, 2005), 0);
	r = run_veltrop({"f"}, {.cwd = dir, .prefix = {"setpriv", "--reuid=2001",
		"--regid=2001", "--groups=2005"}});
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(f), expected_plus3(th, "abc"));
	ASSERT_EQ(stat(f.c_str(), &st), 0);
	EXPECT_EQ(st.st_uid, 2001u);
	EXPECT_EQ(st.st_gid, 2005u);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
}

} // namespace
