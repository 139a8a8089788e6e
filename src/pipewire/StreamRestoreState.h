#pragma once

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>

// What the session manager (WirePlumber 0.4) remembers of where a kind of stream plays: its
// "restore-stream" state file, read only. A stream's entry is keyed by its class without
// "Stream/", the first of media.role, application.id, application.name, media.name and
// node.name it has, and that property's value ("Output/Audio:media.role:Music"); the device it
// was last moved to is that key followed by ":target", naming the sink's node.name.
namespace StreamRestoreState {

using Properties = std::map<QByteArray, QByteArray>;

// The entry's key for a stream with these properties; empty when it has none of them.
QString keyFor(const Properties& props);

// The file of the session manager run with this environment: $XDG_STATE_HOME, else
// $HOME/.local/state, then "wireplumber/restore-stream".
QString path();

// The node name saved as the stream's target in `text` (the file's content), if any.
std::optional<QString> savedTarget(const QByteArray& text, const QString& key);

} // namespace StreamRestoreState
