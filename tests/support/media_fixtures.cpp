/*
 * Prepares the media and the interpreter path that analysis tests need, running external tools
 * with a limit of two minutes each. talk_video builds its clip from the shared fixtures and so
 * triggers their generation when they are not there yet. The first two functions throw on failure;
 * talk_video records a fatal test failure and returns, so its caller carries on unless it checks
 * for that.
 */
#include "support/media_fixtures.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/process/child.hpp"
#include "support/test_env.hpp"

namespace quorvane::testing {

const std::filesystem::path& media_fixtures() {
    static std::once_flag once;
    static std::filesystem::path dir = std::filesystem::path(QUORVANE_BINARY_DIR) / "test-media";
    // Threads arriving together wait for one run. If the script fails, the exception leaves the
    // flag unset and the next call tries again.
    std::call_once(once, [] {
        namespace proc = core::process;
        auto script = source_dir() / "tools" / "make-fixtures.sh";
        auto r = proc::run({.argv = {"/bin/bash", script.string(), dir.string()},
                            .timeout = std::chrono::minutes(2)});
        if (!r.success()) {
            throw Error("tools/make-fixtures.sh failed (" + r.status_text() + "): " + r.err);
        }
    });
    return dir;
}

std::filesystem::path script_root() {
    auto root = source_dir();
    if (!std::filesystem::exists(root / "venv" / "bin" / "python")) {
        throw Error("the project interpreter venv/bin/python is missing: run tools/install-deps.sh");
    }
    return root;
}

void talk_video(const std::filesystem::path& out, double first_shot, double second_shot) {
    const auto& media = media_fixtures();
    // The looped still has no end of its own, so the trims set the shot lengths: 2 and 3 seconds
    // give 50 and 75 frames. With -shortest, sound shorter than both shots cuts the picture as
    // well.
    auto r = core::process::run(
        {.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-loop", "1", "-framerate",
                  "25", "-i", (media / "face.jpg").string(), "-i", (media / "speech.mp4").string(),
                  "-filter_complex",
                  fmt::format("[0:v]scale=-2:240,split[a][b];[a]pad=320:240:(ow-iw)/2:0:black,trim=duration={:.2f}[v0];"
                              "[b]hflip,pad=320:240:(ow-iw)/2:0:white,trim=duration={:.2f}[v1];"
                              "[v0][v1]concat=n=2:v=1:a=0,format=yuv420p[v]",
                              first_shot, second_shot),
                  "-map", "[v]", "-map", "1:a", "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac", "-ac",
                  "1", "-shortest", out.string()},
         .timeout = std::chrono::minutes(2)});
    ASSERT_TRUE(r.success()) << r.status_text() << ": " << r.err;
}

}  // namespace quorvane::testing
