#pragma once

#include <QString>
#include <QStringList>
#include <array>

namespace dz {

// The settings the client and the stand-in service share: hosts, the digests'
// mix-in texts and cut positions, the four marker tokens, the codec swap
// lengths and the service's text encoding.
struct SharedSettings {
    // [hosts]
    QString nodecheck = "127.0.0.1:18080";
    QString nodecheckfallback = "127.0.0.1:18081";
    QString accountmanagement = "127.0.0.1:18080";
    QString banner = "127.0.0.1:18080";
    QString customerservice = "http://127.0.0.1:18080/dodivaza02/service.htm";

    // [digests]
    QString usermixin = "kvdz";
    QString passmixin = "edoro";
    QString checkpart1mixin = "lanwang";
    QString checkpart2mixin = "jiasuqi";
    QString checkcodemixin = "729";
    int viewstrcut = 7;
    int secstrpos1 = 5;
    int secstrpos2 = 11;

    // [tokens]
    QString ownaccount = "q7m2x9c4v8b1n6z3k5j0h2g7f4d9s1a8";
    QString credsep1 = "p3o8i1u6y2t7r4e9w0q5l3k8j6h1g2f7";
    QString credsep2 = "m9n4b7v2c6x1z8l5k3j0h7g2f9d4s6a1";
    QString overlimit = "z1x8c3v6b9n2m5q7w4e0r6t3y8u1i5o2";

    // [codec]
    std::array<int, 3> addrswaps{3, 5, 4};
    std::array<int, 4> passswaps{4, 6, 3, 5};
    int passdrop = 2;

    // [text]
    QString codepage = "GBK";

    // Reads an INI file over the built-in defaults. A missing file or a
    // malformed value keeps the default for that value; `error` (if given)
    // receives a description of what was ignored.
    static SharedSettings fromFile(const QString& path, QString* error = nullptr);

    // Where the settings come from: $DIZIZADORUZ_CONFIG, else
    // config/dizizadoruz.ini beside the program, else /etc/dizizadoruz/dizizadoruz.ini,
    // else empty (built-in values).
    static QString locate();
};

// The process-wide settings, loaded on first use from locate().
const SharedSettings& settings();
// Replaces the process-wide settings (tests, and the service's --config).
void setSettings(const SharedSettings& s);

}  // namespace dz
