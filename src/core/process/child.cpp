/*
 * Starts a program with posix_spawn, follows it in one poll loop until it ends, and reports how it
 * ended and what it wrote. The loop watches both output pipes, the kill switches and, where Linux
 * offers one, a descriptor for the child itself. Each pipe has a reader that collects bytes and
 * cuts lines, and a guard holds the pid from spawn to reaping, so an exception still ends the
 * group. Whichever comes first, time-out or kill, is the one reported. Separately, the last
 * functions name a process by boot and start time, so a leftover group can be killed later.
 */
#include "core/process/child.hpp"
#include "core/process/scope.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/text/utf8.hpp"

extern char** environ;

namespace quorvane::core::process {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_message(int code) { return std::strerror(code); }

// Makes a pipe whose two ends are close-on-exec, so no other child inherits them.
void make_pipe(int fds[2]) {
#if defined(__linux__)
    // The flag is set in the same call that makes the pipe, so no other thread can spawn a child
    // between the two and leak the ends into it.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        // errno is copied first, because building the message may overwrite it.
        int code = errno;
        throw Error(os_message(code)).with_context("Failed to create pipe");
    }
#else
    // No pipe2 here; posix_spawn is given POSIX_SPAWN_CLOEXEC_DEFAULT on Apple systems, which
    // closes every descriptor the file actions do not name.
    if (::pipe(fds) != 0) {
        int code = errno;
        throw Error(os_message(code)).with_context("Failed to create pipe");
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
}

void set_nonblocking(int fd) {
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// An owned descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    // Not copyable: two owners would close the same number twice, and the second close could hit a
    // descriptor opened in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// posix_spawn attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    // Set only after the matching init succeeded, so the destructor never destroys an object that
    // was not initialised.
    bool attr_ok = false;
    bool actions_ok = false;
    ~SpawnSetup() {
        if (attr_ok) posix_spawnattr_destroy(&attr);
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    }
};

// The posix_spawn family returns its error code instead of setting errno, so the message is built
// from `rc`.
void check_spawn_call(int rc, const char* what) {
    if (rc != 0) throw Error(os_message(rc)).with_context(what);
}

// One output stream of the child: its pipe, the partial line and the collected bytes.
struct Reader {
    explicit Reader(Stream s) : stream(s) {}
    Stream stream;
    Fd fd;
    bool open = true;
    // When false, the bytes are not split into lines; run clears it for binary standard output.
    bool lines = true;
    bool capture = true;
    // What has arrived since the last line feed. It stays empty when there is no handler or
    // `lines` is false.
    std::string partial;
    std::string collected;

    // Takes off one carriage return at most: "ok\r" becomes "ok", "ok\r\r" becomes "ok\r". An
    // empty line is passed on as an empty text. Callers check first that `on_line` is set.
    void emit(std::string_view raw, const LineHandler& on_line) {
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        on_line(stream, text::to_utf8_lossy(raw));
    }

    // Cuts whole lines out of whatever chunk a read returned. With "ab" left over and "c\nde\nf"
    // arriving, `partial` is "abc\nde\nf"; "abc" and "de" are emitted while `start` moves from 0
    // to 4 to 7, and "f" stays for the next chunk. Decoding waits for the whole line, so a
    // character split between two reads is still decoded in one piece.
    void feed(const char* data, size_t size, const LineHandler& on_line) {
        if (capture) collected.append(data, size);
        if (!lines || !on_line) return;
        partial.append(data, size);
        size_t start = 0;
        for (;;) {
            size_t nl = partial.find('\n', start);
            if (nl == std::string::npos) break;
            emit(std::string_view(partial).substr(start, nl - start), on_line);
            start = nl + 1;
        }
        // Erased once after the loop, since erasing after each line would shift the rest of the
        // buffer every time.
        partial.erase(0, start);
    }

    // Ends the stream: text after the last line feed goes out as a line of its own, and `open`
    // becomes false so that the poll loop leaves the closed descriptor out.
    void finish(const LineHandler& on_line) {
        if (lines && on_line && !partial.empty()) emit(partial, on_line);
        partial.clear();
        open = false;
        fd.reset();
    }

