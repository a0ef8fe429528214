// SPDX-License-Identifier: MIT
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

const char tmpname[] = "tmpqavconv.$$$";

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

extern char **environ;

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

// A descriptor that is closed when its owner goes, or when let go sooner.
class owned_fd {
public:
	owned_fd() = default;
	explicit owned_fd(int fd) : fd_(fd) {}
	owned_fd(owned_fd &&o) noexcept : fd_(o.release()) {}
	owned_fd &operator=(owned_fd &&o) noexcept
	{
		reset(o.release());
		return *this;
	}
	owned_fd(const owned_fd &) = delete;
	owned_fd &operator=(const owned_fd &) = delete;
	~owned_fd() { reset(); }
	int get() const { return fd_; }
	bool open() const { return fd_ != -1; }
	int release() { return std::exchange(fd_, -1); }
	void reset(int fd = -1)
	{
		if (fd_ != -1)
			close(fd_);
		fd_ = fd;
	}

private:
	int fd_ = -1;
};

// The two ends of a pipe, or of a pseudo-terminal: the run writes to (or
// reads from) child, the harness uses ours.
struct channel {
	owned_fd ours, child;
};

// Standard input, output and error of a run.
struct channels {
	channel in, out, err;
};

// A pipe whose ends close on exec; ours is the read end unless for_input.
static channel pipe_channel(bool for_input)
{
	int fd[2];
	if (pipe2(fd, O_CLOEXEC) == -1)
		throw std::runtime_error("run_veltrop: no pipes");
	channel c;
	c.ours.reset(fd[for_input ? 1 : 0]);
	c.child.reset(fd[for_input ? 0 : 1]);
	return c;
}

// A pseudo-terminal as a pair like a pipe's: ours the side read, child the
// terminal the program writes to. It is raw, so that the bytes read are
// the bytes written, line ends untranslated.
static channel terminal_channel()
{
	struct termios raw = {};
	cfmakeraw(&raw);
	int master, slave;
	if (openpty(&master, &slave, nullptr, &raw, nullptr) == -1)
		throw std::runtime_error("run_veltrop: no terminals");
	channel c;
	c.ours.reset(master);
	c.child.reset(slave);
	if (fcntl(master, F_SETFD, FD_CLOEXEC) == -1 || fcntl(slave, F_SETFD, FD_CLOEXEC) == -1)
		throw std::runtime_error("run_veltrop: no terminals");
	return c;
}

