#pragma once

#include <exception>
#include <string>
#include <string_view>

// What a failure answer may tell its client. The database client's text of a failed connection
// names host, port and user (and may echo the connection URL); an answer, above all one of a
// public route, must never carry it, while the server's log keeps the whole text.
// All functions are safe to call from any thread.
namespace quorvane::api::server {

// The text of an error as the client may see it: the outermost message of its context chain
// only (never the causes beneath it, which may name a connection URL), and for a failed
// database connection (core::db::ConnectionError, or a client text that begins "connection to
// server", as libpq's does) a fixed text saying the database connection failed.
std::string client_error_text(const std::exception& error);

// client_error_text of `error`, after logging at error level `where` and the error's whole
// text, so the cause the answer leaves out is in the log.
std::string logged_client_error_text(std::string_view where, const std::exception& error);

}  // namespace quorvane::api::server
