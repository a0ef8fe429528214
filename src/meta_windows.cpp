// SPDX-License-Identifier: MIT
// Owners, the access control list and the attributes on Windows: the
// primitives of platform.h that carry them from the source to the file
// that replaces it.

#include "platform.h"

#include "windows_common.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>

// Errors that say the file system holds no such thing, or will not let it
// be set whoever asks, rather than that setting it went wrong.
static bool not_held(DWORD e)
{
	return e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION ||
	    e == ERROR_CALL_NOT_IMPLEMENTED || e == ERROR_PRIVILEGE_NOT_HELD;
}

// The user this process runs as, and the owner it gives new files.
static bool token_sids(PSID &user, PSID &owner)
{
	static union {
		TOKEN_USER u;
		char bytes[256];
	} u;
	static union {
		TOKEN_OWNER o;
		char bytes[256];
	} o;
	HANDLE tok;
	if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok))
		return false;
	DWORD n;
	bool ok = GetTokenInformation(tok, TokenUser, &u, sizeof u, &n) &&
	    GetTokenInformation(tok, TokenOwner, &o, sizeof o, &n);
	CloseHandle(tok);
	user = u.u.User.Sid;
	owner = o.o.Owner;
	return ok;
}

static void sid_text(PSID sid, pf_owner &who)
{
	who.number = 0;
	who.name[0] = '\0';
	char *s;
	if (sid != nullptr && ConvertSidToStringSidA(sid, &s)) {
		std::snprintf(who.name, sizeof who.name, "%s", s);
		LocalFree(s);
	}
}

bool win_others_file(HANDLE h, pf_owner &who)
{
	PSID owner, me, mine;
	PSECURITY_DESCRIPTOR sd;
	who = {};
	if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
		nullptr, nullptr, &sd) != ERROR_SUCCESS)
		return false;
	bool others = owner != nullptr && token_sids(me, mine) && !EqualSid(owner, me) &&
	    !EqualSid(owner, mine);
	if (others)
		sid_text(owner, who);
	LocalFree(sd);
	return others;
}

// Only a user with the privilege to restore files may hand one to someone
// else; everyone else's files stay their own, which is no failure, but said.
pf_result pf_give_owner(pf_handle src, const pf_info &, pf_handle tmp, pf_kept &kept)
{
	kept = {};
	kept.owner = kept.group = true;
	PSID src_owner, tmp_owner;
	PSECURITY_DESCRIPTOR src_sd = nullptr, tmp_sd = nullptr;
	HANDLE s = reinterpret_cast<HANDLE>(src), t = reinterpret_cast<HANDLE>(tmp);
	DWORD e = win_faulty("owner") ? GetLastError()
	    : GetSecurityInfo(s, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &src_owner,
		  nullptr, nullptr, nullptr, &src_sd);
	if (e == ERROR_SUCCESS)
		e = GetSecurityInfo(t, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &tmp_owner,
		    nullptr, nullptr, nullptr, &tmp_sd);
	if (e == ERROR_SUCCESS && src_owner != nullptr && tmp_owner != nullptr &&
	    !EqualSid(src_owner, tmp_owner)) {
		e = SetSecurityInfo(t, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, src_owner,
		    nullptr, nullptr, nullptr);
		if (e == ERROR_INVALID_OWNER || e == ERROR_ACCESS_DENIED ||
		    e == ERROR_PRIVILEGE_NOT_HELD) {
			kept.owner = false;
			sid_text(tmp_owner, kept.owner_now);
			sid_text(src_owner, kept.owner_was);
		}
	}
	LocalFree(src_sd);
	LocalFree(tmp_sd);
	if (e == ERROR_SUCCESS || not_held(e) || e == ERROR_INVALID_OWNER ||
	    e == ERROR_ACCESS_DENIED)
		return pf_ok;
	win_error = e;
	return pf_failed;
}

// The source's access control list, protected from its folder's or not as
// it was; inherited entries come from the folder, which is the same one.
static pf_result copy_acl(HANDLE src, HANDLE tmp)
{
	PACL dacl;
	PSECURITY_DESCRIPTOR sd = nullptr;
	DWORD e = win_faulty("attrs") ? GetLastError()
	    : GetSecurityInfo(src, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
		  &dacl, nullptr, &sd);
	SECURITY_DESCRIPTOR_CONTROL control = 0;
	DWORD revision;
	if (e == ERROR_SUCCESS && !GetSecurityDescriptorControl(sd, &control, &revision))
		e = GetLastError();
	if (e == ERROR_SUCCESS)
		e = SetSecurityInfo(tmp, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION |
		    ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
			: UNPROTECTED_DACL_SECURITY_INFORMATION), nullptr, nullptr, dacl, nullptr);
	LocalFree(sd);
	if (e == ERROR_SUCCESS || not_held(e))
		return pf_ok;
	win_error = e;
	return pf_failed;
}

// The attributes a file can be given: read-only among them, which the new
// file takes before the move, since a read-only file may still be renamed.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

pf_result pf_copy_access(pf_handle src, const pf_info &si, pf_handle tmp, const pf_info &,
    const pf_access &, pf_step &failed)
{
	HANDLE t = reinterpret_cast<HANDLE>(tmp);
	failed = step_attrs;
	if (copy_acl(reinterpret_cast<HANDLE>(src), t) != pf_ok)
		return pf_failed;
	// After the ACL: where the system keeps both in one place, wine's
	// Unix modes, read-only would otherwise be undone.
	failed = step_mode;
	FILE_BASIC_INFO b = {};	// times of zero stay as they are
	DWORD attrs = static_cast<DWORD>(si.marks[mark_attributes]) & kept_attributes;
	b.FileAttributes = attrs != 0 ? attrs : FILE_ATTRIBUTE_NORMAL;
	if ((win_faulty("mode") || !SetFileInformationByHandle(t, FileBasicInfo, &b, sizeof b)) &&
	    !not_held(GetLastError()))
		return win_failed(pf_failed);
	return pf_ok;
}
