#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <variant>

// Why an operation failed: the part of the program that says so, a code of that part's own
// numbering, and a message fit for the log.
struct Error {
    QString domain;
    int code = 0;
    QString message;

    bool operator==(const Error&) const = default;
};

// A value, or the error that stands in its place. A part that needs more than Error carries
// (the cloud's service code) derives its error type from Error and names it here.
template <class T, class E = Error> class Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<0>(state_); }
    T& value() { return std::get<0>(state_); }
    const E& error() const { return std::get<1>(state_); }
    T valueOr(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, E> state_;
};

// Success, or the error.
template <class E> class Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const E& error() const { return *error_; }

private:
    std::optional<E> error_;
};
