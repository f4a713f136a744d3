// test-labels: core
#include "core/process/child.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace qp = quorvane::core::process;
using namespace std::chrono_literals;

namespace {

// True while a process with this pid exists and is not a zombie waiting for its parent.
bool process_alive(pid_t pid) {
    // Signal 0 delivers nothing, it just asks the kernel whether the pid can be signalled. A
    // zombie still passes this check, so the state in /proc has to be read as well.
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;  // no /proc: kill(0) succeeded
    std::string line;
    std::getline(stat, line);
    // The second field is the command name in parentheses, and that name may hold spaces or a ')'
    // of its own, so the search runs from the end. In "123 (sleep) Z 1" the last ')' is at index
    // 10 and the state letter at 12, hence close + 2.
    auto close = line.rfind(')');
    // A line that is empty or cut short, as when the process vanishes between kill() and the read,
    // counts as alive. wait_dead() then simply asks again on its next turn.
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// Polls process_alive() up to 200 times with 10 ms between, so about two seconds, and returns
// false if the process outlives that. Polling is needed for a grandchild, because waitpid() works
// for direct children alone.
bool wait_dead(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (!process_alive(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(ChildProcess, CapturesBothStreamsAndExitStatus) {
    // The doubled backslashes reach printf in the shell as \n and \r\n. The captured text must
    // keep those line ends as they are, unlike the lines handed to on_line.
    auto r = qp::run({.argv = {"sh", "-c", "printf 'a\\nb'; printf 'e1\\r\\n' >&2; exit 3"}});
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.status_text(), "exit status: 3");
    EXPECT_EQ(r.out, "a\nb");
    EXPECT_EQ(r.err, "e1\r\n");
}

TEST(ChildProcess, DeliversLinesOfEachStreamWithoutLineEnds) {
    std::vector<std::pair<qp::Stream, std::string>> lines;
    // The printf ends one line with CR LF and leaves the last without a line end. Both must arrive
    // bare, and "last" must be delivered although no newline closes it.
    auto r = qp::run({.argv = {"sh", "-c", "echo one; echo two >&2; printf 'three\\r\\nlast'"},
                      .on_line = [&](qp::Stream s, std::string_view l) { lines.emplace_back(s, l); }});
    ASSERT_TRUE(r.success());
    std::vector<std::pair<qp::Stream, std::string>> out_lines, err_lines;
    // The two streams are separate pipes, so the order in which their lines interleave is not
    // fixed. Sorting them apart first leaves the order within one stream, which can be checked.
    for (auto& l : lines) (l.first == qp::Stream::Stdout ? out_lines : err_lines).push_back(l);
    ASSERT_EQ(out_lines.size(), 3u);
    EXPECT_EQ(out_lines[0].second, "one");
    EXPECT_EQ(out_lines[1].second, "three");
    EXPECT_EQ(out_lines[2].second, "last");
    ASSERT_EQ(err_lines.size(), 1u);
    EXPECT_EQ(err_lines[0].second, "two");
}

TEST(ChildProcess, ReplacesInvalidUtf8InOutputAndLines) {
    std::string line;
    // Octal 377 is the byte 0xFF, which cannot occur in valid UTF-8. It becomes U+FFFD, the bytes
    // EF BF BD, in the collected text and in the line callback alike.
    auto r = qp::run({.argv = {"printf", "ok\\377\\n"},
                      .on_line = [&](qp::Stream, std::string_view l) { line = l; }});
    EXPECT_EQ(r.out, "ok\xEF\xBF\xBD\n");
    EXPECT_EQ(line, "ok\xEF\xBF\xBD");
}

TEST(ChildProcess, BinaryStdoutKeepsRawBytes) {
    auto r = qp::run({.argv = {"printf", "\\377\\000x"}, .binary_stdout = true});
    // The length 3 is needed because the expected text holds a NUL: built from the bare literal,
    // the string would stop after the first byte.
    EXPECT_EQ(r.out, std::string("\xFF\0x", 3));
}

TEST(ChildProcess, MissingProgramIsASpawnError) {
    try {
        qp::run({.argv = {"quorvane-no-such-program-xyz"}});
        FAIL() << "expected SpawnError";
    } catch (const qp::SpawnError& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
    EXPECT_THROW(qp::run({.argv = {"/nonexistent/dir/prog"}}), qp::SpawnError);
}

TEST(ChildProcess, PassesArgumentsVerbatimWithoutAShell) {
    // printf applies its format again for each further argument, so every argument comes out
    // followed by '|'. A shell in between would have expanded $HOME and * and split off the text
    // after the semicolon.
    auto r = qp::run({.argv = {"printf", "%s|", "a b", "$HOME", "*", "; rm -rf x"}});
    EXPECT_EQ(r.out, "a b|$HOME|*|; rm -rf x|");
}

TEST(ChildProcess, ATextHoldingANulIsRefusedBeforeAnythingStarts) {
    quorvane::testing::TempDir dir;
    const auto marker = dir.path() / "started";
    const std::string touch = "touch " + marker.string();
    using namespace std::string_literals;
    auto env = qp::Environment::current();
    // The s suffix takes the length of the literal, so the NUL and the 'b' after it stay in the
    // value. A plain const char* would end at 'a', and the case would test nothing.
    env.set("QV_CHILD_TEST", "a\0b"s);
    struct Case {
        const char* what;
        qp::Command command;
        std::string message;
    };
    // Argument numbers in the messages are argv indexes from 0: sh is 0, -c is 1, the touch
    // command 2 and the text with the NUL 3. The program is named without what follows its NUL, so
    // "sh\0x" appears as sh.
    const Case kCases[] = {
        {"an argument", {.argv = {"sh", "-c", touch, "name\0--rest"s}}, "Argument 3 of sh holds a NUL character"},
        {"the program", {.argv = {"sh\0x"s, "-c", touch}}, "Argument 0 of sh holds a NUL character"},
        {"an environment entry", {.argv = {"sh", "-c", touch}, .env = env},
         "An environment entry for sh holds a NUL character"},
        {"the working directory", {.argv = {"sh", "-c", touch}, .working_dir = dir.path().string() + "\0x"s},
         "The working directory for sh holds a NUL character"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        try {
            qp::run(c.command);
            ADD_FAILURE() << "the command ran";
        } catch (const qp::SpawnError& e) {
            // Handlers are tried in order, so this one stands before the one for quorvane::Error
            // to keep a failed start apart from a refusal.
            ADD_FAILURE() << "a refusal, not a failed start: " << e.what();
        } catch (const quorvane::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Every case carries the touch command, so a child started with its text cut at the NUL
        // would still run it and leave the marker behind.
        EXPECT_FALSE(std::filesystem::exists(marker)) << "a child started with its text cut at the NUL";
    }
}

TEST(ChildProcess, UsesTheExplicitEnvironment) {
    auto env = qp::Environment::current();
    env.set("QV_CHILD_TEST", "first");
    env.set("QV_CHILD_TEST", "second");
    env.unset("HOME");
    EXPECT_EQ(env.get("QV_CHILD_TEST"), "second");
    // ${HOME-unset} without a colon yields "unset" when the variable is missing but not when it is
    // empty. This tells a real unset() from setting an empty value.
    auto r = qp::run({.argv = {"sh", "-c", "echo \"$QV_CHILD_TEST:${HOME-unset}\""}, .env = env});
    EXPECT_EQ(r.out, "second:unset\n");
    EXPECT_EQ(::getenv("QV_CHILD_TEST"), nullptr) << "the caller's environment must not change";
}

TEST(ChildProcess, StdinIsEmptyAndWorkingDirectoryApplies) {
    quorvane::testing::TempDir dir;
    // cat ends at once when its input is at end of file, and anything it did read would stand
    // before the output of pwd.
    auto r = qp::run({.argv = {"sh", "-c", "cat; pwd"}, .working_dir = dir.path()});
    // The temporary directory may be reached through a symbolic link, while pwd prints the
    // resolved path, so the expected path is resolved too.
    EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ChildProcess, RunsInItsOwnProcessGroup) {
    pid_t child_pid = 0;
    auto r = qp::run({.argv = {"sh", "-c", "ps -o pgid= -p $$"},
                      .on_start = [&](pid_t pid) { child_pid = pid; }});
    ASSERT_TRUE(r.success()) << r.err;
    // $$ is the pid of the shell itself. A group id equal to the pid passed to on_start means that
    // the child leads its group, which is what lets a kill reach its descendants.
    EXPECT_EQ(std::stol(r.out), child_pid);
    EXPECT_NE(std::stol(r.out), ::getpgrp());
}

TEST(ChildProcess, TimeoutKillsChildThatIgnoresTermAndItsGrandchildren) {
    // The child ignores SIGTERM, starts a grandchild that does too, prints its pid and waits.
    struct Case {
        const char* name;
        std::chrono::milliseconds grace;
    };
    // With no grace SIGKILL is the first signal. With 200 ms a SIGTERM comes first and is ignored
    // by both processes, as an ignored signal stays ignored in the programs a shell starts. Both
    // cases therefore end with SIGKILL.
    const Case cases[] = {{"sigkill at once", 0ms}, {"sigterm then sigkill", 200ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t grandchild = 0;
        auto r = qp::run({.argv = {"sh", "-c",
                                   "trap '' TERM; sh -c \"trap '' TERM; sleep 30\" & echo $!; wait; wait"},
                          .timeout = 300ms,
                          .term_grace = c.grace,
                          .on_line = [&](qp::Stream s, std::string_view l) {
                              if (s == qp::Stream::Stdout) grandchild = std::stoi(std::string(l));
                          }});
        EXPECT_TRUE(r.timed_out);
        EXPECT_FALSE(r.success());
        EXPECT_EQ(r.term_signal, SIGKILL);
        EXPECT_EQ(r.status_text(), "signal: 9 (SIGKILL)");
        // A pid of 0 would make kill() address the test's own group, so the check below needs a
        // pid that was really printed.
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(wait_dead(grandchild)) << "grandchild " << grandchild << " survived";
    }
}

TEST(ChildProcess, KillSwitchFromAnotherThreadKillsTheGroup) {
    auto sw = std::make_shared<qp::KillSwitch>();
    std::thread killer;
    auto r = qp::run({.argv = {"sh", "-c", "sleep 30 & wait"},
                      .kill_switch = sw,
                      .on_start = [&](pid_t) {
                          // The thread starts from on_start, so its 100 ms count from a child that
                          // exists. The switch is captured as a shared_ptr, which keeps it alive
                          // for the thread whatever run() does with its own copy.
                          killer = std::thread([sw] {
                              std::this_thread::sleep_for(100ms);
                              sw->kill();
                          });
                      }});
    killer.join();
    EXPECT_TRUE(r.killed);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.success());

    // A switch that has fired starts nothing more.
    auto again = qp::run({.argv = {"true"}, .kill_switch = sw});
    // started tells this result from that of a child which ran and was then killed, since killed
    // is true for both.
    EXPECT_FALSE(again.started);
    EXPECT_TRUE(again.killed);
}

TEST(ChildProcess, ChildClosingStdoutIsStillWaitedFor) {
    // The shell closes its stdout and lives on for 0.2 s. End of file on a pipe is thus no sign
    // that the child has ended, and returning at that point would lose exit status 4.
    auto r = qp::run({.argv = {"sh", "-c", "exec 1>&-; sleep 0.2; exit 4"}});
    EXPECT_EQ(r.exit_code, 4);
}

TEST(ChildProcess, DoesNotHangOnGrandchildHoldingThePipes) {
    pid_t grandchild = 0;
    // The background sleep inherits the pipes and keeps them open for 30 s after the shell has
    // exited. Waiting for end of file would last as long as the sleep.
    auto r = qp::run({.argv = {"sh", "-c", "sleep 30 & echo $!; exit 0"},
                      .on_line = [&](qp::Stream, std::string_view l) {
                          grandchild = std::stoi(std::string(l));
                      }});
    EXPECT_TRUE(r.success());
    // This guard must stop the test before the kill below: kill() with pid 0 would send SIGKILL to
    // the test's own process group.
    ASSERT_GT(grandchild, 0);
    ::kill(grandchild, SIGKILL);
}

TEST(ChildProcess, ThrowingLineHandlerStillReapsTheChild) {
    pid_t child_pid = 0;
    // The handler throws on the first line while the child still has 30 s to sleep. run() returns
    // no result then, so the pid has to come from on_start.
    EXPECT_THROW(qp::run({.argv = {"sh", "-c", "echo x; sleep 30"},
                          .on_line = [](qp::Stream, std::string_view) { throw std::runtime_error("stop"); },
                          .on_start = [&](pid_t pid) { child_pid = pid; }}),
                 std::runtime_error);
    ASSERT_GT(child_pid, 0);
    EXPECT_FALSE(process_alive(child_pid));
}

TEST(ChildProcess, PathArgumentIsUnambiguous) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A "./" goes in front when the text starts with '-' or has a ':' before its first slash,
    // since a program could take those for an option or a protocol. In "dir/a:b.mp4" the slash
    // comes first, so it stays as it is, and so does the empty text.
    const Case cases[] = {
        {"-x", "./-x"},         {"http://h/v.mp4", "./http://h/v.mp4"},
        {"concat:a|b", "./concat:a|b"}, {"dir/a:b.mp4", "dir/a:b.mp4"},
        {"/abs/-x", "/abs/-x"}, {"video.mp4", "video.mp4"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(qp::path_argument(c.in), c.out) << c.in;
}

// ---- process identity and the checked group kill ----

namespace {

// /bin/sleep 300, in a group of its own when `own_group`; killed and reaped on destruction.
struct Sleeper {
    // Spawns the process through attributes: with the flag set, group 0 means a new group whose id
    // is the child's own pid. Without it the child stays in the test's group.
    explicit Sleeper(bool own_group) {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        if (own_group) {
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attr, 0);
        }
        char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("300"), nullptr};
        EXPECT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, &attr, argv, environ), 0);
        posix_spawnattr_destroy(&attr);
    }
    ~Sleeper() {
        // Only a child of ours that is still unreaped: kill() with a pid of 0 or below would
        // signal whole groups, or every process.
        if (pid > 1 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The signal that ended it within a generous limit, or 0 while it runs.
    int ended_by() {
        // 500 turns of 10 ms give a limit of about five seconds. WNOHANG makes waitpid() return 0
        // while the process still runs.
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // Once waitpid() has collected the child, its pid may be given to another process.
                // The flag keeps the destructor from signalling that one.
                reaped = true;
                // A normal exit gives -1, which matches neither a signal number nor the 0 for a
                // process still running.
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    // Stays at -1 until posix_spawn() stores a pid, which the destructor's test for pid > 1 relies
    // on.
    pid_t pid = -1;
    bool reaped = false;
};

}  // namespace

TEST(CheckedGroupKill, KillsOnlyTheSameProcessLeadingItsGroup) {
    namespace proc = quorvane::core::process;
    // The member shares the test program's own group, so a group kill that did not check for
    // leadership could hit the test itself.
    Sleeper leader(true), member(false);
    ASSERT_GT(leader.pid, 1);
    ASSERT_GT(member.pid, 1);
    const auto identity = proc::process_identity(leader.pid);
    if (!identity) GTEST_SKIP() << "no /proc on this system";

    // Another process's identity, and a process that leads no group, are never signalled.
    EXPECT_FALSE(proc::kill_group_if_same(leader.pid, "another-boot:1"));
    // The identity is the right one here, so the refusal can come from the missing leadership
    // alone. The line above turns this round: a real leader with a foreign identity.
    EXPECT_FALSE(proc::kill_group_if_same(member.pid, *proc::process_identity(member.pid)));
    // For kill calls group 0 means the caller's own group, so this pid is refused even with an
    // identity that is valid for another process.
    EXPECT_FALSE(proc::kill_group_if_same(0, *identity));
    EXPECT_FALSE(proc::process_identity(-1).has_value());

    // The real kill comes after the refusals, because they need the leader still running to mean
    // anything.
    EXPECT_TRUE(proc::kill_group_if_same(leader.pid, *identity));
    EXPECT_EQ(leader.ended_by(), SIGKILL);
    EXPECT_EQ(::kill(member.pid, 0), 0);
}
