#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process/child.hpp"

// The small generated videos of tools/make-fixtures.sh (see that script for what each holds:
// cuts.mp4, text.mp4, speech.mp4 with speech.json, silent.mp4, face.mp4, face.jpg).
namespace quorvane::testing {

// The directory holding the generated videos, made on first use in this build tree
// (build/test-media) and reused afterwards. Safe to call from several test processes at once.
// Throws quorvane::Error when the script fails (ffmpeg, espeak-ng or the portrait image
// missing: run tools/install-deps.sh).
const std::filesystem::path& media_fixtures();

// The project root whose venv/bin/python and scripts/ the analysis tests run (the source tree).
// Throws quorvane::Error when the project interpreter is missing.
std::filesystem::path script_root();

// A talk of the portrait, written to `out`: 320x240 at 25 fps, face.jpg on black for
// `first_shot` seconds, then mirrored on white for `second_shot` seconds (one cut), with
// speech.mp4's sound (cut short with the picture). Fails the test when ffmpeg fails.
void talk_video(const std::filesystem::path& out, double first_shot, double second_shot);

// Runs ffmpeg quietly with `args`, writing `out` (replaced if present); fails the test when
// ffmpeg fails.
inline void ffmpeg(const std::vector<std::string>& args, const std::filesystem::path& out) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    auto r = core::process::run({.argv = argv, .timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(r.success()) << r.err;
}

}  // namespace quorvane::testing
