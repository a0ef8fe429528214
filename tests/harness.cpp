#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

const char tmpname[] = "tmpqavconv.$$$";

static std::string drain(int fd)
{
	std::string s;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, static_cast<std::size_t>(n));
	close(fd);
	return s;
}

// A pseudo-terminal as a pair like a pipe's: fd[0] the side read, fd[1]
// the terminal the program writes to. It is raw, so that the bytes read are
// the bytes written, line ends untranslated.
static int terminal_pair(int fd[2])
{
	struct termios raw = {};
	cfmakeraw(&raw);
	if (openpty(&fd[0], &fd[1], nullptr, &raw, nullptr) == -1)
		return -1;
	if (fcntl(fd[0], F_SETFD, FD_CLOEXEC) == -1 || fcntl(fd[1], F_SETFD, FD_CLOEXEC) == -1) {
		close(fd[0]);
		close(fd[1]);
		return -1;
	}
	return 0;
}

// Writes all of s to fd; false once a write fails.
static bool write_all(int fd, const std::string &s)
{
	for (std::size_t off = 0; off < s.size();) {
		ssize_t w = write(fd, s.data() + off, s.size() - off);
		if (w <= 0)
			return false;
		off += static_cast<std::size_t>(w);
	}
	return true;
}

// Standard output and error come back through pipes (or terminals), never
// files, so that a file size limit on the run cannot touch them. A terminal
// ends, once the program is gone, with EIO rather than end of file: either
// way the loop below stops reading it.
run_result run_veltrop(const std::vector<std::string> &args, const run_options &opt)
{
	int in[2], out[2], err[2];
	if (pipe2(in, O_CLOEXEC) == -1 ||
	    (opt.terminal_out ? terminal_pair(out) : pipe2(out, O_CLOEXEC)) == -1 ||
	    (opt.terminal_err ? terminal_pair(err) : pipe2(err, O_CLOEXEC)) == -1)
		throw std::runtime_error("run_veltrop: no pipes or terminals");

	std::vector<std::string> argv = opt.prefix;
	argv.push_back(VELTROP_BIN);
	argv.insert(argv.end(), args.begin(), args.end());
	std::vector<char *> cargv;
	for (auto &a : argv)
		cargv.push_back(a.data());
	cargv.push_back(nullptr);

	pid_t pid = fork();
	if (pid == 0) {
		if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) == -1)
			_exit(127);
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(opt.merge ? out[1] : err[1], 2);
		if (!opt.stdout_file.empty()) {
			int fd = open(opt.stdout_file.c_str(), O_WRONLY);
			if (fd == -1 || dup2(fd, 1) == -1)
				_exit(127);
		}
		if (opt.close_stdout)
			close(1);
		if (opt.close_stderr)
			close(2);
		if (opt.fsize_limit >= 0) {
			signal(SIGXFSZ, SIG_IGN);
			rlim_t lim = static_cast<rlim_t>(opt.fsize_limit);
			struct rlimit rl = {lim, lim};
			setrlimit(RLIMIT_FSIZE, &rl);
		}
		alarm(opt.timeout);
		execvp(cargv[0], cargv.data());
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	close(err[1]);

	// Standard input is small; a run that ends without reading it is fine.
	// Endless input comes from a process of its own, which stops when the
	// run closes its end of the pipe, and is killed after the run in any case.
	signal(SIGPIPE, SIG_IGN);
	pid_t feeder = -1;
	if (opt.endless.empty()) {
		write_all(in[1], opt.input);
	} else {
		feeder = fork();
		if (feeder == 0) {
			if (write_all(in[1], opt.input))
				while (write_all(in[1], opt.endless))
					;
			_exit(0);
		}
	}
	close(in[1]);

	run_result r;
	std::string *sink[2] = {&r.out, &r.err};
	struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	for (int open_fds = 2; open_fds > 0;) {
		if (poll(fds, 2, -1) == -1)
			continue;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd == -1 || fds[i].revents == 0)
				continue;
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0) {
				sink[i]->append(buf, static_cast<std::size_t>(n));
			} else {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_fds--;
			}
		}
	}

	int ws;
	waitpid(pid, &ws, 0);
	if (feeder > 0) {
		kill(feeder, SIGKILL);
		waitpid(feeder, nullptr, 0);
	}
	if (WIFEXITED(ws))
		r.status = WEXITSTATUS(ws);
	else if (WIFSIGNALED(ws))
		r.signal = WTERMSIG(ws);
	return r;
}

