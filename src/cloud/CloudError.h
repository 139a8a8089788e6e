#pragma once

#include "base/Result.h"

#include <QString>

#include <optional>

// An error of the web-service client. Errors the client makes itself carry the domain
// "MurvaleCloud" and a Chinese message for the user; a transport error of another domain passes
// through as it came. The code is the HTTP status of a refused reply, 0 for an unusable request or
// reply, a negative transport code when no reply arrived.
struct CloudError : Error {
    // The service's own "error" code of a refused reply ("" when it sent none); only on errors
    // made from a reply.
    std::optional<QString> cloudCode;

    bool operator==(const CloudError&) const = default;
};

template <class T> using CloudResult = Result<T, CloudError>;
