/*
 * One function-local Session serves every caller; resetState overwrites it with a
 * default-constructed one.
 */
#include "core/session.h"

namespace dz {

namespace {
Session& instance() {
    static Session s;
    return s;
}
}  // namespace

Session& state() {
    return instance();
}

void resetState() {
    instance() = Session{};
}

}  // namespace dz
