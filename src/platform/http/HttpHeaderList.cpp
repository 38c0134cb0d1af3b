/*
 * Keeps headers in a list searched linearly, which preserves their order, while set() ensures that
 * each normalised name appears once.
 */
#include "platform/http/HttpHeaderList.h"

namespace zava {
namespace pc {
namespace http {

void HttpHeaderList::set(const QByteArray& name, const QByteArray& value) {
    // Normalised before the search, so " Host " and "host" share one entry.
    const QByteArray key = name.trimmed().toLower();
    if (key.isEmpty() || key.contains('\r') || key.contains('\n') || value.contains('\r') ||
        value.contains('\n')) {
        return;
    }
    for (auto& item : items_) {
        if (item.first == key) {
            item.second = value;
            return;
        }
    }
    items_.append(qMakePair(key, value));
}

// Compares exactly, so the caller must pass the name already in lower case.
bool HttpHeaderList::contains(const QByteArray& name) const {
    for (const auto& item : items_) {
        if (item.first == name) {
            return true;
        }
    }
    return false;
}

HttpHeaders HttpHeaderList::toHash() const {
    HttpHeaders all;
    for (const auto& item : items_) {
        all.insert(item.first, item.second);
    }
    return all;
}

}  // namespace http
}  // namespace pc
}  // namespace zava