    // Reads what is available now. Returns false at end of stream or on a read error.
    bool read_available(const LineHandler& on_line) {
        // Relies on the descriptor being non-blocking: the loop reads until the pipe is empty, and
        // a blocking read would then hang here and stall the other stream and the time-out.
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                feed(buf, static_cast<size_t>(n), on_line);
                continue;
            }
            // Zero comes only when every write end is closed, those inherited by grandchildren
            // included.
            if (n == 0) return false;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            return false;
        }
    }
};

// A pidfd becomes readable when the process ends, so poll can wait for the child along with its
// output. With -1, where the system has none or the call fails, run wakes up regularly to check
// instead.
int open_pidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? static_cast<int>(fd) : -1;
#else
    (void)pid;
    return -1;
#endif
}

// Owns a started child until it is reaped: kills its group and reaps it if the run leaves by
// an exception.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ~ChildGuard() {
        // Zero means already reaped. The check matters, because killpg with 0 would signal this
        // process's own group.
        if (pid_ <= 0) return;
        ::killpg(pid_, SIGKILL);
        int status = 0;
        // Waits without a limit, which is short after SIGKILL, and starts again when a signal
        // interrupts it. Without this the child would remain a zombie.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    pid_t pid() const { return pid_; }

    // Reaps without blocking. Returns true when the child has ended; fills `status`.
    bool try_reap(int& status) {
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // Once reaped, the number may be given to another process, so the guard forgets it
                // at once.
                pid_ = 0;
                return true;
            }
            if (r == 0) return false;
            if (errno == EINTR) continue;
            int code = errno;
            pid_ = 0;  // nothing left to reap (ECHILD)
            throw Error(os_message(code)).with_context("Failed to wait for child process");
        }
    }

private:
    pid_t pid_;
};

// Matches the constants and not numbers, since numbers differ between systems: SIGBUS is 7 on most
// Linux machines and 10 on macOS. A null result makes status_text print the number alone.
const char* signal_name(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
        default: return nullptr;
    }
}

}  // namespace

// ---- Environment ----

