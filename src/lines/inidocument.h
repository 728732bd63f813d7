#pragma once

#include <QString>

namespace dz {

// The in-memory INI document that holds the line catalogue.
class IniDocument {
public:
    explicit IniDocument(const QString& text) : text_(text) {}
    const QString& text() const { return text_; }

private:
    QString text_;
};

}  // namespace dz
