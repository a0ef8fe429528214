// SPDX-License-Identifier: MIT
// The power-cut test's verdicts on a disk image after a cut, for the
// script that drives the guests:
//
//	verdict clean FS IMAGE LOG
//		runs the file system's checker (read-only) on the image file
//		itself, never on a loop device that something else may still
//		hold, with its output in LOG; exits 0 when it finds the image
//		clean, 1 with the reason on standard output when not
//	verdict files MANIFEST SEEDS EXPECTED DIR REPORTED NEWLIST
//		looks at every seeded file, named by the first word of each line
//		of MANIFEST, in DIR (the image, mounted): each must hold its old
//		bytes (in SEEDS) or exactly its new ones (in EXPECTED); one that
//		REPORTED (the guest's console) says was converted must hold the
//		new ones. Prints "NEW OLD BAD LOST" and then a line for each bad
//		or lost file, and lists the new files in NEWLIST
//
// Exit status 2: the verdict could not be reached (a bad command line, a
// reference file unreadable, the checker not started).

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string &why)
{
	std::fprintf(stderr, "verdict: %s\n", why.c_str());
	std::exit(2);
}

// The whole file, or false when it can't be read (a missing file is no
// error here: a cut may leave a seeded file missing).
bool slurp(const std::string &path, std::string &bytes)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return false;
	std::ostringstream s;
	s << in.rdbuf();
	bytes = s.str();
	return !in.bad();
}

std::string must_read(const std::string &path)
{
	std::string b;
	if (!slurp(path, b))
		fail("can't read " + path);
	return b;
}

std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		out.push_back(l);
	return out;
}

// The checker's command for a file system, read-only, on an image file.
std::vector<std::string> checker(const std::string &fs, const std::string &image)
{
	if (fs == "ext4")
		return {"e2fsck", "-fn", image};
	if (fs == "xfs")
		return {"xfs_repair", "-n", "-f", image};
	if (fs == "btrfs")
		return {"btrfs", "check", "--readonly", image};
	fail("no checker for the file system " + fs);
}

int clean(const std::string &fs, const std::string &image, const std::string &log)
{
	std::vector<std::string> cmd = checker(fs, image);
	int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (out == -1)
		fail("can't write " + log);
	pid_t pid = fork();
	if (pid == -1)
		fail("can't start " + cmd[0]);
	if (pid == 0) {
		std::vector<char *> argv;
		for (std::string &a : cmd)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		int in = open("/dev/null", O_RDONLY);
		if (in == -1 || dup2(in, 0) == -1 || dup2(out, 1) == -1 || dup2(out, 2) == -1)
			_exit(127);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	close(out);
	int ws;
	while (waitpid(pid, &ws, 0) == -1)
		;
	if (WIFEXITED(ws) && WEXITSTATUS(ws) == 127)
		fail("can't run " + cmd[0]);
	if (WIFEXITED(ws) && WEXITSTATUS(ws) == 0)
		return 0;
	std::vector<std::string> said = lines(must_read(log));
	std::string tail;
	for (std::size_t i = said.size() > 5 ? said.size() - 5 : 0; i < said.size(); i++)
		tail += said[i] + " ";
	std::printf("the file system is damaged (%s %s): %s\n", cmd[0].c_str(),
	    WIFEXITED(ws) ? ("exited with " + std::to_string(WEXITSTATUS(ws))).c_str()
			  : "was killed",
	    tail.c_str());
	return 1;
}

int files(const std::string &manifest, const std::string &seeds, const std::string &expected,
    const std::string &dir, const std::string &reported, const std::string &newlist)
{
	std::set<std::string> said;
	for (const std::string &l : lines(must_read(reported))) {
		const std::string mark = "power-cut: converted ";
		if (l.rfind(mark, 0) == 0)
			said.insert(l.substr(mark.size()));
	}
	std::ofstream fresh(newlist, std::ios::trunc);
	if (!fresh)
		fail("can't write " + newlist);
	unsigned n_new = 0, n_old = 0, bad = 0, lost = 0;
	std::string detail;
	for (const std::string &l : lines(must_read(manifest))) {
		std::string name = l.substr(0, l.find(' '));
		if (name.empty())
			continue;
		const std::string now_path = dir + "/" + name;
		const std::string old = must_read(seeds + "/" + name);
		const std::string want = must_read(expected + "/" + name);
		const bool reported_done = said.count(name) != 0;
		std::string now;
		if (!slurp(now_path, now)) {
			bad++;
			detail += name + " is missing\n";
		} else if (now == want) {
			n_new++;
			fresh << name << "\n";
		} else if (now == old) {
			n_old++;
			if (reported_done) {
				lost++;
				detail += name + " was reported converted but holds the old bytes\n";
			}
		} else {
			bad++;
			detail += name + " holds " + std::to_string(now.size()) +
			    " bytes, neither the old nor the new ones";
			if (reported_done)
				detail += ", after it was reported converted";
			detail += "\n";
		}
	}
	fresh.close();
	if (!fresh)
		fail("can't write " + newlist);
	std::printf("%u %u %u %u\n%s", n_new, n_old, bad, lost, detail.c_str());
	return std::fflush(stdout) == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<std::string> a(argv + 1, argv + argc);
	if (a.size() == 4 && a[0] == "clean")
		return clean(a[1], a[2], a[3]);
	if (a.size() == 7 && a[0] == "files")
		return files(a[1], a[2], a[3], a[4], a[5], a[6]);
	std::fputs("usage: verdict clean FS IMAGE LOG\n"
		   "       verdict files MANIFEST SEEDS EXPECTED DIR REPORTED NEWLIST\n",
	    stderr);
	return 2;
}