Environment Environment::current() {
    Environment env;
    // Each entry is split at its first '=', so "A=b=c" gives the name "A" and the value "b=c"; one
    // without '=' is skipped. Going through set keeps names unique: of two entries with the same
    // name, the later value wins.
    for (char** p = environ; p && *p; ++p) {
        std::string_view entry(*p);
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env.set(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

void Environment::set(std::string_view name, std::string_view value) {
    // Built before the search, so `value` may even be a view into the entry that is about to be
    // replaced.
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    for (auto& e : entries_) {
        // The '=' right after the name is part of the match, so "PATH" does not match "PATHEXT=x".
        // The size test comes first to keep that index within the text.
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
            e = std::move(entry);
            return;
        }
    }
    entries_.push_back(std::move(entry));
}

void Environment::unset(std::string_view name) {
    std::erase_if(entries_, [&](const std::string& e) {
        return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
               e[name.size()] == '=';
    });
}

std::optional<std::string> Environment::get(std::string_view name) const {
    for (const auto& e : entries_) {
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
            // An entry "A=" gives an empty text, which differs from nullopt for a name that is not
            // there.
            return e.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

// ---- KillSwitch ----

KillSwitch::KillSwitch() {
    make_pipe(fds_);
    // Keeps the write in kill from ever blocking the thread that calls it.
    set_nonblocking(fds_[1]);
}

KillSwitch::~KillSwitch() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
}

void KillSwitch::kill() noexcept {
    // Only the first call gets past this, so a single byte is ever written. Nothing here reads it
    // back, so the descriptor stays readable and every run sharing the switch sees it, even one
    // that starts polling later.
    if (fired_.exchange(true)) return;
    char byte = 1;
    ssize_t ignored = ::write(fds_[1], &byte, 1);
    (void)ignored;
}

// ---- Result ----

std::string Result::status_text() const {
    if (!started) return "not started";
    if (term_signal != 0) {
        std::string text = "signal: " + std::to_string(term_signal);
        if (const char* name = signal_name(term_signal)) text += std::string(" (") + name + ")";
        return text;
    }
    return "exit status: " + std::to_string(exit_code);
}

// ---- run ----

namespace {

// The child gets C strings, which end at the first NUL: a text holding one would reach the
// child cut short, as another argument than the caller meant. Refused before anything starts.
void refuse_nul_characters(const Command& command) {
    // The name is cut at its own NUL, so the error text holds none: "ls\0x" is reported as "ls".
    // Needs a non-empty argv, which run checks before calling.
    const std::string program = text::to_utf8_lossy(command.argv[0].substr(0, command.argv[0].find('\0')));
    for (std::size_t i = 0; i < command.argv.size(); ++i) {
        if (command.argv[i].find('\0') != std::string::npos) {
            throw Error("Argument " + std::to_string(i) + " of " + program + " holds a NUL character");
        }
    }
    if (command.env) {
        for (const auto& entry : command.env->entries()) {
            if (entry.find('\0') != std::string::npos) {
                throw Error("An environment entry for " + program + " holds a NUL character");
            }
        }
    }
    if (command.working_dir.native().find('\0') != std::string::npos) {
        throw Error("The working directory for " + program + " holds a NUL character");
    }
}

}  // namespace

Result run(const Command& command) {
    if (command.argv.empty()) throw Error("Empty command line");
    refuse_nul_characters(command);
    Result result;
    // The calling thread's scope (a request) kills this run too; held for the run's life.
    const std::shared_ptr<Scope> scope = current_scope();
    const KillSwitch* scope_switch = scope ? scope->kill_switch().get() : nullptr;
    // A switch that fires just after this check is not lost: its byte is still in the pipe when
    // the loop first polls.
    if ((command.kill_switch && command.kill_switch->fired()) || (scope_switch && scope_switch->fired())) {
        result.started = false;
        result.killed = true;
        return result;
    }

    Reader out(Stream::Stdout);
    Reader err(Stream::Stderr);
    out.lines = !command.binary_stdout;
    out.capture = command.capture_stdout;
    err.capture = command.capture_stderr;

    int out_fds[2];
    int err_fds[2];
    make_pipe(out_fds);
    // Each end gets an owner right away, so a failure of the second make_pipe or of any later step
    // closes what is already open.
    out.fd.reset(out_fds[0]);
    Fd out_w(out_fds[1]);
    make_pipe(err_fds);
    err.fd.reset(err_fds[0]);
    Fd err_w(err_fds[1]);
    // Only the reading ends. The flag belongs to the open pipe end and not to the number, so on a
    // writing end the child would get it too, and its writes would fail on a full pipe instead of
    // waiting.
    set_nonblocking(out.fd.get());
    set_nonblocking(err.fd.get());

    SpawnSetup setup;
    check_spawn_call(posix_spawnattr_init(&setup.attr), "posix_spawnattr_init");
    setup.attr_ok = true;
    check_spawn_call(posix_spawn_file_actions_init(&setup.actions), "posix_spawn_file_actions_init");
    setup.actions_ok = true;

    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    check_spawn_call(posix_spawnattr_setflags(&setup.attr, flags), "posix_spawnattr_setflags");
    // Group 0 makes the child's pid its group id, which is what lets killpg(pid) reach the child
    // and its descendants in that group.
    check_spawn_call(posix_spawnattr_setpgroup(&setup.attr, 0), "posix_spawnattr_setpgroup");
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    // The signal mask survives exec, so without this a signal blocked in the calling thread,
    // SIGTERM for instance, would stay blocked in the child.
    check_spawn_call(posix_spawnattr_setsigmask(&setup.attr, &empty_mask), "posix_spawnattr_setsigmask");
    // Ignored signals stay ignored across exec; give the child the default handling of the
    // ones a caller commonly ignores.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
        sigaddset(&defaults, sig);
    }
    check_spawn_call(posix_spawnattr_setsigdefault(&setup.attr, &defaults), "posix_spawnattr_setsigdefault");

    // File actions run in the child in the order they are added, so the standard streams are
    // settled before the descriptors above them are closed.
    if (command.stdin_mode == Stdin::Null) {
        check_spawn_call(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0),
                         "posix_spawn_file_actions_addopen");
    } else {
        check_spawn_call(posix_spawn_file_actions_addclose(&setup.actions, 0),
                         "posix_spawn_file_actions_addclose");
    }
    check_spawn_call(posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 1),
                     "posix_spawn_file_actions_adddup2");
    check_spawn_call(posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), 2),
                     "posix_spawn_file_actions_adddup2");
    // The descriptors the child keeps, above the three standard streams.
    std::vector<int> kept(command.inherit_fds.begin(), command.inherit_fds.end());
    // The closing loop further down walks upwards once, so it needs the numbers sorted and without
    // duplicates.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    for (const int fd : kept) {
        if (fd <= STDERR_FILENO) {
            throw Error("descriptor " + std::to_string(fd) + " would replace a standard stream of the child")
                .with_context("Failed to pass a descriptor");
        }
    }