std::string scratch_dir(const std::string &base)
{
	std::string root = base;
	if (root.empty()) {
		const char *t = std::getenv("TMPDIR");
		root = t != nullptr && *t != '\0' ? t : "/tmp";
	}
	std::string tmpl = root + "/veltrop-test-XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr)
		throw std::runtime_error("scratch_dir: " + tmpl);
	return tmpl;
}

void write_file(const std::string &path, const std::string &bytes, unsigned mode)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd == -1 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
	    fchmod(fd, mode) == -1 || close(fd) == -1)
		throw std::runtime_error("write_file: " + path);
}

std::string read_file(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY);
	if (fd == -1)
		throw std::runtime_error("read_file: " + path);
	return drain(fd);
}

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &path)
{
	std::vector<std::string> names;
	DIR *d = opendir(path.c_str());
	if (d == nullptr)
		throw std::runtime_error("list_dir: " + path);
	while (struct dirent *e = readdir(d))
		if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
			names.push_back(e->d_name);
	closedir(d);
	return names;
}

static void le16(std::string &s, unsigned v)
{
	s += static_cast<char>(v & 0xff);
	s += static_cast<char>(v >> 8 & 0xff);
}

std::string tape_header_bytes(std::uint8_t type, const std::string &name,
    unsigned length, unsigned param1, unsigned param2)
{
	std::string h(1, static_cast<char>(type));
	h += (name + std::string(10, ' ')).substr(0, 10);
	le16(h, length);
	le16(h, param1);
	le16(h, param2);
	return h;
}

std::string expected_plus3(const std::string &th, const std::string &data)
{
	std::string h = "PLUS3DOS\x1a\x01";
	h += '\0';
	unsigned long total = data.size() + 128;
	for (int i = 0; i < 4; i++)
		h += static_cast<char>(total >> (8 * i) & 0xff);
	h += th[0];
	h += th.substr(11, 6);
	h.resize(127, '\0');
	unsigned sum = 0;
	for (char c : h)
		sum += static_cast<unsigned char>(c);
	h += static_cast<char>(sum & 0xff);
	return h + data;
}

std::string reports(const std::string &name, const std::string &plus3)
{
	unsigned char sum = static_cast<unsigned char>(plus3.at(127));
	return "\nConverting file: " + name + "\nPLUS3DOS length = " +
	    std::to_string(plus3.size()) + "\nPLUS3DOS checksum byte = " +
	    std::to_string(sum) + "\n";
}

static unsigned field(const std::string &th, std::size_t at)
{
	return static_cast<unsigned>(static_cast<unsigned char>(th[at]) |
	    static_cast<unsigned char>(th[at + 1]) << 8);
}

std::string display(const std::string &th)
{
	std::string s = th.substr(1, 10) + "\n";
	switch (th[0]) {
	case 0:
		s += "BASIC\nLength: " + std::to_string(field(th, 11)) + "\nAUTO-Line: " +
		    std::to_string(field(th, 13)) + "\nBAS-Length: " +
		    std::to_string(field(th, 15)) + "\n";
		break;
	case 3:
		s += "CODE\nLength: " + std::to_string(field(th, 11)) + "\nStart: " +
		    std::to_string(field(th, 13)) + "\n";
		break;
	}
	return s + "\n";
}

void remove_tree(const std::string &path)
{
	std::error_code ec;
	std::filesystem::remove_all(path, ec);
}
