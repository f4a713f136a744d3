#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "api/server/app_state.hpp"
#include "api/server/client_errors.hpp"
#include "api/server/records.hpp"

namespace quorvane::core::db {
class RedisClient;
}  // namespace quorvane::core::db

// The processing trigger, POST /api/v1/file/:file_uuid/process: it queues one monitor job for
// a registered video and marks the video as being processed. It starts no analysis itself;
// the job worker, a separate process, finds the job row by polling. Thread-safe: every request
// works on its own statements, transaction and Redis connection.
namespace quorvane::api::routes::processing {

// The processor names of the processing-status document when the request names none.
inline const std::vector<std::string> kDefaultProcessors = {"asr",  "cut",  "yolo", "ocr",
                                                            "face", "pose", "asrx", "visual_chunk"};
// The processors whose last recorded process id the reply reports, in this order.
inline const std::vector<std::string> kPidProcessors = {"asr", "cut", "asrx", "yolo",
                                                        "ocr", "face", "pose"};

// The reply of a successful trigger.
struct TriggerReply {
    std::int32_t job_id = 0;
    std::string file_uuid;
    std::string status = "PENDING";
    std::vector<std::int32_t> pids;
    std::string message;
    static auto json_record() {
        namespace j = core::json;
        using T = TriggerReply;
        return j::record<T>("TriggerReply", j::field("job_id", &T::job_id), j::field("file_uuid", &T::file_uuid),
                            j::field("status", &T::status), j::field("pids", &T::pids),
                            j::field("message", &T::message));
    }
};

// Queues the job of the video `file_uuid` (folded to lower case for every lookup and write;
// the reply echoes it as given):
//   1 read file_name and total_frames (no row: 404 saying the file is not found);
//   2 read file_path;
//   then in ONE transaction on the shared store's pool, so a failure leaves no job and no
//   changed video behind and a retry can succeed:
//   3 insert the pending job (its failure also covers a transaction that cannot begin or
//     commit);
//   4 with `processors` given, store that list on the job as one text[] parameter, every
//     element quoted and escaped;
//   5 set the video's status to 'processing';
//   6 rewrite its processing-status document with the given list, else kDefaultProcessors;
//   after the commit the shared store's cached record of the video is evicted, so reads
//   through it see "processing"; logs the job id and the video at info;
//   7 collect the pids of kPidProcessors from Redis (collect_pids).
// A failure of steps 1 to 6 is thrown as http::HttpError 500 with a plain-text body: a text
// naming the failed step, then client_error_text of the cause; none is logged.
TriggerReply trigger_processing(const server::AppState& state, const std::string& file_uuid,
                                const server::ProcessRequest& request);

// The `pid` fields of "{prefix}worker:job:{uuid}:processor:{name}" for each name of
// kPidProcessors, in order, on one new connection of `make_client()`. A value that is not a
// signed 32-bit integer, a missing key or field, or any Redis failure (the client, the
// connection, a command) adds nothing. Never throws.
std::vector<std::int32_t> collect_pids(const server::RedisOpener& make_client, const std::string& file_uuid);

// POST /api/v1/file/:file_uuid/process: reads the body as ProcessRequest (415/400/422 as the
// body reader answers), then trigger_processing.
http::Response trigger_processing_route(http::RequestContext& ctx);

}  // namespace quorvane::api::routes::processing