// A stream that nobody reads is closed on the harness's side before the
// run starts, so that the run never finds a reader there.
static channels open_channels(const run_options &opt)
{
	channels c;
	c.in = pipe_channel(true);
	c.out = opt.terminal_out ? terminal_channel() : pipe_channel(false);
	c.err = opt.terminal_err ? terminal_channel() : pipe_channel(false);
	if (opt.out_unread)
		c.out.ours.reset();
	if (opt.err_unread)
		c.err.ours.reset();
	return c;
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

static bool tracer_gone(pid_t tracer)
{
	siginfo_t ended = {};
	return waitid(P_PID, static_cast<id_t>(tracer), &ended, WEXITED | WNOHANG | WNOWAIT) == -1 ||
	    ended.si_pid == tracer;
}

// Whether the system call the process is in has, as its first argument, a
// descriptor of the file path.
static bool call_on(const std::string &dir, const std::string &path)
{
	std::FILE *f = std::fopen((dir + "/syscall").c_str(), "r");
	if (f == nullptr)
		return false;
	long call;
	unsigned long fd;
	bool got = std::fscanf(f, "%ld %lx", &call, &fd) == 2;
	std::fclose(f);
	if (!got)
		return false;
	char link[4096];
	ssize_t n = readlink((dir + "/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
	return n > 0 && std::string(link, static_cast<std::size_t>(n)) == path;
}

// The status of a stopped process as its tracer would see it: field 52
// of /proc/PID/stat, given here from the space before field 3; or -1.
static long stop_status(const char *fields)
{
	const char *p = fields;
	for (int field = 3; field < 52; field++) {
		p = std::strchr(p + 1, ' ');
		if (p == nullptr)
			return -1;
	}
	return std::strtol(p + 1, nullptr, 10);
}

// The program strace runs, once it is stopped in one of the system calls
// (any of them if calls is empty): its process id; 0 while it is not
// there, -1 once strace is gone. strace stops the program at each call it
// traces, to look at it, and a loaded machine may show it there, at an
// earlier call of the same kind (the first of two syncs of a folder, when
// the hold is on the second). The status the kernel keeps for the tracer
// tells them apart: SIGTRAP | 0x80 at such a stop, 0 in the instants it
// is being stopped or let go, a signal's number at the hold. Where
// the hold is on a call given a descriptor of a file named by its full
// path (a write to the temporary file, say), a call on another file (a
// write to standard error) is no hold either.
static int held_program(pid_t tracer, const std::vector<long> &calls,
    const std::string &path = "")
{
	if (tracer_gone(tracer))
		return -1;
	DIR *d = opendir("/proc");
	if (d == nullptr)
		return 0;
	int found = 0;
	while (struct dirent *e = readdir(d)) {
		char *end;
		long pid = std::strtol(e->d_name, &end, 10);
		if (*end != '\0' || pid <= 0)
			continue;
		std::string dir = "/proc/" + std::string(e->d_name);
		std::FILE *f = std::fopen((dir + "/stat").c_str(), "r");
		if (f == nullptr)
			continue;
		char line[1024];
		bool got = std::fgets(line, sizeof line, f) != nullptr;
		std::fclose(f);
		const char *paren = got ? std::strrchr(line, ')') : nullptr;
		char state;
		long ppid;
		if (paren == nullptr || std::sscanf(paren + 1, " %c %ld", &state, &ppid) != 2 ||
		    ppid != tracer)
			continue;
		if (state != 't' && state != 'T')
			break;
		long status = stop_status(paren + 1);
		if (!calls.empty() && (status <= 0 || status == (SIGTRAP | 0x80)))
			break;
		f = std::fopen((dir + "/syscall").c_str(), "r");
		long call = -1;
		if (f != nullptr) {
			if (std::fscanf(f, "%ld", &call) != 1)
				call = -1;
			std::fclose(f);
		}
		for (long c : calls)
			if (c == call && (path.empty() || path[0] != '/' || call_on(dir, path)))
				found = static_cast<int>(pid);
		if (calls.empty())
			found = static_cast<int>(pid);
		break;
	}
	closedir(d);
	return found;
}

// The command that runs the program: under strace for a hold, then the
// wrapper, the program and its arguments.
static std::vector<std::string> command_line(const std::vector<std::string> &args,
    const run_options &opt)
{
	std::vector<std::string> argv;
	const hold_point &hold = opt.hold;
	if (!hold.calls.empty()) {
		argv = {"strace", "-f", "-qq", "-o", "/dev/null", "-E",
			"ASAN_OPTIONS=detect_leaks=0"};
		if (!hold.path.empty())
			argv.insert(argv.end(), {"-P", hold.path});
		argv.insert(argv.end(), {"-e", "trace=" + hold.calls, "-e", "inject=" +
			hold.calls + ":signal=SIGSTOP:when=" + std::to_string(hold.when)});
	}
	argv.insert(argv.end(), opt.prefix.begin(), opt.prefix.end());
	argv.push_back(opt.faults ? VELTROP_FAULTS_BIN : VELTROP_BIN);
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

// The argument and environment vectors that exec takes, made before the
// fork: the child of a program that may have threads allocates nothing.
struct exec_vectors {
	std::vector<char *> argv, envp;
};

static exec_vectors vectors(std::vector<std::string> &argv, std::vector<std::string> &env)
{
	exec_vectors v;
	for (auto &a : argv)
		v.argv.push_back(a.data());
	v.argv.push_back(nullptr);
	for (char **e = environ; *e != nullptr; e++)
		v.envp.push_back(*e);
	for (auto &e : env)
		v.envp.push_back(e.data());
	v.envp.push_back(nullptr);
	return v;
}

// In the child: its streams, limits and signals as the options ask, then
// the program. Never returns.
[[noreturn]] static void exec_run(exec_vectors &v, const channels &c, const run_options &opt)
{
	if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) == -1)
		_exit(127);
	dup2(c.in.child.get(), 0);
	dup2(c.out.child.get(), 1);
	dup2(opt.merge ? c.out.child.get() : c.err.child.get(), 2);
	if (!opt.stdout_file.empty() || opt.stdout_fails) {
		int fd = open(opt.stdout_fails ? "/dev/full" : opt.stdout_file.c_str(), O_WRONLY);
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
	// As a shell starts a program: a closed pipe ends it unless it says
	// otherwise.
	signal(SIGPIPE, SIG_DFL);
	environ = v.envp.data();
	execvp(v.argv[0], v.argv.data());
	_exit(127);
}

// Endless input comes from a process of its own, which stops when the run
// closes its end of the pipe, and is killed after the run in any case.
static pid_t start_feeder(int in, const run_options &opt)
{
	pid_t feeder = fork();
	if (feeder == 0) {
		if (write_all(in, opt.input))
			while (write_all(in, opt.endless))
				;
		_exit(0);
	}
	return feeder;
}

// Reads standard output and error into r until both are closed and the
// run is no longer held, typing the dialogue's answers as their prompts
// come and acting at the hold.
static void follow(pid_t pid, channels &c, const run_options &opt, run_result &r)
{
	const hold_point &hold = opt.hold;
	std::size_t step = 0;
	if (opt.steps.empty())
		c.in.ours.reset();
	std::string *sink[2] = {&r.out, &r.err};
	owned_fd *from[2] = {&c.out.ours, &c.err.ours};
	auto reading = [&] { return c.out.ours.open() + c.err.ours.open(); };
	bool held = hold.calls.empty();
	int stopped = 0;	// the program, held and let go
	while (reading() > 0 || !held || stopped > 0) {
		for (; step < opt.steps.size() &&
		     r.err.find(opt.steps[step].prompt) != std::string::npos; step++) {
			if (opt.steps[step].act)
				opt.steps[step].act();
			if (opt.steps[step].close_out)
				c.out.ours.reset();
			if (opt.steps[step].close_err)
				c.err.ours.reset();
			if (opt.steps[step].kill)
				kill(pid, SIGKILL);
			if (!write_all(c.in.ours.get(), opt.steps[step].answer))
				step = opt.steps.size() - 1;
			if (step + 1 == opt.steps.size())
				c.in.ours.reset();
		}
		if (!held) {
			int at = held_program(pid, hold.numbers, hold.path);
			if (at > 0) {
				if (hold.act)
					hold.act(at);
				if (hold.close_out)
					c.out.ours.reset();
				if (hold.close_err)
					c.err.ours.reset();
				stopped = at;
			}
			held = at != 0;
		}
		// The stop comes once strace has passed it on, which may be after
		// a first SIGCONT: the program is let go again for as long as
		// it is strace's.
		if (stopped > 0) {
			if (held_program(pid, {}) == stopped)
				kill(stopped, SIGCONT);
			if (tracer_gone(pid))
				stopped = 0;
		}
		bool waiting = !held || stopped > 0;
		if (reading() == 0) {
			if (waiting)
				poll(nullptr, 0, 10);
			continue;
		}
		struct pollfd fds[2] = {{c.out.ours.get(), POLLIN, 0}, {c.err.ours.get(), POLLIN, 0}};
		if (poll(fds, 2, waiting ? 10 : -1) <= 0)
			continue;
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd == -1 || fds[i].revents == 0)
				continue;
			char buf[4096];
			ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0)
				sink[i]->append(buf, static_cast<std::size_t>(n));
			else
				from[i]->reset();
		}
	}
	// The run ended before its last prompt, if it is still open.
	c.in.ours.reset();
}

