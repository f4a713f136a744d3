#include "support/test_routes.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/http/readers.hpp"

namespace quorvane::testing {

namespace http = api::http;

namespace {

struct FileQuery {
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> length;
    static auto json_record() {
        namespace j = core::json;
        return j::record<FileQuery>("FileQuery", j::field("offset", &FileQuery::offset),
                                    j::field("length", &FileQuery::length));
    }
};

http::Response generated_file(http::RequestContext& ctx) {
    auto size = http::path_param<std::uint64_t>(ctx, "size");
    auto query = http::read_query<FileQuery>(ctx);
    char name[] = "/tmp/quorvane-test-file-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    auto file = ok ? http::OpenFile::open(name) : nullptr;
    ::unlink(name);  // the open descriptor keeps the content
    if (!file) throw std::runtime_error("writing the file failed");
    std::uint64_t offset = query.offset.value_or(0);
    return http::file_response(file, offset, query.length.value_or(size), "application/octet-stream",
                               query.offset || query.length ? 206 : 200);
}

}  // namespace

http::RouteSet test_public_routes() {
    return {
        http::get("/test/param/:name",
                  [](http::RequestContext& ctx) {
                      return http::text_response(200, http::path_param<std::string>(ctx, "name"));
                  }),
        http::get("/test/items/:id",
                  [](http::RequestContext& ctx) {
                      nlohmann::ordered_json body = {{"id", http::path_param<std::uint32_t>(ctx, "id")}};
                      return http::json_response(body);
                  }),
        http::get("/test/items/latest", [](http::RequestContext&) { return http::text_response(200, "latest"); }),
        http::get("/test/sleep/:ms",
                  [](http::RequestContext& ctx) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(http::path_param<std::uint32_t>(ctx, "ms")));
                      return http::text_response(200, "slept");
                  }),
        http::get("/test/throw",
                  [](http::RequestContext&) -> http::Response { throw std::runtime_error("test handler failed"); }),
        http::get("/test/file/:size", generated_file),
        http::post("/test/echo", [](http::RequestContext& ctx) { return http::text_response(200, ctx.body()); }),
    };
}

http::RouteSet test_protected_routes() {
    return {
        http::get("/test/protected",
                  [](http::RequestContext& ctx) {
                      const auto& auth = ctx.api_key_auth();
                      nlohmann::ordered_json body = {
                          {"key_type", auth ? nlohmann::ordered_json(auth->record.key_type) : nullptr}};
                      return http::json_response(body);
                  }),
    };
}

}  // namespace quorvane::testing
