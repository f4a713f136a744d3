/*
 * Lists, creates and deletes n8n API keys over HTTP, and converts between RFC 3339 text and
 * instants for the dates in them. Each request carries the client's own key in a header, and its
 * status is checked before any body is read. A listing is read in two steps of different
 * strictness: the body must be JSON, or the call throws, but a missing or unusable "data" member
 * gives an empty list. The reply to a creation is read strictly as a whole. Dates arrive as text
 * in raw records and are parsed only when the public records are built.
 */
#include "core/api_key/n8n_client.hpp"

#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/api_key/integration_http.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/json/io.hpp"
#include "core/json/record.hpp"

namespace quorvane::core::api_key {
namespace {

constexpr std::string_view kKeysPath = "/api/v1/me/api-keys";

// The records as they arrive, date-times still as text; converted once read.
struct RawKeyInfo {
    std::string id;
    std::string label;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    static auto json_record() {
        return json::record<RawKeyInfo>("N8nApiKeyInfo", json::field("id", &RawKeyInfo::id),
                                        json::field("label", &RawKeyInfo::label),
                                        json::field("created_at", &RawKeyInfo::created_at),
                                        json::field("updated_at", &RawKeyInfo::updated_at));
    }
};

struct RawKeyResponse {
    std::string id;
    std::string api_key;
    std::string label;
    std::optional<std::string> created_at;
    std::optional<std::string> expires_at;
    static auto json_record() {
        return json::record<RawKeyResponse>(
            "N8nApiKeyResponse", json::field("id", &RawKeyResponse::id),
            json::field("api_key", &RawKeyResponse::api_key),
            json::field("label", &RawKeyResponse::label),
            json::field("created_at", &RawKeyResponse::created_at),
            json::field("expires_at", &RawKeyResponse::expires_at));
    }
};

// An absent date stays absent, while text that is present but malformed throws from parse_rfc3339.
std::optional<UtcTime> optional_time(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parse_rfc3339(*text);
}

// The text of the top-level member "data" (the last one, should it repeat), or nullopt when the
// body is JSON without it. Throws json::ReadError when the body is not JSON at all.
std::optional<std::string_view> data_member(std::string_view body) {
    json::Reader reader(body);
    std::optional<std::string_view> data;
    // A body that is not an object is still read through, so broken JSON throws while a valid
    // array or number just yields nullopt.
    if (reader.peek() != json::Reader::Token::Object) {
        reader.skip_any();
    } else {
        reader.begin_object();
        std::string_view key;
        while (reader.next_key(key)) {
            // The key is only a view filled in by the reader, so it is compared before the reader
            // moves on.
            const bool is_data = key == "data";
            const std::size_t start = reader.mark();
            reader.skip_any();
            // Cuts the value's raw text out of the body without copying: for {"data":[],"more":1}
            // the view covers "[]". It points into `body`, which must therefore outlive the
            // result.
            if (is_data) data = body.substr(start, reader.mark() - start);
        }
    }
    reader.finish();
    return data;
}

// The keys of a "data" member; any element that is not a key record empties the whole list.
std::vector<N8nApiKeyInfo> read_key_list(std::optional<std::string_view> data) {
    if (!data) return {};
    try {
        std::vector<N8nApiKeyInfo> keys;
        for (auto& raw : json::from_string<std::vector<RawKeyInfo>>(*data)) {
            keys.push_back(N8nApiKeyInfo{std::move(raw.id), std::move(raw.label),
                                         optional_time(raw.created_at),
                                         optional_time(raw.updated_at)});
        }
        return keys;
    } catch (const std::exception&) {
        // The keys gathered so far are gone with the try block, so a caller gets the full list or
        // an empty one, not a part of it.
        return {};
    }
}

// Lets failures through, unlike read_key_list, so create_api_key reports a malformed reply as an
// error.
N8nApiKeyResponse read_key_response(std::string_view body) {
    auto raw = json::from_string<RawKeyResponse>(body);
    return N8nApiKeyResponse{std::move(raw.id), std::move(raw.api_key), std::move(raw.label),
                             optional_time(raw.created_at), optional_time(raw.expires_at)};
}

// Reads `count` decimal digits at `pos`; false when any is not a digit.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    // The length test keeps the loop inside the text. On a false return `out` may hold part of a
    // number and must not be used; callers ask for at most four digits, so it cannot overflow.
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

// The address is read from the environment once, here; a later change to N8N_URL does not reach
// this client.
N8nClient::N8nClient(std::string api_key)
    : base_url_(config::parse::text(config::read_env("N8N_URL"), std::string(kDefaultN8nUrl))),
      api_key_(std::move(api_key)) {}

std::vector<N8nApiKeyInfo> N8nClient::list_api_keys() const {
    const http::Headers headers = {{"X-N8N-API-KEY", api_key_}};
    http::Response response = with_context("Failed to send list API keys request", [&] {
        return http_.get(join_url(base_url_, kKeysPath), headers);
    });
    if (!response.is_success()) {
        throw Error(status_message("Failed to list n8n API keys", response));
    }
    // `data` is a view into response.body, so the response has to stay alive until read_key_list
    // returns.
    auto data = with_context("Failed to parse API keys response", [&] {
        response.require_body();
        return data_member(response.body);
    });
    return read_key_list(data);
}

N8nApiKeyResponse N8nClient::create_api_key(const CreateN8nApiKeyRequest& request) const {
    nlohmann::ordered_json body = {{"label", request.label}};
    // Without an expiry the member is left out altogether rather than sent as null.
    if (request.expires_at) body["expiresAt"] = format_rfc3339_utc(*request.expires_at);
    // Replace ill-formed UTF-8 in the label rather than fail on dump().
    const std::string text = core::json::compact_text(body);

    http::Response response = with_context("Failed to send create API key request", [&] {
        return http_.post_json(join_url(base_url_, kKeysPath), text,
                               {{"X-N8N-API-KEY", api_key_}});
    });
    if (!response.is_success()) {
        throw Error(status_message("Failed to create n8n API key", response));
    }
    // By now the server has answered with success, so the key may exist even if reading the reply
    // throws.
    return with_context("Failed to parse API key response", [&] {
        response.require_body();
        return read_key_response(response.body);
    });
}

void N8nClient::delete_api_key(const std::string& id) const {
    http::Response response = with_context("Failed to send delete API key request", [&] {
        return http_.send(http::Request{"DELETE",
                                        join_url(base_url_, kKeysPath) + "/" + path_segment(id),
                                        {{"X-N8N-API-KEY", api_key_}},
                                        std::nullopt});
    });
    if (!response.is_success()) {
        throw Error(status_message("Failed to delete n8n API key", response));
    }
}

// Counts bytes: "abcdefghij" gives "cdefghij", and a key of eight bytes or fewer comes back whole.
std::string extract_last_eight(std::string_view key) {
    if (key.size() <= 8) return std::string(key);
    return std::string(key.substr(key.size() - 8));
}

std::string format_rfc3339_utc(UtcTime time) {
    using namespace std::chrono;
    // floor rounds towards the past, which keeps the time of day non-negative before 1970: one
    // second before the epoch gives 1969-12-31 and 23:59:59, where truncation would give
    // 1970-01-01 and a negative clock.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<nanoseconds> clock{time - day};
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    std::string out = buf;
    const long long nanos = clock.subseconds().count();
    // Writes the shortest of three, six or nine digits that loses nothing: 500,000,000 ns gives
    // ".500", 250,000 ns gives ".000250", and a whole second gets no fraction.
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            std::snprintf(buf, sizeof buf, ".%03lld", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            std::snprintf(buf, sizeof buf, ".%06lld", nanos / 1'000);
        } else {
            std::snprintf(buf, sizeof buf, ".%09lld", nanos);
        }
        out += buf;
    }
    return out + "+00:00";
}

UtcTime parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    auto invalid = [&] {
        return Error("invalid RFC 3339 date-time \"" + quorvane::core::json::valid_utf8(text) +
                     "\"");
    };
    // YYYY-MM-DDTHH:MM:SS
    int year = 0, month = 0, mday = 0, hour = 0, minute = 0, second = 0;
    // The order of the tests matters: the size check must precede the first text[4], since it is
    // what makes the fixed positions up to 18 readable. As digits() takes only 0 to 9, signs and
    // blanks inside a number are refused.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, mday) ||
        (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2, hour) ||
        text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second)) {
        throw invalid();
    }
    // year_month_day accepts any numbers; ok() below does the calendar check, so 2024-02-29 passes
    // while 2023-02-29 and month 0 are refused.
    const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(mday)}};
    // Second 60 is a leap second; as an instant it runs on into the next minute.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) throw invalid();

    std::size_t pos = 19;
    long long nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits after the ninth are consumed but dropped, so a longer fraction is cut to
            // nanoseconds, not rounded.
            if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) throw invalid();
        // Scales a short fraction up to nanoseconds: ".25" has read 25 and is multiplied by ten
        // seven times, giving 250,000,000.
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }

    // A zone is mandatory: text that ends after the seconds or fraction is refused, not taken as
    // UTC.
    int offset_minutes = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int oh = 0, om = 0;
        // The bound on pos + 3 is tested before that character is read. "-05:30" gives oh 5 and om
        // 30, hence -330 minutes, and the six characters are then skipped.
        if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
            throw invalid();
        }
        offset_minutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        throw invalid();
    }
    // Nothing may follow the zone, not even a blank.
    if (pos != text.size()) throw invalid();

    // The text states local time, which is UTC plus the offset, so the offset is subtracted:
    // 10:00:00+02:00 becomes 08:00:00 UTC. The date may change with it.
    return UtcTime{sys_days{date}} + hours{hour} + std::chrono::minutes{minute} +
           seconds{second} + nanoseconds{nanos} - std::chrono::minutes{offset_minutes};
}

}  // namespace quorvane::core::api_key