// Standard output and error come back through pipes (or terminals), never
// files, so that a file size limit on the run cannot touch them. A terminal
// ends, once the program is gone, with EIO rather than end of file: either
// way the reading stops.
run_result run_veltrop(const std::vector<std::string> &args, const run_options &opt)
{
	if (!opt.endless.empty() && !opt.steps.empty())
		throw std::runtime_error("run_veltrop: endless input or a dialogue, not both");
	channels c = open_channels(opt);
	std::vector<std::string> argv = command_line(args, opt);
	std::vector<std::string> env = opt.env;
	exec_vectors v = vectors(argv, env);

	pid_t pid = fork();
	if (pid == -1)
		throw std::runtime_error("run_veltrop: can't fork");
	if (pid == 0)
		exec_run(v, c, opt);
	c.in.child.reset();
	c.out.child.reset();
	c.err.child.reset();

	// Standard input is small; a run that ends without reading it is fine.
	signal(SIGPIPE, SIG_IGN);
	pid_t feeder = -1;
	if (opt.endless.empty())
		write_all(c.in.ours.get(), opt.input);
	else
		feeder = start_feeder(c.in.ours.get(), opt);

	run_result r;
	follow(pid, c, opt, r);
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

void remove_tree(const std::string &path)
{
	std::error_code ec;
	std::filesystem::remove_all(path, ec);
}

std::string system_error_text(int code)
{
	return std::strerror(code);
}

std::FILE *scratch_stream()
{
	std::FILE *f = std::tmpfile();
	if (f == nullptr)
		throw std::runtime_error("scratch_stream: no temporary file");
	return f;
}
#else
#include <windows.h>

#include "windows_common.h"

#include <condition_variable>
#include <mutex>
#include <thread>

// Names as the program takes them: UTF-8, and a lone surrogate written as
// UTF-8 would write its value (the program's own converters).
static std::wstring widen(const std::string &s)
{
	std::wstring w(s.size() + 3, L'\0');
	if (!win_widen(s.c_str(), w.data(), w.size()))
		throw std::runtime_error("widen: not a name: " + s);
	w.resize(std::wcslen(w.c_str()));
	return w;
}

static std::string narrow(const std::wstring &w)
{
	std::string s(4 * w.size() + 5, '\0');
	if (!win_narrow(w.data(), w.size(), s.data(), s.size()))
		throw std::runtime_error("narrow: no room");
	s.resize(std::strlen(s.c_str()));
	return s;
}

std::wstring wide_path(const std::string &path)
{
	std::wstring w = widen(path);
	if (w.size() < MAX_PATH - 20 || w.rfind(L"\\\\?\\", 0) == 0)
		return w;
	DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
	std::wstring full(n, L'\0');
	full.resize(GetFullPathNameW(w.c_str(), n, full.data(), nullptr));
	if (full.rfind(L"\\\\", 0) == 0)
		return L"\\\\?\\UNC\\" + full.substr(2);
	return L"\\\\?\\" + full;
}

// One argument as the C runtime's parser of a command line reads it back.
static void quote(std::wstring &cmd, const std::wstring &arg)
{
	if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
		cmd += arg;
		return;
	}
	cmd += L'"';
	for (std::size_t i = 0;; i++) {
		std::size_t slashes = 0;
		while (i < arg.size() && arg[i] == L'\\') {
			i++;
			slashes++;
		}
		if (i == arg.size()) {
			cmd.append(2 * slashes, L'\\');
			break;
		}
		cmd.append(arg[i] == L'"' ? 2 * slashes + 1 : slashes, L'\\');
		cmd += arg[i];
	}
	cmd += L'"';
}

