#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// Links that come from outside (a notice, a catalogue reply) are opened only as web pages: a
// file:, smb:, javascript: or application address must never reach the desktop's opener.
namespace WebLinks {
// The address `text` names when it is an http or https address with a host, else nothing.
std::optional<QUrl> openable(const QString& text);
} // namespace WebLinks
