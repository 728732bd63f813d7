/*
 * Converts between Simplified and Traditional Chinese one character at a time with OpenCC's
 * character dictionaries, and picks message texts by language id. Each direction is a static
 * CharMapper built on first use. If its dictionary fails to load, it has no converter and every
 * character passes through unchanged. map converts only characters at or above U+2E80 and skips
 * surrogates. It caches each result under a mutex, so a character already seen costs one hash
 * lookup.
 */
#include "core/language.h"

#include <opencc/Conversion.hpp>
#include <opencc/ConversionChain.hpp>
#include <opencc/Converter.hpp>
#include <opencc/MarisaDict.hpp>
#include <opencc/MaxMatchSegmentation.hpp>
#include <opencc/SerializableDict.hpp>

#include <QFile>
#include <QHash>
#include <mutex>

#include "core/session.h"

namespace dz {

namespace {

// One character-level converter per direction, built from OpenCC's character
// dictionaries. Results are cached per character.
class CharMapper {
  public:
    explicit CharMapper(const char* dictName) {
        // OPENCC_DATA_DIR is a string literal joined to the path at compile time.
        const std::string path = std::string(OPENCC_DATA_DIR "/") + dictName;
        try {
            auto dict = opencc::SerializableDict::NewFromFile<opencc::MarisaDict>(path);
            auto conv = std::make_shared<opencc::Conversion>(dict);
            auto chain =
                std::make_shared<opencc::ConversionChain>(std::list<opencc::ConversionPtr>{conv});
            auto seg = std::make_shared<opencc::MaxMatchSegmentation>(dict);
            converter_ = std::make_unique<opencc::Converter>(dictName, seg, chain);
        } catch (...) {
            // Any failure while building leaves no converter, and mapOne then returns each
            // character as given.
            converter_.reset();
        }
    }

    QString map(const QString& text) {
        QString out = text;
        std::lock_guard<std::mutex> lock(mutex_);
        for (qsizetype i = 0; i < out.size(); ++i) {
            const QChar c = out[i];
            // Latin text, digits and most punctuation lie below U+2E80 and pass through. Surrogate
            // halves are skipped, so characters outside the BMP stay unchanged and the length is
            // kept.
            if (c.unicode() < 0x2E80 || c.isSurrogate()) continue;
            auto it = cache_.find(c.unicode());
            // A character's first lookup converts it and stores the result, even when the result
            // is the character itself.
            if (it == cache_.end()) it = cache_.insert(c.unicode(), mapOne(c));
            out[i] = *it;
        }
        return out;
    }

  private:
    QChar mapOne(QChar c) {
        if (!converter_) return c;
        try {
            // Converts the single character through UTF-8, because the converter works on
            // std::string.
            const QString r =
                QString::fromStdString(converter_->Convert(QString(c).toUtf8().toStdString()));
            // Only a one-for-one mapping keeps the text's length.
            if (r.size() == 1) return r[0];
        } catch (...) {
        }
        // A multi-character or empty result, a thrown error, or a missing converter all keep the
        // original character.
        return c;
    }

    std::unique_ptr<opencc::Converter> converter_;
    QHash<char16_t, QChar> cache_;
    std::mutex mutex_;
};

CharMapper& traditional() {
    // The function-local static is built on first use; C++ makes that initialisation thread-safe.
    static CharMapper m("STCharacters.ocd2");
    return m;
}
CharMapper& simplified() {
    static CharMapper m("TSCharacters.ocd2");
    return m;
}

}  // namespace

QString toTraditional(const QString& text) {
    return traditional().map(text);
}
QString toSimplified(const QString& text) {
    return simplified().map(text);
}

QString msgFor(int langid, const QString& en, const QString& zhText) {
    // Only 2 and 3 are special; 0, the session's default, and any other value give Simplified.
    if (langid == 2) return en;
    if (langid == 3) return toTraditional(zhText);
    return zhText;
}

QString msg(const QString& en, const QString& zhText) {
    return msgFor(state().mainfrm.langid, en, zhText);
}

QString zh(const QString& simplified) {
    return state().mainfrm.langid == 3 ? toTraditional(simplified) : simplified;
}

bool isEnglish() {
    return state().mainfrm.langid == 2;
}

QString langSuffix() {
    switch (state().mainfrm.langid) {
        case 2:
            return QStringLiteral("_en");
        case 3:
            return QStringLiteral("_tw");
        default:
            return QString();
    }
}

}  // namespace dz