// The environment with the additions, in the form CreateProcessW takes.
static std::wstring environment(const std::vector<std::string> &add)
{
	std::vector<std::wstring> vars;
	wchar_t *block = GetEnvironmentStringsW();
	for (const wchar_t *p = block; *p != L'\0'; p += std::wcslen(p) + 1)
		vars.emplace_back(p);
	FreeEnvironmentStringsW(block);
	for (const auto &a : add) {
		std::wstring w = widen(a);
		std::wstring key = w.substr(0, w.find(L'=') + 1);
		std::erase_if(vars, [&](const std::wstring &v) {
			return CompareStringOrdinal(v.c_str(), static_cast<int>(std::min(v.size(), key.size())),
			    key.c_str(), static_cast<int>(key.size()), TRUE) == CSTR_EQUAL;
		});
		vars.push_back(w);
	}
	std::wstring env;
	for (const auto &v : vars)
		env += v + L'\0';
	return env + L'\0';
}

static void drain(HANDLE h, std::string &sink)
{
	char buf[4096];
	DWORD n;
	while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
		sink.append(buf, n);
	CloseHandle(h);
}

// Handles made inheritable for one child must not reach another started
// meanwhile, where they would hold its pipes open.
static std::mutex spawning;

// Standard output and error come back through pipes read by a thread each.
run_result run_veltrop(const std::vector<std::string> &args, const run_options &opt)
{
	if (!opt.prefix.empty() || opt.fsize_limit >= 0 || !opt.hold.calls.empty())
		throw std::runtime_error("run_veltrop: no wrapper commands, file size limits "
		    "or runs held by strace on Windows");
	std::wstring program = widen(opt.faults ? VELTROP_FAULTS_BIN : VELTROP_BIN);
	std::wstring cmd;
	quote(cmd, program);
	for (const auto &a : args) {
		cmd += L' ';
		quote(cmd, widen(a));
	}
	std::wstring env = environment(opt.env);
	std::wstring cwd = wide_path(opt.cwd);

	SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
	HANDLE in_r, in_w, out_r, out_w, err_r, err_w, out_file = nullptr;
	std::unique_lock<std::mutex> lock(spawning);
	if (!CreatePipe(&in_r, &in_w, &inherit, 1 << 16) ||
	    !CreatePipe(&out_r, &out_w, &inherit, 1 << 16) ||
	    !CreatePipe(&err_r, &err_w, &inherit, 1 << 16))
		throw std::runtime_error("run_veltrop: no pipes");
	SetHandleInformation(in_w, HANDLE_FLAG_INHERIT, 0);
	SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
	SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
	if (!opt.stdout_file.empty())
		out_file = CreateFileW(wide_path(opt.stdout_file).c_str(), GENERIC_WRITE,
		    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
	else if (opt.stdout_fails)	// open for reading only, so every write fails
		out_file = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
		    &inherit, OPEN_EXISTING, 0, nullptr);
	if (out_file == INVALID_HANDLE_VALUE)
		throw std::runtime_error("run_veltrop: can't open " + opt.stdout_file);

	STARTUPINFOW si = {};
	si.cb = sizeof si;
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdInput = in_r;
	si.hStdOutput = opt.close_stdout ? nullptr : out_file != nullptr ? out_file : out_w;
	si.hStdError = opt.close_stderr ? nullptr : opt.merge ? si.hStdOutput : err_w;
	PROCESS_INFORMATION pi;
	// wine reports ERROR_INTERNAL_ERROR when the new process died before
	// its start-up was done, before the program's first instruction: its
	// loader can fail so on a loaded machine. Nothing of the program ran,
	// so it is started again, a few times. Any other failure to start, or
	// this one on Windows itself, is the test's failure.
	BOOL started = FALSE;
	DWORD why = 0;
	for (int attempt = 1; attempt <= 5; attempt++) {
		started = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
		    CREATE_UNICODE_ENVIRONMENT, env.data(), cwd.empty() ? nullptr : cwd.c_str(),
		    &si, &pi);
		why = GetLastError();
		if (started || why != ERROR_INTERNAL_ERROR || !under_wine())
			break;
		std::fprintf(stderr, "run_veltrop: wine could not start the program (attempt %d): "
		    "%s\n", attempt, system_error_text(static_cast<int>(why)).c_str());
		Sleep(static_cast<DWORD>(200 * attempt));
	}
	CloseHandle(in_r);
	CloseHandle(out_w);
	CloseHandle(err_w);
	if (out_file != nullptr)
		CloseHandle(out_file);
	lock.unlock();
	if (!started) {
		CloseHandle(in_w);
		CloseHandle(out_r);
		CloseHandle(err_r);
		throw std::runtime_error("run_veltrop: can't start it: " +
		    system_error_text(static_cast<int>(why)));
	}
	CloseHandle(pi.hThread);

	run_result r;
	std::thread out_reader(drain, out_r, std::ref(r.out));
	// Standard error is read under a lock, so that a dialogue held step by
	// step can look at it as it comes.
	std::mutex err_lock;
	std::condition_variable err_grew;
	bool err_done = false;
	std::thread err_reader([&] {
		char buf[4096];
		DWORD n;
		while (ReadFile(err_r, buf, sizeof buf, &n, nullptr) && n > 0) {
			std::lock_guard<std::mutex> g(err_lock);
			r.err.append(buf, n);
			err_grew.notify_all();
		}
		CloseHandle(err_r);
		std::lock_guard<std::mutex> g(err_lock);
		err_done = true;
		err_grew.notify_all();
	});
	// A run that ends without reading all its input is fine: the writes
	// then fail on the broken pipe, which ends the feeder.
	HANDLE process = pi.hProcess;
	std::thread feeder([&opt, in_w, &r, &err_lock, &err_grew, &err_done, process] {
		auto put = [in_w](const std::string &s) {
			for (std::size_t off = 0; off < s.size();) {
				DWORD w;
				if (!WriteFile(in_w, s.data() + off, static_cast<DWORD>(s.size() - off),
					&w, nullptr))
					return false;
				off += w;
			}
			return true;
		};
		bool going = put(opt.input);
		for (const auto &step : opt.steps) {
			if (!going)
				break;
			std::unique_lock<std::mutex> g(err_lock);
			err_grew.wait(g, [&] {
				return err_done || r.err.find(step.prompt) != std::string::npos;
			});
			if (r.err.find(step.prompt) == std::string::npos)
				break;	// the run ended before it asked
			g.unlock();
			if (step.act)
				step.act();
			if (step.kill)
				TerminateProcess(process, 1);
			going = put(step.answer);
		}
		if (going && !opt.endless.empty())
			while (put(opt.endless))
				;
		CloseHandle(in_w);
	});

	if (WaitForSingleObject(pi.hProcess, opt.timeout * 1000) == WAIT_TIMEOUT) {
		TerminateProcess(pi.hProcess, 1);
		WaitForSingleObject(pi.hProcess, INFINITE);
		r.signal = 9;	// as if killed
	} else {
		DWORD code;
		GetExitCodeProcess(pi.hProcess, &code);
		r.status = static_cast<int>(code);
	}
	CloseHandle(pi.hProcess);
	feeder.join();
	out_reader.join();
	err_reader.join();
	return r;
}

