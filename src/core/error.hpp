#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {

// The one exception type of the system. It carries a chain of context messages, outermost
// first; what() prints them joined as "context: cause". Safe to copy and to throw across
// threads.
//
// Typed errors derive from it through TypedError (below): http::TransportError (time-out or
// refusal of a peer), db::DatabaseError (with its SQLSTATE), db::PoolTimeoutError,
// process::SpawnError, json::ReadError. Adding context never loses the type:
// - with_context(context, body) and Error::rethrow_with_context throw a copy of the same
//   dynamic type, so `catch (const db::DatabaseError&)` still matches further up;
// - Error::with_context returns a plain Error, but it keeps the typed error it was made from.
// The one way to ask what an error is, whatever context it collected on the way:
//   if (auto* e = find_error<http::TransportError>(ex)) ... e->is_timeout() ...
// (an HTTP layer maps 504, 409, 503 from there in one place).
class Error : public std::runtime_error {
public:
    explicit Error(std::string cause);
    ~Error() override = default;
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;

    // Returns a plain Error with `context` added in front of the chain. A typed error stays
    // findable in it through find_error.
    Error with_context(std::string context) const;

    // Throws a copy of this error, of the same dynamic type, with `context` in front.
    [[noreturn]] void rethrow_with_context(std::string context) const;

    // The messages of the chain, outermost first; the last one is the cause.
    const std::vector<std::string>& chain() const noexcept { return chain_; }

    // The innermost message, without any context.
    const std::string& cause() const noexcept { return chain_.back(); }

    // The typed error this plain Error was made from by with_context, or null.
    const Error* typed_origin() const noexcept { return origin_.get(); }

protected:
    // Puts `context` in front of this error's own chain (and its what()).
    void add_context(std::string context);
    // A copy of this error of its dynamic type.
    virtual std::shared_ptr<const Error> clone() const;
    // Throws a copy of the dynamic type with `context` added; a plain Error returns, and
    // rethrow_with_context throws with_context(context) instead.
    virtual void throw_with_context(std::string context) const;

private:
    explicit Error(std::vector<std::string> chain);
    static std::string join(const std::vector<std::string>& chain);

    std::vector<std::string> chain_;
    std::shared_ptr<const Error> origin_;
};

// The base of a typed error `Self` derived from `Base` (Error or another typed error): gives
// the copies that keep the type when context is added. Constructors are Base's.
template <typename Self, typename Base = Error>
class TypedError : public Base {
public:
    using Base::Base;

protected:
    void throw_with_context(std::string context) const override {
        Self copy(static_cast<const Self&>(*this));
        copy.add_context(std::move(context));
        throw copy;
    }

    std::shared_ptr<const Error> clone() const override {
        return std::make_shared<Self>(static_cast<const Self&>(*this));
    }
};

// The failure's own message, without the causes beneath it: the first of an Error's chain
// ("Failed to get Redis connection"), else what().
std::string outermost_message(const std::exception& e);

// The error of type T in `e`: `e` itself, or the typed error a plain Error was made from
// (through any number of with_context steps). Null when there is none. The pointer lives as
// long as `e`.
template <typename T>
const T* find_error(const std::exception& e) noexcept {
    if (auto* typed = dynamic_cast<const T*>(&e)) return typed;
    if (auto* error = dynamic_cast<const Error*>(&e)) {
        if (auto* origin = error->typed_origin()) return dynamic_cast<const T*>(origin);
    }
    return nullptr;
}

// Runs `body`; any exception that leaves it is rethrown with `context` in front ("Failed to
// connect to Redis: connection refused"): an Error as a copy of its own dynamic type, anything
// else as a plain Error. Returns what `body` returns.
template <typename Body>
auto with_context(const std::string& context, Body&& body) -> decltype(body()) {
    try {
        return std::forward<Body>(body)();
    } catch (const Error& e) {
        e.rethrow_with_context(context);
    } catch (const std::exception& e) {
        throw Error(e.what()).with_context(context);
    }
}

}  // namespace quorvane
