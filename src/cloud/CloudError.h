#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <variant>

// An error of the web-service client. Errors the client makes itself carry the domain
// "MurvaleCloud" and a Chinese message for the user; a transport error of another domain passes
// through as it came.
struct CloudError {
    QString domain;
    // The HTTP status of a refused reply, 0 for an unusable request or reply, a negative transport
    // code when no reply arrived.
    int code = 0;
    QString message;
    // The service's own "error" code of a refused reply ("" when it sent none); only on errors
    // made from a reply.
    std::optional<QString> cloudCode;

    bool operator==(const CloudError&) const = default;
};

// Either a value or a CloudError.
template <class T> class CloudResult {
public:
    CloudResult(T value) : state_(std::move(value)) {}
    CloudResult(CloudError error) : state_(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<T>(state_); }
    const CloudError& error() const { return std::get<CloudError>(state_); }

private:
    std::variant<T, CloudError> state_;
};