std::string scratch_dir(const std::string &base)
{
	std::string root = base;
	if (root.empty()) {
		wchar_t t[MAX_PATH + 1];
		DWORD n = GetTempPathW(MAX_PATH + 1, t);
		if (n == 0 || n > MAX_PATH)
			throw std::runtime_error("scratch_dir: no temporary folder");
		root = narrow(std::wstring(t, n));
		while (!root.empty() && (root.back() == '\\' || root.back() == '/'))
			root.pop_back();
	}
	for (char &c : root)
		if (c == '\\')
			c = '/';
	static unsigned long long seq = GetTickCount64() * 7919 + GetCurrentProcessId();
	for (int tries = 0; tries < 100; tries++) {
		char name[32];
		std::snprintf(name, sizeof name, "/veltrop-test-%06llx", seq++ & 0xffffff);
		if (CreateDirectoryW(wide_path(root + name).c_str(), nullptr))
			return root + name;
		if (GetLastError() != ERROR_ALREADY_EXISTS)
			break;
	}
	throw std::runtime_error("scratch_dir: " + root);
}

// A mode without the owner's write bit makes the file read-only.
void write_file(const std::string &path, const std::string &bytes, unsigned mode)
{
	std::wstring w = wide_path(path);
	SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
	HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
	    FILE_ATTRIBUTE_NORMAL, nullptr);
	DWORD n = 0;
	bool ok = h != INVALID_HANDLE_VALUE && SetEndOfFile(h) &&
	    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) &&
	    n == bytes.size();
	if (h != INVALID_HANDLE_VALUE && !CloseHandle(h))
		ok = false;
	if (!ok || !SetFileAttributesW(w.c_str(), (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL
		    : FILE_ATTRIBUTE_READONLY))
		throw std::runtime_error("write_file: " + path);
}

