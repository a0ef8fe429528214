// What a converted file keeps of its source besides the bytes: extended
// attributes and the POSIX ACL, which lives in one of them.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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
// makes it on a 0640 file.
std::string sample_acl()
{
	const std::uint32_t none = 0xffffffff;
	return std::string("\x02\x00\x00\x00", 4) + acl_entry(0x01, 6, none) +
	    acl_entry(0x02, 6, 1234) + acl_entry(0x04, 4, none) + acl_entry(0x10, 6, none) +
	    acl_entry(0x20, 0, none);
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
	const std::string f = at("f");
	const std::string th = tape_header_bytes(3, "x", 3, 0, 0);
	write_file(f, "ZXF1" + th + "abc", 0640);
	if (setxattr(f.c_str(), "user.veltrop.note", "side A", 6, 0) == -1)
		GTEST_SKIP() << "the file system of " << dir << " holds no user attributes: "
			     << std::strerror(errno);
	ASSERT_EQ(setxattr(f.c_str(), "user.empty", "", 0, 0), 0);
	std::string acl = sample_acl();
	ASSERT_EQ(setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
	    << std::strerror(errno);
	struct stat before, after;
	ASSERT_EQ(stat(f.c_str(), &before), 0);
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

TEST_F(Attributes, SettingThemFails)
{
	// An attribute only the privileged may set is skipped for others; any
	// other failure to keep one stops the run with the source whole.
	if (geteuid() != 0)
		GTEST_SKIP() << "setting a trusted attribute on the source takes root";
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

TEST_F(Attributes, OwnersAndCapabilities)
{
	// Root converting another user's file gives the new file that owner
	// first and then its capabilities, which a change of owner clears. A
	// user converting a file of a group of theirs keeps the group.
	if (geteuid() != 0)
		GTEST_SKIP() << "other users' files and file capabilities take root";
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
