/*
 * Puts the two face-trace lists behind HTTP. Each handler first reads its path parameters and its
 * body or query, then passes the list call to `answer` as a lambda, which runs it and turns the
 * result into JSON or a failed statement into a 500. Errors thrown while reading the input arise
 * before `answer` is entered and pass through untouched.
 */
#include "api/routes/trace_agent.hpp"

#include <cstdint>
#include <exception>
#include <string>

#include "agents/traces/trace_lists.hpp"
#include "api/http/errors.hpp"
#include "api/http/readers.hpp"
#include "api/http/response.hpp"
#include "api/server/app_state.hpp"
#include "api/server/client_errors.hpp"

namespace quorvane::api::routes::trace_agent {

namespace traces = agents::traces;

namespace {

// A list that failed ends the request with 500 and the error as a client may see it
// (server::client_error_text); the log keeps it whole.
template <typename List>
http::Response answer(List&& list) {
    try {
        return http::json_response(list());
    } catch (const traces::ListQueryFailure& failure) {
        try {
            // The failure only wraps the original exception. Rethrowing the cause hands the
            // underlying error, not the wrapper, to logged_client_error_text, while the stage is
            // still taken from the wrapper.
            std::rethrow_exception(failure.cause());
        } catch (const std::exception& e) {
            throw http::InternalError(server::logged_client_error_text("[trace_agent_api] " + failure.stage(), e));
        }
    }
}

}  // namespace

http::Response list_traces_sorted(http::RequestContext& ctx) {
    const auto file_uuid = http::path_param<std::string>(ctx, "file_uuid");
    const auto request = http::read_body<traces::TracesRequest>(ctx);
    const auto& db = *ctx.state().db;
    return answer([&] { return traces::list_traces(db, file_uuid, request); });
}

http::Response list_trace_faces(http::RequestContext& ctx) {
    const auto file_uuid = http::path_param<std::string>(ctx, "file_uuid");
    const auto trace_id = http::path_param<std::int32_t>(ctx, "trace_id");
    const auto query = http::read_query<traces::TraceFacesQuery>(ctx);
    const auto& db = *ctx.state().db;
    return answer([&] { return traces::list_trace_detections(db, file_uuid, trace_id, query); });
}

http::RouteSet trace_agent_routes() {
    return {
        http::post("/api/v1/file/:file_uuid/face_trace/sortby", list_traces_sorted),
        http::get("/api/v1/file/:file_uuid/trace/:trace_id/faces", list_trace_faces),
    };
}

}  // namespace quorvane::api::routes::trace_agent
