#include "support/test_server.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/server/routes.hpp"

namespace quorvane::testing {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

HttpReply http_request(const std::string& host, int port, const std::string& method,
                       const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::optional<std::string>& body) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(net::ip::make_address(host), static_cast<unsigned short>(port)));
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, host);
    req.set(bhttp::field::connection, "close");
    for (const auto& [name, value] : headers) req.insert(name, value);
    if (body) {
        req.body() = *body;
        req.prepare_payload();
    }
    bhttp::write(socket, req);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(socket, buffer, parser);
    const auto& res = parser.get();
    HttpReply out;
    out.status = res.result_int();
    for (const auto& f : res) {
        std::string name(f.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        auto& slot = out.headers[name];
        slot += (slot.empty() ? "" : ", ") + std::string(f.value());
    }
    out.body = res.body();
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    return out;
}

TestServer::TestServer(Options options) : host_(options.host) {
    api::server::RouterOptions ro;
    ro.login = std::move(options.login);
    ro.extra_public = std::move(options.extra_public);
    ro.extra_protected = std::move(options.extra_protected);
    ro.key_layer = std::move(options.key_layer);
    router_ = std::make_unique<api::http::Router>(api::server::build_router(options.state, std::move(ro)));
    const api::http::Router* app = router_.get();
    server_ = std::make_unique<api::http::Server>(
        [app](api::http::Request r) { return app->handle(std::move(r)); }, options.http,
        [app](const api::http::Request& r) { return app->handle_quick(r); },
        [app](api::http::Request& r) { return app->admit(r); });
    api::http::SocketAddress address{options.host, 0, options.host.find(':') != std::string::npos};
    server_->bind(address);
    server_->start();
    port_ = server_->local_port();
}

TestServer::~TestServer() { server_->stop(); }

std::string TestServer::url() const {
    return host_.find(':') != std::string::npos ? "http://[" + host_ + "]:" + std::to_string(port_)
                                                : "http://" + host_ + ":" + std::to_string(port_);
}

}  // namespace quorvane::testing
