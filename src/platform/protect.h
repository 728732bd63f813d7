#pragma once

#include <QString>

namespace dz {

// Per-user protection of a stored secret (the remembered password).
// Protected form: "dzp1:" + base64(nonce | XSalsa20-Poly1305 box). The key is
// a random 32-byte file readable only by its owner, kept beside the
// current-user store ($XDG_CONFIG_HOME/dizizadoruz/secret.key).
namespace protect {

// Gives the protected form, or an empty text when no key could be had (the
// caller then stores nothing rather than the plain text).
QString protectText(const QString& plain);
// Gives the plain text of a protected value. A value that is not in protected
// form is taken as the plain text itself; a protected value that cannot be
// opened (other key, tampered) gives an empty text.
QString unprotectText(const QString& stored);
bool isProtected(const QString& stored);

}  // namespace protect
}  // namespace dz