std::string read_file(const std::string &path)
{
	HANDLE h = CreateFileW(wide_path(path).c_str(), GENERIC_READ,
	    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
	    nullptr);
	if (h == INVALID_HANDLE_VALUE)
		throw std::runtime_error("read_file: " + path);
	std::string s;
	drain(h, s);
	return s;
}

bool exists(const std::string &path)
{
	return GetFileAttributesW(wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> list_dir(const std::string &path)
{
	std::vector<std::string> names;
	std::wstring w = wide_path(path);
	while (!w.empty() && (w.back() == L'\\' || w.back() == L'/'))
		w.pop_back();
	WIN32_FIND_DATAW fd;
	HANDLE h = FindFirstFileW((w + L"\\*").c_str(), &fd);
	if (h == INVALID_HANDLE_VALUE)
		throw std::runtime_error("list_dir: " + path);
	do {
		if (std::wcscmp(fd.cFileName, L".") != 0 && std::wcscmp(fd.cFileName, L"..") != 0)
			names.push_back(narrow(fd.cFileName));
	} while (FindNextFileW(h, &fd));
	FindClose(h);
	return names;
}

// Read-only files and links too; a link to a folder goes, not what is in it.
static void remove_wide(const std::wstring &path)
{
	DWORD a = GetFileAttributesW(path.c_str());
	if (a == INVALID_FILE_ATTRIBUTES)
		return;
	SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
	if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) {
		DeleteFileW(path.c_str());
		return;
	}
	if ((a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
		WIN32_FIND_DATAW fd;
		HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &fd);
		if (h != INVALID_HANDLE_VALUE) {
			do {
				if (std::wcscmp(fd.cFileName, L".") != 0 &&
				    std::wcscmp(fd.cFileName, L"..") != 0)
					remove_wide(path + L"\\" + fd.cFileName);
			} while (FindNextFileW(h, &fd));
			FindClose(h);
		}
	}
	RemoveDirectoryW(path.c_str());
}

void remove_tree(const std::string &path)
{
	remove_wide(wide_path(path));
}

std::string system_error_text(int code)
{
	wchar_t w[512];
	DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
	    nullptr, static_cast<DWORD>(code), 0, w, sizeof w / sizeof *w, nullptr);
	while (n > 0 && (w[n - 1] == L'\r' || w[n - 1] == L'\n'))
		n--;
	return narrow(std::wstring(w, n));
}