#if defined(__APPLE__)
    for (const int fd : kept) {
        check_spawn_call(posix_spawn_file_actions_addinherit_np(&setup.actions, fd),
                         "posix_spawn_file_actions_addinherit_np");
    }
#else
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Nothing but the three standard streams and the kept descriptors: one this process opened
    // without close-on-exec (a server's listener or a client's connection) must not live on in a
    // child, where it would keep the port bound or the connection open after this process let
    // go. Below the highest kept one the others are closed one by one (a close of a number that
    // is not open is no failure of the spawn), above it all at once.
    int next = STDERR_FILENO + 1;
    // With 5 and 7 kept, this closes 3 and 4, skips 5, closes 6, skips 7 and leaves `next` at 8,
    // where the close of all higher numbers begins. With nothing kept, `next` stays 3.
    for (const int fd : kept) {
        for (; next < fd; ++next) {
            check_spawn_call(posix_spawn_file_actions_addclose(&setup.actions, next),
                             "posix_spawn_file_actions_addclose");
        }
        next = fd + 1;
    }
#endif
    for (const int fd : kept) {
        // The same number on both sides: the child's copy loses close-on-exec, the caller's keeps it.
        check_spawn_call(posix_spawn_file_actions_adddup2(&setup.actions, fd, fd),
                         "posix_spawn_file_actions_adddup2");
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    check_spawn_call(posix_spawn_file_actions_addclosefrom_np(&setup.actions, next),
                     "posix_spawn_file_actions_addclosefrom_np");
#endif
#endif
    if (!command.working_dir.empty()) {
        check_spawn_call(
            posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir.c_str()),
            "posix_spawn_file_actions_addchdir_np");
    }

    std::vector<char*> argv;
    argv.reserve(command.argv.size() + 1);
    // These pointers, like those in `envp`, refer to strings owned elsewhere, which must stay
    // unchanged until the spawn returns. The cast only fits the C signature; posix_spawn does not
    // write to the texts.
    for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Declared outside the branch so that the copy outlives it, as `envp` points into its strings.
    Environment env_copy;
    const Environment* env = nullptr;
    if (command.env) {
        env = &*command.env;
    } else {
        env_copy = Environment::current();
        env = &env_copy;
    }
    std::vector<char*> envp;
    envp.reserve(env->entries().size() + 1);
    for (const auto& e : env->entries()) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    bool bare_name = command.argv[0].find('/') == std::string::npos;
    int rc = bare_name
                 ? ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data())
                 : ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) throw SpawnError(rc, os_message(rc));

    // From here on an exception, from on_start or on_line too, kills the group and reaps the
    // child.
    ChildGuard child(pid);
    // The parent's copies of the writing ends must go, or its reads would never see the end of the
    // streams.
    out_w.reset();
    err_w.reset();
    // Opened while the child is still unreaped, so the pid cannot have passed to another process.
    Fd pidfd(open_pidfd(pid));

    if (command.on_start) command.on_start(pid);

    // Taken after on_start returns, so time spent in that callback does not count towards the
    // time-out.
    const auto started_at = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (command.timeout) deadline = started_at + *command.timeout;
    std::optional<Clock::time_point> kill_deadline;  // SIGKILL after SIGTERM's grace
    bool kill_sent = false;
    bool switch_seen = false;
    bool scope_seen = false;
    int status = 0;

    // Runs at most once, as callers check that neither `timed_out` nor `killed` is set yet. With a
    // grace of 2000 ms it sends SIGTERM and sets `kill_deadline` two seconds ahead; the loop then
    // sends SIGKILL if the child is still there.
    auto start_kill = [&]() {
        if (command.term_grace.count() > 0) {
            ::killpg(pid, SIGTERM);
            kill_deadline = Clock::now() + command.term_grace;
        } else {
            ::killpg(pid, SIGKILL);
            kill_sent = true;
        }
    };

    for (;;) {
        // Comes before the deadline check, so a child found to have ended is not reported as timed
        // out.
        if (child.try_reap(status)) break;

        auto now = Clock::now();
        if (deadline && !result.timed_out && !result.killed && now >= *deadline) {
            result.timed_out = true;
            start_kill();
        }
        if (kill_deadline && !kill_sent && now >= *kill_deadline) {
            ::killpg(pid, SIGKILL);
            kill_sent = true;
        }

        // Without a pidfd the end of the child is noticed by checking every few milliseconds.
        int wait_ms = pidfd.get() >= 0 ? -1 : 20;
        // Shortens the wait so that poll returns by `t`. The cast drops fractions, hence the added
        // 1: with 2.4 ms left it waits 3 ms, and with 0.4 ms left 1 ms instead of spinning on 0. A
        // moment already past gives 0, and the cap keeps the value within int; after an early wake
        // the loop simply works it out again.
        auto limit_to = [&](Clock::time_point t) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
            if (ms < 0) ms = 0;
            if (wait_ms < 0 || ms < wait_ms) wait_ms = static_cast<int>(std::min<long long>(ms, 1 << 30));
        };
        // Left out once a time-out or kill is under way, because a deadline in the past would make
        // every wait zero.
        if (deadline && !result.timed_out && !result.killed) limit_to(*deadline);
        if (kill_deadline && !kill_sent) limit_to(*kill_deadline);

        // Room for the most the loop can add: two streams, two switches and the pidfd. Indexes
        // start at -1 and stay so for an entry that was not added this round.
        pollfd fds[5];
        int n = 0;
        int out_i = -1, err_i = -1, switch_i = -1, scope_i = -1, pid_i = -1;
        if (out.open) { out_i = n; fds[n++] = {out.fd.get(), POLLIN, 0}; }
        if (err.open) { err_i = n; fds[n++] = {err.fd.get(), POLLIN, 0}; }
        // Once seen, the switch is no longer polled; its byte is never taken out, so poll would
        // return at once each time.
        if (command.kill_switch && !switch_seen) {
            switch_i = n;
            fds[n++] = {command.kill_switch->wait_fd(), POLLIN, 0};
        }
        if (scope_switch && !scope_seen) {
            scope_i = n;
            fds[n++] = {scope_switch->wait_fd(), POLLIN, 0};
        }
        if (pidfd.get() >= 0) { pid_i = n; fds[n++] = {pidfd.get(), POLLIN, 0}; }

        int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (ready < 0) {
            // Goes back to the top, so the child and the deadlines are checked afresh.
            if (errno == EINTR) continue;
            int code = errno;
            throw Error(os_message(code)).with_context("Failed to poll child process");
        }
        // Any event counts, not just POLLIN, since a closed pipe may report only a hang-up. The
        // read then finds the end and finish closes the stream.
        if (out_i >= 0 && fds[out_i].revents != 0 && !out.read_available(command.on_line)) {
            out.finish(command.on_line);
        }
        if (err_i >= 0 && fds[err_i].revents != 0 && !err.read_available(command.on_line)) {
            err.finish(command.on_line);
        }
        if (switch_i >= 0 && fds[switch_i].revents != 0) {
            switch_seen = true;
            // If a time-out or another switch came first, that cause stands and no second kill
            // sequence starts.
            if (!result.timed_out && !result.killed) {
                result.killed = true;
                start_kill();
            }
        }
        if (scope_i >= 0 && fds[scope_i].revents != 0) {
            scope_seen = true;
            if (!result.timed_out && !result.killed) {
                result.killed = true;
                start_kill();
            }
        }
        (void)pid_i;  // readable pidfd: the child ended; try_reap at the top takes it
    }

    if (result.timed_out || result.killed) {
        // The leader is gone; take down whatever it left in its group.
        ::killpg(pid, SIGKILL);
    }

    // What the child wrote before it ended is in the pipes now; take it and stop.
    if (out.open) {
        // The pipe is non-blocking, so this returns once it is empty, even if a grandchild still
        // holds the other end.
        out.read_available(command.on_line);
        out.finish(command.on_line);
    }
    if (err.open) {
        err.read_available(command.on_line);
        err.finish(command.on_line);
    }

    // Only one of the two fields is filled; the other keeps its default. A child that answers
    // SIGTERM by exiting with 0 has exit code 0 here, yet success() is false because `timed_out`
    // or `killed` is set.
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    if (command.binary_stdout) {
        result.out = std::move(out.collected);
    } else {
        // Decoded as a whole at the end, so a character that fell across two reads is not damaged.
        result.out = text::to_utf8_lossy(out.collected);
    }
    result.err = text::to_utf8_lossy(err.collected);
    return result;
}

