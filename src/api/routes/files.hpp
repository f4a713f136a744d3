#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/http/router.hpp"
#include "api/server/app_state.hpp"
#include "api/server/records.hpp"
#include "registration/file_registration.hpp"

// Registration and unregistration of files that already lie on the server's disk:
// POST /api/v1/files/register (register_file) and POST /api/v1/unregister (unregister), both
// protected routes of the server. The registration itself is registration::register_file and
// registration::register_directory; these routes give it a store per request and drop the
// media routes' kept path of a video whose row changed.
//
// Unregistering removes videos through core::db::unregister_video: in one transaction the
// video's open jobs are cancelled (the job worker then stops their scripts) and every row of
// the video goes; then its Redis status hashes and its Qdrant points go too, and the cached
// video lists are dropped. Result files stay.
//
// Every function here is safe to call from any number of threads at once.
namespace quorvane::api::routes::files {

// registration::register_file with a store of the request (server::request_store), as the
// answer record (`registration_time` always null).
server::RegisterFileResponse register_single_file(const server::AppState& state, const std::string& file_path,
                                                  std::optional<std::int64_t> user_id,
                                                  const registration::RegistrationSettings& settings);

// The registration request: without a pattern, register_single_file's answer as it is (200).
// With a pattern (an empty one included), registration::register_directory: a pattern that does
// not compile answers 400 with an empty body; else its record (200), the batch record or the
// failure when `file_path` names no directory.
http::Response register_files(const server::AppState& state, const server::RegisterFileRequest& request,
                              const registration::RegistrationSettings& settings);

// The unregistration request.
//   Directory mode (file_path and pattern both given; uuid is then ignored): file_path that is
//   no directory answers success false with a message naming it; a pattern that does not
//   compile answers 400 with an empty body. Every entry directly in the directory (of any kind) whose
//   name the pattern finds a match in removes the videos of that file name whose stored
//   file_path is the entry's path (as joined, or its canonical form), never same-named files
//   elsewhere. The answer counts the removals that succeeded: uuid "batch_{n}" and a message
//   with the count, success false when a lookup or a removal failed (each failure is logged).
//   UUID mode: an absent or empty uuid answers success false with a message saying what is
//   required; else the video is removed (logged first), an unknown UUID included, and the
//   answer is success true; a failed removal answers 500 with an empty body after logging the
//   failure at error (when only the Redis or Qdrant part failed, the rows are gone and a
//   repeated request finishes the removal).
// Each removal uses a Redis client of the request (request_redis) and a Qdrant client made from
// the environment (QDRANT_URL, QDRANT_API_KEY, QDRANT_COLLECTION).
// After removals the cached video lists of the MongoDB cache are dropped (its outcome ignored).
http::Response unregister_files(const server::AppState& state, const server::UnregisterRequest& request);

// The route handlers: the JSON body read as the request record (415, 400 or 422 when it does
// not fit), settings from the environment.
http::Response register_file(http::RequestContext& ctx);
http::Response unregister(http::RequestContext& ctx);

}  // namespace quorvane::api::routes::files
