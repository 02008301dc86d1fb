// The Show message a leader sends its followers, on arbitrary bytes: what is taken must be
// in range and must come out the same once written again and read back.

#include "models/FollowModel.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

struct Read {
    std::optional<FollowModel::Step> step;
    qint64 at = 0;
    bool coming = false;
};

Read read(const QByteArray &body)
{
    Read r;
    r.step = FollowModel::decodeShow(body, &r.at, &r.coming);
    return r;
}

bool same(const Read &a, const Read &b)
{
    return a.step && b.step && a.step->sameShowAs(*b.step) && a.at == b.at && a.coming == b.coming;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Read first = read(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!first.step)
        return 0;
    if (first.step->shape < 0 || first.step->shape > 6 || (!first.step->hash.isEmpty() && first.step->hash.size() != 32))
        std::abort();
    // Written once, the property is UTF-8 within its bound; from then on nothing changes.
    const Read second = read(FollowModel::encodeShow(*first.step, first.at, first.coming));
    const Read third = read(FollowModel::encodeShow(*second.step, second.at, second.coming));
    if (!second.step || !same(second, third) || second.step->hash != first.step->hash
        || second.step->transitionMs != first.step->transitionMs || second.at != first.at)
        std::abort();
    return 0;
}
