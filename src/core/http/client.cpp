/*
 * Sends HTTP requests through libcurl and turns the outcome into a response or an exception.
 * Sending checks the URL and headers, borrows a curl handle from the client's pool, sets its
 * options, runs the transfer while callbacks fill the response, and gives the handle back on each
 * way out. A failure before a status line throws; one after it is recorded in the response, and
 * the caller raises it by asking for the whole body. Threads sharing a client share the pool under
 * its mutex, and the process-wide curl set-up runs before a client can send.
 */
#include "core/http/client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "core/text/ascii.hpp"

namespace quorvane::core::http {
namespace {

// Idle handles kept per client; more concurrent calls than this simply make fresh handles.
constexpr std::size_t kMaxIdleHandles = 8;

// If the set-up throws, call_once leaves the flag unset, so the next Client tries again; after a
// success later calls do nothing.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK) {
            throw Error(std::string("curl_global_init failed: ") + curl_easy_strerror(rc));
        }
    });
}

bool is_token_char(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

bool valid_header_name(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
    });
}

// CR, LF or NUL in a value would let it end the header and start another.
bool valid_header_value(const std::string& value) {
    // The length 3 is needed: built from the literal alone, the string would stop at the NUL and
    // the search would miss that character.
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

TransportFailure classify(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return TransportFailure::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return TransportFailure::Timeout;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return TransportFailure::InvalidRequest;
        default:
            return TransportFailure::Other;
    }
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl may call this many times for one body, with data that has no terminating NUL, so the length
// is passed along. Returning any other count than the one received makes curl abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// curl passes one whole header line per call, the status line and the closing blank line included;
// the blank one has no colon and is dropped. "Server:  x" is stored as name "Server" and value
// "x".
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<Headers*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();  // a new response (after 100 Continue) starts afresh
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        auto first = value.find_first_not_of(" \t");
        value = first == std::string::npos ? std::string() : value.substr(first);
        headers->push_back({line.substr(0, colon), value});
    }
    return size * count;
}

// Only absolute http(s) URLs; libcurl would otherwise guess a scheme for "host:port/path".
bool is_absolute_http_url(const std::string& url) {
    auto starts = [&](std::string_view scheme) {
        return url.size() > scheme.size() &&
               text::iequals(std::string_view(url).substr(0, scheme.size()), scheme);
    };
    return starts("http://") || starts("https://");
}

// The hosts that bypass any proxy set in the environment: those of NO_PROXY / no_proxy plus the
// loopback names, so calls to local services never leave the machine through a proxy.
const std::string& no_proxy_hosts() {
    // Built once, on the first call, so later changes to the environment have no effect. A
    // variable that is set but empty counts as unset and the next name is tried.
    static const std::string hosts = [] {
        std::string out;
        for (const char* name : {"NO_PROXY", "no_proxy"}) {
            if (const char* v = std::getenv(name); v && *v) {
                out = v;
                break;
            }
        }
        if (out == "*") return out;
        if (!out.empty()) out += ",";
        return out + "localhost,127.0.0.1,::1";
    }();
    return hosts;
}

}  // namespace

// Keeps idle curl handles between calls. A handle is either in idle or lent to one send, never
// both, so only the vector needs the mutex. Lent handles are not tracked; the destructor frees
// just the idle ones, so no send may still be running then.
struct Client::HandlePool {
    std::mutex mutex;
    std::vector<CURL*> idle;

    ~HandlePool() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }

    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        CURL* h = curl_easy_init();
        if (!h) throw Error("curl_easy_init failed");
        return h;
    }

    // The reset clears the options of the last call, such as a custom method or NOBODY, which
    // would otherwise alter the next request. With eight handles idle, a ninth is freed along with
    // its connections.
    void give_back(CURL* h) {
        curl_easy_reset(h);  // keeps the handle's live connections for reuse
        std::lock_guard lock(mutex);
        if (idle.size() < kMaxIdleHandles) {
            idle.push_back(h);
            return;
        }
        curl_easy_cleanup(h);
    }
};

std::optional<std::string> reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

std::string status_text(long status) {
    return std::to_string(status) + " " +
           reason_phrase(status).value_or("<unknown status code>");
}