std::string path_argument(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::string(path);
    bool risky = path.front() == '-';
    if (!risky) {
        size_t colon = path.find(':');
        size_t slash = path.find('/');
        // A colon counts only before the first slash: "a:b/c" becomes "./a:b/c", while "dir/a:b"
        // is returned as it is.
        risky = colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash);
    }
    if (!risky) return std::string(path);
    return "./" + std::string(path);
}

namespace {

// Reads to the end instead of asking for the size, because files under /proc commonly report a
// size of 0. Only a failed open gives nullopt.
std::optional<std::string> read_small_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            // Checked after each chunk of up to 4096 bytes, so the text can pass 65536 by at most
            // one chunk.
            if (text.size() > 65536) break;
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return text;
}

struct ProcStat {
    long long pgrp = 0;
    std::string start_ticks;
};

// Fields 5 (pgrp) and 22 (starttime) of /proc/<pid>/stat; the command name (field 2) may hold
// blanks and parentheses, so the fields are counted from the last ')'.
std::optional<ProcStat> read_proc_stat(pid_t pid) {
    auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields;  // fields[0] is field 3 (state)
    size_t i = close + 1;
    while (i < text->size()) {
        while (i < text->size() && (*text)[i] == ' ') ++i;
        size_t j = text->find(' ', i);
        if (j == std::string::npos) j = text->size();
        if (j > i) fields.push_back(text->substr(i, j - i));
        i = j;
    }
    // The list starts at field 3, so field n sits at index n - 3: pgrp at 2 and starttime at 19,
    // which takes at least 20 entries. For "42 (a b) S 1 42 ..." the list begins "S", "1", "42",
    // and the group is 42.
    if (fields.size() < 20) return std::nullopt;
    ProcStat st;
    try {
        st.pgrp = std::stoll(fields[2]);
    } catch (...) {
        return std::nullopt;
    }
    st.start_ticks = fields[19];
    while (!st.start_ticks.empty() && (st.start_ticks.back() == '\n')) st.start_ticks.pop_back();
    return st;
}

std::optional<std::string> boot_id() {
    auto text = read_small_file("/proc/sys/kernel/random/boot_id");
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    if (text->empty()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> process_identity(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto boot = boot_id();
    auto st = read_proc_stat(pid);
    // Both halves are required: start times count from boot, so without the boot id an equal value
    // after a restart could name another process.
    if (!boot || !st || st->start_ticks.empty()) return std::nullopt;
    return *boot + ":" + st->start_ticks;
}

bool kill_group_if_same(pid_t pid, std::string_view identity) {
    // Never a pid that would widen the signal (0 and below name groups or every process), nor
    // this process or its own group.
    if (pid <= 1 || identity.empty() || pid == ::getpid() || pid == ::getpgrp()) return false;
    auto now = process_identity(pid);
    if (!now || *now != identity) return false;
    auto st = read_proc_stat(pid);
    // A process that does not lead the group numbered `pid` is left alone, because the signal
    // below goes to that group and not to the single process.
    if (!st || st->pgrp != static_cast<long long>(pid)) return false;
    return ::kill(-pid, SIGKILL) == 0;
}

}  // namespace quorvane::core::process
