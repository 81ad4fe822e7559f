// Helpers every test binary shares: running programs, capturing the test
// process's own diagnostics, acting as nobody, scratch directories and
// file facts.
#include "testing/testing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "config.h"
#include "support/diagnostics.h"

extern char **environ;

static std::vector<std::string> child_environment(const RunOptions &options)
{
    std::vector<std::string> result;
    auto overridden = [&](const std::string &entry) {
        std::string name = entry.substr(0, entry.find('='));
        for (const std::string &u : options.unset)
            if (u == name)
                return true;
        for (const std::string &e : options.env)
            if (e.substr(0, e.find('=')) == name)
                return true;
        return false;
    };
    for (char **e = environ; *e != nullptr; e++)
        if (!overridden(*e))
            result.push_back(*e);
    for (const std::string &e : options.env)
        result.push_back(e);
    return result;
}

static std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    for (std::string &s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

[[noreturn]] static void run_child(const std::string &program,
                                   std::vector<std::string> argv,
                                   std::vector<std::string> env,
                                   const RunOptions &options, int in_fd,
                                   int out_fd, int err_fd)
{
    if (options.stdin_closed)
        close(0);
    else
        dup2(in_fd, 0);
    switch (options.out) {
    case StdoutTo::CLOSED:
        close(1);
        break;
    default:
        dup2(out_fd, 1);
        break;
    }
    if (options.stderr_closed)
        close(2);
    else
        dup2(err_fd, 2);
    // Whatever the test binary holds open (gtest's files, a test's own
    // descriptors) stays out of the child unless asked for.
    unsigned low = 3;
    for (int fd : options.inherit) {
        if (static_cast<unsigned>(fd) > low)
            close_range(low, static_cast<unsigned>(fd) - 1, 0);
        low = std::max(low, static_cast<unsigned>(fd) + 1);
    }
    close_range(low, ~0U, 0);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        _exit(126);
    const rlimit limit = {options.max_open_files, options.max_open_files};
    if (options.max_open_files != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0)
        _exit(126);
    std::vector<char *> av = pointers(argv);
    std::vector<char *> ev = pointers(env);
    if (options.as_nobody)
        execvpe("setpriv", av.data(), ev.data());
    else
        execve(program.c_str(), av.data(), ev.data());
    _exit(127);
}

static int open_stdout_target(const RunOptions &options, int pipe_write)
{
    switch (options.out) {
    case StdoutTo::DEV_FULL:
        return open("/dev/full", O_WRONLY);
    case StdoutTo::FILE:
        return open(options.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                    0644);
    default:
        return pipe_write;
    }
}

RunResult run_program(const std::string &program,
                      const std::vector<std::string> &args,
                      const RunOptions &options_in)
{
    RunOptions options = options_in;
    std::sort(options.inherit.begin(), options.inherit.end());
    std::vector<std::string> argv;
    if (options.as_nobody) {
        if (geteuid() != 0)
            throw std::logic_error("running as nobody needs root: skip "
                                   "the test with SKIP_UNLESS_ROOT");
        argv = nobody_prefix();
        argv.push_back(program);
    } else {
        argv.push_back(options.argv0.empty() ? program : options.argv0);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = child_environment(options);

    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    int out_target = open_stdout_target(options, out[1]);
    if (out_target < 0)
        throw std::runtime_error("cannot open the standard output target");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        run_child(program, argv, env, options, in[0], out_target, err[1]);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (out_target != out[1])
        close(out_target);

    // Feed standard input and drain both outputs together so that neither
    // side can block on a full pipe.
    signal(SIGPIPE, SIG_IGN);
    RunResult result = {0, "", ""};
    size_t fed = 0;
    int in_fd = in[1];
    if (options.stdin_text.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    int fds[2] = {out[0], err[0]};
    std::string *sinks[2] = {&result.out, &result.err};
    while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
        pollfd p[3];
        int n = 0;
        for (int k = 0; k < 2; k++)
            p[n++] = {fds[k], POLLIN, 0};
        p[n++] = {in_fd, POLLOUT, 0};
        if (poll(p, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("poll failed");
        }
        for (int k = 0; k < 2; k++) {
            if (fds[k] < 0 || p[k].revents == 0)
                continue;
            char buffer[4096];
            ssize_t got = read(fds[k], buffer, sizeof buffer);
            if (got <= 0) {
                close(fds[k]);
                fds[k] = -1;
            } else {
                sinks[k]->append(buffer, static_cast<size_t>(got));
            }
        }
        if (in_fd >= 0 && p[2].revents != 0) {
            ssize_t put = write(in_fd, options.stdin_text.data() + fed,
                                options.stdin_text.size() - fed);
            if (put > 0)
                fed += static_cast<size_t>(put);
            if (put <= 0 || fed == options.stdin_text.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    result.status =
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
        "/dastrel-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir()
{
    // Tests leave unreadable and very deep trees behind; let chmod and rm
    // deal with both.
    std::string command =
        "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    if (system(command.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", path.c_str());
}

void write_file(const std::string &path, const std::string &content)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot create " + path);
    fwrite(content.data(), 1, content.size(), f);
    if (fclose(f) != 0)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        throw std::runtime_error("cannot open " + path);
    std::string content;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, f)) > 0)
        content.append(buffer, got);
    fclose(f);
    return content;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

struct stat status_of(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path << ": " << strerror(errno);
    return st;
}

int mode_of(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

void make_socket(const std::string &path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path) << path;
    path.copy(address.sun_path, path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(0,
              bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address))
        << path << ": " << strerror(errno);
    close(fd);
}

void make_fifo(const std::string &path, mode_t mode)
{
    ASSERT_EQ(0, mkfifo(path.c_str(), mode)) << path << ": " << strerror(errno);
}

static std::string
catalog_bytes(const std::vector<std::pair<std::string, std::string>> &entries)
{
    uint32_t n = static_cast<uint32_t>(entries.size());
    uint32_t originals = 28, translations = originals + 8 * n;
    uint32_t strings = translations + 8 * n;
    std::vector<uint32_t> header = {0x950412de,   0, n,      originals,
                                    translations, 0, strings};
    std::vector<uint32_t> tables;
    std::string text;
    for (int side = 0; side < 2; side++)
        for (const auto &e : entries) {
            const std::string &s = side == 0 ? e.first : e.second;
            tables.push_back(static_cast<uint32_t>(s.size()));
            tables.push_back(strings + static_cast<uint32_t>(text.size()));
            text += s + '\0';
        }
    std::string out;
    for (uint32_t word : header)
        out.append(reinterpret_cast<const char *>(&word), 4);
    for (uint32_t word : tables)
        out.append(reinterpret_cast<const char *>(&word), 4);
    return out + text;
}

void write_catalog(
    const std::string &dir, const std::string &locale,
    const std::vector<std::pair<std::string, std::string>> &entries)
{
    std::string messages = dir + "/" + locale;
    if (mkdir(messages.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + messages);
    messages += "/LC_MESSAGES";
    if (mkdir(messages.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + messages);
    write_file(messages + "/" TEXT_DOMAIN ".mo", catalog_bytes(entries));
}

std::vector<std::string> entries_of(const std::string &path)
{
    std::vector<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return names;
    while (const dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

RunResult run_built(const std::string &name,
                    const std::vector<std::string> &args, RunOptions options)
{
    if (options.argv0.empty())
        options.argv0 = name;
    return run_program(BIN_DIR "/" + name, args, options);
}

pid_t start_program(const std::vector<std::string> &argv,
                    const std::string &cwd, const std::string &err_file,
                    const std::vector<std::string> &env)
{
    std::vector<char *> av;
    for (const std::string &word : argv)
        av.push_back(const_cast<char *>(word.c_str()));
    av.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM})
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = open("/dev/null", O_RDWR);
    int err = err_file.empty()
                  ? null
                  : open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || err < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 ||
        dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0)
        _exit(126);
    close_range(3, ~0U, 0);
    for (const std::string &word : env)
        putenv(const_cast<char *>(word.c_str()));
    execvp(av[0], av.data());
    _exit(127);
}

int wait_program(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> nobody_prefix()
{
    return {"setpriv", "--reuid=" + std::to_string(nobody_uid),
            "--regid=" + std::to_string(nobody_gid), "--clear-groups", "--"};
}

void become_nobody()
{
    if (geteuid() != 0)
        return;
    if (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0 ||
        setuid(nobody_uid) != 0) {
        fprintf(stderr, "cannot become nobody: %s\n", strerror(errno));
        _exit(2);
    }
}

void name_program(const char *name)
{
    program_invocation_name = const_cast<char *>(name);
    program_name = name;
}

Captured capture_output(const std::function<bool()> &body)
{
    FILE *sinks[2] = {tmpfile(), tmpfile()};
    if (sinks[0] == nullptr || sinks[1] == nullptr)
        throw std::runtime_error("tmpfile failed");
    fflush(stdout);
    fflush(stderr);
    int saved[2] = {dup(1), dup(2)};
    dup2(fileno(sinks[0]), 1);
    dup2(fileno(sinks[1]), 2);
    char *saved_invocation = program_invocation_name;
    const char *saved_name = program_name;
    name_program("prog");
    bool ok = body();
    program_invocation_name = saved_invocation;
    program_name = saved_name;
    fflush(stdout);
    fflush(stderr);
    std::string text[2];
    for (int k = 0; k < 2; k++) {
        dup2(saved[k], k + 1);
        close(saved[k]);
        int fd = fileno(sinks[k]);
        char buffer[4096];
        ssize_t got;
        lseek(fd, 0, SEEK_SET);
        while ((got = read(fd, buffer, sizeof buffer)) > 0)
            text[k].append(buffer, static_cast<size_t>(got));
        fclose(sinks[k]);
    }
    return {ok, text[0], text[1]};
}

std::string literal(const std::string &text)
{
    std::string pattern;
    for (char c : text) {
        if (std::string("\\^$.[]|()*+?{}").find(c) != std::string::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

std::string exactly(const std::string &text)
{
    std::string pattern = "^";
    pattern += literal(text);
    pattern += '$';
    return pattern;
}

RunResult run_test(const std::vector<std::string> &words, RunOptions options)
{
    return run_built("test", words, std::move(options));
}

RunResult run_install(const TempDir &dir, const std::vector<std::string> &args,
                      RunOptions options)
{
    if (options.cwd.empty())
        options.cwd = dir.path;
    return run_built("install", args, std::move(options));
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string find_in_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string found = dir + "/" + name;
        if (!dir.empty() && access(found.c_str(), X_OK) == 0)
            return found;
    }
    return "";
}

std::string access_list_granting_nobody()
{
    std::string list;
    auto put = [&list](uint32_t value, size_t bytes) {
        for (size_t i = 0; i < bytes; i++)
            list += static_cast<char>(value >> (8 * i) & 0xff);
    };
    put(2, 4); // the format's version
    struct Entry {
        uint32_t tag, permissions, id;
    };
    for (Entry e : {Entry{0x01, 7, 0xffffffff},
                    {0x02, 7, nobody_uid},
                    {0x04, 5, 0xffffffff},
                    {0x10, 7, 0xffffffff},
                    {0x20, 5, 0xffffffff}}) {
        put(e.tag, 2);
        put(e.permissions, 2);
        put(e.id, 4);
    }
    return list;
}