// The C library's tmpfile() would make its file in the root of the drive.
std::FILE *scratch_stream()
{
	wchar_t folder[MAX_PATH + 1], name[MAX_PATH + 1];
	DWORD n = GetTempPathW(MAX_PATH + 1, folder);
	std::FILE *f = n == 0 || n > MAX_PATH || GetTempFileNameW(folder, L"vlt", 0, name) == 0
	    ? nullptr : _wfopen(name, L"w+bD");
	if (f == nullptr)
		throw std::runtime_error("scratch_stream: no temporary file");
	return f;
}

bool under_wine()
{
	HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
	return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

int mkdir(const char *path, unsigned)
{
	return CreateDirectoryW(wide_path(path).c_str(), nullptr) ? 0 : -1;
}

int link(const char *from, const char *to)
{
	return CreateHardLinkW(wide_path(to).c_str(), wide_path(from).c_str(), nullptr) ? 0 : -1;
}
#endif

#ifndef _WIN32
unmount::~unmount()
{
	umount2(path.c_str(), MNT_DETACH);
}

int locked_as_another_run(const std::string &path)
{
	write_file(path, "partial", 0600);
	int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
	if (fd == -1)
		return -1;
	struct flock lk = {};
	lk.l_type = F_WRLCK;
	lk.l_whence = SEEK_SET;
	if (fcntl(fd, F_SETLK, &lk) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

::testing::AssertionResult mount_view(const std::string &real, const std::string &view,
    const std::string &options)
{
	if (std::system("command -v bindfs >/dev/null 2>&1") != 0)
		return ::testing::AssertionFailure() << "bindfs is missing: scripts/install-deps race";
	if (mkdir(real.c_str(), 0755) != 0 || mkdir(view.c_str(), 0755) != 0)
		return ::testing::AssertionFailure() << "can't make " << real << " and " << view;
	if (std::system(("bindfs --no-allow-other " + options + " " + real + " " + view).c_str()) != 0)
		return ::testing::AssertionFailure() << "bindfs can't show " << real << " at " << view;
	return ::testing::AssertionSuccess();
}
#endif

bool under_ci()
{
	const char *ci = std::getenv("CI");
	return ci != nullptr && std::strcmp(ci, "true") == 0;
}

std::vector<std::string> as_user(unsigned uid, unsigned gid, const std::vector<unsigned> &groups)
{
	std::vector<std::string> p = {"setpriv", "--reuid=" + std::to_string(uid),
		"--regid=" + std::to_string(gid)};
	if (groups.empty()) {
		p.push_back("--clear-groups");
	} else {
		std::string g;
		for (unsigned id : groups)
			g += (g.empty() ? "" : ",") + std::to_string(id);
		p.push_back("--groups=" + g);
	}
	return p;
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
	std::size_t total = data.size() + 128;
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