std::optional<std::string> Response::header(const std::string& name) const {
    for (const auto& h : headers) {
        if (text::iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::string redact_url(std::string_view url) {
    const std::string text(url);
    CURLU* u = curl_url();
    std::string out;
    // A NUL inside the text would end the C string early, so such a URL goes to the fallback
    // below. The flag lets curl parse schemes it cannot fetch, so their parts can be removed too.
    if (u && text.find('\0') == std::string::npos &&
        curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS,
                               CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
            curl_url_set(u, part, nullptr, 0);
        }
        char* clean = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &clean, 0) == CURLUE_OK && clean) out = clean;
        curl_free(clean);
    }
    if (u) curl_url_cleanup(u);
    if (!out.empty()) return out;
    // Not a URL curl can read: keep what can hold no credentials.
    std::string_view rest = url.substr(0, url.find_first_of("?#"));
    auto scheme = rest.find("://");
    std::string_view head = scheme == std::string_view::npos ? "" : rest.substr(0, scheme + 3);
    if (scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    auto at = rest.rfind('@', rest.find('/'));
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
    return std::string(head) + std::string(rest);
}

// send returns normally when the transfer breaks after the status line; calling this before using
// body keeps a partial body from being taken for a whole one.
void Response::require_body() const {
    if (body_error) throw TransportError(body_failure, *body_error);
}

Client::Client() : Client(Options{}) {}

// No handle is made here: the pool starts empty and send fills it, so curl's global set-up is done
// before the first curl_easy_init.
Client::Client(Options options) : options_(options), pool_(std::make_unique<HandlePool>()) {
    global_init_once();
}

// Defined here, where HandlePool is complete, because unique_ptr must see the whole type to delete
// it.
Client::~Client() = default;

Response Client::send(const Request& request) const {
    const std::string where = request.method + " " + redact_url(request.url);
    if (!is_absolute_http_url(request.url)) {
        const std::string reason = "not an absolute http:// or https:// URL";
        throw TransportError(TransportFailure::InvalidRequest, where + ": " + reason, reason);
    }

    Slist headers;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw Error("out of memory building request headers");
        // From the second line on, next is the pointer headers already holds; reset without
        // release would free the list just extended.
        headers.release();
        headers.reset(next);
    };
    for (const auto& h : request.headers) {
        if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
            const std::string reason = "invalid header value for \"" + h.name + "\"";
            throw TransportError(TransportFailure::InvalidRequest, where + ": " + reason, reason);
        }
        // curl drops "name:" with nothing after it; "name;" is its form of an empty header.
        append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    append("Expect:");  // no 100-continue round trip for larger bodies

    CURL* h = pool_->take();
    // Returns the handle on every exit, exceptions included. It is declared after headers and so
    // destroyed first: the handle is reset before the header list it points to is freed.
    struct Return {
        HandlePool& pool;
        CURL* handle;
        ~Return() { pool.give_back(handle); }
    } give_back{*pool_, h};

    Response response;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this curl may use signals to time out name lookups, which is not reliable in a
    // program with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // This option takes the place of curl's own reading of no_proxy, which is why no_proxy_hosts
    // merges the variable's value in.
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy_hosts().c_str());
    // curl takes 0 as a request for its own default here, and as no limit at all for the total
    // time-out below, so both are raised to at least 1 ms.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, options_.connect_timeout.count())));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, options_.total_timeout.count())));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

    // A plain GET and a HEAD have their own options. The rest, a GET with a body included, are
    // formed from the body options, with the method name put in by CUSTOMREQUEST unless it is
    // POST.
    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        if (request.body) {
            // The explicit size lets the body contain NUL bytes. curl does not copy POSTFIELDS, so
            // request.body must stay unchanged until the transfer ends.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body->size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        } else if (request.method == "POST") {
            // POSTFIELDS is what makes the request a POST; without it a POST with no body would go
            // out as a GET.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        }
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Do not keep a pointer to this call's stack in the pooled handle.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    // A time-out before any status throws TransportError with Timeout; a time-out halfway through
    // the body of a 200 returns a Response with status 200, the bytes so far and body_error set.
    if (rc != CURLE_OK) {
        std::string reason = curl_easy_strerror(rc);
        if (errbuf[0] != '\0') reason += std::string(": ") + errbuf;
        std::string message = where + ": " + reason;
        if (status == 0) throw TransportError(classify(rc), message, reason);
        response.body_error = message;
        response.body_failure = classify(rc);
    }
    response.status = status;
    return response;
}

Response Client::get(const std::string& url, const Headers& headers) const {
    return send(Request{"GET", url, headers, std::nullopt});
}

Response Client::post_json(const std::string& url, std::string json_text,
                           const Headers& headers) const {
    Headers all = headers;
    all.push_back({"Content-Type", "application/json"});
    return send(Request{"POST", url, std::move(all), std::move(json_text)});
}

Response Client::put_json(const std::string& url, std::string json_text,
                          const Headers& headers) const {
    Headers all = headers;
    all.push_back({"Content-Type", "application/json"});
    return send(Request{"PUT", url, std::move(all), std::move(json_text)});
}

}  // namespace quorvane::core::http
