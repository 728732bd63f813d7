#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

// The system resolver's server list.
//
// Two ways of applying a server list:
//  - File: the resolver file (`$DIZIZADORUZ_RESOLV_CONF`, else
//    /etc/resolv.conf) has its "nameserver" lines replaced; every other line
//    stays. The file is written in place (it may be a symlink or a bind mount),
//    and the exact original bytes are what a restore writes back.
//  - Resolved: when /etc/resolv.conf is systemd-resolved's stub file and no
//    resolver file is set, the servers of the local link are set with
//    `resolvectl dns <link> <servers...>` (program `$DIZIZADORUZ_RESOLVECTL`,
//    else resolvectl from PATH) and put back the same way.
namespace dz::resolver {

enum class Mode { File, Resolved };

QString confPath();
QString resolvectlProgram();  // empty when none is found
Mode mode();

// "nameserver" lines of a resolver file, in order; only valid addresses.
QStringList parseServers(const QByteArray& text);
// `original` with its nameserver lines replaced by `servers`, written where the
// first nameserver line stood (or appended when there was none).
QByteArray withServers(const QByteArray& original, const QStringList& servers);
// A server list text split at "," and at blanks; only valid IPv4 and IPv6
// addresses are kept, so nothing else can reach the resolver.
QStringList splitServerList(const QString& list);

// Whole-file access; a read of a missing file gives nothing.
std::optional<QByteArray> readFile(const QString& path);
bool writeFile(const QString& path, const QByteArray& bytes);

// The servers of one link as systemd-resolved holds them; nothing on failure.
std::optional<QStringList> linkServers(const QString& link);
bool setLinkServers(const QString& link, const QStringList& servers);

// The servers the system resolver uses now: the resolver file's, or in
// resolved mode the link's (when `link` is given) else the file's.
QStringList currentServers(const QString& link = QString());

}  // namespace dz::resolver
