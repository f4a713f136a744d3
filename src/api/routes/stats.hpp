#pragma once

#include <filesystem>

#include "api/http/request.hpp"
#include "api/http/response.hpp"
#include "api/server/app_state.hpp"
#include "api/server/records.hpp"

// The statistics a dashboard polls, both public and read-only: GET /api/v1/stats/ingest
// (get_ingest_stats) counts videos and chunks by their state of ingestion, GET
// /api/v1/stats/sftpgo (get_sftpgo_status) reports on the SFTP server's upload account "demo".
// Neither writes or logs anything. Safe to call from any number of threads at once.
namespace quorvane::api::routes::stats {

// The nine counts, one statement after another on the state's store (not one snapshot):
// videos, chunks, sentence / cut / time chunks, chunks with a vector id, chunks whose
// visual_stats is neither NULL nor the empty JSON object, chunks with a summary, pending
// videos. Throws http::InternalError (500, empty body) at the first failing statement; the
// later ones are not run.
server::IngestStatsResponse ingest_stats(const server::AppState& state);

// The account report on `home_dir`: `files_count` every entry directly in it (hidden ones and
// subdirectories too; 0 when it cannot be opened), `registered_videos` the videos whose
// file_path contains "demo" anywhere, ascending id. `username` "demo", `last_login` null.
// Throws http::InternalError (500, empty body) when the videos cannot be read.
server::SftpgoStatusResponse sftpgo_status(const server::AppState& state, const std::filesystem::path& home_dir);

// GET /api/v1/stats/ingest: ingest_stats.
http::Response get_ingest_stats(http::RequestContext& ctx);
// GET /api/v1/stats/sftpgo: sftpgo_status on the built-in upload directory
// (core::config::default_upload_root()); QUORVANE_SFTP_ROOT is not read here.
http::Response get_sftpgo_status(http::RequestContext& ctx);

}  // namespace quorvane::api::routes::stats
