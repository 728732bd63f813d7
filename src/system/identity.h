#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <vector>

// What the client tells about the computer: the IPv4 address of a host name,
// the OS name and bitness, the computer name, the MAC address of the adapter
// that carries the default route and the user's SID-form identity.
namespace dz {

// First IPv4 address of `name` (an empty name is this computer). On failure
// returns false and leaves `out` unchanged.
bool gethostip(const QString& name, QString& out);

// PRETTY_NAME of /etc/os-release (else /usr/lib/os-release), one blank, then
// "(64)" or "(32)". An unreadable name still gives " (64)" / " (32)".
QString getosname();
// The name an os-release text gives (PRETTY_NAME, else NAME); empty if none.
QString osreleasename(const QByteArray& text);
// True when the running kernel is a 64-bit one (uname's machine).
bool isos64();
bool is64bitmachine(const QString& machine);

// The host name's first label, at most 15 characters.
QString getpcname();

// The hardware address of the adapter whose first gateway is the next hop of
// the first route row; empty when there is none.
QString getusermac();

// "S-1-5-21-a-b-c-uid": the machine identity from /etc/machine-id (else
// /var/lib/dbus/machine-id) and the user id; empty when no machine id is found.
QString getusersid();
// The same from a machine-id text (32 hexadecimal digits); empty when invalid.
QString sidfrommachineid(const QByteArray& machineId, quint32 uid);
// A SID in its text form: "S-<revision>-<authority>" and "-<sub-authority>" for
// each; the authority in decimal when its two high bytes are zero, else as
// "0x" and twelve upper-case hexadecimal digits. Empty when the text would not
// fit a buffer of `bufferChars` characters with its terminator.
QString formatsid(quint8 revision, const std::array<quint8, 6>& authority,
                  const std::vector<quint32>& subAuthorities, int bufferChars = 261);

}  // namespace dz
