/*
 * Seals and opens a stored secret with libsodium's secretbox under a per-user key, kept as a file
 * in the current-user store directory. protectText loads or creates the key, writes a fresh random
 * nonce ahead of the box, and tags the base64 result with a prefix. unprotectText strips the
 * prefix, splits the nonce from the box and opens it with the key, which it never creates. Values
 * without the prefix pass through unchanged, and the key buffer is wiped after each use.
 */
#include "platform/protect.h"

#include <sodium.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include "platform/registry.h"

namespace dz::protect {

namespace {

const QString kPrefix = QStringLiteral("dzp1:");

// Fills key from the key file when the file holds exactly the key size. Otherwise, and only when
// create is set, it makes the directory, writes fresh random bytes through an owner-only save file
// and returns them. A wrong-sized file with create unset fails, so opening a value never replaces
// the key.
bool loadKey(unsigned char key[crypto_secretbox_KEYBYTES], bool create) {
    if (sodium_init() < 0) return false;
    const QString dir = Registry::storeDir(RegRoot::CurrentUser);
    const QString path = dir + "/secret.key";
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) {
        const QByteArray raw = f.readAll();
        if (raw.size() == crypto_secretbox_KEYBYTES) {
            memcpy(key, raw.constData(), crypto_secretbox_KEYBYTES);
            return true;
        }
        if (!create) return false;
    }
    if (!create || !QDir().mkpath(dir)) return false;
    randombytes_buf(key, crypto_secretbox_KEYBYTES);
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) return false;
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    out.write(reinterpret_cast<const char*>(key), crypto_secretbox_KEYBYTES);
    if (!out.commit()) return false;
    ::chmod(QFile::encodeName(path).constData(), 0600);
    return true;
}

}  // namespace

bool isProtected(const QString& stored) {
    return stored.startsWith(kPrefix);
}

QString protectText(const QString& plain) {
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (!loadKey(key, true)) return QString();
    const QByteArray msg = plain.toUtf8();
    // The layout is nonce, then MAC, then ciphertext: for a 5-byte text the box is 24 + 16 + 5 =
    // 45 bytes.
    QByteArray box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + msg.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(box.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(msg.constData()),
                          static_cast<unsigned long long>(msg.size()), nonce, key);
    sodium_memzero(key, sizeof key);
    return kPrefix + QString::fromLatin1(box.toBase64());
}

QString unprotectText(const QString& stored) {
    if (!isProtected(stored)) return stored;
    const QByteArray box = QByteArray::fromBase64(stored.mid(kPrefix.size()).toLatin1());
    // Anything shorter than a nonce plus a MAC cannot hold a box and gives an empty text, as do a
    // missing key and a failed authentication.
    if (box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return QString();
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (!loadKey(key, false)) return QString();
    const auto* nonce = reinterpret_cast<const unsigned char*>(box.constData());
    const qsizetype clen = box.size() - crypto_secretbox_NONCEBYTES;
    // clen covers the MAC and the ciphertext, so the plain text is clen less the MAC size.
    QByteArray plain(clen - crypto_secretbox_MACBYTES, '\0');
    const int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                              nonce + crypto_secretbox_NONCEBYTES,
                                              static_cast<unsigned long long>(clen), nonce, key);
    sodium_memzero(key, sizeof key);
    if (rc != 0) return QString();
    return QString::fromUtf8(plain);
}

}  // namespace dz::protect
