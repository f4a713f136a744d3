/*
 * Turns an argument list into a finished ffmpeg run, and a finished output file into a response.
 * run_ffmpeg starts from the command ffmpeg_command prepares, appends the arguments, passes on the
 * input's descriptor and waits for the shared gate. A caller that wants an output file makes a
 * ClipDir first, names the file with unique_file, and calls clip_response while the ClipDir still
 * exists. The executable's name is resolved once and then shared by all threads.
 */
#include "api/routes/media/ffmpeg.hpp"

#include <stdlib.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <random>
#include <system_error>
#include <utility>

#include "api/http/errors.hpp"
#include "api/routes/media/ffmpeg_gate.hpp"
#include "api/routes/media/request.hpp"
#include "core/json/io.hpp"
#include "core/process/scope.hpp"

namespace quorvane::api::routes::media {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFullFfmpeg = "/opt/homebrew/opt/ffmpeg-full/bin/ffmpeg";
constexpr const char* kFullFfmpegLib = "/opt/homebrew/opt/ffmpeg-full/lib";

bool path_exists(const char* path) {
    // The error_code overload makes a failed lookup count as absent instead of throwing.
    std::error_code ec;
    return fs::exists(path, ec);
}

// valid_utf8 returns the text with bad bytes replaced, so an unchanged result means there were
// none.
bool is_utf8(std::string_view text) { return core::json::valid_utf8(text) == text; }

// A random version-4 UUID in hyphenated lower-case form.
std::string random_uuid_v4() {
    // One generator per thread, so drawing numbers needs no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::array<unsigned char, 16> b{};
    for (std::size_t i = 0; i < b.size(); i += 8) {
        std::uint64_t r = rng();
        for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
    }
    // The high half of byte 6 is the version: 0xab becomes 0x4b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 are the variant, binary 10: 0xff becomes 0xbf.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string out;
    static const char* kHex = "0123456789abcdef";
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0f]);
    }
    return out;
}

}  // namespace

std::string resolve_ffmpeg_binary(const char* env_value) {
    if (env_value != nullptr && is_utf8(env_value)) return env_value;
    if (path_exists(kFullFfmpeg)) return kFullFfmpeg;
    return "ffmpeg";
}

const std::string& ffmpeg_binary() {
    // A static local is initialised once even when threads race here; a later change of the
    // variable has no effect.
    static const std::string kFfmpeg = resolve_ffmpeg_binary(std::getenv("QUORVANE_FFMPEG"));
    return kFfmpeg;
}

core::process::Command ffmpeg_command() {
    core::process::Command cmd;
    cmd.argv = {ffmpeg_binary()};
    cmd.stdin_mode = core::process::Stdin::Null;
    if (path_exists(kFullFfmpegLib)) {
        auto env = core::process::Environment::current();
        env.set("DYLD_LIBRARY_PATH", kFullFfmpegLib);
        cmd.env = std::move(env);
    }
    return cmd;
}

core::process::Result run_ffmpeg(std::vector<std::string> args, const core::storage::StoredFile& input,
                                 FfmpegOutput output) {
    auto cmd = ffmpeg_command();
    for (auto& a : args) cmd.argv.push_back(std::move(a));
    // The child_path in the arguments refers to this descriptor, so the child has to inherit it.
    cmd.inherit_fds.push_back(input.fd());
    cmd.capture_stdout = output != FfmpegOutput::none;
    cmd.capture_stderr = output == FfmpegOutput::text;
    cmd.binary_stdout = output == FfmpegOutput::picture;
    try {
        return shared_ffmpeg_gate().run(cmd);
    } catch (const http::HttpError&) {
        throw;  // the gate's 503
    } catch (const std::exception&) {
        throw http::InternalError();
    }
}

std::string ffmpeg_time(double value) {
    // The longest fixed form of a double (the smallest subnormal) is under 350 characters.
    std::array<char, 400> buf{};
    auto [ptr, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    // to_chars writes no terminating zero, so ptr marks the end of the text.
    return std::string(buf.data(), ptr);
}

ClipDir::ClipDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorvane-clip-XXXXXX").string();
    // mkdtemp replaces the X's in place, so path_ can be taken from tmpl only after it succeeds.
    if (::mkdtemp(tmpl.data()) == nullptr) throw http::InternalError();
    path_ = tmpl;
    // Removed by the server too if the request is abandoned at shutdown.
    core::process::track_temporary(path_);
}

ClipDir::~ClipDir() {
    std::error_code ignored;
    // A failed removal is ignored, as a destructor must not throw.
    fs::remove_all(path_, ignored);
}

fs::path ClipDir::unique_file(std::string_view prefix, std::string_view extension) const {
    return path_ / (std::string(prefix) + random_uuid_v4() + std::string(extension));
}

http::Response clip_response(const fs::path& path) {
    std::shared_ptr<const http::OpenFile> file;
    try {
        file = http::OpenFile::open(path);
    } catch (const std::exception&) {
        throw http::InternalError();
    }
    return http::file_response(file, 0, file->size(), kVideoType);
}

}  // namespace quorvane::api::routes::media
