#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

const char tmpname[] = "tmpqavconv.$$$";

static std::string drain(int fd)
{
	std::string s;
	char buf[4096];
	lseek(fd, 0, SEEK_SET);
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, static_cast<std::size_t>(n));
	close(fd);
	return s;
}

run_result run_veltrop(const std::vector<std::string> &args, const run_options &opt)
{
	int out = memfd_create("out", 0), err = memfd_create("err", 0);
	int in[2];
	if (out == -1 || err == -1 || pipe(in) == -1)
		throw std::runtime_error("run_veltrop: no descriptors");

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
		dup2(out, 1);
		dup2(opt.merge ? out : err, 2);
		close(in[0]);
		close(in[1]);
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
	signal(SIGPIPE, SIG_IGN);
	std::size_t off = 0;
	while (off < opt.input.size()) {
		ssize_t w = write(in[1], opt.input.data() + off, opt.input.size() - off);
		if (w <= 0)
			break;
		off += static_cast<std::size_t>(w);
	}
	close(in[1]);

	int ws;
	waitpid(pid, &ws, 0);
	run_result r;
	if (WIFEXITED(ws))
		r.status = WEXITSTATUS(ws);
	else if (WIFSIGNALED(ws))
		r.signal = WTERMSIG(ws);
	r.out = drain(out);
	r.err = drain(err);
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

std::string qav_file(std::uint8_t type, const std::string &name, unsigned param1,
    unsigned param2, const std::string &data)
{
	return "ZXF1" + tape_header_bytes(type, name, static_cast<unsigned>(data.size()),
	    param1, param2) + data;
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
	for (unsigned char c : h)
		sum += c;
	h += static_cast<char>(sum & 0xff);
	return h + data;
}
