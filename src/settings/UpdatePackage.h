#pragma once

#include "base/Result.h"

#include <QString>

#include <optional>

// The checks an update package passes before anything of it is unpacked, and the unpacking.
namespace UpdatePackage {

inline constexpr const char* errorDomain = "UpdatePackage";
// Error codes of unpack.
enum UnpackError { CannotStart = 1, Refused = 2 };

struct UnpackLimits {
    qint64 maxEntries = 20000;
    // Counted as the bytes are written, whatever the archive's headers claim.
    qint64 maxBytes = qint64(1) << 30;
};

// The SHA-256 of the file as 64 lower-case hexadecimal digits; nothing when it cannot be read.
std::optional<QString> sha256Hex(const QString& path);

// Whether `signatureBase64` (standard base64 of a DER ECDSA signature) is the signature of the
// whole file under SHA-256 by the P-256 key whose uncompressed point (0x04, X, Y) is
// `publicKeyBase64`. Anything that cannot be decoded or read fails.
bool verifySignature(const QString& path, const QString& signatureBase64,
                     const QString& publicKeyBase64);

// Unpacks the zip at `zipPath` into the existing, empty folder `stageDir`. Only folders and
// regular files under one top-level "Murvale" folder are taken, with only their rwx mode bits;
// an absolute path, a ".." part, a link, a device, a pipe, or too many entries or bytes refuses
// the whole package and empties the stage again.
Result<void> unpack(const QString& zipPath, const QString& stageDir,
                    const UnpackLimits& limits = {});

} // namespace UpdatePackage
